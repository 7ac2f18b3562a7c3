// The memory client: request slots, the two UDP sockets, the request and reply passes.
#include "qvPeerMemoryClt.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "qvLog.h"

namespace {

// Stores v big-endian: 0x01020304 becomes the bytes 01 02 03 04 at p.
void Wr32(u8* p, u32 v)
{
    p[0] = (u8)(v >> 24);
    p[1] = (u8)(v >> 16);
    p[2] = (u8)(v >> 8);
    p[3] = (u8)v;
}

// Reads four bytes at p as a big-endian u32, the inverse of Wr32.
u32 Rd32(const u8* p)
{
    return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3];
}

// IPv4 rules on an address in host order.
u32 V4Allowed(u32 a)
{
    u32 top = a >> 24;
    // 0/8 this network, 127/8 loopback, 224/4 multicast, 240/4 reserved and the limited
    // broadcast 255.255.255.255.
    return top != 0 && top != 127 && top < 224;
}

}  // namespace

CQVPeerMemoryClt::CQVPeerMemoryClt()
    : m_uInit(0), m_uConfigHash(0), m_uSockState(0), m_iSock4(-1), m_iSock6(-1), m_uNow(0), m_uIdleSince(0),
      m_uState(0)
{
    // Nothing is allocated here: buffers start zeroed and every slot free, so Clean from the
    // destructor also works on an object that was never initialised.
    std::memset(&m_Dgram, 0, sizeof(m_Dgram));
    for (SLOT_S& s : m_Slot) {
        std::memset(&s.target, 0, sizeof(s.target));
        s.uState = SLOT_FREE;
        s.uId = s.uQueued = s.uCode = s.uReplyCode = s.uValue = s.uReplyValue = s.uTimeout = s.uReplyStatus = 0;
        std::memset(&s.req, 0, sizeof(s.req));
        std::memset(&s.rep, 0, sizeof(s.rep));
    }
}

CQVPeerMemoryClt::~CQVPeerMemoryClt()
{
    Clean();
}

u32 CQVPeerMemoryClt::ConfigHash(const char* lpszText)
{
    // Each character is sign-extended before it is added, and the sum wraps modulo 2^32. Example:
    // "ab" gives 31*97 + 98 = 3105. A null or empty text gives 0.
    u32 h = 0;
    for (const char* p = lpszText; p && *p; p++)
        h = 31u * h + (u32)(s32)(signed char)*p;
    return h;
}

void CQVPeerMemoryClt::SetConfig(const char* lpszText)
{
    std::lock_guard<CQVCriticalSection> lk(m_Lock);
    // The hash goes into bytes 4 to 7 of every datagram built by later polls; it is set under
    // m_Lock because RequestPass reads it under that lock.
    m_uConfigHash = ConfigHash(lpszText);
}

u32 CQVPeerMemoryClt::Initialize()
{
    {
        std::lock_guard<CQVCriticalSection> lk(m_Lock);
        if (m_uInit)
            return 1;
        // The && chain stops allocating at the first failure; whatever was allocated is then
        // released by Clean, which runs after the guard's scope ends because Clean takes m_Lock
        // itself.
        u32 ok = qvBufAlloc(&m_Dgram, QV_MEM_BUF, 0);
        for (SLOT_S& s : m_Slot)
            ok = ok && qvBufAlloc(&s.req, QV_MEM_BUF, 0) && qvBufAlloc(&s.rep, QV_MEM_BUF, 0);
        if (ok) {
            // Slots join the free list only once every buffer exists, so PutRequest never hands
            // out a slot without buffers.
            for (SLOT_S& s : m_Slot)
                m_Free.PushTail(&s);
            m_uInit = 1;
            return 1;
        }
    }
    Clean();
    return 0;
}

void CQVPeerMemoryClt::Clean()
{
    std::lock_guard<CQVCriticalSection> lk(m_Lock);
    SockClose();
    qvBufFree(&m_Dgram);
    // Outstanding requests are dropped without a reply; the slots live in m_Slot, so emptying the
    // lists frees no memory.
    while (SLOT_S* s = m_Req.PopHead())
        s->uState = SLOT_FREE;
    while (m_Free.PopHead()) {
    }
    for (SLOT_S& s : m_Slot) {
        s.uState = SLOT_FREE;
        qvBufFree(&s.req);
        qvBufFree(&s.rep);
    }
    m_uNow = m_uIdleSince = m_uState = 0;
    m_uInit = 0;
}

u32 CQVPeerMemoryClt::TargetAllowed(const QV_ADDR_S& t)
{
    if (!t.uPort)
        return 0;
    switch (qvAddrIPVer(&t)) {
    case QV_ADDR_VER_IPV4:
        // The IPv4 address is read from the last word, in network order, and converted to host
        // order for V4Allowed.
        return V4Allowed(ntohl(t.uAddr[3]));
    case QV_ADDR_VER_IPV6: {
        const u8* b = reinterpret_cast<const u8*>(t.uAddr);
        if (b[0] == 0xFF)
            return 0;   // multicast
        // ::/96 (loopback, IPv4-compatible) and ::ffff:0:0/96 (IPv4-mapped): the IPv6 socket
        // would carry them to IPv4 addresses that the rules above refuse or never meant.
        if (!t.uAddr[0] && !t.uAddr[1] && (!t.uAddr[2] || t.uAddr[2] == htonl(0xFFFF)))
            return 0;
        return 1;
    }
    default:
        return 0;   // unspecified
    }
}

void CQVPeerMemoryClt::SetNow(u32 uNow)
{
    std::lock_guard<CQVCriticalSection> lk(m_Lock);
    m_uNow = uNow;
}

u32 CQVPeerMemoryClt::PutRequest(u32 uId, const QV_ADDR_S& target, u32 uCode, u32 uValue, const void* lpPayload,
                                 u32 uSize, u32 uTimeout)
{
    std::lock_guard<CQVCriticalSection> lk(m_Lock);
    // A zero size with a null payload is accepted; the payload limit is 2032 bytes, the buffer
    // less the 16-byte header.
    if (!m_uInit || uSize > QV_MEM_PAYLOAD_MAX || (uSize && !lpPayload))
        return 0;
    SLOT_S* s = m_Free.PopHead();
    if (!s)
        return 0;
    s->target = target;
    s->uState = SLOT_QUEUED;
    s->uId = uId;
    // Time-outs count from this node second, so SetNow (or a poll) must have set m_uNow before the
    // request is put.
    s->uQueued = m_uNow;
    s->uCode = uCode;
    s->uValue = uValue;
    s->uTimeout = uTimeout;
    s->uReplyCode = s->uReplyValue = s->uReplyStatus = 0;
    if (uSize)
        std::memcpy(s->req.buf, lpPayload, uSize);
    s->req.uLen = uSize;
    s->rep.uLen = 0;
    m_Req.PushTail(s);
    m_uState |= STA_QUEUED;
    return 1;
}

void CQVPeerMemoryClt::FreeSlot(SLOT_S* s)
{
    // The caller holds m_Lock; the slot's buffers stay allocated for reuse.
    m_Req.Remove(s);
    s->uState = SLOT_FREE;
    s->req.uLen = s->rep.uLen = 0;
    m_Free.PushTail(s);
}

u32 CQVPeerMemoryClt::GetReply(u32* lpuId, u32* lpuStatus, u32* lpuCode, u32* lpuValue, void* lpBuf, u32* lpuSize)
{
    std::lock_guard<CQVCriticalSection> lk(m_Lock);
    SLOT_S* s = m_Req.Head();
    // Finished requests are taken in queue order; queued or sent slots ahead of them are passed
    // over.
    while (s && s->uState != SLOT_DONE)
        s = SLOT_LIST::Next(s);
    if (!s)
        return 0;
    u32 uRet = 0;
    if (lpuSize && s->rep.uLen <= *lpuSize && (lpBuf || !s->rep.uLen)) {
        if (lpuId)
            *lpuId = s->uId;
        if (lpuStatus)
            *lpuStatus = s->uReplyStatus;
        if (lpuCode)
            *lpuCode = s->uReplyCode;
        if (lpuValue)
            *lpuValue = s->uReplyValue;
        if (s->rep.uLen)
            std::memcpy(lpBuf, s->rep.buf, s->rep.uLen);
        *lpuSize = s->rep.uLen;
        uRet = 1;
    }
    FreeSlot(s);
    if (m_Req.Empty()) {
        m_uState &= ~(u32)(STA_QUEUED | STA_REPLY);
        // m_uIdleSince 0 means "not idle", so a clock still at 0 is recorded as 1 to start the
        // idle count.
        m_uIdleSince = m_uNow ? m_uNow : 1;
    }
    return uRet;
}

void CQVPeerMemoryClt::TimeOut(SLOT_S* s)
{
    s->uReplyCode = 0;
    s->uReplyValue = 0;
    // Status 2 marks a time-out, with code, value and payload all empty.
    s->uReplyStatus = 2;
    s->rep.uLen = 0;
    s->uState = SLOT_DONE;
    m_uState |= STA_REPLY;
}

void CQVPeerMemoryClt::RequestPass()
{
    for (SLOT_S* s = m_Req.Head(); s; s = SLOT_LIST::Next(s)) {
        u32 uWas = s->uState;
        if (uWas == SLOT_QUEUED) {
            u8* d = m_Dgram.buf;
            // Bytes 1 to 3 stay zero and only the low 8 bits of the code are sent.
            std::memset(d, 0, QV_MEM_HDR);
            d[0] = (u8)s->uCode;
            Wr32(d + 4, m_uConfigHash);
            Wr32(d + 8, s->uId);
            Wr32(d + 12, s->uValue);
            if (s->req.uLen)
                std::memcpy(d + QV_MEM_HDR, s->req.buf, s->req.uLen);
            // When the send fails the slot stays queued and is sent again by the next pass.
            if (SockSend(s->target, d, QV_MEM_HDR + s->req.uLen))
                s->uState = SLOT_SENT;
        }
        // A request sent in this pass has its first chance at a reply before it can time out;
        // one that could not be sent times out all the same (else a target that can never be
        // reached would hold its slot for good).
        if ((uWas == SLOT_SENT || s->uState == SLOT_QUEUED) && m_uNow - s->uQueued >= s->uTimeout)
            TimeOut(s);
    }
}

void CQVPeerMemoryClt::ReplyMatch(const QV_ADDR_S& from, const u8* d, u32 uLen)
{
    u32 uId = Rd32(d + 8);
    for (SLOT_S* s = m_Req.Head(); s; s = SLOT_LIST::Next(s)) {
        // A reply counts only for a slot still sent (so a late reply after a time-out is ignored),
        // with the same id and the exact target address and port.
        if (s->uState != SLOT_SENT || s->uId != uId || s->target.uPort != from.uPort ||
            std::memcmp(s->target.uAddr, from.uAddr, sizeof(from.uAddr)) != 0)
            continue;
        s->uReplyCode = d[0];
        s->uReplyStatus = d[1];
        s->uReplyValue = Rd32(d + 12);
        // ReplyPass has already dropped datagrams shorter than 16 bytes, so this length cannot
        // underflow.
        s->rep.uLen = uLen - QV_MEM_HDR;
        if (s->rep.uLen)
            std::memcpy(s->rep.buf, d + QV_MEM_HDR, s->rep.uLen);
        s->uState = SLOT_DONE;
        m_uState |= STA_REPLY;
    }
}

void CQVPeerMemoryClt::ReplyPass()
{
    for (int iSock : {m_iSock4, m_iSock6}) {
        if (iSock < 0)
            continue;
        for (u32 i = 0; i < QV_MEM_READ_MAX; i++) {
            sockaddr_storage sa;
            socklen_t sl = sizeof(sa);
            // MSG_DONTWAIT keeps each read from blocking; up to 32 datagrams are read per socket
            // per poll.
            ssize_t n = recvfrom(iSock, m_Dgram.buf, QV_MEM_BUF, MSG_DONTWAIT, (sockaddr*)&sa, &sl);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                break;   // empty (or an error reported for an earlier send)
            }
            if ((u32)n < QV_MEM_HDR)
                continue;
            QV_ADDR_S from;
            std::memset(&from, 0, sizeof(from));
            if (!qvAddrFromSockAddr((const sockaddr*)&sa, &from))
                continue;
            from.uExtra = 0;
            ReplyMatch(from, m_Dgram.buf, (u32)n);
        }
    }
}

u32 CQVPeerMemoryClt::PollEvent(u32 uNow)
{
    std::lock_guard<CQVCriticalSection> lk(m_Lock);
    m_uNow = uNow;
    if (!m_uInit)
        return 0;
    // Replies that came in since the last poll count before anything times out.
    if (m_uState & STA_QUEUED) {
        ReplyPass();
        RequestPass();
    }
    // Sockets close 60 seconds after the queue last became empty; the next send reopens them.
    if (m_uIdleSince && m_uNow - m_uIdleSince >= QV_MEM_IDLE_CLOSE) {
        SockClose();
        m_uIdleSince = 0;
    }
    // STA_REPLY stays set until GetReply has emptied the queue.
    return m_uState;
}

u32 CQVPeerMemoryClt::SockOpen(u32 uVer)
{
    u32 uOpen = uVer == QV_ADDR_VER_IPV4 ? SOCK4_OPEN : SOCK6_OPEN;
    u32 uFailed = uVer == QV_ADDR_VER_IPV4 ? SOCK4_FAILED : SOCK6_FAILED;
    int& fd = uVer == QV_ADDR_VER_IPV4 ? m_iSock4 : m_iSock6;
    // A failed bit stays set until SockClose clears m_uSockState, so a failed bind is not retried
    // on every pass.
    if (m_uSockState & uOpen)
        return 1;
    if (m_uSockState & uFailed)
        return 0;
    // A failed socket() call sets no failed bit and is tried again on the next send.
    int s = socket(uVer == QV_ADDR_VER_IPV4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return 0;
    int on = 1;
    if (ioctl(s, FIONBIO, &on) != 0)
        qvPrintf("CQVPeerClient::SockOpen, ioctlsocket failed, errno=%d", errno);
    sockaddr_storage sa;
    // The zeroed address and port bind to the wildcard address with a port chosen by the system.
    std::memset(&sa, 0, sizeof(sa));
    socklen_t sl;
    if (uVer == QV_ADDR_VER_IPV4) {
        sockaddr_in* a = (sockaddr_in*)&sa;
        a->sin_family = AF_INET;
        sl = sizeof(*a);
    } else {
        // IPv6 only: the IPv4 targets have their own socket.
        setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
        sockaddr_in6* a = (sockaddr_in6*)&sa;
        a->sin6_family = AF_INET6;
        sl = sizeof(*a);
    }
    if (bind(s, (sockaddr*)&sa, sl) != 0) {
        qvPrintf("CQVPeerClient::SockOpen, Bind %s failed, errno=%d", uVer == QV_ADDR_VER_IPV4 ? "socket4" : "socket6",
                 errno);
        close(s);
        m_uSockState |= uFailed;
        return 0;
    }
    fd = s;
    m_uSockState |= uOpen;
    return 1;
}

u32 CQVPeerMemoryClt::SockSend(const QV_ADDR_S& target, const u8* lpData, u32 uLen)
{
    u32 uVer = qvAddrIPVer(&target);
    if ((uVer != QV_ADDR_VER_IPV4 && uVer != QV_ADDR_VER_IPV6) || !SockOpen(uVer))
        return 0;
    sockaddr_storage sa;
    u32 sl = qvAddrToSockAddr(&target, uVer, &sa);
    // A zero length from qvAddrToSockAddr means the target could not be converted, and nothing is
    // sent.
    if (!sl)
        return 0;
    ssize_t n = sendto(uVer == QV_ADDR_VER_IPV4 ? m_iSock4 : m_iSock6, lpData, uLen, MSG_NOSIGNAL,
                       (const sockaddr*)&sa, sl);
    return n > 0 ? 1 : 0;
}

void CQVPeerMemoryClt::SockClose()
{
    if (m_iSock4 >= 0)
        close(m_iSock4);
    if (m_iSock6 >= 0)
        close(m_iSock6);
    m_iSock4 = m_iSock6 = -1;
    // Clearing every state bit also clears the failed bits, so the next send tries to open the
    // sockets again.
    m_uSockState = 0;
}
