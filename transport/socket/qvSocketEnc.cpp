// Key exchange over EncQ / EncR packets.
#include "qvLog.h"

#include "qvSocket.h"

#include <cstring>

namespace {

// Room for the key data of one exchange packet.
const u32 kEncRoom = 512;

} // namespace

// Resends held by the key exchange: on each priority that has queued blocks, the in-flight blocks
// flagged QV_SKD_ENC lose their resend stamp, then the whole queue is marked for resend and a 0x2
// dispatch is queued.
void CQVSocket::SendEncReady(SOCK_S* s)
{
    for (u32 i = 0; i < PRIO_NUM; i++) {
        SEND_Q_S& q = s->send[i];
        if (!q.que.IsCreated() || !q.que.Count()) continue;
        // No encrypted block that is out left with this key: the tries made without one
        // marked some as just resent (the resend timer's tries of the last block), which
        // would hold them back for a resend interval while the rest go now.
        for (u32 k = q.uAcked; k < q.uNext; k++) {
            BUF_S* b = 0;
            if (q.que.Get(k, b) == 0 && b && (b->pData[b->uOffset + 2] & QV_SKD_ENC)) b->uResendStamp = 0;
        }
        q.uResendAll = 1;
        ListDispPush(s, 0x2, i);
    }
}

// Zeroing the handle makes repeated calls harmless; SendEnc and RecvEncR then return 0 until
// RecvEncQ opens a new handle.
void CQVSocket::CryptoClose(SOCK_S* s)
{
    if (s->uCrypto) m_Crypto.Close(s->uCrypto);
    s->uCrypto = 0;
}

// Exports this socket's key data behind a zeroed header and sends it; returns 1 only when
// SocketProcSend reports bytes sent. Export is told whether this is a query (ENCQ) or a reply.
u32 CQVSocket::SendEnc(SOCK_S* s, u32 uAction)
{
    if (!s->uCrypto) return 0;
    u8 aPkt[QV_SKP_ENC_HDR + kEncRoom];
    std::memset(aPkt, 0, QV_SKP_ENC_HDR);
    u32 uLen = 0, uQid = 0;
    int r = m_Crypto.Export(s->uCrypto, aPkt + QV_SKP_ENC_HDR, &uLen, uQid, uAction == QV_SKP_ENCQ ? 1 : 0);
    if (r == QV_CRYPTO_OK) {
        // The key bytes fill at most kEncRoom bytes of the packet, so a longer reported length
        // ends the exchange instead of being sent.
        if (uLen > kEncRoom) {
            CryptoClose(s);
            return 0;
        }
        // Header layout: byte 1 action, bytes 4-7 the peer's cookie, 8-9 query id, 10-11 key
        // length. The receiver checks the cookie against its own local cookie and the length
        // against the payload.
        aPkt[1] = (u8)uAction;
        qvSkWr32(aPkt + 4, s->uCookieRmt);
        qvSkWr16(aPkt + 8, uQid);
        qvSkWr16(aPkt + 10, uLen);
        u32 uSent = SocketProcSend(s, aPkt, QV_SKP_ENC_HDR + uLen, 0, 0, 0) > 0 ? 1 : 0;
        // The reply established the key here: blocks that waited for it go out again.
        if (uAction == QV_SKP_ENCR) SendEncReady(s);
        return uSent;
    }
    // Export is not ready yet: the handle is kept unless CheckTimeout reports expiry. Any other
    // result ends the exchange.
    if (r == QV_CRYPTO_STATE) {
        if (m_Crypto.CheckTimeout(s->uCrypto)) CryptoClose(s);
        return 0;
    }
    CryptoClose(s);
    return 0;
}

// Handles a query: it checks the header, finds the socket and its cookie, imports the key and
// queues a 0x80 dispatch. Returns 1 when the packet was handled.
u32 CQVSocket::RecvEncQ(const QV_ADDR_S& addr, QV_BUF_S& buf, u32 uSockID, u32 uCnntID)
{
    const u8* p = buf.buf + buf.uOffset;
    if (buf.uLen < QV_SKP_ENC_HDR) {
        qvPrintf("CQVSocket::RecvEncQ: Data size too short");
        m_Stat.uShort++;
        return 0;
    }
    u32 L = qvSkRd16(p + 10);
    // The length field must match the payload exactly: a packet carrying 40 key bytes must be
    // QV_SKP_ENC_HDR + 40 long.
    if (L != buf.uLen - QV_SKP_ENC_HDR) {
        qvPrintf("CQVSocket::RecvEncQ: Data size invalid");
        m_Stat.uBadLen++;
        return 0;
    }
    u32 uInd = uSockID >> 16;
    if (!SockSlot(uSockID)) {
        // A query for a slot that holds no socket is taken as a new peer and allocated.
        return NewAlloc(addr, 0, 0, 0, 0) ? 1 : 0;
    }
    SOCK_S* s = &m_pSocks[uInd];
    qvPrintf("CQVSocket::RecvEncQ, uSockInd=%u, Name=%s", uInd, s->szPeerName);
    if (!s->uInUse) return 0;
    if (s->uState == 1) {
        qvPrintf("CQVSocket::RecvEncQ: Not in sec status");
        return 0;
    }
    if (s->uState == 0) {
        ListDispPush(s, 0x100, 4);
        return 1;
    }
    u32 uRecv = qvSkRd32(p + 4);
    if (uRecv != s->uCookieLcl) {
        qvPrintf("CQVSocket::RecvEncQ: cookie not match, ulCookie0=%u, ulCookie1=%u", s->uCookieLcl, uRecv);
        // A stale cookie restarts the handshake instead of importing.
        InitRestart(s, uCnntID);
        return 1;
    }
    s->uRecvStamp = m_uSecond.load();
    // If CompareQueryID reports nonzero for this query id, the old exchange is dropped and a fresh
    // handle is opened below.
    if (s->uCrypto && m_Crypto.CompareQueryID(s->uCrypto, qvSkRd16(p + 8))) CryptoClose(s);
    if (!s->uCrypto) {
        s->uCrypto = m_Crypto.Open(0);
        if (!s->uCrypto) return 0;
    }
    int r = m_Crypto.Import(s->uCrypto, p + QV_SKP_ENC_HDR, L, qvSkRd16(p + 8), 1);
    if (r == QV_CRYPTO_OK) {
        ListDispPush(s, 0x80, 4);
        return 1;
    }
    if (r == QV_CRYPTO_FAIL) {
        qvPrintf("CQVSocket::RecvEncQ: Import failed.");
        CryptoClose(s);
        return 0;
    }
    qvPrintf("CQVSocket::RecvEncQ: Import status error.");
    if (m_Crypto.CheckTimeout(s->uCrypto)) CryptoClose(s);
    return 0;
}

// Reply side: unlike RecvEncQ, an unknown slot is dropped, and state 0 restarts the handshake.
// Every import result except OK closes the handle.
u32 CQVSocket::RecvEncR(const QV_ADDR_S&, QV_BUF_S& buf, u32 uSockID, u32 uCnntID)
{
    const u8* p = buf.buf + buf.uOffset;
    if (buf.uLen < QV_SKP_ENC_HDR) {
        qvPrintf("CQVSocket::RecvEncR: Data size too short");
        m_Stat.uShort++;
        return 0;
    }
    u32 L = qvSkRd16(p + 10);
    if (L != buf.uLen - QV_SKP_ENC_HDR) {
        qvPrintf("CQVSocket::RecvEncR: Data size invalid");
        m_Stat.uBadLen++;
        return 0;
    }
    u32 uInd = uSockID >> 16;
    if (!SockSlot(uSockID)) {
        qvPrintf("CQVSocket::RecvEncR: Socket not exist.");
        return 0;
    }
    SOCK_S* s = &m_pSocks[uInd];
    qvPrintf("CQVSocket::RecvEncR, uSockInd=%u, Name=%s", uInd, s->szPeerName);
    if (!s->uInUse || s->uState == 1) return 0;
    u32 uRecv = qvSkRd32(p + 4);
    if (s->uState == 0 || uRecv != s->uCookieLcl) {
        if (uRecv != s->uCookieLcl)
            qvPrintf("CQVSocket::RecvEncR: cookie not match, ulCookie0=%u, ulCookie1=%u", s->uCookieLcl, uRecv);
        InitRestart(s, uCnntID);
        return 1;
    }
    s->uRecvStamp = m_uSecond.load();
    // A reply with no open exchange of our own has nothing to import into.
    if (!s->uCrypto) return 0;
    int r = m_Crypto.Import(s->uCrypto, p + QV_SKP_ENC_HDR, L, qvSkRd16(p + 8), 0);
    if (r == QV_CRYPTO_OK) {
        // The key is now usable, so the held encrypted blocks go out again and the dispatcher is
        // woken.
        SendEncReady(s);
        DispWake();
        return 1;
    }
    qvPrintf(r == QV_CRYPTO_FAIL ? "CQVSocket::RecvEncR: Import failed." : "CQVSocket::RecvEncR: Import status error.");
    CryptoClose(s);
    return 0;
}
