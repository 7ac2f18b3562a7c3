// UDP over IPv4 driver: NAT type detection of the hole client (loop requests to the server,
// the extended loop over the detection servers, the full-cone test, the port-rule analysis)
// and the NAT age client. Everything here runs on the socket process thread.
#include "qvSockDrivUDP4.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "qvLog.h"
#include "qvSocketAddr.h"

namespace {

// Loop request 0x81 and its reply 0x82.
const u32 LOOP_REQ_LEN = 136;
const u32 LOOP_REPLY_NAT = 56;      // a reply this long carries the NAT fields [44..55]
const u32 LOOP_REPLY_FULL = 136;    // and this long detection servers 3-6
const u32 EXT_LOOP_LEN = 12;        // 0x8d
const u32 FULL_CONE_LEN = 20;       // 0x8c
const u32 NAT_AGE_LEN = 12;         // 0x87 / 0x88
// Loop requests while a report waits for the server to take it.
const u32 LOOP_REPORT_TRIES = 9;
// Without a reply the loop request gap grows by 3 ticks per try; a day offline would make it
// minutes, and a server back up again would only be seen that late: the gap stays at most a
// minute (ticks).
const u32 LOOP_GAP_MAX = 60;
// Public host: loop requests once a minute (ticks).
const u32 LOOP_GAP_PUBLIC = 60;
// Extended loop requests per detection server before it is given up.
const u32 EXT_LOOP_TRIES = 10;
// A detection server still counts as waited for while it had at most this many requests, the
// first no more than this many ticks ago.
const u32 EXT_LOOP_WAIT = 3;
// Rule analysis: a step of at most this many ports is sequential.
const u32 RULE_STEP_MAX = 10;
// Sorted ports: differences up to RUN_STEP continue a run, from RUN_BREAK on start a new one.
const u32 RUN_STEP = 3;
const u32 RUN_BREAK = 64;
// NAT age: probes wait keep + this many ticks for the answer; each timeout tries 5 s less.
const u32 NAT_AGE_GRACE = 5;
const u32 NAT_AGE_STEP = 5;
// Datagrams read from the probe socket per tick at most: a foreign sender cannot hold back
// the server's answer, nor keep the thread here.
const u32 NAT_AGE_READS = 16;

// Compares only the IP and port: usFlags, which holds the give-up bit of a detection server, never
// affects equality.
bool AddrEq(const QV_UDP4_ADDR_S& a, const QV_UDP4_ADDR_S& b)
{
    return a.uIP == b.uIP && a.usPort == b.usPort;
}

// An address counts as set only when both its IP and its port are nonzero.
bool AddrSet(const QV_UDP4_ADDR_S& a)
{
    return a.uIP && a.usPort;
}

// Reads the 8-byte wire form. Bytes [0..3] are the IP, copied in the order stored, so uIP stays in
// network order. [4..5] are the port and [6..7] the flags, each big-endian.
QV_UDP4_ADDR_S AddrRead(const u8* p)
{
    QV_UDP4_ADDR_S a;
    memcpy(&a.uIP, p, 4);
    a.usPort = (u16)(p[4] << 8 | p[5]);
    a.usFlags = (u16)(p[6] << 8 | p[7]);
    return a;
}

// Exact inverse of AddrRead, so an address written here reads back unchanged.
void AddrWrite(u8* p, const QV_UDP4_ADDR_S& a)
{
    memcpy(p, &a.uIP, 4);
    p[4] = (u8)(a.usPort >> 8);
    p[5] = (u8)a.usPort;
    p[6] = (u8)(a.usFlags >> 8);
    p[7] = (u8)a.usFlags;
}

// Only the low 16 bits of v reach the wire. For example, 0x12345 is written as 0x23 0x45.
void Wr16(u8* p, u32 v)
{
    p[0] = (u8)(v >> 8);
    p[1] = (u8)v;
}

void Wr32(u8* p, u32 v)
{
    p[0] = (u8)(v >> 24);
    p[1] = (u8)(v >> 16);
    p[2] = (u8)(v >> 8);
    p[3] = (u8)v;
}

// Big-endian readers matching Wr16 and Wr32.
u32 Rd16(const u8* p)
{
    return (u32)p[0] << 8 | p[1];
}

u32 Rd32(const u8* p)
{
    return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3];
}

// The four bytes of an IPv4 stored in network order, for "%u.%u.%u.%u".
#define IP4_ARGS(ip) ((const u8*)&(ip))[0], ((const u8*)&(ip))[1], ((const u8*)&(ip))[2], ((const u8*)&(ip))[3]

// Net type code of the path to the server from the own NAT type word (see the net type codes).
u32 NatCode(u32 uWord)
{
    // The low byte of the word is the NAT type. Bit 0x100 is the full-cone flag that
    // ActExtFullConeNotify sets, and it only changes the result for type 2.
    switch (uWord & 0xFF) {
    case 1: return 4;
    case 2: return (uWord & 0x100) ? 5 : 7;
    case 3: return 8;
    default: return 0;
    }
}

// A rule-5 value goes into one byte on the wire: a larger one is kept at the largest the byte
// holds instead of wrapping to a small wrong value.
u8 RuleByte(u32 v)
{
    // For example, a port value of 300 goes out as 255.
    return (u8)(v > 0xFF ? 0xFF : v);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Hole client: detection state

u32 CQVSockDrivUDP4HoleClt::Now() const
{
    // Without a driver every tick reads as 0, so the tick-based gaps and timeouts in this class do
    // not advance.
    return m_lpDriv ? m_lpDriv->GetTick() : 0;
}

void CQVSockDrivUDP4HoleClt::Reset()
{
    // Forgets the addresses, the loop progress and the detection-server table. It keeps the
    // pending report, the NAT type, the keep time, the rule and the full-cone filter, which only
    // Clean clears.
    m_uEnabled = 0;
    memset(&m_AddrLocal, 0, sizeof(m_AddrLocal));
    memset(&m_AddrServer, 0, sizeof(m_AddrServer));
    memset(&m_AddrPub, 0, sizeof(m_AddrPub));
    m_uLoopTick = m_uLoopSent = m_uLoopFirst = m_uLoopTries = m_uPubKnown = 0;
    // Makes the next loop reply be handled as the first one, which triggers the first-reply
    // ext-loop bits and a report to the forwarder.
    m_uFirstReply = 1;
    memset(m_Sta, 0, sizeof(m_Sta));
}

void CQVSockDrivUDP4HoleClt::Clean()
{
    // A driver cleaned and initialised again starts from nothing known.
    Reset();
    m_uReport = 0;
    m_uExtBits = 0;
    // The keep time starts at the NAT age client's initial value until the server or a measurement
    // supplies a larger one.
    m_uNatKeep = CQVSockDrivUDP4NatAgeClt::GetKeepInit();
    m_uNatType = 0;
    m_uRule = m_uRuleIP = 0;
    memset(m_uRuleVal, 0, sizeof(m_uRuleVal));
    memset(m_Filter, 0, sizeof(m_Filter));
}

void CQVSockDrivUDP4HoleClt::Enable()
{
    qvPrintf("CQVSockDrivUDP4HoleClt::Enable");
    m_uEnabled = 1;
    // A request goes out only while no public address is known. Restart 1 sets the try count to
    // zero, so the fast 1-tick retry gap applies again.
    if (!m_uPubKnown)
        SendLoopRequest(1, 0);
}

void CQVSockDrivUDP4HoleClt::Disable()
{
    qvPrintf("CQVSockDrivUDP4HoleClt::Disable");
    // Only the public address and the loop progress are cleared. The server, the local address and
    // the detection-server table stay for the next Enable.
    m_uEnabled = 0;
    memset(&m_AddrPub, 0, sizeof(m_AddrPub));
    m_uLoopTick = m_uLoopSent = m_uLoopFirst = m_uLoopTries = m_uPubKnown = 0;
    m_uFirstReply = 1;
}

void CQVSockDrivUDP4HoleClt::SetLocalAddr(const QV_UDP4_ADDR_S* lpAddr)
{
    // Setting the same address again does nothing.
    if (!lpAddr || AddrEq(*lpAddr, m_AddrLocal))
        return;
    m_AddrLocal = *lpAddr;
    if (m_uEnabled) {
        m_uPubKnown = 0;
        m_uFirstReply = 1;
        // A non-restart request: the try count and its back-off continue, and nothing is sent if a
        // request already went out this tick.
        SendLoopRequest(0, 0);
    }
}

void CQVSockDrivUDP4HoleClt::SetInitProxy(const QV_UDP4_ADDR_S* lpAddr)
{
    if (!lpAddr)
        return;
    qvPrintf("CQVSockDrivUDP4HoleClt::SetInitProxy: AddrPxy=%u.%u.%u.%u:%u", IP4_ARGS(lpAddr->uIP), lpAddr->usPort);
    // The same server given again only refreshes its full-cone filter entry. Its state and the
    // known public address stay as they are.
    if (AddrEq(*lpAddr, m_AddrServer)) {
        HelperNatFullConeFilterAdd(lpAddr);
        return;
    }
    memset(&m_AddrPub, 0, sizeof(m_AddrPub));
    m_AddrServer = *lpAddr;
    m_AddrServer.usFlags = 0;
    // The server goes into the full-cone filter, so a 0x8c notification from the server's IP is
    // never taken as proof of a full cone.
    HelperNatFullConeFilterAdd(&m_AddrServer);
    if (m_uEnabled) {
        m_uPubKnown = 0;
        m_uFirstReply = 1;
        SendLoopRequest(1, 0);
    }
}

void CQVSockDrivUDP4HoleClt::SetNatAgeKeep(u32 uKeep)
{
    // An unchanged keep time sends nothing. A new one is stored, marked for report and sent at
    // once in byte 46 of a loop request.
    if (uKeep == m_uNatKeep)
        return;
    m_uNatKeep = uKeep;
    m_uReport = 1;
    SendLoopRequest(1, 0);
}

u32 CQVSockDrivUDP4HoleClt::IsServer(const QV_UDP4_ADDR_S* lpAddr) const
{
    // False while no server is set, so an all-zero sender never matches an all-zero server.
    return lpAddr && AddrSet(m_AddrServer) && AddrEq(*lpAddr, m_AddrServer);
}

u32 CQVSockDrivUDP4HoleClt::IsServerIP(u32 uIP) const
{
    if (!uIP)
        return 0;
    // Matches on the IP alone, with any port, for the server and every detection server.
    if (uIP == m_AddrServer.uIP)
        return 1;
    for (const ADDR_STA_S& s : m_Sta)
        if (s.Addr.uIP == uIP)
            return 1;
    return 0;
}

u32 CQVSockDrivUDP4HoleClt::IsOwnAddr(const QV_UDP4_ADDR_S* lpAddr) const
{
    if (!lpAddr || !lpAddr->uIP)
        return 0;
    if (AddrEq(m_AddrPub, *lpAddr))
        return 1;
    // A mapped address counts as own only once its detection server has replied, and only for
    // GetKeepMax ticks after the last reply, since each reply resets uFirstTick.
    for (const ADDR_STA_S& s : m_Sta)
        if (s.Mapped.uIP && AddrEq(s.Mapped, *lpAddr) && s.uReplied &&
            Now() - s.uFirstTick <= CQVSockDrivUDP4NatAgeClt::GetKeepMax())
            return 1;
    return 0;
}

u32 CQVSockDrivUDP4HoleClt::ServerPeerInfo(u32* lpuType, QV_UDP4_ADDR_S* lpA, QV_UDP4_ADDR_S* lpB,
                                           QV_UDP4_ADDR_S* lpC) const
{
    // Returns 0 and fills nothing until a loop reply has given the public address.
    if (!m_uPubKnown)
        return 0;
    QV_ADDR_S Server;
    memset(&Server, 0, sizeof(Server));
    Server.uAddr[3] = m_AddrServer.uIP;
    if (lpuType)
        *lpuType = qvAddrIsPublic(&Server) ? NatCode(m_uNatType) : 12;
    if (lpA)
        *lpA = m_AddrPub;
    if (lpB)
        *lpB = m_AddrServer;
    if (lpC)
        *lpC = m_AddrLocal;
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Loop requests

void CQVSockDrivUDP4HoleClt::SendLoopRequest(u32 uRestart, u32 uPeriodic)
{
    // Needs a driver and a server with both IP and port set. Otherwise nothing is sent and no
    // counter moves.
    if (!m_lpDriv || !m_AddrServer.uIP || !m_AddrServer.usPort)
        return;
    u32 uNow = Now();
    if (uRestart && !uPeriodic)
        m_uLoopTries = 0;
    // The non-restart path is limited to one request per tick. The periodic path in TimerProc
    // passes restart 1 to get past this check, while uPeriodic keeps the try count so the back-off
    // still grows.
    if (!uRestart && m_uLoopSent && m_uLoopTick == uNow)
        return;
    u8 Req[LOOP_REQ_LEN];
    memset(Req, 0, sizeof(Req));
    // Layout: [1] type 0x81, [2] report flag, [12..19] local address, detection servers 0-2 at
    // [20..43], the report fields at [44..55], and detection servers 3 onward from [56].
    // ActLoopReply reads the reply with the same offsets.
    Req[1] = 0x81;
    Req[2] = m_uReport ? 1 : 0;
    AddrWrite(Req + 12, m_AddrLocal);
    for (u32 i = 0; i < STA_MAX; i++)
        AddrWrite(Req + (i < 3 ? 20 + 8 * i : 56 + 8 * (i - 3)), m_Sta[i].Addr);
    if (m_uReport) {
        Wr16(Req + 44, m_uNatType);
        // The keep time only has one byte on the wire. For example, 400 is sent as 255.
        Req[46] = (u8)(m_uNatKeep > 0xFF ? 0xFF : m_uNatKeep);
        Req[47] = (u8)m_uRule;
        memcpy(Req + 48, &m_uRuleIP, 4);
        // Rule 5 sends three one-byte values in reverse order at [53..55]. Every other rule sends
        // two 16-bit values: value 1 at [52] and value 0 at [54].
        if (m_uRule == 5) {
            Req[53] = RuleByte(m_uRuleVal[2]);
            Req[54] = RuleByte(m_uRuleVal[1]);
            Req[55] = RuleByte(m_uRuleVal[0]);
        } else {
            Wr16(Req + 52, m_uRuleVal[1]);
            Wr16(Req + 54, m_uRuleVal[0]);
        }
    }
    m_lpDriv->SockSend(Req, sizeof(Req), &m_AddrServer, 0);
    m_uLoopTick = uNow;
    m_uLoopSent = 1;
    // m_uLoopFirst records when the current run of tries began. A reply resets both the tries and
    // this tick.
    if (m_uLoopTries == 0)
        m_uLoopFirst = uNow;
    m_uLoopTries++;
    qvLogOut(3, "SockDrivUDP4HoleClt: SendLoopRequest");
}

void CQVSockDrivUDP4HoleClt::TimerProc()
{
    if (!m_uEnabled)
        return;
    u32 uNow = Now();
    // One try per tick: the request is limited to one a tick, so a loop here would never end.
    if (m_uReport && m_uLoopTries <= LOOP_REPORT_TRIES)
        SendLoopRequest(0, 0);
    // With the public address known, type 1 asks once a minute and other types once per keep time.
    // Before that, the first two tries are 1 tick apart, then 3 ticks per try up to LOOP_GAP_MAX.
    // For example, 5 tries give a gap of 15 ticks and 25 tries give 60.
    u32 uGap;
    if (m_uPubKnown)
        uGap = (m_uNatType & 0xFF) == 1 ? LOOP_GAP_PUBLIC : m_uNatKeep;
    else if (m_uLoopTries < 2)
        uGap = 1;
    else
        uGap = std::min(3 * m_uLoopTries, LOOP_GAP_MAX);
    // The unsigned difference stays correct when the tick counter wraps.
    if (!m_uLoopSent || uNow - m_uLoopTick >= uGap)
        SendLoopRequest(m_uLoopSent ? 1 : 0, 1);
    if (m_uPubKnown) {
        // An unknown type (0) keeps the extended loop going and retries the analysis every tick.
        // Type 3 only continues while ext-loop bits are still pending.
        if ((m_uNatType & 0xFF) == 0) {
            m_uExtBits |= 0x1;
            SendExtLoopRequest();
            HelperCheckNatInfo();
        } else if ((m_uNatType & 0xFF) == 3 && m_uExtBits) {
            SendExtLoopRequest();
        }
    }
}

void CQVSockDrivUDP4HoleClt::StaReset()
{
    // Keeps each detection server's address and flags, and clears what was learned from it, so the
    // next extended loop starts every server from zero requests.
    for (ADDR_STA_S& s : m_Sta) {
        memset(&s.Mapped, 0, sizeof(s.Mapped));
        s.uReqTick = s.uFirstTick = s.uReqCount = s.uReplied = 0;
    }
}

void CQVSockDrivUDP4HoleClt::ActLoopReply(const QV_UDP4_ADDR_S* lpFrom, const u8* lpData, u32 uLen)
{
    // Replies from anything but the configured server, port included, are dropped before any state
    // changes.
    if (!IsServer(lpFrom)) {
        qvLogOut(3, "SockDrivUDP4HoleClt: ActLoopReply, Error proxy. AddrProxy=%u.%u.%u.%u:%u", IP4_ARGS(lpFrom->uIP),
                 lpFrom->usPort);
        return;
    }
    u32 uNow = Now();
    // Taken before clearing, so this call still knows it handles the first reply.
    u32 uFirst = m_uFirstReply;
    m_uFirstReply = 0;
    QV_UDP4_ADDR_S Pub = AddrRead(lpData + 4);
    Pub.usFlags = 0;
    QV_UDP4_ADDR_S Old = m_AddrPub;
    m_AddrPub = Pub;
    // A reply ends the back-off: the try count returns to 0, and TimerProc then uses the gap for a
    // known public address.
    m_uLoopTries = 0;
    m_uLoopFirst = uNow;
    m_uPubKnown = 1;
    if (!AddrEq(Old, Pub)) {
        // The first address learned (Old unset) is not announced as changed. The NAT age client is
        // still told to restart on every change.
        if (AddrSet(Old)) {
            QV_ADDR_S A;
            memset(&A, 0, sizeof(A));
            A.uAddr[3] = Old.uIP;
            A.uPort = Old.usPort;
            if (m_lpDriv->GetProc())
                m_lpDriv->GetProc()->OnAddrUpdate(QV_SOCK_DRIV_UDP4, &A, 0);
            m_lpDriv->OnPubAddrChanded(&Old);
        }
        if (m_lpNatAge)
            m_lpNatAge->SetRestart(1);
    }
    u32 uTaken = 0;
    // NAT fields exist only from 56 bytes on. While a report is pending, bit 0 of byte 2 means the
    // server took it. Without a pending report, the server's stored keep, type and rule are
    // adopted.
    if (uLen >= LOOP_REPLY_NAT) {
        if (m_uReport) {
            if (lpData[2] & 1) {
                m_uReport = 0;
                uTaken = 1;
            }
        } else {
            // The keep time is adopted only when it is above the initial value, otherwise it falls
            // back to that value. For example, with an initial value of 20, a byte of 45 sets a
            // keep of 45.
            if (lpData[46] > CQVSockDrivUDP4NatAgeClt::GetKeepInit()) {
                m_uNatKeep = lpData[46];
                if (m_lpNatAge)
                    m_lpNatAge->SetRestart(0);
            } else {
                m_uNatKeep = CQVSockDrivUDP4NatAgeClt::GetKeepInit();
            }
            m_uNatType = Rd16(lpData + 44);
            u32 uRule = lpData[47];
            // Rule 5 is accepted only for type 3 with all three bytes nonzero. Any other rule
            // replaces the local one only when none is set or the rule number differs, so an equal
            // rule keeps the values the local analysis found.
            if ((m_uNatType & 0xFF) == 3 && uRule == 5 && lpData[53] && lpData[54] && lpData[55]) {
                m_uRule = 5;
                memcpy(&m_uRuleIP, lpData + 48, 4);
                m_uRuleVal[0] = lpData[55];
                m_uRuleVal[1] = lpData[54];
                m_uRuleVal[2] = lpData[53];
            } else if (m_uRule == 0 || m_uRule != uRule) {
                m_uRule = uRule;
                memcpy(&m_uRuleIP, lpData + 48, 4);
                m_uRuleVal[0] = Rd16(lpData + 54);
                m_uRuleVal[1] = Rd16(lpData + 52);
                m_uRuleVal[2] = 0;
            }
        }
    }
    u32 uStaChanged = 0;
    // A full 136-byte reply updates every detection server. A shorter one updates only the first
    // three.
    u32 uStaCount = uLen >= LOOP_REPLY_FULL ? STA_MAX : 3;
    for (u32 i = 0; i < uStaCount; i++) {
        QV_UDP4_ADDR_S A = AddrRead(lpData + (i < 3 ? 20 + 8 * i : 56 + 8 * (i - 3)));
        ADDR_STA_S& s = m_Sta[i];
        // A given-up server (flag bit 0), or a known entry whose address moved, counts as a
        // change. Clearing the flags lets SendExtLoopRequest try given-up servers again.
        if ((s.Addr.usFlags & 1) || (s.Addr.uIP && !AddrEq(s.Addr, A)))
            uStaChanged = 1;
        s.Addr.uIP = A.uIP;
        s.Addr.usPort = A.usPort;
        s.Addr.usFlags = 0;
    }
    u32 uBits;
    // Ext-loop bits: 0x1 means the type is still unknown, 0x2 that the server list changed, 0x4
    // that a first reply brought type 3 with rule 1, and 0x8 that a first reply brought type 3
    // with flag 0x400. Only 0x1 and 0x2 later lead HelperCheckNatInfo to report.
    if ((m_uNatType & 0xFF) == 0) {
        uBits = uStaChanged ? 0x3 : 0x1;
    } else {
        uBits = uStaChanged ? 0x2 : 0;
        if ((m_uNatType & 0xFF) == 3 && uFirst) {
            if (m_uRule == 1)
                uBits = uStaChanged ? 0x6 : 0x4;
            if (m_uNatType & 0x400)
                uBits |= 0x8;
        }
    }
    // Any bit restarts detection from a clean table and sends the first extended requests at once.
    if (uBits) {
        StaReset();
        m_uExtBits |= uBits;
        SendExtLoopRequest();
    }
    if (m_uEnabled) {
        QV_ADDR_S A;
        memset(&A, 0, sizeof(A));
        A.uAddr[3] = m_AddrPub.uIP;
        A.uPort = m_AddrPub.usPort;
        if (m_lpDriv->GetProc())
            m_lpDriv->GetProc()->OnAddrUpdate(QV_SOCK_DRIV_UDP4, &A, 5);
        qvPrintf("CQVSockDrivUDP4HoleClt::ActLoopReply, AddrPub=%u.%u.%u.%u:%u", IP4_ARGS(m_AddrPub.uIP),
                 m_AddrPub.usPort);
        qvLogOut(3, "SockDrivUDP4HoleClt: ActLoopReply, AddrPub=%u.%u.%u.%u:%u", IP4_ARGS(m_AddrPub.uIP),
                 m_AddrPub.usPort);
    }
    // With a keep time larger than the initial value already known, the client is told
    // SetRestart(0). Otherwise Restart runs, which starts a new measurement only if a restart was
    // flagged.
    if (m_lpNatAge) {
        if (m_uNatKeep > CQVSockDrivUDP4NatAgeClt::GetKeepInit())
            m_lpNatAge->SetRestart(0);
        else
            m_lpNatAge->Restart();
    }
    // The forwarder hears the NAT info once per first reply and once each time the server takes a
    // report. Bit 1 of byte 2 is passed as the hint.
    if (uTaken || uFirst)
        HelperReportNatInfo(lpData[2] & 2);
}

// ---------------------------------------------------------------------------------------------
// Extended loop

void CQVSockDrivUDP4HoleClt::SendExtLoopRequest()
{
    if (!m_lpDriv)
        return;
    u32 uNow = Now();
    u32 uGaveUp = 0;
    u8 Req[EXT_LOOP_LEN];
    memset(Req, 0, sizeof(Req));
    // The 12-byte 0x8d request carries the public address at [4..11], so a detection server can
    // compare it with the address it sees.
    Req[1] = 0x8d;
    AddrWrite(Req + 4, m_AddrPub);
    for (ADDR_STA_S& s : m_Sta) {
        // A server with no address, or one that has already mapped us, is skipped.
        if (!s.Addr.uIP || (s.Mapped.uIP && s.Mapped.usPort))
            continue;
        // Each server gets at most EXT_LOOP_TRIES requests, one per tick at most. After that its
        // flag bit 0 is set once, and later calls skip it silently until a loop reply clears the
        // flag.
        if (s.uReqCount < EXT_LOOP_TRIES) {
            if (s.uReqCount && s.uReqTick == uNow)
                continue;
            QV_UDP4_ADDR_S To = s.Addr;
            To.usFlags = 0;
            m_lpDriv->SockSend(Req, sizeof(Req), &To, 0);
            s.uReqTick = uNow;
            if (s.uReqCount == 0)
                s.uFirstTick = uNow;
            s.uReqCount++;
        } else if (!(s.Addr.usFlags & 1)) {
            s.Addr.usFlags |= 1;
            uGaveUp = 1;
        }
    }
    // The server is asked for its list again once for each server given up.
    if (uGaveUp)
        SendLoopRequest(1, 0);
}

void CQVSockDrivUDP4HoleClt::ActExtLoopReply(const QV_UDP4_ADDR_S* lpFrom, const u8* lpData)
{
    // Replies are ignored once no ext-loop bits are pending, which is when the extended loop has
    // finished.
    if (!m_uExtBits)
        return;
    ADDR_STA_S* s = nullptr;
    // The detection server is found by full address, port included. With duplicate entries the
    // last one wins.
    for (ADDR_STA_S& r : m_Sta)
        if (r.Addr.uIP && AddrEq(r.Addr, *lpFrom))
            s = &r;
    if (!s)
        return;
    QV_UDP4_ADDR_S Mapped = AddrRead(lpData + 4);
    Mapped.usFlags = 0;
    // A new mapped address is announced with code 3. The analysis runs only for the bits 0x1, 0x2
    // or 0x4, not for 0x8 or 0x10 alone.
    if (!AddrEq(Mapped, s->Mapped)) {
        s->Mapped = Mapped;
        QV_ADDR_S A;
        memset(&A, 0, sizeof(A));
        A.uAddr[3] = Mapped.uIP;
        A.uPort = Mapped.usPort;
        if (m_lpDriv->GetProc())
            m_lpDriv->GetProc()->OnAddrUpdate(QV_SOCK_DRIV_UDP4, &A, 3);
        s->uFirstTick = Now();
        s->uReqCount = 0;
        s->uReplied = 1;
        if (m_uExtBits & 0x7)
            HelperCheckNatInfo();
    } else {
        // A repeated mapping only refreshes the reply time and the request count, which keeps it
        // counted in IsOwnAddr.
        s->uFirstTick = Now();
        s->uReqCount = 0;
        s->uReplied = 1;
    }
    // Once nothing is still being waited for, all bits are cleared, which stops type 3 from
    // sending more requests in TimerProc.
    if (HelperExtLoopFinish())
        m_uExtBits = 0;
}

u32 CQVSockDrivUDP4HoleClt::HelperExtLoopFinish() const
{
    u32 uNow = Now();
    // A server holds up the finish only while it has not replied, has been asked 1 to 3 times, and
    // was first asked at most 3 ticks ago. For example, first asked at tick 100 with 2 requests,
    // it still blocks at tick 103 and no longer at 104. Servers never asked do not block.
    for (const ADDR_STA_S& s : m_Sta)
        if (s.Addr.uIP && !s.uReplied && s.uReqCount && s.uReqCount <= EXT_LOOP_WAIT &&
            uNow - s.uFirstTick <= EXT_LOOP_WAIT)
            return 0;
    return 1;
}

void CQVSockDrivUDP4HoleClt::UpdateExtPubAddr()
{
    // Runs only when the NAT type carries flag 0x400. A round already in progress keeps its table;
    // otherwise the table starts clean.
    if (!(m_uNatType & 0x400))
        return;
    if (!m_uExtBits)
        StaReset();
    m_uExtBits |= 0x10;
    SendExtLoopRequest();
}

// ---------------------------------------------------------------------------------------------
// Port-rule analysis

u32 CQVSockDrivUDP4HoleClt::HelperCheckNatInfo()
{
    // The analysis waits for HelperExtLoopFinish, then compares the public address with every
    // mapped address received.
    if (!HelperExtLoopFinish())
        return 0;
    // L holds the public address at index 0, then each mapped address in table order. One entry
    // alone gives nothing to compare.
    QV_UDP4_ADDR_S L[1 + STA_MAX];
    u32 n = 0;
    L[n++] = m_AddrPub;
    for (const ADDR_STA_S& s : m_Sta)
        if (s.Mapped.uIP)
            L[n++] = s.Mapped;
    if (n <= 1)
        return 0;
    // count[j] is how many entries share entry j's IP, itself included.
    u32 count[1 + STA_MAX];
    for (u32 j = 0; j < n; j++) {
        count[j] = 0;
        for (u32 k = 0; k < n; k++)
            count[j] += L[k].uIP == L[j].uIP;
    }
    // j becomes the first entry whose IP appears at least twice. With none, j is 0 and count[0] is
    // 1, so the type below stays 0.
    u32 j = 0;
    while (j < n && count[j] <= 1)
        j++;
    if (j == n)
        j = 0;
    // B is always the public port, even when A is another IP.
    u32 A = L[j].uIP;
    u32 B = m_AddrPub.usPort;
    u32 steps = 0, maxStep = 0, maxPort = B;
    u32 uAllEqual = 1;
    u32 Ports[1 + STA_MAX];
    u32 nPorts = 0;
    // Only entries with IP A are looked at. Each is compared with the list entry just before it,
    // whatever that entry's IP.
    for (u32 k = 0; k < n; k++) {
        if (L[k].uIP != A)
            continue;
        Ports[nPorts++] = L[k].usPort;
        if (L[k].usPort != L[j].usPort)
            uAllEqual = 0;
        if (k == 0)
            continue;
        u32 f = L[k].usPort, g = L[k - 1].usPort;
        // A rise of 1 to RULE_STEP_MAX ports counts as a sequential step. A port that does not
        // rise, is below 9216 and lies more than 1024 from B sets the step to 5. For example,
        // B=40000 and f=3000 gives maxStep 5.
        if (g < f) {
            if (f - g <= RULE_STEP_MAX) {
                steps++;
                maxStep = std::max(maxStep, f - g);
            }
        } else if (f < 9216 && (f > B ? f - B : B - f) > 1024) {
            maxStep = 5;
        }
        // maxPort starts at B, so it is never below the public port.
        maxPort = std::max(maxPort, f);
    }
    u32 uWord = 0, uRule = 0, uIP = 0, uVal0 = 0, uVal1 = 0;
    if (count[j] >= 2) {
        // Type 2 when the shared IP is the public one and every port equals the public port.
        // Otherwise the type is 3. Flag 0x400 is set when some entry has a different IP.
        u32 uType = uAllEqual && j == 0 ? 2 : 3;
        uWord = uType | (count[j] < n ? 0x400 : 0);
        uIP = A;
        if (uType == 3) {
            uVal0 = maxPort;
            uVal1 = maxStep;
            bool bRule3 = false;
            // Rule 1 applies to ports rising in small steps. For example, B=40000 with mapped
            // ports 40002 and 40004 gives count=3, steps=2 and maxPort=40004. Since 4 <= 30 and 3
            // >= 3, the result is rule 1 with values 40004 and 2.
            if (maxPort >= B && maxPort - B <= RULE_STEP_MAX * count[j] && steps + 1 >= count[j]) {
                uRule = 1;
            } else {
                if (j == 0 && n > 1) {
                    // The gap between the server port and the first detection server's port,
                    // modulo 65536, with 0 read as 65536.
                    u32 D = (u32)(m_AddrServer.usPort - m_Sta[0].Addr.usPort) & 0xFFFF;
                    if (D == 0)
                        D = 65536;
                    // P is the public port shifted by that gap, wrapped into the port range, and
                    // lifted by 1024 when it falls below 1024. For example, ports 5000 and 3000
                    // give D=2000, and B=40000 gives P=38000. Rule 3 applies if the first mapped
                    // port is 38000.
                    s32 P = (s32)B - (s32)D;
                    if (D >= B)
                        P += 65536;
                    if (P < 1024)
                        P += 1024;
                    bRule3 = L[1].usPort == (u32)P;
                }
                if (bRule3) {
                    uRule = 3;
                } else {
                    uRule = 2;
                    // An insertion sort of the ports with IP A, in ascending order.
                    for (u32 i = 1; i < nPorts; i++)
                        for (u32 k = i; k > 0 && Ports[k - 1] > Ports[k]; k--)
                            std::swap(Ports[k - 1], Ports[k]);
                    if (nPorts > 2) {
                        // Runs of close ports; a gap of RUN_BREAK or more starts the next run.
                        u32 uBreaks = 0, uLen[2] = {1, 0}, uHigh[2] = {Ports[0], 0};
                        // Run 0 starts at the lowest port. The first gap of RUN_BREAK or more
                        // opens run 1. Gaps up to RUN_STEP extend the current run only while at
                        // most one break was seen. For example, 1000, 1002, 1003 and 30000 give
                        // run 0 of length 3 ending at 1003, and run 1 ending at 30000.
                        for (u32 i = 1; i < nPorts; i++) {
                            u32 d = Ports[i] - Ports[i - 1];
                            if (d >= RUN_BREAK) {
                                uBreaks++;
                                if (uBreaks == 1) {
                                    uLen[1] = 1;
                                    uHigh[1] = Ports[i];
                                }
                            } else if (d <= RUN_STEP && uBreaks <= 1) {
                                uLen[uBreaks]++;
                                uHigh[uBreaks] = Ports[i];
                            }
                        }
                        // Exactly two runs, at least one of them longer than one port, make rule
                        // 4. Its values are the highest port of each run.
                        if (uBreaks == 1 && (uLen[0] > 1 || uLen[1] > 1)) {
                            uRule = 4;
                            uVal0 = uHigh[0];
                            uVal1 = uHigh[1];
                        }
                    }
                    // Rule 2 reports a step of at least RULE_STEP_MAX.
                    if (uRule == 2)
                        uVal1 = std::max(uVal1, RULE_STEP_MAX);
                }
            }
        }
    }
    // Any type other than 3 clears the rule. Type 3 stores the new rule, except that a
    // server-given rule 5 is kept when the analysis only finds rule 2.
    u32 uChanged = 0;
    if (uWord != m_uNatType) {
        m_uNatType = uWord;
        uChanged = 1;
    }
    if ((uWord & 0xFF) != 3) {
        if (m_uRule || m_uRuleIP || m_uRuleVal[0] || m_uRuleVal[1])
            uChanged = 1;
        m_uRule = m_uRuleIP = 0;
        memset(m_uRuleVal, 0, sizeof(m_uRuleVal));
    } else if (!(uRule == 2 && m_uRule == 5)) {
        if (m_uRule != uRule || m_uRuleIP != uIP || m_uRuleVal[0] != uVal0 || m_uRuleVal[1] != uVal1)
            uChanged = 1;
        m_uRule = uRule;
        m_uRuleIP = uIP;
        m_uRuleVal[0] = uVal0;
        m_uRuleVal[1] = uVal1;
        m_uRuleVal[2] = 0;
    }
    if (!uChanged)
        return 0;
    // A change is sent to the server only during rounds for an unknown type or a changed server
    // list (bits 0x1 and 0x2). Otherwise the change stays local until a later report.
    if (m_uExtBits & 0x3) {
        m_uReport = 1;
        SendLoopRequest(1, 0);
    }
    qvPrintf("CQVSockDrivUDP4HoleClt::HelperCheckNatInfo, NatType=%u, NatFlag=%u, NatKeep=%u, SymmetRute=%u, "
             "SameIP=%u.%u.%u.%u",
             m_uNatType & 0xFF, m_uNatType & 0xFF00, m_uNatKeep, m_uRule, IP4_ARGS(m_uRuleIP));
    qvLogOut(3,
             "SockDrivUDP4HoleClt: HelperCheckNatInfo, NatType=%u, NatFlag=%u, NatKeep=%u, SymmetRute=%u, "
             "SameIP=%u.%u.%u.%u",
             m_uNatType & 0xFF, m_uNatType & 0xFF00, m_uNatKeep, m_uRule, IP4_ARGS(m_uRuleIP));
    return 1;
}

void CQVSockDrivUDP4HoleClt::HelperReportNatInfo(u32 uHint)
{
    // Nothing is reported without a forwarder.
    if (!m_lpFwd)
        return;
    u32 uCode;
    // Type 1 gives 1. Type 2 gives 2 with the full-cone flag, otherwise 3 with the server's hint
    // and 4 without it. Every other type gives 4.
    switch (m_uNatType & 0xFF) {
    case 1: uCode = 1; break;
    case 2: uCode = (m_uNatType & 0x100) ? 2 : (uHint ? 3 : 4); break;
    default: uCode = 4; break;
    }
    m_lpFwd->SetNatInfo(uCode, &m_AddrPub, &m_AddrServer);
}

// ---------------------------------------------------------------------------------------------
// Full-cone test

void CQVSockDrivUDP4HoleClt::HelperNatFullConeFilterAdd(const QV_UDP4_ADDR_S* lpAddr)
{
    // Remembers addresses this host sent to, so their later 0x8c notifications prove nothing.
    u32 uNow = Now();
    FILTER_S* lpFree = nullptr;
    FILTER_S* lpOld = &m_Filter[0];
    for (FILTER_S& f : m_Filter) {
        if (f.Addr.uIP && AddrEq(f.Addr, *lpAddr)) {
            f.uTick = uNow;
            return;
        }
        if (!f.Addr.uIP && !lpFree)
            lpFree = &f;
        // The signed tick difference picks the oldest entry across a counter wrap. For example,
        // 0xFFFFFFF0 counts as older than 0x10.
        if ((s32)(f.uTick - lpOld->uTick) < 0)
            lpOld = &f;
    }
    // A known address only has its tick refreshed. A new one takes the first free slot, or else
    // replaces the oldest entry.
    FILTER_S* e = lpFree ? lpFree : lpOld;
    e->Addr = *lpAddr;
    e->Addr.usFlags = 0;
    e->uTick = uNow;
}

void CQVSockDrivUDP4HoleClt::ActExtFullConeProbe(const QV_UDP4_ADDR_S* lpFrom, const u8* lpData)
{
    // Only the server and the detection servers may ask: anyone else would make this host
    // send to an address of their choice.
    if (!IsServer(lpFrom) && !(lpFrom->uIP && [&] {
            for (const ADDR_STA_S& s : m_Sta)
                if (s.Addr.uIP && AddrEq(s.Addr, *lpFrom))
                    return true;
            return false;
        }()))
        return;
    // The target at [12..19] must have both IP and port set.
    QV_UDP4_ADDR_S Target = AddrRead(lpData + 12);
    Target.usFlags = 0;
    if (!AddrSet(Target))
        return;
    u8 Msg[FULL_CONE_LEN];
    memset(Msg, 0, sizeof(Msg));
    // The 0x8c message carries our public address at [4..11] and echoes the 8 target bytes
    // unchanged at [12..19], flags included.
    Msg[1] = 0x8c;
    AddrWrite(Msg + 4, m_AddrPub);
    memcpy(Msg + 12, lpData + 12, 8);
    m_lpDriv->SockSend(Msg, sizeof(Msg), &Target, 0);
    // The target goes into the filter, so its reply cannot mark this host as full cone.
    HelperNatFullConeFilterAdd(&Target);
}

void CQVSockDrivUDP4HoleClt::ActExtFullConeNotify(const QV_UDP4_ADDR_S* lpFrom, const u8* lpData)
{
    // The message must name our current public address, compared by IP and port only.
    QV_UDP4_ADDR_S Target = AddrRead(lpData + 12);
    if (!m_uPubKnown || !AddrSet(m_AddrPub) || !AddrEq(Target, m_AddrPub))
        return;
    // The sender is who the datagram came from, not what it claims at [4]. A NAT that only
    // filters by address lets in any port of an address we sent to: the server's and the
    // detection servers' addresses and those we sent 0x8c to prove nothing.
    if (IsServerIP(lpFrom->uIP))
        return;
    for (const FILTER_S& f : m_Filter)
        if (f.Addr.uIP && f.Addr.uIP == lpFrom->uIP)
            return;
    // The full-cone flag is set once. A pending report then goes to the server at once, even when
    // the flag was already set.
    if (!(m_uNatType & 0x100)) {
        m_uNatType |= 0x100;
        m_uReport = 1;
        qvPrintf("CQVSockDrivUDP4HoleClt::ActExtFullConeNotify, The router is a FULL CONE NAT! AddrFwd=%u.%u.%u.%u:%u",
                 IP4_ARGS(lpFrom->uIP), lpFrom->usPort);
        qvLogOut(3, "SockDrivUDP4HoleClt: ActExtFullConeNotify, The router is a FULL CONE NAT! AddrFwd=%u.%u.%u.%u:%u",
                 IP4_ARGS(lpFrom->uIP), lpFrom->usPort);
    }
    if (m_uReport)
        SendLoopRequest(1, 0);
}

void CQVSockDrivUDP4HoleClt::OnCtlMessage(u32 uType, const QV_UDP4_ADDR_S* lpFrom, const u8* lpData, u32 uLen)
{
    // Only the loop reply receives the length. The other handlers read fixed offsets up to [19].
    if (!lpFrom || !lpData || !m_lpDriv)
        return;
    switch (uType) {
    case 0x82: ActLoopReply(lpFrom, lpData, uLen); break;
    case 0x8b: ActExtFullConeProbe(lpFrom, lpData); break;
    case 0x8c: ActExtFullConeNotify(lpFrom, lpData); break;
    case 0x8e: ActExtLoopReply(lpFrom, lpData); break;
    default: break;
    }
}

// ---------------------------------------------------------------------------------------------
// NAT age client

CQVSockDrivUDP4NatAgeClt::CQVSockDrivUDP4NatAgeClt()
    : m_lpDriv(nullptr), m_uInit(0), m_uKeep(GetKeepInit()), m_uProbeTick(0), m_uSeq(0), m_uRestart(0), m_uActive(0),
      m_hSocket(-1)
{
    // A socket handle of -1 means no probe socket is open. Start and Stop both check for it.
    qvEPollInit(&m_Epoll);
    memset(&m_AddrServer, 0, sizeof(m_AddrServer));
}

CQVSockDrivUDP4NatAgeClt::~CQVSockDrivUDP4NatAgeClt()
{
    Stop();
}

void CQVSockDrivUDP4NatAgeClt::Clean()
{
    // Clearing m_uInit makes TimerProc do nothing until the client is initialised again.
    Stop();
    m_uActive = m_uRestart = m_uInit = 0;
}

void CQVSockDrivUDP4NatAgeClt::SetProxy(const QV_UDP4_ADDR_S* lpAddr)
{
    if (!lpAddr || AddrEq(*lpAddr, m_AddrServer))
        return;
    // A restart is flagged only when an earlier server was replaced, not for the first one set.
    if (AddrSet(m_AddrServer))
        m_uRestart = 1;
    m_AddrServer = *lpAddr;
    m_AddrServer.usFlags = 0;
}

void CQVSockDrivUDP4NatAgeClt::Restart()
{
    if (!m_uRestart)
        return;
    // Runs only when a restart was flagged. The probe socket is closed and reopened, and the
    // measurement starts over from the maximum keep time.
    m_uRestart = 0;
    Stop();
    m_uActive = 1;
    Start();
}

u32 CQVSockDrivUDP4NatAgeClt::Start()
{
    if (!m_uActive || !AddrSet(m_AddrServer))
        return 0;
    // An open socket means a measurement is already running. TimerProc relies on this to call
    // Start every tick.
    if (m_hSocket >= 0)
        return 1;
    if (qvEpollCreate(&m_Epoll) < 0) {
        qvLogOut(0, "SockDrivUDP4NatAgeClt: Start, Create epoll failed");
        Stop();
        m_uActive = 0;
        return 0;
    }
    // The zeroed address binds to any local IP on a port chosen by the system, which gives the
    // probes their own NAT mapping.
    m_hSocket = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    struct sockaddr_in Sa;
    memset(&Sa, 0, sizeof(Sa));
    Sa.sin_family = AF_INET;
    // On any failure the client is deactivated, so TimerProc does not retry until Restart sets it
    // active again.
    if (m_hSocket < 0 || bind(m_hSocket, (struct sockaddr*)&Sa, sizeof(Sa)) != 0) {
        qvLogOut(0, "SockDrivUDP4NatAgeClt: Start, Open detect socket failed");
        Stop();
        m_uActive = 0;
        return 0;
    }
    // The measurement starts at the longest keep time and steps down on each timeout.
    m_uKeep = GetKeepMax();
    m_uProbeTick = m_lpDriv ? m_lpDriv->GetTick() : 0;
    m_uRestart = 0;
    Send();
    qvLogOut(3, "SockDrivUDP4NatAgeClt: Start, success.");
    return 1;
}

void CQVSockDrivUDP4NatAgeClt::Stop()
{
    // Keep, tick and sequence are reset only when a socket was open. The epoll set is destroyed on
    // every call.
    if (m_hSocket >= 0) {
        qvEpollForget(&m_Epoll, m_hSocket);
        close(m_hSocket);
        m_hSocket = -1;
        m_uKeep = GetKeepInit();
        m_uProbeTick = 0;
        m_uSeq = 0;
    }
    qvEpollDestroy(&m_Epoll);
}

void CQVSockDrivUDP4NatAgeClt::Send()
{
    if (m_hSocket < 0)
        return;
    // One sequence number per round. Both copies carry it, so either one can be answered.
    m_uSeq++;
    u8 Msg[NAT_AGE_LEN];
    memset(Msg, 0, sizeof(Msg));
    Msg[1] = 0x87;
    // Layout: [1] type 0x87, [4..7] sequence and [8..11] keep time asked for, both big-endian.
    Wr32(Msg + 4, m_uSeq);
    Wr32(Msg + 8, m_uKeep);
    struct sockaddr_in Sa;
    memset(&Sa, 0, sizeof(Sa));
    Sa.sin_family = AF_INET;
    // uIP is already in network order, so only the port is converted.
    Sa.sin_addr.s_addr = m_AddrServer.uIP;
    Sa.sin_port = htons(m_AddrServer.usPort);
    // Twice: one lost probe would cost a whole round of keep + 5 seconds.
    for (int i = 0; i < 2; i++)
        sendto(m_hSocket, Msg, sizeof(Msg), 0, (struct sockaddr*)&Sa, sizeof(Sa));
}

u32 CQVSockDrivUDP4NatAgeClt::Receive()
{
    // 0xFFFFFFFF means nothing readable or an error. 0 means datagrams were read but none matched.
    // Any other value is the length of a matching answer.
    if (m_hSocket < 0)
        return 0xFFFFFFFFu;
    _qv_fd_set Read;
    QV_FD_INIT(&Read, 0, &m_Epoll);
    QV_FD_SET(m_hSocket, &Read);
    // A zero timeout makes this a poll that never blocks the socket thread.
    int iReady = qvEpollSelect(m_hSocket + 1, &Read, nullptr, nullptr, 0);
    if (iReady < 0) {
        qvLogOut(0, "SockDrivUDP4NatAgeClt: Receive, select failed, errno=%d", errno);
        return 0xFFFFFFFFu;
    }
    if (iReady == 0 || !QV_FD_ISSET(m_hSocket, &Read))
        return 0xFFFFFFFFu;
    u32 uRes = 0xFFFFFFFFu;
    for (u32 i = 0; i < NAT_AGE_READS; i++) {
        u8 Buf[64];
        struct sockaddr_in Sa;
        socklen_t SaLen = sizeof(Sa);
        ssize_t n = recvfrom(m_hSocket, Buf, sizeof(Buf), MSG_DONTWAIT, (struct sockaddr*)&Sa, &SaLen);
        // The loop ends on the first failed read, which is normal once the queue is empty, since
        // the call does not wait.
        if (n < 0)
            break;
        if (uRes == 0xFFFFFFFFu)
            uRes = 0;
        // Only the server that was asked answers: anyone else could set our keep time.
        if (Sa.sin_family != AF_INET || Sa.sin_addr.s_addr != m_AddrServer.uIP ||
            ntohs(Sa.sin_port) != m_AddrServer.usPort)
            continue;
        // Only a 0x88 answer of at least 12 bytes carrying the current sequence counts. An answer
        // to an earlier round has an old sequence and is ignored.
        if ((u32)n >= NAT_AGE_LEN && Buf[1] == 0x88 && Rd32(Buf + 4) == m_uSeq)
            uRes = (u32)n;
    }
    return uRes;
}

void CQVSockDrivUDP4NatAgeClt::TimerProc()
{
    // Start reopens nothing while the socket is open. A failed Start leaves the client inactive.
    if (!m_uInit || !Start())
        return;
    u32 uNow = m_lpDriv ? m_lpDriv->GetTick() : 0;
    u32 uRes = Receive();
    // A matching answer means the mapping lived through the current keep time. That value goes to
    // the driver and the measurement ends.
    if (uRes != 0xFFFFFFFFu && uRes > 0) {
        qvPrintf("CQVSockDrivUDP4NatAgeClt::TimerProc, NAT age detect finish, NatKeep=%u", m_uKeep);
        qvLogOut(3, "SockDrivUDP4NatAgeClt: TimerProc, NAT age detect finish, NatKeep=%u", m_uKeep);
        if (m_lpDriv)
            m_lpDriv->OnNatAgeDetect(m_uKeep);
        Stop();
        m_uActive = 0;
        return;
    }
    // The client waits keep + NAT_AGE_GRACE ticks from the last probe. For example, a keep of 60
    // times out after 65 ticks.
    if (uNow - m_uProbeTick < m_uKeep + NAT_AGE_GRACE)
        return;
    qvPrintf("CQVSockDrivUDP4NatAgeClt::TimerProc, NAT age detect timeout, NatKeep=%u", m_uKeep);
    qvLogOut(3, "SockDrivUDP4NatAgeClt: TimerProc, NAT age detect timeout, NatKeep=%u", m_uKeep);
    // Each timeout lowers the keep by NAT_AGE_STEP. Reaching the initial value or below ends the
    // measurement without a result.
    if (m_uKeep > GetKeepInit()) {
        m_uKeep -= NAT_AGE_STEP;
        if (m_uKeep <= GetKeepInit()) {
            Stop();
            m_uActive = 0;
            return;
        }
    }
    // The next round starts its timeout from now, with a new sequence and the lowered keep.
    m_uProbeTick = uNow;
    Send();
}
