// Peer class: the node's session with its rendezvous server. Logs in under a user name with a
// self object of that name, keeps the login alive, notices a silent server, logs in again by
// itself with growing delays when automatic relogin is set, reports every result upward,
// handles the server's kick-out, and logs in agent identities through the same session.
// Everything runs on the node's dispatch thread under its lock, client side only.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "qvClassPeer.h"
#include "qvLog.h"
#include "qvNode.h"
#include "qvSocket.h"
#include "qvUtilize.h"

namespace {

// Login status.
const u32 kStaIdle = 0;
// Set by HelperLoginRequest; HelperLoginReRequest also falls back to it from kStaSent, and
// NotifyServerSync moves it on through HelperLoginSend.
const u32 kStaRequested = 1;   // the server object is being synced, the login goes on its answer
// Only HelperLoginSend enters this status; LoginTimer counts m_Login.uCountdown down here and in
// kStaRequested, and reaching zero leads to HelperLoginTimeout.
const u32 kStaSent = 2;        // the login message is out, its reply awaited
// Entered only by a successful RecvLoginReply; LoginTimer then drives the keep-alives, the receive
// check and the create check.
const u32 kStaLoggedIn = 3;
// m_Login.uCountdown holds the seconds left; ReqLogin and ReqControl can end the wait early.
const u32 kStaDelay = 4;       // waiting to log in again
// Login mode.
const u32 kModeApi = 1;
// Set by HelperLoginModeSwitch when bit 0 of m_uNodeOption is set; failures then lead to
// HelperReloginDelay, and results go up as kExtRelogin reports instead of request replies.
const u32 kModeRelogin = 2;

// Result codes of the session (the reply's own codes pass through).
const u32 kErrFail = 1;
const u32 kErrParam = 2;
const u32 kErrNotAllowed = 4;
const u32 kErrNotServer = 5;
const u32 kErrNotReady = 6;
const u32 kErrSessionLost = 10;
const u32 kErrSendFailed = 11;
const u32 kErrTimeout = 12;
// An error reply whose code reads 0 is turned into this code, so it can never pass for success.
const u32 kErrRefused = 13;
const u32 kErrBusy = 14;
const u32 kErrNotAgent = 17;
const u32 kErrTableFull = 19;

// Extension requests raised upward.
const u32 kExtError = 1;
// Raised on the named target's object by RecvAgentMessage.
const u32 kExtAgentMessage = 45;
const u32 kExtRelogin = 46;
// Raised on the self object, with the server object as the peer.
const u32 kExtKickOut = 47;

// Request methods.
const u32 kMethLogin = 32;
const u32 kMethAgentLogin = 43;

// Binary records of the requests (bytes).
const u32 kLoginRecord = 512;        // char User[128], Pass[128], Param[256]
// The action word is read in host order through RecU32.
const u32 kControlRecord = 260;      // u32 action, char Param[256]
const u32 kAgentLogoutRecord = 256;  // char User[128], ...
// The binary form therefore carries at most 3 data characters plus their NUL.
const u32 kAgentMsgRecord = 132;     // char Peer[128], then the data text
// Login message: the four strings together at most this many bytes.
const u32 kLoginStringsMax = 608;
// Login reply field limits (characters).
const u32 kSessMax = 127;
const u32 kParamMax = 255;
// This third string is checked for length, then dropped.
const u32 kReservedMax = 1279;
const u32 kVersionMax = 35;          // the result record's Version field is char[36]
// Result records upward (bytes).
const u32 kLoginResultSize = 428;
// 12 bytes of error, expire and type, then Sess (128) and Param (256): 12 + 128 + 256 = 396.
const u32 kReloginReportSize = 396;
const u32 kAgentResultSize = 260;
// A text report this long or longer is not sent (characters).
const u32 kTextReportMax = 1023;
// Agent messages: at most this many payload bytes; the record is grown in these steps.
const u32 kAgentMsgMax = 128 * 1024;
// Example: a 1500-byte record reserves (1500 / 1024 + 1) * 1024 = 2048 bytes.
const u32 kAgentRecStep = 1024;
// The keep-alive must draw a packet within max(Expire / 2, this) seconds.
const u32 kReceiveLimitMin = 5;
// Peers still connecting this long (seconds) are dropped by the create check, every 4 s.
const u32 kCreateAge = 17;
// A login error this recent (seconds) does not reconnect the server socket at the next login.
const u32 kReconnectQuiet = 7;
// Peer traffic stays allowed this long (seconds) after the login was lost.
const u32 kTrafficGrace = 300;
// Without a login for this long (wall-clock seconds) the server entry is rebuilt.
const u32 kWatchdog = 899;

// A field of a binary record: NUL-terminated within its size.
u32 FieldOk(const void* p, u32 uSize)
{
    // memchr scans all uSize bytes, so a field with no NUL is rejected, and a later strcpy from it
    // stays inside the field.
    return std::memchr(p, 0, uSize) != nullptr;
}

// Pops a string of at most uMax characters at *lpuAt; null when missing or too long.
const char* PopStr(const u8* lpData, u32 uLen, u32* lpuAt, u32 uMax)
{
    // *lpuAt equal to uLen is let through with a zero-length span, so uLen - *lpuAt cannot wrap.
    if (*lpuAt > uLen)
        return nullptr;
    u32 uUsed = 0, uStrLen = 0;
    const char* s = qvStrPop(lpData + *lpuAt, uLen - *lpuAt, &uUsed, &uStrLen);
    // The cursor moves only on success, so a failed pop leaves *lpuAt unchanged.
    if (!s || uStrLen > uMax)
        return nullptr;
    *lpuAt += uUsed;
    return s;
}

// Copies a field of a result record (NUL-terminated, cut to fit).
void PutField(u8* lpRec, u32 uAt, u32 uSize, const char* lpszText)
{
    // strnlen with uSize - 1 leaves room for the NUL. For example, uSize 36 copies at most 35
    // characters. uSize must be at least 1.
    u32 n = (u32)strnlen(lpszText, uSize - 1);
    std::memcpy(lpRec + uAt, lpszText, n);
    lpRec[uAt + n] = 0;
}

// Host-order u32 of a local binary record.
u32 RecU32(const void* p)
{
    // memcpy reads the word from a record at any alignment.
    u32 v;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Small helpers

u32 CQVClassPeer::WallSeconds() const
{
    // A negative iWallSkew subtracts through unsigned wrap-around.
    return (u32)time(nullptr) + (u32)m_Login.iWallSkew;
}

// Error report (ext method 1) on an object: the method and the error.
void CQVClassPeer::HelperErrorReport(u32 uObject, u32 uMethod, u32 uError)
{
    // m_uClassOption selects the text form; otherwise two host-order u32 words, method then error.
    if (m_uClassOption) {
        HelperSendText(uObject, kExtError, 0, 0, 0, 0, "(Meth){%u}(Error){%u}", uMethod, uError);
        return;
    }
    u32 r[2] = {uMethod, uError};
    m_pProc->ObjExtRequest(uObject, kExtError, r, sizeof(r), 0, 0, 0);
}

// Formats a text report and sends it as an extension request (uReply 0) or as the reply to a
// request (uReply 1); a text of kTextReportMax characters or more is not sent.
u32 CQVClassPeer::HelperSendText(u32 uObject, u32 uMethod, u32 uReply, u32 uError, u32 uParam, u32 uPeer,
                                 const char* lpszFormat, ...)
{
    // The buffer has one byte past kTextReportMax for the NUL. The check below also refuses texts
    // of exactly kTextReportMax characters, so the longest text sent is kTextReportMax - 1.
    char szText[kTextReportMax + 1];
    va_list ap;
    va_start(ap, lpszFormat);
    int n = vsnprintf(szText, sizeof(szText), lpszFormat, ap);
    va_end(ap);
    // n is the length vsnprintf wanted, so a truncated text also fails here; 0 means nothing was
    // sent.
    if (n < 0 || (u32)n >= kTextReportMax)
        return 0;
    // Both calls pass 1 as the last argument, which is the text form, whatever m_uClassOption
    // holds.
    if (uReply)
        return m_pProc->ObjReply(uObject, uError, szText, (u32)n, uParam, 1) ? 1 : 0;
    return m_pProc->ObjExtRequest(uObject, uMethod, szText, (u32)n, 0, uPeer, 1) ? 1 : 0;
}

// The server entry's address follows the transport's current server address.
u32 CQVClassPeer::HelperSvrPeerSetAddr()
{
    // Returns 0 both when nothing changes and when the address is unknown; only
    // HelperPeerSetAddr's result can be nonzero, and HelperLoginRequest passes that result on as
    // an error.
    PEER_S* s = EntryInUse(m_uPrivSvr);
    if (!s)
        return 0;
    QV_ADDR_S cur;
    std::memset(&cur, 0, sizeof(cur));
    // A proxy address with no IP version leaves the entry as it is.
    if (!m_pSocket->GetCurProxy(cur) || qvAddrIPVer(&cur) == QV_ADDR_VER_NONE)
        return 0;
    // When address bytes and port both match, the entry is left alone and nothing is logged.
    if (std::memcmp(cur.uAddr, s->addr.uAddr, sizeof(cur.uAddr)) == 0 && cur.uPort == s->addr.uPort)
        return 0;
    char szOld[QV_ADDR_STR_SIZE] = "";
    qvAddrToStr(&s->addr, szOld, sizeof(szOld));
    qvLogOut(3, "ClassPeer: HelperSvrPeerSetAddr, Old szAddr=%s", szOld);
    return HelperPeerSetAddr(m_uPrivSvr, cur, nullptr, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Requests

int CQVClassPeer::ReqLogin(u32 uIndex, const void* lpData, u32 uSize, u32 uParam)
{
    if (!lpData)
        return kErrParam;
    if (!EntryInUse(m_uPrivSvr))
        return kErrNotReady;
    if (uIndex != m_uPrivSvr)
        return kErrNotServer;
    // These buffers have the sizes of the 512-byte record's fields: 128 + 128 + 256.
    char szUser[128], szPass[128], szParam[256];
    // uSize 0 means a text request that is parsed for User, Pass and Param; any size other than 0
    // or kLoginRecord is refused.
    if (uSize == 0) {
        if (!m_pString->Assign(static_cast<const char*>(lpData)))
            return kErrFail;
        const char* u = m_pParser->GetContent(m_pString, "User");
        if (!u || !qvStrCopy(szUser, sizeof(szUser), u))
            return kErrParam;
        const char* p = m_pParser->GetContent(m_pString, "Pass");
        if (!p || !qvStrCopy(szPass, sizeof(szPass), p))
            return kErrParam;
        const char* x = m_pParser->GetContent(m_pString, "Param");
        if (!x || !qvStrCopy(szParam, sizeof(szParam), x))
            return kErrParam;
    } else if (uSize == kLoginRecord) {
        const u8* d = static_cast<const u8*>(lpData);
        // Each field must hold its NUL inside its slot, so the strcpy calls below fit the local
        // buffers.
        if (!FieldOk(d, 128) || !FieldOk(d + 128, 128) || !FieldOk(d + 256, 256))
            return kErrParam;
        strcpy(szUser, reinterpret_cast<const char*>(d));
        strcpy(szPass, reinterpret_cast<const char*>(d + 128));
        strcpy(szParam, reinterpret_cast<const char*>(d + 256));
    } else {
        return kErrParam;
    }
    // An empty user name is refused in both forms, while an empty password or Param is let
    // through.
    if (!szUser[0])
        return kErrParam;
    // A login waiting to retry is dropped and replaced by this one; a login that is requested,
    // sent or logged in makes the request busy.
    if (m_uLoginStatus == kStaDelay)
        HelperLoginStateReset();
    else if (m_uLoginStatus != kStaIdle)
        return kErrBusy;
    if (!m_Login.user.assign(szUser) || !m_Login.pass.assign(szPass) || !m_Login.param.assign(szParam))
        return kErrFail;
    // A fresh API login starts the login count and the retry backoff from zero.
    m_Login.uCount = 0;
    m_Login.uTry = 0;
    // HelperLoginRequest returns -1 when the login is under way and a positive code on failure.
    int r = HelperLoginRequest(uIndex, uParam);
    if (r > 0)
        return r;
    // An existing mode such as relogin is kept. Returning -1 means the answer comes later through
    // ObjReply, from RecvLoginReply, HelperLoginSend or HelperLoginTimeout.
    if (!m_uLoginMode)
        m_uLoginMode = kModeApi;
    return -1;
}

int CQVClassPeer::ReqLogout(u32 uIndex)
{
    PEER_S* s = EntryInUse(m_uPrivSvr);
    if (!s)
        return kErrNotReady;
    if (uIndex != m_uPrivSvr)
        return kErrParam;
    // The logout message goes out only from the logged-in state; a pending login is dropped
    // without one.
    if (m_uLoginStatus == kStaLoggedIn) {
        u8 aBuf[4] = {0, 0, 0, 0};
        SendPeerMsg(s->uObject, 0, QV_PMSG_LOGOUT, 0, aBuf, sizeof(aBuf), 0);
    }
    HelperLoginStateReset();
    // With the mode cleared, LoginTimer stops, and NotifyNoAuth and HelperLoginRestart no longer
    // act.
    m_uLoginMode = 0;
    return 0;
}

int CQVClassPeer::ReqControl(u32 uIndex, const void* lpData, u32 uSize)
{
    if (!lpData)
        return kErrParam;
    u32 uAction = 0;
    char szParam[256];
    if (uSize == 0) {
        if (!m_pString->Assign(static_cast<const char*>(lpData)))
            return kErrFail;
        const char* a = m_pParser->GetContent(m_pString, "Action");
        const char* x = m_pParser->GetContent(m_pString, "Param");
        if (!a || !x || !qvStrCopy(szParam, sizeof(szParam), x))
            return kErrParam;
        uAction = (u32)strtoul(a, nullptr, 10);
    } else if (uSize == kControlRecord) {
        const u8* d = static_cast<const u8*>(lpData);
        if (!FieldOk(d + 4, 256))
            return kErrParam;
        uAction = RecU32(d);
        strcpy(szParam, reinterpret_cast<const char*>(d + 4));
    } else {
        return kErrParam;
    }
    // Action 0 is the only one accepted; its Param is read as a decimal drop time-out for the
    // server socket, and text that is not a number gives 0.
    if (uAction != 0)
        return kErrParam;
    PEER_S* s = EntryInUse(m_uPrivSvr);
    // A login mode must be set, either by ReqLogin or by relogin mode.
    if (!s || !m_uLoginMode || uIndex != m_uPrivSvr)
        return kErrNotReady;
    // Resets the backoff, so the next HelperReloginDelay waits only 1 s.
    m_Login.uTry = 0;
    if (s->uSockID)
        m_pSocket->SetDropTimeout(s->uSockID, (u32)strtoul(szParam, nullptr, 10));
    // From kStaSent, the status falls back to requested so the login is sent again at the next
    // server sync. From kStaLoggedIn, a keep-alive goes now. From kStaDelay, the rest of the wait
    // is skipped and the login is tried at once.
    if (m_uLoginStatus == kStaSent) {
        HelperLoginReRequest();
    } else if (m_uLoginStatus == kStaLoggedIn) {
        HelperSendActive();
    } else if (m_uLoginStatus == kStaDelay) {
        m_Login.uCountdown = 0;
        m_uLoginStatus = kStaIdle;
        HelperReloginStart();
    }
    return 0;
}

u32 CQVClassPeer::OptionReloginDelay(const char* lpszText)
{
    if (!lpszText || !m_pString->Assign(lpszText))
        return kErrParam;
    // These defaults apply to any field the text leaves out.
    u32 uInterval = 10, uMax = 300;
    if (const char* i = m_pParser->GetContent(m_pString, "Interval"))
        uInterval = (u32)strtoul(i, nullptr, 10);
    if (const char* m = m_pParser->GetContent(m_pString, "Max"))
        uMax = (u32)strtoul(m, nullptr, 10);
    // A zero interval or a cap under 30 s is rejected, and the stored values stay as they were.
    if (!uInterval || uMax < 30)
        return kErrParam;
    m_uReloginInterval = uInterval;
    m_uReloginMax = uMax;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The login

void CQVClassPeer::HelperLoginStateReset()
{
    // m_uLoginMode, uRecnnt, uReqHandle and the keep-alive stamps are not touched here; callers
    // clear the mode themselves where they need to.
    m_uLoginStatus = kStaIdle;
    m_Login.uCountdown = 0;
    m_Login.uCount = 0;
    m_Login.uTry = 0;
    m_Login.uType = 0;
    // Peer traffic stops at once here, unlike the kTrafficGrace period that LoginTimer gives a
    // lost login.
    m_uPeerTraffic = 0;
    m_Login.uLostTime = 0;
    m_Login.user.clear();
    m_Login.pass.clear();
    m_Login.param.clear();
}

// With bit 0 of m_uNodeOption set, any result, success or failure, turns an API login into relogin
// mode. Without it, a failure clears the mode and a success keeps it.
void CQVClassPeer::HelperLoginModeSwitch(u32 uErr)
{
    if (m_uNodeOption & 1)
        m_uLoginMode = kModeRelogin;
    else if (uErr)
        m_uLoginMode = 0;
}

int CQVClassPeer::HelperLoginRequest(u32 uIndex, u32 uParam)
{
    // The credentials stored by ReqLogin are needed here; relogin and the watchdog reuse them.
    if (m_Login.user.empty())
        return kErrParam;
    // The self object carries the user name; one of another name goes.
    if (m_uSelf) {
        char szSelf[QV_PEER_NAME_MAX];
        // A self object whose name cannot be read, or differs from the user name, is deleted. The
        // block below builds a self object only if m_uSelf reads 0 by then.
        if (!ObjName(m_uSelf, szSelf, sizeof(szSelf)) || !(m_Login.user == szSelf))
            m_pProc->ObjDelete(m_uSelf);
    }
    if (!m_uSelf) {
        // Any other object already holding the user name is deleted, so that HelperAddPeer can
        // create the self object under that name.
        if (u32 uOld = m_pProc->ObjGetID(m_Login.user.c_str()))
            m_pProc->ObjDelete(uOld);
        // Fails unless HelperAddPeer succeeds and m_uSelf is set afterwards.
        if (!HelperAddPeer(m_Login.user.c_str(), QV_PEER_FLAG_SELF) || !m_uSelf)
            return kErrFail;
    }
    PEER_S* s = EntryInUse(uIndex);
    if (!s)
        return kErrNotReady;
    // A changed server address is applied before the login; a nonzero result aborts the login with
    // that code.
    u32 r = HelperSvrPeerSetAddr();
    if (r)
        return (int)r;
    // From here the login waits for the server object's sync: NotifyServerSync then calls
    // HelperLoginSend, and LoginTimer times the login out after m_uLoginTimeout ticks.
    m_uLoginStatus = kStaRequested;
    m_Login.uCountdown = m_uLoginTimeout;
    m_Login.uReqHandle = uParam;
    // uRecnnt holds the tick of the last login error, or 1 as a plain flag. The socket is
    // reconnected only when that tick is more than kReconnectQuiet ticks back. For example, an
    // error at tick 100 keeps the socket for a login at tick 105 and reconnects for one at tick
    // 108.
    if (m_Login.uRecnnt && m_uTick - m_Login.uRecnnt > kReconnectQuiet) {
        if (s->uSockID)
            m_pSocket->Reconnect(s->uSockID);
        m_Login.uRecnnt = 0;
    }
    // The pending-self bit is cleared, and the entry leaves the mask list once no bit remains; the
    // bit is set again only if the sync report cannot go out now.
    s->uSendMask &= ~QV_PEER_PEND_SELF;
    if (!s->uSendMask)
        m_PeerMask.Remove(s);
    if (!SendSyncReport(s->uObject, 0, 1))
        SendMaskAdd(uIndex, QV_PEER_PEND_SELF);
    qvLogOut(1, "ClassPeer: HelperLoginRequest, User=%s", m_Login.user.c_str());
    return -1;
}

void CQVClassPeer::HelperLoginSend(u32 uIndex)
{
    qvLogOut(2, "ClassPeer: HelperLoginSend, uPrivID=%u, uStatus=%u", uIndex, m_uLoginStatus);
    PEER_S* s = EntryInUse(uIndex);
    // Acts only for the server entry in status kStaRequested with a mode set; other sync
    // notifications are ignored.
    if (!m_uLoginMode || m_uLoginStatus != kStaRequested || !s || uIndex != m_uPrivSvr)
        return;
    // 32-byte header, then User, Pass (or its digest), Param and the client information. The
    // client information gives way when the four strings would pass their limit.
    char szDigest[64];
    const char* lpszPass = m_Login.pass.c_str();
    // With the digest flag, the server gets DigestGen's output in place of the stored password.
    if (s->uFlags & QV_PEER_FLAG_DIGEST) {
        DigestGen(uIndex, m_Login.pass.c_str(), szDigest, sizeof(szDigest));
        lpszPass = szDigest;
    }
    // The buffer has room for the header, the string limit and slack; uEnd caps every push at 32 +
    // kLoginStringsMax.
    u8 aBuf[32 + kLoginStringsMax + 16];
    std::memset(aBuf, 0, 32);
    // Header: self object, server object, login count (16-bit), a word chosen by option bit 0x80,
    // and the local cookie; bytes 16 to 31 stay zero.
    qvSkWr32(aBuf, m_uSelf);
    qvSkWr32(aBuf + 4, s->uObject);
    qvSkWr16(aBuf + 8, m_Login.uCount);
    qvSkWr16(aBuf + 10, (m_uNodeOption & 0x80) ? 14 : 12);
    qvSkWr32(aBuf + 12, s->uCookieLcl);
    u32 uAt = 32;
    const u32 uEnd = 32 + kLoginStringsMax;
    u32 uOk = 1;
    // A string that does not fit makes qvStrPush return 0, which turns the whole send into a
    // failure.
    for (const char* t : {m_Login.user.c_str(), lpszPass, m_Login.param.c_str()}) {
        u32 n = qvStrPush(aBuf + uAt, uEnd - uAt, t);
        if (!n) {
            uOk = 0;
            break;
        }
        uAt += n;
    }
    if (uOk) {
        // The room left holds 4 length bytes, the text, its NUL and padding.
        char szInfo[QV_PEER_NAME_MAX * 4];
        u32 uRoom = uEnd - uAt;
        u32 uText = m_ClientInfo.length();
        // uFit is the longest text allowed: e.g. uRoom 100 gives ((100 - 4) & ~3) - 1 = 95
        // characters. With under 8 bytes of room it is 0.
        u32 uFit = uRoom >= 8 ? ((uRoom - 4) & ~3u) - 1 : 0;
        if (uText > uFit)
            uText = uFit;
        // The text is also capped by the local buffer.
        if (uText >= sizeof(szInfo))
            uText = sizeof(szInfo) - 1;
        // Never cut inside a UTF-8 sequence.
        while (uText && uText < m_ClientInfo.length() && ((u8)m_ClientInfo.c_str()[uText] & 0xC0) == 0x80)
            uText--;
        std::memcpy(szInfo, m_ClientInfo.c_str(), uText);
        szInfo[uText] = 0;
        // An empty info string is still pushed; a zero return fails the send.
        u32 n = qvStrPush(aBuf + uAt, uEnd - uAt, szInfo);
        uOk = n != 0;
        uAt += n;
    }
    // On success, the count-down restarts for the reply wait.
    if (uOk && SendPeerMsg(s->uObject, 0, QV_PMSG_LOGIN, 0, aBuf, uAt, 0)) {
        m_uLoginStatus = kStaSent;
        m_Login.uCountdown = m_uLoginTimeout;
        return;
    }
    qvLogOut(0, "ClassPeer: SendLogin, send request failed, uPrivID=%u", uIndex);
    // On failure the login goes idle. In API mode the waiting request gets kErrSendFailed; in
    // relogin mode, LoginTimer's idle case schedules the next try.
    m_uLoginStatus = kStaIdle;
    m_Login.uCountdown = 0;
    if (m_uLoginMode == kModeApi) {
        u32 uReq = m_Login.uReqHandle;
        m_Login.uReqHandle = 0;
        m_Login.uCount = 0;
        HelperLoginModeSwitch(kErrSendFailed);
        m_pProc->ObjReply(s->uObject, kErrSendFailed, nullptr, 0, uReq, m_uClassOption);
    }
}

void CQVClassPeer::HelperLoginReRequest()
{
    // Sends nothing. It only returns kStaSent to kStaRequested with a full count-down, so the next
    // server sync notification sends the login again.
    if (!m_uLoginMode || m_uLoginStatus != kStaSent)
        return;
    m_uLoginStatus = kStaRequested;
    m_Login.uCountdown = m_uLoginTimeout;
}

void CQVClassPeer::HelperLoginRestart(u32 uReconnect)
{
    qvLogOut(1, "ClassPeer: HelperLoginRestart, uPrivID=%u, uIsRecnnt=%u", m_uPrivSvr, uReconnect);
    // The keep-alive receive check is cleared first, whatever the status, so HelperCheckReceive
    // does not fire again for the same silence.
    m_Login.uActiveTime = 0;
    m_Login.uActiveStamp = 0;
    if (m_uLoginStatus != kStaLoggedIn || !m_uLoginMode)
        return;
    // uRecnnt 1 makes the next HelperLoginRequest reconnect the socket once more than
    // kReconnectQuiet ticks have passed since tick 1.
    m_Login.uRecnnt = uReconnect ? 1 : 0;
    if (m_uLoginMode == kModeRelogin) {
        m_uLoginStatus = kStaIdle;
        HelperReloginStart();
    } else if (PEER_S* s = EntryInUse(m_uPrivSvr)) {
        // The API's login stays in status 3 until the owner acts on the report.
        HelperErrorReport(s->uObject, kMethLogin, kErrSessionLost);
    }
}

void CQVClassPeer::HelperLoginTimeout()
{
    qvLogOut(1, "ClassPeer: HelperLoginTimeout, uPrivID=%u", m_uPrivSvr);
    PEER_S* s = EntryInUse(m_uPrivSvr);
    if (s) {
        // The pending self report is dropped, and SendDropByObject is called for the server
        // object's id before the login goes idle.
        s->uSendMask &= ~QV_PEER_PEND_SELF;
        if (!s->uSendMask)
            m_PeerMask.Remove(s);
        if (s->uSockID)
            m_pSocket->SendDropByObject(s->uSockID, 0, m_pProc->ObjGetObjIDByPeer(s->uObject, s->uObject));
    }
    m_Login.uCountdown = 0;
    // uRecnnt 1 makes the next login reconnect the socket.
    m_Login.uRecnnt = 1;
    m_uLoginStatus = kStaIdle;
    // In relogin mode, kErrTimeout is reported upward and the next try is scheduled; in API mode,
    // the waiting request is answered with kErrTimeout.
    if (m_uLoginMode == kModeRelogin) {
        HelperReloginReport(kErrTimeout, 0, 0, "", "");
        HelperReloginDelay();
    } else if (m_uLoginMode == kModeApi) {
        u32 uReq = m_Login.uReqHandle;
        m_Login.uReqHandle = 0;
        m_Login.uCount = 0;
        HelperLoginModeSwitch(kErrTimeout);
        if (s)
            m_pProc->ObjReply(s->uObject, kErrTimeout, nullptr, 0, uReq, m_uClassOption);
    }
    // The server address is reset in both modes, after the result has gone out.
    HelperSvrAddrReset();
}

void CQVClassPeer::HelperReloginDelay()
{
    if (m_uLoginMode != kModeRelogin || m_uLoginStatus != kStaIdle)
        return;
    // Linear backoff: delay = uTry * interval, at least 1 s, until it reaches m_uReloginMax. With
    // Interval 10 and Max 300 the waits are 1, 10, 20, ..., 290 s, then 300 s each time. The u64
    // product keeps a large uTry from wrapping.
    u64 d = (u64)m_Login.uTry * m_uReloginInterval;
    u32 uDelay;
    if (d < m_uReloginMax) {
        m_Login.uTry++;
        uDelay = d ? (u32)d : 1;
    } else {
        uDelay = m_uReloginMax;
    }
    m_uLoginStatus = kStaDelay;
    m_Login.uCountdown = uDelay;
    qvLogOut(1, "ClassPeer: HelperReloginDelay, uReloginDelay=%u", uDelay);
}

int CQVClassPeer::HelperReloginStart()
{
    if (m_uLoginMode != kModeRelogin)
        return kErrNotReady;
    // Returns 0 and does nothing if a login is already under way or done.
    if (m_uLoginStatus != kStaIdle)
        return 0;
    // Request handle 0 is used because a relogin has no request to answer. A failure is only
    // reported, and the status stays idle, so LoginTimer schedules the delay.
    int r = HelperLoginRequest(m_uPrivSvr, 0);
    if (r > 0)
        HelperReloginReport((u32)r, 0, 0, "", "");
    qvLogOut(1, "ClassPeer: HelperReloginStart, User=%s, iErr=%d", m_Login.user.c_str(), r);
    return r;
}

void CQVClassPeer::HelperReloginReport(u32 uErr, u32 uExpire, u32 uType, const char* lpszSess, const char* lpszParam)
{
    PEER_S* s = EntryInUse(m_uPrivSvr);
    if (!s)
        return;
    // The text form encodes Sess and Param first; if either string cannot be made or encoded,
    // nothing is sent.
    if (m_uClassOption) {
        IQVString* t = qvNewString(lpszSess);
        IQVString* u = qvNewString(lpszParam);
        if (t && u && m_pParser->Encode(t) && m_pParser->Encode(u))
            HelperSendText(s->uObject, kExtRelogin, 0, 0, 0, 0, "(ErrCode){%u}(Expire){%u}(Type){%u}(Sess){%s}(Param){%s}",
                           uErr, uExpire, uType, t->CStr(), u->CStr());
        if (t)
            t->Delete();
        if (u)
            u->Delete();
        return;
    }
    // Binary form: error, expire and type as host-order u32 at offsets 0, 4 and 8, Sess in 128
    // bytes at 12, and Param in 256 bytes at 140.
    u8 aRec[kReloginReportSize];
    std::memset(aRec, 0, sizeof(aRec));
    std::memcpy(aRec, &uErr, 4);
    std::memcpy(aRec + 4, &uExpire, 4);
    std::memcpy(aRec + 8, &uType, 4);
    PutField(aRec, 12, 128, lpszSess);
    PutField(aRec, 140, 256, lpszParam);
    m_pProc->ObjExtRequest(s->uObject, kExtRelogin, aRec, sizeof(aRec), 0, 0, 0);
}

// ---------------------------------------------------------------------------------------------
// Notifications from the sync of the server object and of the self object

// The server entry's own object was synchronised (uSet) or lost its sync.
void CQVClassPeer::NotifyServerSync(u32 uSet)
{
    // Acts only on a gained sync with m_uSide 0. When logged in it sends a keep-alive; otherwise
    // it tries HelperLoginSend, which does nothing outside kStaRequested.
    if (!uSet || m_uSide)
        return;
    if (m_uLoginStatus == kStaLoggedIn)
        HelperSendActive();
    else
        HelperLoginSend(m_uPrivSvr);
}

// The self object's sync toward the server changed.
void CQVClassPeer::NotifySelfSync(u32 uSet)
{
    // A lost self sync marks the socket for reconnect at the next login. Either way, a login
    // already sent goes out again after the next server sync.
    if (!uSet)
        m_Login.uRecnnt = 1;
    HelperLoginReRequest();
}

// The server refused a message for lack of authority.
void CQVClassPeer::NotifyNoAuth()
{
    // In relogin mode, the login is tried again at once if idle. In API mode, this is handled like
    // a lost session, with a socket reconnect.
    if (m_uLoginMode == kModeRelogin)
        HelperReloginStart();
    else if (m_uLoginMode == kModeApi)
        HelperLoginRestart(1);
}

// ---------------------------------------------------------------------------------------------
// The one-second login tick

u32 CQVClassPeer::HelperSendActive()
{
    PEER_S* s = EntryInUse(m_uPrivSvr);
    if (!s)
        return 0;
    u8 aBuf[16];
    std::memset(aBuf, 0, sizeof(aBuf));
    // The message is 16 zero bytes. A failed send leaves uActiveAge running, so the next tick
    // tries again.
    if (!SendPeerMsg(s->uObject, 0, QV_PMSG_ACTIVE, 0, aBuf, sizeof(aBuf), 0)) {
        qvLogOut(1, "ClassPeer: OnTimer, Send active failed");
        return 0;
    }
    // The oldest unanswered keep-alive is the one the silence is measured from: a newer one
    // must not push the limit on, else a server silent for good would never be noticed when
    // keep-alives go more often than the limit (Expire 3 s against a 5 s limit).
    u32 uStamp = m_pSocket->GetCurrentStamp();
    // uActiveTime 0 means no keep-alive is outstanding; 1 takes the place of tick 0 so that the
    // mark stays nonzero.
    if (uStamp && !m_Login.uActiveTime) {
        m_Login.uActiveStamp = uStamp;
        m_Login.uActiveTime = m_uTick ? m_uTick : 1;
    }
    m_Login.uActiveAge = 0;
    return 1;
}

void CQVClassPeer::HelperCheckReceive()
{
    if (!m_Login.uActiveTime)
        return;
    // The limit is half the login's Expire, but at least kReceiveLimitMin: Expire 3 gives 5 s, and
    // Expire 30 gives 15 s.
    u32 uLimit = m_uExpire / 2 > kReceiveLimitMin ? m_uExpire / 2 : kReceiveLimitMin;
    if (m_uTick - m_Login.uActiveTime < uLimit) {
        PEER_S* s = EntryInUse(m_uPrivSvr);
        u32 uStamp = s && s->uSockID ? m_pSocket->GetPeerRecvStamp(s->uSockID) : 0;
        // A packet received at or after the oldest keep-alive's stamp ends the wait; the signed
        // difference keeps the comparison right across stamp wrap-around.
        if (uStamp && (s32)(uStamp - m_Login.uActiveStamp) >= 0) {
            m_Login.uActiveTime = 0;
            m_Login.uActiveStamp = 0;
        }
        return;
    }
    // With no packet within the limit, the session counts as lost, and the socket is reconnected
    // at the next login.
    qvLogOut(2, "ClassPeer: HelperCheckReceive, Check receive timeout");
    HelperLoginRestart(1);
}

void CQVClassPeer::HelperCheckCreate()
{
    // Runs on every 4th tick.
    if (m_uTick % 4)
        return;
    // One deletion at a time: deleting a peer may delete others (its dependents).
    for (u32 uGuard = 0; uGuard < m_uPeerMax; uGuard++) {
        PEER_S* v = nullptr;
        for (PEER_S* p = m_PeerCreate.Head(); p && !v; p = PEER_CREATE_LIST::Next(p))
            if (IndexOf(p) != m_uPrivSvr && !(p->uFlags & (QV_PEER_FLAG_SERVER | QV_PEER_FLAG_STATIC)) &&
                m_uTick - p->uActive > kCreateAge)
                v = p;
        if (!v)
            return;
        char szName[QV_PEER_NAME_MAX];
        ObjName(v->uObject, szName, sizeof(szName));
        qvLogOut(2, "ClassPeer: HelperCheckCreate, Delete in create status. Peer=%s", szName);
        u32 uObject = v->uObject;
        m_pProc->ObjDelete(uObject);
        // If the entry still holds the same object with a nonzero status, the deletion did not
        // take; the scan stops instead of picking the same peer again.
        if (v->uStatus && v->uObject == uObject)
            return;   // not deleted: nothing more to gain this tick
    }
}

void CQVClassPeer::HelperLoginSvrPeerCheck()
{
    if (m_uLoginStatus == kStaLoggedIn) {
        // Noting the login lets the first tick without it start the idle clock.
        m_Login.uWasLoggedIn = 1;
        return;
    }
    u32 uNow = WallSeconds();
    if (m_Login.uWasLoggedIn) {
        m_Login.uWasLoggedIn = 0;
        m_Login.uIdleSince = uNow;
        qvLogOut(1, "ClassPeer: HelperLoginSvrPeerCheck, switch to logout status");
    }
    // The idle clock starts if unset, and restarts if the wall clock has gone back past it.
    if (!m_Login.uIdleSince || (s32)(m_Login.uIdleSince - uNow) > 0)
        m_Login.uIdleSince = uNow;
    // With kWatchdog 899, the rebuild comes after 900 s of wall time without a login, checked on
    // each tick.
    if (uNow - m_Login.uIdleSince <= kWatchdog)
        return;
    // No login for a quarter of an hour: the server entry starts afresh from its address text.
    if (PEER_S* s = EntryInUse(m_uPrivSvr)) {
        // The entry is reset and its backlogs cleaned before its address is set again from
        // m_szSvrAddr, if one is kept.
        HelperReset(s);
        RecvBacklogClean(m_uPrivSvr);
        SendBacklogClean(m_uPrivSvr);
        if (m_szSvrAddr[0])
            HelperAddrSetting(m_uPrivSvr, m_szSvrAddr, "", "");
    }
    m_uLoginStatus = kStaIdle;
    m_Login.uCountdown = 0;
    m_Login.uCount = 0;
    m_Login.uRecnnt = 1;
    // Any pending API request handle is reused, so a reply can still reach it.
    int r = HelperLoginRequest(m_uPrivSvr, m_Login.uReqHandle);
    qvLogOut(1, "ClassPeer: HelperLoginSvrPeerCheck, HelperLoginRequest, iErr=%d", r);
    // The clock restarts, so another rebuild can come only after another 900 s.
    m_Login.uIdleSince = uNow;
}

void CQVClassPeer::LoginTimer()
{
    // Runs only on the client with a login mode set; each call is one second of the count-downs.
    if (!m_uLoginMode || m_uSide)
        return;
    HelperLoginSvrPeerCheck();
    switch (m_uLoginStatus) {
    // Idle in relogin mode schedules the next try; in API mode HelperReloginDelay returns without
    // action.
    case kStaIdle:
        HelperReloginDelay();
        break;
    case kStaRequested:
    case kStaSent:
        // While waiting, the self sync report is retried each second until the count-down ends.
        if (m_Login.uCountdown) {
            if (PEER_S* s = EntryInUse(m_uPrivSvr))
                if (!SendSyncReport(s->uObject, 0, 1))
                    SendMaskAdd(m_uPrivSvr, QV_PEER_PEND_SELF);
            m_Login.uCountdown--;
        }
        if (!m_Login.uCountdown)
            HelperLoginTimeout();
        break;
    case kStaLoggedIn:
        // A keep-alive goes out every m_uExpire ticks; uActiveAge is reset by each successful
        // send.
        if (++m_Login.uActiveAge >= m_uExpire)
            HelperSendActive();
        HelperCheckReceive();
        // The status is checked again, because HelperCheckReceive may have ended the login.
        if (m_uLoginStatus == kStaLoggedIn)
            HelperCheckCreate();
        if (m_uLoginStatus == kStaLoggedIn)
            PeerMemoryCltTimerProc();
        break;
    case kStaDelay:
        // A count-down that is already zero, or reaches zero now, ends the delay and starts the
        // login.
        if (!m_Login.uCountdown || !--m_Login.uCountdown) {
            m_uLoginStatus = kStaIdle;
            HelperReloginStart();
        }
        break;
    default:
        // An unknown status is reset to idle in relogin mode only.
        if (m_uLoginMode == kModeRelogin)
            m_uLoginStatus = kStaIdle;
        break;
    }
    // Peers stay reachable for a while after the login was lost.
    if (m_uPeerTraffic && m_uLoginStatus != kStaLoggedIn) {
        if (!m_Login.uLostTime)
            m_Login.uLostTime = m_uTick ? m_uTick : 1;
        else if (m_uTick - m_Login.uLostTime >= kTrafficGrace)
            m_uPeerTraffic = 0;
    }
}

// ---------------------------------------------------------------------------------------------
// Messages from the server

void CQVClassPeer::RecvLoginReply(u32 uIndex, const tagQV_SK_BUF_S& buf, u32 uLen)
{
    PEER_S* s = EntryInUse(uIndex);
    // Only the server entry's reply on the client is taken; others are counted as not admitted.
    if (!s || uIndex != m_uPrivSvr || m_uSide) {
        m_Stat.uNotAdmitted++;
        return;
    }
    const u8* d = m_pRecvBuf;
    u32 uErr = 0, uExpire = 0, uType = 0;
    char szSess[kSessMax + 1] = "", szParam[512] = "", szVersion[kVersionMax + 1] = "";
    // Flag bit 0 marks an error reply that carries only a 32-bit code.
    if (buf.uFlag & 1) {
        // An error reply names its error; one that says 0 is still a refusal, never a success.
        uErr = qvSkRd32(d);
        if (!uErr)
            uErr = kErrRefused;
    } else {
        // A success reply needs at least 21 bytes: a 16-byte head with a 16-bit Expire at 0 and
        // Type at 4, then the strings from offset 16.
        if (uLen < 21) {
            m_Stat.uShort++;
            return;
        }
        uExpire = qvSkRd16(d);
        uType = qvSkRd32(d + 4);
        u32 uAt = 16;
        // Sess, Param and the reserved string must each pop within their limits; each is tried
        // only if the one before it succeeded.
        const char* lpszSess = PopStr(d, uLen, &uAt, kSessMax);
        const char* lpszParam = lpszSess ? PopStr(d, uLen, &uAt, kParamMax) : nullptr;
        const char* lpszRes = lpszParam ? PopStr(d, uLen, &uAt, kReservedMax) : nullptr;
        if (!lpszRes) {
            m_Stat.uMalformed++;
            return;
        }
        // These strcpy calls fit, because PopStr capped Sess at 127 characters and Param at 255.
        strcpy(szSess, lpszSess);
        strcpy(szParam, lpszParam);
        // A Version string is optional: bytes left after the reserved string are read as one.
        if (uAt < uLen) {
            u32 uUsed = 0, uVerLen = 0;
            const char* v = qvStrPop(d + uAt, uLen - uAt, &uUsed, &uVerLen);
            if (!v || uVerLen > kVersionMax) {
                // A Version the result cannot carry: the reply is malformed, but the login
                // still gets its answer (a failure) instead of waiting for its time-out.
                m_Stat.uMalformed++;
                uErr = kErrFail;
            } else {
                strcpy(szVersion, v);
            }
        }
    }
    qvLogOut(1, "ClassPeer: RecvLoginReply, uErr=%d", (int)uErr);
    if (!m_uLoginMode)
        qvLogOut(1, "ClassPeer: RecvLoginReply, login mode is null");
    // The request handle is taken once, so later replies find 0.
    u32 uReq = m_Login.uReqHandle;
    m_Login.uReqHandle = 0;
    if (uErr) {
        m_Login.uType = 0;
        m_Login.uCount = 0;
        // The error's tick, or 1, goes into uRecnnt, so the next login reconnects the socket only
        // after kReconnectQuiet ticks.
        m_Login.uRecnnt = m_uTick ? m_uTick : 1;
        m_uLoginStatus = kStaIdle;
        m_Login.uCountdown = 0;
    } else {
        // An Expire of 0 from the server falls back to 3 s.
        m_uExpire = uExpire ? uExpire : 3;
        m_Login.uType = uType;
        m_uPeerTraffic = 1;
        m_Login.uLostTime = 0;
        QV_ADDR_S pub;
        std::memset(&pub, 0, sizeof(pub));
        // A public address that differs from the one kept at the last login raises a reconnect
        // notice on the server object.
        if (m_pSocket->GetAddr(&pub, 2) && qvAddrIPVer(&pub) != QV_ADDR_VER_NONE) {
            if (std::memcmp(pub.uAddr, m_Login.lastPublic.uAddr, sizeof(pub.uAddr)) != 0 ||
                pub.uPort != m_Login.lastPublic.uPort)
                m_pProc->ObjDisp(s->uObject, QV_PEER_DISP_RECONNECT);
            m_Login.lastPublic = pub;
        }
        m_Login.uTry = 0;
        m_Login.uRecnnt = 0;
        // uCount counts the logins and goes into the next login message's header.
        m_Login.uCount++;
        m_uLoginStatus = kStaLoggedIn;
        m_Login.uCountdown = 0;
        m_Login.uActiveAge = 0;
        m_Login.uActiveTime = 0;
        m_Login.uActiveStamp = 0;
        m_pProc->ObjDisp(s->uObject, QV_PEER_DISP_LOGINDONE);
        // The memory client's configuration hash: the session value, 63 characters at most.
        char szMemCfg[64];
        size_t uMemCfg = strnlen(szSess, sizeof(szMemCfg) - 1);
        std::memcpy(szMemCfg, szSess, uMemCfg);
        szMemCfg[uMemCfg] = 0;
        m_MemClt.SetConfig(szMemCfg);
        if (m_pSocket->AddrNat64Enable())
            HelperRedirectNat64(szParam, sizeof(szParam));
        if (szVersion[0])
            qvLogOut(1, "ClassPeer: RecvLoginReply, szVersion=%s", szVersion);
    }
    // Relogin mode reports every result upward. API mode answers the waiting request, and
    // HelperLoginModeSwitch may first switch it to relogin mode. With no mode, nothing is
    // reported.
    if (m_uLoginMode == kModeRelogin) {
        HelperReloginReport(uErr, uErr ? 0 : m_uExpire, uErr ? 0 : uType, uErr ? "" : szSess, uErr ? "" : szParam);
    } else if (m_uLoginMode == kModeApi) {
        HelperLoginModeSwitch(uErr);
        if (uErr) {
            m_pProc->ObjReply(s->uObject, uErr, nullptr, 0, uReq, m_uClassOption);
        } else if (m_uClassOption) {
            IQVString* t = qvNewString(szSess);
            IQVString* u = qvNewString(szParam);
            IQVString* v = qvNewString(szVersion);
            if (t && u && v && m_pParser->Encode(t) && m_pParser->Encode(u) && m_pParser->Encode(v))
                HelperSendText(s->uObject, 0, 1, 0, uReq, 0, "(Expire){%u}(Type){%u}(Sess){%s}(Param){%s}(Version){%s}",
                               m_uExpire, uType, t->CStr(), u->CStr(), v->CStr());
            // Each string is deleted, even when the encoding failed and no reply went out.
            for (IQVString* x : {t, u, v})
                if (x)
                    x->Delete();
        } else {
            // Binary result: Expire at 0, Type at 4, Sess (128 bytes) at 8, Param (256) at 136 and
            // Version (36) at 392, 428 bytes in all.
            u8 aRec[kLoginResultSize];
            std::memset(aRec, 0, sizeof(aRec));
            u32 uExp = m_uExpire;
            std::memcpy(aRec, &uExp, 4);
            std::memcpy(aRec + 4, &uType, 4);
            PutField(aRec, 8, 128, szSess);
            PutField(aRec, 136, 256, szParam);
            PutField(aRec, 392, 36, szVersion);
            m_pProc->ObjReply(s->uObject, 0, aRec, sizeof(aRec), uReq, 0);
        }
    }
}

void CQVClassPeer::RecvKickOut(u32 uIndex, const tagQV_SK_BUF_S&, u32 uLen)
{
    if (uIndex != m_uPrivSvr || m_uSide) {
        m_Stat.uNotAdmitted++;
        return;
    }
    const u8* d = m_pRecvBuf;
    // The 32-bit parameter is passed up unchanged.
    u32 uParam = qvSkRd32(d);
    QV_ADDR_S now;
    std::memset(&now, 0, sizeof(now));
    // A message of 24 bytes or more names the current address (16 address bytes, port, extra
    // word); if CheckDrivAddr returns nonzero for it, the kick-out is dropped.
    if (uLen >= 24) {
        std::memcpy(now.uAddr, d + 4, 16);
        now.uPort = (u16)qvSkRd16(d + 20);
        now.uExtra = (u16)qvSkRd16(d + 22);
        if (m_pSocket->CheckDrivAddr(&now)) {
            char szAddr[QV_ADDR_STR_SIZE] = "";
            qvAddrToStr(&now, szAddr, sizeof(szAddr));
            qvLogOut(3, "ClassPeer: RecvKickOut: ignore, sAddrNow=%s", szAddr);
            return;
        }
    }
    // The login count restarts; with no self object, nothing is reported.
    m_Login.uCount = 0;
    if (!m_uSelf)
        return;
    PEER_S* s = EntryInUse(m_uPrivSvr);
    u32 uSvrObj = s ? s->uObject : 0;
    if (m_uClassOption) {
        char szAddr[QV_ADDR_STR_SIZE] = "";
        if (qvAddrIPVer(&now) != QV_ADDR_VER_NONE)
            qvAddrToReadable(&now, szAddr, sizeof(szAddr));
        // The text form shows the address in readable form, or empty when none was given.
        HelperSendText(m_uSelf, kExtKickOut, 0, 0, 0, uSvrObj, "(Param){%u}(AddrNow){%s}", uParam, szAddr);
        return;
    }
    // Binary form: the parameter, then the raw QV_ADDR_S, which is all zero when the message had
    // no address.
    u8 aRec[4 + sizeof(QV_ADDR_S)];
    std::memcpy(aRec, &uParam, 4);
    std::memcpy(aRec + 4, &now, sizeof(now));
    m_pProc->ObjExtRequest(m_uSelf, kExtKickOut, aRec, sizeof(aRec), 0, uSvrObj, 0);
}

// ---------------------------------------------------------------------------------------------
// Agent logins: further names served through the same server session

int CQVClassPeer::ReqAgentLogin(u32 uIndex, const void* lpData, u32 uSize, u32 uParam)
{
    if (!lpData)
        return kErrParam;
    PEER_S* s = EntryInUse(m_uPrivSvr);
    if (!s)
        return kErrNotReady;
    if (uIndex != m_uPrivSvr)
        return kErrNotServer;
    char szUser[128], szPass[128], szParam[256];
    if (uSize == 0) {
        if (!m_pString->Assign(static_cast<const char*>(lpData)))
            return kErrFail;
        const char* u = m_pParser->GetContent(m_pString, "User");
        const char* p = m_pParser->GetContent(m_pString, "Pass");
        const char* x = m_pParser->GetContent(m_pString, "Param");
        if (!u || !p || !x || !qvStrCopy(szUser, sizeof(szUser), u) || !qvStrCopy(szPass, sizeof(szPass), p) ||
            !qvStrCopy(szParam, sizeof(szParam), x))
            return kErrParam;
    } else if (uSize == kLoginRecord) {
        const u8* d = static_cast<const u8*>(lpData);
        if (!FieldOk(d, 128) || !FieldOk(d + 128, 128) || !FieldOk(d + 256, 256))
            return kErrParam;
        strcpy(szUser, reinterpret_cast<const char*>(d));
        strcpy(szPass, reinterpret_cast<const char*>(d + 128));
        strcpy(szParam, reinterpret_cast<const char*>(d + 256));
    } else {
        return kErrParam;
    }
    if (!szUser[0])
        return kErrParam;
    // An existing entry of that name must carry the agent flag, else the request fails with
    // kErrNotAgent; a name with no entry gets a new agent peer.
    u32 uObject = m_pProc->ObjGetID(szUser);
    u32 uAgent = EntryOfObject(uObject);
    if (uObject && uAgent != 0xFFFFFFFF && !(Entry(uAgent)->uFlags & QV_PEER_FLAG_AGENT))
        return kErrNotAgent;
    if (!uObject || uAgent == 0xFFFFFFFF) {
        uObject = HelperAddPeer(szUser, QV_PEER_FLAG_AGENT);
        // HelperAddPeer's object must map to an entry; otherwise the table is taken as full.
        if (EntryOfObject(uObject) == 0xFFFFFFFF)
            return kErrTableFull;
    }
    // Each later failure deletes the agent object again, so a failed login leaves no agent object
    // behind.
    if (!m_pProc->ObjSetObjIDModePart(uObject)) {
        m_pProc->ObjDelete(uObject);
        return kErrFail;
    }
    // The waiter is of kind 5, which is the kind RecvAgentLoginReply looks for.
    u32 uWaiter = m_pProc->WaiterAlloc(uObject, m_uLoginTimeout, 5, uParam);
    if (!uWaiter) {
        m_pProc->ObjDelete(uObject);
        return kErrFail;
    }
    char szDigest[64];
    const char* lpszPass = szPass;
    s = EntryInUse(m_uPrivSvr);
    if (s && (s->uFlags & QV_PEER_FLAG_DIGEST)) {
        DigestGen(m_uPrivSvr, szPass, szDigest, sizeof(szDigest));
        lpszPass = szDigest;
    }
    // A 16-byte zero head, then User, the password or its digest, and Param, each pushed in turn;
    // once a push fails, the rest are skipped.
    u8 aBuf[16 + 132 + 132 + 260];
    std::memset(aBuf, 0, 16);
    u32 uAt = 16;
    u32 uOk = s != nullptr;
    for (const char* t : {(const char*)szUser, lpszPass, (const char*)szParam}) {
        u32 n = uOk ? qvStrPush(aBuf + uAt, sizeof(aBuf) - uAt, t) : 0;
        uOk = n != 0;
        uAt += n;
    }
    // On any failure the waiter is finished, the agent object deleted and kErrBusy returned.
    if (!uOk || !SendPeerMsg(s->uObject, 0, QV_PMSG_AGENT_LOGIN, 0, aBuf, uAt, uWaiter)) {
        m_pProc->WaiterFinish(uWaiter, nullptr, nullptr);
        m_pProc->ObjDelete(uObject);
        return kErrBusy;
    }
    qvLogOut(3, "ClassPeer: ReqAgentLogin, User=%s", szUser);
    return -1;
}

int CQVClassPeer::ReqAgentLogout(u32 uIndex, const void* lpData, u32 uSize)
{
    PEER_S* s = EntryInUse(m_uPrivSvr);
    if (!s)
        return kErrNotReady;
    if (uIndex != m_uPrivSvr || !lpData)
        return kErrParam;
    char szUser[128];
    if (uSize == 0) {
        if (!m_pString->Assign(static_cast<const char*>(lpData)))
            return kErrFail;
        const char* u = m_pParser->GetContent(m_pString, "User");
        if (!u || !qvStrCopy(szUser, sizeof(szUser), u))
            return kErrParam;
    } else if (uSize == kAgentLogoutRecord) {
        if (!FieldOk(lpData, 128))
            return kErrParam;
        strcpy(szUser, static_cast<const char*>(lpData));
    } else {
        return kErrParam;
    }
    if (!szUser[0])
        return kErrParam;
    u32 uObject = m_pProc->ObjGetID(szUser);
    // An unknown name is not an error: there is nothing to log out.
    if (!uObject)
        return 0;
    u8 aBuf[16 + 132];
    std::memset(aBuf, 0, 16);
    u32 n = qvStrPush(aBuf + 16, sizeof(aBuf) - 16, szUser);
    // The local agent object is deleted whether or not the logout message went out; only the
    // return code shows which.
    u32 uSent = n && SendPeerMsg(s->uObject, 0, QV_PMSG_AGENT_LOGOUT, 0, aBuf, 16 + n, 0);
    m_pProc->ObjDelete(uObject);
    return uSent ? 0 : kErrBusy;
}

int CQVClassPeer::ReqAgentMessage(u32 uIndex, const void* lpData, u32 uSize)
{
    if (!lpData)
        return kErrParam;
    PEER_S* p = EntryInUse(uIndex);
    // Only an entry with the no-group flag may send.
    if (!p || !(p->uFlags & QV_PEER_FLAG_NOGROUP))
        return kErrNotAllowed;
    char szPeer[128];
    const char* lpszData = nullptr;
    QV_STRING data;
    if (uSize == 0) {
        if (!m_pString->Assign(static_cast<const char*>(lpData)))
            return kErrFail;
        const char* x = m_pParser->GetContent(m_pString, "Peer");
        const char* y = m_pParser->GetContent(m_pString, "Data");
        if (!x || !y || !qvStrCopy(szPeer, sizeof(szPeer), x) || !data.assign(y))
            return kErrParam;
        lpszData = data.c_str();
    } else if (uSize == kAgentMsgRecord) {
        // The record leaves 4 bytes for the data text after the name.
        const u8* d = static_cast<const u8*>(lpData);
        if (!FieldOk(d, 128) || !FieldOk(d + 128, 4))
            return kErrParam;
        strcpy(szPeer, reinterpret_cast<const char*>(d));
        lpszData = reinterpret_cast<const char*>(d + 128);
    } else {
        return kErrParam;
    }
    // From an agent entry, the target is the named peer. From any other entry it is that entry's
    // agent object, and the Peer field then appears only in the log.
    u32 uTarget = (p->uFlags & QV_PEER_FLAG_AGENT) ? m_pProc->ObjGetID(szPeer) : p->uAgentObj;
    u32 uTargetIndex = EntryOfObject(uTarget);
    PEER_S* t = EntryInUse(uTargetIndex);
    if (!t)
        return kErrParam;
    u32 uKnown = 1;
    // If the sender's sync toward the target is unknown and the target is synced, a sync report
    // for the sender goes to the target first.
    if (m_pProc->ObjGetSync(p->uObject, uTarget, &uKnown) && !uKnown && t->uStatus == QV_PEER_STA_SYNC)
        SendSyncReport(p->uObject, uTarget, 1);
    char szName[QV_PEER_NAME_MAX];
    ObjName(p->uObject, szName, sizeof(szName));
    u32 uDataLen = (u32)strlen(lpszData);
    // Sizes the two pushed strings: for example, a 5-character name and 10 data characters give 4
    // + 9 + 4 + 10 + 4 = 31 bytes. Anything over kAgentMsgMax (128 KiB) is refused.
    u32 uNeed = 4 + ((u32)strlen(szName) + 4) + 4 + uDataLen + 4;
    if (uNeed > kAgentMsgMax)
        return kErrParam;
    std::vector<u8> msg(uNeed);
    u32 a = qvStrPush(msg.data(), uNeed, szName);
    // qvStrPush returns the bytes used, or 0 when the string does not fit; a + b is the message
    // length.
    u32 b = a ? qvStrPush(msg.data() + a, uNeed - a, lpszData) : 0;
    if (!b)
        return kErrParam;
    u32 uUnit = m_pProc->MCastAlloc(p->uObject, QV_PMSG_AGENT_MESSAGE, 0, &uTarget, 1, 0, 3, 0);
    if (!uUnit) {
        qvLogOut(1, "ClassPeer: ReqAgentMessage, MCast alloc failed");
        return kErrBusy;
    }
    // On a failed send, the target's result is fetched for the log before the unit is freed.
    if (m_pProc->MCastSend(uUnit, 0, msg.data(), a + b, 0, 0) != 0) {
        QV_MCAST_RES_S res;
        std::memset(&res, 0, sizeof(res));
        u32 uCount = 1;
        m_pProc->MCastGetRes(uUnit, &uTarget, &res, &uCount, 0);
        m_pProc->MCastFree(uUnit);
        qvLogOut(1, "ClassPeer: ReqAgentMessage, Send failed. Peer=%s, SocketErr=%d", szPeer, res.iResult);
        return kErrBusy;
    }
    m_pProc->MCastFree(uUnit);
    return 0;
}

void CQVClassPeer::RecvAgentLoginReply(u32 uIndex, const tagQV_SK_BUF_S& buf, u32 uLen)
{
    PEER_S* s = EntryInUse(m_uPrivSvr);
    if (!s || uIndex != m_uPrivSvr || m_uSide) {
        m_Stat.uNotAdmitted++;
        return;
    }
    // The parameter names a waiter: only an agent login's waiter of an agent entry is taken,
    // never another kind that the number happens to name.
    u32 uWaiter = buf.uHandle2, uObject = 0, uType = 0xFFFFFFFF, uReq = 0;
    // The inner break ends the waiter scan for one entry; a set uObject ends the outer loop.
    for (PEER_S* p = m_PeerUsed.Head(); p && !uObject; p = PEER_LIST::Next(p)) {
        if (!(p->uFlags & QV_PEER_FLAG_AGENT))
            continue;
        for (u32 w = m_pProc->WaiterEnum(0, p->uObject, &uType, &uReq); w;
             w = m_pProc->WaiterEnum(w, p->uObject, &uType, &uReq))
            if (w == uWaiter && uType == 5) {
                uObject = p->uObject;
                break;
            }
    }
    // A handle that matches no agent waiter, or a waiter that cannot be finished, counts as
    // malformed, and nothing is answered.
    if (!uObject || !m_pProc->WaiterFinish(uWaiter, &uType, &uReq)) {
        m_Stat.uMalformed++;
        return;
    }
    u32 uAgent = EntryOfObject(uObject);
    u32 uErr = 0;
    char szParam[kParamMax + 1] = "";
    // As with the main login, an error code of 0 becomes kErrRefused.
    if (buf.uFlag & 1) {
        uErr = qvSkRd32(m_pRecvBuf);
        if (!uErr)
            uErr = kErrRefused;
    } else {
        u32 uAt = 16;
        // A success reply carries Param at offset 16; under 21 bytes or an overlong Param makes
        // the result a failure.
        const char* x = uLen >= 21 ? PopStr(m_pRecvBuf, uLen, &uAt, kParamMax) : nullptr;
        if (!x)
            uErr = kErrFail;
        else
            strcpy(szParam, x);
    }
    qvLogOut(3, "ClassPeer: RecvAgentLoginReply, uErr=%d", (int)uErr);
    PEER_S* a = EntryInUse(uAgent);
    // If the agent entry is gone by now, the result is a failure.
    if (!a && !uErr)
        uErr = kErrFail;
    if (uErr) {
        // A failed agent login removes its object, if the entry is still there.
        if (a)
            m_pProc->ObjDelete(uObject);
        m_pProc->ObjReply(s->uObject, uErr, nullptr, 0, uReq, m_uClassOption);
        return;
    }
    // On success the agent is marked synced and active as of this tick.
    HelperSetStatus(a, QV_PEER_STA_SYNC);
    a->uActive = m_uTick;
    if (m_uClassOption) {
        if (m_pString->Assign(szParam) && m_pParser->Encode(m_pString))
            HelperSendText(s->uObject, 0, 1, 0, uReq, 0, "(Param){%s}", m_pString->CStr());
        return;
    }
    u8 aRec[kAgentResultSize];
    std::memset(aRec, 0, sizeof(aRec));
    // Binary result: 4 zero bytes, then Param in 256 bytes.
    PutField(aRec, 4, 256, szParam);
    m_pProc->ObjReply(s->uObject, 0, aRec, sizeof(aRec), uReq, 0);
}

void CQVClassPeer::RecvAgentMessage(u32 uIndex, const tagQV_SK_BUF_S& buf, u32 uLen)
{
    PEER_S* from = EntryInUse(uIndex);
    if (!from)
        return;
    u32 uAt = 0;
    // The peer name, up to 127 characters, comes first, with the data string right after it.
    const char* lpszPeer = PopStr(m_pRecvBuf, uLen, &uAt, 127);
    u32 uDataAt = uAt;
    u32 uUsed = 0, uDataLen = 0;
    // The uAt <= uLen check keeps the remaining length from wrapping.
    const char* lpszData =
        lpszPeer && uAt <= uLen ? qvStrPop(m_pRecvBuf + uAt, uLen - uAt, &uUsed, &uDataLen) : nullptr;
    if (!lpszPeer || !lpszData) {
        m_Stat.uMalformed++;
        return;
    }
    (void)uDataAt;
    char szPeer[128];
    strcpy(szPeer, lpszPeer);
    // The named peer must have an entry here; otherwise the message counts as malformed.
    u32 uObject = m_pProc->ObjGetID(szPeer);
    u32 uTarget = EntryOfObject(uObject);
    PEER_S* t = EntryInUse(uTarget);
    if (!t) {
        m_Stat.uMalformed++;
        return;
    }
    t->uActive = m_uTick;
    // The record is built before anything is sent: a send may receive into the buffer again.
    std::vector<u8> rec;
    if (m_uClassOption) {
        IQVString* a = qvNewString(szPeer);
        IQVString* b = qvNewString(lpszData);
        if (a && b && m_pParser->Encode(a) && m_pParser->Encode(b)) {
            static const char kHead[] = "(Peer){";
            static const char kMid[] = "}(Data){";
            u32 n = (u32)(sizeof(kHead) - 1 + strlen(a->CStr()) + sizeof(kMid) - 1 + strlen(b->CStr()) + 1);
            // Capacity is rounded up to whole kAgentRecStep blocks; n already includes the closing
            // brace, which push_back adds.
            rec.reserve((n / kAgentRecStep + 1) * kAgentRecStep);
            rec.insert(rec.end(), kHead, kHead + sizeof(kHead) - 1);
            rec.insert(rec.end(), a->CStr(), a->CStr() + strlen(a->CStr()));
            rec.insert(rec.end(), kMid, kMid + sizeof(kMid) - 1);
            rec.insert(rec.end(), b->CStr(), b->CStr() + strlen(b->CStr()));
            rec.push_back('}');
        }
        if (a)
            a->Delete();
        if (b)
            b->Delete();
        if (rec.empty())
            return;
    } else {
        // Binary record: the name in a zeroed 128-byte field, then the data with its NUL. For
        // example, 10 data bytes give 139 bytes, with 1024 reserved.
        rec.reserve(((128 + uDataLen + 1) / kAgentRecStep + 1) * kAgentRecStep);
        rec.assign(128, 0);
        std::memcpy(rec.data(), szPeer, strlen(szPeer));
        rec.insert(rec.end(), lpszData, lpszData + uDataLen + 1);
    }
    // For an agent target, a sync report for the sender goes first if the target's sync toward the
    // sender is unknown.
    if (t->uFlags & QV_PEER_FLAG_AGENT) {
        u32 uKnown = 1;
        if (m_pProc->ObjGetSync(uObject, from->uObject, &uKnown) && !uKnown)
            SendSyncReport(uObject, from->uObject, 1);
    }
    // buf.uObject is passed as the peer of the request.
    m_pProc->ObjExtRequest(uObject, kExtAgentMessage, rec.data(), (u32)rec.size(), 0, buf.uObject, m_uClassOption);
}
