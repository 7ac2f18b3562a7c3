// UDP over IPv6 driver: the socket and its enable rules, sends and receives, the table of
// local IPv6 addresses with its change detection, and the server error reports.
#include "qvSockDrivUDP6.h"

#include <arpa/inet.h>
#include <string.h>

#include "qvLog.h"
#include "qvSockAddrUti.h"
#include "qvSysNet.h"
#include "qvUtilize.h"

static const u32 UDP6_BUF_SIZE = 4096;
// Datagrams shorter than this carry nothing we handle.
static const u32 UDP6_MIN_DGRAM = 5;
// Datagrams read per wake at most, so that the other descriptors of the loop get their turn.
static const u32 UDP6_RECV_ROUNDS = 32;
// Error limit handed to the socket.
static const u32 UDP6_ERR_LIMIT = 4;
// Failed opens tried again at once; after them the tries are spaced by a wait that doubles
// from UDP6_RETRY_FIRST up to UDP6_RETRY_MAX ticks (seconds). A machine without IPv6 costs a
// socket call a minute, and IPv6 that comes up later is taken within that time.
static const u32 UDP6_OPEN_TRIES = 4;
static const u32 UDP6_RETRY_FIRST = 2;
static const u32 UDP6_RETRY_MAX = 64;
// Server errors are reported at most this often (ticks).
static const u32 UDP6_ERR_REPORT_GAP = 4;
// Errors that mean "no route": reported only while this driver carries the main connection.
static const int UDP6_ENETUNREACH = 101;
static const int UDP6_EHOSTUNREACH = 113;
// The network-changed report repeats on this many ticks.
static const u32 UDP6_CHANGE_REPORTS = 8;
// Source selections that may fail in a row before the change check goes on with no source.
static const u32 UDP6_SELECT_FAIL_MAX = 10;
// Addresses the interface list may give at most; the table keeps 16 of those that peers can
// reach (loopback and link-local ones come on the list too and are skipped).
static const u32 UDP6_LIST_MAX = 64;
static const u32 UDP6_TABLE = 16;
// Fall-back target of the local address check (a documentation address, 2001:db8::1: only
// used to pick a source address, nothing is sent to it).
static const u32 UDP6_DEF_SERVER[4] = {0x20010db8u, 0, 0, 1};
static const u16 UDP6_DEF_SERVER_PORT = 7781;

static bool SameIP(const QV_ADDR_S& A, const QV_ADDR_S& B)
{
    return !memcmp(A.uAddr, B.uAddr, sizeof(A.uAddr));
}

// Loopback (::1, any host form) and link-local (fe80::/10) addresses cannot be reached by a
// peer: the address record has no room for the scope that a link-local address needs.
static bool Announceable(const QV_ADDR_S& A)
{
    if (qvAddrIPVer(&A) != QV_ADDR_VER_IPV6 || qvAddrIPArea(&A) == QV_ADDR_AREA_V6_HOST)
        return false;
    return (ntohl(A.uAddr[0]) & 0xffc00000u) != 0xfe800000u;
}

void CQVSockDrivUDP6Socket::OnError(int iErrNo, const QV_ADDR_S* lpAddr)
{
    if (m_lpDriv)
        m_lpDriv->OnSocketError(iErrNo, lpAddr);
}

CQVSockDrivUDP6::CQVSockDrivUDP6()
    : m_lpProc(nullptr), m_uSide(0), m_uTableSize(0), m_uSendQueSum(0), m_uTick(0), m_uEnabled(0), m_uMainDriv(0),
      m_uRetryTick(0), m_uRetryWait(UDP6_RETRY_FIRST), m_uLocalGen(0), m_uSelectFail(0), m_uChangeCount(0)
{
    m_Sock.Attach(this);
    memset(&m_AddrBind, 0, sizeof(m_AddrBind));
    memset(&m_AddrServer, 0, sizeof(m_AddrServer));
    memset(&m_AddrOwn, 0, sizeof(m_AddrOwn));
    memset(&m_AddrServerDef, 0, sizeof(m_AddrServerDef));
    for (u32 i = 0; i < 4; i++)
        m_AddrServerDef.uAddr[i] = htonl(UDP6_DEF_SERVER[i]);
    m_AddrServerDef.uPort = UDP6_DEF_SERVER_PORT;
    memset(m_Local, 0, sizeof(m_Local));
    memset(&m_BufRecv, 0, sizeof(m_BufRecv));
}

CQVSockDrivUDP6::~CQVSockDrivUDP6()
{
    m_Sock.Close();
    qvBufFree(&m_BufRecv);
}

void* CQVSockDrivUDP6::GetPrivate(u32) { return nullptr; }

u32 CQVSockDrivUDP6::Initialize(void*, IQVSocketProc* lpProc, const QV_SOCK_DRIV_CFG_S* lpCfg)
{
    m_lpProc = lpProc;
    if (lpCfg) {
        m_uSide = lpCfg->uSide;
        m_uTableSize = lpCfg->uTableSize;
        m_uSendQueSum = lpCfg->uSendQueSum;
    }
    if (!m_BufRecv.buf && !qvBufAlloc(&m_BufRecv, UDP6_BUF_SIZE, 0)) {
        qvLogOut(0, "SockDrivUDP6: Initialize, Alloc receive buffer failed");
        Clean();
        return 0;
    }
    m_uTick = 0;
    m_Sock.m_uErrTick = 0;
    m_Sock.m_uOpenFail = 0;
    m_uRetryTick = 0;
    m_uRetryWait = UDP6_RETRY_FIRST;
    m_uMainDriv = 0;
    return 1;
}

void CQVSockDrivUDP6::Clean()
{
    if (m_Sect.Lock()) {
        memset(m_Local, 0, sizeof(m_Local));
        m_uLocalGen = 0;
        m_uChangeCount = 0;
        m_Sect.Unlock();
    }
    qvBufFree(&m_BufRecv);
}

u32 CQVSockDrivUDP6::SockOpen()
{
    // The port of the bind address always counts; its IP only when it is an IPv6 address the
    // caller asked to bind to (extra word bit 0). Any other address (the IPv4 address both
    // drivers were given) leaves the IPv6 wildcard.
    QV_ADDR_S Bind;
    memset(&Bind, 0, sizeof(Bind));
    if (m_Sect.Lock()) {
        if (qvAddrIPVer(&m_AddrBind) == QV_ADDR_VER_IPV6 && (m_AddrBind.uExtra & 1))
            memcpy(Bind.uAddr, m_AddrBind.uAddr, sizeof(Bind.uAddr));
        Bind.uPort = m_AddrBind.uPort;
        m_Sect.Unlock();
    }
    if (!m_Sock.Config("SockUDP6", QV_ADDR_VER_IPV6, &Bind, m_uSide, m_uTableSize, m_uSendQueSum, UDP6_ERR_LIMIT))
        return 0;
    return m_Sock.Open();
}

void CQVSockDrivUDP6::SockClose()
{
    m_Sock.Close();
}

u32 CQVSockDrivUDP6::Enable(u32 uFlag)
{
    qvPrintf("CQVSockDrivUDP6::Enable, uFlag=%u", uFlag);
    if (uFlag) {
        if (m_uEnabled)
            return 1;
        // After the first failed opens the socket is tried only when the wait is over: the
        // socket process asks on every tick while this driver is off.
        if (m_Sock.m_uOpenFail >= UDP6_OPEN_TRIES && (s32)(m_uTick - m_uRetryTick) < 0)
            return 0;
        if (!SockOpen()) {
            u32 uFail = ++m_Sock.m_uOpenFail;
            if (uFail >= UDP6_OPEN_TRIES) {
                m_uRetryTick = m_uTick + m_uRetryWait;
                m_uRetryWait = m_uRetryWait * 2 > UDP6_RETRY_MAX ? UDP6_RETRY_MAX : m_uRetryWait * 2;
            }
            // Stays closed and says so: an answer of 1 here would mark the driver on and end
            // the retries, and IPv6 that comes up later would never be used.
            return 0;
        }
        m_Sock.m_uOpenFail = 0;
        m_uRetryWait = UDP6_RETRY_FIRST;
        m_uEnabled = 1;
        QV_ADDR_S Bound;
        memset(&Bound, 0, sizeof(Bound));
        m_Sock.GetAddr(&Bound);
        u32 uSelect = 0;
        if (m_Sect.Lock()) {
            m_AddrOwn = Bound;
            m_AddrOwn.uExtra = 0;
            // A wildcard bind has no IP of its own: the one toward the server stands for it.
            uSelect = qvAddrIPVer(&Bound) == QV_ADDR_VER_NONE;
            m_Sect.Unlock();
        }
        if (uSelect)
            SelectLocalIP();
        int hSock = -1;
        if (m_Sock.GetSocket(&hSock, 1) && m_lpProc)
            m_lpProc->OnSetSock(QV_SOCK_DRIV_UDP6, hSock, 1, 0);
        if (!m_uSide && m_lpProc)
            m_lpProc->OnPostMessage(QV_SOCK_DRIV_UDP6, 0, 1, 0);
        return 1;
    }
    if (!m_uEnabled)
        return 1;
    int hSock = -1;
    if (m_Sock.GetSocket(&hSock, 1) && m_lpProc)
        m_lpProc->OnSetSock(QV_SOCK_DRIV_UDP6, hSock, 0, 0);
    m_uEnabled = 0;
    if (!m_uSide && m_lpProc)
        m_lpProc->OnPostMessage(QV_SOCK_DRIV_UDP6, 0, 0, 0);
    SockClose();
    return 1;
}

u32 CQVSockDrivUDP6::Send(u32, const QV_ADDR_S* lpAddr, const QV_BUF_S* lpBuf, const QV_ADDR_S*, u32)
{
    if (!m_Sock.IsOpened() || !lpAddr || !lpBuf || !lpBuf->buf)
        return 0xFFFFFFFFu;
    // An IPv4 destination would go out as an IPv4-compatible IPv6 address, which nobody uses.
    if (qvAddrIPVer(lpAddr) != QV_ADDR_VER_IPV6)
        return 0xFFFFFFFFu;
    if (lpBuf->uOffset > lpBuf->uSize || lpBuf->uLen > lpBuf->uSize - lpBuf->uOffset)
        return 0xFFFFFFFFu;
    QV_ADDR_S To = *lpAddr;
    To.uExtra = 0;
    u32 uRes = m_Sock.Send(lpBuf->buf + lpBuf->uOffset, lpBuf->uLen, &To, 0);
    if (uRes == 0 || (uRes & 0x80000000u))
        qvPrintf("CQVSockDrivUDP6::Send: errno=%d", m_Sock.GetError());
    return uRes;
}

u32 CQVSockDrivUDP6::GetPeerInfo(u32, const QV_ADDR_S* lpPeer, u32* lpuType, QV_ADDR_S* lpLocal,
                                 QV_ADDR_S* lpPeerSeen, QV_ADDR_S* lpThird)
{
    // An IPv4 peer is none of this driver's: the socket process asks this driver about an
    // IPv4 path when the IPv4 driver had no answer, and a "public IPv6" for it would be wrong.
    if (!m_uEnabled || !lpPeer || qvAddrIPVer(lpPeer) != QV_ADDR_VER_IPV6)
        return 0;
    // Net types: 32 public IPv6, 36 private IPv6.
    if (lpuType)
        *lpuType = qvAddrIsPublic(lpPeer) ? 32 : 36;
    if (lpLocal)
        memset(lpLocal, 0, sizeof(*lpLocal));
    if (lpPeerSeen)
        memset(lpPeerSeen, 0, sizeof(*lpPeerSeen));
    if (lpThird)
        *lpThird = OwnAddr();
    return 1;
}

u32 CQVSockDrivUDP6::CheckAddr(u32, const QV_ADDR_S* lpAddr)
{
    if (!lpAddr || !m_Sect.Lock())
        return 0;
    u32 uRes = !AddrEmpty(m_AddrOwn) && AddrEq(*lpAddr, m_AddrOwn);
    for (u32 i = 0; i < UDP6_TABLE && !uRes; i++)
        uRes = m_Local[i].uUse && AddrEq(*lpAddr, m_Local[i].Addr);
    m_Sect.Unlock();
    return uRes;
}

u32 CQVSockDrivUDP6::TryConnect(u32, const QV_ADDR_S*, const QV_ADDR_S*, u32) { return 0; }
u32 CQVSockDrivUDP6::Delete(u32, const QV_ADDR_S*) { return 0; }

u32 CQVSockDrivUDP6::SetInitProxy(const QV_ADDR_S* lpAddr)
{
    if (!lpAddr)
        return 0;
    char szAddr[QV_ADDR_STR_SIZE];
    qvPrintf("CQVSockDrivUDP6::SetInitProxy: AddrPxy=%s", AddrText(*lpAddr, szAddr));
    u32 uV6 = qvAddrIPVer(lpAddr) == QV_ADDR_VER_IPV6;
    if (m_Sect.Lock()) {
        if (uV6) {
            m_AddrServer = *lpAddr;
            m_AddrServer.uExtra = 0;
        } else {
            memset(&m_AddrServer, 0, sizeof(m_AddrServer));
        }
        m_Sect.Unlock();
    }
    if (uV6)
        SelectLocalIP();
    return 1;
}

u32 CQVSockDrivUDP6::SetLocalAddr(const QV_ADDR_S* lpAddr)
{
    if (!lpAddr || !m_Sect.Lock())
        return 0;
    u32 uChanged = memcmp(&m_AddrBind, lpAddr, sizeof(m_AddrBind)) != 0;
    m_AddrBind = *lpAddr;
    m_Sect.Unlock();
    if (uChanged)
        SelectLocalIP();
    return 1;
}

u32 CQVSockDrivUDP6::SetParam(u32 uItem, const void* lpValue, u32 uSize)
{
    if (uItem != 10)
        return 1;
    if (!lpValue || uSize < 4)
        return 0;
    u32 uOn;
    memcpy(&uOn, lpValue, 4);
    m_uMainDriv = uOn;
    return 1;
}

u32 CQVSockDrivUDP6::GetParam(u32, void*, u32*) { return 1; }

u32 CQVSockDrivUDP6::Control(u32, u32 uOp, void*, u32)
{
    if (uOp == 0)
        AddrNetLoad();
    return 0;
}

u32 CQVSockDrivUDP6::SelectProc(int hSocket, u32 uEvents, u32, u32)
{
    int hOwn = -1;
    if (!m_uEnabled || !(uEvents & 1) || !m_BufRecv.buf || !m_Sock.GetSocket(&hOwn, 1) || hOwn != hSocket)
        return 0;
    u32 uAny = 0;
    for (u32 uRound = 0; uRound < UDP6_RECV_ROUNDS; uRound++) {
        QV_ADDR_S From;
        memset(&From, 0, sizeof(From));
        u32 uLen = m_Sock.Receive(m_BufRecv.buf, m_BufRecv.uSize, &From);
        if (uLen == 0xFFFFFFFFu || uLen > m_BufRecv.uSize)
            break;
        if (uLen < UDP6_MIN_DGRAM)
            continue;
        QV_BUF_S Buf;
        memset(&Buf, 0, sizeof(Buf));
        Buf.buf = m_BufRecv.buf;
        Buf.uSize = m_BufRecv.uSize;
        Buf.uLen = uLen;
        From.uExtra = 0;
        if (m_lpProc)
            m_lpProc->OnData(QV_SOCK_DRIV_UDP6, &From, &Buf, 0);
        uAny = 1;
    }
    return uAny;
}

u32 CQVSockDrivUDP6::MessageProc(u32 uMsg, u32 uParam0, u32)
{
    switch (uMsg) {
    case 0:
        if (uParam0)
            AddrNetLoad();
        else
            AddrNetUnload();
        break;
    case 1:
        // The driver failed: the socket process drops it and enables it again later.
        if (m_lpProc)
            m_lpProc->OnReport(QV_SOCK_DRIV_UDP6, 0);
        break;
    case 2:
        if (m_lpProc)
            m_lpProc->OnReport(QV_SOCK_DRIV_UDP6, 1);
        break;
    case 3:
        // The local network changed: the socket process has the address table reloaded.
        if (m_lpProc)
            m_lpProc->OnReport(QV_SOCK_DRIV_UDP6, 3);
        break;
    default:
        break;
    }
    return 1;
}

u32 CQVSockDrivUDP6::TimerProc(u32)
{
    m_uTick++;
    if (!m_uSide && m_uEnabled)
        AddrNetChangeDetect();
    return 1;
}

u32 CQVSockDrivUDP6::GetPubAddr(QV_ADDR_S* lpAddr)
{
    if (!lpAddr)
        return 0;
    *lpAddr = OwnAddr();
    return 1;
}

QV_ADDR_S CQVSockDrivUDP6::OwnAddr()
{
    QV_ADDR_S A;
    memset(&A, 0, sizeof(A));
    if (m_Sect.Lock()) {
        A = m_AddrOwn;
        m_Sect.Unlock();
    }
    return A;
}

// Local address table. Reports to the socket process are made without the driver's mutex:
// the process calls into the driver under its own.

void CQVSockDrivUDP6::AddrNetLoad()
{
    QV_ADDR_S Own = OwnAddr();
    IQVSysNet* lpNet = qvGetSysNet();
    if (m_uSide || !Own.uPort || !lpNet)
        return;
    QV_ADDR_S List[UDP6_LIST_MAX];
    memset(List, 0, sizeof(List));
    u32 uCount = lpNet->ListIPAddr(List, UDP6_LIST_MAX, QV_SYS_NET_IPV6);
    if (uCount > UDP6_LIST_MAX)
        uCount = UDP6_LIST_MAX;
    if (uCount == 0)
        return;
    QV_ADDR_S Gone[UDP6_TABLE], Present[UDP6_TABLE];
    u32 uGone = 0, uPresent = 0, uReselect = 0;
    if (!m_Sect.Lock())
        return;
    m_uLocalGen++;
    for (u32 i = 0; i < uCount; i++) {
        QV_ADDR_S A = List[i];
        if (!Announceable(A))
            continue;
        A.uPort = Own.uPort;
        A.uExtra = 0;
        u32 j = 0;
        for (; j < UDP6_TABLE; j++)
            if (m_Local[j].uUse && AddrEq(m_Local[j].Addr, A))
                break;
        if (j < UDP6_TABLE) {
            m_Local[j].uGen = m_uLocalGen;
            continue;
        }
        for (j = 0; j < UDP6_TABLE; j++)
            if (!m_Local[j].uUse) {
                m_Local[j].uUse = 1;
                m_Local[j].uGen = m_uLocalGen;
                m_Local[j].Addr = A;
                break;
            }
    }
    for (u32 j = 0; j < UDP6_TABLE; j++)
        if (m_Local[j].uUse && m_Local[j].uGen != m_uLocalGen) {
            Gone[uGone++] = m_Local[j].Addr;
            if (SameIP(m_Local[j].Addr, m_AddrOwn))
                uReselect = 1;
            memset(&m_Local[j], 0, sizeof(m_Local[j]));
        }
    for (u32 j = 0; j < UDP6_TABLE; j++)
        if (m_Local[j].uUse)
            Present[uPresent++] = m_Local[j].Addr;
    m_Sect.Unlock();
    for (u32 i = 0; i < uGone && m_lpProc; i++)
        m_lpProc->OnAddrUpdate(QV_SOCK_DRIV_UDP6, &Gone[i], 0);
    for (u32 i = 0; i < uPresent && m_lpProc; i++)
        m_lpProc->OnAddrUpdate(QV_SOCK_DRIV_UDP6, &Present[i], 1);
    if (uReselect)
        SelectLocalIP();
}

void CQVSockDrivUDP6::AddrNetUnload()
{
    QV_ADDR_S Gone[UDP6_TABLE];
    u32 uGone = 0;
    if (!m_Sect.Lock())
        return;
    for (u32 j = 0; j < UDP6_TABLE; j++)
        if (m_Local[j].uUse) {
            Gone[uGone++] = m_Local[j].Addr;
            memset(&m_Local[j], 0, sizeof(m_Local[j]));
        }
    m_Sect.Unlock();
    for (u32 i = 0; i < uGone && m_lpProc; i++)
        m_lpProc->OnAddrUpdate(QV_SOCK_DRIV_UDP6, &Gone[i], 0);
}

void CQVSockDrivUDP6::AddrNetChangeDetect()
{
    QV_ADDR_S Ref;
    if (!m_Sect.Lock())
        return;
    Ref = AddrEmpty(m_AddrServer) ? m_AddrServerDef : m_AddrServer;
    m_Sect.Unlock();
    if (AddrEmpty(Ref))
        return;
    QV_ADDR_S Src;
    memset(&Src, 0, sizeof(Src));
    if (qvSelectAddr(&Src, &Ref, 0)) {
        m_uSelectFail = 0;
    } else {
        // No source toward the reference: the network may be gone for good, which the check
        // then sees as a source that is in no table.
        if (++m_uSelectFail < UDP6_SELECT_FAIL_MAX)
            return;
        m_uSelectFail = 0;
        memset(Src.uAddr, 0xff, sizeof(Src.uAddr));
    }
    u32 uAny = 0, uFound = 0;
    if (!m_Sect.Lock())
        return;
    for (u32 j = 0; j < UDP6_TABLE; j++)
        if (m_Local[j].uUse) {
            uAny = 1;
            if (SameIP(m_Local[j].Addr, Src))
                uFound = 1;
        }
    if (uAny && !uFound)
        m_uChangeCount = UDP6_CHANGE_REPORTS;
    u32 uReport = m_uChangeCount != 0;
    if (uReport)
        m_uChangeCount--;
    m_Sect.Unlock();
    if (uReport && m_lpProc)
        m_lpProc->OnPostMessage(QV_SOCK_DRIV_UDP6, 3, 0, 0);
}

void CQVSockDrivUDP6::SelectLocalIP()
{
    QV_ADDR_S Server;
    if (!m_Sect.Lock())
        return;
    Server = m_AddrServer;
    u32 uBound = m_AddrBind.uExtra & 1;
    m_Sect.Unlock();
    if (AddrEmpty(Server) || uBound)
        return;
    QV_ADDR_S Src;
    memset(&Src, 0, sizeof(Src));
    u32 uFound = qvSelectAddr(&Src, &Server, 0);
    QV_ADDR_S Own;
    if (!m_Sect.Lock())
        return;
    if (uFound)
        memcpy(m_AddrOwn.uAddr, Src.uAddr, sizeof(m_AddrOwn.uAddr));
    Own = m_AddrOwn;
    m_Sect.Unlock();
    char szAddr[QV_ADDR_STR_SIZE];
    AddrText(Own, szAddr);
    qvPrintf("CQVSockDrivUDP6::SelectLocalIP, AddrLocal=%s", szAddr);
    qvLogOut(1, "SockDrivUDP6::SelectLocalIP, AddrLocal=%s", szAddr);
}

void CQVSockDrivUDP6::OnSocketError(int iErrNo, const QV_ADDR_S* lpAddr)
{
    if (m_uSide || !lpAddr)
        return;
    char szAddr[QV_ADDR_STR_SIZE];
    AddrText(*lpAddr, szAddr);
    qvPrintf("CQVSockDrivUDP6::OnSocketError: iErrNo=%d, szAddr=%s", iErrNo, szAddr);
    qvLogOut(2, "SockDrivUDP6: OnSocketError: iErrNo=%d, szAddr=%s", iErrNo, szAddr);
    if ((iErrNo == UDP6_ENETUNREACH || iErrNo == UDP6_EHOSTUNREACH) && !m_uMainDriv)
        return;
    QV_ADDR_S Server;
    memset(&Server, 0, sizeof(Server));
    if (m_Sect.Lock()) {
        Server = m_AddrServer;
        m_Sect.Unlock();
    }
    if (AddrEmpty(Server) || !AddrEq(*lpAddr, Server))
        return;
    // Stored as tick + 1 so that 0 means "never reported".
    u32 uLast = m_Sock.m_uErrTick;
    if (uLast && m_uTick + 1 - uLast <= UDP6_ERR_REPORT_GAP)
        return;
    if (m_lpProc)
        m_lpProc->OnPostMessage(QV_SOCK_DRIV_UDP6, 1, 0, 0);
    m_Sock.m_uErrTick = m_uTick + 1;
    m_Sock.m_uOpenFail = 0;
}
