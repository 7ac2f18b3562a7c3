// Socket process: peer records, their connection addresses and the local driver
// addresses, with the rules that sort and age them and the net type codes.
#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "qvLog.h"
#include "qvSockAddrUti.h"
#include "qvSocketProc.h"

// A peer table above this many slots gets a hash of one bucket per 16 peers.
static const u32 PEER_HASH_SMALL_MAX = 4095;
// Bucket count for a peer table of up to PEER_HASH_SMALL_MAX slots. It is also the floor from
// which PeerHashBuckets doubles for bigger tables.
static const u32 PEER_HASH_SMALL = 256;
// Record flags of a connection address's driver record.
static const u32 REC_WORK = 0x1;
// Set by CnntAddrDrivTypeSet each time it fills the record for a driver.
static const u32 REC_FILLED = 0x2;
// The record's local address equals m_AddrMain. GetPeerAddrInfo then reports m_AddrMain as the
// local address instead of looking up the driver address named by the record's cookie.
static const u32 REC_OWNMAIN = 0x4;
// The path goes through the relay. CnntAddrDrivStaGet counts a working UDP record with this flag
// as relayed (state 2), not direct (state 1).
static const u32 REC_RELAYED = 0x8;
// The driver address named by the record's cookie had mask bit 1 or 2 when the record was set.
// CnntAddrDrivStaCheck clears only such records once that driver address has gone.
static const u32 REC_MASKED = 0x10;
// Entries of the removed-TCP-address list live this many ticks.
static const u32 TCP_DEL_KEEP = 5;
// Driver addresses one peer may teach us (addresses at which it saw us: a few per NAT and
// IP version). Its connect messages carry them as payload, so a peer sending new ones
// without end would otherwise grow the list, and every peer's 'D' and 'F' tails, for good;
// past this many its oldest one gives way.
static const u32 PEER_TAUGHT_MAX = 8;
// Log lines of driver addresses taught by peers, per tick; the rest are counted and the
// count is logged on a later tick.
static const u32 TAUGHT_LOGS_PER_TICK = 8;
// Driver addresses per hash bucket on average with every peer at its limit.
static const u32 DRIV_ADDR_PER_BUCKET = 4;
// Interface and network-learned addresses counted in the hash size.
static const u32 DRIV_ADDR_LOCAL = 64;

// Example: 10000 slots need (10000+15)/16 = 625 buckets. Doubling from 256 gives 512, then 1024,
// so the peer hash gets 1024 buckets.
u32 CQVSocketProc::PeerHashBuckets(u32 uSlots)
{
    // Every table up to 4095 slots gets the same 256 buckets, however small it is.
    if (uSlots <= PEER_HASH_SMALL_MAX)
        return PEER_HASH_SMALL;
    // One bucket per 16 peers, rounded up, then up to a power of two.
    u32 uNeed = (uSlots + 15) / 16;
    // Doubling from a power of two keeps the count a power of two.
    u32 uCount = PEER_HASH_SMALL;
    while (uCount < uNeed)
        uCount <<= 1;
    return uCount;
}

// Maps a through code to a rank. SockPeerCheckThrough keeps the code with the smallest rank as the
// peer's, and the rank is what message 9 and GetPeerCnntAddr hand out. Code 0 ranks 128 and 0xFFFF
// ranks 256, so each listed nonzero code beats an unset one. An unlisted code falls to 1024,
// behind both.
u32 CQVSocketProc::GetThroughPrio(u32 uThrough)
{
    switch (uThrough) {
    case 12: return 1;
    case 13: case 36: return 2;
    case 4: case 32: return 8;
    case 5: return 16;
    case 6: return 17;
    case 7: return 18;
    case 8: return 24;
    case 24: return 32;
    case 14: case 15: case 16: case 40: case 41: case 42: return 48;
    case 0: return 128;
    case 0xFFFF: return 256;
    default: return 1024;
    }
}

// Gives 0 for IPv4, 1 for IPv6 and 4 for anything else. The result is stored in a peer's uMainDriv
// or uAltDriv, and SockPeerAssistMainGet treats any value above 1 as having no usable IP version.
u32 CQVSocketProc::GetAddrDrivType(const QV_ADDR_S& Addr)
{
    u32 uVer = qvAddrIPVer(&Addr);
    if (uVer == QV_ADDR_VER_IPV4)
        return 0;
    if (uVer == QV_ADDR_VER_IPV6)
        return 1;
    return 4;
}

// Ranks an address for SockPeerCnntAddrSort, where lower goes first. The ranks are 0 for loopback,
// 1 for non-public IPv4 or link/site-local IPv6, 3 for AddrMain itself, 4 for any other address,
// and 255 for an address with no IP version. Rank 2 is never returned.
u32 CQVSocketProc::GetAddrPrio(const QV_ADDR_S& Addr, const QV_ADDR_S& AddrMain)
{
    u32 uVer = qvAddrIPVer(&Addr);
    if (uVer == QV_ADDR_VER_NONE)
        return 255;
    if (uVer == QV_ADDR_VER_IPV4) {
        // The IPv4 address sits in uAddr[3] in network order. After ntohl its first byte is the
        // top eight bits, so any 127.x.x.x gives rank 0.
        u32 uHost = ntohl(Addr.uAddr[3]);
        if ((uHost >> 24) == 127)
            return 0;
        if (!qvIsPubAddr(Addr.uAddr[3]))
            return 1;
    } else {
        // ::1, with three zero words and the last equal to 1 in network order.
        if (!Addr.uAddr[0] && !Addr.uAddr[1] && !Addr.uAddr[2] && Addr.uAddr[3] == htonl(1))
            return 0;
        // Example: fe80:: has first word 0xfe800000, and shifted right by 22 that is 0x3fa, equal
        // to 0xfe80>>6. Any fec0:: address likewise gives 0x3fb. Both get rank 1.
        u32 uTop = ntohl(Addr.uAddr[0]) >> 22;   // first 10 bits
        if (uTop == (0xfe80u >> 6) || uTop == (0xfec0u >> 6))
            return 1;
    }
    if (AddrEq(Addr, AddrMain))
        return 3;
    return 4;
}

// Gives 0 when the two addresses are equal and 1 otherwise, the same convention
// SockPeerCnntGetDrivParam uses.
u32 CQVSocketProc::HelperGetDrivParam(const QV_ADDR_S& A, const QV_ADDR_S& B)
{
    return AddrEq(A, B) ? 0 : 1;
}

// Tells whether a driver may carry a peer under its selection. Selection 0 allows any driver, 1
// only direct UDP over IPv4 or IPv6, and 2 relayed paths or TCP. Any other selection allows none.
// In server mode (m_uSide) every driver is allowed.
u32 CQVSocketProc::IsValidDrivType(u32 uSel, u32 uDrivType, u32 uRelayed) const
{
    if (m_uSide)
        return 1;
    switch (uSel) {
    case 0: return 1;
    case 1: return (uDrivType == QV_SOCK_DRIV_UDP4 || uDrivType == QV_SOCK_DRIV_UDP6) && !uRelayed;
    case 2: return uRelayed || uDrivType == QV_SOCK_DRIV_TCP;
    default: return 0;
    }
}

// Peer table.

u32 CQVSocketProc::SockPeerHash(const QV_ADDR_S& Addr) const
{
    // Sums the four address words and the port, wrapping in u32. The sum only picks a bucket;
    // SockPeerSearch settles collisions by comparing the full address.
    return Addr.uAddr[0] + Addr.uAddr[1] + Addr.uAddr[2] + Addr.uAddr[3] + Addr.uPort;
}

// Builds the peer hash, both driver-address hashes and the slot array, cleaning the earlier ones
// up when a later step fails. A count of 0 or above 0xFFFF is refused because PeerByHandle reads
// the slot index from the handle's upper 16 bits.
u32 CQVSocketProc::SockPeerInit(u32 uSlots)
{
    if (!uSlots || uSlots > 0xFFFF)
        return 0;
    if (!m_PeerHash.Init(PeerHashBuckets(uSlots)))
        return 0;
    if (!SockDrivAddrHashInit(uSlots)) {
        m_PeerHash.Clean();
        return 0;
    }
    m_lpPeer = new (std::nothrow) SOCK_PEER_S[uSlots];
    if (!m_lpPeer) {
        m_PeerHash.Clean();
        m_DrivAddrHash.Clean();
        m_DrivCookieHash.Clean();
        return 0;
    }
    m_uPeerMax = uSlots;
    m_PeerFree.Reset();
    m_PeerUsed.Reset();
    m_Cnnt.Reset();
    for (u32 i = 0; i < uSlots; i++) {
        SOCK_PEER_S* p = &m_lpPeer[i];
        // The whole slot is zeroed, list and hash links included, before the free list takes it.
        memset(static_cast<void*>(p), 0, sizeof(*p));
        p->uIndex = i;
        // The slot's first cookie. SockPeerAlloc and SockPeerFree pass the old cookie to
        // qvGetCookieShort to get the next one, so handles issued earlier for this slot stop
        // matching.
        p->usCookie = qvGetCookieShort(0);
        p->uMainDriv = QV_SOCK_DRIV_NONE;
        p->uAltDriv = QV_SOCK_DRIV_NONE;
        m_PeerFree.PushTail(p);
    }
    return 1;
}

// Tears down every slot whatever its state. It unhooks hashed peers, deletes each connection
// address, frees the array and empties the free, used and connect lists.
void CQVSocketProc::SockPeerFreeAll()
{
    if (!m_lpPeer)
        return;
    for (u32 i = 0; i < m_uPeerMax; i++) {
        SOCK_PEER_S* p = &m_lpPeer[i];
        if (p->Hash.pBucket)
            m_PeerHash.Remove(&p->Hash);
        // Connection addresses come from new in SockPeerCnntAddrAdd, so each is deleted before the
        // array that holds their list heads goes.
        CNNT_ADDR_S* a = p->Addrs.Head();
        while (a) {
            CNNT_ADDR_S* n = ADDR_LIST::Next(a);
            delete a;
            a = n;
        }
    }
    delete[] m_lpPeer;
    m_lpPeer = nullptr;
    m_uPeerMax = 0;
    m_PeerFree.Reset();
    m_PeerUsed.Reset();
    m_Cnnt.Reset();
}

// A handle is the slot index shifted left by 16, or-ed with the cookie. It resolves only while the
// slot is on the used list and its cookie still matches. Example: 0x0003ABCD names slot 3 with
// cookie 0xABCD, and gives nullptr once slot 3 has been freed, because freeing advances the
// cookie.
CQVSocketProc::SOCK_PEER_S* CQVSocketProc::PeerByHandle(u32 uHandle)
{
    u32 uIndex = uHandle >> 16;
    if (!m_lpPeer || uIndex >= m_uPeerMax)
        return nullptr;
    SOCK_PEER_S* p = &m_lpPeer[uIndex];
    if (!m_PeerUsed.Contains(p) || p->usCookie != (u16)(uHandle & 0xFFFF))
        return nullptr;
    return p;
}

// Runs lpfnDo on the peer of uHandle with the process lock held; 1 when there is such a peer.
template <class F>
u32 CQVSocketProc::WithPeer(u32 uHandle, F lpfnDo)
{
    if (!m_uInit || !Lock())
        return 0;
    SOCK_PEER_S* p = PeerByHandle(uHandle);
    if (p)
        lpfnDo(p);
    Unlock();
    // The result says whether the handle named a peer, not anything lpfnDo decided.
    return p ? 1 : 0;
}

// Finds the peer by its main address. The hash narrows the candidates, and AddrEq on AddrMain
// picks the one.
u32 CQVSocketProc::SockPeerSearch(const QV_ADDR_S& Addr)
{
    if (!m_lpPeer)
        return QV_SOCKPROC_PEER_NONE;
    SOCK_PEER_S* p = m_PeerHash.Find<SOCK_PEER_S>(SockPeerHash(Addr),
                                                  [&](SOCK_PEER_S* q) { return AddrEq(q->AddrMain, Addr); });
    return p ? p->uIndex : QV_SOCKPROC_PEER_NONE;
}

// Takes the head of the free list and gives QV_SOCKPROC_PEER_NONE when every slot is in use.
u32 CQVSocketProc::SockPeerAlloc(const QV_ADDR_S& AddrMain, u32 uSockID)
{
    SOCK_PEER_S* p = m_PeerFree.PopHead();
    if (!p)
        return QV_SOCKPROC_PEER_NONE;
    u32 uIndex = p->uIndex;
    // The next cookie is derived before the memset wipes the old one, so old handles of this slot
    // cannot match the new peer.
    u16 usCookie = qvGetCookieShort(p->usCookie);
    memset(static_cast<void*>(p), 0, sizeof(*p));
    p->uIndex = uIndex;
    p->usCookie = usCookie;
    p->uHandle = (uIndex << 16) | usCookie;
    p->uSockID = uSockID;
    p->uRecvTick = m_uTick;
    p->uTryTick = m_uTick;
    p->uRelayTryTick = m_uTick;
    p->AddrMain = AddrMain;
    p->uAltDriv = QV_SOCK_DRIV_NONE;
    // In server mode the peer counts as having paths from the start, and its receive path is
    // stamped with the current tick.
    if (m_uSide) {
        p->uMainDriv = GetAddrDrivType(AddrMain);
        p->uStatus = QV_PEER_STA_PATHS;
        p->uRecvPath = m_uTick;
    } else {
        // The peer of the station in use rides the driver that brought our main address. Any other
        // peer gets the value derived from its address's IP version.
        if (m_uStaIndex != 0xFFFF && ThisStaIsStation(AddrMain) == 2)
            p->uMainDriv = m_uMainDriv;
        else
            p->uMainDriv = GetAddrDrivType(AddrMain);
        // An address the LAN driver already knows marks the peer LAN, and message 8 is posted with
        // its socket id.
        if (m_DrivLAN.PrivIsAddrExist(&AddrMain)) {
            p->uStatus |= QV_PEER_STA_LAN;
            PostMessage(8, uSockID, 0, 0);
        }
    }
    // The peer is hashed under AddrMain, so AddrMain must stay fixed while the slot is in use or
    // SockPeerSearch will miss it.
    m_PeerHash.Add(&p->Hash, p, SockPeerHash(AddrMain));
    m_PeerUsed.PushTail(p);
    return uIndex;
}

// m_Cnnt holds peers still being connected. SockConnectTry walks it and removes a peer when
// SockConnectPeer reports it done.
void CQVSocketProc::CnntListAdd(SOCK_PEER_S* p)
{
    m_Cnnt.PushTail(p);   // refused, leaving the order alone, when already on the list
}

void CQVSocketProc::CnntListRemove(SOCK_PEER_S* p)
{
    m_Cnnt.Remove(p);
}

// A slot that is not on the used list is ignored, so freeing the same index twice does nothing the
// second time.
void CQVSocketProc::SockPeerFree(u32 uIndex)
{
    SOCK_PEER_S* p = &m_lpPeer[uIndex];
    if (!m_PeerUsed.Contains(p))
        return;
    // Unhashed first, so no search finds the peer while it is being torn down.
    m_PeerHash.Remove(&p->Hash);
    SockPeerReset(uIndex, 0);
    // Server-mode peers keep addresses too when a driver reported them.
    SockPeerCnntAddrClean(uIndex, QV_SOCK_DRIV_NONE);
    // What it taught us stays, with nobody to answer for it; the sweep ages it.
    while (DRIV_ADDR_S* d = p->Taught.PopHead())
        d->uPeer = QV_SOCKPROC_PEER_NONE;
    // A new cookie and a zero uHandle make every handle issued for this slot stale before the slot
    // goes back to the free list.
    p->usCookie = qvGetCookieShort(p->usCookie);
    p->uHandle = 0;
    CnntListRemove(p);
    m_PeerUsed.Remove(p);
    m_PeerFree.PushTail(p);
}

// Tells whether any peer other than uExcept is working over TCP or asking for the relay.
// SockPeerReset keeps the TCP driver on while one is.
u32 CQVSocketProc::SockPeerRelayUsing(u32 uExcept)
{
    for (SOCK_PEER_S* p = m_PeerUsed.Head(); p; p = PEER_LIST::Next(p))
        if (p->uIndex != uExcept && (p->uStatus & (QV_PEER_STA_TCPWORK | QV_PEER_STA_RELAY)))
            return 1;
    return 0;
}

// Drops a peer back to unconnected. It leaves the connect list, its status and through code are
// cleared, its enum cursor is deleted, its control state restarts and every connection address is
// deleted. In server mode nothing is done.
void CQVSocketProc::SockPeerReset(u32 uIndex, u32 uKeepRelay)
{
    if (m_uSide)
        return;
    SOCK_PEER_S* p = &m_lpPeer[uIndex];
    CnntListRemove(p);
    // The TCP driver goes off only when this peer was working over TCP, no other peer needs it,
    // and the caller did not ask to keep it. SockPeerOptDrivSel passes 1 to keep it.
    if (!uKeepRelay && (p->uStatus & QV_PEER_STA_TCPWORK) && !SockPeerRelayUsing(uIndex))
        TcpDrivOff();
    p->uStatus = 0;
    p->uSilentTick = 0;
    p->uRecvTick = m_uTick;
    p->uThrough = 0;
    SockDrivEnumDelete(p->AddrMain);
    SockPeerCnntCtlReset(uIndex);
    SockPeerCnntAddrClean(uIndex, QV_SOCK_DRIV_NONE);
}

// The peer is reachable without the relay: a relay attempt starts over, and the kick and try
// counts with it.
void CQVSocketProc::SockPeerHeardDirect(SOCK_PEER_S* p)
{
    // Only a peer already marked direct restarts its relay retry timing. The relay request flag,
    // the kick interval and the try count are cleared in every case.
    if (p->uStatus & QV_PEER_STA_DIRECT) {
        p->uRelayTryTick = m_uTick;
        p->uRelayIntv = 0;
    }
    p->uStatus &= ~QV_PEER_STA_RELAY;
    p->uRecvTick = m_uTick;
    p->uKickIntv = 0;
    p->uTryCount = 0;
}

// Puts the peer's connection attempt back at its start. With m_uTryTimeout at zero, a peer that is
// not a station of the list asks for the relay at once.
void CQVSocketProc::SockPeerCnntCtlReset(u32 uIndex)
{
    SOCK_PEER_S* p = &m_lpPeer[uIndex];
    if (m_uTryTimeout == 0 && !ThisStaIsStation(p->AddrMain))
        p->uStatus |= QV_PEER_STA_RELAY;
    p->uTryTick = m_uTick;
    p->uTryCount = 0;
    p->uKickTime = 0;
    p->uKickIntv = 0;
    p->uRelayTryTick = m_uTick;
    p->uEnumCookie = 0;
    // In server mode the receive path is stamped with the current tick. In client mode it is
    // cleared together with the multipath ticks.
    if (m_uSide) {
        p->uRecvPath = m_uTick;
    } else {
        p->uRecvPath = 0;
        p->uMPChangeTick = 0;
        p->uMPOnTick = 0;
    }
}

// Takes an alternative address for the peer from the assist backlog and ignores an empty one. Its
// driver value is derived from the alternative's IP version, which SockPeerAssistMainGet later
// matches against.
u32 CQVSocketProc::SockPeerAssistGetBacklog(u32 uIndex)
{
    SOCK_PEER_S* p = &m_lpPeer[uIndex];
    QV_ADDR_S Flagged;
    memset(&Flagged, 0, sizeof(Flagged));
    if (!AssistBacklogGet(p->AddrMain, &Flagged) || AddrEmpty(Flagged))
        return 0;
    p->AddrAlt = Flagged;
    p->uAltDriv = GetAddrDrivType(Flagged);
    return 1;
}

// Finds or allocates the peer for AddrMain and returns its handle, or 0 on failure. A peer already
// direct, relayed or on the LAN keeps its paths. Otherwise its control state restarts and it is
// seeded: the peer of the station in use gets a working record on the main driver at once, and any
// other peer replays the connect backlog queued for its address.
u32 CQVSocketProc::Add(const QV_ADDR_S& AddrMain, u32 uSockID)
{
    if (!m_uInit || !Lock())
        return 0;
    u32 uIndex = SockPeerSearch(AddrMain);
    if (uIndex == QV_SOCKPROC_PEER_NONE)
        uIndex = SockPeerAlloc(AddrMain, uSockID);
    if (uIndex == QV_SOCKPROC_PEER_NONE) {
        Unlock();
        return 0;
    }
    SOCK_PEER_S* p = &m_lpPeer[uIndex];
    p->uSockID = uSockID;
    // ThisStaIsStation returns 2 only for the station in use. m_uStaIndex 0xFFFF means no station
    // has been chosen yet.
    u32 uStation = (m_uStaIndex != 0xFFFF && ThisStaIsStation(AddrMain) == 2);
    if (uStation) {
        // The station's peer always takes selection 0, any driver, whatever m_uDrivSelDef says.
        p->uDrivSel = 0;
    } else {
        SockPeerAssistGetBacklog(uIndex);
        p->uDrivSel = m_uDrivSelDef;
        // Default selection 2 means relay only, so the peer asks for the relay from the start.
        if (m_uDrivSelDef == 2)
            p->uStatus |= QV_PEER_STA_RELAY;
    }
    u32 uHandle = p->uHandle;
    if (!m_uSide && !(p->uStatus & (QV_PEER_STA_DIRECT | QV_PEER_STA_RELAYED | QV_PEER_STA_LAN))) {
        SockPeerCnntCtlReset(uIndex);
        if (uStation) {
            CNNT_ADDR_S* a = SockPeerCnntAddrSearch(uIndex, AddrMain);
            if (!a) {
                // The station's peer keeps a single connection address: all others are deleted
                // before its main address is added.
                SockPeerCnntAddrClean(uIndex, QV_SOCK_DRIV_NONE);
                a = SockPeerCnntAddrAdd(uIndex, AddrMain);
                if (!a)
                    qvLogOut(0, "SocketProc: SockPeerCnntSetPxy. CnntAddrAdd failed");
            }
            if (a) {
                a->uRecvTick = m_uTick;
                // Without a main driver yet, the address only gets its receive tick and no working
                // record.
                if (m_uMainDriv < QV_SOCK_DRIV_MAX) {
                    CnntAddrDrivStaReset(a, QV_SOCK_DRIV_NONE);
                    CnntAddrDrivTypeSet(uIndex, a, m_uMainDriv, &m_AddrMain, 0);
                    a->Driv[m_uMainDriv].uFlags |= REC_WORK;
                    SockPeerCnntAddrSort(uIndex, a, 1);
                }
                SockPeerHeardDirect(p);
                SockPeerCnntStatusMaskUpdate(uIndex);
                SockPeerCheckThrough(uIndex, AddrMain, 0);
            }
        } else {
            QV_ADDR_S Source, Tunnels[QV_SOCK_DRIV_MAX];
            u32 uFlags = 0, uTunFlags[QV_SOCK_DRIV_MAX];
            // Each backlog entry gives a source address, mask flags and, per driver, a local
            // tunnel address with flags. Bit 1 marks a working tunnel and REC_RELAYED marks a
            // relayed one.
            while (CnntBacklogPop(AddrMain, &Source, &uFlags, Tunnels, uTunFlags)) {
                // Any relayed tunnel in the entry sets QV_PEER_STA_TCP on the peer.
                for (u32 d = 0; d < QV_SOCK_DRIV_MAX; d++)
                    if (uTunFlags[d] & REC_RELAYED)
                        p->uStatus |= QV_PEER_STA_TCP;
                CNNT_ADDR_S* a = SockPeerCnntAddrSearch(uIndex, Source);
                if (!a)
                    a = SockPeerCnntAddrAdd(uIndex, Source);
                if (!a)
                    continue;
                a->uRecvTick = m_uTick;
                // Only mask bit 2 is copied from the backlog flags, set or cleared to match.
                SockPeerCnntAddrMaskSet(a, 0x2, uFlags & 0x2);
                // Only drivers whose tunnel flag has bit 1 get a record and a send. The other
                // drivers of the address are left as they were.
                for (u32 d = 0; d < QV_SOCK_DRIV_MAX; d++) {
                    if (!(uTunFlags[d] & 0x1))
                        continue;
                    CnntAddrDrivTypeSet(uIndex, a, d, &Tunnels[d], uTunFlags[d] & REC_RELAYED);
                    SockCnntSendDrivType(uIndex, a, d);
                }
                SockPeerCnntAddrSort(uIndex, a, 1);
                SockPeerCheckThrough(uIndex, Source, 0);
            }
        }
        // A peer that already has a proxy address gets message 1 posted, with the main address's
        // driver unset.
        if (!AddrEmpty(p->AddrPxy4) || !AddrEmpty(p->AddrPxy6))
            PostMessage(1, uHandle, QV_SOCK_DRIV_NONE, 1);
    }
    Unlock();
    return uHandle;
}

// Frees the peer of a valid handle. An unknown or stale handle returns 0 and changes nothing.
u32 CQVSocketProc::Delete(u32 uHandle)
{
    return WithPeer(uHandle, [&](SOCK_PEER_S* p) { SockPeerFree(p->uIndex); });
}

// The handle is returned, and uSockID set, only when some peer has this main address. Otherwise
// the result is 0 and uSockID is left untouched.
u32 CQVSocketProc::Search(const QV_ADDR_S& Addr, u32& uSockID)
{
    if (!m_uInit || !Lock())
        return 0;
    u32 uIndex = SockPeerSearch(Addr);
    u32 uHandle = 0;
    if (uIndex != QV_SOCKPROC_PEER_NONE) {
        uHandle = m_lpPeer[uIndex].uHandle;
        uSockID = m_lpPeer[uIndex].uSockID;
    }
    Unlock();
    return uHandle;
}

u32 CQVSocketProc::SetPeerParam(u32 uHandle, u32 uSockID)
{
    return WithPeer(uHandle, [&](SOCK_PEER_S* p) { p->uSockID = uSockID; });
}

u32 CQVSocketProc::GetPeerAddr(u32 uHandle, QV_ADDR_S* lpAddr)
{
    if (!lpAddr)
        return 0;
    return WithPeer(uHandle, [&](SOCK_PEER_S* p) { *lpAddr = p->AddrMain; });
}

// Reports 1 for a peer marked LAN and 0 otherwise, in *lpuOut.
u32 CQVSocketProc::GetPeerInfo(u32 uHandle, u32* lpuOut)
{
    if (!lpuOut)
        return 0;
    return WithPeer(uHandle, [&](SOCK_PEER_S* p) { *lpuOut = (p->uStatus & QV_PEER_STA_LAN) ? 1 : 0; });
}

// Copies up to uMax connection ids with their through ranks, in list order. SockPeerCnntAddrSort
// keeps working addresses ahead of trying ones. Server mode reports nothing.
u32 CQVSocketProc::GetPeerCnntAddr(u32 uHandle, QV_SOCK_CNNT_ADDR_S* lpOut, u32 uMax)
{
    if (!lpOut || m_uSide || !m_uInit || !Lock())
        return 0;
    u32 uCount = 0;
    SOCK_PEER_S* p = PeerByHandle(uHandle);
    if (p) {
        for (CNNT_ADDR_S* a = p->Addrs.Head(); a && uCount < uMax; a = ADDR_LIST::Next(a)) {
            lpOut[uCount].uCnntID = a->uCnntID;
            lpOut[uCount].uThrough = GetThroughPrio(a->uThrough);
            uCount++;
        }
    }
    Unlock();
    return uCount;
}

// Changing the selection restarts the peer: a delete is sent for each connection address, the peer
// is reset with the TCP driver kept, and message 1 is posted to connect anew. The station's own
// peer and an unchanged selection return 1 without change.
u32 CQVSocketProc::SockPeerOptDrivSel(u32 uIndex, u32 uSel)
{
    SOCK_PEER_S* p = &m_lpPeer[uIndex];
    char szAddr[QV_ADDR_STR_SIZE];
    qvLogOut(1, "SocketProc: SockPeerOptDrivSel, AddrMain=%s, uDrivSelOld=%u, uDrivSel=%u",
             AddrText(p->AddrMain, szAddr), p->uDrivSel, uSel);
    // The peer of the station in use stays on selection 0.
    if (m_uStaIndex != 0xFFFF && ThisStaIsStation(p->AddrMain) == 2)
        return 1;
    if (p->uDrivSel == uSel)
        return 1;
    p->uDrivSel = uSel;
    for (CNNT_ADDR_S* a = p->Addrs.Head(); a; a = ADDR_LIST::Next(a))
        SockCnntDeleteSend(uIndex, a, QV_SOCK_DRIV_NONE);
    // uKeepRelay 1 keeps the TCP driver on while the peer starts over.
    SockPeerReset(uIndex, 1);
    if (uSel == 2)
        p->uStatus |= QV_PEER_STA_RELAY;
    PostMessage(1, p->uHandle, QV_SOCK_DRIV_NONE, 1);
    return 1;
}

// Option 0 sets the driver selection and option 1 the multipath value. Both are parsed as whole
// decimal numbers. Server mode accepts any option with no effect, and client mode refuses options
// above 1 or a null value.
u32 CQVSocketProc::SetPeerOption(u32 uHandle, u32 uOption, const char* lpszValue)
{
    if (!m_uInit || !Lock())
        return 0;
    u32 uRes = 0;
    SOCK_PEER_S* p = PeerByHandle(uHandle);
    if (p) {
        if (m_uSide) {
            uRes = 1;
        } else if (uOption <= 1 && lpszValue) {
            char* lpszEnd = nullptr;
            unsigned long uValue = strtoul(lpszValue, &lpszEnd, 10);
            // Refuses text with nothing parsed, trailing characters such as "2x", or values above
            // 32 bits.
            if (lpszEnd == lpszValue || *lpszEnd != 0 || uValue > 0xFFFFFFFFul) {
                uRes = 0;
            } else if (uOption == 0) {
                // Selections are 0 any, 1 UDP only, 2 relay only; any other value would let
                // no driver carry the peer at all.
                uRes = uValue <= 2 ? SockPeerOptDrivSel(p->uIndex, (u32)uValue) : 0;
            } else {
                p->uMultiPath = (u32)uValue;
                uRes = 1;
            }
        }
    }
    Unlock();
    return uRes;
}

// A null pointer leaves that proxy as it is.
u32 CQVSocketProc::SetPeerProxy(u32 uHandle, const QV_ADDR_S* lpProxy4, const QV_ADDR_S* lpProxy6)
{
    if (!m_uInit || !Lock())
        return 0;
    SOCK_PEER_S* p = PeerByHandle(uHandle);
    if (!p) {
        Unlock();
        return 0;
    }
    u32 uChanged = 0;
    if (lpProxy4 && !AddrEq(*lpProxy4, p->AddrPxy4)) {
        p->AddrPxy4 = *lpProxy4;
        uChanged = 1;
    }
    if (lpProxy6 && !AddrEq(*lpProxy6, p->AddrPxy6)) {
        p->AddrPxy6 = *lpProxy6;
        uChanged = 1;
    }
    // Connection control restarts when a proxy changed or the peer has neither a direct nor a
    // relayed path yet. Message 1 is posted only while a station and our main address are known.
    if (uChanged || !(p->uStatus & (QV_PEER_STA_DIRECT | QV_PEER_STA_RELAYED))) {
        SockPeerCnntCtlReset(p->uIndex);
        if (ThisStaMainValid())
            PostMessage(1, p->uHandle, QV_SOCK_DRIV_NONE, 1);
    }
    char sz4[QV_ADDR_STR_SIZE], sz6[QV_ADDR_STR_SIZE];
    qvLogOut(1, "SocketProc: SetPeerProxy: uInd=%u, szAddrPxy=%s, szAddrPxy6=%s", p->uIndex,
             AddrText(p->AddrPxy4, sz4), AddrText(p->AddrPxy6, sz6));
    Unlock();
    return 1;
}

// Tells whether any driver address, of any driver type, equals the given address, by a walk of the
// whole list.
u32 CQVSocketProc::CheckDrivAddr(const QV_ADDR_S* lpAddr)
{
    if (!lpAddr || !m_uInit || !Lock())
        return 0;
    u32 uRes = 0;
    for (DRIV_ADDR_S* d = m_DrivAddr.Head(); d; d = m_DrivAddr.Next(d))
        if (AddrEq(d->Addr, *lpAddr)) {
            uRes = 1;
            break;
        }
    Unlock();
    return uRes;
}

// Connection addresses.

CQVSocketProc::CNNT_ADDR_S* CQVSocketProc::SockPeerCnntAddrAdd(u32 uIndex, const QV_ADDR_S& Addr)
{
    // A connection id holds a slot number from 1 to QV_SOCKPROC_CNNT_MAX in its upper 16 bits and
    // a cookie unique among the peer's addresses in the lower 16.
    SOCK_PEER_S* p = &m_lpPeer[uIndex];
    // Slot numbers in use are bits of a u32, so the slot numbers must stay below 32.
    u32 uUsed = 0;   // bit n: id n taken
    for (CNNT_ADDR_S* a = p->Addrs.Head(); a; a = ADDR_LIST::Next(a))
        uUsed |= 1u << (a->uCnntID >> 16);
    u32 uID = 0;
    // Takes the lowest free slot number from 1 up; 0 is never handed out.
    for (u32 i = 1; i <= QV_SOCKPROC_CNNT_MAX; i++)
        if (!(uUsed & (1u << i))) {
            uID = i;
            break;
        }
    if (!uID) {
        // All ids in use: recycle the stalest trying address, else the connected one
        // heard from least recently.
        CNNT_ADDR_S* lpOld = nullptr;
        u32 uAge = 0;
        // A CnntAddrDrivStaGet of 0 means no working driver. Such an address is still trying and
        // is aged from its uSendTick, so the one asked longest ago goes first.
        for (CNNT_ADDR_S* a = p->Addrs.Head(); a; a = ADDR_LIST::Next(a))
            if (!CnntAddrDrivStaGet(a) && (!lpOld || m_uTick - a->uSendTick > uAge)) {
                lpOld = a;
                uAge = m_uTick - a->uSendTick;
            }
        char szAddr[QV_ADDR_STR_SIZE];
        if (lpOld) {
            qvLogOut(1, "SocketProc: SockPeerCnntAddrAdd, Recycle trying, uInd=%u, uCnntID=%u, szAddr=%s", uIndex,
                     lpOld->uCnntID >> 16, AddrText(lpOld->Addr, szAddr));
        } else {
            for (CNNT_ADDR_S* a = p->Addrs.Head(); a; a = ADDR_LIST::Next(a))
                if (!lpOld || m_uTick - a->uRecvTick > uAge) {
                    lpOld = a;
                    uAge = m_uTick - a->uRecvTick;
                }
            if (lpOld)
                qvLogOut(1, "SocketProc: SockPeerCnntAddrAdd, Recycle cnnted, uInd=%u, uCnntID=%u, szAddr=%s",
                         uIndex, lpOld->uCnntID >> 16, AddrText(lpOld->Addr, szAddr));
        }
        if (!lpOld) {
            qvLogOut(1, "SocketProc: SockPeerCnntAddrAdd, CnntAddr full, uInd=%u", uIndex);
            return nullptr;
        }
        uID = lpOld->uCnntID >> 16;
        // The recycled address gives up its slot number. Deleting it also takes it off its drivers
        // and posts message 10.
        SockPeerCnntAddrDelete(uIndex, lpOld);
    }
    CNNT_ADDR_S* a = new (std::nothrow) CNNT_ADDR_S;
    if (!a)
        return nullptr;
    memset(static_cast<void*>(a), 0, sizeof(*a));
    u16 usCookie = qvGetCookieShort(0);
    // Steps the cookie by one, skipping 0, until no other address of the peer holds it. Example: a
    // draw of 0xFFFF that is taken wraps to 1.
    for (;;) {
        CNNT_ADDR_S* b = p->Addrs.Head();
        while (b && (u16)(b->uCnntID & 0xFFFF) != usCookie)
            b = ADDR_LIST::Next(b);
        if (!b)
            break;
        usCookie++;
        if (!usCookie)
            usCookie = 1;
    }
    a->uCnntID = (uID << 16) | usCookie;
    a->uSendTick = m_uTick;
    a->Addr = Addr;
    // uExtra carries flags, not address bits (SockPeerCnntAddrUpdateAndReq reads bit 1 as
    // relayed), so the stored address has it cleared.
    a->Addr.uExtra = 0;
    p->Addrs.PushTail(a);
    return a;
}

// Removes the address from each driver where it works, tells the socket layer with message 10,
// then unlinks and frees it.
void CQVSocketProc::SockPeerCnntAddrDelete(u32 uIndex, CNNT_ADDR_S* a)
{
    SOCK_PEER_S* p = &m_lpPeer[uIndex];
    for (u32 d = 0; d < QV_SOCK_DRIV_MAX; d++)
        if (a->Driv[d].uFlags & REC_WORK)
            m_lpDriv[d]->Delete(p->uHandle, &a->Addr);
    PostMessage(10, p->uSockID, a->uCnntID, 0);
    // In client mode a receive path pointing at this address is cleared. Server mode keeps its
    // stamp.
    if (p->uRecvPath == a->uCnntID && !m_uSide)
        p->uRecvPath = 0;
    p->Addrs.Remove(a);
    delete a;
}

// A driver type at or above QV_SOCK_DRIV_MAX deletes every address. A real type clears only that
// driver's record and deletes the addresses left with no working driver.
void CQVSocketProc::SockPeerCnntAddrClean(u32 uIndex, u32 uDrivType)
{
    SOCK_PEER_S* p = &m_lpPeer[uIndex];
    CNNT_ADDR_S* a = p->Addrs.Head();
    while (a) {
        // The next address is read first because the current one may be freed.
        CNNT_ADDR_S* n = ADDR_LIST::Next(a);
        if (uDrivType >= QV_SOCK_DRIV_MAX) {
            SockPeerCnntAddrDelete(uIndex, a);
        } else {
            if (a->Driv[uDrivType].uFlags & REC_WORK)
                m_lpDriv[uDrivType]->Delete(p->uHandle, &a->Addr);
            memset(&a->Driv[uDrivType], 0, sizeof(a->Driv[uDrivType]));
            u32 uAny = 0;
            for (u32 d = 0; d < QV_SOCK_DRIV_MAX; d++)
                uAny |= a->Driv[d].uFlags & REC_WORK;
            if (!uAny)
                SockPeerCnntAddrDelete(uIndex, a);
        }
        a = n;
    }
}

CQVSocketProc::CNNT_ADDR_S* CQVSocketProc::SockPeerCnntAddrSearch(u32 uIndex, const QV_ADDR_S& Addr)
{
    for (CNNT_ADDR_S* a = m_lpPeer[uIndex].Addrs.Head(); a; a = ADDR_LIST::Next(a))
        if (AddrEq(a->Addr, Addr))
            return a;
    return nullptr;
}

CQVSocketProc::CNNT_ADDR_S* CQVSocketProc::SockPeerCnntAddrSearchByCnntID(u32 uIndex, u32 uCnntID)
{
    for (CNNT_ADDR_S* a = m_lpPeer[uIndex].Addrs.Head(); a; a = ADDR_LIST::Next(a))
        if (a->uCnntID == uCnntID)
            return a;
    return nullptr;
}

// Walks every used peer and each of its addresses, matching only working records of that driver.
// When lpuIndex is given it receives the owning peer.
CQVSocketProc::CNNT_ADDR_S* CQVSocketProc::SockPeerCnntAddrSearchByDrivCookie(u32 uDrivType, u32 uCookie,
                                                                                 u32* lpuIndex)
{
    if (uDrivType >= QV_SOCK_DRIV_MAX)
        return nullptr;
    for (SOCK_PEER_S* p = m_PeerUsed.Head(); p; p = PEER_LIST::Next(p))
        for (CNNT_ADDR_S* a = p->Addrs.Head(); a; a = ADDR_LIST::Next(a))
            if ((a->Driv[uDrivType].uFlags & REC_WORK) && a->Driv[uDrivType].uCookie == uCookie) {
                if (lpuIndex)
                    *lpuIndex = p->uIndex;
                return a;
            }
    return nullptr;
}

// Bit 1 is a direct path (direct UDP or LAN) and bit 2 a relayed one (relayed UDP or TCP), so 0 is
// trying, 1 direct, 2 relayed only and 3 both. Only one UDP record counts: the IPv4 one when it
// works, else the IPv6 one.
u32 CQVSocketProc::CnntAddrDrivStaGet(const CNNT_ADDR_S* a)
{
    const DRIV_REC_S& Udp = (a->Driv[QV_SOCK_DRIV_UDP4].uFlags & REC_WORK) ? a->Driv[QV_SOCK_DRIV_UDP4]
                                                                            : a->Driv[QV_SOCK_DRIV_UDP6];
    u32 uSta = 0;
    if (Udp.uFlags & REC_WORK)
        uSta |= (Udp.uFlags & REC_RELAYED) ? 2 : 1;
    if (a->Driv[QV_SOCK_DRIV_LAN].uFlags & REC_WORK)
        uSta |= 1;
    if (a->Driv[QV_SOCK_DRIV_TCP].uFlags & REC_WORK)
        uSta |= 2;
    return uSta;
}

void CQVSocketProc::CnntAddrDrivStaReset(CNNT_ADDR_S* a, u32 uDrivType)
{
    if (uDrivType >= QV_SOCK_DRIV_MAX)
        memset(a->Driv, 0, sizeof(a->Driv));
    else
        memset(&a->Driv[uDrivType], 0, sizeof(a->Driv[uDrivType]));
    // An address left with no working driver loses its mask bits as well.
    if (!CnntAddrDrivStaGet(a))
        a->uMask = 0;
}

// Clears working records whose masked driver address, found by cookie, no longer exists. For all
// drivers it checks the working UDP record (IPv4 first) and TCP. Returns 1 when anything was
// cleared, so the caller refreshes the peer's status.
u32 CQVSocketProc::CnntAddrDrivStaCheck(CNNT_ADDR_S* a, u32 uDrivType)
{
    u32 uList[2];
    u32 uCount = 0;
    if (uDrivType >= QV_SOCK_DRIV_MAX) {
        uList[uCount++] = (a->Driv[QV_SOCK_DRIV_UDP4].uFlags & REC_WORK) ? QV_SOCK_DRIV_UDP4 : QV_SOCK_DRIV_UDP6;
        uList[uCount++] = QV_SOCK_DRIV_TCP;
    } else {
        uList[uCount++] = uDrivType;
    }
    u32 uCleared = 0;
    for (u32 i = 0; i < uCount; i++) {
        DRIV_REC_S& r = a->Driv[uList[i]];
        // Records without a cookie or without REC_MASKED stay, even when no driver address backs
        // them.
        if ((r.uFlags & REC_WORK) && r.uCookie && (r.uFlags & REC_MASKED) && !SockDrivAddrSearchByCookie(r.uCookie)) {
            memset(&r, 0, sizeof(r));
            uCleared = 1;
        }
    }
    if (!CnntAddrDrivStaGet(a))
        a->uMask = 0;
    return uCleared;
}

// Fills one driver's record for the address. It stamps the tick, notes whether the local address
// is our main one and whether the path is relayed, and ties the record by cookie to lpLocal's
// driver address. That driver address is added, with mask 2 and taught by this peer, when it is
// new. REC_WORK is not set here; callers set it.
u32 CQVSocketProc::CnntAddrDrivTypeSet(u32 uIndex, CNNT_ADDR_S* a, u32 uDrivType, const QV_ADDR_S* lpLocal,
                                       u32 uRelayed)
{
    if (uDrivType >= QV_SOCK_DRIV_MAX)
        return 0;
    // UDP over IPv4 and over IPv6 exclude each other on one address, so filling one wipes the
    // other.
    if (uDrivType == QV_SOCK_DRIV_UDP4)
        memset(&a->Driv[QV_SOCK_DRIV_UDP6], 0, sizeof(DRIV_REC_S));
    else if (uDrivType == QV_SOCK_DRIV_UDP6)
        memset(&a->Driv[QV_SOCK_DRIV_UDP4], 0, sizeof(DRIV_REC_S));
    DRIV_REC_S& r = a->Driv[uDrivType];
    r.uFlags |= REC_FILLED;
    // With no main address yet, no record can be marked as our own main.
    if (lpLocal && !AddrEmpty(m_AddrMain) && AddrEq(*lpLocal, m_AddrMain))
        r.uFlags |= REC_OWNMAIN;
    else
        r.uFlags &= ~REC_OWNMAIN;
    if (uRelayed)
        r.uFlags |= REC_RELAYED;
    else
        r.uFlags &= ~REC_RELAYED;
    r.uTick = m_uTick;
    // Without a local address the record keeps whatever cookie it had.
    if (lpLocal && !AddrEmpty(*lpLocal)) {
        DRIV_ADDR_S* d = SockDrivAddrSearch(*lpLocal, uDrivType);
        if (!d)
            d = SockDrivAddrAdd(*lpLocal, uDrivType, 0x2, uIndex);
        if (d) {
            r.uCookie = d->uCookie;
            if (d->uMask & 3)
                r.uFlags |= REC_MASKED;
            else
                r.uFlags &= ~REC_MASKED;
        }
    }
    return 1;
}

// Moves the address within the peer's list. With uUp and a working path it moves toward the head,
// past addresses with no working path, past relayed-only ones when it has a direct path, and past
// ones of the same directness with a worse GetAddrPrio or, at equal rank, an older receive tick.
// Otherwise it moves toward the tail. Example: in the list relayed-only X, trying Y, then a direct
// a, a passes Y and X and becomes the head.
void CQVSocketProc::SockPeerCnntAddrSort(u32 uIndex, CNNT_ADDR_S* a, u32 uUp)
{
    SOCK_PEER_S* p = &m_lpPeer[uIndex];
    u32 uSta = CnntAddrDrivStaGet(a);
    CNNT_ADDR_S* lpBefore;   // a goes in front of it
    // A trying address, or a call without uUp, takes the tail-ward branch.
    if (uSta && uUp) {
        u32 uPrio = GetAddrPrio(a->Addr, m_AddrMain);
        CNNT_ADDR_S* lpAt = ADDR_LIST::Prev(a);   // a goes after lpAt
        while (lpAt) {
            u32 uAtSta = CnntAddrDrivStaGet(lpAt);
            bool bPass = false;
            if (!uAtSta)
                bPass = true;
            else if (uAtSta == 2 && (uSta & 1))
                bPass = true;
            else if (((uAtSta & 1) != 0) == ((uSta & 1) != 0)) {
                u32 uAtPrio = GetAddrPrio(lpAt->Addr, m_AddrMain);
                if (uAtPrio > uPrio)
                    bPass = true;
                else if (uAtPrio == uPrio && m_uTick - lpAt->uRecvTick > m_uTick - a->uRecvTick)
                    bPass = true;
            }
            if (!bPass)
                break;
            lpAt = ADDR_LIST::Prev(lpAt);
        }
        // The address already sits in its place, so nothing moves.
        if (lpAt == ADDR_LIST::Prev(a))
            return;
        lpBefore = lpAt ? ADDR_LIST::Next(lpAt) : p->Addrs.Head();
    } else {
        // Toward the tail: a working address passes every direct successor (and
        // relayed-only ones when it is relayed-only itself), a dead one every working one.
        lpBefore = ADDR_LIST::Next(a);
        while (lpBefore) {
            u32 uAtSta = CnntAddrDrivStaGet(lpBefore);
            bool bPass = uSta ? ((uAtSta & 1) || (uSta == 2 && uAtSta == 2)) : uAtSta != 0;
            if (!bPass)
                break;
            lpBefore = ADDR_LIST::Next(lpBefore);
        }
        if (lpBefore == ADDR_LIST::Next(a))
            return;
    }
    // Move a in front of lpBefore (to the tail when none).
    p->Addrs.Remove(a);
    p->Addrs.InsertAfter(lpBefore ? ADDR_LIST::Prev(lpBefore) : p->Addrs.Tail(), a);
}

// With uUp the connection id goes up as message 9 with its through rank; otherwise it goes down as
// message 10.
void CQVSocketProc::SockPeerCnntAddrReport(u32 uIndex, CNNT_ADDR_S* a, u32 uUp)
{
    SOCK_PEER_S* p = &m_lpPeer[uIndex];
    if (uUp)
        PostMessage(9, p->uSockID, a->uCnntID, GetThroughPrio(a->uThrough));
    else
        PostMessage(10, p->uSockID, a->uCnntID, 0);
}

// Rebuilds the path bits of the peer's status from its working records. Direct UDP sets the IPv4
// or IPv6 bit, relayed UDP the relayed-UDP bit, and working TCP the TCP-work bit. Returns 1 when
// the path bits changed.
u32 CQVSocketProc::SockPeerCnntStatusMaskUpdate(u32 uIndex)
{
    SOCK_PEER_S* p = &m_lpPeer[uIndex];
    u32 uBits = 0;
    u32 uTcp = 0;
    for (CNNT_ADDR_S* a = p->Addrs.Head(); a; a = ADDR_LIST::Next(a)) {
        for (u32 d = QV_SOCK_DRIV_UDP4; d <= QV_SOCK_DRIV_UDP6; d++) {
            const DRIV_REC_S& r = a->Driv[d];
            if (!(r.uFlags & REC_WORK))
                continue;
            if (r.uFlags & REC_RELAYED)
                uBits |= QV_PEER_STA_RELAYUDP;
            else
                uBits |= d == QV_SOCK_DRIV_UDP4 ? QV_PEER_STA_UDP4 : QV_PEER_STA_UDP6;
        }
        if (a->Driv[QV_SOCK_DRIV_TCP].uFlags & REC_WORK) {
            uBits |= QV_PEER_STA_TCPWORK;
            uTcp = 1;
        }
    }
    u32 uOld = p->uStatus & QV_PEER_STA_PATHS;
    p->uStatus = (p->uStatus & ~QV_PEER_STA_PATHS) | uBits;
    // A direct path ends the relay request, and a working TCP path ends the TCP request.
    if (uBits & QV_PEER_STA_DIRECT)
        p->uStatus &= ~QV_PEER_STA_RELAY;
    if (uTcp)
        p->uStatus &= ~QV_PEER_STA_TCP;
    return uOld != uBits ? 1 : 0;
}

// Gives the peer's main or alternative address whose stored driver value matches Addr's IP
// version. Returns 0 when Addr has no IP version or neither address matches.
u32 CQVSocketProc::SockPeerAssistMainGet(u32 uIndex, const QV_ADDR_S& Addr, QV_ADDR_S* lpOut)
{
    SOCK_PEER_S* p = &m_lpPeer[uIndex];
    u32 uVer = GetAddrDrivType(Addr);
    if (uVer > 1)
        return 0;
    if (p->uMainDriv == uVer && !AddrEmpty(p->AddrMain)) {
        *lpOut = p->AddrMain;
        return 1;
    }
    if (p->uAltDriv == uVer && !AddrEmpty(p->AddrAlt)) {
        *lpOut = p->AddrAlt;
        return 1;
    }
    return 0;
}

// Sets the through code of the address Addr, then the peer's code as the one with the smallest
// GetThroughPrio rank over all its addresses. Message 8 is posted when the peer's code changed or
// uForce is set. Nothing happens when Addr is not one of its addresses or has no working path.
void CQVSocketProc::SockPeerCheckThrough(u32 uIndex, const QV_ADDR_S& Addr, u32 uForce)
{
    SOCK_PEER_S* p = &m_lpPeer[uIndex];
    CNNT_ADDR_S* a = SockPeerCnntAddrSearch(uIndex, Addr);
    if (!a || !CnntAddrDrivStaGet(a))
        return;
    u32 uCode = 0;
    u32 uVer = qvAddrIPVer(&Addr);
    const DRIV_REC_S& R4 = a->Driv[QV_SOCK_DRIV_UDP4];
    const DRIV_REC_S& R6 = a->Driv[QV_SOCK_DRIV_UDP6];
    const DRIV_REC_S& RT = a->Driv[QV_SOCK_DRIV_TCP];
    // A non-public address gets 12 for IPv4 or 36 for IPv6 without asking any driver.
    if (!qvAddrIsPublic(&Addr)) {
        uCode = uVer == QV_ADDR_VER_IPV6 ? 36 : 12;
    } else {
        if ((R4.uFlags & REC_WORK) && !(R4.uFlags & REC_RELAYED)) {
            m_DrivUDP4.GetPeerInfo(p->uHandle, &Addr, &uCode, nullptr, nullptr, nullptr);
            // The UDP over IPv6 driver is asked only when the IPv4 one gives no code.
            if (!uCode)
                m_DrivUDP6.GetPeerInfo(p->uHandle, &Addr, &uCode, nullptr, nullptr, nullptr);
        }
        if (!uCode) {
            if (R4.uFlags & REC_WORK) {
                if (R4.uFlags & REC_RELAYED) {
                    uCode = 16;
                } else {
                    QV_ADDR_S Main = p->AddrMain;
                    SockPeerAssistMainGet(uIndex, Addr, &Main);
                    // 7 when Addr is the peer's main address, or its alternative of that version;
                    // 8 otherwise.
                    uCode = AddrEq(Addr, Main) ? 7 : 8;
                }
            } else if (R6.uFlags & REC_WORK) {
                uCode = (R6.uFlags & REC_RELAYED) ? 40 : 32;
            } else if (RT.uFlags & REC_WORK) {
                if (uVer == QV_ADDR_VER_IPV4)
                    uCode = 16;
                else if (uVer == QV_ADDR_VER_IPV6)
                    uCode = 40;
                else
                    qvLogOut(3, "SocketProc: SockPeerCheckThrough: uInd=%u, no relay ip ver", uIndex);
            } else {
                qvLogOut(3, "SocketProc: SockPeerCheckThrough: uInd=%u, CnntAddr not enable", uIndex);
            }
        }
    }
    // A zero code leaves the address's earlier code and sends no report.
    if (uCode && uCode != a->uThrough) {
        a->uThrough = uCode;
        SockPeerCnntAddrReport(uIndex, a, 1);
    }
    // Example: addresses with codes 8 (rank 24) and 12 (rank 1) give the peer 12.
    u32 uBest = 0, uBestPrio = 0xFFFFFFFF;
    for (CNNT_ADDR_S* b = p->Addrs.Head(); b; b = ADDR_LIST::Next(b)) {
        u32 uPrio = GetThroughPrio(b->uThrough);
        if (uPrio < uBestPrio) {
            uBestPrio = uPrio;
            uBest = b->uThrough;
        }
    }
    u32 uChanged = uBest != p->uThrough;
    p->uThrough = uBest;
    if (uChanged || uForce)
        PostMessage(8, p->uSockID, 0, 0);
}

// Takes the address only when it lies in the subnet of one of our driver addresses. The stored key
// has its flags cleared. uSend sends a single connect request to the address.
void CQVSocketProc::SockPeerCnntAddrUpdateAndReq(u32 uIndex, const QV_ADDR_S& Addr, u32 uSend)
{
    if (!SockPeerCnntAddrMatchDriv(uIndex, QV_SOCK_DRIV_NONE, Addr))
        return;
    QV_ADDR_S Key = Addr;
    Key.uExtra = 0;
    CNNT_ADDR_S* a = SockPeerCnntAddrSearch(uIndex, Key);
    if (!a)
        a = SockPeerCnntAddrAdd(uIndex, Key);
    if (!a)
        return;
    // Flag bit 1 marks the UDP record of the address's IP version and the TCP record as relayed.
    if (Addr.uExtra & 0x1) {
        u32 uUdp = GetAddrDrivType(Addr) == 1 ? QV_SOCK_DRIV_UDP6 : QV_SOCK_DRIV_UDP4;
        a->Driv[uUdp].uFlags |= REC_RELAYED;
        a->Driv[QV_SOCK_DRIV_TCP].uFlags |= REC_RELAYED;
    }
    if (uSend)
        SockCnntSendSingle(uIndex, a);
}

u32 CQVSocketProc::SockPeerCnntAddrMatchDriv(u32 uIndex, u32 uDrivType, const QV_ADDR_S& Addr)
{
    // A used peer on selection 1 (UDP only) cannot match through TCP driver addresses. An
    // out-of-range index or an unused slot has no such limit.
    u32 uUdpOnly = (uIndex < m_uPeerMax && m_PeerUsed.Contains(&m_lpPeer[uIndex]) && m_lpPeer[uIndex].uDrivSel == 1);
    for (DRIV_ADDR_S* d = m_DrivAddr.Head(); d; d = m_DrivAddr.Next(d)) {
        if (uDrivType < QV_SOCK_DRIV_MAX && d->uDrivType != uDrivType)
            continue;
        if (uUdpOnly && d->uDrivType == QV_SOCK_DRIV_TCP)
            continue;
        if (qvAddrMatchSubnet(&d->Addr, &Addr))
            return 1;
    }
    return 0;
}

void CQVSocketProc::SockPeerCnntAddrMaskSet(CNNT_ADDR_S* a, u32 uBits, u32 uSet)
{
    if (uSet)
        a->uMask |= uBits;
    else
        a->uMask &= ~uBits;
}

u32 CQVSocketProc::SockPeerCnntAddrMaskCount(u32 uIndex, u32 uBits)
{
    u32 uCount = 0;
    for (CNNT_ADDR_S* a = m_lpPeer[uIndex].Addrs.Head(); a; a = ADDR_LIST::Next(a))
        if (a->uMask & uBits)
            uCount++;
    return uCount;
}

// uWhich 0 wants the IPv4 proxy, 1 the IPv6 one and 2 either. With both present, 2 picks one at
// random. Returns 0 when the wanted proxy is empty or uWhich is anything else.
u32 CQVSocketProc::SockPeerSelectAddrPxy(u32 uIndex, u32 uWhich, QV_ADDR_S* lpOut)
{
    SOCK_PEER_S* p = &m_lpPeer[uIndex];
    u32 uHave4 = !AddrEmpty(p->AddrPxy4), uHave6 = !AddrEmpty(p->AddrPxy6);
    if (uWhich == 0 || (uWhich == 2 && uHave4 && !uHave6)) {
        if (!uHave4)
            return 0;
        *lpOut = p->AddrPxy4;
        return 1;
    }
    if (uWhich == 1 || (uWhich == 2 && uHave6 && !uHave4)) {
        if (!uHave6)
            return 0;
        *lpOut = p->AddrPxy6;
        return 1;
    }
    if (uWhich == 2 && uHave4 && uHave6) {
        *lpOut = (rand() & 1) ? p->AddrPxy4 : p->AddrPxy6;
        return 1;
    }
    return 0;
}

// Non-UDP drivers and addresses without a matching main address get 1. The result is 0 only when
// Addr is itself the peer's main or alternative address of its version.
u32 CQVSocketProc::SockPeerCnntGetDrivParam(u32 uIndex, u32 uDrivType, const QV_ADDR_S& Addr)
{
    if (uDrivType != QV_SOCK_DRIV_UDP4 && uDrivType != QV_SOCK_DRIV_UDP6)
        return 1;
    QV_ADDR_S Main;
    if (!SockPeerAssistMainGet(uIndex, Addr, &Main))
        return 1;
    return AddrEq(Main, Addr) ? 0 : 1;
}

// Driver addresses.

u32 CQVSocketProc::SockDrivAddrHash(const QV_ADDR_S& A)
{
    // Mixes the four words and the port with multiplies, xors and shifts, so that addresses
    // differing in any word land in different buckets. The lookup compares full addresses after
    // this.
    u32 h = A.uAddr[0] * 0x9E3779B1u;
    h = (h ^ A.uAddr[1]) * 0x85EBCA77u;
    h = (h ^ A.uAddr[2]) * 0xC2B2AE3Du;
    h = (h ^ A.uAddr[3]) * 0x27D4EB2Fu;
    h ^= A.uPort;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 13;
    return h;
}

// Sizes both driver-address hashes for every peer at its taught limit plus the local addresses, at
// four per bucket, as a power of two from 64 up to 0x10000.
u32 CQVSocketProc::SockDrivAddrHashInit(u32 uSlots)
{
    // Example: 1000 slots need (8000 + 64) / 4 = 2016 buckets, which doubling from 64 rounds up to
    // 2048.
    u32 uNeed = (uSlots * PEER_TAUGHT_MAX + DRIV_ADDR_LOCAL) / DRIV_ADDR_PER_BUCKET;
    u32 uCount = 64;
    while (uCount < uNeed && uCount < 0x10000)
        uCount <<= 1;
    if (!m_DrivAddrHash.Init(uCount))
        return 0;
    if (!m_DrivCookieHash.Init(uCount)) {
        m_DrivAddrHash.Clean();
        return 0;
    }
    return 1;
}

// Adds a driver address with a fresh cookie, putting it on the list and in both hashes. When uPeer
// names a slot, the address also goes on that peer's taught list. Returns nullptr when the hashes
// are not built or allocation fails.
CQVSocketProc::DRIV_ADDR_S* CQVSocketProc::SockDrivAddrAdd(const QV_ADDR_S& Addr, u32 uDrivType, u32 uMask,
                                                          u32 uPeer)
{
    if (!m_DrivAddrHash.m_pBucket || !m_DrivCookieHash.m_pBucket)
        return nullptr;
    SOCK_PEER_S* lpTeacher = uPeer < m_uPeerMax ? &m_lpPeer[uPeer] : nullptr;
    DRIV_ADDR_S* d = new (std::nothrow) DRIV_ADDR_S;
    if (!d) {
        qvLogOut(0, "SocketProc: SockDrivAddrAdd: alloc failed");
        return nullptr;
    }
    memset(static_cast<void*>(d), 0, sizeof(*d));
    // Draws again until the cookie is nonzero and unused, since 0 stands for no cookie in records
    // and cursors.
    for (;;) {
        u32 uCookie = qvGetCookieLong();
        if (!uCookie || SockDrivAddrSearchByCookie(uCookie))
            continue;
        d->uCookie = uCookie;
        break;
    }
    d->uDrivType = uDrivType;
    d->uMask = uMask;
    d->uPeer = QV_SOCKPROC_PEER_NONE;
    d->Addr = Addr;
    // A peer at its limit loses the oldest address it taught us.
    if (lpTeacher && lpTeacher->Taught.Count() >= PEER_TAUGHT_MAX)
        SockDrivAddrDelete(lpTeacher->Taught.Head());
    m_DrivAddr.PushTail(d);
    m_DrivAddrHash.Add(&d->AddrHash, d, SockDrivAddrHash(Addr));
    m_DrivCookieHash.Add(&d->CookieHash, d, d->uCookie);
    if (lpTeacher) {
        d->uPeer = uPeer;
        lpTeacher->Taught.PushTail(d);
    }
    if (uDrivType < QV_SOCK_DRIV_MAX) {
        // Bit 2 of the driver state means the driver has at least one address. SockDrivAddrDelete
        // and SockDrivAddrClean clear it.
        m_uDrivState[uDrivType] |= 2;
        // For TCP the tick of the change is kept. SockCnntMainSend measures a driver's time on
        // from m_uDrivTick.
        if (uDrivType == QV_SOCK_DRIV_TCP)
            m_uDrivTick[uDrivType] = m_uTick;
    }
    if (lpTeacher) {
        // Peers can make these at will: at most a few lines a tick.
        if (m_uTaughtLogTick != m_uTick) {
            // The count of lines skipped on an earlier tick is logged by the first taught add of a
            // later tick.
            if (m_uTaughtLogMissed)
                qvLogOut(1, "SocketProc: SockDrivAddrAdd: %u more learnt addresses not logged", m_uTaughtLogMissed);
            m_uTaughtLogTick = m_uTick;
            m_uTaughtLogs = 0;
            m_uTaughtLogMissed = 0;
        }
        if (m_uTaughtLogs >= TAUGHT_LOGS_PER_TICK) {
            m_uTaughtLogMissed++;
            return d;
        }
        m_uTaughtLogs++;
    }
    // Addresses with mask bit 1 are logged without their text.
    if (uMask & 1) {
        qvLogOut(1, "SocketProc: SockDrivAddrAdd: uDrivType=%u, uMask=%u, uCookie=%u", uDrivType, uMask, d->uCookie);
    } else {
        char szAddr[QV_ADDR_STR_SIZE];
        qvLogOut(1, "SocketProc: SockDrivAddrAdd: szAddr=%s, uDrivType=%u, uMask=%u, uCookie=%u",
                 AddrText(Addr, szAddr), uDrivType, uMask, d->uCookie);
    }
    return d;
}

// Takes the entry off the list, both hashes and its teacher's list.
void CQVSocketProc::SockDrivAddrUnlink(DRIV_ADDR_S* d)
{
    // Unlinking before delete leaves no list, hash or teacher pointing at freed memory.
    m_DrivAddr.Remove(d);
    m_DrivAddrHash.Remove(&d->AddrHash);
    m_DrivCookieHash.Remove(&d->CookieHash);
    // A uPeer of QV_SOCKPROC_PEER_NONE, or any value past the table, means no teacher.
    if (d->uPeer < m_uPeerMax)
        m_lpPeer[d->uPeer].Taught.Remove(d);
    d->uPeer = QV_SOCKPROC_PEER_NONE;
}

void CQVSocketProc::SockDrivAddrDelete(DRIV_ADDR_S* d)
{
    u32 uDrivType = d->uDrivType;
    SockDrivAddrUnlink(d);
    delete d;
    if (uDrivType >= QV_SOCK_DRIV_MAX)
        return;
    // Bit 2 stays set while any other address of the same driver remains.
    for (DRIV_ADDR_S* e = m_DrivAddr.Head(); e; e = m_DrivAddr.Next(e))
        if (e->uDrivType == uDrivType)
            return;
    m_uDrivState[uDrivType] &= ~2u;
    if (uDrivType == QV_SOCK_DRIV_TCP)
        m_uDrivTick[uDrivType] = m_uTick;
}

// Entries with one address are chained in the order they were made, as on the list: the
// first match is the oldest, as a walk of the list would find it.
CQVSocketProc::DRIV_ADDR_S* CQVSocketProc::SockDrivAddrSearch(const QV_ADDR_S& Addr, u32 uDrivType)
{
    return m_DrivAddrHash.Find<DRIV_ADDR_S>(SockDrivAddrHash(Addr), [&](DRIV_ADDR_S* d) {
        return (uDrivType >= QV_SOCK_DRIV_MAX || d->uDrivType == uDrivType) && AddrEq(d->Addr, Addr);
    });
}

// The cookie itself is the hash key, and equal cookies settle the match.
CQVSocketProc::DRIV_ADDR_S* CQVSocketProc::SockDrivAddrSearchByCookie(u32 uCookie)
{
    return m_DrivCookieHash.Find<DRIV_ADDR_S>(uCookie, [&](DRIV_ADDR_S* d) { return d->uCookie == uCookie; });
}

// Returns 1 when some driver address has every bit of uBits in its mask.
u32 CQVSocketProc::SockDrivAddrMaskCheck(u32 uBits)
{
    for (DRIV_ADDR_S* d = m_DrivAddr.Head(); d; d = m_DrivAddr.Next(d))
        if ((d->uMask & uBits) == uBits)
            return 1;
    return 0;
}

// A type at or above the maximum removes every driver address. Unlike SockDrivAddrDelete, this
// does not stamp the TCP tick.
void CQVSocketProc::SockDrivAddrClean(u32 uDrivType)
{
    DRIV_ADDR_S* d = m_DrivAddr.Head();
    while (d) {
        DRIV_ADDR_S* n = m_DrivAddr.Next(d);
        if (uDrivType >= QV_SOCK_DRIV_MAX || d->uDrivType == uDrivType) {
            SockDrivAddrUnlink(d);
            delete d;
        }
        d = n;
    }
    // The state bit is cleared for each type removed, whether or not any address of it existed.
    for (u32 i = 0; i < QV_SOCK_DRIV_MAX; i++)
        if (uDrivType >= QV_SOCK_DRIV_MAX || i == uDrivType)
            m_uDrivState[i] &= ~2u;
}

// Each target address keeps its own cursor over the driver addresses, made on first use at the
// front of the chain. Successive calls step through the list, return nullptr once past the end,
// and then start over.
CQVSocketProc::DRIV_ADDR_S* CQVSocketProc::SockDrivEnumGet(const QV_ADDR_S& Target)
{
    ENUM_S* e = m_lpEnumHead;
    while (e && !AddrEq(e->Addr, Target))
        e = e->lpNext;
    if (!e) {
        e = new (std::nothrow) ENUM_S;
        if (!e)
            return nullptr;
        e->uCookie = 0;
        e->Addr = Target;
        e->lpNext = m_lpEnumHead;
        m_lpEnumHead = e;
    }
    return SockDrivAddrCursorNext(e->uCookie);
}

// The driver address after the one the cursor names (the first when it names none or a
// vanished one); after the last one, nothing once, and the cursor starts over.
CQVSocketProc::DRIV_ADDR_S* CQVSocketProc::SockDrivAddrCursorNext(u32& uCursor)
{
    // Example: with addresses A and B, a cursor of 0 gives A, then B, then nullptr with the cursor
    // back at 0, then A again. A cursor whose address was deleted restarts at A.
    DRIV_ADDR_S* d = uCursor ? SockDrivAddrSearchByCookie(uCursor) : nullptr;
    d = d ? m_DrivAddr.Next(d) : m_DrivAddr.Head();
    uCursor = d ? d->uCookie : 0;
    return d;
}

// Removes only the first cursor for the target, and EnumGet never makes a second one for the same
// address.
void CQVSocketProc::SockDrivEnumDelete(const QV_ADDR_S& Target)
{
    ENUM_S** pp = &m_lpEnumHead;
    while (*pp) {
        if (AddrEq((*pp)->Addr, Target)) {
            ENUM_S* e = *pp;
            *pp = e->lpNext;
            delete e;
            return;
        }
        pp = &(*pp)->lpNext;
    }
}

void CQVSocketProc::SockDrivEnumClean()
{
    while (m_lpEnumHead) {
        ENUM_S* e = m_lpEnumHead;
        m_lpEnumHead = e->lpNext;
        delete e;
    }
}

// Steps with the peer's own cursor, which SockPeerCnntCtlReset sets back to 0.
CQVSocketProc::DRIV_ADDR_S* CQVSocketProc::SockPeerDrivAddrEnum(u32 uIndex)
{
    return SockDrivAddrCursorNext(m_lpPeer[uIndex].uEnumCookie);
}

// Keeps a short list of removed TCP addresses. An existing entry gets its tick refreshed, a new
// one is appended, and entries older than TCP_DEL_KEEP ticks are pruned in the same pass.
void CQVSocketProc::SockDrivAddrDelPush(const QV_ADDR_S& Addr)
{
    TCP_DEL_S** pp = &m_lpTcpDelHead;
    TCP_DEL_S* lpFound = nullptr;
    while (*pp) {
        TCP_DEL_S* e = *pp;
        if (AddrEq(e->Addr, Addr)) {
            e->uTick = m_uTick;
            lpFound = e;
        }
        // The matching entry is never pruned in the pass that refreshed it. Example: with
        // TCP_DEL_KEEP 5, an entry stamped at tick 10 goes at tick 16.
        if (e != lpFound && m_uTick - e->uTick > TCP_DEL_KEEP) {
            *pp = e->lpNext;
            delete e;
            continue;
        }
        pp = &e->lpNext;
    }
    if (lpFound)
        return;
    TCP_DEL_S* e = new (std::nothrow) TCP_DEL_S;
    if (!e)
        return;
    e->lpNext = nullptr;
    e->uType = QV_SOCK_DRIV_TCP;
    e->uTick = m_uTick;
    e->Addr = Addr;
    *pp = e;
}

void CQVSocketProc::SockDrivAddrDelClean()
{
    while (m_lpTcpDelHead) {
        TCP_DEL_S* e = m_lpTcpDelHead;
        m_lpTcpDelHead = e->lpNext;
        delete e;
    }
}

// Acts only for TCP. After a TCP driver address went away, each peer other than LAN ones and the
// station's own clears TCP records tied to a vanished masked address. A peer that lost any record
// refreshes its status and gets message 1 to reconnect.
void CQVSocketProc::SockConnectDrivAddrDrop(u32 uDrivType)
{
    if (uDrivType != QV_SOCK_DRIV_TCP)
        return;
    for (SOCK_PEER_S* p = m_PeerUsed.Head(); p; p = PEER_LIST::Next(p)) {
        if ((p->uStatus & QV_PEER_STA_LAN) || ThisStaIsStation(p->AddrMain) == 2)
            continue;
        u32 uCleared = 0;
        for (CNNT_ADDR_S* a = p->Addrs.Head(); a; a = ADDR_LIST::Next(a))
            uCleared |= CnntAddrDrivStaCheck(a, QV_SOCK_DRIV_TCP);
        if (uCleared) {
            SockPeerCnntStatusMaskUpdate(p->uIndex);
            PostMessage(1, p->uHandle, QV_SOCK_DRIV_NONE, 1);
        }
    }
}

// Deletes driver addresses of real types that nothing still needs. An entry of an out-of-range
// type is never touched.
void CQVSocketProc::SockDrivAddrSweep()
{
    DRIV_ADDR_S* d = m_DrivAddr.Head();
    while (d) {
        DRIV_ADDR_S* n = m_DrivAddr.Next(d);
        if (d->uDrivType < QV_SOCK_DRIV_MAX) {
            bool bKeep = false;
            if (d->uMask & 3) {
                for (SOCK_PEER_S* p = m_PeerUsed.Head(); p && !bKeep; p = PEER_LIST::Next(p))
                    for (CNNT_ADDR_S* a = p->Addrs.Head(); a && !bKeep; a = ADDR_LIST::Next(a)) {
                        const DRIV_REC_S& r = a->Driv[d->uDrivType];
                        // A masked address stays while some working record of its driver carries
                        // its cookie and was set within 30 ticks. Example: a record stamped at 100
                        // keeps it through tick 129, not at 130.
                        if ((r.uFlags & REC_WORK) && r.uCookie == d->uCookie && m_uTick - r.uTick < 30)
                            bKeep = true;
                    }
            }
            // Our own main address, and any address the driver's CheckAddr still knows, also stay.
            if (!bKeep && !AddrEmpty(m_AddrMain) && AddrEq(d->Addr, m_AddrMain))
                bKeep = true;
            if (!bKeep && m_lpDriv[d->uDrivType]->CheckAddr(0, &d->Addr))
                bKeep = true;
            if (!bKeep)
                SockDrivAddrDelete(d);
        }
        d = n;
    }
}

// A driver reports an address gone (flag bit 1 clear) or added (bit 1 set). A gone address is
// deleted; a TCP one also enters the removed list. Losing our main address resets the main;
// otherwise TCP peers drop records tied to the vanished address. An added address gets mask 1 when
// flag bit 2 is set, and a successful add retries connecting on that driver.
void CQVSocketProc::OnAddrUpdate(u32 uDrivType, const QV_ADDR_S* lpAddr, u32 uFlags)
{
    if (uDrivType >= QV_SOCK_DRIV_MAX || !lpAddr || !m_uInit)
        return;
    if (!Lock())
        return;
    u32 uReportMain = 0;
    DRIV_ADDR_S* d = SockDrivAddrSearch(*lpAddr, uDrivType);
    // An address already known and reported added again, or unknown and reported gone, changes no
    // entry.
    if (d && !(uFlags & 1)) {
        if (uDrivType == QV_SOCK_DRIV_TCP)
            SockDrivAddrDelPush(*lpAddr);
        SockDrivAddrDelete(d);
        if (!AddrEmpty(m_AddrMain) && AddrEq(*lpAddr, m_AddrMain)) {
            ThisStaMainReset(0);
            uReportMain = 1;
        } else {
            SockConnectDrivAddrDrop(uDrivType);
        }
    } else if (!d && (uFlags & 1)) {
        // Flag bit 4 for an address of the main driver that differs from our main address resets
        // the main, so the stations are asked again.
        if ((uFlags & 4) && uDrivType == m_uMainDriv && !AddrEq(*lpAddr, m_AddrMain)) {
            ThisStaMainReset(0);
            uReportMain = 1;
        }
        if (SockDrivAddrAdd(*lpAddr, uDrivType, (uFlags & 2) ? 1 : 0))
            SockConnectTry(uDrivType, 1);
    }
    // Any nonzero flags for our own main address, while a station is chosen, post message 4 for
    // the station's peer.
    if (uFlags && !AddrEmpty(m_AddrMain) && AddrEq(*lpAddr, m_AddrMain) && m_uStaIndex != 0xFFFF) {
        u32 uSta = ThisStaMainPeer();
        if (uSta != QV_SOCKPROC_PEER_NONE)
            PostMessage(4, m_lpPeer[uSta].uSockID, 1, 0);
    }
    Unlock();
    // Report runs only after the lock is released.
    if (uReportMain)
        Report(0, 2);
}

// Peer path information for the socket layer.

u32 CQVSocketProc::GetPeerAddrInfo(u32 uHandle, u32* lpuType, QV_ADDR_S* lpSelf, QV_ADDR_S* lpPeer,
                                   QV_ADDR_S* lpLocal, QV_ADDR_S* lpRemote, QV_ADDR_S* lpProxy, QV_ADDR_S* lpPriv)
{
    // Fills a peer's path details. Outputs are written only when a path was found, and each output
    // pointer may be null. Server mode reports just the peer's address. Client mode takes the
    // first address with direct UDP, then the first relayed UDP, then the first working TCP, then
    // a LAN path.
    if (!m_uInit || !Lock())
        return 0;
    SOCK_PEER_S* p = PeerByHandle(uHandle);
    if (!p) {
        Unlock();
        return 0;
    }
    QV_ADDR_S Self, Peer, Local, Remote, Proxy, Priv;
    memset(&Self, 0, sizeof(Self));
    Peer = Local = Remote = Proxy = Priv = Self;
    u32 uType = 0;
    u32 uFound = 0;
    if (m_uSide) {
        Peer = p->AddrMain;
        uFound = 1;
    } else {
        // The local address of a record is m_AddrMain when REC_OWNMAIN is set. Otherwise it is the
        // driver address its cookie names, falling back to m_AddrMain when there is none.
        auto LocalOf = [&](const DRIV_REC_S& r) {
            QV_ADDR_S L = m_AddrMain;
            if (!(r.uFlags & REC_OWNMAIN)) {
                DRIV_ADDR_S* d = r.uCookie ? SockDrivAddrSearchByCookie(r.uCookie) : nullptr;
                if (d)
                    L = d->Addr;
            }
            return L;
        };
        CNNT_ADDR_S* lpRelayed = nullptr;
        u32 uRelayedDriv = 0;
        CNNT_ADDR_S* lpTcp = nullptr;
        // The walk stops at the first direct UDP address but notes the first relayed and the first
        // TCP address on the way.
        for (CNNT_ADDR_S* a = p->Addrs.Head(); a && !uFound; a = ADDR_LIST::Next(a)) {
            u32 d = (a->Driv[QV_SOCK_DRIV_UDP4].uFlags & REC_WORK) ? QV_SOCK_DRIV_UDP4 : QV_SOCK_DRIV_UDP6;
            const DRIV_REC_S& r = a->Driv[d];
            if ((r.uFlags & REC_WORK) && !(r.uFlags & REC_RELAYED)) {
                m_lpDriv[d]->GetPeerInfo(uHandle, &a->Addr, &uType, &Local, &Remote, &Priv);
                if (AddrEmpty(Local))
                    Local = LocalOf(r);
                if (AddrEmpty(Remote))
                    Remote = a->Addr;
                // The type falls back to the peer's through code, then the address's own code,
                // then 7 for IPv4 or 32 for IPv6 UDP.
                if (!uType)
                    uType = p->uThrough ? p->uThrough : a->uThrough;
                if (!uType)
                    uType = d == QV_SOCK_DRIV_UDP4 ? 7 : 32;
                uFound = 1;
            } else if ((r.uFlags & REC_WORK) && !lpRelayed) {
                lpRelayed = a;
                uRelayedDriv = d;
            }
            if (!lpTcp && (a->Driv[QV_SOCK_DRIV_TCP].uFlags & REC_WORK))
                lpTcp = a;
        }
        // A relayed UDP path gives the type 16 for IPv4 or 40 for IPv6 when no code is known.
        if (!uFound && lpRelayed) {
            Local = LocalOf(lpRelayed->Driv[uRelayedDriv]);
            Remote = lpRelayed->Addr;
            uType = p->uThrough ? p->uThrough : lpRelayed->uThrough;
            if (!uType)
                uType = uRelayedDriv == QV_SOCK_DRIV_UDP4 ? 16 : 40;
            uFound = 1;
        }
        // TCP is used only when no UDP record works on any address. Its type falls back by the
        // address's IP version.
        if (!uFound && lpTcp) {
            m_DrivTCP.GetPeerInfo(uHandle, &lpTcp->Addr, &uType, &Local, &Remote, &Priv);
            if (AddrEmpty(Local))
                Local = LocalOf(lpTcp->Driv[QV_SOCK_DRIV_TCP]);
            if (AddrEmpty(Remote))
                Remote = lpTcp->Addr;
            if (!uType)
                uType = p->uThrough ? p->uThrough : lpTcp->uThrough;
            if (!uType)
                uType = GetAddrDrivType(lpTcp->Addr) == 1 ? 40 : 16;
            uFound = 1;
        }
        if (uFound) {
            Self = m_AddrMain;
            Peer = p->AddrMain;
            // For the station's own peer, the proxy is the station in use, and a private address
            // reported by the driver replaces the local one.
            if (m_uStaIndex != 0xFFFF && ThisStaIsStation(p->AddrMain) == 2) {
                GetCurProxyLocked(Proxy);
                if (!AddrEmpty(Priv))
                    Local = Priv;
            } else if (!AddrEmpty(p->AddrPxy4)) {
                Proxy = p->AddrPxy4;
            } else {
                Proxy = p->AddrPxy6;
            }
        } else if (p->uStatus & QV_PEER_STA_LAN) {
            // A LAN path takes both self and peer addresses from the LAN driver's local and remote
            // ones.
            if (m_DrivLAN.GetPeerInfo(uHandle, &p->AddrMain, &uType, &Local, &Remote, nullptr)) {
                Self = Local;
                Peer = Remote;
                uFound = 1;
            }
        }
    }
    // A found path with a zero type is still reported, with type 0, after a log line.
    if (uFound) {
        if (!uType)
            qvLogOut(3, "SocketProc: GetPeerAddrInfo: uInd=%u, through is unknown", p->uIndex);
        if (lpuType)
            *lpuType = uType;
        if (lpSelf)
            *lpSelf = Self;
        if (lpPeer)
            *lpPeer = Peer;
        if (lpLocal)
            *lpLocal = Local;
        if (lpRemote)
            *lpRemote = Remote;
        if (lpProxy)
            *lpProxy = Proxy;
        if (lpPriv)
            *lpPriv = Priv;
    }
    Unlock();
    return uFound;
}
