// Configuration, start and stop of the socket layer.
#include "qvLog.h"

#include "qvSocket.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

namespace {

// Block payload size bounds, bytes.
const u32 kMDUDefault = 1024;
const u32 kMDUMax = 1280;
// Give-up limits of the try counters, in 50 ms timer passes: 18 s on the client side, 6 s
// on the server side.
const u32 kGiveUpClient = 360;
const u32 kGiveUpServer = 120;

} // namespace

// Starts with defaults only: a priority table of 32, send and receive queues of 16 and an initial
// window of 1 at every priority. It also creates the lower layer this object owns, which stays in
// use unless SetLower picks another.
CQVSocket::CQVSocket()
    : m_pOwner(0), m_pLower(0), m_pLowerOwn(0), m_lpContext(0), m_uSendQueMax(16), m_uInitWndMax(1),
      m_uMDU(kMDUDefault), m_uMainSpeed(0), m_uInitPend(0), m_uTimerHandle(0), m_uTick(0), m_uStamp(0),
      m_uSecond(0), m_uPassCount(0), m_uInit(0), m_uDispStarted(0), m_uSide(0), m_uBatch(0),
      m_uDispMask(0), m_uCheck(0), m_uSendPendCount(0), m_uPaced(0), m_pSocks(0), m_uSockCount(0),
      m_pNews(0), m_uNewCount(0), m_pBatch(0), m_pPassIn(0), m_pRecvPlain(0), m_uRecvPlainKey(0), m_uPassIn(0), m_uPassSeen(0), m_uPassData(0), m_pEncBuf(0), m_apEncAhead(),
      m_uEncAheadKey(0), m_pCmpBuf(0)
{
    // Each limit counts 50 ms timer passes, so 360 passes is 18 s and 120 passes is 6 s; slot 0
    // holds the client value and slot 1 the server value.
    m_uGiveUp[0] = kGiveUpClient;
    m_uGiveUp[1] = kGiveUpServer;
    // Any configuration field not set below stays zero until SetConfig supplies it.
    std::memset(&m_Cfg, 0, sizeof(m_Cfg));
    m_Cfg.uTableSize = 32;
    for (u32 i = 0; i < PRIO_NUM; i++) {
        m_Cfg.uSendQue[i] = 16;
        m_Cfg.uRecvQue[i] = 16;
        m_Cfg.uInitWnd[i] = 1;
    }
    m_szName[0] = 0;
    for (u32 i = 0; i < 8; i++) m_pNewHash[i] = 0;
    // All four key slots start with handle 0 and an all-zero key; Clean empties the same four
    // slots again.
    for (PASS_KEY_S* k : {&m_aPassKey[0], &m_aPassKey[1], &m_aBatchKey[0], &m_aBatchKey[1]}) {
        k->uHandle = 0;
        std::memset(k->aKey, 0, sizeof(k->aKey));
    }
    m_Stat.uShort = m_Stat.uBadLen = m_Stat.uBadRange = m_Stat.uFastResent = m_Stat.uBadPad = m_Stat.uTooLong = m_Stat.uNoKey = m_Stat.uRefused = 0;
    m_Timer.m_pSocket = this;
    m_Disp.m_pSocket = this;
    m_Disp.SetTag("qvSocketDisp");
    // Only m_pLowerOwn is deleted by the destructor; m_pLower may point to an outside layer that
    // this object does not own.
    m_pLowerOwn = qvSocketLowerNew(this);
    m_pLower = m_pLowerOwn;
}

// Deletes only the owned lower layer and the pass-in buffer; the other buffers are released by
// Clean.
CQVSocket::~CQVSocket()
{
    delete m_pLowerOwn;
    delete[] m_pPassIn;
}

void CQVSocket::Attach(IQVSocketOwner* pOwner)
{
    m_pOwner = pOwner;
}

void CQVSocket::SetLower(IQVSocketLower* pLower)
{
    // Ignored once initialized; a null pointer switches back to the owned lower layer.
    if (!m_uInit) m_pLower = pLower ? pLower : m_pLowerOwn;
}

// Zero counts keep their current values, while the side flag, process value, node option and
// process word are copied as given. The two maxima are then rebuilt, so send queues of 16, 32, 8
// give m_uSendQueMax 32.
void CQVSocket::SetConfig(const CFG_S& cfg)
{
    if (cfg.uTableSize) m_Cfg.uTableSize = cfg.uTableSize;
    m_Cfg.uSide = cfg.uSide ? 1 : 0;
    for (u32 i = 0; i < PRIO_NUM; i++) {
        if (cfg.uSendQue[i]) m_Cfg.uSendQue[i] = cfg.uSendQue[i];
        if (cfg.uRecvQue[i]) m_Cfg.uRecvQue[i] = cfg.uRecvQue[i];
        if (cfg.uInitWnd[i]) m_Cfg.uInitWnd[i] = cfg.uInitWnd[i];
    }
    m_Cfg.uProcValue[0] = cfg.uProcValue[0];
    m_Cfg.uNodeOption = cfg.uNodeOption;
    m_Cfg.uProcWord = cfg.uProcWord;
    m_uSendQueMax = 0;
    m_uInitWndMax = 0;
    for (u32 i = 0; i < PRIO_NUM; i++) {
        if (m_Cfg.uSendQue[i] > m_uSendQueMax) m_uSendQueMax = m_Cfg.uSendQue[i];
        if (m_Cfg.uInitWnd[i] > m_uInitWndMax) m_uInitWndMax = m_Cfg.uInitWnd[i];
    }
}

void CQVSocket::GetConfig(CFG_S& cfg) const
{
    cfg = m_Cfg;
}

// Fills an 11-word block for the lower layer and leaves words 1 to 5 zero. The send queue sum
// grows by a whole-number factor only above 1024 entries: a table of 4096 multiplies it by 4,
// while 1500 leaves it unchanged because 1500/1024 is 1.
void CQVSocket::BuildProcCfg(u32* lpCfg) const
{
    std::memset(lpCfg, 0, 11 * sizeof(u32));
    lpCfg[0] = m_Cfg.uProcValue[0];
    lpCfg[6] = m_Cfg.uSide;
    lpCfg[7] = m_Cfg.uTableSize;
    u32 uSum = 0;
    for (u32 i = 0; i < PRIO_NUM; i++) uSum += m_Cfg.uSendQue[i];
    if (m_Cfg.uTableSize > 1024) uSum *= m_Cfg.uTableSize / 1024;
    lpCfg[8] = uSum;
    lpCfg[9] = m_Cfg.uNodeOption;
    lpCfg[10] = m_Cfg.uProcWord;
}

// Returns 0 when already initialized as well as on failure. Every allocation runs under the
// dispatch section, and the do-while(0) stops at the first failure so that Clean can free whatever
// was already built. The dispatch thread starts only after the section is left.
u32 CQVSocket::Initialize(void* lpContext)
{
    if (m_uInit) return 0;
    m_lpContext = lpContext;
    const char* lpszFail = 0;
    {
        SectDisp lk(this);
        m_uSide = m_Cfg.uSide ? 1 : 0;
        // Bit 0x100 of the node option turns on batch mode.
        m_uBatch = (m_Cfg.uNodeOption & 0x100) ? 1 : 0;
        u32 uTable = m_Cfg.uTableSize;
        do {
            m_pEncBuf = new (std::nothrow) u8[(QV_AES_MANY_MAX + 1) * QV_SKP_MAX_DGRAM];
            // Runs before the null check, so the encrypt-ahead state is reset even when the
            // allocation fails.
            SendEncForget();
            if (!m_pEncBuf) {
                lpszFail = "Socket: Initialize, Alloc encrypt buffer failed";
                break;
            }
            m_pCmpBuf = new (std::nothrow) u8[QV_SKP_MAX_DGRAM];
            if (!m_pCmpBuf) {
                lpszFail = "Socket: Initialize, Alloc compress buffer failed";
                break;
            }
            // At least 64 events: a table of 32 gives 64, a table of 256 gives 128.
            u32 uEvents = uTable / 2 > 64 ? uTable / 2 : 64;
            u32 uOk = 1;
            for (u32 i = 0; i < uEvents && uOk; i++) {
                EVENT_S* e = new (std::nothrow) EVENT_S;
                if (e) m_EventFree.PushTail(e); else uOk = 0;
            }
            if (!uOk) {
                lpszFail = "Socket: Initialize, prepare event queue failed";
                break;
            }
            // At least 32 reports: a table of 256 gives 64.
            u32 uReports = uTable / 4 > 32 ? uTable / 4 : 32;
            for (u32 i = 0; i < uReports && uOk; i++) {
                REPORT_S* r = new (std::nothrow) REPORT_S;
                if (r) m_ReportFree.PushTail(r); else uOk = 0;
            }
            if (!uOk) {
                lpszFail = "Socket: Initialize, prepare report queue failed";
                break;
            }
            if (!BatchRecvInit()) {
                lpszFail = "Socket: Initialize, prepare batch recv queue failed";
                break;
            }
            u32 aCfg[11];
            BuildProcCfg(aCfg);
            if (!m_pLower || !m_pLower->Initialize(lpContext, aCfg)) {
                lpszFail = "Socket: Initialize, Init SocketProc failed";
                break;
            }
            m_pSocks = new (std::nothrow) SOCK_S[uTable];
            if (!m_pSocks) {
                lpszFail = "Socket: Initialize, Alloc socket list failed";
                break;
            }
            m_uSockCount = uTable;
            for (u32 i = 0; i < uTable; i++) {
                SOCK_S* s = &m_pSocks[i];
                // Each slot gets fresh cookies and the parameter 0xFFFFFFFF before it joins the
                // free list.
                s->uCookie = qvGetCookieShort(0);
                s->uInUse = 0;
                s->uParam = 0xFFFFFFFF;
                s->uCookieLcl = qvGetCookieLong();
                s->uCrypto = 0;
                SockResetFields(s);
                m_SockFree.PushTail(s);
            }
            if (!m_Crypto.Initialize(uTable)) {
                lpszFail = "Socket: Initialize, Initialize crypto failed";
                break;
            }
            // With a nonzero side the new list is an eighth of the table, otherwise a
            // thirty-second, and never fewer than 8. A table of 1024 gives 128 or 32; a table of
            // 32 gives 8 either way.
            u32 uNew = m_uSide ? uTable >> 3 : uTable >> 5;
            if (uNew < 8) uNew = 8;
            m_pNews = new (std::nothrow) NEW_S[uNew];
            if (!m_pNews) {
                lpszFail = "Socket: Initialize, Alloc new list failed";
                break;
            }
            m_uNewCount = uNew;
            for (u32 i = 0; i < uNew; i++) {
                NEW_S* n = &m_pNews[i];
                n->pHashNext = 0;
                n->uCookie = qvGetCookieShort(0);
                n->uAnnounced = 0;
                n->szName[0] = 0;
                n->uCookieSrc = 0;
                n->uInitParam = 0;
                std::memset(&n->addr, 0, sizeof(n->addr));
                m_NewFree.PushTail(n);
            }
            qvLogOut(2, "Socket: Initialize, New list size: %u", uNew);
            m_uTimerHandle = qvTimerAdd(10, &m_Timer, 0);
            // A zero handle means the timer could not be added.
            if (!m_uTimerHandle) {
                lpszFail = "Socket: Initialize, Add Timer failed";
                break;
            }
        } while (0);
        // Counters are reset and m_uInit is set last, still inside the section.
        if (!lpszFail) {
            m_uTick = 0;
            m_uStamp = 0;
            m_uSecond = 0;
            m_uPassCount = 0;
            m_uMainSpeed = 0;
            m_uInitPend = 0;
            m_uDispMask = 0;
            m_uCheck = 0;
            m_uInit = 1;
        }
    }
    if (lpszFail) {
        qvLogOut(0, "%s", lpszFail);
        Clean();
        return 0;
    }
    // If the thread fails, Clean clears m_uInit, so a later Initialize call can retry.
    if (!m_Disp.Start(50, 0)) {
        qvLogOut(0, "Socket: Initialize, Start dispatch thread failed");
        Clean();
        return 0;
    }
    m_uDispStarted = 1;
    qvLogOut(1, "Socket: Initialize, success");
    return 1;
}

void CQVSocket::QueuesClean()
{
    {
        std::lock_guard<std::mutex> lk(m_EventMutex);
        while (EVENT_S* e = m_EventQue.PopHead()) delete e;
        while (EVENT_S* e = m_EventFree.PopHead()) delete e;
    }
    std::lock_guard<std::mutex> lk(m_ReportMutex);
    while (REPORT_S* r = m_ReportQue.PopHead()) delete r;
    while (REPORT_S* r = m_ReportFree.PopHead()) delete r;
}

// Each step checks its own flag or pointer, so this also works on the partial state a failed
// Initialize leaves. m_uInit is cleared first. The dispatch thread is signaled and awaited, and
// the timer and lower layer are stopped before the shared state is freed under the section.
void CQVSocket::Clean()
{
    qvLogOut(1, "Socket: Clean, begin");
    m_uInit = 0;
    if (m_uDispStarted) {
        m_EventDisp.Signal();
        m_Disp.WaitForTermination();
        m_uDispStarted = 0;
        qvLogOut(3, "Socket: clean, Dispatch thread stop");
    }
    if (m_uTimerHandle) {
        qvTimerDelete(m_uTimerHandle);
        m_uTimerHandle = 0;
        qvLogOut(3, "Socket: Clean, delete timer");
    }
    if (m_pLower) m_pLower->Clean();
    qvLogOut(3, "Socket: clean, Proc clean");
    // The socket process thread has stopped: what it held of its last pass is dropped (its
    // blocks decrypted ahead are pool buffers, freed with the pool below), the keys kept for
    // decrypting ahead forgotten.
    m_uPassIn = 0;
    for (PASS_KEY_S* k : {&m_aPassKey[0], &m_aPassKey[1], &m_aBatchKey[0], &m_aBatchKey[1]}) {
        k->uHandle = 0;
        // The volatile writes keep the compiler from dropping the zeroing as dead stores.
        volatile u8* v = k->aKey;
        for (u32 i = 0; i < sizeof(k->aKey); i++) v[i] = 0;
        k->aes.Clear();
    }
    {
        SectDisp lk(this);
        qvLogOut(3, "Socket: Clean, in section");
        m_Crypto.Clean();
        QueuesClean();
        SockClean();
        m_szName[0] = 0;
        m_uDispMask = 0;
        m_uCheck = 0;
        m_uSendPendCount = 0;
        m_uPaced = 0;
        m_uInitPend = 0;
        BatchRecvClean();
        NewClean();
        SendEncForget();
        BufClean();
        delete[] m_pEncBuf;
        m_pEncBuf = 0;
        delete[] m_pCmpBuf;
        m_pCmpBuf = 0;
    }
    m_lpContext = 0;
    qvLogOut(1, "Socket: clean, finish");
}

u32 CQVSocket::SetMDU(u32 uMDU)
{
    qvPrintf("CQVSocket::SetMDU, uMDU=%u", uMDU);
    // Values outside 1 to 1280 are refused, and the previous MDU is kept.
    if (uMDU < 1 || uMDU > kMDUMax) return 0;
    m_uMDU = uMDU;
    return 1;
}

// A zero window is a successful no-op. Otherwise only priorities 2 and 3 change: the value is
// capped at half the smallest send queue and is at least 1. With a smallest queue of 16, a request
// of 20 gives 8; with a smallest queue of 1 it gives 1.
u32 CQVSocket::SetInitWnd(u32 uWnd)
{
    if (!uWnd) return 1;
    u32 uMin = m_Cfg.uSendQue[0];
    for (u32 i = 1; i < PRIO_NUM; i++)
        if (m_Cfg.uSendQue[i] < uMin) uMin = m_Cfg.uSendQue[i];
    u32 w = uWnd < uMin / 2 ? uWnd : uMin / 2;
    if (!w) w = 1;
    m_Cfg.uInitWnd[2] = (u16)w;
    m_Cfg.uInitWnd[3] = (u16)w;
    m_uInitWndMax = 0;
    for (u32 i = 0; i < PRIO_NUM; i++)
        if (m_Cfg.uInitWnd[i] > m_uInitWndMax) m_uInitWndMax = m_Cfg.uInitWnd[i];
    return 1;
}

u32 CQVSocket::SetMainSpeed(u32 uSpeed)
{
    m_uMainSpeed = uSpeed;
    qvLogOut(0, "Socket: SetMainSpeed, uMainSpeed=%u", uSpeed);
    u32 uPend = m_uInitPend.load();
    // The second value is the speed minus the pending count, floored at 1: speed 100 with 30
    // pending gives 70, and with 120 pending it gives 1.
    if (m_pLower) m_pLower->SetMainSpeed(uSpeed, uSpeed > uPend ? uSpeed - uPend : 1);
    return 1;
}

u32 CQVSocket::SetLoopSpeed(u32 uSpeed)
{
    qvLogOut(0, "Socket: SetLoopSpeed, uLoopSpeed=%u", uSpeed);
    if (m_pLower) m_pLower->SetLoopSpeed(uSpeed);
    return 1;
}

u32 CQVSocket::SetName(const char* lpszName)
{
    if (!m_uInit || !lpszName) return 0;
    // Names longer than 127 characters are refused.
    if (std::strlen(lpszName) > 127) return 0;
    u32 uTouched = 0;
    {
        SectDisp lk(this);
        // An unchanged name returns success without touching any socket.
        if (std::strcmp(lpszName, m_szName) == 0) return 1;
        std::strcpy(m_szName, lpszName);
        if (m_pLower) m_pLower->SetSelfPeer(m_szName);
        qvPrintf("CQVSocket::SetName: lpszName=%s", lpszName);
        // Each socket in use drops back to state 0 with a new local cookie and is queued for the
        // dispatcher. The signal waits until the section is released.
        for (SOCK_S* s = m_SockUsed.Head(); s; s = SOCK_LIST::Next(s)) {
            s->uState = 0;
            s->uInitTry = 0;
            s->uCookieLcl = qvGetCookieLong();
            s->uCookieRmt = 0;
            ListDispPush(s, 0x100, 4);
            uTouched = 1;
        }
    }
    if (uTouched) m_EventDisp.Signal();
    return 1;
}

s32 CQVSocket::SetDropTimeout(u32 uSockID, u32 uSeconds)
{
    // Returns -5 when not initialized and -4 when the socket is unknown.
    if (!m_uInit) return -5;
    SectDisp lk(this);
    SOCK_S* s = SockGet(uSockID);
    if (!s) return -4;
    // Seconds become 50 ms passes (x20), computed in 64 bits and capped at 0xFFFFFFFF. Only 0 s
    // falls below 12 and becomes 10 passes; 3 s gives 60.
    u64 v = (u64)uSeconds * 20;
    s->uDropLimit = v < 12 ? 10 : (v > 0xFFFFFFFF ? 0xFFFFFFFF : (u32)v);
    s->uTryCount = 0;
    s->uInitTry = 0;
    return 0;
}

u32 CQVSocket::SetPeerMDU(u32 uSockID, u32 uMDU)
{
    if (!m_uInit) return 0;
    SectDisp lk(this);
    SOCK_S* s = SockGet(uSockID);
    if (!s) return 0;
    qvPrintf("CQVSocket::SetPeerMDU, uSockID=%u, uMDU=%u", uSockID, uMDU);
    // The range is checked after the lookup; out-of-range values leave the socket's MDU unchanged.
    if (uMDU < 1 || uMDU > kMDUMax) return 0;
    s->uMDU = uMDU;
    return 1;
}

// Unlike the setters, it does not check m_uInit, and it returns 0 for an unknown socket.
u32 CQVSocket::GetDropLimit(u32 uSockID)
{
    SectDisp lk(this);
    SOCK_S* s = SockGet(uSockID);
    return s ? s->uDropLimit : 0;
}

// ---------------------------------------------------------------------------------------
// Process-wide NAT64 prefix of the socket source.

namespace {
// Once set, the status is never cleared here, so the first IPv6 prefix recorded stays for the
// whole process.
u32 s_uSocketNet64Status = 0;
u32 s_uSocketNet64Prefix[2] = {0, 0};
} // namespace

// Needs an IPv6 address and an IPv4 address. The first call records the first two words of the
// IPv6 address; later calls return 1 without changing the prefix, even if it differs.
u32 qvSocketAddrNat64Enable(const QV_ADDR_S* lpAddr, const QV_ADDR_S* lpAddr2)
{
    if (!lpAddr || !lpAddr2 || qvAddrIPVer(lpAddr) != QV_ADDR_VER_IPV6 || qvAddrIPVer(lpAddr2) != QV_ADDR_VER_IPV4)
        return 0;
    if (!s_uSocketNet64Status) {
        s_uSocketNet64Prefix[0] = lpAddr->uAddr[0];
        s_uSocketNet64Prefix[1] = lpAddr->uAddr[1];
        s_uSocketNet64Status = 1;
    }
    return 1;
}

u32 qvSocketAddrNat64Is(const QV_ADDR_S* lpAddr)
{
    // Compares only the first two address words with the recorded prefix.
    return lpAddr && s_uSocketNet64Status && lpAddr->uAddr[0] == s_uSocketNet64Prefix[0] &&
           lpAddr->uAddr[1] == s_uSocketNet64Prefix[1];
}

u32 qvSocketAddrNat64Clean(QV_ADDR_S* lpAddr)
{
    if (!qvSocketAddrNat64Is(lpAddr)) return 0;
    // Zeroes words 0 to 2 of a matching address and leaves the rest as it is.
    lpAddr->uAddr[0] = lpAddr->uAddr[1] = lpAddr->uAddr[2] = 0;
    return 1;
}

// Writes the prefix into the first two words and leaves the remaining words unchanged; returns 0
// if no prefix has been recorded.
u32 qvSocketAddrNat64Build(QV_ADDR_S* lpAddr)
{
    if (!lpAddr || !s_uSocketNet64Status) return 0;
    lpAddr->uAddr[0] = s_uSocketNet64Prefix[0];
    lpAddr->uAddr[1] = s_uSocketNet64Prefix[1];
    return 1;
}
