// TCP forwarding extension: the worker loop, accepting, outgoing connects, the once-a-second
// step and the socket events that the workers pass to the node.
#include "qvExtTcp.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "qvLog.h"

namespace {

// A pass waits at most this long, so that the once-a-second step keeps its pace.
const u32 TICK_MS = 1000;
// Reading and writing are re-armed when they have not been for more than this many ticks.
const u32 REARM_TICKS = 4;
// Seconds a freed socket may spend sending its last buffered bytes.
const u32 LINGER_TICKS = 10;
// Messages read from the wake-up socket in one pass.
const u32 MSG_PER_PASS = 16;

// Set on the workers' threads for their whole life.
thread_local bool t_bWorker = false;

// Milliseconds of the monotonic clock, which changes of the wall clock do not move; for example 5
// s and 250000000 ns give 5250.
u64 NowMs()
{
    struct timespec Ts;
    clock_gettime(CLOCK_MONOTONIC, &Ts);
    return (u64)Ts.tv_sec * 1000 + (u64)Ts.tv_nsec / 1000000;
}

} // namespace

// A limit of zero means no limit. With uMaxParallel 8 and uParallel 8 the listener takes no
// client. uAcceptCount goes up by one per accept and down by one per step in TimerProc, so
// uAcceptSpeed caps how many accepts can pile up before the steps wear them down.
u32 CQVExtTcp::ListenReady(const LISTEN_S* l) const
{
    return (m_Cfg.uMaxParallel == 0 || l->uParallel < m_Cfg.uMaxParallel) &&
           (m_Cfg.uAcceptSpeed == 0 || l->uAcceptCount < m_Cfg.uAcceptSpeed);
}

// True only on threads that have entered ThreadProc, since the flag is set there and never
// cleared.
bool CQVExtTcp::OnWorkerThread()
{
    return t_bWorker;
}

// One worker. It creates its epoll and sets under the lock, and leaves with uRunning cleared when
// that fails. Each pass then builds the wait sets, waits, runs the once-a-second step when due,
// and serves what is ready. The events collected under the lock are posted only after the lock is
// released.
void CQVExtTcp::ThreadProc(u32 uIndex)
{
    t_bWorker = true;
    THREAD_S* w;
    {
        std::lock_guard<CQVCriticalSection> Lock(m_Sect);
        // An index beyond the worker count leaves before any state is touched.
        if (uIndex >= m_uThreadCount)
            return;
        w = &m_lpThread[uIndex];
        if (qvEpollCreate(&w->Epoll) < 0) {
            qvLogOut(0, "ExtTcp::ThreadProc, create epoll failed, errno=%d", errno);
            w->uRunning = 0;
            return;
        }
        QV_FD_INIT(&w->SetRead, 0, &w->Epoll);
        QV_FD_INIT(&w->SetWrite, 1, &w->Epoll);
        w->uEpollReady = 1;
    }
    u64 uLastTick = NowMs();
    for (;;) {
        u32 uInput;
        {
            std::lock_guard<CQVCriticalSection> Lock(m_Sect);
            // The loop ends when this worker or the whole extension has stopped.
            if (!w->uRunning || !m_uRunning)
                break;
            uInput = BuildSets(w);
        }
        u64 uElapsed = NowMs() - uLastTick;
        // The wait is zero when sockets hold buffered input or a step is due; otherwise it is the
        // rest of the second. For example, 300 ms after the last step the wait is 700 ms.
        int iTimeout = (uInput || uElapsed >= TICK_MS) ? 0 : (int)(TICK_MS - uElapsed);
        int iReady = qvEpollSelect(0, &w->SetRead, &w->SetWrite, nullptr, iTimeout);
        // A failed wait other than EINTR is logged and followed by a 200 ms pause, so that a
        // lasting failure does not spin the loop.
        if (iReady < 0) {
            int iErr = errno;
            if (iErr != EINTR) {
                qvLogOut(0, "ExtTcp::ThreadProc, select failed, uThreadInd=%u, uSockCount=%u, errno=%d", uIndex,
                         w->uCount, iErr);
                qvSleep(200);
            }
        }
        EVENTS_S Ev;
        Ev.uCount = 0;
        u32 uStop = 0;
        {
            std::lock_guard<CQVCriticalSection> Lock(m_Sect);
            u64 uNow = NowMs();
            // With the manual timer, steps come from TimerTick and uLastTick keeps up with now, so
            // no automatic step runs. Otherwise, with the last step at 0 ms and now 1200 ms, the
            // next mark is 1000. At 3500 ms the mark becomes 3500.
            if (m_uTimerManual) {
                uLastTick = uNow;
            } else if (uNow - uLastTick >= TICK_MS) {
                // After a long stall the clock restarts rather than running a burst of steps.
                uLastTick = uNow - uLastTick >= 3 * TICK_MS ? uNow : uLastTick + TICK_MS;
                TimerProc(uIndex, 1, &Ev);
            }
            // uReady is only true when the wait reported descriptors, so after a failed or
            // timed-out wait only sockets with buffered input are served.
            if (iReady > 0 || uInput)
                uStop = ServeReady(uIndex, iReady > 0, &Ev);
            m_uPassCount++;
        }
        EventPost(&Ev, 1);
        OnPassEnd();
        if (uStop)
            break;
    }
    // On leaving, the epoll is marked not ready, destroyed and set back to its initial state under
    // the lock.
    std::lock_guard<CQVCriticalSection> Lock(m_Sect);
    w->uEpollReady = 0;
    qvEpollDestroy(&w->Epoll);
    qvEPollInit(&w->Epoll);
}

// Returns 1 when any socket has SOCK_POLL_INPUT, meaning bytes already buffered that must be
// processed without waiting.
u32 CQVExtTcp::BuildSets(THREAD_S* w)
{
    // The sets follow every arm and disarm as it happens. They are rebuilt whole once a
    // second and whenever a descriptor may have been closed behind them: the message socket
    // or a listen socket closed by its wrapper, or a listener that stops taking clients.
    u32 uFull = w->uRebuild || !w->Que.IsOpened();
    // A closed listener, or one in the set that may no longer accept, forces a full rebuild,
    // because the pass below only adds listeners and never removes them.
    for (LISTEN_S* l = w->ListListen.Head(); l; l = w->ListListen.Next(l)) {
        if (!l->Listen.IsOpened() || (l->uWatched && !ListenReady(l)))
            uFull = 1;
    }
    if (uFull) {
        QV_FD_ZERO(&w->SetRead);
        QV_FD_ZERO(&w->SetWrite);
        w->uRebuild = 0;
    }
    w->Que.FdSet(&w->SetRead, 0);
    for (LISTEN_S* l = w->ListListen.Head(); l; l = w->ListListen.Next(l)) {
        // uWatched remembers whether the listener is in the set, so that the next pass can tell
        // when it has to drop out.
        l->uWatched = ListenReady(l);
        if (l->uWatched)
            l->Listen.FdSet(&w->SetRead, 0);
    }
    u32 uInput = 0;
    for (SOCK_S* s = w->ListSock.Head(); s; s = w->ListSock.Next(s)) {
        // Sockets are added only on a full rebuild; between rebuilds their arm and disarm calls
        // keep the sets current.
        if (uFull && (s->uPoll & SOCK_POLL_READ))
            QV_FD_SET(s->hSocket, &w->SetRead);
        if (uFull && (s->uPoll & SOCK_POLL_WRITE))
            QV_FD_SET(s->hSocket, &w->SetWrite);
        if (s->uPoll & SOCK_POLL_INPUT)
            uInput = 1;
    }
    return uInput;
}

// Reads the worker's messages, frees the listeners queued on ListFree, accepts and serves sockets.
// Returns 1 when the worker must stop.
u32 CQVExtTcp::ServeReady(u32 uIndex, u32 uReady, EVENTS_S* lpEv)
{
    THREAD_S* w = &m_lpThread[uIndex];
    u32 uStop = 0;
    if (uReady && w->Que.FdCheck(&w->SetRead)) {
        // Cleared before reading, so that a wake-up sent meanwhile is not lost.
        w->uWakePending = 0;
        // At most 16 messages are read per pass; the rest wait for later passes.
        for (u32 i = 0; i < MSG_PER_PASS; i++) {
            u32 auMsg[16];
            u32 n = w->Que.Receive(auMsg, sizeof(auMsg));
            if (n == QV_NOT_FOUND)
                break;
            // Messages shorter than one u32 carry no type and are skipped.
            if (n < sizeof(u32))
                continue;
            // A type above 3 stops the worker. Type 3 is the keep-alive that TimerProc sends to
            // its own queue, and receiving it clears the miss count. Types 0 to 2 only wake the
            // loop.
            if (auMsg[0] > 3)
                uStop = 1;
            else if (auMsg[0] == 3)
                w->uKeepMiss = 0;
        }
    }
    while (LISTEN_S* l = w->ListFree.PopHead()) {
        l->Listen.Close();
        delete l;
        // The listener's descriptor has left, so the sets are rebuilt whole on the next pass.
        w->uRebuild = 1;
    }
    if (uStop || !w->uRunning)
        return 1;

    if (uReady) {
        // The listeners are taken from the resume point to the tail and then from the head, up to
        // THREAD_ENTRY_MAX of them. For list A B C D with resume C and a limit of 3, this gives C
        // D A, and the next start is D.
        LISTEN_S* apListen[THREAD_ENTRY_MAX];
        u32 uCount = 0;
        LISTEN_S* lpStart = w->lpListenResume ? w->lpListenResume : w->ListListen.Head();
        for (LISTEN_S* l = lpStart; l && uCount < THREAD_ENTRY_MAX; l = w->ListListen.Next(l))
            apListen[uCount++] = l;
        for (LISTEN_S* l = w->ListListen.Head(); l != lpStart && uCount < THREAD_ENTRY_MAX; l = w->ListListen.Next(l))
            apListen[uCount++] = l;
        // The start moves one place per pass; past the tail it becomes null, and the next pass
        // starts at the head.
        if (lpStart)
            w->lpListenResume = w->ListListen.Next(lpStart);
        for (u32 i = 0; i < uCount; i++) {
            // Readiness is checked again because an accept earlier in this pass may have reached a
            // limit.
            if (ListenReady(apListen[i]) && apListen[i]->Listen.FdCheck(&w->SetRead))
                SockAccept(uIndex, apListen[i], lpEv);
        }
    }

    // Sockets are served from a rotating start. Serving one socket frees at most that socket.
    SOCK_S* apSock[THREAD_ENTRY_MAX];
    u32 uCount = 0;
    SOCK_S* lpStart = w->lpSockResume ? w->lpSockResume : w->ListSock.Head();
    for (SOCK_S* s = lpStart; s && uCount < THREAD_ENTRY_MAX; s = w->ListSock.Next(s))
        apSock[uCount++] = s;
    for (SOCK_S* s = w->ListSock.Head(); s != lpStart && uCount < THREAD_ENTRY_MAX; s = w->ListSock.Next(s))
        apSock[uCount++] = s;
    if (lpStart)
        w->lpSockResume = w->ListSock.Next(lpStart);
    for (u32 i = 0; i < uCount; i++) {
        SOCK_S* s = apSock[i];
        // A readiness bit counts only when the socket is still armed for it, so bits from before a
        // disarm are ignored.
        u32 uRead = uReady && (s->uPoll & SOCK_POLL_READ) && QV_FD_ISSET(s->hSocket, &w->SetRead);
        u32 uWrite = uReady && (s->uPoll & SOCK_POLL_WRITE) && QV_FD_ISSET(s->hSocket, &w->SetWrite);
        if (uRead || uWrite || (s->uPoll & SOCK_POLL_INPUT))
            SockProc(uIndex, s, uRead, uWrite, lpEv);
    }
    return 0;
}

// The externally driven step: it runs TimerProc on every running worker under the lock, wakes each
// worker, and posts the events after the lock is released.
void CQVExtTcp::TimerTick(u32 uKeepAlive)
{
    EVENTS_S Ev;
    Ev.uCount = 0;
    {
        std::lock_guard<CQVCriticalSection> Lock(m_Sect);
        if (!m_uRunning)
            return;
        for (u32 i = 0; i < m_uThreadCount; i++) {
            if (m_lpThread[i].uRunning)
                TimerProc(i, uKeepAlive, &Ev);
        }
        // The workers rebuild their wait sets: listeners may take clients again.
        for (u32 i = 0; i < m_uThreadCount; i++)
            Wake(i, 0);
    }
    EventPost(&Ev);
}

// The per-second step of one worker. It times out connects, frees lingering and closing sockets,
// re-arms idle sockets, re-signals HTTP transfers, drops inactive sockets, lets listeners' accept
// counts decay, and sends the keep-alive.
void CQVExtTcp::TimerProc(u32 uIndex, u32 uKeepAlive, EVENTS_S* lpEv)
{
    THREAD_S* w = &m_lpThread[uIndex];
    u32 uTick = ++w->uTick;
    // Every step makes the next pass rebuild the wait sets whole.
    w->uRebuild = 1;

    SOCK_S* lpNext;
    for (SOCK_S* s = w->ListWait.Head(); s; s = lpNext) {
        // The next entry is taken first, because the body may remove or free s.
        lpNext = w->ListWait.Next(s);
        if (s->uStatus & SOCK_STA_CONNECTED) {
            w->ListWait.Remove(s);
            continue;
        }
        // uWaitCount counts steps; with a time-out of 5 the connect fails on the fifth step after
        // it began.
        if (m_Cfg.uConnectTimeout && ++s->uWaitCount >= m_Cfg.uConnectTimeout) {
            // The socket stays until the owner disconnects it; a late connect is not reported.
            s->uWaitCount = 0;
            w->ListWait.Remove(s);
            s->uStatus |= SOCK_STA_FAILED;
            DisarmWrite(s);
            OnConnect(s->strAddrSock.c_str(), 0);
        }
    }

    for (SOCK_S* s = w->ListSock.Head(); s; s = lpNext) {
        lpNext = w->ListSock.Next(s);
        // A lingering socket is aborted on the eleventh step that finds it still lingering.
        if (s->uStatus & SOCK_STA_LINGER) {
            if (++s->uLingerCount > LINGER_TICKS)
                SockFree(s, FREE_ABORT, lpEv);
            continue;
        }
        // A closing socket that has lost its read or write instance is freed normally.
        if ((s->uStatus & SOCK_STA_CLOSING) && (!s->lpRead || !s->lpWrite)) {
            SockFree(s, FREE_NORMAL, lpEv);
            continue;
        }
        if (s->uStatus & SOCK_STA_CONNECTED) {
            // The unsigned difference stays right across a wrap of the tick. Accepted sockets also
            // get SOCK_POLL_PEEK, so the next readiness first checks whether the client has
            // closed.
            if (uTick - s->uStampRead > REARM_TICKS && !(s->uStatus & SOCK_STA_READ_END)) {
                if (s->uSide == 0)
                    s->uPoll |= SOCK_POLL_PEEK;
                ArmRead(s);
            }
            if (uTick - s->uStampWrite > REARM_TICKS)
                ArmWrite(s);
        }
        // While an HTTP request is in flight, each step signals the node again: the read instance
        // while the request goes out, the write instance while the response comes back.
        if (s->uSide == 0 && s->uListenFlags && s->uHttpState >= 1 && s->uHttpState <= 3) {
            if (s->uPhase == 1)
                EventAdd(lpEv, s->lpRead, 2);
            else
                EventAdd(lpEv, s->lpWrite, 1);
        }
        if (s->uSide == 0 && s->lpRead && s->lpWrite) {
            // With an up time-out of 30 and a down time-out of 0, uDown is always 0. A
            // uActiveCombine of 1 then never drops the socket, while any other value drops it 30
            // steps after the last receive.
            u32 uUp = m_Cfg.uUpActiveTimeout && uTick - s->uStampRecv >= m_Cfg.uUpActiveTimeout;
            u32 uDown = m_Cfg.uDownActiveTimeout && uTick - s->uStampSend >= m_Cfg.uDownActiveTimeout;
            if (m_Cfg.uActiveCombine == 1 ? (uUp && uDown) : (uUp || uDown)) {
                qvLogOut(1, "ExtTcp::SockServerTimerProc: Active drop, AddrSock=%s", s->strAddrSock.c_str());
                SockGone(s);
                SockFree(s, FREE_NORMAL, lpEv);
                continue;
            }
        }
    }

    for (LISTEN_S* l = w->ListListen.Head(); l; l = w->ListListen.Next(l)) {
        // The accept count falls by one per step, making room for one more accept under
        // uAcceptSpeed.
        if (l->uAcceptCount)
            l->uAcceptCount--;
        l->Listen.TimerProc(uTick);
    }
    w->Que.TimerProc(uTick);
    if (!uKeepAlive)
        return;
    // Each step sends message 3 and counts a miss, and ServeReady clears the count when the
    // message arrives. With three misses unanswered the queue is closed, and BuildSets then
    // rebuilds the sets because the queue is no longer open.
    if (w->uKeepMiss > 2) {
        qvLogOut(0, "ExtTcp::TimerProc, Msg timer count >= 3, close msg socket!");
        w->Que.Close();
        w->uKeepMiss = 0;
    } else {
        u32 uMsg = 3;
        w->Que.Send(&uMsg, sizeof(uMsg), 0);
        w->uKeepMiss++;
    }
}

// Tears down a worker whose message queue closed: its listeners are closed and its sockets aborted
// without an event list. Lingering sockets skip SockGone.
void CQVExtTcp::OnQueClose(u32 uIndex)
{
    // Called from the worker's own loop with the lock held.
    if (!m_uRunning || uIndex >= m_uThreadCount || !m_lpThread[uIndex].uRunning)
        return;
    THREAD_S* w = &m_lpThread[uIndex];
    for (LISTEN_S* l = w->ListListen.Head(); l; l = w->ListListen.Next(l))
        l->Listen.Close();
    while (SOCK_S* s = w->ListSock.Head()) {
        if (!(s->uStatus & SOCK_STA_LINGER))
            SockGone(s);
        SockFree(s, FREE_ABORT, nullptr);
    }
}

// ---------------------------------------------------------------------------------------------
// Accepting

void CQVExtTcp::SockAccept(u32, LISTEN_S* l, EVENTS_S* lpEv)
{
    QV_ADDR_S Peer;
    // errno is cleared first, so a failure that sets no error is not reported.
    errno = 0;
    int h = l->Listen.Accept(&Peer);
    if (h < 0) {
        int iErr = errno;
        // A client that left before the accept (ECONNABORTED) and the no-more-clients results are
        // not errors.
        if (iErr != 0 && iErr != EAGAIN && iErr != EWOULDBLOCK && iErr != EINTR && iErr != ECONNABORTED) {
            qvLogOut(0, "ExtTcp: SockAccept, accept socket failed. errno=%d", iErr);
            OnError(QV_EXT_TCP_ERR_ACCEPT);
        }
        return;
    }
    u32 uThread = SelectThread();
    // 0xFFFF from SelectThread means no worker can take the socket; the connection is closed.
    if (uThread == 0xFFFF) {
        qvLogOut(0, "ExtTcp: SockAccept, too manay connection!");
        OnError(QV_EXT_TCP_ERR_FULL);
        close(h);
        return;
    }
    int iOn = 1;
    const char* lpszFail = nullptr;
    // Only the first failing option is recorded; the later ones are skipped, and the socket is
    // closed after a single log line.
    if (setsockopt(h, SOL_SOCKET, SO_REUSEADDR, &iOn, sizeof(iOn)) != 0) {
        lpszFail = "ExtTcp: SockAccept, set reuseaddr failed. errno=%d";
    } else if (m_Cfg.uBufSize) {
        // uBufSize is in KiB; for example 64 gives 65536 bytes for both the send and the receive
        // buffer.
        int iSize = (int)(m_Cfg.uBufSize * 1024);
        if (setsockopt(h, SOL_SOCKET, SO_SNDBUF, &iSize, sizeof(iSize)) != 0)
            lpszFail = "ExtTcp: SockAccept, set send buffer size failed, errno=%d";
        else if (setsockopt(h, SOL_SOCKET, SO_RCVBUF, &iSize, sizeof(iSize)) != 0)
            lpszFail = "ExtTcp: SockAccept, set recv buffer size failed, errno=%d";
    }
    if (!lpszFail && fcntl(h, F_SETFL, fcntl(h, F_GETFL) | O_NONBLOCK) != 0)
        lpszFail = "ExtTcp: SockAccept, ioctlsocket unblock. errno=%d";
    if (lpszFail) {
        qvLogOut(0, lpszFail, errno);
        OnError(QV_EXT_TCP_ERR_OPTION);
        close(h);
        return;
    }
    // The result of TCP_NODELAY is not checked; the socket is used either way.
    setsockopt(h, IPPROTO_TCP, TCP_NODELAY, &iOn, sizeof(iOn));
    char szAddrSock[256];
    if (!MakeAddrSock(&l->Addr, &Peer, szAddrSock, sizeof(szAddrSock))) {
        close(h);
        return;
    }
    // A second socket with the same address key is refused and closed.
    if (SockFind(szAddrSock)) {
        qvLogOut(0, "ExtTcp: SockAccept, The socket is exist. szAddrSock=%s", szAddrSock);
        close(h);
        return;
    }
    SOCK_S* s = SockNew(uThread, h, szAddrSock);
    if (!s) {
        qvLogOut(0, "ExtTcp: SockAccept, Alloc failed.");
        OnError(QV_EXT_TCP_ERR_ALLOC);
        close(h);
        return;
    }
    s->uSide = 0;
    s->Addr = l->Addr;
    s->uListenFlags = l->uFlags;
    s->uListenParam = l->uParam;
    s->uListenThread = l->uThread;
    s->lpListen = l;
    s->uStatus |= SOCK_STA_CONNECTED;
    // uParallel counts only while a limit is set, mirroring the test in ListenReady.
    if (m_Cfg.uMaxParallel && l->uParallel < m_Cfg.uMaxParallel)
        l->uParallel++;
    ArmRead(s);
    // A listener without flags carries raw bytes: it is reported at once with an empty host. HTTP
    // and proxy listeners are reported later from HttpInput or HttpHostReport, once a head has
    // been read.
    if (l->uFlags == 0) {
        s->uHttpState = 6;
        s->uStatus |= SOCK_STA_REPORTED;
        if (!OnAccept(s->strAddrSock.c_str(), "", s->uListenParam)) {
            qvLogOut(0, "ExtTcp: SockAccept, OnAccept failed.");
            SockFree(s, FREE_ABORT, lpEv);
            s = nullptr;
        }
    }
    if (m_Cfg.uAcceptSpeed && l->uAcceptCount < m_Cfg.uAcceptSpeed)
        l->uAcceptCount++;
}

// ---------------------------------------------------------------------------------------------
// Socket events

void CQVExtTcp::SockProc(u32, SOCK_S* s, u32 uReadable, u32 uWritable, EVENTS_S* lpEv)
{
    // A lingering socket only sends its buffered bytes. It is freed once they have all gone, or on
    // an error.
    if (s->uStatus & SOCK_STA_LINGER) {
        if (uWritable) {
            int iErr = 0;
            OutFlush(s, &iErr);
            if (iErr || s->Out.uReady <= s->Out.uSent)
                SockFree(s, iErr ? FREE_ABORT : FREE_NORMAL, lpEv);
        }
        return;
    }
    if (s->uSide == 1) {
        SockProcOut(s, uReadable, uWritable, lpEv);
        return;
    }
    // On HTTP listeners, head reading takes this readiness whenever no request is in flight or
    // buffered input waits, so the node is not told about it.
    if (s->uListenFlags && (s->uHttpState == 0 || (s->uPoll & SOCK_POLL_INPUT))) {
        u32 uRet = HttpInput(s, uReadable, lpEv);
        if (uRet == HTTP_IN_FAIL) {
            SockGone(s);
            SockFree(s, FREE_ABORT, lpEv);
            return;
        }
        if (uRet == HTTP_IN_FREED)
            return;
        uReadable = 0;
    }
    if (uReadable) {
        // The peek distinguishes a closed client (0 bytes) from bytes still unread, without taking
        // any of them.
        if (s->uPoll & SOCK_POLL_PEEK) {
            // A client that went away while nobody read from it is found here.
            s->uPoll &= ~(u32)SOCK_POLL_PEEK;
            u8 aucPeek[4];
            ssize_t n = recv(s->hSocket, aucPeek, sizeof(aucPeek), MSG_PEEK | MSG_DONTWAIT);
            if (n == 0) {
                if (SockReadEnd(s, lpEv))
                    return;
                uReadable = 0;
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                SockGone(s);
                SockFree(s, FREE_ABORT, lpEv);
                return;
            }
        }
    }
    if (uReadable) {
        // A raw socket is reported on its first readiness if nothing has reported it yet.
        if (s->uHttpState == 6 && !(s->uStatus & SOCK_STA_REPORTED)) {
            s->uStatus |= SOCK_STA_REPORTED;
            if (!OnAccept(s->strAddrSock.c_str(), s->strHost.c_str(), s->uListenParam)) {
                qvLogOut(0, "ExtTcp: SockAccept, OnAccept failed.");
                SockFree(s, FREE_ABORT, lpEv);
                return;
            }
        }
        // The node reads now; reading waits until it has emptied the socket.
        DisarmRead(s);
        if (s->lpRead) {
            s->uStatus &= ~(u32)SOCK_STA_WANT_READ;
            EventAdd(lpEv, s->lpRead, 2);
        }
    }
    if (uWritable)
        SockWritable(s, lpEv);
}

// Handles writability of an outgoing socket still connecting. A socket already failed, for
// instance by its time-out, only stops watching for writes.
void CQVExtTcp::ConnectDone(SOCK_S* s, EVENTS_S* lpEv)
{
    THREAD_S* w = &m_lpThread[s->uThread];
    if (s->uStatus & SOCK_STA_FAILED) {
        DisarmWrite(s);
        return;
    }
    int iErr = 0;
    socklen_t uLen = sizeof(iErr);
    struct sockaddr_storage Sa;
    socklen_t uSaLen = sizeof(Sa);
    // When SO_ERROR itself cannot be read, errno stands as the connect's error.
    if (getsockopt(s->hSocket, SOL_SOCKET, SO_ERROR, &iErr, &uLen) != 0)
        iErr = errno;
    if (iErr) {
        // Refused or unreachable: said at once rather than after the time-out.
        qvLogOut(0, "ExtTcp: SockConnect, connect failed. errno=%d", iErr);
        w->ListWait.Remove(s);
        s->uStatus |= SOCK_STA_FAILED;
        DisarmWrite(s);
        DisarmRead(s);
        OnConnect(s->strAddrSock.c_str(), 0);
    } else if (getpeername(s->hSocket, (struct sockaddr*)&Sa, &uSaLen) == 0) {
        s->uStatus |= SOCK_STA_CONNECTED;
        w->ListWait.Remove(s);
        DisarmWrite(s);
        ArmRead(s);
        OnConnect(s->strAddrSock.c_str(), 1);
        EventAdd(lpEv, s->lpWrite, 1);
    }
    // Otherwise the connect is still under way (the readiness was that of a closed
    // descriptor whose number this socket took over).
}

void CQVExtTcp::SockProcOut(SOCK_S* s, u32 uReadable, u32 uWritable, EVENTS_S* lpEv)
{
    // Before the connect completes, writability means the connect's outcome, not room to send.
    if (uWritable && !(s->uStatus & SOCK_STA_CONNECTED)) {
        uWritable = 0;
        ConnectDone(s, lpEv);
    }
    if (uReadable && (s->uStatus & SOCK_STA_CONNECTED)) {
        // Only the first readiness peeks; later ones go straight to the node.
        if (!(s->uStatus & SOCK_STA_REPORTED)) {
            // The first time, a service that closed at once is found before any session
            // waits on it.
            s->uStatus |= SOCK_STA_REPORTED;
            u8 ucPeek;
            ssize_t n = recv(s->hSocket, &ucPeek, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n == 0) {
                if (SockReadEnd(s, lpEv))
                    return;
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                qvLogOut(0, "ExtTcp::ThreadSessSockProc, SockCacheDown failed");
                SockGone(s);
                SockFree(s, FREE_ABORT, lpEv);
                return;
            }
        }
        DisarmRead(s);
        if (s->lpRead) {
            s->uStatus &= ~(u32)SOCK_STA_WANT_READ;
            EventAdd(lpEv, s->lpRead, 2);
        }
    }
    if (uWritable)
        SockWritable(s, lpEv);
}

// Buffered answer bytes go first and keep the write armed until they are all sent. Then a pending
// write end is carried out, and only after that is the node's write instance signalled.
void CQVExtTcp::SockWritable(SOCK_S* s, EVENTS_S* lpEv)
{
    if (s->Out.uReady > s->Out.uSent) {
        int iErr = 0;
        OutFlush(s, &iErr);
        if (iErr) {
            SockGone(s);
            SockFree(s, FREE_ABORT, lpEv);
            return;
        }
        if (s->Out.uReady > s->Out.uSent)
            return;
        // Heads that waited behind the answer are read now.
        if (s->uHttpState == 0 && s->Buf.uLen > s->uReadPos)
            s->uPoll |= SOCK_POLL_INPUT;
    }
    // The shutdown waits until the buffered bytes have gone, so that none of them is cut off.
    if ((s->uStatus & SOCK_STA_WRITE_END) && !(s->uStatus & SOCK_STA_SHUT)) {
        if (SockWriteEnd(s, lpEv))
            return;
    }
    DisarmWrite(s);
    if (s->lpWrite) {
        s->uStatus &= ~(u32)SOCK_STA_WANT_WRITE;
        EventAdd(lpEv, s->lpWrite, 1);
    }
}
