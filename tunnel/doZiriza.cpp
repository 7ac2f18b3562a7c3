// The tunnel engine: initialisation and clean-up, the message loop, the one-second tick, node
// start and stop, login, relogin and kick-out.
#include "doZiriza.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "qvCharSet.h"
#include "qvLog.h"
#include "qvSandbox.h"
#include "qvSocketUti.h"
#include "qvSysNet.h"
#include "qvUtilize.h"

// Runs a tunnel module as one message loop. Callers and timers post messages into a bounded queue
// guarded by m_SectMsg, and MainProc pops them one at a time and dispatches them while it holds
// m_MsgRun; MsgRunOnCaller lets another thread serve a few message kinds itself when that lock is
// free and the queue is empty. Initialize brings up configuration, logging and the subsystems in a
// fixed order and then posts a start message. NodeStart builds the node and requests login, and
// the login replies either start services or schedule a relogin or restart through countdowns that
// MsgTick lowers once per tick. Clean and NodeStop take this down again, and s_uManualTimer,
// shared by every instance, keeps Initialize from adding the one-second timer.
std::atomic<u32> CDOZiriza::s_uManualTimer{0};

namespace {

// Initialize reads this once and hands the value to m_Callback.Initialize, so a callback set after
// Initialize is not passed to an instance that is already initialised.
std::atomic<TfnTunnelEventProc> g_lpfnEvent{nullptr};

}  // namespace

void doZirizaEventCallbackSet(TfnTunnelEventProc lpfnEvent)
{
    g_lpfnEvent = lpfnEvent;
}

TfnTunnelEventProc doZirizaEventCallbackGet()
{
    return g_lpfnEvent;
}

// The timer id is ignored; uParam selects the work (0 posts a tick, 1 posts an HTTP timer message,
// see OnTimer). Nothing happens until a tunnel is attached.
void CDOZirizaTimerProc::OnTimer(u32, u32 uParam)
{
    if (m_pTunnel != nullptr)
        m_pTunnel->OnTimer(uParam);
}

// m_pHttpReal and m_pExtTcp point at the embedded objects. m_Node gets no external TCP here;
// NodeStart attaches m_pExtTcp later. m_iInitError stays unknown until Initialize finishes.
CDOZiriza::CDOZiriza()
    : m_uTimerMain(0),
      m_uTimerHttp(0),
      m_uTickStamp(0),
      m_uStarted(0),
      m_uRunning(0),
      m_uRestartCountdown(0),
      m_uReloginCountdown(0),
      m_pHttpReal(&m_HttpReal),
      m_pExtTcp(nullptr),
      m_uLoggedIn(0),
      m_uLoginFailCount(0),
      m_uDirectAllowed(1),
      m_uPeerInfoTick(0),
      m_uPeerInfoDone(0),
      m_uSessCheckPos(0),
      m_auSessStat{},
      m_uFreshPos(0),
      m_uActiveTick(0),
      m_uMsgCount(0),
      m_pParser(nullptr),
      m_pStr1(nullptr),
      m_pStr2(nullptr),
      m_BuildIn{0},
      m_iInitError(QV_TUNNEL_ERROR_UNKNOWN),
      m_lpContext(nullptr),
      m_lpfnLog(nullptr),
      m_uListPos(0),
      m_uListSize(0)
{
    // Each helper gets its back-pointer before anything can call into it. CleanCfg then resets the
    // configuration, so LoadCfg in Initialize starts from a cleared state.
    m_TimerProc.Attach(this);
    m_HttpCall.Attach(this);
    m_HttpReal.Attach(this);
    m_Node.Attach(this, nullptr);
    m_Callback.Attach(this);
    m_ExtTcp.Attach(this);
    m_pExtTcp = &m_ExtTcp;
    CleanCfg();
}

// Unlike Clean, this drains the HTTP session list and both message lists without taking
// m_SectHttpSess or m_SectMsg. The helper objects are released through Delete() when they exist.
CDOZiriza::~CDOZiriza()
{
    m_Callback.Clean();
    EventApiClean();
    NotifyClean();
    while (HTTP_SESS_S* p = m_ListHttpSess.PopHead())
        delete p;
    while (MSG_S* p = m_ListMsg.PopHead())
        delete p;
    while (MSG_S* p = m_ListMsgFree.PopHead())
        delete p;
    DirectTunnelBackClean();
    PeerOutCheckClean();
    PeerAuthClean();
    if (m_pParser)
        m_pParser->Delete();
    if (m_pStr1)
        m_pStr1->Delete();
    if (m_pStr2)
        m_pStr2->Delete();
    CleanCfg();
}

// Default hooks. OnMsgProc receives any message id up to 0xFFFF that MsgDispatch has no case for;
// the others are empty or only log.
void CDOZiriza::OnMsgProc(u32, u32, u32, u32, const char*, const char*, const char*) {}
void CDOZiriza::OnLoginReply(u32) {}
void CDOZiriza::OnKickOut(u32 uParam)
{
    qvLogOut(0, "Kick out by server. Param=%u", uParam);
}
void CDOZiriza::OnDomainSet(u32) {}
void CDOZiriza::OnExit() {}

// Only the check in Initialize reads this. It must therefore be set before Initialize to stop the
// one-second timer from being added, and it applies to every instance.
void CDOZiriza::SetManualTimer(u32 uManual)
{
    s_uManualTimer = uManual;
}

// A null pointer keeps the previous values. NodeStart reads m_BuildIn.uP2PTryInterval when the
// configured interval is 0 in client mode.
void CDOZiriza::SetBuildInCfg(const BUILD_IN_CFG_S* lpCfg)
{
    if (lpCfg != nullptr)
        m_BuildIn = *lpCfg;
}

// ---------------------------------------------------------------------------------------------
// Initialisation and clean-up

u32 CDOZiriza::Initialize(const char* lpszCfgPath, const char* lpszSysInfo, void* lpContext, TfnTunnelLogOut lpfnLog)
{
    // Every failure below records a login status in m_LoginInfo.uStatus and an error in
    // m_iInitError, then returns 0. Failures before the event callback step return without
    // cleaning up; failures from that step on go through failClean.
    m_lpfnLog = lpfnLog;
    m_lpContext = lpContext;
    m_iInitError = QV_TUNNEL_ERROR_UNKNOWN;
    CleanCfg();
    auto fail = [this](u32 uStatus, int iError) {
        m_LoginInfo.uStatus = uStatus;
        m_iInitError = iError;
    };

    if (!LoadCfg(lpszCfgPath))
    {
        fail(QV_TUNNEL_STA_LOGIN_CONFIG, QV_TUNNEL_ERROR_BADFILE);
        return 0;
    }
    qvPrintfEnable(m_Cfg.Log.uDebug != 0);
    // Unknown modes get the plain "doZiriza" sub-directory here. NodeStart rejects such modes
    // later.
    m_strHomeSub = m_Cfg.uMode == MODE_CLIENT ? "doZirizaC" : (m_Cfg.uMode == MODE_FORWARD ? "doZirizaF" : "doZiriza");

    QV_STRING strHome;
    QV_STRING strLogDir;
    // Each non-zero entry sets its bit. Example: aucLevel = {1,0,1,0} gives uLevelMask = 1 | 4 =
    // 5.
    u32 uLevelMask = 0;
    for (u32 i = 0; i < 4; i++)
        if (m_Cfg.Log.aucLevel[i])
            uLevelMask |= 1u << i;
    // The short-circuit order matters: the home directory comes from the config path, the sandbox
    // is rooted there, and only then is the log directory resolved and the log opened. A failure
    // skips all later steps.
    if (!doZirizaHomeDir(lpszCfgPath, strHome) || !qvSandboxSetRoot(strHome.c_str()) || !doZirizaLogDir(strLogDir) ||
        !qvLogInit(uLevelMask, strLogDir.c_str(), "tunnel", m_Cfg.Log.uFileSize, m_Cfg.Log.uFileNum))
    {
        dprintf_level(0, "Tunnel::Initialize, Init log module failed!");
        fail(QV_TUNNEL_STA_LOGIN_INITFAILED, QV_TUNNEL_ERROR_SYSTEM);
        return 0;
    }
    if (lpfnLog != nullptr && !qvLogExt(lpfnLog))
    {
        dprintf_level(0, "Add extend Tunnel Log output failed!");
        fail(QV_TUNNEL_STA_LOGIN_INITFAILED, QV_TUNNEL_ERROR_SYSTEM);
        return 0;
    }
    // From here on, qvLogOut output is available, so later failures are logged through it instead
    // of dprintf_level.
    doZirizaLogReadySet(1);
    qvLogOut(0, "Tunnel::Initialize: Version=%u.%u.%u.%s", DOZIRIZA_VER_MAJOR, DOZIRIZA_VER_MINOR,
             DOZIRIZA_VER_PATCH, DOZIRIZA_VER_BUILD);

    if (!LoadSysInfo(lpszSysInfo))
    {
        qvLogOut(0, "Tunnel::Initialize, Load system info failed, lpszSysInfo=%s", lpszSysInfo ? lpszSysInfo : "");
        fail(QV_TUNNEL_STA_LOGIN_SYSINFO, QV_TUNNEL_ERROR_BADPARAM);
        return 0;
    }

    // Clean runs first because its NodeStop writes QV_TUNNEL_STA_LOGIN_LOGOUTED into the login
    // status; fail then overwrites that with the real failure status. It returns 0u so callers can
    // return its result directly.
    auto failClean = [&](u32 uStatus, int iError) {
        Clean();
        fail(uStatus, iError);
        return 0u;
    };
    if (!m_Callback.Initialize(doZirizaEventCallbackGet()))
    {
        qvLogOut(0, "Tunnel::Initialize: Event calback failed");
        return failClean(QV_TUNNEL_STA_LOGIN_INITFAILED, QV_TUNNEL_ERROR_SYSTEM);
    }
    // Each object is created only when absent. Clean deletes and nulls all three, so a later
    // Initialize creates them again.
    if (m_pParser == nullptr)
        m_pParser = qvNewOMLParser();
    if (m_pStr1 == nullptr)
        m_pStr1 = qvNewString("");
    if (m_pStr2 == nullptr)
        m_pStr2 = qvNewString("");
    if (m_pParser == nullptr || m_pStr1 == nullptr || m_pStr2 == nullptr)
        return failClean(QV_TUNNEL_STA_LOGIN_INITFAILED, QV_TUNNEL_ERROR_SYSTEM);

    IQVSysNet* pSysNet = qvGetSysNet();
    // A default net card that cannot be set is only logged. The filter below is required, and a
    // null pSysNet fails there.
    if (!m_Cfg.strNetCard.empty() && (pSysNet == nullptr || !pSysNet->DefNetCardSet(m_Cfg.strNetCard.c_str())))
        qvLogOut(0, "Tunnel::Initialize: Set default net card failed. NetCard=%s", m_Cfg.strNetCard.c_str());
    if (pSysNet == nullptr ||
        !pSysNet->NetCardFilter(m_Cfg.NetCardFilter.uMode, m_Cfg.NetCardFilter.strList.c_str()))
    {
        qvLogOut(0, "Tunnel::Initialize: Config NetCard Filter failed");
        return failClean(QV_TUNNEL_STA_LOGIN_CONFIG, QV_TUNNEL_ERROR_SYSTEM);
    }

    if (!ConfigExtTcp())
    {
        qvLogOut(0, "Tunnel::Initialize: Config ExtTcp failed");
        return failClean(QV_TUNNEL_STA_LOGIN_CONFIG, QV_TUNNEL_ERROR_NETWORK);
    }
    if (!qvTimerInit(0))
    {
        qvLogOut(0, "Tunnel::Initialize: Init timer failed");
        return failClean(QV_TUNNEL_STA_LOGIN_INITFAILED, QV_TUNNEL_ERROR_SYSTEM);
    }
    // Session and tunnel tables are sized from the configuration before HTTP starts.
    if (!TcpSessInit(m_Cfg.Base.uMaxSess) || !TunnelInit(m_Cfg.Base.uMaxTunnel))
        return failClean(QV_TUNNEL_STA_LOGIN_INITFAILED, QV_TUNNEL_ERROR_SYSTEM);
    if (!HttpInitialze())
    {
        qvLogOut(0, "Tunnel::Initialize: Init http failed");
        return failClean(QV_TUNNEL_STA_LOGIN_INITFAILED, QV_TUNNEL_ERROR_SYSTEM);
    }
    // The timer's param 0 makes OnTimer post DOZIRIZA_MSG_TICK every 1000 ms. With the manual
    // timer set, the host must drive ticks itself.
    if (!s_uManualTimer)
    {
        m_uTimerMain = qvTimerAdd(1000, &m_TimerProc, 0);
        if (m_uTimerMain == 0)
        {
            qvLogOut(0, "Tunnel::Initialize: Start timer failed");
            return failClean(QV_TUNNEL_STA_LOGIN_INITFAILED, QV_TUNNEL_ERROR_SYSTEM);
        }
    }

    // The node state is reset before m_uRunning is set, because OnTimer posts nothing and MainProc
    // loops only while m_uRunning is non-zero.
    LanScanPeerClean();
    m_uStarted = 0;
    m_uLoggedIn = 0;
    m_uTickStamp = 0;
    m_uRestartCountdown = 0;
    m_uReloginCountdown = 0;
    m_uLoginFailCount = 0;
    m_uRunning = 1;
    m_iInitError = QV_TUNNEL_ERROR_OK;
    // Start only posts the start message; NodeStart runs later on the module thread. If posting
    // fails, a restart is scheduled and Initialize still returns 1.
    if (!Start())
    {
        qvLogOut(0, "Tunnel: Initialize, Post start msg failed.");
        Restart(RestartDelay(), 0);
    }
    qvLogOut(0, "Tunnel: Initialize success");
    return 1;
}

void CDOZiriza::Clean()
{
    qvLogOut(0, "Tunnel: Clean, Begin");
    // Clearing m_uRunning first stops OnTimer from posting and ends MainProc after the message it
    // is serving.
    m_uRunning = 0;
    m_Callback.Clean();
    EventApiClean();
    // The node stops before the main timer and the timer module go, and the session and tunnel
    // tables are cleaned after that.
    NodeStop(QV_TUNNEL_STA_LOGIN_LOGOUTED);
    if (m_uTimerMain != 0)
    {
        qvTimerDelete(m_uTimerMain);
        m_uTimerMain = 0;
    }
    m_uTickStamp = 0;
    m_uRestartCountdown = 0;
    m_uReloginCountdown = 0;
    m_uLoginFailCount = 0;
    TimerCtlDisable(m_CtlClientInfo);
    TimerCtlDisable(m_CtlList);
    m_uListPos = 0;
    m_uListSize = 0;
    LanScanPeerClean();
    HttpClean();
    qvTimerClean();
    TcpSessClean();
    TunnelClean();
    // If the lock cannot be taken, the queued HTTP sessions are left in the list.
    if (m_SectHttpSess.Lock())
    {
        while (HTTP_SESS_S* p = m_ListHttpSess.PopHead())
            delete p;
        m_SectHttpSess.Unlock();
    }
    if (m_SectMsg.Lock())
    {
        while (MSG_S* p = m_ListMsg.PopHead())
            delete p;
        while (MSG_S* p = m_ListMsgFree.PopHead())
            delete p;
        // The count covers queued and free messages alike, so resetting it after both lists are
        // emptied lets PostMessage allocate up to MSG_MAX again.
        m_uMsgCount = 0;
        m_SectMsg.Unlock();
    }
    DirectTunnelBackClean();
    PeerAuthClean();
    m_Redirect.strSvrName.clear();
    m_Redirect.strSvrAddr.clear();
    CleanCfg();
    if (m_pParser)
        m_pParser->Delete();
    if (m_pStr1)
        m_pStr1->Delete();
    if (m_pStr2)
        m_pStr2->Delete();
    // The pointers are nulled so a repeated Clean, or the destructor, does not delete the objects
    // twice, and Initialize recreates them.
    m_pParser = nullptr;
    m_pStr1 = m_pStr2 = nullptr;
    qvLogOut(0, "Tunnel: Clean, finish");
}

// ---------------------------------------------------------------------------------------------
// Message queue and loop

u32 CDOZiriza::PostMessage(u32 uMsg, u32 uParam0, u32 uParam1, u32 uParam2, const char* lpszText0,
                           const char* lpszText1, const char* lpszText2)
{
    // A free message is reused first. A new one is allocated only while m_uMsgCount, which counts
    // every allocated message whether queued or free, is below MSG_MAX. It returns 0 when the
    // queue is full, allocation fails or the lock fails.
    if (!m_SectMsg.Lock())
        return 0;
    MSG_S* pMsg = m_ListMsgFree.PopHead();
    if (pMsg == nullptr && m_uMsgCount < MSG_MAX)
    {
        pMsg = new (std::nothrow) MSG_S;
        if (pMsg != nullptr)
            m_uMsgCount++;
    }
    if (pMsg == nullptr)
    {
        m_SectMsg.Unlock();
        return 0;
    }
    pMsg->uMsg = uMsg;
    pMsg->uParam[0] = uParam0;
    pMsg->uParam[1] = uParam1;
    pMsg->uParam[2] = uParam2;
    const char* apszText[3] = {lpszText0, lpszText1, lpszText2};
    for (u32 i = 0; i < 3; i++)
    {
        // A null text, or one that cannot be assigned, is stored as an empty string, so dispatch
        // never sees a null c_str().
        if (apszText[i] == nullptr || !pMsg->strText[i].assign(apszText[i]))
            pMsg->strText[i].clear();
    }
    // Appended at the tail, so messages are served in posting order.
    m_ListMsg.PushTail(pMsg);
    m_SectMsg.Unlock();
    // Posted while this thread serves messages (the module thread, or a caller in MsgNow
    // whose step posts, as a connect that finishes at once does), or by a TCP worker within
    // its pass: the module thread's loop takes it next; a caller's run, or the worker at the
    // end of its pass, serves the TCP messages at the head itself and wakes the module thread
    // then only for what is left. Woken at once, the module thread would only wait for the
    // run lock, or take the message from the worker that is about to serve it.
    if (m_MsgRunOwner.load() == std::this_thread::get_id() || CQVExtTcp::OnWorkerThread())
        m_uWakeHeld = 1;
    else
        m_EventMsg.Signal();
    return 1;
}

void CDOZiriza::MainProc()
{
    // Each turn takes m_MsgRun and records this thread as its owner. PostMessage then holds back
    // wake-ups, and MsgRunOnCaller refuses to run while a message is served.
    while (m_uRunning)
    {
        MSG_S* pMsg = nullptr;
        std::unique_lock<std::mutex> run(m_MsgRun);
        m_MsgRunOwner = std::this_thread::get_id();
        if (m_SectMsg.Lock())
        {
            pMsg = m_ListMsg.PopHead();
            m_SectMsg.Unlock();
        }
        // With the queue empty, the lock is released before waiting so MsgRunOnCaller can serve on
        // a caller's thread. If the wait fails, the 10 ms sleep keeps the loop from spinning.
        if (pMsg == nullptr)
        {
            m_MsgRunOwner = std::thread::id();
            run.unlock();
            if (!m_EventMsg.Wait())
                qvSleep(10);
            continue;
        }
        MsgDispatch(pMsg);
        SessStatUpdate();
        // What it posted is popped by the next turn of this loop.
        m_uWakeHeld = 0;
        m_MsgRunOwner = std::thread::id();
        run.unlock();
        // Recycling needs only m_SectMsg, so it is done after the run lock is released.
        MsgRecycle(pMsg);
    }
    // Reached once m_uRunning is cleared by Exit, by Clean, or by a message id above 0xFFFF in
    // MsgDispatch.
    OnExit();
}

// The message stays counted in m_uMsgCount because it goes back to the free list. If the lock
// fails, it is deleted instead.
void CDOZiriza::MsgRecycle(MSG_S* pMsg)
{
    if (m_SectMsg.Lock())
    {
        pMsg->uMsg = 0x10000;
        pMsg->uParam[0] = pMsg->uParam[1] = pMsg->uParam[2] = 0;
        for (QV_STRING& str : pMsg->strText)
            str.clear();
        m_ListMsgFree.PushTail(pMsg);
        m_SectMsg.Unlock();
    }
    else
        delete pMsg;
}

// The snapshot is taken on the thread that serves messages, so GetSessStat can read it without the
// session structures. Index order: sessions, pending, delayed, tunnels.
void CDOZiriza::SessStatUpdate()
{
    m_auSessStat[0] = m_TcpSess.Used();
    m_auSessStat[1] = m_ListSessPending.Count();
    m_auSessStat[2] = m_ListSessDelay.Count();
    m_auSessStat[3] = m_Tunnel.Used();
}

template <class F>
u32 CDOZiriza::MsgRunOnCaller(F fnRun)
{
    // Calling try_lock on a std::mutex that the calling thread already owns is undefined, so a
    // re-entrant call from the serving thread returns 0 here and the caller posts instead.
    if (m_MsgRunOwner.load() == std::this_thread::get_id())
        return 0;
    // Never waits: the module thread may be stopping the node whose thread calls here.
    std::unique_lock<std::mutex> run(m_MsgRun, std::try_to_lock);
    // A result of 0 always means nothing was served: the lock is busy, the module is not running,
    // or the node is not started. Callers such as FileProgress then fall back to PostMessage.
    if (!run.owns_lock() || !m_uRunning || !m_uStarted)
        return 0;
    m_MsgRunOwner = std::this_thread::get_id();
    u32 uDone = fnRun();
    if (uDone)
        SessStatUpdate();
    m_MsgRunOwner = std::thread::id();
    run.unlock();
    // Called after the run lock is released, so a module thread woken for messages posted during
    // the run can take the lock at once.
    WakeHeldCheck();
    return uDone;
}

void CDOZiriza::WakeHeldCheck()
{
    // exchange clears the held flag in any case. The module thread is signalled only when messages
    // are actually left in the queue.
    if (m_uWakeHeld.exchange(0) && m_SectMsg.Lock())
    {
        u32 uLeft = m_ListMsg.Count();
        m_SectMsg.Unlock();
        if (uLeft)
            m_EventMsg.Signal();
    }
}

u32 CDOZiriza::MsgNow(u32 uMsg, u32 uParam0, u32 uParam1, u32 uParam2, const char* lpszText0,
                      const char* lpszText1)
{
    // MsgNow serves a message only when nothing is queued, so it never overtakes messages posted
    // earlier. Unknown kinds return 0 so the caller posts them. The started check of MsgDispatch
    // is covered by MsgRunOnCaller, which refuses when m_uStarted is 0.
    return MsgRunOnCaller([&]() -> u32 {
        if (!m_SectMsg.Lock())
            return 0;
        u32 uQueued = m_ListMsg.Count();
        m_SectMsg.Unlock();
        if (uQueued)
            return 0;
        switch (uMsg)
        {
        case DOZIRIZA_MSG_FILE_SYNC:
            MsgFileSync(uParam0, uParam1);
            break;
        case DOZIRIZA_MSG_FILE_OPEN:
            MsgFileOpen(uParam0, uParam1, uParam2);
            break;
        case DOZIRIZA_MSG_PEER_CALL_REQUEST:
            MsgPeerCallRequest(uParam0, uParam1, lpszText0 ? lpszText0 : "");
            break;
        case DOZIRIZA_MSG_PEER_CALL_REPLY:
            MsgPeerCallReply(uParam0, uParam1, uParam2, lpszText0 ? lpszText0 : "", lpszText1 ? lpszText1 : "");
            break;
        case DOZIRIZA_MSG_PEER_NOTIFY:
            MsgPeerNotify(uParam0, lpszText0 ? lpszText0 : "");
            break;
        case DOZIRIZA_MSG_FILE_REPLY:
            MsgFileReply(uParam0, uParam1);
            break;
        case DOZIRIZA_MSG_FILE_PROGRESS:
            MsgFileProgress(uParam0, uParam1, uParam2, lpszText0 ? lpszText0 : "");
            break;
        case DOZIRIZA_MSG_FILE_CLOSE:
            MsgFileClose(uParam0, lpszText0 ? lpszText0 : "");
            break;
        case DOZIRIZA_MSG_FILE_CLOSED:
            TcpSessFree(TcpSessGetByFileObj(uParam0), 0);
            break;
        default:
            return 0;
        }
        // The connect of a peer's call to a service on this host has finished by the time the
        // call is served: its result, posted meanwhile, follows here rather than after a
        // wake-up of the module thread.
        if (m_uTcpSetupPosted.load(std::memory_order_relaxed) && m_uTcpSetupPosted.exchange(0))
            MsgServeTcpSetupHeld();
        return 1;
    });
}

u32 CDOZiriza::MsgServeTcpSetup()
{
    // The same as the held variant, but taken on the caller's thread through MsgRunOnCaller with
    // its refusal rules.
    return MsgRunOnCaller([&]() -> u32 { return MsgServeTcpSetupHeld(); });
}

u32 CDOZiriza::MsgServeTcpSetupHeld()
{
    // Only accept, connect and disconnect messages at the head are served. The loop stops at the
    // first other kind, so queue order is kept. It returns how many were served, 0 when the head
    // is anything else.
    u32 uServed = 0;
    for (;;)
    {
        MSG_S* pMsg = nullptr;
        if (m_SectMsg.Lock())
        {
            MSG_S* pHead = m_ListMsg.Head();
            if (pHead != nullptr && (pHead->uMsg == DOZIRIZA_MSG_TCP_ACCEPT || pHead->uMsg == DOZIRIZA_MSG_TCP_CONNECT ||
                                     pHead->uMsg == DOZIRIZA_MSG_TCP_DISCONNECT))
                pMsg = m_ListMsg.PopHead();
            m_SectMsg.Unlock();
        }
        if (pMsg == nullptr)
            return uServed;
        MsgDispatch(pMsg);
        MsgRecycle(pMsg);
        uServed++;
    }
}

void CDOZiriza::GetSessStat(SESS_STAT_S* lpStat) const
{
    // lpStat must not be null. The values are the last snapshot written by SessStatUpdate.
    lpStat->uSess = m_auSessStat[0];
    lpStat->uPending = m_auSessStat[1];
    lpStat->uDelay = m_auSessStat[2];
    lpStat->uTunnels = m_auSessStat[3];
}

void CDOZiriza::MsgDropNodeMessages()
{
    // Replies, reports and requests of a node that is gone would be taken for the new node's;
    // everything else (requests from the host, ticks, TCP worker reports) stays queued and is
    // served.
    if (!m_SectMsg.Lock())
        return;
    MSG_S* p = m_ListMsg.Head();
    while (p != nullptr)
    {
        // The next pointer is read before Remove unlinks the current message.
        MSG_S* pNext = MSG_LIST::Next(p);
        // This relies on the node message ids from DOZIRIZA_MSG_LOGIN_REPLY to
        // DOZIRIZA_MSG_FILE_PROGRESS forming one contiguous range. The parameters are not cleared,
        // since PostMessage overwrites them.
        if (p->uMsg >= DOZIRIZA_MSG_LOGIN_REPLY && p->uMsg <= DOZIRIZA_MSG_FILE_PROGRESS)
        {
            m_ListMsg.Remove(p);
            for (QV_STRING& str : p->strText)
                str.clear();
            p->uMsg = 0x10000;
            m_ListMsgFree.PushTail(p);
        }
        p = pNext;
    }
    m_SectMsg.Unlock();
}

void CDOZiriza::MsgDispatch(MSG_S* pMsg)
{
    // t0 and t1 point into the message's own strings and stay valid until MsgRecycle clears them
    // after dispatch.
    const u32 u0 = pMsg->uParam[0];
    const u32 u1 = pMsg->uParam[1];
    const u32 u2 = pMsg->uParam[2];
    const char* t0 = pMsg->strText[0].c_str();
    const char* t1 = pMsg->strText[1].c_str();
    // Started state is read once at entry. Handlers for node replies, reports and events run only
    // when the node was started as the message arrived; start, restart, relogin, HTTP, TCP, login
    // reply, call request and reply, LAN scan and HTTP timer messages are served in any state.
    const u32 bStarted = m_uStarted;
    switch (pMsg->uMsg)
    {
    case DOZIRIZA_MSG_TICK:
        MsgTick();
        break;
    case DOZIRIZA_MSG_START:
        // A start message arriving when the node is already started is ignored. A failed start is
        // retried through Restart after RestartDelay.
        if (!bStarted && !NodeStart())
            Restart(RestartDelay(), 0);
        break;
    case DOZIRIZA_MSG_RESTART:
        // u0 is the delay in ticks and u1 the status to record. Example: Restart(5, s) stops the
        // node now and sets the countdown to 5, and MsgTick calls NodeStart on the fifth tick
        // after that.
        NodeStop(u1);
        if (u0 != 0)
            m_uRestartCountdown = u0;
        else if (!NodeStart())
            Restart(RestartDelay(), 0);
        break;
    case DOZIRIZA_MSG_RELOGIN:
        // A relogin logs out without stopping the node, so services and tables stay in place for
        // the new login.
        NodeLogout(u1);
        if (u0 != 0)
        {
            dprintf_level(1, "CDOZiriza::MsgRelogin, uDelay=%u", u0);
            m_uReloginCountdown = u0;
        }
        // A login request that cannot be sent is retried after the restart delay: retrying at
        // once would spin the tunnel thread for as long as the node refuses.
        else if (!NodeLogin())
            Relogin(RestartDelay(), 0);
        break;
    case DOZIRIZA_MSG_HTTP_REQUEST:
        MsgHttpRequest(u0, t0, t1);
        break;
    case DOZIRIZA_MSG_HTTP_ABORT:
        HttpSessDelete(u0, nullptr);
        break;
    case DOZIRIZA_MSG_TCP_ACCEPT:
        MsgTcpAccept(u0, t0, t1);
        break;
    case DOZIRIZA_MSG_TCP_CONNECT:
        MsgTcpConnect(u0, t0);
        break;
    case DOZIRIZA_MSG_TCP_DISCONNECT:
        MsgTcpDisconnect(t0);
        break;
    case DOZIRIZA_MSG_LOGIN_REPLY:
        MsgLoginReply(u0, t0, t1);
        break;
    case DOZIRIZA_MSG_RELOGIN_REPLY:
        if (bStarted)
            MsgReloginReply(u0, t0, t1);
        break;
    case DOZIRIZA_MSG_KICK_OUT:
        if (bStarted)
            MsgKickOut(u0, t0);
        break;
    case DOZIRIZA_MSG_SERVER_SYNC:
        if (bStarted && u0 != 0)
        {
            // Resetting both counters makes MsgTick ask the server for peer info again after ten
            // more logged-in ticks.
            m_uPeerInfoTick = 0;
            m_uPeerInfoDone = 0;
        }
        break;
    case DOZIRIZA_MSG_PEER_SYNC:
        if (bStarted)
            MsgPeerSync(u0, u1, t0);
        break;
    case DOZIRIZA_MSG_PEER_ERROR:
        if (bStarted)
            MsgPeerError(u0, u1, u2);
        break;
    case DOZIRIZA_MSG_PEER_CALL_REQUEST:
        MsgPeerCallRequest(u0, u1, t0);
        break;
    case DOZIRIZA_MSG_PEER_INFO_REPLY:
        if (bStarted)
            MsgPeerGetInfoReply(u0, u1, u2, t0);
        break;
    case DOZIRIZA_MSG_PEER_INFO_REPORT:
        // A report is handled like a reply, with zero for the two parameters a reply carries.
        if (bStarted)
            MsgPeerGetInfoReply(u0, 0, 0, t0);
        break;
    case DOZIRIZA_MSG_FWD_STATUS:
        if (bStarted)
        {
            char sz[128];
            // Two u32 values in this JSON fit well within 128 bytes, so snprintf does not
            // truncate.
            snprintf(sz, sizeof(sz), "{\"status\":%u,\"sesscount\":%u}", u0, u1);
            CallbackEventPush(QV_TUNNEL_EVENT_FORWARD_STATUS, sz, "");
        }
        break;
    case DOZIRIZA_MSG_FWD_RELAY_STAT:
        if (bStarted)
        {
            char sz[128];
            snprintf(sz, sizeof(sz), "{\"speed\":%u,\"bytecount\":%u}", u0, u1);
            CallbackEventPush(QV_TUNNEL_EVENT_FORWARD_SPEED, sz, "");
        }
        break;
    case DOZIRIZA_MSG_FWD_HOLE_STAT:
        if (bStarted)
        {
            char sz[256];
            snprintf(sz, sizeof(sz), "{\"sendspeed\":%u,\"sendbytecount\":%u,\"recvspeed\":%u,\"recvbytecount\":%u}",
                     u0, u1, (u32)strtoul(t0, nullptr, 10), (u32)strtoul(t1, nullptr, 10));
            CallbackEventPush(QV_TUNNEL_EVENT_FORWARD_STAT, sz, "");
        }
        break;
    case DOZIRIZA_MSG_AUTH_REQUEST:
        if (bStarted)
        {
            char szName[128] = "";
            m_Node.GetObjName(u0, szName, sizeof(szName));
            // The peer name is trimmed and both strings are JSON-escaped before they are embedded.
            // The handle is sent as a quoted decimal string.
            QV_STRING strPeer = qvJsonConvert(PeerIDTrim(szName).c_str());
            QV_STRING strInfo = qvJsonConvert(t0);
            QV_STRING strText("{\"peerid\":\"");
            char szHandle[16];
            snprintf(szHandle, sizeof(szHandle), "%u", u1);
            strText += strPeer;
            strText += "\",\"handle\":\"";
            strText += szHandle;
            strText += "\",\"info\":\"";
            strText += strInfo;
            strText += "\"}";
            CallbackEventPush(QV_TUNNEL_EVENT_PEER_AUTH_REQUEST, strText.c_str(), "");
        }
        break;
    case DOZIRIZA_MSG_AUTH_REPLY:
        if (bStarted)
        {
            char szName[128] = "";
            m_Node.GetObjName(u0, szName, sizeof(szName));
            QV_STRING strText("{\"peerid\":\"");
            char szErr[32];
            // szErr closes the peerid string and opens param. Example: u1 = 5 gives
            // {"peerid":"NAME","errcode":5,"param":"TEXT"}.
            snprintf(szErr, sizeof(szErr), "\",\"errcode\":%u,\"param\":\"", u1);
            strText += qvJsonConvert(PeerIDTrim(szName).c_str());
            strText += szErr;
            strText += qvJsonConvert(t0);
            strText += "\"}";
            CallbackEventPush(QV_TUNNEL_EVENT_PEER_AUTH_REPLY, strText.c_str(), "");
        }
        break;
    case DOZIRIZA_MSG_PEER_NOTIFY:
        if (bStarted)
            MsgPeerNotify(u0, t0);
        break;
    case DOZIRIZA_MSG_PEER_CALL_REPLY:
        MsgPeerCallReply(u0, u1, u2, t0, t1);
        break;
    case DOZIRIZA_MSG_FILE_SYNC:
        if (bStarted)
            MsgFileSync(u0, u1);
        break;
    case DOZIRIZA_MSG_FILE_OPEN:
        if (bStarted)
            MsgFileOpen(u0, u1, u2);
        break;
    case DOZIRIZA_MSG_FILE_REPLY:
        if (bStarted)
            MsgFileReply(u0, u1);
        break;
    case DOZIRIZA_MSG_FILE_CLOSE:
        if (bStarted)
            MsgFileClose(u0, t0);
        break;
    case DOZIRIZA_MSG_FILE_CLOSED:
        if (bStarted)
            TcpSessFree(TcpSessGetByFileObj(u0), 0);
        break;
    case DOZIRIZA_MSG_FILE_PROGRESS:
        if (bStarted)
            MsgFileProgress(u0, u1, u2, t0);
        break;
    case DOZIRIZA_MSG_CALL_REPLY:
        if (bStarted)
            MsgCallReply(u0, u1, u2, t0);
        break;
    case DOZIRIZA_MSG_SERVER_NOTIFY:
        if (bStarted)
            MsgServerNotify(t0);
        break;
    case DOZIRIZA_MSG_LAN_SCAN:
        MsgLanScan(t0);
        break;
    case DOZIRIZA_MSG_HTTP_TIMER:
        m_HttpCall.TimerProc();
        break;
    default:
        // Any id above 0xFFFF ends the loop; lower unknown ids go to the OnMsgProc hook.
        if (pMsg->uMsg > 0xFFFF)
            m_uRunning = 0;
        else
            OnMsgProc(pMsg->uMsg, u0, u1, u2, t0, t1, pMsg->strText[2].c_str());
        break;
    }
}

u32 CDOZiriza::MsgQueued()
{
    // A failed lock also reads as 0 queued.
    if (!m_SectMsg.Lock())
        return 0;
    u32 uCount = m_ListMsg.Count();
    m_SectMsg.Unlock();
    return uCount;
}

u32 CDOZiriza::PostRetry(u32 uTries, u32 uWaitMs, u32 uMsg, u32 uParam0, u32 uParam1)
{
    // It sleeps after every failed attempt, including the last one. Example: Start's 32 tries at
    // 100 ms wait at most about 3.2 s before giving up.
    for (u32 i = 0; i < uTries; i++)
    {
        if (PostMessage(uMsg, uParam0, uParam1))
            return 1;
        qvSleep(uWaitMs);
    }
    return 0;
}

u32 CDOZiriza::Start()
{
    return PostRetry(32, 100, DOZIRIZA_MSG_START);
}

u32 CDOZiriza::Restart(u32 uDelay, u32 uStatus)
{
    // If the message cannot be posted, the countdown is set directly, so MsgTick starts the node
    // when it runs out. This happens without the NodeStop the restart message would have done.
    if (PostRetry(32, 200, DOZIRIZA_MSG_RESTART, uDelay, uStatus))
        return 1;
    m_uRestartCountdown = uDelay;
    qvLogOut(0, "Tunnel::Restart: failed.");
    return 0;
}

u32 CDOZiriza::Relogin(u32 uDelay, u32 uStatus)
{
    // The fallback countdown only runs out while the node is started, because MsgTick returns
    // before the relogin countdown when m_uStarted is 0.
    if (PostRetry(16, 200, DOZIRIZA_MSG_RELOGIN, uDelay, uStatus))
        return 1;
    m_uReloginCountdown = uDelay;
    qvLogOut(0, "Tunnel::Relogin: failed.");
    return 0;
}

u32 CDOZiriza::Exit()
{
    // Callbacks are disabled first so no events reach the host after Exit. Clearing m_uRunning
    // also stops OnTimer from posting ticks.
    m_Callback.Disable();
    m_uRunning = 0;
    if (PostRetry(16, 100, DOZIRIZA_MSG_EXIT))
        return 1;
    // The loop has seen the cleared flag or will on its next wake-up.
    m_EventMsg.Signal();
    return 0;
}

void CDOZiriza::OnTimer(u32 uParam)
{
    // This runs on the timer thread and only posts, so all tick and HTTP timer work happens on the
    // thread that serves messages.
    if (!m_uRunning)
        return;
    if (uParam == 0)
        PostMessage(DOZIRIZA_MSG_TICK);
    else if (uParam == 1)
        PostMessage(DOZIRIZA_MSG_HTTP_TIMER);
}

// ---------------------------------------------------------------------------------------------
// Tick

void CDOZiriza::MsgTick()
{
    // The stamp counts ticks since Initialize or Clean reset it, and the node is given the new
    // value.
    u32 uStamp = ++m_uTickStamp;
    m_Node.SetCurStamp(uStamp);
    u32 uRestart = m_uRestartCountdown;
    // The restart countdown runs even while the node is stopped, because that is when it is
    // needed. NodeStart runs when the countdown passes from 1 to 0.
    if (uRestart != 0)
    {
        m_uRestartCountdown = uRestart - 1;
        if (uRestart == 1 && !NodeStart())
            Restart(RestartDelay(), 0);
    }
    if (!m_uStarted)
        return;
    // The relogin countdown counts only while the node is started; NodeLogin runs when it passes
    // from 1 to 0.
    u32 uRelogin = m_uReloginCountdown;
    if (uRelogin != 0)
    {
        m_uReloginCountdown = uRelogin - 1;
        if (uRelogin == 1 && !NodeLogin())
            Relogin(RestartDelay(), 0);
    }
    if (!m_uStarted)
        return;
    if (m_Cfg.uMode == MODE_CLIENT)
    {
        // The server's peer info is requested once per login cycle, on the tenth tick that finds
        // the node logged in with the request still pending. A server sync message resets the
        // counters for another request.
        if (m_uLoggedIn && !m_uPeerInfoDone && ++m_uPeerInfoTick >= 10)
        {
            m_Node.PeerGetInfo(m_Node.GetSvrObj(), 0, 0);
            m_uPeerInfoDone = 1;
        }
        TimerClientActivePeer();
        TimerClientActiveServer();
        TcpSessResolveRetry();
        TcpSessCheckFileStatus();
        TcpSessTryConnect();
        // Only client mode runs the delayed disconnect step; forward mode otherwise runs the same
        // session steps.
        TcpSessDisconnectDelay();
    }
    else if (m_Cfg.uMode == MODE_FORWARD)
    {
        TimerForwardActivePeer();
        TimerForwardActiveServer();
        TcpSessResolveRetry();
        TcpSessCheckFileStatus();
        TcpSessTryConnect();
    }
}

// ---------------------------------------------------------------------------------------------
// Node start and stop, login and logout

u32 CDOZiriza::NodeStart()
{
    // Stale node replies are dropped before the new node exists, so none of them is taken for the
    // new node's.
    MsgDropNodeMessages();
    if (m_Cfg.uMode != MODE_CLIENT && m_Cfg.uMode != MODE_FORWARD)
    {
        qvLogOut(0, "Tunnel: NodeStart: Invalid mode.");
        m_LoginInfo.uStatus = QV_TUNNEL_STA_LOGIN_CONFIG;
        return 0;
    }
    // A redirect replaces the configured server only when both its name and address are set.
    const u32 bRedirect = !m_Redirect.strSvrName.empty() && !m_Redirect.strSvrAddr.empty();
    QV_STRING strSvrName = bRedirect ? m_Redirect.strSvrName : m_Cfg.Node.strSvrName;
    QV_STRING strSvrAddr = bRedirect ? m_Redirect.strSvrAddr : m_Cfg.Node.strSvrAddr;

    ACCOUNT_INFO_S account;
    if (!BuildAccountInfo(account))
    {
        qvLogOut(0, "Tunnel: NodeStart: Build account info failed.");
        m_LoginInfo.uStatus = QV_TUNNEL_STA_LOGIN_BUILDACCOUNT;
        return 0;
    }
    IQVSysNet* pSysNet = qvGetSysNet();
    if (pSysNet == nullptr ||
        !pSysNet->NetSetProxy(0, m_Cfg.Proxy.uEnable, m_Cfg.Proxy.strHost.c_str(), m_Cfg.Proxy.strUser.c_str(),
                              m_Cfg.Proxy.strPass.c_str()))
    {
        qvLogOut(0, "Tunnel: NodeStart: Set Proxy failed.");
        m_LoginInfo.uStatus = QV_TUNNEL_STA_LOGIN_INITFAILED;
        return 0;
    }
    // The client info string is fixed by mode and by the client-only flag.
    const char* lpszClientInfo = m_Cfg.uMode == MODE_FORWARD
                                     ? "doZiriza/Forward"
                                     : (m_Cfg.Node.uClientOnly ? "doZiriza/Client;Only" : "doZiriza/Client");
    const CFG_BASE_S& b = m_Cfg.Base;
    const CFG_PEER_FWD_S& f = m_Cfg.PeerForward;
    CDOZirizaNode::INIT_CFG_S init = {f.uSpeed,
                                      f.uGate,
                                      f.uUse,
                                      f.uMaxSess,
                                      f.uStatEnable,
                                      f.uIntervalByte,
                                      f.uIntervalSecond,
                                      b.uSessBufSize,
                                      b.uP2PTryTime,
                                      (b.uP2PTryInterval == 0 && m_Cfg.uMode == MODE_CLIENT) ? m_BuildIn.uP2PTryInterval
                                                                                              : b.uP2PTryInterval,
                                      m_Cfg.Node.uDigest,
                                      m_Cfg.Node.uClientOnly,
                                      m_Cfg.Node.uDnsUseIPv4,
                                      m_Cfg.Node.uDnsUseIPv6,
                                      m_Cfg.Node.iDnsRandom,
                                      m_Cfg.UtiClient.uBatchReceive};
    // The node is attached again, now with the external TCP object that the constructor left out.
    m_Node.Attach(this, m_pExtTcp);
    if (!m_Node.Initialize(b.uMaxSess, b.uMaxTunnel, strSvrName.c_str(), strSvrAddr.c_str(),
                           m_Cfg.Node.strCltAddr.c_str(), lpszClientInfo, m_Cfg.pRelay, m_Cfg.uRelayCount, init))
    {
        qvLogOut(0, "Tunnel: NodeStart: Init node failed");
        m_LoginInfo.uStatus = QV_TUNNEL_STA_LOGIN_INITNODE;
        return 0;
    }
    const CFG_UTI_CLIENT_S& u = m_Cfg.UtiClient;
    // LAN scan is enabled only when direct tunnels are enabled or accepted and scanning is
    // configured. It uses the account's user name.
    if ((u.uDirectTunnelEnable || u.uDirectTunnelAccept) && u.uLanScanEnable &&
        !m_Node.PeerLanScanEnable(account.strUser.c_str(), u.strLanScanLabel.c_str()))
    {
        qvLogOut(0, "Tunnel: NodeStart: Enable lan scan failed");
        m_LoginInfo.uStatus = QV_TUNNEL_STA_LOGIN_INITFAILED;
        return 0;
    }
    m_Node.PeerSetReloginDelay(b.uLoginDelayInterval, b.uLoginDelayMax);
    m_Node.PeerSetPeerInfoDelay(10);
    m_Node.PeerAuthEnable(m_Cfg.Node.uAuthEnable);

    // The account is copied into m_LoginInfo so NodeLogin, and every relogin, can send the same
    // credentials.
    m_LoginInfo.uAccountType = account.uType;
    m_LoginInfo.strDomain = account.strDomain;
    m_LoginInfo.strUser = account.strUser;
    m_LoginInfo.strPass = account.strPass;
    m_LoginInfo.strComment = account.strComment;
    m_uDirectAllowed = 1;
    m_strSvrSess.clear();

    qvSleep(100);
    if (!NodeLogin())
    {
        // NodeStop(0) leaves the LOGINFAILED status that NodeLogin wrote, because NodeLogout only
        // records a non-zero status.
        NodeStop(0);
        return 0;
    }
    m_LoginInfo.uStatus = QV_TUNNEL_STA_LOGIN_REQUESTING;
    // The node counts as started once the login request is sent; services start only when the
    // login reply succeeds.
    m_uStarted = 1;
    DirectTunnelBackResume();
    qvLogOut(0, "Tunnel: NodeStart, success.");
    return 1;
}

u32 CDOZiriza::NodeLogin()
{
    if (m_Node.Login(m_LoginInfo.strUser.c_str(), m_LoginInfo.strPass.c_str(), m_LoginInfo.strComment.c_str()))
    {
        qvLogOut(1, "Tunnel: NodeLogin: Login request success");
        return 1;
    }
    qvLogOut(0, "Tunnel: NodeLogin: Login request failed");
    m_LoginInfo.uStatus = QV_TUNNEL_STA_LOGIN_LOGINFAILED;
    return 0;
}

void CDOZiriza::NodeStop(u32 uStatus)
{
    qvLogOut(1, "Tunnel: NodeStop.");
    // Clearing m_uStarted first makes MsgDispatch skip node messages while the stop runs. The
    // relogin countdown is cleared, but the restart countdown is kept so a scheduled restart still
    // happens.
    m_uStarted = 0;
    NodeLogout(uStatus);
    m_uReloginCountdown = 0;
    HttpSessAbort();
    m_LoginInfo.uAccountType = ACCOUNT_NONE;
    qvSleep(200);
    // Services stop before m_Node.Clean, while the node they use still exists.
    ServiceStop();
    m_Node.Clean();
    PeerOutCheckClean();
    NotifyClean();
    qvLogOut(1, "Tunnel: NodeStop end.");
}

void CDOZiriza::NodeLogout(u32 uStatus)
{
    m_Node.Logout();
    // A status of 0 keeps the current login status.
    if (uStatus != 0)
        m_LoginInfo.uStatus = uStatus;
    LogoutProc();
}

void CDOZiriza::LogoutProc()
{
    // The guard makes the logout event fire once per successful login, however many stop or logout
    // paths run.
    if (!m_uLoggedIn)
        return;
    m_uLoggedIn = 0;
    CallbackEventPost(QV_TUNNEL_EVENT_LOGOUT, 0, "");
}

u32 CDOZiriza::ServiceStart()
{
    ServiceUpdate();
    if (m_Cfg.uMode == MODE_FORWARD)
    {
        // The forward service listens on every address at its port.
        QV_ADDR_S addr;
        memset(&addr, 0, sizeof(addr));
        addr.uPort = (u16)m_Cfg.UtiForward.uPortListen;
        if (!ExtTcpListenAdd(&addr, QV_EXT_TCP_LISTEN_HTTP, 0, 0))
        {
            qvLogOut(0, "Tunnel: ServiceStart, listen on port %u failed", m_Cfg.UtiForward.uPortListen);
            return 0;
        }
    }
    return 1;
}

void CDOZiriza::ServiceUpdate()
{
    if (m_Cfg.uMode == MODE_CLIENT)
    {
        TunnelCheckAllClient();
        TcpSessTryConnect();
        // A request that cannot be sent enables its timer control for a retry. With direct tunnels
        // enabled, client mode asks for no tunnel list.
        if (CallReqReportClientInfo() != DOZIRIZA_RES_OK)
            TimerCtlEnable(m_CtlClientInfo, 1);
        if (!m_Cfg.UtiClient.uDirectTunnelEnable && CallReqGetTunnelList(LIST_FIRST) != DOZIRIZA_RES_OK)
            TimerCtlEnable(m_CtlList, 1);
        LanScanPeerClean();
    }
    else if (m_Cfg.uMode == MODE_FORWARD)
    {
        TcpSessTryConnect();
        if (CallReqReportClientInfo() != DOZIRIZA_RES_OK)
            TimerCtlEnable(m_CtlClientInfo, 1);
        if (CallReqGetForwardList(LIST_FIRST) != DOZIRIZA_RES_OK)
            TimerCtlEnable(m_CtlList, 1);
    }
}

void CDOZiriza::ServiceStop()
{
    if (m_Cfg.uMode != MODE_CLIENT && m_Cfg.uMode != MODE_FORWARD)
        return;
    TcpSessServiceStop();
    TunnelServiceStop();
    if (m_Cfg.uMode == MODE_FORWARD)
    {
        QV_ADDR_S addr;
        memset(&addr, 0, sizeof(addr));
        // The port is narrowed to u16 exactly as in ServiceStart, so the same listener is found
        // and removed.
        addr.uPort = (u16)m_Cfg.UtiForward.uPortListen;
        ExtTcpListenDelete(&addr);
    }
}

u32 CDOZiriza::LoginErrorToStatus(u32 uErr)
{
    switch (uErr)
    {
    case 12: return QV_TUNNEL_STA_LOGIN_TIMEOUT;
    case 11: return QV_TUNNEL_STA_LOGIN_NETWORK;
    case 8: return QV_TUNNEL_STA_LOGIN_BADUSER;
    case 9: return QV_TUNNEL_STA_LOGIN_BADPASS;
    case 13: return QV_TUNNEL_STA_LOGIN_REJECT;
    case 14: return QV_TUNNEL_STA_LOGIN_BUSY;
    // Codes of 256 and above pass through unchanged as statuses; other unlisted codes become
    // QV_TUNNEL_STA_LOGIN_FAILED.
    default: return uErr >= 256 ? uErr : (u32)QV_TUNNEL_STA_LOGIN_FAILED;
    }
}

u32 CDOZiriza::LoginFailDelay(u32 uMult)
{
    const u64 I = m_Cfg.Base.uLoginDelayInterval;
    const u64 M = m_Cfg.Base.uLoginDelayMax;
    // The delay grows by the interval with each failure until it reaches the maximum. Example:
    // I=10, M=60 gives a cap of 6, delays of 10, 20 … 60, then 60 from then on; uMult 3 makes that
    // 180. With I=0 the delay is always 0.
    const u64 uCap = I == 0 ? 60 : (M + I - 1) / I;
    u32 uCount = m_uLoginFailCount;
    if (uCount < uCap)
        m_uLoginFailCount = ++uCount;
    u64 uDelay = I * uCount;
    if (uDelay > M)
        uDelay = M;
    if (uMult >= 2)
        uDelay *= uMult;
    // The u64 arithmetic keeps the multiplication from wrapping, and the result is clamped to the
    // u32 range.
    return uDelay > 0xFFFFFFFFu ? 0xFFFFFFFFu : (u32)uDelay;
}

u32 CDOZiriza::StatusGet(u32 uItem, u32* lpuStatus)
{
    // Only the login status item is supported, and lpuStatus must not be null.
    if (uItem != QV_TUNNEL_GET_STA_LOGIN)
        return DOZIRIZA_RES_BADPARAM;
    *lpuStatus = m_LoginInfo.uStatus;
    return DOZIRIZA_RES_OK;
}

QV_STRING CDOZiriza::DomainGet()
{
    // The domain is reported only while the login status is success; otherwise an empty string is
    // returned.
    if (m_LoginInfo.uStatus == QV_TUNNEL_STA_LOGIN_SUCCESS)
        return m_LoginInfo.strDomain;
    return QV_STRING();
}

u32 CDOZiriza::ControlLoginNow(const char* lpszParam)
{
    // The failure count is reset so the next login delay starts from one interval. A pending
    // countdown is cut to 1 so the next tick acts on it. The node's DOZIRIZA_RES_BADSTATUS is
    // reported as OK.
    m_uLoginFailCount = 0;
    if (m_uRestartCountdown != 0)
        m_uRestartCountdown = 1;
    if (m_uReloginCountdown != 0)
        m_uReloginCountdown = 1;
    int iRet = m_Node.PeerControl(0, lpszParam);
    return iRet == DOZIRIZA_RES_BADSTATUS ? (u32)DOZIRIZA_RES_OK : (u32)iRet;
}

// ---------------------------------------------------------------------------------------------
// Login replies and kick-out

void CDOZiriza::MsgLoginReply(u32 uErr, const char* lpszParam, const char* lpszSess)
{
    // On success the failure count is reset. A redirect restarts the node one tick later against
    // the new server.
    if (uErr == 0)
    {
        qvLogOut(1, "Tunnel::MsgLoginReply. success, Param=%s", lpszParam);
        m_uLoginFailCount = 0;
        if (Redirect(lpszParam))
        {
            Restart(1, QV_TUNNEL_STA_LOGIN_LOGOUTED);
            return;
        }
        LoginCfg(lpszParam, lpszSess);
        if (ServiceStart())
        {
            m_uLoggedIn = 1;
            m_LoginInfo.uStatus = QV_TUNNEL_STA_LOGIN_SUCCESS;
            OnLoginReply(0);
            CallbackEventPost(QV_TUNNEL_EVENT_LOGIN, 0, "");
        }
        else
            Restart(m_Cfg.Base.uLoginDelayInterval * 3, QV_TUNNEL_STA_LOGIN_LOGOUTED);
        return;
    }
    dprintf_level(1, "Tunnel::MsgLoginReply, uErr=%u", uErr);
    u32 uStatus = LoginErrorToStatus(uErr);
    // This tests whether either redirect field is set, while NodeStart uses the redirect only when
    // both are.
    const u32 bRedirect = !m_Redirect.strSvrName.empty() || !m_Redirect.strSvrAddr.empty();
    // For codes 11, 12 and 14, a redirect is dropped and the node restarts at the configured
    // server on the next tick. Without a redirect, the host is told and a relogin follows after
    // the growing delay.
    if (uErr == 11 || uErr == 12 || uErr == 14)
    {
        if (bRedirect)
        {
            m_Redirect.strSvrName.clear();
            m_Redirect.strSvrAddr.clear();
            Restart(1, 0);
        }
        else
        {
            OnLoginReply(uErr);
            CallbackEventPost(QV_TUNNEL_EVENT_LOGIN, uErr, "");
            Relogin(LoginFailDelay(0), uStatus);
        }
    }
    else if (uErr == 17 || uErr == 23)
    {
        // For codes 17 and 23, an account-code login whose domain differs from the configured one
        // first saves the configured domain, then restarts the node.
        if (m_LoginInfo.uAccountType == ACCOUNT_CODE && !(m_LoginInfo.strDomain == m_Cfg.AccountCode.strDomain.c_str()))
        {
            SaveAccountFile(ACCOUNT_CODE, m_Cfg.AccountCode.strDomain.c_str(), m_LoginInfo.strComment.c_str());
            Restart(LoginFailDelay(0), uStatus);
        }
        else
        {
            OnLoginReply(uErr);
            CallbackEventPost(QV_TUNNEL_EVENT_LOGIN, uErr, "");
            Relogin(LoginFailDelay(0), uStatus);
        }
    }
    else
    {
        OnLoginReply(uErr);
        CallbackEventPost(QV_TUNNEL_EVENT_LOGIN, uErr, "");
        // Any other code relogins after three times the growing delay.
        Relogin(LoginFailDelay(3), uStatus);
    }
    qvLogOut(1, "Tunnel::MsgLoginReply. uErr=%u", uErr);
}

void CDOZiriza::MsgReloginReply(u32 uErr, const char* lpszParam, const char* lpszSess)
{
    if (uErr == 0)
    {
        qvLogOut(1, "Tunnel::MsgReloginReply. success, Param=%s", lpszParam);
        m_uLoginFailCount = 0;
        if (Redirect(lpszParam))
        {
            Restart(1, QV_TUNNEL_STA_LOGIN_LOGOUTED);
            return;
        }
        // Services already run from the first login, so a successful relogin only updates them.
        LoginCfg(lpszParam, lpszSess);
        m_uLoggedIn = 1;
        m_LoginInfo.uStatus = QV_TUNNEL_STA_LOGIN_SUCCESS;
        ServiceUpdate();
        OnLoginReply(0);
        CallbackEventPost(QV_TUNNEL_EVENT_LOGIN, 0, "");
        return;
    }
    u32 uStatus = LoginErrorToStatus(uErr);
    const u32 bRedirect = !m_Redirect.strSvrName.empty() || !m_Redirect.strSvrAddr.empty();
    if (uErr == 11 || uErr == 12 || uErr == 14)
    {
        if (bRedirect)
        {
            m_Redirect.strSvrName.clear();
            m_Redirect.strSvrAddr.clear();
            Restart(1, uStatus);
        }
        else
        {
            OnLoginReply(uErr);
            CallbackEventPost(QV_TUNNEL_EVENT_LOGIN, uErr, "");
        }
    }
    else if (uErr == 17 || uErr == 23)
    {
        if (m_LoginInfo.uAccountType == ACCOUNT_CODE && !(m_LoginInfo.strDomain == m_Cfg.AccountCode.strDomain.c_str()))
            SaveAccountFile(ACCOUNT_CODE, m_Cfg.AccountCode.strDomain.c_str(), m_LoginInfo.strComment.c_str());
        else
        {
            OnLoginReply(uErr);
            CallbackEventPost(QV_TUNNEL_EVENT_LOGIN, uErr, "");
        }
        // For codes 17 and 23 the node always restarts after the growing delay, whether or not the
        // account file was saved.
        Restart(LoginFailDelay(0), uStatus);
    }
    else
    {
        OnLoginReply(uErr);
        CallbackEventPost(QV_TUNNEL_EVENT_LOGIN, uErr, "");
    }
    // Every failure path ends with the mapped status and a logout event, when one is due. Only the
    // redirect and the 17/23 paths post a restart from here.
    m_LoginInfo.uStatus = uStatus;
    LogoutProc();
    qvLogOut(1, "Tunnel::MsgReloginReply. uErr=%u", uErr);
}

void CDOZiriza::MsgKickOut(u32 uParam, const char* lpszAddr)
{
    qvLogOut(1, "Tunnel::MsgKickOut. uParam=%u, szAddrNow=%s", uParam, lpszAddr);
    OnKickOut(uParam);
    // The restart is requested before the host hears of the kick-out, so the node is already set
    // to stop when the event arrives.
    Restart(KICKOUT_DELAY, QV_TUNNEL_STA_LOGIN_KICKOUT);
    CallbackEventPost(QV_TUNNEL_EVENT_KICK_OUT, uParam, lpszAddr);
}

// ---------------------------------------------------------------------------------------------
// Peers

void CDOZiriza::MsgPeerSync(u32 uPeer, u32 uAction, const char* lpszName)
{
    // The name the object had when the node reported it (a peer error served before this
    // message may have deleted the object since).
    char szName[128] = "";
    // A name carried in the message wins over a lookup, so an object deleted in the meantime is
    // still named.
    if (lpszName != nullptr && *lpszName != 0)
        snprintf(szName, sizeof(szName), "%s", lpszName);
    else
        m_Node.GetObjName(uPeer, szName, sizeof(szName));
    u32 uEvent = QV_TUNNEL_EVENT_PEER_OFFLINE;
    // A non-zero action means the peer came on line: its flag and options are set and it is linked
    // to pending authentication by name. Zero reports it offline.
    if (uAction != 0)
    {
        m_Node.PeerSetFlag(uPeer, 32);
        m_Node.PeerSetOption(uPeer, m_Cfg.Base.uConnectTimeout, m_Cfg.UtiClient.uChannelMode,
                             m_Cfg.UtiClient.uMultiPathMode);
        PeerAuthSetObj(szName, uPeer);
        uEvent = QV_TUNNEL_EVENT_PEER_ONLINE;
    }
    TcpSessPeerSync(uPeer, uAction);
    PeerEventCallback(szName, uEvent, PeerSyncCount());
    // A peer that came on line ends a pending attempt to reach it, unless sessions still wait.
    if (uAction != 0)
        PeerOutCheckReply(szName, 1);
}

void CDOZiriza::MsgPeerError(u32 uPeer, u32 uMethod, u32 uErr)
{
    // Only errors for method 34 with a non-zero code are handled; all others are ignored.
    if (uMethod != 34 || uErr == 0)
        return;
    // The name is taken first: the peer object may be deleted below.
    QV_STRING strName = PeerName(uPeer);
    TcpSessPeerError(uPeer, uErr == DOZIRIZA_RES_CLOSED);
    // A restarted peer is on line again with this very object: only its sessions ended.
    if (uErr == DOZIRIZA_RES_CLOSED)
        return;
    PeerOutObjDelete(uPeer, 0);
    PeerEventCallback(strName.c_str(), QV_TUNNEL_EVENT_PEER_ERROR, PeerSyncCount());
}

void CDOZiriza::MsgPeerCallRequest(u32 uPeer, u32 uHandle, const char* lpszCall)
{
    dprintf_level(3, "Tunnel: MsgPeerCallRequest, data=%s", lpszCall);
    char szCmd[128] = "";
    u32 uErr = DOZIRIZA_RES_NOLOGIN;
    // Calls are accepted while the node is started, or when direct tunnels are accepted even
    // without a login; otherwise the reply is DOZIRIZA_RES_NOLOGIN.
    if (m_uStarted || m_Cfg.UtiClient.uDirectTunnelAccept)
    {
        const char* lpszParam = ParseCmd(lpszCall, szCmd, sizeof(szCmd));
        // "TcpSess" calls are answered by the TCP sessions; any other call is unknown here.
        if (lpszParam != nullptr && strcmp(szCmd, "TcpSess") == 0)
        {
            TcpSessRequest(lpszParam, uPeer, uHandle);
            return;
        }
        uErr = DOZIRIZA_RES_BADPARAM;
    }
    // Error replies carry empty text; a reply that cannot be sent is only logged.
    if (!m_Node.PeerCallReply("", uErr, uHandle))
        qvLogOut(1, "Tunnel::MsgPeerCallRequest, send reply failed. ErrCode=%u, Cmd=%s", uErr, szCmd);
}

void CDOZiriza::FileProgress(u32 uObj, u32 bSend, u32 uSpeed, u64 ullSize)
{
    char szSize[32];
    // The 64-bit size travels as decimal text because the message parameters are u32. It is served
    // at once when possible, otherwise posted.
    snprintf(szSize, sizeof(szSize), "%llu", (unsigned long long)ullSize);
    if (!MsgNow(DOZIRIZA_MSG_FILE_PROGRESS, uObj, bSend, uSpeed, szSize))
        PostMessage(DOZIRIZA_MSG_FILE_PROGRESS, uObj, bSend, uSpeed, szSize);
}

u32 CDOZiriza::PeerInfoBuild(u32 uObj, const void* lpData, u32 uSize, QV_STRING& strOut)
{
    strOut.clear();
    // The record must hold at least PEER_INFO_REC_SIZE bytes: a u32 through value at offset 4,
    // then six QV_ADDR_S from offset 8. memcpy avoids unaligned reads.
    if (lpData == nullptr || uSize < CDOZirizaNode::PEER_INFO_REC_SIZE)
        return 0;
    const u8* p = static_cast<const u8*>(lpData);
    u32 uThrough;
    memcpy(&uThrough, p + 4, 4);
    char szName[128] = "";
    m_Node.GetObjName(uObj, szName, sizeof(szName));
    // The record's six addresses in order: proxy, local, remote, local tunnel, remote tunnel,
    // remote private; each readable, or empty when all zero.
    QV_STRING astrAddr[6];
    for (u32 i = 0; i < 6; i++)
    {
        QV_ADDR_S addr;
        memcpy(&addr, p + 8 + i * sizeof(QV_ADDR_S), sizeof(addr));
        if (addr.uAddr[0] | addr.uAddr[1] | addr.uAddr[2] | addr.uAddr[3] | addr.uPort | addr.uExtra)
        {
            char sz[64];
            // An address that cannot be made readable stays empty, the same as an all-zero one.
            if (qvAddrToReadable(&addr, sz, sizeof(sz)))
                astrAddr[i] = doZirizaOmlEncode(sz);
        }
    }
    // Example output:
    // (NAME){(Through){3}(Proxy){}(AddrLcl){…}(AddrRmt){…}(TunnelLcl){}(TunnelRmt){}(PrivateRmt){}}
    // with the name and addresses OML-encoded.
    QV_STRING str("(");
    str += doZirizaOmlEncode(szName);
    char szThrough[32];
    snprintf(szThrough, sizeof(szThrough), "){(Through){%u}", uThrough);
    str += szThrough;
    const char* apszName[6] = {"Proxy", "AddrLcl", "AddrRmt", "TunnelLcl", "TunnelRmt", "PrivateRmt"};
    for (u32 i = 0; i < 6; i++)
    {
        str += "(";
        str += apszName[i];
        str += "){";
        str += astrAddr[i];
        str += "}";
    }
    str += "}";
    // Text that reaches PEER_INFO_TEXT_MAX returns 0 and leaves strOut empty instead of sending a
    // truncated record.
    if (str.length() >= CDOZirizaNode::PEER_INFO_TEXT_MAX)
        return 0;
    strOut = str;
    return 1;
}
