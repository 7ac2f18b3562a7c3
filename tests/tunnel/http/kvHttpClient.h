// A raw HTTP/1.1 client over loopback for the front end's tests: one request text out, one
// answer (head and exactly Content-Length bytes of body) back, with a deadline.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "test_sess_node.h"

struct HTTP_ANSWER_S
{
    bool bOk = false;  // a whole answer arrived
    u32 uStatus = 0;
    std::string strHead;  // status line and headers, without the empty line
    std::string strBody;
    // The value of a header (names as sent), "" when absent; bHas tells absent from empty.
    std::string Header(const std::string& strName, bool* bHas = nullptr) const
    {
        std::string strLower = strHead, strKey = "\r\n" + strName + ":";
        for (char& c : strLower)
            c = (char)tolower((unsigned char)c);
        for (char& c : strKey)
            c = (char)tolower((unsigned char)c);
        size_t p = strLower.find(strKey);
        if (bHas)
            *bHas = p != std::string::npos;
        if (p == std::string::npos)
            return "";
        p = strHead.find_first_not_of(' ', p + strKey.size());
        return p == std::string::npos ? "" : strHead.substr(p, strHead.find("\r\n", p) - p);
    }
};

class CHttpConn
{
public:
    explicit CHttpConn(u16 uPort) : m_fd(SessConnect(uPort)) {}
    ~CHttpConn() { Close(); }
    CHttpConn(const CHttpConn&) = delete;
    CHttpConn& operator=(const CHttpConn&) = delete;

    bool Valid() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    void Close()
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }
    bool Send(const std::string& s)
    {
        size_t uDone = 0;
        while (uDone < s.size())
        {
            ssize_t n = send(m_fd, s.data() + uDone, s.size() - uDone, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            uDone += (size_t)n;
        }
        return true;
    }
    // One answer; bOk false when the connection ended or the time ran out first.
    HTTP_ANSWER_S Read(int iMs = 5000)
    {
        HTTP_ANSWER_S a;
        auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMs);
        size_t uHead;
        while ((uHead = m_strIn.find("\r\n\r\n")) == std::string::npos)
            if (!More(tEnd))
                return a;
        a.strHead = m_strIn.substr(0, uHead);
        a.uStatus = (u32)atoi(a.strHead.c_str() + a.strHead.find(' ') + 1);
        bool bHas = false;
        size_t uLen = (size_t)strtoull(a.Header("Content-Length", &bHas).c_str(), nullptr, 10);
        if (!bHas)
            return a;
        while (m_strIn.size() < uHead + 4 + uLen)
            if (!More(tEnd))
                return a;
        a.strBody = m_strIn.substr(uHead + 4, uLen);
        m_strIn.erase(0, uHead + 4 + uLen);
        a.bOk = true;
        return a;
    }
    // The server closed the connection (end of stream or reset) within the time, with no
    // further bytes.
    bool ClosedByServer(int iMs = 5000)
    {
        auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMs);
        size_t uBefore = m_strIn.size();
        while (More(tEnd))
        {
        }
        return m_bEnd && m_strIn.size() == uBefore;
    }
    // Nothing arrives within the time (and the connection stays open).
    bool Silent(int iMs)
    {
        auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMs);
        size_t uBefore = m_strIn.size();
        More(tEnd);
        return !m_bEnd && m_strIn.size() == uBefore;
    }

private:
    bool More(std::chrono::steady_clock::time_point tEnd)
    {
        if (m_fd < 0 || m_bEnd)
            return false;
        int iLeft = (int)std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - std::chrono::steady_clock::now()).count();
        if (iLeft <= 0)
            return false;
        pollfd p = {m_fd, POLLIN, 0};
        if (poll(&p, 1, iLeft) <= 0)
            return false;
        char buf[65536];
        ssize_t n = recv(m_fd, buf, sizeof(buf), 0);
        if (n <= 0)
        {
            m_bEnd = true;
            return false;
        }
        m_strIn.append(buf, (size_t)n);
        return true;
    }

    int m_fd;
    bool m_bEnd = false;
    std::string m_strIn;
};
