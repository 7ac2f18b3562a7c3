// The local HTTP front end: listener, thread, connection slots, head parser and answers.
#include "doZirizaHttpReal.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "doZiriza.h"
#include "doZirizaJS.h"
#include "qvLog.h"
#include "qvSocketAddr.h"
#include "qvUtilize.h"

namespace {

// epoll tags of the two descriptors that are not slots (slots carry index and cookie).
const u64 TAG_LISTEN = 0xFFFFFFFF00000001ull;
// ThreadProc compares an event's tag with these two before anything else, so they are never
// decoded as a slot. A slot tag holds the slot index in the low 16 bits and the cookie in the next
// 16.
const u64 TAG_WAKE = 0xFFFFFFFF00000002ull;
// Connections taken from the listen queue in one pass, so that a burst cannot starve the
// connections already open.
const u32 ACCEPT_BURST = 64;
// Requests that change the tunnel's state (or send the user's text to the server): by POST
// with Content-Type text/json only.
const u32 s_bStateChange[26] = {1, 0, 1, 0, 1, 0, 0, 0, 1, 1, 0, 1, 0, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1, 1, 0, 1};

// This reads the steady clock, so a change of the wall clock cannot stall or rush the one-second
// tick. The epoch is unspecified, and only differences between two readings are used.
u64 NowMs()
{
    return (u64)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Only blanks and tabs are stripped, at both ends. A string of nothing but those gives "". For
// example, "  text/json\t" becomes "text/json".
std::string Trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Any byte below 0x20, or DEL, counts. Values that are echoed into an answer head are checked with
// this, so a CR or LF inside them cannot start a header of its own.
u32 HasControl(const std::string& s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F)
            return 1;
    return 0;
}

// The comparison ignores letter case and covers the whole string. For example, "content-length"
// equals "Content-Length", but "Content-Length2" does not.
u32 IEquals(const std::string& a, const char* b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

// The result is -1 for anything that is not a hex digit, including the terminating NUL. DecodeURI
// relies on this to copy a stray '%' unchanged and to never read past the end of the text.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

// The worker thread's entry point. It only forwards to the front end attached in the constructor.
void CDOZirizaHttpRealThread::Proc()
{
    if (m_pHttp != nullptr)
        m_pHttp->ThreadProc();
}

// Every descriptor starts at -1, so Clean can tell what is open and can run on an object that was
// never initialized.
CDOZirizaHttpReal::CDOZirizaHttpReal()
    : m_pTunnel(nullptr), m_uRun(0), m_uSecond(0), m_pSlot(nullptr), m_uSlotCount(0), m_hListenWatched(-1),
      m_hEpoll(-1), m_hWake(-1), m_uPort(0)
{
    memset(&m_AddrListen, 0, sizeof(m_AddrListen));
    // The thread is bound to this object so that its Proc reaches ThreadProc.
    m_Thread.Attach(this);
    m_Thread.SetTag("TunnelHttp");
}

CDOZirizaHttpReal::~CDOZirizaHttpReal()
{
    Clean();
}

void CDOZirizaHttpReal::SetAllowOrigin(const char* lpszList)
{
    m_AllowOrigin.clear();
    std::string s = lpszList ? lpszList : "";
    size_t i = 0;
    while (i < s.size())
    {
        size_t e = s.find_first_of(" \t,", i);
        if (e == std::string::npos)
            e = s.size();
        if (e > i)
            m_AllowOrigin.push_back(s.substr(i, e - i));
        i = e + 1;
    }
}

// Zero slots returns 1 without opening a listener or starting the thread. A count above SLOT_MAX
// is cut down to SLOT_MAX. Every failure after the slots are allocated calls Clean, so a 0 result
// leaves nothing open.
int CDOZirizaHttpReal::Initialize(u32 uSlots, u32 uPortTries, QV_ADDR_S& addrListen)
{
    if (uSlots == 0)
        return 1;
    if (uSlots > SLOT_MAX)
    {
        qvLogOut(0, "TunnelHttpReal::Initialize, MaxHttp %u is above %u, %u slots are used", uSlots, SLOT_MAX,
                 SLOT_MAX);
        uSlots = SLOT_MAX;
    }
    // The nothrow form makes an allocation failure return 0 instead of throwing.
    m_pSlot = new (std::nothrow) SLOT_S[uSlots];
    if (m_pSlot == nullptr)
        return 0;
    m_uSlotCount = uSlots;
    m_ListFree.Reset();
    m_ListBusy.Reset();
    // Each slot learns its own index and gets a fresh cookie, and all of them start on the free
    // list in index order.
    for (u32 i = 0; i < uSlots; i++)
    {
        m_pSlot[i].uIndex = i;
        m_pSlot[i].uCookie = qvGetCookieShort(0);
        m_ListFree.PushTail(&m_pSlot[i]);
    }
    // The configured directory wins. Without one, "ResHttp" under the directory that qvDirSelf
    // reports is used. If both fail the directory stays empty.
    m_strFileDir = m_strFileDirSet;
    if (m_strFileDir.empty())
    {
        char szDir[PATH_MAX];
        if (qvDirSelf(szDir, sizeof(szDir)))
            m_strFileDir = std::string(szDir) + "/ResHttp";
    }

    // Consecutive ports are tried, starting at the given port, or at 80 when it is 0. For example,
    // port 8080 with 3 tries attempts 8080, 8081 and 8082, and the loop stops once a port would
    // pass 65535.
    u32 uTries = uPortTries > 1 ? uPortTries : 1;
    u32 bOpen = 0;
    char szAddr[QV_ADDR_STR_SIZE];
    for (u32 i = 0; i < uTries && !bOpen; i++)
    {
        QV_ADDR_S addr = addrListen;
        u32 uPort = (addrListen.uPort == 0 ? 80 : addrListen.uPort) + i;
        if (uPort > 0xFFFF)
            break;
        addr.uPort = (u16)uPort;
        if (m_Listen.Open("TunnelHttp", &addr, 8))
        {
            bOpen = 1;
            m_AddrListen = addr;
        }
        else
        {
            qvAddrToReadable(&addr, szAddr, sizeof(szAddr));
            qvLogOut(0, "TunnelHttpReal::Initialize, open listen socket failed, address: %s", szAddr);
        }
    }
    if (!bOpen)
    {
        qvLogOut(0, "TunnelHttpReal::Initialize, open listen socket failed");
        Clean();
        return 0;
    }
    // HostIsOwn compares the Host header's port with this value.
    m_uPort = m_AddrListen.uPort;
    qvAddrToReadable(&m_AddrListen, szAddr, sizeof(szAddr));
    qvLogOut(0, "TunnelHttpReal::Initialize, listen address: %s", szAddr);
    if (qvAddrIPArea(&m_AddrListen) != QV_ADDR_AREA_V4_LOOPBACK)
        qvLogOut(0,
                 "TunnelHttpReal::Initialize, warning: the request interface is reachable from the network "
                 "without authentication, address: %s",
                 szAddr);

    // The epoll descriptor is made here rather than on the thread, so that a failure fails the
    // tunnel's start instead of leaving a listener that nobody serves.
    m_hEpoll = epoll_create1(EPOLL_CLOEXEC);
    // The eventfd is made only when epoll_create1 succeeded. It is nonblocking so that draining it
    // on the thread never blocks.
    m_hWake = m_hEpoll < 0 ? -1 : eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_hEpoll < 0 || m_hWake < 0)
    {
        qvPrintf("CDOZirizaHttp::ThreadProc, create epoll failed, errno=%d", errno);
        qvLogOut(0, "TunnelHttp::ThreadProc::ThreadProc, create epoll failed, errno=%d", errno);
        Clean();
        return 0;
    }
    epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    // Both descriptors are registered without EPOLLET, so a readiness that is not fully handled is
    // reported again by the next epoll_wait.
    ev.events = EPOLLIN;
    ev.data.u64 = TAG_WAKE;
    epoll_ctl(m_hEpoll, EPOLL_CTL_ADD, m_hWake, &ev);
    ev.data.u64 = TAG_LISTEN;
    m_hListenWatched = m_Listen.Fd();
    epoll_ctl(m_hEpoll, EPOLL_CTL_ADD, m_hListenWatched, &ev);

    // The run flag is set before the thread starts, otherwise its loop would end at once.
    m_uRun = 1;
    if (!m_Thread.Start(50, 0))
    {
        m_uRun = 0;
        qvLogOut(0, "TunnelHttpReal::Initialize, start thread failed");
        Clean();
        return 0;
    }
    return 1;
}

// The order matters. The flag is cleared and the thread woken so that epoll_wait returns. The
// thread is joined before the slots are freed, so it never touches freed memory. The connections
// are closed while the epoll descriptor still exists. The function can be called again, as the
// destructor and the failure paths of Initialize do.
void CDOZirizaHttpReal::Clean()
{
    m_uRun = 0;
    Wake();
    if (m_Thread.IsStarted())
        m_Thread.WaitForTermination();
    m_Listen.Close();
    m_hListenWatched = -1;
    if (m_pSlot != nullptr)
    {
        // Cancel runs before delete[] so that each busy slot's socket, file and buffer are
        // released, and any request the tunnel still holds is withdrawn.
        Cancel();
        delete[] m_pSlot;
        m_pSlot = nullptr;
        m_uSlotCount = 0;
        m_ListFree.Reset();
        m_ListBusy.Reset();
    }
    if (m_hWake >= 0)
        close(m_hWake);
    if (m_hEpoll >= 0)
        close(m_hEpoll);
    m_hWake = m_hEpoll = -1;
    m_uPort = 0;
}

// SlotClose removes the slot from the busy list, so taking the head until the list is empty closes
// every connection. If the lock fails, nothing is closed.
void CDOZirizaHttpReal::Cancel()
{
    if (!m_Sect.Lock())
        return;
    while (SLOT_S* p = m_ListBusy.Head())
        SlotClose(p);
    m_Sect.Unlock();
}

// The result is also 0 when the lock cannot be taken.
u32 CDOZirizaHttpReal::BusyCount()
{
    if (!m_Sect.Lock())
        return 0;
    u32 n = m_ListBusy.Count();
    m_Sect.Unlock();
    return n;
}

// Each write adds 1 to the eventfd counter, so several wakes before one read merge into a single
// event. A failed write is ignored.
void CDOZirizaHttpReal::Wake()
{
    if (m_hWake >= 0)
    {
        u64 one = 1;
        ssize_t n = write(m_hWake, &one, sizeof(one));
        (void)n;
    }
}

// ---------------------------------------------------------------------------------------------
// Thread

void CDOZirizaHttpReal::ThreadProc()
{
    epoll_event aEv[64];
    u64 uLastTick = NowMs();
    while (m_uRun)
    {
        u64 uNow = NowMs();
        // The wait is sized so that a tick falls about once a second. For example, 300 ms after
        // the last tick it waits 700 ms, and once a tick is overdue it does not wait at all.
        int iWait = uNow - uLastTick >= 1000 ? 0 : (int)(1000 - (uNow - uLastTick));
        int n = epoll_wait(m_hEpoll, aEv, 64, iWait);
        if (n < 0)
        {
            // An interrupted wait is retried silently. Any other error is logged and followed by a
            // 200 ms pause so the loop does not spin.
            if (errno != EINTR)
            {
                qvLogOut(0, "TunnelHttp::ThreadProc, select failed, errno=%d, ulTemp=%u", errno, (u32)iWait);
                qvSleep(200);
            }
            n = 0;
        }
        // The flag is checked again after the wait, so the wake sent by Clean ends the loop
        // without handling the events that came back.
        if (!m_uRun)
            break;
        // If the lock fails, this round's events are not handled. The registrations are
        // level-triggered, so they come back on the next wait.
        if (!m_Sect.Lock())
            continue;
        // Tick runs under the lock because it closes slots and changes their flags.
        if (NowMs() - uLastTick >= 1000)
        {
            uLastTick = NowMs();
            Tick();
        }
        for (int i = 0; i < n; i++)
        {
            u64 uTag = aEv[i].data.u64;
            if (uTag == TAG_LISTEN)
                HttpAccept();
            else if (uTag == TAG_WAKE)
            {
                u64 uCount;
                // Reading resets the eventfd counter, so the wake descriptor stops reporting
                // readable until the next Wake.
                ssize_t r = read(m_hWake, &uCount, sizeof(uCount));
                (void)r;
                // The next pointer is taken first because SlotClose moves the current slot onto
                // the free list.
                for (SLOT_S* p = m_ListBusy.Head(); p != nullptr;)
                {
                    SLOT_S* pNext = SLOT_LIST::Next(p);
                    // Only slots that SendDone marked as holding pipelined bytes, and that are
                    // still reading a head, are served here.
                    if (p->bPending && p->uState == STATE_HEAD)
                    {
                        p->bPending = 0;
                        if (SlotProcess(p) < 0)
                            SlotClose(p);
                    }
                    p = pNext;
                }
            }
            else
            {
                // The cookie check drops events for a slot that was closed, and possibly reused,
                // earlier in this same batch, since SlotClose and HttpAccept both give the slot a
                // new cookie.
                u32 uIndex = (u32)(uTag & 0xFFFF);
                u32 uCookie = (u32)(uTag >> 16) & 0xFFFF;
                if (uIndex < m_uSlotCount && m_pSlot[uIndex].uCookie == uCookie &&
                    m_pSlot[uIndex].uState != STATE_IDLE)
                    SlotEvent(&m_pSlot[uIndex], aEv[i].events);
            }
        }
        m_Sect.Unlock();
    }
}

// Runs uSeconds ticks at once under the lock, so the idle limits can be reached without waiting
// that many real seconds.
void CDOZirizaHttpReal::TickRun(u32 uSeconds)
{
    if (!m_Sect.Lock())
        return;
    for (u32 i = 0; i < uSeconds; i++)
        Tick();
    m_Sect.Unlock();
}

void CDOZirizaHttpReal::Tick()
{
    // m_uSecond counts ticks. It is compared only by unsigned differences, so wrapping does no
    // harm.
    m_uSecond++;
    for (SLOT_S* p = m_ListBusy.Head(); p != nullptr;)
    {
        SLOT_S* pNext = SLOT_LIST::Next(p);
        // Connections whose request the tunnel holds are never closed for idleness. Any other
        // connection is closed after IDLE_CLOSE_SECONDS without traffic.
        if (p->uState != STATE_TUNNEL && m_uSecond - p->uIdleStamp >= IDLE_CLOSE_SECONDS)
        {
            qvPrintf("CDOZirizaHttpReal::Tick, idle connection closed, index=%u", p->uIndex);
            SlotClose(p);
        }
        else if (m_uSecond - p->uActivity > PEEK_SECONDS)
        {
            // Look again (by reading) at connections whose client was last heard of a while ago.
            p->uActivity = m_uSecond;
            // In the tunnel and send states, SlotEvent turns reading off after a readable event.
            // Turning it back on here lets a client that hung up in the meantime be noticed by the
            // peek.
            p->uFlags |= FLAG_READ;
            Watch(p);
        }
        p = pNext;
    }
    m_Listen.TimerProc(m_uSecond);
    // If the listener's descriptor no longer matches the watched one after its TimerProc, the
    // current descriptor is registered with the listen tag.
    if (m_Listen.Fd() != m_hListenWatched && m_Listen.Fd() >= 0 && m_hEpoll >= 0)
    {
        epoll_event ev;
        memset(&ev, 0, sizeof(ev));
        ev.events = EPOLLIN;
        ev.data.u64 = TAG_LISTEN;
        m_hListenWatched = m_Listen.Fd();
        epoll_ctl(m_hEpoll, EPOLL_CTL_ADD, m_hListenWatched, &ev);
    }
}

void CDOZirizaHttpReal::HttpAccept()
{
    // At most ACCEPT_BURST connections are taken per call. Any left in the queue keep the
    // level-triggered listen event ready for the next round.
    for (u32 uTaken = 0; uTaken < ACCEPT_BURST; uTaken++)
    {
        int hSocket = accept4(m_Listen.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (hSocket < 0)
        {
            // An empty queue, an interrupted call or an aborted connection ends the burst quietly.
            // Any other error is logged, and it also ends the burst.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
                qvLogOut(0, "TunnelHttpReal: HttpAccept: accept failed, errno=%d", errno);
            return;
        }
        // Accepted sockets are made nonblocking because every recv and send in this file must
        // return at once on the single thread.
        int iFlags = fcntl(hSocket, F_GETFL, 0);
        if (iFlags < 0 || fcntl(hSocket, F_SETFL, iFlags | O_NONBLOCK) != 0)
        {
            qvLogOut(0, "TunnelHttpReal: HttpAccept: ioctlsocket failed, errno=%d", errno);
            close(hSocket);
            continue;
        }
        int iOn = 1;
        if (setsockopt(hSocket, SOL_SOCKET, SO_REUSEADDR, &iOn, sizeof(iOn)) != 0)
        {
            qvLogOut(0, "TunnelHttpReal: HttpAccept: setsockopt failed, errno=%d", errno);
            close(hSocket);
            continue;
        }
        // Without a free slot the new connection is closed at once, and the loop goes on draining
        // the queue.
        SLOT_S* p = m_ListFree.PopHead();
        if (p == nullptr)
        {
            close(hSocket);
            qvLogOut(0, "TunnelHttpReal: HttpAccept: No idle http connection !");
            continue;
        }
        // A new cookie makes any old handle or epoll tag for this slot stop matching.
        p->uCookie = qvGetCookieShort(p->uCookie);
        p->uState = STATE_HEAD;
        p->hSocket = hSocket;
        p->uFlags = FLAG_READ;
        p->uMethod = METHOD_NONE;
        p->uContentLen = 0;
        p->uActivity = p->uIdleStamp = m_uSecond;
        p->strPath.clear();
        p->strData.clear();
        p->uLen = p->uScan = p->uHeadLen = 0;
        p->strOut.clear();
        p->uOutPos = 0;
        p->bCloseAfter = p->bPending = 0;
        p->uWatch = 0;
        // The slot joins the busy list before the buffer is allocated, because SlotClose removes
        // it from that list on the failure paths below.
        m_ListBusy.PushTail(p);
        p->lpBuf = (char*)malloc(BUF_SIZE);
        if (p->lpBuf == nullptr)
        {
            SlotClose(p);
            continue;
        }
        epoll_event ev;
        memset(&ev, 0, sizeof(ev));
        ev.events = EPOLLIN | EPOLLRDHUP;
        // The tag is built to match ThreadProc's decoding. For example, index 3 with cookie 0x1234
        // gives 0x12340003.
        ev.data.u64 = ((u64)p->uCookie << 16) | p->uIndex;
        if (epoll_ctl(m_hEpoll, EPOLL_CTL_ADD, hSocket, &ev) != 0)
        {
            SlotClose(p);
            continue;
        }
        // uWatch records the registered mask so Watch can skip a modification that changes
        // nothing.
        p->uWatch = ev.events;
        qvPrintf("CDOZirizaHttpReal::HttpAccept success.");
    }
}

void CDOZirizaHttpReal::Watch(SLOT_S* p)
{
    if (p->hSocket < 0)
        return;
    // The wanted mask is built from the slot's flags. A modification is made only when it differs
    // from the registered one, and uWatch changes only on success, so a failed change is tried
    // again on the next call.
    u32 uWant = ((p->uFlags & FLAG_READ) ? (u32)(EPOLLIN | EPOLLRDHUP) : 0u) | ((p->uFlags & FLAG_WRITE) ? (u32)EPOLLOUT : 0u);
    if (uWant == p->uWatch)
        return;
    epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.events = uWant;
    ev.data.u64 = ((u64)p->uCookie << 16) | p->uIndex;
    if (epoll_ctl(m_hEpoll, EPOLL_CTL_MOD, p->hSocket, &ev) == 0)
        p->uWatch = uWant;
}

void CDOZirizaHttpReal::SlotClose(SLOT_S* p)
{
    // A request the tunnel still holds is withdrawn, so that a parked wait (an "eventget")
    // does not take the next event for a client that is gone.
    if (p->uState == STATE_TUNNEL && m_pTunnel != nullptr)
        m_pTunnel->OnHttpAbort(MakeHandle(p));
    // The new cookie turns away a later SendResponse for this handle, and any event for this slot
    // still queued in the current batch.
    p->uCookie = qvGetCookieShort(p->uCookie);
    p->uState = STATE_IDLE;
    m_ListBusy.Remove(p);
    if (p->hSocket >= 0)
    {
        // The socket is removed from epoll before it is closed, while its number is still valid.
        if (m_hEpoll >= 0)
            epoll_ctl(m_hEpoll, EPOLL_CTL_DEL, p->hSocket, nullptr);
        shutdown(p->hSocket, SHUT_WR);
        close(p->hSocket);
        p->hSocket = -1;
    }
    if (p->hFile >= 0)
    {
        close(p->hFile);
        p->hFile = -1;
    }
    free(p->lpBuf);
    p->lpBuf = nullptr;
    p->uLen = p->uScan = p->uHeadLen = 0;
    p->uFlags = 0;
    p->uWatch = 0;
    p->bPending = p->bCloseAfter = 0;
    // Swapping with an empty string releases the capacity of the output buffer, which may have
    // held a large answer.
    std::string().swap(p->strOut);
    p->strPath.clear();
    p->strData.clear();
    p->strAllowOrigin.clear();
    m_ListFree.PushTail(p);
}

void CDOZirizaHttpReal::SlotEvent(SLOT_S* p, u32 uEvents)
{
    // A hangup or an error also takes the read path, where recv returns 0 or fails and the slot is
    // closed.
    if ((uEvents & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0)
    {
        if ((p->uState == STATE_HEAD || p->uState == STATE_BODY) && (p->uFlags & FLAG_READ))
        {
            if (SlotRead(p) < 0 || SlotProcess(p) < 0)
            {
                SlotClose(p);
                return;
            }
        }
        else if (p->uState == STATE_TUNNEL || p->uState == STATE_SEND)
        {
            // Bytes of a next request stay in the socket until this answer is out; only a
            // client that has gone is looked for.
            p->uFlags &= ~FLAG_READ;
            Watch(p);
            // At most 4 bytes are peeked and none are consumed. A result of 0 means the client
            // closed. Data, or no data yet, keeps the connection. Reading was turned off above so
            // that waiting pipelined bytes do not wake the thread over and over.
            char sz[4];
            ssize_t n = recv(p->hSocket, sz, sizeof(sz), MSG_PEEK | MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            {
                SlotClose(p);
                return;
            }
        }
    }
    // Writability matters only while an answer is being sent. A result of 1 means everything went
    // out, and SendDone then either rearms reading or, through -1, closes the connection.
    if ((uEvents & EPOLLOUT) != 0 && p->uState == STATE_SEND)
    {
        int r = SendMore(p);
        if (r < 0 || (r > 0 && SendDone(p) < 0))
            SlotClose(p);
    }
}

// One recv is made per event, and one byte of the buffer is kept back for the terminating NUL.
// With a full buffer nothing is read and 0 is returned, and SlotProcess then answers 431 if the
// head is still open. A peer that closed, or a real error, gives -1.
int CDOZirizaHttpReal::SlotRead(SLOT_S* p)
{
    u32 uRoom = BUF_SIZE - 1 - p->uLen;
    if (uRoom == 0)
        return 0;
    ssize_t n = recv(p->hSocket, p->lpBuf + p->uLen, uRoom, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    if (n <= 0)
    {
        if (n < 0)
            qvPrintf("CDOZirizaHttpReal::HttpRecvHead, errno=%d", errno);
        return -1;
    }
    p->uLen += (u32)n;
    p->lpBuf[p->uLen] = 0;
    p->uActivity = p->uIdleStamp = m_uSecond;
    return 0;
}

int CDOZirizaHttpReal::SlotProcess(SLOT_S* p)
{
    for (;;)
    {
        if (p->uState == STATE_HEAD)
        {
            // The scan restarts 3 bytes before the end of the last one, so a terminator split
            // across two reads is still found. For example, with uScan 100 and the new data
            // starting with the final "\n", the search begins at 97.
            u32 uFrom = p->uScan > 3 ? p->uScan - 3 : 0;
            u32 uEnd = 0;
            for (u32 i = uFrom; i + 4 <= p->uLen; i++)
                if (memcmp(p->lpBuf + i, "\r\n\r\n", 4) == 0)
                {
                    uEnd = i + 4;
                    break;
                }
            p->uScan = p->uLen;
            if (uEnd == 0)
            {
                // A head that does not fit the buffer can never complete.
                if (p->uLen >= BUF_SIZE - 1)
                    return AnswerClose(p, 431);
                return 0;
            }
            p->uHeadLen = uEnd;
            // HttpRecvHead either answers, switches to reading the body, or hands the request to
            // the tunnel. Only -1 closes the connection.
            int r = HttpRecvHead(p);
            if (r < 0)
                return -1;
        }
        else if (p->uState == STATE_BODY)
        {
            // The body is waited for until all uContentLen bytes after the head have arrived.
            if (p->uLen - p->uHeadLen < p->uContentLen)
                return 0;
            // Only a POST keeps its body as request data. The body bytes of any other method are
            // skipped by Consume.
            if (p->uMethod == METHOD_POST)
                p->strData.assign(p->lpBuf + p->uHeadLen, p->uContentLen);
            Consume(p, p->uHeadLen + p->uContentLen);
            if (Dispatch(p) < 0)
                return -1;
        }
        // Served at once and back to reading with bytes of a next request: go on with them.
        if (p->uState != STATE_HEAD || p->uLen == 0)
            return 0;
        // Once the buffer holds no bytes beyond the last scan, there is nothing more to parse
        // until the next read.
        if (p->uScan >= p->uLen)
            return 0;
    }
}

// The remaining bytes are moved to the front and terminated again, and the scan and head positions
// are reset. The count is clamped to the buffered bytes. For example, uLen 120 with uBytes 100
// leaves the last 20 bytes at the start.
void CDOZirizaHttpReal::Consume(SLOT_S* p, u32 uBytes)
{
    if (uBytes > p->uLen)
        uBytes = p->uLen;
    memmove(p->lpBuf, p->lpBuf + uBytes, p->uLen - uBytes);
    p->uLen -= uBytes;
    p->lpBuf[p->uLen] = 0;
    p->uScan = 0;
    p->uHeadLen = 0;
}

// ---------------------------------------------------------------------------------------------
// Requests

int CDOZirizaHttpReal::HttpRecvHead(SLOT_S* p)
{
    HEAD_S& h = p->head;
    // The head is reset for each request, so headers from an earlier request on this kept-alive
    // connection never carry over.
    h = HEAD_S();
    u32 uPos = 0;
    u32 bFirst = 1;
    while (uPos < p->uHeadLen)
    {
        const char* lpLine = p->lpBuf + uPos;
        // Lines are split at CRLF inside the head only. The first empty line, or a tail without
        // CRLF, ends the parse.
        const char* lpEnd = (const char*)memmem(lpLine, p->uHeadLen - uPos, "\r\n", 2);
        if (lpEnd == nullptr)
            break;
        std::string strLine(lpLine, lpEnd - lpLine);
        uPos = (u32)(lpEnd - p->lpBuf) + 2;
        if (strLine.empty())
            break;
        if (bFirst)
        {
            h.strFirst = strLine;
            bFirst = 0;
            continue;
        }
        size_t uColon = strLine.find(':');
        // A line without a colon is skipped rather than rejected.
        if (uColon == std::string::npos)
            continue;
        // Header names are compared without letter case (HTTP says so): a "content-length"
        // overlooked would let the body be read as a next request.
        std::string strName = strLine.substr(0, uColon);
        std::string strValue = Trim(strLine.substr(uColon + 1));
        if (IEquals(strName, "Content-Length"))
        {
            // Only 1 to 10 digits, with a value of at most 0xFFFFFFFF, are accepted. For example,
            // "12" passes, but "+12", "" and "4294967296" mark the length bad. A repeated header
            // with the same value is accepted, while "5" followed by "6" is bad.
            u32 bDigits = !strValue.empty() && strValue.size() <= 10 &&
                          strValue.find_first_not_of("0123456789") == std::string::npos;
            unsigned long long uValue = bDigits ? strtoull(strValue.c_str(), nullptr, 10) : 0;
            if (!bDigits || uValue > 0xFFFFFFFFull || (h.bContentLen && h.uContentLen != (u32)uValue))
                h.bBadLen = 1;
            h.bContentLen = 1;
            h.uContentLen = (u32)uValue;
        }
        else if (IEquals(strName, "Transfer-Encoding"))
            h.bChunked = 1;
        else if (IEquals(strName, "Host"))
        {
            h.bHost = 1;
            h.strHost = strValue;
        }
        else if (IEquals(strName, "Origin"))
        {
            h.bOrigin = 1;
            h.strOrigin = strValue;
        }
        else if (IEquals(strName, "Access-Control-Request-Headers"))
            h.strAcrh = strValue.size() < 128 ? strValue : "";
        else if (IEquals(strName, "Content-Type"))
            h.strContentType = strValue;
        else if (IEquals(strName, "Sec-Fetch-Site"))
            h.strFetchSite = strValue;
    }
    // A request with no request line closes the connection without an answer.
    if (h.strFirst.empty())
        return -1;
    if (h.strFirst.size() >= FIRST_LINE_MAX)
        return AnswerClose(p, 414);
    // Methods are matched case-sensitively, including the following blank. Any other method closes
    // the connection without an answer.
    if (h.strFirst.compare(0, 4, "GET ") == 0)
        p->uMethod = METHOD_GET;
    else if (h.strFirst.compare(0, 5, "POST ") == 0)
        p->uMethod = METHOD_POST;
    else if (h.strFirst.compare(0, 8, "OPTIONS ") == 0)
        p->uMethod = METHOD_OPTIONS;
    else
        return -1;
    // A body that cannot be delimited, or whose length is unclear, is never guessed at.
    if (h.bBadLen || h.bChunked)
        return AnswerClose(p, 400);
    // Host is checked only when it is sent, so a request without one passes this step.
    if (h.bHost && !HostIsOwn(h.strHost))
        return AnswerClose(p, 403);

    if (p->uMethod == METHOD_OPTIONS)
    {
        // A preflight may carry no body, and the requested headers it echoes back may contain no
        // control bytes.
        if (h.uContentLen != 0 || HasControl(h.strAcrh))
            return AnswerClose(p, 400);
        // The head is consumed before answering, so bytes of a pipelined next request stay in the
        // buffer.
        Consume(p, p->uHeadLen);
        // Only the front end's own origin and the configured ones are approved; the answer
        // never approves credentials or private-network access.
        if (h.bOrigin && !OriginAllowed(h.strOrigin))
            return Answer(p, 403, nullptr, nullptr, 0);
        char szText[1024];
        std::string strOrigin = h.bOrigin ? "Access-Control-Allow-Origin: " + h.strOrigin + "\r\nVary: Origin\r\n" : "";
        int n = snprintf(szText, sizeof(szText),
                         "HTTP/1.1 200 OK\r\nServer: doZiriza 1.0\r\nAccess-Control-Allow-Methods: POST, GET, "
                         "OPTIONS\r\nAccess-Control-Allow-Headers: %s\r\n%sAccess-Control-Max-Age: "
                         "3600\r\nCache-Control: no-cache\r\nContent-Length: 0\r\n\r\n",
                         h.strAcrh.c_str(), strOrigin.c_str());
        // A head that does not fit the buffer gives -1, and the connection closes without an
        // answer.
        if (n < 0 || n >= (int)sizeof(szText))
            return -1;
        qvPrintf("CDOZirizaHttpReal::HttpRecvHead, option response=%s", szText);
        p->strOut.assign(szText, n);
        p->uOutPos = 0;
        p->uState = STATE_SEND;
        int r = SendMore(p);
        // -1 closes the connection, 1 means everything went out and SendDone resets it, and 0
        // waits for the socket to become writable.
        return r < 0 ? -1 : r > 0 ? SendDone(p) : 0;
    }

    size_t uSlash = h.strFirst.find('/');
    if (uSlash == std::string::npos)
        return -1;
    size_t uBlank = h.strFirst.find(' ', uSlash);
    if (uBlank == std::string::npos)
        return -1;
    // The path runs from the first '/' to the next blank, without that slash, and is
    // percent-decoded. For example, "GET /status?x=1 HTTP/1.1" gives the path "status" and, after
    // the query split, the data "x=1".
    p->strPath = DecodeURI(h.strFirst.substr(uSlash + 1, uBlank - uSlash - 1).c_str());
    p->strData.clear();
    if (p->uMethod == METHOD_GET)
    {
        size_t uQuery = p->strPath.find('?');
        if (uQuery != std::string::npos)
        {
            p->strData = p->strPath.substr(uQuery + 1);
            p->strPath.resize(uQuery);
        }
    }
    p->uContentLen = h.uContentLen;
    // The whole body must fit in the buffer after the head, otherwise the client gets a 413 and
    // the connection closes.
    if (p->uContentLen > BUF_SIZE - 1 - p->uHeadLen)
        return AnswerClose(p, 413);
    // A body that has not fully arrived switches the slot to reading the body, and SlotProcess
    // finishes the request later.
    if (p->uLen - p->uHeadLen < p->uContentLen)
    {
        p->uState = STATE_BODY;
        p->uFlags |= FLAG_READ;
        Watch(p);
        return 0;
    }
    if (p->uMethod == METHOD_POST)
        p->strData.assign(p->lpBuf + p->uHeadLen, p->uContentLen);
    Consume(p, p->uHeadLen + p->uContentLen);
    return Dispatch(p);
}

int CDOZirizaHttpReal::Dispatch(SLOT_S* p)
{
    // Reading stays on: a client that goes away while the tunnel holds its request is seen at
    // once (bytes of a next request only make the reading pause until the answer is out).
    p->uState = STATE_TUNNEL;
    p->uFlags = FLAG_READ;
    Watch(p);
    return RecvRequest(p);
}

int CDOZirizaHttpReal::RecvRequest(SLOT_S* p)
{
    // A dot anywhere in the path makes it a file request. Otherwise the path is matched, ignoring
    // case, against the 26 request names.
    if (p->strPath.find('.') != std::string::npos)
        return ServeFile(p);
    const HEAD_S& h = p->head;
    u32 uIndex = 0;
    while (uIndex < 26 && strcasecmp(CDOZiriza::s_pszHttpReq[uIndex], p->strPath.c_str()) != 0)
        uIndex++;
    // The tunnel gives no answer to a name it does not know: the client is told at once.
    if (uIndex >= 26)
        return Answer(p, 404, nullptr, nullptr, 0);
    // A request from a foreign page is refused before anything reaches the tunnel.
    if (IsForeign(h))
        return Answer(p, 403, nullptr, nullptr, 0);
    if (s_bStateChange[uIndex])
    {
        // A browser sends such a POST only after a preflight that this front end approves.
        if (p->uMethod != METHOD_POST)
            return Answer(p, 405, nullptr, nullptr, 0);
        // Only the media type before any ';' counts. For example, "text/json; charset=utf-8"
        // passes.
        std::string strType = Trim(h.strContentType.substr(0, h.strContentType.find(';')));
        if (!IEquals(strType, "text/json"))
            return Answer(p, 415, nullptr, nullptr, 0);
    }
    // The origin is kept so that the tunnel's later answer carries the matching
    // Access-Control-Allow-Origin header.
    if (h.bOrigin)
        p->strAllowOrigin = h.strOrigin;
    // 1 means the tunnel now holds the request, and its answer arrives through SendResponse with
    // this handle. A missing or refusing tunnel gets the client a 503.
    if (m_pTunnel == nullptr || !m_pTunnel->OnHttpRequest(MakeHandle(p), p->strPath.c_str(), p->strData.c_str()))
        return Answer(p, 503, nullptr, nullptr, 0);
    return 1;
}

int CDOZirizaHttpReal::ServeFile(SLOT_S* p)
{
    const std::string& strPath = p->strPath;
    if (!FilePathSafe(strPath))
        return Answer(p, 404, nullptr, nullptr, 0);
    // This one name is served from doZirizaJSLoad instead of the file directory. The text is
    // released with delete[] after Answer has copied it into the output buffer.
    if (strcasecmp(strPath.c_str(), "doZiriza.js") == 0)
    {
        u32 uLen = 0;
        char* lpszJS = doZirizaJSLoad(&uLen);
        if (lpszJS == nullptr)
            return Answer(p, 500, nullptr, nullptr, 0);
        int r = Answer(p, 200, ContentType(strPath.c_str()), lpszJS, uLen);
        delete[] lpszJS;
        return r;
    }
    std::string strFull = m_strFileDir + "/" + strPath;
    char szReal[PATH_MAX];
    char szDir[PATH_MAX];
    int hFile = -1;
    struct stat st;
    // The file, with every link resolved, must still lie under the file directory.
    if (strFull.size() <= 4095 && realpath(strFull.c_str(), szReal) != nullptr &&
        realpath(m_strFileDir.c_str(), szDir) != nullptr && strncmp(szReal, szDir, strlen(szDir)) == 0 &&
        szReal[strlen(szDir)] == '/')
        hFile = open(szReal, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    // Only regular, nonempty files are served. Anything else is reported as 404.
    if (hFile >= 0 && (fstat(hFile, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0))
    {
        close(hFile);
        hFile = -1;
    }
    if (hFile < 0)
        return Answer(p, 404, nullptr, nullptr, 0);
    // Larger files than the buffer are sent in pieces as the socket takes them.
    p->hFile = hFile;
    // uFileLeft drives SendMore, which reads the file in BUF_SIZE pieces after the head has gone
    // out.
    p->uFileLeft = (u64)st.st_size;
    return Answer(p, 200, ContentType(strPath.c_str()), nullptr, 0, (u64)st.st_size);
}

// ---------------------------------------------------------------------------------------------
// Answers

int CDOZirizaHttpReal::SendResponse(u32 uHandle, u32 uStatus, const char* lpszContentType, unsigned char* lpData,
                                    u32 uLength)
{
    if (!m_Sect.Lock())
        return 0;
    // The index is taken from bits 16 to 27 and the cookie from the low 16 bits. For example, the
    // handle 0x10050ABC gives index 5 and cookie 0x0ABC. A stale cookie, or a slot no longer
    // waiting on the tunnel, makes the result 0.
    u32 uIndex = (uHandle >> 16) & 0xFFF;
    int iRet = 0;
    if (m_pSlot != nullptr && uIndex < m_uSlotCount && m_pSlot[uIndex].uCookie == (uHandle & 0xFFFF) &&
        m_pSlot[uIndex].uState == STATE_TUNNEL)
    {
        SLOT_S* p = &m_pSlot[uIndex];
        // A failed answer closes the connection, and the result stays 0.
        if (Answer(p, uStatus, lpszContentType, lpData, uLength) < 0)
            SlotClose(p);
        else
            iRet = 1;
    }
    m_Sect.Unlock();
    return iRet;
}

int CDOZirizaHttpReal::Answer(SLOT_S* p, u32 uStatus, const char* lpszType, const void* lpData, u32 uLen,
                              u64 uFileLen)
{
    // Every answer carries its length: without one a browser waits for the connection to
    // close, which a kept-alive connection never does.
    u64 uBody = uFileLen != 0 ? uFileLen : (lpData != nullptr ? uLen : 0);
    char szHead[512];
    // The Content-Type header is sent only with a nonempty body.
    std::string strType = (lpszType != nullptr && uBody != 0) ? std::string("Content-Type: ") + lpszType + "\r\n" : "";
    std::string strOrigin =
        p->strAllowOrigin.empty() ? "" : "Access-Control-Allow-Origin: " + p->strAllowOrigin + "\r\nVary: Origin\r\n";
    // The control-byte check leaves out the header's own trailing CRLF. A type with control bytes
    // inside is dropped entirely.
    if (HasControl(strType.substr(0, strType.size() > 2 ? strType.size() - 2 : 0)))
        strType.clear();
    int n = snprintf(szHead, sizeof(szHead),
                     "HTTP/1.1 %u OK\r\nServer: doZiriza 1.0\r\nCache-Control: no-cache\r\n%sContent-Length: "
                     "%llu\r\n%s\r\n",
                     uStatus, strType.c_str(), (unsigned long long)uBody, strOrigin.c_str());
    // A head larger than 512 bytes gives -1, and the caller closes the connection.
    if (n < 0 || n >= (int)sizeof(szHead))
    {
        qvPrintf("CDOZirizaHttpReal::BuildResponse, buffer too short.");
        return -1;
    }
    p->strOut.assign(szHead, n);
    // Data in memory is appended to the head. A file body is instead read later by SendMore.
    if (uFileLen == 0 && lpData != nullptr && uLen != 0)
        p->strOut.append((const char*)lpData, uLen);
    p->uOutPos = 0;
    p->uState = STATE_SEND;
    int r = SendMore(p);
    return r < 0 ? -1 : r > 0 ? SendDone(p) : 0;
}

int CDOZirizaHttpReal::AnswerClose(SLOT_S* p, u32 uStatus)
{
    // bCloseAfter makes SendDone return -1, so the connection closes once this answer is out.
    // Dropping the buffered bytes stops anything after the faulty request from being parsed.
    p->bCloseAfter = 1;
    p->uLen = 0;
    return Answer(p, uStatus, nullptr, nullptr, 0);
}

int CDOZirizaHttpReal::SendMore(SLOT_S* p)
{
    // The result is -1 on a send or read failure, 0 when the socket is full and EPOLLOUT is now
    // watched, and 1 when the buffer and any file are fully sent.
    for (;;)
    {
        if (p->uOutPos < p->strOut.size())
        {
            ssize_t n = send(p->hSocket, p->strOut.data() + p->uOutPos, p->strOut.size() - p->uOutPos,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0)
            {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    return -1;
                // A full socket turns on write watching, and SlotEvent resumes the send when
                // EPOLLOUT arrives.
                p->uFlags |= FLAG_WRITE;
                Watch(p);
                return 0;
            }
            p->uOutPos += (u32)n;
            p->uActivity = p->uIdleStamp = m_uSecond;
            continue;
        }
        if (p->hFile >= 0 && p->uFileLeft > 0)
        {
            // Each file piece replaces the output buffer, up to BUF_SIZE bytes at a time.
            u32 uChunk = p->uFileLeft < BUF_SIZE ? (u32)p->uFileLeft : BUF_SIZE;
            p->strOut.resize(uChunk);
            ssize_t n = read(p->hFile, &p->strOut[0], uChunk);
            // A file that shrank cannot complete the announced length: the connection ends.
            if (n <= 0)
                return -1;
            p->strOut.resize((size_t)n);
            p->uOutPos = 0;
            p->uFileLeft -= (u64)n;
            continue;
        }
        if (p->hFile >= 0)
        {
            close(p->hFile);
            p->hFile = -1;
        }
        // With nothing left to send, write watching is dropped so that a writable socket does not
        // keep waking the thread.
        p->uFlags &= ~FLAG_WRITE;
        Watch(p);
        return 1;
    }
}

int CDOZirizaHttpReal::SendDone(SLOT_S* p)
{
    if (p->bCloseAfter)
        return -1;
    // Keep-alive: the connection reads its next request.
    p->uState = STATE_HEAD;
    p->uMethod = METHOD_NONE;
    p->uContentLen = 0;
    p->strPath.clear();
    p->strData.clear();
    p->strAllowOrigin.clear();
    // A buffer that grew past BUF_SIZE is released instead of kept for the next request.
    if (p->strOut.capacity() > BUF_SIZE)
        std::string().swap(p->strOut);
    else
        p->strOut.clear();
    p->uOutPos = 0;
    p->uScan = 0;
    p->uFlags = FLAG_READ;
    Watch(p);
    // Bytes of a pipelined next request are served by the thread.
    if (p->uLen != 0)
    {
        // SendDone can run on the thread that called SendResponse, so the next request is left to
        // ThreadProc, which serves slots that are pending and reading a head when the wake
        // arrives.
        p->bPending = 1;
        Wake();
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Checks

u32 CDOZirizaHttpReal::HostIsOwn(const std::string& strHost)
{
    // The port after the last ':' must be 1 to 5 digits, and it defaults to 80, and it must equal
    // the listening port. For example, "localhost:8080" passes when listening on 8080, while a
    // bare "localhost" does not.
    std::string strName = strHost;
    u32 uPort = 80;
    size_t uColon = strHost.rfind(':');
    if (uColon != std::string::npos)
    {
        std::string strPort = strHost.substr(uColon + 1);
        if (strPort.empty() || strPort.size() > 5 || strPort.find_first_not_of("0123456789") != std::string::npos)
            return 0;
        uPort = (u32)atoi(strPort.c_str());
        strName = strHost.substr(0, uColon);
    }
    if (uPort != m_uPort || strName.empty())
        return 0;
    if (IEquals(strName, "localhost"))
        return 1;
    char szAddr[QV_ADDR_STR_SIZE];
    QV_ADDR_S addr = m_AddrListen;
    addr.uPort = 0;
    // The listening address is printed with port 0, and the text after its last ':' is cut off,
    // leaving the address alone to compare with the name.
    qvAddrToReadable(&addr, szAddr, sizeof(szAddr));
    std::string strListen = szAddr;
    strListen = strListen.substr(0, strListen.rfind(':'));
    if (strName == strListen)
        return 1;
    // A listener on every address answers to any IPv4 address; names other than localhost
    // are what a rebinding attack uses.
    u32 bAny = m_AddrListen.uAddr[3] == 0;
    return (bAny || qvAddrIPArea(&m_AddrListen) == QV_ADDR_AREA_V4_LOOPBACK)
               ? (strName == "127.0.0.1" || (bAny && IsIPv4(strName.c_str())))
               : 0;
}

u32 CDOZirizaHttpReal::OriginAllowed(const std::string& strOrigin)
{
    if (HasControl(strOrigin))
        return 0;
    if (strOrigin.compare(0, 7, "http://") == 0 && HostIsOwn(strOrigin.substr(7)))
        return 1;
    for (const std::string& s : m_AllowOrigin)
        if (IEquals(strOrigin, s.c_str()))
            return 1;
    return 0;
}

u32 CDOZirizaHttpReal::IsForeign(const HEAD_S& h)
{
    // When Origin is sent it decides alone, and Sec-Fetch-Site is then ignored.
    if (h.bOrigin)
        return !OriginAllowed(h.strOrigin);
    // A browser sends no Origin with a plain GET (an image, a link); it says where it came from.
    return !h.strFetchSite.empty() && !IEquals(h.strFetchSite, "same-origin") && !IEquals(h.strFetchSite, "none");
}

u32 CDOZirizaHttpReal::FilePathSafe(const std::string& strPath)
{
    // Absolute paths, backslashes and control bytes are refused before the path is split into
    // parts.
    if (strPath.empty() || strPath[0] == '/')
        return 0;
    for (unsigned char c : strPath)
        if (c < 0x20 || c == 0x7F || c == '\\')
            return 0;
    if (strPath.find('\0') != std::string::npos)
        return 0;
    // No part of the path may be "..".
    size_t i = 0;
    // The loop runs while i <= size, so the last part is checked too. Whole parts are compared, so
    // "a/../b" is refused but "a..b" is allowed.
    while (i <= strPath.size())
    {
        size_t e = strPath.find('/', i);
        if (e == std::string::npos)
            e = strPath.size();
        if (strPath.compare(i, e - i, "..") == 0)
            return 0;
        i = e + 1;
    }
    return 1;
}

std::string CDOZirizaHttpReal::DecodeURI(const char* lpszText)
{
    std::string s;
    for (const char* p = lpszText; *p != 0; p++)
    {
        int a, b;
        // '%' followed by two hex digits becomes one byte. Anything else, including '+', is copied
        // as it is. For example, "a%20b" becomes "a b", while "%zz" stays unchanged.
        if (*p == '%' && (a = HexDigit(p[1])) >= 0 && (b = HexDigit(p[2])) >= 0)
        {
            s.push_back((char)(a * 16 + b));
            p += 2;
        }
        else
            s.push_back(*p);
    }
    return s;
}
