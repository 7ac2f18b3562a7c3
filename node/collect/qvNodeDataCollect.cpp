/*
 * Implements a UDP request/reply client: each request record is cut into 1 KB slices and sent to a
 * resolved server, and missing slices are resent until the server's acknowledgement mask covers
 * all of them. The reply then comes back in slices that the client acknowledges the same way. Host
 * calls and the node's once-a-second SecondProc share the session records, the socket pair and the
 * work bits under one mutex. SecondProc drives the state machine in this order: resolve, receive,
 * time out, send, then report finished sessions, with callbacks run after the lock is released. A
 * process-wide registry lets the qvDataCollect* functions find the client by context.
 */
#include "qvNodeDataCollect.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "qvDomain.h"
#include "qvLog.h"

namespace {

void Put32(u8* p, u32 v)
{
    // Writes v big-endian, most significant byte first; Get32 reads it back the same way.
    p[0] = (u8)(v >> 24);
    p[1] = (u8)(v >> 16);
    p[2] = (u8)(v >> 8);
    p[3] = (u8)v;
}

u32 Get32(const u8* p)
{
    return ((u32)p[0] << 24) | ((u32)p[1] << 16) | ((u32)p[2] << 8) | p[3];
}

// Mask of slices 0 .. count-1.
u32 FullMask(u32 uCount)
{
    // Shifting a 32-bit 1 by 32 is undefined, so 32 and above get all bits; a count of 3 gives
    // 0x7.
    return uCount >= 32 ? 0xFFFFFFFFu : ((1u << uCount) - 1);
}

// The pattern filled with the index; false when it holds a '%' other than one "%u".
bool FillPattern(const std::string& strPattern, u32 uIndex, std::string* pOut)
{
    // Copies the pattern one character at a time. "srv%u" with index 2 gives "srv2", while "%d", a
    // trailing '%', "%%" or a second "%u" make it fail.
    std::string out;
    u32 uHoles = 0;
    for (size_t i = 0; i < strPattern.size(); i++) {
        if (strPattern[i] != '%') {
            out += strPattern[i];
            continue;
        }
        if (i + 1 >= strPattern.size() || strPattern[i + 1] != 'u' || ++uHoles > 1)
            return false;
        out += std::to_string(uIndex);
        i++;
    }
    *pOut = out;
    return true;
}

}  // namespace

u32 qvCollectCheck(const u8* pucData, u32 uLen, u32 uSessID, u32 uOffset)
{
    // Example: session ID 0x1234 gives 0x234 = 564, so for a 100-byte payload and offset 3 the
    // hash covers bytes 3, 11, ..., 99. An offset at or past the end leaves the value 0.
    u32 uEnd = std::min(uSessID & 0x3FF, uLen);
    u32 h = 0;
    for (u32 i = uOffset; i < uEnd; i += 8)
        h = h * 31 + pucData[i];
    return h;
}

// ---------------------------------------------------------------------------------------------
// Registry

void CQVContextStackList::Set(void* lpContext, CQVDataCollectClt* lpClient)
{
    std::lock_guard<std::mutex> lk(m_Mutex);
    // Linear scan under the registry's own lock; Set replaces an existing entry before it would
    // append, so it never adds a second entry for a context.
    for (size_t i = 0; i < m_List.size(); i++) {
        if (m_List[i].first != lpContext)
            continue;
        if (lpClient)
            m_List[i].second = lpClient;
        else
            m_List.erase(m_List.begin() + (long)i);
        return;
    }
    if (lpClient)
        m_List.emplace_back(lpContext, lpClient);
}

void CQVContextStackList::Remove(void* lpContext, CQVDataCollectClt* lpClient)
{
    std::lock_guard<std::mutex> lk(m_Mutex);
    for (size_t i = 0; i < m_List.size(); i++) {
        // Matching the client as well keeps one client's Clean from removing an entry that a later
        // Initialize for the same context pointed at another client.
        if (m_List[i].first == lpContext && m_List[i].second == lpClient) {
            m_List.erase(m_List.begin() + (long)i);
            return;
        }
    }
}

CQVDataCollectClt* CQVContextStackList::Get(void* lpContext)
{
    std::lock_guard<std::mutex> lk(m_Mutex);
    for (auto& e : m_List)
        if (e.first == lpContext)
            return e.second;
    return nullptr;
}

CQVContextStackList& qvContextStackList()
{
    // Never destroyed: nodes held by static objects clean their clients after the statics of
    // this file would be gone.
    static CQVContextStackList* s_pList = new CQVContextStackList;
    return *s_pList;
}

CQVDataCollectClt* qvDataCollectEnable(void* lpContext, u32 uOn)
{
    CQVDataCollectClt* c = qvContextStackList().Get(lpContext);
    if (c)
        c->Enable(uOn);
    return c;
}

u32 qvDataCollectSetProc(void* lpContext, u32 uAction, IQVDataCollectProc* lpProc)
{
    CQVDataCollectClt* c = qvContextStackList().Get(lpContext);
    // Each host function yields 0, or null, when no client is registered for the context.
    return c ? c->SetProc(uAction, lpProc) : 0;
}

u32 qvDataCollectRequest(void* lpContext, u32 uAction, u32 uOption, u32 uRank, u32 uSeconds,
                         const void* lpData, u32 uSize)
{
    CQVDataCollectClt* c = qvContextStackList().Get(lpContext);
    return c ? c->PutRequest(uAction, uOption, uRank, uSeconds, lpData, uSize) : 0;
}

u32 qvDataCollectReply(void* lpContext, u32 uSessID, u32* lpAction, void* lpBuf, u32* lpSize)
{
    CQVDataCollectClt* c = qvContextStackList().Get(lpContext);
    return c ? c->GetReply(uSessID, lpAction, lpBuf, lpSize) : 0;
}

u32 qvDataCollectSetServer(void* lpContext, const char* lpszPattern)
{
    CQVDataCollectClt* c = qvContextStackList().Get(lpContext);
    return c ? c->SetServer(lpszPattern) : 0;
}

// ---------------------------------------------------------------------------------------------
// Client

CQVDataCollectClt::CQVDataCollectClt()
    : m_uInit(0), m_uEnable(1), m_lpContext(nullptr), m_uResolved(0), m_uFailCount(0),
      m_uFailTime(0), m_uOffset(0), m_AddrServer(), m_uSockState(0), m_hSock{-1, -1},
      m_RecvBuf(), m_uNow(0), m_uEndTime(0), m_uWork(0), m_lpProc()
{
}

CQVDataCollectClt::~CQVDataCollectClt()
{
    Clean();
}

u32 CQVDataCollectClt::Initialize(void* lpContext)
{
    {
        // The lock lives only in this inner block because Clean takes the same non-recursive
        // mutex; on allocation failure the lock is released before Clean runs.
        std::lock_guard<std::mutex> lk(m_Mutex);
        if (m_uInit)
            return 1;
        m_lpContext = lpContext;
        // 2048 bytes hold a full datagram of 24-byte header plus one 1024-byte slice.
        if (qvBufAlloc(&m_RecvBuf, 2048, 0)) {
            m_uInit = 1;
            qvContextStackList().Set(lpContext, this);
            return 1;
        }
    }
    Clean();
    return 0;
}

void CQVDataCollectClt::Clean()
{
    std::lock_guard<std::mutex> lk(m_Mutex);
    SockClose();
    qvBufFree(&m_RecvBuf);
    // Free unlists the session it is given, so taking the front each time empties the list.
    while (!m_List.empty())
        Free(*m_List.front());
    m_uNow = 0;
    m_uEndTime = 0;
    m_uWork = 0;
    // A client that never registered leaves the registry untouched, and Remove spares an entry
    // that now names another client.
    if (m_uInit || m_lpContext)
        qvContextStackList().Remove(m_lpContext, this);
    m_uInit = 0;
}

u32 CQVDataCollectClt::IsEnabled()
{
    std::lock_guard<std::mutex> lk(m_Mutex);
    return m_uInit && m_uEnable;
}

void CQVDataCollectClt::Enable(u32 uOn)
{
    std::lock_guard<std::mutex> lk(m_Mutex);
    m_uEnable = uOn ? 1 : 0;
}

u32 CQVDataCollectClt::SetProc(u32 uAction, IQVDataCollectProc* lpProc)
{
    if (uAction > QV_COLLECT_ACTION_MAX)
        return 0;
    std::lock_guard<std::mutex> lk(m_Mutex);
    m_lpProc[uAction] = lpProc;
    return 1;
}

u32 CQVDataCollectClt::SetServer(const char* lpszPattern)
{
    std::string strPattern = lpszPattern ? lpszPattern : "";
    std::string strProbe;
    // The pattern is tried with index 0 before it is stored, so a malformed one is rejected here
    // and not at resolution time; a null pattern becomes "", which stops sending.
    if (strPattern.size() > QV_COLLECT_PATTERN_MAX || !FillPattern(strPattern, 0, &strProbe))
        return 0;
    std::lock_guard<std::mutex> lk(m_Mutex);
    m_strPattern = strPattern;
    // Clearing the resolution state makes the next pass resolve the new name at once, without
    // waiting out an earlier back-off.
    m_uResolved = 0;
    m_uFailCount = 0;
    m_uFailTime = 0;
    return 1;
}

u32 CQVDataCollectClt::PutRequest(u32 uAction, u32 uOption, u32 uRank, u32 uSeconds,
                                  const void* lpData, u32 uSize)
{
    // Checks that need no state run before the lock is taken.
    if (uSize > QV_COLLECT_RECORD_MAX || (uSize && !lpData))
        return 0;
    std::lock_guard<std::mutex> lk(m_Mutex);
    if (!m_uInit || !m_uEnable)
        return 0;
    qvPrintf("CQVDataCollectClt::PutRequest: uAction=%u, uSize=%u", uAction, uSize);
    SESSION_S* s = nullptr;
    // Below the limit, an unused record is taken from the fixed array.
    if (m_List.size() < QV_COLLECT_SESS_MAX) {
        for (auto& r : m_Sess)
            if (!r.uUsed) {
                s = &r;
                break;
            }
        if (!s)
            return 0;
    } else {
        // All records busy: the queued request of the same action with the lowest rank gives
        // way (it is dropped without a report).
        for (SESSION_S* r : m_List)
            if (r->uState == SESS_QUEUED && r->uAction == uAction && (!s || r->uRank < s->uRank))
                s = r;
        if (!s)
            return 0;
        if (uRank >= s->uRank) {
            Unlist(*s);
            m_List.push_back(s);
        }
        qvBufFree(&s->Data);
    }
    // Rounds up to whole slices: 2500 bytes give 3 slices in a 3072-byte buffer, while 0 bytes
    // give 0 slices and no buffer and go out as one empty slice.
    u32 uSlices = (uSize + QV_COLLECT_SLICE - 1) / QV_COLLECT_SLICE;
    if (uSlices && !qvBufAlloc(&s->Data, uSlices * QV_COLLECT_SLICE, 0)) {
        // A record taken from a busy session is already listed and has lost its data, so it is
        // freed and not left half-replaced.
        if (s->uUsed)
            Free(*s);
        return 0;
    }
    if (uSize)
        memcpy(s->Data.buf, lpData, uSize);
    s->Data.uLen = uSize;
    u32 uID;
    do
        uID = qvGetCookieLong();
    while (uID == s->uSessID || Find(uID));
    s->uSessID = uID;
    s->uState = SESS_QUEUED;
    s->uAction = uAction;
    s->uOption = uOption;
    s->uRank = uRank;
    s->uTimeout = uSeconds ? uSeconds : QV_COLLECT_TIMEOUT_DEF;
    s->uResult = 0;
    s->uSliceCount = uSlices;
    s->uSliceMask = 0;
    s->uTimeState = m_uNow;
    s->uTimeSend = 0;
    if (!s->uUsed) {
        s->uUsed = 1;
        m_List.push_back(s);
    }
    // Bit 0x1 makes the next SecondProc resolve, receive, check time-outs and send.
    m_uWork |= 0x1;
    return uID;
}

u32 CQVDataCollectClt::GetReply(u32 uSessID, u32* lpAction, void* lpBuf, u32* lpSize)
{
    std::lock_guard<std::mutex> lk(m_Mutex);
    SESSION_S* s = Find(uSessID);
    if (!s || s->uState != SESS_REPORTED)
        return 0;
    u32 uLen = s->Data.uLen;
    qvPrintf("CQVDataCollectClt::GetReply: uAction=%u, uSize=%u", s->uAction, uLen);
    // The reply is copied only when a size pointer is given, it has room for the whole reply, and
    // a buffer exists unless the reply is empty.
    u32 uOk = lpSize && *lpSize >= uLen && (lpBuf || !uLen);
    if (uOk) {
        if (uLen)
            memcpy(lpBuf, s->Data.buf, uLen);
        *lpSize = uLen;
        if (lpAction)
            *lpAction = s->uAction;
    }
    Free(*s);
    return uOk;
}

u32 CQVDataCollectClt::GetWork()
{
    std::lock_guard<std::mutex> lk(m_Mutex);
    return m_uWork;
}

u32 CQVDataCollectClt::SessionCount()
{
    std::lock_guard<std::mutex> lk(m_Mutex);
    return (u32)m_List.size();
}

u32 CQVDataCollectClt::SessionState(u32 uSessID)
{
    std::lock_guard<std::mutex> lk(m_Mutex);
    SESSION_S* s = Find(uSessID);
    return s ? s->uState : 0;
}

u32 CQVDataCollectClt::SocketOpen()
{
    std::lock_guard<std::mutex> lk(m_Mutex);
    // Nonzero when the IPv4 (0x1) or IPv6 (0x4) socket is open; the failure bits are masked out.
    return m_uSockState & 0x5;
}

CQVDataCollectClt::SESSION_S* CQVDataCollectClt::Find(u32 uSessID)
{
    for (SESSION_S* s : m_List)
        if (s->uSessID == uSessID)
            return s;
    return nullptr;
}

void CQVDataCollectClt::Unlist(SESSION_S& s)
{
    auto it = std::find(m_List.begin(), m_List.end(), &s);
    if (it != m_List.end())
        m_List.erase(it);
}

void CQVDataCollectClt::Free(SESSION_S& s)
{
    Unlist(s);
    qvBufFree(&s.Data);
    s.uUsed = 0;
    s.uState = 0;
    if (m_List.empty()) {
        // The last session's end time starts the idle timer for closing the sockets. It uses 1
        // while the clock is still 0, because 0 means no end time; clearing m_uWork stops further
        // passes.
        m_uEndTime = m_uNow ? m_uNow : 1;
        m_uWork = 0;
    }
}

void CQVDataCollectClt::Fail(SESSION_S& s)
{
    // A failed session keeps its record in FINISHED with result 3 so the host still gets a
    // callback; bit 0x2 makes CallbackProc run.
    qvBufFree(&s.Data);
    s.uResult = QV_COLLECT_RESULT_TIMEOUT;
    s.uState = SESS_FINISHED;
    s.uTimeState = m_uNow;
    m_uWork |= 0x2;
}

void CQVDataCollectClt::SecondProc(u32 uNow)
{
    // Callbacks are gathered under the lock and run after it is released, so a callback may call
    // GetReply or PutRequest without deadlocking on the mutex.
    std::vector<CALL_S> calls;
    void* lpContext;
    {
        std::lock_guard<std::mutex> lk(m_Mutex);
        if (!m_uInit || !m_uEnable)
            return;
        // Requests queued before the first pass carry no time yet: their time-out starts now.
        if (!m_uNow)
            for (SESSION_S* s : m_List)
                if (s->uState == SESS_QUEUED)
                    s->uTimeState = uNow;
        m_uNow = uNow;
        lpContext = m_lpContext;
        if (m_uWork & 0x1) {
            // Receiving before the time-out check lets a reply that arrived in time finish its
            // session first; sending last uses the acknowledgement masks just updated.
            ResoluteProc();
            ReceiveProc();
            // Every session's time is checked each second, not only when a datagram for it
            // arrives: a silent server must not keep a session (and its record) for ever.
            TimeoutProc();
            SendProc();
        }
        if (m_uWork & 0x2)
            CallbackProc(calls);
        // Unsigned difference: with an end time of 100, the sockets close at the pass for second
        // 115 or later.
        if (m_List.empty() && m_uEndTime && m_uNow - m_uEndTime >= QV_COLLECT_IDLE_CLOSE) {
            SockClose();
            m_uEndTime = 0;
        }
    }
    for (const CALL_S& c : calls)
        c.lpProc->OnCollectReply(lpContext, c.uSessID, c.uResult);
}

void CQVDataCollectClt::ResoluteProc()
{
    if (m_uResolved || m_strPattern.empty())
        return;
    // Back-off: before five failures every pass tries again. After the fifth failure at second 100
    // the next try waits until 105, and each later failure adds one more second.
    if (m_uFailTime && m_uNow - m_uFailTime < m_uFailCount)
        return;
    std::string strName;
    // Each attempt picks one of the names for index 0..3 at random; SetServer has already
    // validated the pattern, so the result is not checked.
    FillPattern(m_strPattern, qvGetCookieShort(0) & 3, &strName);
    QV_ADDR_S addr = {};
    if (qvDomainToAddr(strName.c_str(), 2, &addr, 1, nullptr, 0, 1)) {
        qvPrintf("CollectClt::ResoluteProc: success, uInterval=%u", m_uFailCount);
        // The offset selects server port 6736..6743 and also shifts where the check value starts.
        m_uOffset = qvGetCookieShort(0) & 7;
        addr.uPort = (u16)(QV_COLLECT_PORT + m_uOffset);
        addr.uExtra = 0;
        m_AddrServer = addr;
        m_uFailCount = 0;
        m_uFailTime = 0;
        m_uResolved = 1;
        return;
    }
    m_uFailCount++;
    if (m_uFailCount >= 5)
        m_uFailTime = m_uNow;
}

void CQVDataCollectClt::TimeoutProc()
{
    // Only sessions still waiting on the network time out; FINISHED and REPORTED sessions are
    // handled by CallbackProc.
    for (SESSION_S* s : m_List)
        if (s->uState >= SESS_QUEUED && s->uState <= SESS_RECEIVING &&
            m_uNow - s->uTimeState >= s->uTimeout)
            Fail(*s);
}

int CQVDataCollectClt::SockFor(u32 uIPVer)
{
    // Index 0 holds the IPv4 socket and index 1 the IPv6 one. A failure is remembered, so the
    // socket is not retried until SockClose clears the state.
    u32 v = uIPVer == QV_ADDR_VER_IPV6 ? 1 : 0;
    u32 uOpen = v ? 0x4 : 0x1, uFailed = v ? 0x8 : 0x2;
    if (m_uSockState & uOpen)
        return m_hSock[v];
    if (m_uSockState & uFailed)
        return -1;
    int h = socket(v ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    // FIONBIO makes the socket non-blocking, so a full send buffer or an empty queue never stalls
    // the one-second pass.
    if (h < 0 || ioctl(h, FIONBIO, &on) != 0) {
        qvPrintf("CQVDataCollectClt::SockOpen, ioctlsocket failed, errno=%d", errno);
        if (h >= 0)
            close(h);
        m_uSockState |= uFailed;
        return -1;
    }
    int rc;
    if (v) {
        // A zeroed address binds to the wildcard address with port 0, letting the system choose
        // the local port.
        struct sockaddr_in6 sa = {};
        sa.sin6_family = AF_INET6;
        rc = bind(h, (struct sockaddr*)&sa, sizeof(sa));
    } else {
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        rc = bind(h, (struct sockaddr*)&sa, sizeof(sa));
    }
    if (rc != 0) {
        if (v)
            qvPrintf("CQVDataCollectClt::SockOpen, Bind socket6 failed, errno=%d", errno);
        else
            qvPrintf("CQVDataCollectClt::SockOpen, Bind socket4 failed, errno=%d", errno);
        close(h);
        m_uSockState |= uFailed;
        return -1;
    }
    m_hSock[v] = h;
    m_uSockState |= uOpen;
    return h;
}

void CQVDataCollectClt::SockClose()
{
    for (int& h : m_hSock) {
        if (h >= 0)
            close(h);
        h = -1;
    }
    // Clearing the state also forgets open failures, so the next send tries to create the sockets
    // again.
    m_uSockState = 0;
}

u32 CQVDataCollectClt::SendDatagram(const u8* pucData, u32 uLen)
{
    u32 uVer = qvAddrIPVer(&m_AddrServer);
    int h = SockFor(uVer);
    if (h < 0)
        return 0;
    struct sockaddr_storage sa;
    u32 uSaLen = qvAddrToSockAddr(&m_AddrServer, uVer == QV_ADDR_VER_IPV6 ? 1 : 0, &sa);
    if (!uSaLen)
        return 0;
    ssize_t n = sendto(h, pucData, uLen, MSG_NOSIGNAL, (struct sockaddr*)&sa, uSaLen);
    // A datagram counts as sent only when sendto took all of it; MSG_NOSIGNAL keeps a send error
    // from raising SIGPIPE.
    return n == (ssize_t)uLen ? 1 : 0;
}

u32 CQVDataCollectClt::SendSlice(SESSION_S& s, u32 uIndex)
{
    // Header: byte 0 action, bytes 4..7 session ID, byte 8 slice index, byte 9 slice count, bytes
    // 12..15 check value, and all other bytes 0. Slice 2 of a 2500-byte record starts at 2048 and
    // carries 452 bytes.
    u8 d[QV_COLLECT_HEAD + QV_COLLECT_SLICE] = {};
    u32 uLen = 0;
    if (s.uSliceCount) {
        u32 uFrom = uIndex * QV_COLLECT_SLICE;
        uLen = std::min<u32>(QV_COLLECT_SLICE, s.Data.uLen - uFrom);
        memcpy(d + QV_COLLECT_HEAD, s.Data.buf + uFrom, uLen);
    }
    d[0] = (u8)s.uAction;
    Put32(d + 4, s.uSessID);
    d[8] = (u8)uIndex;
    d[9] = (u8)s.uSliceCount;
    Put32(d + 12, qvCollectCheck(d + QV_COLLECT_HEAD, uLen, s.uSessID, m_uOffset));
    return SendDatagram(d, QV_COLLECT_HEAD + uLen);
}

u32 CQVDataCollectClt::SendAck(SESSION_S& s)
{
    u8 d[QV_COLLECT_HEAD] = {};
    d[0] = (u8)s.uAction;
    // Bit 0 of byte 1 marks an acknowledgement; bytes 8..11 carry the mask of slices received so
    // far.
    d[1] = 1;
    Put32(d + 4, s.uSessID);
    Put32(d + 8, s.uSliceMask);
    return SendDatagram(d, sizeof(d));
}

void CQVDataCollectClt::SendProc()
{
    // Never to an address not (yet) resolved: the zero address is this host on Linux.
    if (!m_uResolved)
        return;
    // Every session is served each pass: one waiting for its reply must not hold back the
    // requests queued behind it.
    for (SESSION_S* s : m_List) {
        switch (s->uState) {
        case SESS_QUEUED: {
            // An empty record still goes out as one slice without payload. Sending stops at the
            // first failed slice, and the SENT state sends the rest again.
            u32 n = s->uSliceCount ? s->uSliceCount : 1;
            for (u32 i = 0; i < n; i++)
                if (!SendSlice(*s, i))
                    break;
            // Resetting the state time makes the time-out count from the first send.
            s->uTimeState = s->uTimeSend = m_uNow;
            s->uState = SESS_SENT;
            qvPrintf("CollectClt::SendProc: PutRequest, uSessID=%u, uAction=%u, uSliceMask=0x%x, uSize=%u",
                     s->uSessID, s->uAction, s->uSliceMask, s->Data.uLen);
            break;
        }
        case SESS_SENT: {
            u32 n = s->uSliceCount ? s->uSliceCount : 1;
            for (u32 i = 0; i < n; i++)
                if (!(s->uSliceMask & (1u << i)) && !SendSlice(*s, i))
                    break;
            s->uTimeSend = m_uNow;
            qvPrintf("CollectClt::SendProc: SendRequest, uSessID=%u, uAction=%u, uSliceMask=0x%x, uSize=%u",
                     s->uSessID, s->uAction, s->uSliceMask, s->Data.uLen);
            break;
        }
        case SESS_RECEIVING:
            // The acknowledgement repeats each pass while receiving, so the server can see which
            // reply slices are still missing.
            SendAck(*s);
            break;
        default:
            break;
        }
    }
}

void CQVDataCollectClt::ReceiveProc()
{
    for (u32 v = 0; v < 2; v++) {
        if (!(m_uSockState & (v ? 0x4 : 0x1)))
            continue;
        for (;;) {
            struct sockaddr_storage sa;
            socklen_t uSaLen = sizeof(sa);
            ssize_t n = recvfrom(m_hSock[v], m_RecvBuf.buf, m_RecvBuf.uSize, MSG_DONTWAIT,
                                 (struct sockaddr*)&sa, &uSaLen);
            // On an empty queue the non-blocking receive returns a negative count, which ends the
            // drain for this socket.
            if (n < 0)
                break;
            QV_ADDR_S from = {};
            // Datagrams from any address other than the resolved server are dropped.
            if (!qvAddrFromSockAddr((struct sockaddr*)&sa, &from) ||
                qvAddrCompare(&from, &m_AddrServer) != 0 || !m_uResolved)
                continue;
            OnDatagram(m_RecvBuf.buf, (u32)n);
        }
    }
}

void CQVDataCollectClt::OnDatagram(const u8* d, u32 uLen)
{
    if (uLen < QV_COLLECT_HEAD)
        return;
    SESSION_S* s = Find(Get32(d + 4));
    if (!s)
        return;
    // This acknowledges the request. Once its mask covers every slice (0x7 for three), the session
    // moves to ACKED and waits for the reply.
    if (d[1] & 1) {
        if (s->uState != SESS_SENT)
            return;
        s->uSliceMask = Get32(d + 8);
        u32 uFull = FullMask(s->uSliceCount);
        if ((s->uSliceMask & uFull) == uFull) {
            s->uState = SESS_ACKED;
            // Count and mask are reset because the same fields then track the reply's slices.
            s->uSliceCount = 0;
            s->uSliceMask = 0;
            s->uTimeState = m_uNow;
            qvPrintf("CollectClt::ReceiveProc: FinishRequest, uSessID=%u, uAction=%u, uSize=%u",
                     s->uSessID, s->uAction, s->Data.uLen);
        }
        return;
    }
    if (s->uState != SESS_ACKED && s->uState != SESS_RECEIVING)
        return;
    // Reply header: byte 3 result, byte 8 slice index, byte 9 slice count.
    u32 uIndex = d[8], uCount = d[9];
    u32 uPay = uLen - QV_COLLECT_HEAD;
    const u8* pucPay = d + QV_COLLECT_HEAD;
    if (Get32(d + 12) != qvCollectCheck(pucPay, uPay, s->uSessID, m_uOffset))
        return;
    // A count of 0 is an empty reply: one slice 0 without payload. More slices than the mask
    // has bits could never complete; every slice but the last is whole, so that no byte of
    // the reply is left unwritten.
    if (uCount == 0) {
        if (uIndex != 0 || uPay != 0)
            return;
    } else if (uCount > QV_COLLECT_REPLY_SLICES_MAX || uIndex >= uCount || uPay > QV_COLLECT_SLICE ||
               (uIndex + 1 < uCount && uPay != QV_COLLECT_SLICE)) {
        return;
    }
    // The first valid reply slice sizes the buffer from its count, so 3 slices reserve 3072 bytes;
    // later slices must repeat that count. A failed allocation leaves the session in ACKED, so a
    // resent slice can try again.
    if (s->uState == SESS_ACKED) {
        qvBufFree(&s->Data);
        if (uCount && !qvBufAlloc(&s->Data, uCount * QV_COLLECT_SLICE, 0))
            return;
        s->uSliceCount = uCount;
        s->uSliceMask = 0;
        s->uState = SESS_RECEIVING;
        s->uTimeState = m_uNow;
    } else if (uCount != s->uSliceCount) {
        return;
    }
    if (uPay)
        memcpy(s->Data.buf + uIndex * QV_COLLECT_SLICE, pucPay, uPay);
    u32 uLast = uCount ? uCount - 1 : 0;
    // Only the last slice sets the length: slices 0 and 1 full plus 300 bytes in slice 2 give
    // 2348.
    if (uIndex == uLast)
        s->Data.uLen = uIndex * QV_COLLECT_SLICE + uPay;
    s->uResult = d[3];
    s->uSliceMask |= 1u << uIndex;
    u32 uFull = FullMask(uCount ? uCount : 1);
    u32 uAll = (s->uSliceMask & uFull) == uFull;
    // An acknowledgement goes out at once on the last slice or on completion, so a lost earlier
    // slice is reported without waiting for the next pass.
    if (uIndex == uLast || uAll)
        SendAck(*s);
    if (uAll) {
        s->uState = SESS_FINISHED;
        s->uTimeState = m_uNow;
        m_uWork |= 0x2;
        qvPrintf("CollectClt::ReceiveProc: FinishReply, uSessID=%u, uAction=%u, uSize=%u",
                 s->uSessID, s->uAction, s->Data.uLen);
    }
}

void CQVDataCollectClt::CallbackProc(std::vector<CALL_S>& calls)
{
    u32 uWait = 0;
    // Iterates a copy because Free removes entries from m_List.
    std::vector<SESSION_S*> list = m_List;
    for (SESSION_S* s : list) {
        if (s->uState == SESS_FINISHED) {
            IQVDataCollectProc* p = s->uAction <= QV_COLLECT_ACTION_MAX ? m_lpProc[s->uAction] : nullptr;
            // Option bit 0 asks for no callback, so the finished session is freed at once and its
            // reply is discarded.
            if (s->uOption & 1) {
                Free(*s);
                continue;
            }
            s->uState = SESS_REPORTED;
            s->uTimeState = m_uNow;
            if (p)
                calls.push_back({p, s->uSessID, s->uResult});
            uWait = 1;
        } else if (s->uState == SESS_REPORTED) {
            // A reported reply that GetReply has not taken within 3 seconds is freed.
            if (m_uNow - s->uTimeState >= QV_COLLECT_REPORTED_KEEP)
                Free(*s);
            else
                uWait = 1;
        }
    }
    // Bit 0x2 stays set while any session is finished or waiting for its reader, so the next pass
    // checks them again.
    if (uWait)
        m_uWork |= 0x2;
    else
        m_uWork &= ~0x2u;
}
