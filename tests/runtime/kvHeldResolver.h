// A resolver for the library's lookup workers that holds the lookup of one name until the
// test lets it answer (with one IPv4 address, or none), and answers every other name as
// unknown at once. Installed for the life of the object.
#pragma once

#include <arpa/inet.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "qvDomain.h"

class CHeldResolver
{
public:
    explicit CHeldResolver(const std::string& strName)
    {
        State& s = Get();
        std::lock_guard<std::mutex> lk(s.mu);
        s.name = strName;
        s.released = false;
        s.answer.clear();
        qvDomainSetResolver(&Resolve);
    }
    ~CHeldResolver()
    {
        Release("");
        qvDomainSetResolver(nullptr);
    }
    // Lets the held lookup answer: strIPv4 ("" for no address).
    void Release(const std::string& strIPv4)
    {
        State& s = Get();
        {
            std::lock_guard<std::mutex> lk(s.mu);
            s.released = true;
            s.answer = strIPv4;
        }
        s.cv.notify_all();
    }

private:
    struct State
    {
        std::mutex mu;
        std::condition_variable cv;
        std::string name;
        bool released = false;
        std::string answer;
    };
    static State& Get()
    {
        static State* s_p = new State;   // lookups may still end after the test
        return *s_p;
    }
    static u32 Resolve(const char* lpszHost, u32, QV_ADDR_S* lpOut, u32 uMax, u32)
    {
        State& s = Get();
        std::unique_lock<std::mutex> lk(s.mu);
        if (s.name != lpszHost)
            return 0;
        s.cv.wait(lk, [&] { return s.released; });
        if (s.answer.empty() || uMax == 0)
            return 0;
        std::memset(lpOut, 0, sizeof(*lpOut));
        lpOut->uAddr[3] = inet_addr(s.answer.c_str());
        return 1;
    }
};
