// Pieces shared by the node tests: the timer service, a white-box probe (the node declares it
// a friend), a recording object class, a recording owner, a carrier that goes nowhere and a polling wait.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qvLog.h"
#include "qvNode.h"
#include "qvTimer.h"

// Gives the tests direct access to a node's internals through a held reference, so the node must
// outlive the probe.
class CQVNodeTestProbe {
public:
    explicit CQVNodeTestProbe(CQVNode& n) : N(n) {}
    CQVNode& N;

    // Runs f(class services) under the node lock, as a class callback would.
    template <class F>
    auto Locked(F f) -> decltype(f(*(CQVNodeClassProc*)nullptr))
    {
        std::lock_guard<std::mutex> lk(N.m_SectDisp);
        return f(N.m_ClassProc);
    }
    // The socket timer is ignored from now on; Pass drives the time base instead.
    void ManualTime() { N.m_uManualTime = 1; }
    // n timer passes run at once on the caller's thread (a node second every 10th).
    void Pass(u32 n)
    {
        for (u32 i = 0; i < n; i++) {
            // fetch_add returns the old tick, so t is the tick after this pass. The second
            // advances whenever t/10 is a multiple of 10. Example: starting from tick 0, t runs
            // 10, 20 … 100, and the second advances on the 10th pass (100/10 = 10). A start of 5
            // gives 15 … 105, which is also the 10th pass.
            u32 t = N.m_uTick.fetch_add(10) + 10;
            if ((t / 10) % 10 == 0)
                N.m_uSecond.fetch_add(1);
            // The lock is taken for each pass separately, after the second was bumped. Other
            // threads can run between passes and may see the new second before DispTimer has run.
            std::lock_guard<std::mutex> lk(N.m_SectDisp);
            N.DispTimer();
        }
    }
    // One node second's work (the data-collection client's pass) on the dispatch thread.
    void RaiseSecond()
    {
        // The second is counted here, but the pass only runs once the raised bit is handled.
        N.m_uSecond.fetch_add(1);
        N.DispRaise(QV_NODE_DISP_SECOND);
    }
    CQVClassGroup& GroupClass() { return N.m_ClassGroup; }
    const QV_CFG_S& Cfg() const { return N.m_Cfg; }
    u32 ExtInstCount() const { return N.m_ExtInst.Count(); }
    u32 ExtInstFree() const { return N.m_ExtInst.FreeCount(); }
    u32 HndPending()
    {
        // The pending-handle count is guarded by its own mutex, not the dispatch lock.
        std::lock_guard<std::mutex> lk(N.m_HndMutex);
        return N.m_uHndPend;
    }
    CQVNode::STAT_S Stat()
    {
        std::lock_guard<std::mutex> lk(N.m_SectDisp);
        return N.m_Stat;
    }
    u32 Second() const { return N.m_uSecond.load(); }
    u32 ObjCount() const { return N.m_ObjTable.Used(); }
    u32 TmoPending()
    {
        std::lock_guard<std::mutex> lk(N.m_SectDisp);
        return N.m_TmoPend.Count();
    }
};

// These setters write the Peer class's fields directly and take no lock. PendingPass, and anything
// racing the node's threads, should be called inside Locked.
class CQVClassPeerTestProbe {
public:
    explicit CQVClassPeerTestProbe(CQVClassPeer& c) : C(c) {}
    CQVClassPeer& C;
    void SetLoggedIn(u32 uStatus, u32 uTraffic)
    {
        C.m_uLoginStatus = uStatus;
        C.m_uPeerTraffic = uTraffic;
    }
    // Status goes through the class's own helper on the instance's entry rather than being written
    // into the field.
    void SetStatus(u32 uInst, u32 uStatus) { C.HelperSetStatus(C.Entry(uInst), uStatus); }
    void SetBacklogLimits(u32 uRecv, u32 uSend)
    {
        C.m_uRblMax = uRecv;
        C.m_uSblMax = uSend;
    }
    void SetTick(u32 t) { C.m_uTick = t; }
    u32 NewUsed() const { return C.m_NewUsed.Count(); }
    u32 NewMax() const { return C.m_uNewMax; }
    u32 Search(const QV_ADDR_S& a) { return C.PeerSearch(a); }
    u32 HashMask() const { return C.m_AddrHash.m_uMask; }
    // These three read the entry that Entry returns for an instance number.
    u32 PendingUpdates(u32 uInst) const { return C.Entry(uInst)->updates.Count(); }
    u32 SockID(u32 uInst) const { return C.Entry(uInst)->uSockID; }
    u32 SendMask(u32 uInst) const { return C.Entry(uInst)->uSendMask; }
    // One pass of the peer's pending sends (as on an acknowledgement); under the node lock.
    void PendingPass(u32 uInst) { C.SendMaskInst(uInst); }
};

namespace {

// Registered at static initialisation, so the timer service starts once before any test and is
// cleaned after all of them. Setting KV_TRACE in the environment turns on the library's printing.
class NodeTimerEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_EQ(1u, qvTimerInit(64));
        if (getenv("KV_TRACE"))
            qvPrintfEnable(1);
    }
    void TearDown() override { qvTimerClean(); }
};
::testing::Environment* const s_NodeTimerEnv = ::testing::AddGlobalTestEnvironment(new NodeTimerEnv);

// Polls every 2 ms. On timeout the predicate is checked one last time, so a condition that turns
// true right at the deadline still passes.
inline bool WaitFor(const std::function<bool()>& pred, int ms = 3000)
{
    auto t0 = std::chrono::steady_clock::now();
    while (!pred()) {
        if (std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(ms))
            return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// One recorded callback. op names it, a to f hold its integer arguments in the order Rec received
// them (unused ones are 0), and data holds any payload bytes.
struct ClassCall {
    std::string op;
    u32 a, b, c, d, e, f;
    std::string data;
};

// An object class that records every callback. Hooks may change the answers.
class TestClass : public IQVClass {
public:
    explicit TestClass(const char* lpszName = "QV_CLASS_Test") : m_name(lpszName) {}
    void Delete() override {}
    bool OnInitialize(void*, IQVClassProc* p, u32 uMax, u32 uOption) override
    {
        proc = p;
        Rec("init", uMax, uOption);
        return initOk;
    }
    void OnClean() override { Rec("clean"); }
    bool OnAdd(u32 uObject, u32 uGroup, u32 uFlags, u32* lpuInst) override
    {
        *lpuInst = nextInst++;
        Rec("add", uObject, uGroup, uFlags, *lpuInst);
        return addOk;
    }
    void OnDelete(u32 uInst) override { Rec("delete", uInst); }
    int OnRequest(u32 uInst, u32 uMethod, const void* d, u32 n, u32 uParam) override
    {
        // The payload is copied as exactly n bytes. A null pointer is recorded as empty.
        Rec("request", uInst, uMethod, n, uParam, 0, 0, d ? std::string((const char*)d, n) : std::string());
        return requestResult;
    }
    int OnExtReply(u32 uInst, u32 uError, const void* d, u32 n, u32 uHandle) override
    {
        Rec("extreply", uInst, uError, n, uHandle, 0, 0, d ? std::string((const char*)d, n) : std::string());
        return 0;
    }
    int OnSend(u32 uInst, u32 uEvent, const QV_MCAST_RES_S* r, u32 uUnit, u32 uPeer) override
    {
        // With no result structure, the acknowledged field is recorded as 0xFFFFFFFF so it can be
        // told apart from zero acknowledgements.
        Rec("send", uInst, uEvent, uUnit, uPeer, r ? (u32)r->uAcked : 0xFFFFFFFF, r ? (u32)r->iResult : 0);
        return onSendFree;
    }
    int OnReceive(u32 uInst, u32 uPrio, u32 uMethod, u32 uParam, u32 uExtra, u32 uPeer) override
    {
        // A hook replaces the default handling completely. The call is then not recorded, and the
        // hook's value is returned.
        if (onReceive)
            return onReceive(uInst, uPrio, uMethod, uParam, uExtra, uPeer);
        Rec("receive", uInst, uPrio, uMethod, uParam, uExtra, uPeer);
        return receiveResult;
    }
    u32 OnDisp(u32 uInst, u32 uBits) override
    {
        Rec("disp", uInst, uBits);
        // The bits are handed back while dispRepeat is above zero, and it drops by one each time.
        // Example: with dispRepeat = 2, the first two calls return uBits and the third returns 0.
        u32 r = dispRepeat ? uBits : 0;
        if (dispRepeat)
            dispRepeat--;
        return r;
    }
    void OnNotify(u32 uInst, u32 uType, u32 uP0, u32 uP1) override { Rec("notify", uInst, uType, uP0, uP1); }
    void OnExtend(u32 uExtInst, u32 a, u32 b, u64 c, u32 uParam) override
    {
        Rec("extend", uExtInst, a, b, (u32)c, uParam);
    }
    void OnTimer(u32 uSeconds) override { Rec("timer", uSeconds); }
    const char* OnGetName() override { return m_name.c_str(); }
    void OnControl(u32, u32, u32) override {}

    void Rec(const char* op, u32 a = 0, u32 b = 0, u32 c = 0, u32 d = 0, u32 e = 0, u32 f = 0,
             std::string data = std::string())
    {
        std::lock_guard<std::mutex> lk(mu);
        calls.push_back({op, a, b, c, d, e, f, std::move(data)});
    }
    // Returns copies taken under the mutex, so tests can read them while the node's threads keep
    // recording.
    std::vector<ClassCall> Calls(const std::string& op)
    {
        std::lock_guard<std::mutex> lk(mu);
        std::vector<ClassCall> v;
        for (auto& c : calls)
            if (c.op == op)
                v.push_back(c);
        return v;
    }
    size_t Count(const std::string& op) { return Calls(op).size(); }
    void Clear()
    {
        std::lock_guard<std::mutex> lk(mu);
        calls.clear();
    }

    IQVClassProc* proc = nullptr;
    bool initOk = true;
    bool addOk = true;
    int requestResult = 0;
    // Receive and send callbacks answer 1 unless a test changes these.
    int receiveResult = 1;
    int onSendFree = 1;
    u32 dispRepeat = 0;
    u32 nextInst = 0;
    std::function<int(u32, u32, u32, u32, u32, u32)> onReceive;
    std::mutex mu;
    std::vector<ClassCall> calls;

private:
    std::string m_name;
};

// The owner's callbacks, recorded.
class TestOwner : public IQVNodeProc {
public:
    void OnReply(u32 uObject, u32 uError, const void* d, u32 n, u32 uParam) override
    {
        std::lock_guard<std::mutex> lk(mu);
        replies.push_back({"reply", uObject, uError, n, uParam, 0, 0, d ? std::string((const char*)d, n) : ""});
    }
    int OnExtRequest(u32 uObject, u32 uMethod, const void* d, u32 n, u32 uHandle, u32 uParam) override
    {
        // The hook runs before anything is recorded and outside the mutex. A test can use it to
        // block the thread that delivers the request.
        if (hold)
            hold();
        // With a non-null pointer and a zero length, the data is read as a NUL-terminated string.
        // Otherwise exactly n bytes are taken.
        std::string data = d ? (n ? std::string((const char*)d, n) : std::string((const char*)d)) : "";
        {
            std::lock_guard<std::mutex> lk(mu);
            requests.push_back({"extrequest", uObject, uMethod, n, uHandle, uParam, 0, data});
        }
        return extResult;
    }
    std::vector<ClassCall> Requests()
    {
        std::lock_guard<std::mutex> lk(mu);
        return requests;
    }
    std::vector<ClassCall> Replies()
    {
        std::lock_guard<std::mutex> lk(mu);
        return replies;
    }
    int extResult = 0;
    std::function<void()> hold;
    std::mutex mu;
    std::vector<ClassCall> requests, replies;
};

// A datagram carrier that takes everything and delivers nothing.
class NullLower : public IQVSocketLower {
public:
    u32 Initialize(void*, const u32*) override { return 1; }
    void Clean() override {}
    // Handles count up from 1, so an add never returns 0. The atomic counter keeps them distinct
    // across threads.
    u32 Add(const QV_ADDR_S&, u32) override { return ++m_uNext; }
    void Delete(u32) override {}
    // Search finds no address. Send reports the whole buffer as sent, while SendDirect always
    // fails with -1.
    u32 Search(const QV_ADDR_S&, u32&) override { return 0; }
    u32 SetPeerParam(u32, u32) override { return 1; }
    u32 GetPeerAddr(u32, QV_ADDR_S*) override { return 0; }
    s32 Send(u32, const QV_BUF_S& b, u32, u32, u32*) override { return (s32)b.uLen; }
    s32 SendDirect(const QV_ADDR_S&, const QV_BUF_S&, u32) override { return -1; }
    u32 Ctrl(u32, u32, u32) override { return 1; }
    u32 GetPeerCnntAddr(u32, u32*, u32) override { return 0; }
    u32 SetMainSpeed(u32, u32) override { return 1; }
    u32 SetSelfPeer(const char*) override { return 1; }
    // Every other control call reports success (1) without doing anything.
    u32 GetTryTimeout() override { return 6; }
    u32 SetLoopSpeed(u32) override { return 1; }

private:
    std::atomic<u32> m_uNext{0};
};

inline QV_CFG_S SmallCfg()
{
    // Everything not set here stays zero, including uObjMax's neighbours.
    QV_CFG_S c;
    std::memset(&c, 0, sizeof(c));
    c.uPeerMax = 16;
    c.uGroupMax = 8;
    c.uObjMax = 64;
    c.uMCastMax = 64;
    c.uHandleMax = 32;
    c.uNotifyMax = 16;
    c.uExtInstMax = 64;
    c.uClassOption = 1;
    return c;
}

}  // namespace
