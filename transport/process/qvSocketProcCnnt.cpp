// Socket process: the receive path (OnData and byte-1 dispatch), the send path,
// connect scheduling with retries and back-off, keep-alive and multipath.
#include <string.h>

#include "qvLog.h"
#include "qvSocketProc.h"
#include "qvTimer.h"

// Bit flags in DRIV_REC_S::uFlags. REC_WORK marks a record that carries a working path; only such
// records pass UdpRecAllowed, become the receive path, or keep the TCP driver needed.
static const u32 REC_WORK = 0x1;
// Set when our side of the path is our own main address. SendOnDriv then sends the payload as it
// is, without the relay envelope.
static const u32 REC_OWNMAIN = 0x4;
// Marks a relayed record. uDrivSel filters on it: 1 refuses relayed records and 2 accepts only
// them.
static const u32 REC_RELAYED = 0x8;

// Byte 1 of a driver payload picks its handler.
static const u8 ACT_ENVELOPE = 0x40;
// OnData drops byte-1 values from 0x80 up. It unwraps 0x40. After unwrapping, any byte 1 of 0x40
// or more goes to SockConnectReceive, and anything lower is delivered as data.
static const u8 ACT_DRIVER = 0x80;
// No connect request is sent after this many tries without any path.
static const u32 CNNT_TRY_MAX = 30;
// Relayed retry interval cap, ticks.
static const u32 RELAY_INTV_MAX = 180;
// Connect kick back-off cap, units of 100 ms.
static const u32 KICK_INTV_MAX = 25;
// The TCP driver is switched off after this many idle ticks.
static const u32 TCP_IDLE_MAX = 14;

// Big-endian 16-bit read, the same order SendOnDriv writes. Bytes {0x01, 0x02} give 0x0102 = 258.
static u32 RdU16(const u8* p)
{
    return ((u32)p[0] << 8) | p[1];
}

// Receive.

u32 CQVSocketProc::OnData(u32 uDrivType, const QV_ADDR_S* lpAddr, const QV_BUF_S* lpBuf, u32 uLimit)
{
    // Each of these cases returns 0 without touching peer state. The caller only reads the result
    // as the once-per-uLimit flag on the side path.
    if (!m_uInit || m_uRecvDisable || !lpAddr || !lpBuf || !lpBuf->buf || uDrivType >= QV_SOCK_DRIV_MAX)
        return 0;
    // Byte 1 picks the handler: a payload too short to hold it is dropped.
    if (lpBuf->uLen < 2 || lpBuf->uOffset > lpBuf->uSize || lpBuf->uLen > lpBuf->uSize - lpBuf->uOffset)
        return 0;
    // Local copies let the envelope unwrap move offset and length and replace the sender without
    // changing the caller's buffer or address.
    QV_BUF_S Buf = *lpBuf;
    QV_ADDR_S Sender = *lpAddr;
    const u8* lpData = Buf.buf + Buf.uOffset;
    // This check runs on the outer byte 1 only, before any envelope is removed.
    if (lpData[1] >= ACT_DRIVER)
        return 0;
    // The envelope is 4 header bytes, then a 16-byte address at offset 4, a big-endian port at 20
    // and a big-endian extra at 22. This matches what SendOnDriv writes.
    if (lpData[1] == ACT_ENVELOPE) {
        // The envelope must be whole and leave an inner payload with its byte 1.
        if (Buf.uLen < QV_SOCKPROC_ENVELOPE + 2)
            return 0;
        // Sender becomes the address carried in the envelope and is used for the peer lookup.
        // *lpAddr stays the transport address and is still used for the connection-address lookup
        // and the backlog.
        memcpy(Sender.uAddr, lpData + 4, 16);
        Sender.uPort = (u16)RdU16(lpData + 20);
        Sender.uExtra = (u16)RdU16(lpData + 22);
        // The offset moves up by QV_SOCKPROC_ENVELOPE and the length shrinks by the same amount,
        // so lpData points at byte 0 of the inner payload.
        Buf.uOffset += QV_SOCKPROC_ENVELOPE;
        Buf.uLen -= QV_SOCKPROC_ENVELOPE;
        lpData = Buf.buf + Buf.uOffset;
    }
    if (lpData[1] >= ACT_ENVELOPE) {
        // The pending main report is read and cleared under the lock, but Report runs after Unlock
        // so it is not called with the lock held.
        if (Lock()) {
            SockConnectReceive(uDrivType, Sender, Buf);
            u32 uPend = m_uMainReportPend;
            m_uMainReportPend = 0;
            Unlock();
            if (uPend)
                Report(0, 2);
        }
        return 0;
    }
    if (!Lock())
        return 0;
    u32 uRes = 0;
    u32 uSockID = 0;
    u32 uCnntID = 0;
    u32 uDeliver = 1;
    // For an enveloped packet this looks the peer up by the sender's main address, not by the
    // address the datagram arrived from.
    u32 uIndex = SockPeerSearch(Sender);
    if (uIndex != QV_SOCKPROC_PEER_NONE) {
        SOCK_PEER_S* p = &m_lpPeer[uIndex];
        p->uRecvTick = m_uTick;
        uSockID = p->uSockID;
        // On the side path the result is 1 at most once per uLimit ticks per peer, with uRecvPath
        // reused as the last tick it fired. Example: with uLimit 5 and uRecvPath 10, tick 14 gives
        // 4 < 5 and returns 0. Tick 15 stores 15 and returns 1. A uLimit of 0 never fires.
        if (m_uSide) {
            if (uLimit && m_uTick - p->uRecvPath >= uLimit) {
                p->uRecvPath = m_uTick;
                uRes = 1;
            }
        } else if (uDrivType == QV_SOCK_DRIV_LAN) {
            // The first LAN datagram from a peer sets the LAN bit and posts message 8 once. Later
            // ones only clear the silence state.
            if (!(p->uStatus & QV_PEER_STA_LAN)) {
                p->uStatus |= QV_PEER_STA_LAN;
                PostMessage(8, p->uSockID, 0, 0);
            }
            p->uStatus &= ~QV_PEER_STA_SILENT;
            p->uSilentTick = 0;
        } else {
            CNNT_ADDR_S* a = SockPeerCnntAddrSearch(uIndex, *lpAddr);
            if (a) {
                DRIV_REC_S& r = a->Driv[uDrivType];
                // A record the peer's driver selection refuses makes the datagram count for
                // nothing: no counters change and nothing is delivered.
                if (IsValidDrivType(p->uDrivSel, uDrivType, r.uFlags & REC_RELAYED)) {
                    a->uRecvBytes += Buf.uLen;
                    a->uRecvTick = m_uTick;
                    r.uTick = m_uTick;
                    // Outside probe mode, a working record makes this connection the receive path
                    // that SendAtClient prefers. A record not yet working instead gets a single
                    // connect send.
                    if (!(p->uStatus & QV_PEER_STA_PROBE)) {
                        if (r.uFlags & REC_WORK)
                            p->uRecvPath = a->uCnntID;
                        else
                            SockCnntSendSingle(uIndex, a);
                    }
                    // Re-sorting is limited to once every 10 ticks per address.
                    if (m_uTick - a->uSortTick >= 10) {
                        SockPeerCnntAddrSort(uIndex, a, 1);
                        a->uSortTick = m_uTick;
                    }
                    uCnntID = a->uCnntID;
                } else {
                    uDeliver = 0;
                }
            } else if (m_uStaIndex != 0xFFFF && ThisStaIsStation(*lpAddr) == 2) {
                char szAddr[QV_ADDR_STR_SIZE];
                if (!qvAddrToReadable(lpAddr, szAddr, sizeof(szAddr)))
                    szAddr[0] = 0;
                qvLogOut(3, "SocketProc: SockPeerCnntAddrStat: add skip main, uInd=%u, szAddr=%s, uDrivType=%u",
                         uIndex, szAddr, uDrivType);
                uDeliver = 0;
            } else {
                // Any other new transport address is added as a connection address. If the add
                // fails, the data is dropped.
                a = SockPeerCnntAddrAdd(uIndex, *lpAddr);
                if (a) {
                    a->uRecvBytes += Buf.uLen;
                    a->uRecvTick = m_uTick;
                    uCnntID = a->uCnntID;
                } else {
                    uDeliver = 0;
                }
            }
            // Delivered data clears the silence that Ctrl counts. A peer with no path bits starts
            // connecting on this driver, and a TCP arrival also sets the TCP bit. A peer without a
            // direct or relayed-UDP path that receives over UDP4 or UDP6 also starts connecting,
            // unless it is relayed-only (uDrivSel 2).
            if (uDeliver) {
                p->uStatus &= ~QV_PEER_STA_SILENT;
                if (!(p->uStatus & QV_PEER_STA_PATHS)) {
                    if (uDrivType == QV_SOCK_DRIV_TCP)
                        p->uStatus |= QV_PEER_STA_TCP;
                    SockCnntSend(uIndex, uDrivType);
                } else if (!(p->uStatus & (QV_PEER_STA_DIRECT | QV_PEER_STA_RELAYUDP)) &&
                           (uDrivType == QV_SOCK_DRIV_UDP4 || uDrivType == QV_SOCK_DRIV_UDP6) && p->uDrivSel != 2) {
                    SockCnntSend(uIndex, uDrivType);
                }
                p->uSilentTick = 0;
            }
        }
    } else if (!m_uSide) {
        // On the client side, a sender matching no peer is queued on the connect backlog with an
        // all-zero second address and flag 0.
        QV_ADDR_S Empty;
        memset(&Empty, 0, sizeof(Empty));
        CnntBacklogPush(Sender, *lpAddr, uDrivType, Empty, 0);
    }
    Unlock();
    // Data is handed to the socket layer after Unlock, with the peer's socket ID and connection
    // ID. Both stay 0 when unknown.
    if (uDeliver && m_lpSock)
        m_lpSock->SockEventData(Sender, Buf, uSockID, uCnntID, uDrivType);
    return uRes;
}

// Send.

u32 CQVSocketProc::Send(u32 uHandle, const QV_BUF_S& Buf, u32 uCnntID, u32 uMode, u32* lpuCnntUsed)
{
    // 0xFFFFFFFF is the failure value throughout the send path. It is returned for an unknown
    // handle or when the lock fails.
    if (!m_uInit || !Lock())
        return 0xFFFFFFFFu;
    u32 uRes = 0xFFFFFFFFu;
    SOCK_PEER_S* p = PeerByHandle(uHandle);
    if (p) {
        // The side path always sends to the peer's main address over its main driver. A peer whose
        // main driver is out of range fails.
        if (m_uSide) {
            if (p->uMainDriv < QV_SOCK_DRIV_MAX)
                uRes = m_lpDriv[p->uMainDriv]->Send(uHandle, &p->AddrMain, &Buf, nullptr, 0);
        } else {
            uRes = SendAtClient(p->uIndex, Buf, uCnntID, uMode, lpuCnntUsed);
        }
    }
    Unlock();
    return uRes;
}

// Returns 1 only for a working record that the selection allows: 0 takes any, 1 takes only
// non-relayed, 2 takes only relayed. Any other selection allows none.
u32 CQVSocketProc::UdpRecAllowed(const SOCK_PEER_S* p, const DRIV_REC_S& r) const
{
    if (!(r.uFlags & REC_WORK))
        return 0;
    switch (p->uDrivSel) {
    case 0: return 1;
    case 1: return (r.uFlags & REC_RELAYED) ? 0 : 1;
    case 2: return (r.uFlags & REC_RELAYED) ? 1 : 0;
    default: return 0;
    }
}

// One datagram on one driver record of a connection address; puts the relay envelope
// in front unless our side of that path is our own main address.
u32 CQVSocketProc::SendOnDriv(u32 uIndex, CNNT_ADDR_S* a, u32 uDrivType, const QV_BUF_S& Buf)
{
    SOCK_PEER_S* p = &m_lpPeer[uIndex];
    const DRIV_REC_S& r = a->Driv[uDrivType];
    QV_BUF_S Out = Buf;
    if (!(r.uFlags & REC_OWNMAIN)) {
        // The envelope is written in front of the payload, so the caller must leave at least
        // QV_SOCKPROC_ENVELOPE bytes of head room before uOffset. Otherwise the send fails without
        // writing.
        if (!Buf.buf || Buf.uOffset < QV_SOCKPROC_ENVELOPE)
            return 0xFFFFFFFFu;
        Out.uOffset -= QV_SOCKPROC_ENVELOPE;
        Out.uLen += QV_SOCKPROC_ENVELOPE;
        u8* e = Out.buf + Out.uOffset;
        // Byte 1 = 0x40 lets OnData on the far side find the envelope. The 16-byte address, port
        // and extra carry our main address big-endian.
        e[0] = 0;
        e[1] = ACT_ENVELOPE;
        e[2] = 0;
        e[3] = 0;
        memcpy(e + 4, m_AddrMain.uAddr, 16);
        e[20] = (u8)(m_AddrMain.uPort >> 8);
        e[21] = (u8)m_AddrMain.uPort;
        e[22] = (u8)(m_AddrMain.uExtra >> 8);
        e[23] = (u8)m_AddrMain.uExtra;
    }
    QV_ADDR_S Pxy;
    // The proxy slot is chosen by driver: 0 for UDP4, 1 for UDP6, 2 for any other driver. The
    // proxy is passed only if SockPeerSelectAddrPxy finds one.
    u32 uWhich = uDrivType == QV_SOCK_DRIV_UDP4 ? 0 : uDrivType == QV_SOCK_DRIV_UDP6 ? 1 : 2;
    const QV_ADDR_S* lpPxy = SockPeerSelectAddrPxy(uIndex, uWhich, &Pxy) ? &Pxy : nullptr;
    u32 uParam = SockPeerCnntGetDrivParam(uIndex, uDrivType, a->Addr);
    u32 uRes = m_lpDriv[uDrivType]->Send(p->uHandle, &a->Addr, &Out, lpPxy, uParam);
    // The send tick is stamped even when the send fails. SockPeerCnntAddrCheck times idle sends
    // from it.
    a->uSendTick = m_uTick;
    // A result of 0, all ones, or one with the high bit set is reported as all ones.
    if (uRes == 0 || uRes == 0xFFFFFFFFu || (uRes & 0x80000000u))
        return 0xFFFFFFFFu;
    // Only a successful TCP send refreshes the driver tick. SockConnectTimer turns TCP off after
    // TCP_IDLE_MAX ticks without one.
    if (uDrivType == QV_SOCK_DRIV_TCP)
        m_uDrivTick[QV_SOCK_DRIV_TCP] = m_uTick;
    return uRes;
}

// Merges two send results and keeps the larger valid one, treating all ones as failure. Example:
// Better(0xFFFFFFFF, 100) = 100, and Better(100, 60) = 100.
static u32 Better(u32 uOld, u32 uNew)
{
    if (uNew == 0xFFFFFFFFu)
        return uOld;
    if (uOld == 0xFFFFFFFFu)
        return uNew;
    return uNew > uOld ? uNew : uOld;
}

u32 CQVSocketProc::SendAtClientDriv(u32 uIndex, CNNT_ADDR_S* a, u32 uMode, const QV_BUF_S& Buf)
{
    SOCK_PEER_S* p = &m_lpPeer[uIndex];
    // UDP4 is chosen if its record works, otherwise UDP6. A non-working UDP6 record then fails
    // UdpRecAllowed and falls back to TCP.
    u32 uUdp = (a->Driv[QV_SOCK_DRIV_UDP4].uFlags & REC_WORK) ? QV_SOCK_DRIV_UDP4 : QV_SOCK_DRIV_UDP6;
    u32 uRes;
    if (UdpRecAllowed(p, a->Driv[uUdp])) {
        uRes = SendOnDriv(uIndex, a, uUdp, Buf);
        const DRIV_REC_S& t = a->Driv[QV_SOCK_DRIV_TCP];
        // Mode bit 2 also sends the block over TCP, but only if that record worked within the last
        // 4 ticks and the selection is not 1. A successful TCP result replaces the UDP result.
        if ((uMode & 2) && p->uDrivSel != 1 && (t.uFlags & REC_WORK) && m_uTick - t.uTick <= 4) {
            u32 uTcp = SendOnDriv(uIndex, a, QV_SOCK_DRIV_TCP, Buf);
            if (uTcp != 0xFFFFFFFFu)
                uRes = uTcp;
        }
    } else {
        // Selection 1 never falls back to TCP.
        if (p->uDrivSel == 1 || !(a->Driv[QV_SOCK_DRIV_TCP].uFlags & REC_WORK))
            return 0xFFFFFFFFu;
        uRes = SendOnDriv(uIndex, a, QV_SOCK_DRIV_TCP, Buf);
    }
    return uRes;
}

u32 CQVSocketProc::SendAtClient(u32 uIndex, const QV_BUF_S& Buf, u32 uCnntID, u32 uMode, u32* lpuCnntUsed)
{
    SOCK_PEER_S* p = &m_lpPeer[uIndex];
    // Without a direct or relayed path, the peer is reached only over the LAN driver. If there is
    // no LAN address, the call kicks a connect attempt instead and fails.
    if (!(p->uStatus & (QV_PEER_STA_DIRECT | QV_PEER_STA_RELAYED))) {
        if (!(p->uStatus & QV_PEER_STA_LAN) && !m_DrivLAN.PrivIsAddrExist(&p->AddrMain)) {
            u32 uNow = GET_TIMESTAMP();
            // Kicks are spaced by uKickIntv × 100 timestamp units. The interval doubles 1, 2, 4,
            // 8, 16, then caps at 25. Example: with an interval of 4, the next kick waits 400
            // units and the interval becomes 8. Every kick still fails the send.
            if (p->uKickIntv && uNow - p->uKickTime < p->uKickIntv * 100)
                return 0xFFFFFFFFu;
            p->uKickTime = uNow;
            p->uKickIntv = p->uKickIntv ? (p->uKickIntv * 2 < KICK_INTV_MAX ? p->uKickIntv * 2 : KICK_INTV_MAX) : 1;
            // Message 1 asks to connect this peer when our main station is valid. Otherwise
            // message 2 is posted with no peer.
            if (ThisStaMainValid())
                PostMessage(1, p->uHandle, QV_SOCK_DRIV_NONE, 1);
            else
                PostMessage(2, 0, 0, 0);
            return 0xFFFFFFFFu;
        }
        if (!(p->uStatus & QV_PEER_STA_LAN)) {
            p->uStatus |= QV_PEER_STA_LAN;
            PostMessage(8, p->uSockID, 0, 0);
        }
        return m_DrivLAN.Send(p->uHandle, &p->AddrMain, &Buf, nullptr, 0);
    }
    // Connection IDs 0 and 0x7FFFFFFF name no connection. Any other ID is tried first: in probe
    // mode it is used as given, and otherwise the peer's receive path is used instead.
    if (uCnntID != 0 && uCnntID != 0x7FFFFFFF) {
        if (p->uStatus & QV_PEER_STA_PROBE) {
            CNNT_ADDR_S* a = SockPeerCnntAddrSearchByCnntID(uIndex, uCnntID);
            if (!a) {
                // A named connection that no longer exists is reported with message 10, and the
                // send falls through to the address loop.
                PostMessage(10, p->uSockID, uCnntID, 0);
            } else if (CnntAddrDrivStaGet(a)) {
                u32 uRes = SendAtClientDriv(uIndex, a, uMode, Buf);
                if (uRes != 0xFFFFFFFFu) {
                    if (lpuCnntUsed)
                        *lpuCnntUsed = uCnntID;
                    return uRes;
                }
            }
        } else if (p->uRecvPath) {
            CNNT_ADDR_S* a = SockPeerCnntAddrSearchByCnntID(uIndex, p->uRecvPath);
            if (a && CnntAddrDrivStaGet(a)) {
                u32 uRes = SendAtClientDriv(uIndex, a, uMode, Buf);
                if (uRes != 0xFFFFFFFFu) {
                    // The block went on the receive path: the socket layer counts it there.
                    if (lpuCnntUsed)
                        *lpuCnntUsed = a->uCnntID;
                    return uRes;
                }
            } else {
                // The receive path is forgotten once its address is gone or no longer working.
                p->uRecvPath = 0;
            }
        }
    }
    // In probe mode without silence, the loop stops at the first address that sends. Otherwise the
    // block goes out on every working address, and the larger valid byte count is kept.
    u32 uOne = (p->uStatus & (QV_PEER_STA_PROBE | QV_PEER_STA_SILENT)) == QV_PEER_STA_PROBE;
    u32 uRes = 0xFFFFFFFFu;
    u32 uFirst = 0;
    for (CNNT_ADDR_S* a = p->Addrs.Head(); a; a = ADDR_LIST::Next(a)) {
        if (!CnntAddrDrivStaGet(a))
            continue;
        u32 uOne1 = SendAtClientDriv(uIndex, a, uMode, Buf);
        if (uOne1 != 0xFFFFFFFFu && !uFirst)
            uFirst = a->uCnntID;
        uRes = Better(uRes, uOne1);
        if (uOne && uOne1 != 0xFFFFFFFFu)
            break;
    }
    // The caller learns the first connection that accepted the block, not the one whose result was
    // returned.
    if (uFirst && lpuCnntUsed)
        *lpuCnntUsed = uFirst;
    // Mode bit 1 raises or drops the multipath request. Each change stamps uMPChangeTick, and
    // SockPeerMultiPathCnnt waits more than 9 ticks after it.
    if ((uMode & 1) && !(p->uStatus & QV_PEER_STA_MPREQ)) {
        p->uStatus |= QV_PEER_STA_MPREQ;
        p->uMPChangeTick = m_uTick;
    } else if (!(uMode & 1) && (p->uStatus & QV_PEER_STA_MPREQ)) {
        p->uStatus &= ~QV_PEER_STA_MPREQ;
        p->uMPChangeTick = m_uTick;
    }
    return uRes;
}

// Connect scheduling.

u32 CQVSocketProc::TcpDrivOn()
{
    // Returns 1 when TCP is already on. Otherwise it returns SockDrivEnable's result, which is
    // called with 0 here to switch it on; TcpDrivOff passes 1.
    if (DrivEnabled(QV_SOCK_DRIV_TCP))
        return 1;
    return SockDrivEnable(QV_SOCK_DRIV_TCP, 0);
}

void CQVSocketProc::TcpDrivOff()
{
    if (DrivEnabled(QV_SOCK_DRIV_TCP))
        SockDrivEnable(QV_SOCK_DRIV_TCP, 1);
}

void CQVSocketProc::SendHoleOpen(u32 uIndex)
{
    SOCK_PEER_S* p = &m_lpPeer[uIndex];
    // Hole openers go through the peer's IPv4 proxy, so nothing is sent without an IPv4 proxy
    // address.
    if (qvAddrIPVer(&p->AddrPxy4) != QV_ADDR_VER_IPV4)
        return;
    // 4-byte hole opener built with 64 bytes of head room.
    u8 Raw[64 + 4];
    memset(Raw, 0, sizeof(Raw));
    // Byte 1 = 0x7F lies in 0x40–0x7F, so a receiving OnData routes the packet to
    // SockConnectReceive and not to the data path.
    Raw[64 + 1] = 0x7F;
    QV_BUF_S Buf;
    memset(&Buf, 0, sizeof(Buf));
    Buf.buf = Raw;
    Buf.uOffset = 64;
    Buf.uSize = sizeof(Raw);
    Buf.uLen = 4;
    for (CNNT_ADDR_S* a = p->Addrs.Head(); a; a = ADDR_LIST::Next(a)) {
        if (qvAddrIPVer(&a->Addr) != QV_ADDR_VER_IPV4 || !qvAddrIsPublic(&a->Addr))
            continue;
        // Three copies go to each public IPv4 connection address.
        for (u32 i = 0; i < 3; i++)
            m_DrivUDP4.Send(p->uHandle, &a->Addr, &Buf, &p->AddrPxy4, SockPeerCnntGetDrivParam(uIndex, 0, a->Addr));
    }
}

// Returns 1 when the peer needs no further connect tries, and SockConnectTimer then drops it from
// the connect list. 0 keeps it there, including after CNNT_TRY_MAX is reached.
u32 CQVSocketProc::SockConnectPeer(u32 uIndex, u32 uDrivType, u32 uReset)
{
    if (m_uSide)
        return 1;
    SOCK_PEER_S* p = &m_lpPeer[uIndex];
    u32 c = 0;
    u32 uTimeout = m_uTryTimeout;
    if (p->uStatus & QV_PEER_STA_DIRECT) {
        // A direct peer is finished unless it is relayed-only (selection 2) and not yet relayed.
        // In that case it keeps requesting with c = 0.
        if ((p->uStatus & QV_PEER_STA_RELAYED) || p->uDrivSel != 2)
            return 1;
        c = 0;
    } else if (p->uStatus & QV_PEER_STA_RELAYED) {
        if (p->uDrivSel == 2)
            return 1;
        u32 uBase = m_uBackoff ? m_uBackoff : 1;
        // A reset sends at once and restarts the back-off. Otherwise the interval gates retries.
        if (uReset) {
            p->uRelayIntv = 0;
            c = 0;
        } else {
            if (m_uTick - p->uRelayTryTick < p->uRelayIntv)
                return 0;
            p->uRelayTryTick = m_uTick;
            // The relay retry interval starts at m_uBackoff (or 1) and doubles up to
            // RELAY_INTV_MAX. With a base of 3 it runs 3, 6, 12, 24, 48, 96, 180.
            p->uRelayIntv = p->uRelayIntv ? (p->uRelayIntv * 2 < RELAY_INTV_MAX ? p->uRelayIntv * 2 : RELAY_INTV_MAX)
                                          : uBase;
            // Once past the first interval, and while SockDrivAddrMaskCheck(1) fails, a UDP4
            // Control request is tried. It is tried only until it succeeds, which sets EXTPUB.
            if (!(p->uStatus & QV_PEER_STA_EXTPUB) && p->uRelayIntv > 1 && !SockDrivAddrMaskCheck(1)) {
                if (m_DrivUDP4.Control(0, 1, nullptr, 0))
                    p->uStatus |= QV_PEER_STA_EXTPUB;
            }
            SendHoleOpen(uIndex);
            // c is 8 until the interval exceeds twice the base, then 12. With base 3, intervals 3
            // and 6 give 8, and 12 gives 12.
            c = 2 * uBase < p->uRelayIntv ? 12 : 8;
        }
        if (uDrivType == QV_SOCK_DRIV_TCP && m_uTick - p->uTryTick >= uTimeout)
            p->uStatus |= QV_PEER_STA_RELAY;
    } else {
        if (uReset) {
            p->uTryCount = 0;
            p->uRelayIntv = 0;
            c = 0;
        } else {
            // A peer with no path counts its tries. The first 4 use c = 0, later ones use 4, and
            // from the 30th on no request is sent.
            p->uTryCount++;
            if (p->uTryCount >= CNNT_TRY_MAX)
                return 0;
            c = p->uTryCount <= 4 ? 0 : 4;
        }
        // Once the try timeout passes without a path, the peer is marked for relaying. That turns
        // the TCP driver on unless selection 1 applies.
        if (m_uTick - p->uTryTick >= uTimeout)
            p->uStatus |= QV_PEER_STA_RELAY;
    }
    if (p->uDrivSel != 1 && (p->uStatus & QV_PEER_STA_RELAY))
        TcpDrivOn();
    // c is passed only to the short proxy request. The normal request always gets 0.
    if (p->uStatus & QV_PEER_STA_SHORT)
        SockCnntPxyShortSend(uIndex, uDrivType, c);
    else
        SockCnntPxySend(uIndex, uDrivType, 0);
    return 0;
}

// Ages a peer's connection addresses and deletes idle ones. Status bit 0 means a direct path and
// the value 2 a relayed-only one. Returns 1 when the last working address was deleted or a
// surviving TCP record still needs the driver.
u32 CQVSocketProc::SockPeerCnntAddrCheck(u32 uIndex, u32 uKind)
{
    SOCK_PEER_S* p = &m_lpPeer[uIndex];
    u32 uTcpNeed = 0;
    u32 uChanged = 0;
    u32 uProbe = (p->uStatus & QV_PEER_STA_PROBE) != 0;
    // The last working address in list order; losing it means the peer must start over.
    CNNT_ADDR_S* lpLastWork = nullptr;
    for (CNNT_ADDR_S* a = p->Addrs.Head(); a; a = ADDR_LIST::Next(a))
        if (CnntAddrDrivStaGet(a))
            lpLastWork = a;
    u32 uLastGone = 0;
    CNNT_ADDR_S* a = p->Addrs.Head();
    while (a) {
        CNNT_ADDR_S* n = ADDR_LIST::Next(a);
        if (CnntAddrDrivStaCheck(a, QV_SOCK_DRIV_NONE))
            uChanged = 1;
        u32 uSta = CnntAddrDrivStaGet(a);
        u32 uSend = m_uTick - a->uSendTick;
        u32 uRecv = m_uTick - a->uRecvTick;
        bool bDelete = false;
        if (uSta == 2) {
            // With kind bit 0 (the peer also has a direct path), a relayed-only address goes after
            // more than 14 ticks without a send or more than 15 without a receive. This does not
            // apply under selection 2 or multipath mode 2.
            if ((uKind & 1) && p->uDrivSel != 2 && p->uMultiPath != 2) {
                bDelete = uSend > 14 || uRecv > 15;
            } else if (uProbe) {
                if (uSend > 4)
                    SockCnntActiveSend(uIndex, a, 0);
                bDelete = uRecv > 15;
            } else {
                // Outside probe mode, deletion needs a send gap of 5–9 ticks and more than 25
                // ticks without a receive. Example: send 7 and receive 30 deletes the address,
                // while send 12 keeps it.
                bDelete = uSend >= 5 && uSend <= 9 && uRecv > 25;
            }
            if (!bDelete && (a->Driv[QV_SOCK_DRIV_TCP].uFlags & REC_WORK))
                uTcpNeed = 1;
        } else if (uSta & 1) {
            if (uProbe) {
                if (uSend > 4)
                    SockCnntActiveSend(uIndex, a, 0);
                bDelete = uRecv > 15;
            } else {
                bDelete = uSend >= 5 && uSend <= 9 && uRecv > 25;
            }
            if (!bDelete && p->uDrivSel == 2 && (a->Driv[QV_SOCK_DRIV_TCP].uFlags & REC_WORK))
                uTcpNeed = 1;
        } else {
            // An address with no working path is deleted after more than 29 ticks without a send.
            bDelete = uSend > 29;
        }
        if (bDelete) {
            // Only addresses that had a path get a delete message before removal.
            if (uSta)
                SockCnntDeleteSend(uIndex, a, QV_SOCK_DRIV_NONE);
            if (a == lpLastWork)
                uLastGone = 1;
            // The next pointer was taken before deletion, so the walk continues past the freed
            // entry.
            SockPeerCnntAddrDelete(uIndex, a);
            uChanged = 1;
        }
        a = n;
    }
    // After any change, the path bits are recomputed and message 1 is posted, flagged 1 if the
    // last working address went. The first direct address, or else the first relayed-only one, is
    // checked through.
    if (uChanged) {
        SockPeerCnntStatusMaskUpdate(uIndex);
        PostMessage(1, p->uHandle, QV_SOCK_DRIV_NONE, uLastGone ? 1 : 0);
        CNNT_ADDR_S* lpDirect = nullptr;
        CNNT_ADDR_S* lpRelay = nullptr;
        for (CNNT_ADDR_S* b = p->Addrs.Head(); b; b = ADDR_LIST::Next(b)) {
            u32 uSta = CnntAddrDrivStaGet(b);
            if ((uSta & 1) && !lpDirect)
                lpDirect = b;
            if (uSta == 2 && !lpRelay)
                lpRelay = b;
        }
        if (lpDirect)
            SockPeerCheckThrough(uIndex, lpDirect->Addr, 0);
        else if (lpRelay)
            SockPeerCheckThrough(uIndex, lpRelay->Addr, 0);
    }
    return uLastGone ? 1 : uTcpNeed;
}

u32 CQVSocketProc::SockPeerMultiPathCnnt(u32 uIndex)
{
    SOCK_PEER_S* p = &m_lpPeer[uIndex];
    if (!p->uMultiPath)
        return 0;
    if (p->uStatus & QV_PEER_STA_MPREQ) {
        // On and off follow the request with a hysteresis of more than 9 ticks. A request raised
        // at tick 100 turns multipath on at tick 110.
        if (!(p->uStatus & QV_PEER_STA_MPON) && m_uTick - p->uMPChangeTick > 9) {
            p->uStatus |= QV_PEER_STA_MPON;
            p->uMPOnTick = m_uTick;
            qvLogOut(3, "SocketProc: SockPeerMultiPathCnnt, MultiPath On, uInd=%u", uIndex);
        }
    } else if ((p->uStatus & QV_PEER_STA_MPON) && m_uTick - p->uMPChangeTick > 9) {
        p->uStatus &= ~QV_PEER_STA_MPON;
        qvLogOut(3, "SocketProc: SockPeerMultiPathCnnt, MultiPath Off, uInd=%u", uIndex);
    }
    // Extra paths are requested only in the 29 ticks after multipath turned on, for example ticks
    // 110–139.
    if (!(p->uStatus & QV_PEER_STA_MPON) || m_uTick - p->uMPOnTick > 29)
        return 0;
    u32 uMore = 0;
    for (u32 d = QV_SOCK_DRIV_UDP4; d <= QV_SOCK_DRIV_UDP6; d++) {
        u32 uBit = d == QV_SOCK_DRIV_UDP4 ? QV_PEER_STA_UDP4 : QV_PEER_STA_UDP6;
        u32 uVer = d == QV_SOCK_DRIV_UDP4 ? QV_ADDR_VER_IPV4 : QV_ADDR_VER_IPV6;
        // For each UDP family still without a path bit, a proxy request is sent, with flags 2 when
        // a relayed UDP path exists and 3 otherwise. Messages also go to idle addresses of that IP
        // version whose uMask bit 0x2 is clear. Selection 2 skips this.
        if (!(p->uStatus & uBit)) {
            if (p->uDrivSel == 2)
                continue;
            u32 uFlags = (p->uStatus & QV_PEER_STA_RELAYUDP) ? 2 : 3;
            if (p->uStatus & QV_PEER_STA_SHORT)
                SockCnntPxyShortSend(uIndex, d, uFlags);
            else
                SockCnntPxySend(uIndex, d, uFlags);
            for (CNNT_ADDR_S* a = p->Addrs.Head(); a; a = ADDR_LIST::Next(a))
                if (qvAddrIPVer(&a->Addr) == uVer && !CnntAddrDrivStaGet(a) && !(a->uMask & 0x2))
                    SockCnntSendMsg(uIndex, d, a, 0);
        } else if (!(p->uStatus & QV_PEER_STA_RELAYUDP) && p->uMultiPath == 2 && p->uDrivSel != 1) {
            uMore = 1;
        }
    }
    if (!uMore)
        return 0;
    // Even when TCP cannot be switched on, 1 is returned so the timer keeps counting TCP as
    // needed.
    if (!TcpDrivOn())
        return uMore;
    if (p->uStatus & QV_PEER_STA_SHORT)
        SockCnntPxyShortSend(uIndex, QV_SOCK_DRIV_TCP, 3);
    else
        SockCnntPxySend(uIndex, QV_SOCK_DRIV_TCP, 3);
    for (CNNT_ADDR_S* a = p->Addrs.Head(); a; a = ADDR_LIST::Next(a))
        if (!CnntAddrDrivStaGet(a))
            SockCnntSendMsg(uIndex, QV_SOCK_DRIV_TCP, a, 16);
    return uMore;
}

void CQVSocketProc::SockConnectTimer()
{
    // Nothing is scheduled while there is no main peer. The main peer is only checked for working
    // TCP records.
    u32 uMain = SockConnectPeerMain(QV_SOCK_DRIV_NONE, 0);
    if (uMain == QV_SOCKPROC_PEER_NONE)
        return;
    u32 uTcpNeed = 0;
    for (SOCK_PEER_S* p = m_PeerUsed.Head(); p; p = PEER_LIST::Next(p)) {
        if (p->uIndex == uMain) {
            for (CNNT_ADDR_S* a = p->Addrs.Head(); a; a = ADDR_LIST::Next(a))
                if (a->Driv[QV_SOCK_DRIV_TCP].uFlags & REC_WORK)
                    uTcpNeed = 1;
            continue;
        }
        if (m_Cnnt.Contains(p)) {
            // Peers still trying keep the TCP driver counted as needed, so it is not switched off
            // mid-connect.
            if (SockConnectPeer(p->uIndex, QV_SOCK_DRIV_NONE, 0))
                CnntListRemove(p);
            else
                uTcpNeed = 1;
        }
        if (p->uStatus & QV_PEER_STA_DIRECT) {
            // Kind 3 is for a peer with both direct and relayed paths, 1 for direct only and 2 for
            // relayed only.
            if (SockPeerCnntAddrCheck(p->uIndex, (p->uStatus & QV_PEER_STA_RELAYED) ? 3 : 1))
                uTcpNeed = 1;
            if (SockPeerMultiPathCnnt(p->uIndex))
                uTcpNeed = 1;
        } else if (p->uStatus & QV_PEER_STA_RELAYED) {
            if (SockPeerCnntAddrCheck(p->uIndex, 2))
                uTcpNeed = 1;
            if (SockPeerMultiPathCnnt(p->uIndex))
                uTcpNeed = 1;
        }
    }
    // TCP is switched off only when no peer needs it and no TCP send has succeeded for more than
    // TCP_IDLE_MAX ticks.
    if (!uTcpNeed && DrivEnabled(QV_SOCK_DRIV_TCP) && m_uTick - m_uDrivTick[QV_SOCK_DRIV_TCP] > TCP_IDLE_MAX)
        TcpDrivOff();
}

void CQVSocketProc::SockConnectCtlReset()
{
    // The pending flag is set by Ctrl type 1 with uFlag. Each non-LAN peer is reset once, then the
    // flag is cleared.
    if (!m_uCnntResetPend)
        return;
    for (SOCK_PEER_S* p = m_PeerUsed.Head(); p; p = PEER_LIST::Next(p))
        if (!(p->uStatus & QV_PEER_STA_LAN))
            SockPeerCnntCtlReset(p->uIndex);
    m_uCnntResetPend = 0;
}

void CQVSocketProc::SockPeerClearPaths(SOCK_PEER_S* p)
{
    // Only receive-path and multipath state is cleared here. Connection addresses and path bits
    // are left to the caller.
    p->uStatus &= ~(QV_PEER_STA_SILENT | QV_PEER_STA_MPREQ | QV_PEER_STA_MPON);
    p->uRecvPath = 0;
    p->uMPChangeTick = 0;
    p->uMPOnTick = 0;
}

void CQVSocketProc::SockConnectReset(u32 uDrivType)
{
    if (m_uSide)
        return;
    // A driver out of range resets every peer fully and turns TCP off. A single driver only drops
    // that driver's addresses from each peer.
    if (uDrivType >= QV_SOCK_DRIV_MAX) {
        for (SOCK_PEER_S* p = m_PeerUsed.Head(); p; p = PEER_LIST::Next(p))
            SockPeerReset(p->uIndex, 1);
        TcpDrivOff();
        return;
    }
    for (SOCK_PEER_S* p = m_PeerUsed.Head(); p; p = PEER_LIST::Next(p)) {
        SockPeerClearPaths(p);
        SockPeerCnntAddrClean(p->uIndex, uDrivType);
        SockPeerCnntStatusMaskUpdate(p->uIndex);
    }
}

u32 CQVSocketProc::Ctrl(u32 uHandle, u32 uType, u32 uFlag)
{
    if (!m_uInit)
        return 0;
    if (m_uSide)
        return 1;
    if (uType == 2) {
        PostMessage(12, 0, 0, 0);
        return 1;
    }
    if (!Lock())
        return 0;
    u32 uRes = 0;
    SOCK_PEER_S* p = PeerByHandle(uHandle);
    if (uType == 0 && p) {
        uRes = 1;
        if (p->uStatus & (QV_PEER_STA_DIRECT | QV_PEER_STA_RELAYED)) {
            // Stamped as tick + 1: 0 means "not silent", also on the very first tick.
            if (!p->uSilentTick)
                p->uSilentTick = m_uTick + 1;
            // Silence is measured against the try timeout, with a floor of 6. Example: with a
            // timeout of 6 and a first call at tick 50, uSilentTick becomes 51. At tick 53 uSilent
            // is 3, which sets SILENT. At tick 56 uSilent is 6, which tears the paths down.
            u32 uTimeout = m_uTryTimeout > 6 ? m_uTryTimeout : 6;
            u32 uSilent = m_uTick + 1 - p->uSilentTick;
            if (uSilent >= uTimeout) {
                // This silence ends here: paths found again are timed afresh, not torn
                // down by the first check after they come back.
                p->uSilentTick = 0;
                SockPeerClearPaths(p);
                SockPeerCnntAddrClean(p->uIndex, QV_SOCK_DRIV_NONE);
                SockPeerCnntStatusMaskUpdate(p->uIndex);
                PostMessage(1, p->uHandle, QV_SOCK_DRIV_NONE, 1);
            } else if (2 * uSilent >= uTimeout) {
                p->uStatus |= QV_PEER_STA_SILENT;
            }
        }
    } else if (uType == 1 && p) {
        // Type 1 acts only when the peer's main address is the station itself, and it resets the
        // station's proxy list.
        if (m_uStaIndex != 0xFFFF && ThisStaIsStation(p->AddrMain) == 2) {
            // The main driver is read before the proxy list reset, so the driver posted is the one
            // in use when Ctrl was called.
            u32 uMainDriv = m_uMainDriv;
            ThisStaPxyListResetLocked();
            if (uFlag) {
                m_uCnntResetPend = 1;
                // With uFlag, every driver from 0 through TCP gets message 5, and the peer reset
                // waits for SockConnectCtlReset.
                for (u32 d = 0; d <= QV_SOCK_DRIV_TCP; d++)
                    PostMessage(5, d, 0, 0);
            } else if (uMainDriv < QV_SOCK_DRIV_MAX) {
                PostMessage(5, uMainDriv, 0, 0);
            }
        }
        uRes = 1;
    }
    Unlock();
    return uRes;
}

void CQVSocketProc::OnConnect(u32 uDrivType, const QV_ADDR_S* lpAddr, u32 uUp)
{
    if (!m_uInit || m_uSide || !lpAddr || uDrivType >= QV_SOCK_DRIV_MAX || !Lock())
        return;
    u32 uIndex = SockPeerSearch(*lpAddr);
    if (uIndex != QV_SOCKPROC_PEER_NONE) {
        SOCK_PEER_S* p = &m_lpPeer[uIndex];
        CNNT_ADDR_S* a = SockPeerCnntAddrSearch(uIndex, *lpAddr);
        // A lost connection resets that driver's record on the address and re-sorts it. The peer's
        // paths are cleared only when no address still works over this driver.
        if (!uUp) {
            if (a) {
                CnntAddrDrivStaReset(a, uDrivType);
                SockPeerCnntAddrSort(uIndex, a, 0);
            }
            u32 uAny = 0;
            for (CNNT_ADDR_S* b = p->Addrs.Head(); b; b = ADDR_LIST::Next(b))
                uAny |= b->Driv[uDrivType].uFlags & REC_WORK;
            if (!uAny) {
                SockPeerClearPaths(p);
                SockPeerCnntAddrClean(uIndex, uDrivType);
            }
            // The path bits follow the records also while another address still works over
            // this driver: a lost direct path must not go on looking direct.
            SockPeerCnntStatusMaskUpdate(uIndex);
            // Still trying afterwards: back on the connect list, as after any lost path.
            if (p->uDrivSel != 2 && !(p->uStatus & QV_PEER_STA_DIRECT) &&
                !SockConnectPeer(uIndex, QV_SOCK_DRIV_NONE, 1))
                CnntListAdd(p);
        } else if (p->uDrivSel != 2 && (uDrivType == QV_SOCK_DRIV_UDP4 || uDrivType == QV_SOCK_DRIV_UDP6)) {
            // A UDP path coming up triggers a single connect send to that address, unless probing
            // or already direct. It is skipped for relayed-only selection.
            if (a && !(p->uStatus & QV_PEER_STA_PROBE) && !(CnntAddrDrivStaGet(a) & 1))
                SockCnntSendSingle(uIndex, a);
            if (!(p->uStatus & QV_PEER_STA_DIRECT)) {
                // Restarting the relay interval makes SockConnectPeer's next relayed retry begin
                // again from the base back-off.
                p->uRelayIntv = 0;
                PostMessage(1, p->uHandle, uDrivType, 1);
            }
        }
    }
    Unlock();
}
