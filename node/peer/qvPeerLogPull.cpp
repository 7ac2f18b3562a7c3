// Remote log pull: grants, sessions and the line ring of the serving side; commands, replies
// and reports of the pulling side.
#include "qvPeerLogPull.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "qvClassPeer.h"
#include "qvNode.h"

namespace {

// Peer class message types of the log pull.
const u32 kMsgReport = 32;
// Reports.
const u32 kRepMessage = 0;
// Report types sit in byte 0 of each report: 1 carries a log line, 2 a file piece, and 3 ends a
// file transfer early.
const u32 kRepLine = 1;
const u32 kRepPiece = 2;
const u32 kRepAbort = 3;
// Multicast time-out of the reports (seconds).
const u32 kReportTimeout = 5;
// Grants are checked for expiry after this many seconds.
const u32 kExpireCheck = 29;
// File list texts (characters): the serving side's, the pulling side's.
const u32 kListMax = 2039;
// The pulling side's limit is checked in RecvCmdReply case 3. The serving side's is checked in
// RecvCmdRequest case 3, whose output buffer must hold kListMax + 1 characters.
const u32 kLocalListMax = 2047;
// The longest path, without its NUL, that either side builds from a directory and a file name.
const u32 kPathMax = 255;

// Stores v big-endian: 0x01020304 becomes the bytes 01 02 03 04, the order Rd32 reads back.
void Wr32(u8* p, u32 v)
{
    p[0] = (u8)(v >> 24);
    p[1] = (u8)(v >> 16);
    p[2] = (u8)(v >> 8);
    p[3] = (u8)v;
}

u32 Rd32(const u8* p)
{
    return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3];
}

// A string of uLen characters in the length-prefixed form; bytes written, 0 when it does not fit.
u32 PushStrN(u8* lpBuf, u32 uRoom, const char* lpszText, u32 uLen)
{
    // The item is a four-byte length word counting the text plus its NUL, then the text padded
    // with zeros to a multiple of four. For uLen 5 the word holds 6 and the item takes 4 + 8 = 12
    // bytes. The memset also writes the NUL, since the text is copied without it.
    u32 uItem = 4 + ((uLen + 1 + 3) & ~3u);
    if (uItem > uRoom)
        return 0;
    Wr32(lpBuf, uLen + 1);
    std::memcpy(lpBuf + 4, lpszText, uLen);
    std::memset(lpBuf + 4 + uLen, 0, uItem - 4 - uLen);
    return uItem;
}

// A string read from a peer: its length field must count exactly the text and its NUL, so that
// no NUL hides inside it.
const char* PopName(const u8* lpBuf, u32 uSize, u32* lpuUsed)
{
    u32 uLen = 0;
    const char* s = qvStrPop(lpBuf, uSize, lpuUsed, &uLen);
    // The raw length word must equal the parsed length plus one. A word of 10 in front of
    // "app.log" (7 characters, so 8 expected) is refused.
    if (!s || Rd32(lpBuf) != uLen + 1)
        return nullptr;
    return s;
}

// Missing keys and text without leading digits give 0, which callers treat as out of range or as
// the default. The result is cut to 32 bits.
u32 Number(const char* s)
{
    return s ? (u32)strtoul(s, nullptr, 10) : 0;
}

// A regular file (not a link) at the path; its size.
u32 RegularFile(const char* lpszPath, u64* lpuSize)
{
    struct stat st;
    // lstat describes a symbolic link itself, so a link to a regular file fails S_ISREG and is
    // refused.
    if (lstat(lpszPath, &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    if (lpuSize)
        *lpuSize = (u64)st.st_size;
    return 1;
}

}  // namespace

// A file interval of 3 seconds is the default that Clean restores; everything else starts empty or
// zero.
CQVPeerLogPull::CQVPeerLogPull()
    : m_pClass(nullptr), m_pProc(nullptr), m_pParser(nullptr), m_pString(nullptr), m_uSink(0), m_uFileInterval(3),
      m_uFileReportStamp(0), m_uExpireCheck(0), m_uSessCount(0), m_uSinkMask(0), m_uNextSeq(0), m_uRingClear(0)
{
}

CQVPeerLogPull::~CQVPeerLogPull()
{
    // Clean unregisters the log sink before freeing sessions, grants, pulls and the ring.
    Clean();
}

u32 CQVPeerLogPull::Initialize(CQVNodeClassProc* lpProc)
{
    m_pProc = lpProc;
    m_pParser = qvNewOMLParser();
    m_pString = qvNewString(nullptr);
    // Both objects are required. On failure Clean releases whichever one was made and the caller
    // gets 0.
    if (!m_pParser || !m_pString) {
        Clean();
        return 0;
    }
    CQVLog* l = qvGetLog();
    // Without a log module the object still works, but no line reaches the ring. m_uSink stays 0,
    // so Clean does not try to unregister.
    if (!l) {
        qvLogOut(0, "PeerLogPull: Initialize, get log module failed");
        return 1;
    }
    // Registers this object as a sink of the log; m_uSink records it so Clean undoes it exactly
    // once.
    l->SetProcCallback(this, 1);
    m_uSink = 1;
    return 1;
}

void CQVPeerLogPull::Clean()
{
    // From here on no line arrives (the log calls its sinks under its own lock).
    if (m_uSink) {
        if (CQVLog* l = qvGetLog())
            l->SetProcCallback(this, 0);
        m_uSink = 0;
    }
    // Sessions go through SessFree so each peer's flag is cleared and its multicasts and report
    // buffer released. The loop takes the head again because SessFree unlinks it.
    while (SESS_S* s = m_Sess.Head())
        SessFree(s);
    m_uSinkMask = 0;
    while (GRANT_S* g = m_Grants.PopHead())
        delete g;
    while (PULL_S* p = m_Pulls.PopHead())
        delete p;
    // The ring goes only after the sink is gone, so LogPrint cannot add to it meanwhile. RingClear
    // also restarts sequence numbers at 0.
    RingClear();
    m_uRingClear = 0;
    m_LocalDir.clear();
    m_uFileInterval = 3;
    m_uFileReportStamp = m_uExpireCheck = 0;
    // Pointers are nulled after deletion, so a second Clean, as after a failed Initialize, deletes
    // nothing twice.
    if (m_pParser)
        m_pParser->Delete();
    if (m_pString)
        m_pString->Delete();
    m_pParser = nullptr;
    m_pString = nullptr;
}

// ---------------------------------------------------------------------------------------------
// The ring

void CQVPeerLogPull::LogPrint(u32 uLevel, const char* lpszLine)
{
    // Lines are kept only while a session exists. With none, the ring is not fed and TimerProc
    // clears what is left.
    if (!m_uSessCount || !lpszLine)
        return;
    u32 uLen = (u32)strlen(lpszLine);
    std::lock_guard<CQVCriticalSection> lk(m_RingLock);
    LINE_S* r = nullptr;
    // At the cap the oldest line is reused. Its text buffer is kept when it is at least as long as
    // the new line; otherwise it is replaced.
    if (m_Lines.Count() >= QV_LOGPULL_LINES) {
        r = m_Lines.PopHead();
        if (r->uLen < uLen) {
            delete[] r->lpszText;
            r->lpszText = nullptr;
        }
    } else {
        r = new (std::nothrow) LINE_S;
        if (!r)
            return;
        r->lpszText = nullptr;
    }
    if (!r->lpszText)
        r->lpszText = new (std::nothrow) char[uLen + 1];
    // If an allocation fails the entry is dropped, so a recycled oldest line disappears and the
    // ring holds one line fewer.
    if (!r->lpszText) {
        delete r;
        return;
    }
    std::memcpy(r->lpszText, lpszLine, uLen + 1);
    r->uLen = uLen;
    r->uLevel = uLevel;
    // Sequence numbers rise by one per stored line, so the list stays ordered by sequence.
    // RingTrim and SessPrintSend depend on that order.
    r->uSeq = m_uNextSeq++;
    m_Lines.PushTail(r);
}

u32 CQVPeerLogPull::LineCount()
{
    std::lock_guard<CQVCriticalSection> lk(m_RingLock);
    return m_Lines.Count();
}

void CQVPeerLogPull::RingTrim(u32 uBelow)
{
    std::lock_guard<CQVCriticalSection> lk(m_RingLock);
    while (LINE_S* r = m_Lines.Head()) {
        if (r->uSeq >= uBelow)
            break;
        m_Lines.Remove(r);
        delete[] r->lpszText;
        delete r;
    }
}

void CQVPeerLogPull::RingClear()
{
    std::lock_guard<CQVCriticalSection> lk(m_RingLock);
    while (LINE_S* r = m_Lines.PopHead()) {
        delete[] r->lpszText;
        delete r;
    }
    // Numbering restarts at 0 only here. Both callers run it when no session is left holding a
    // uNextSeq into the old numbering.
    m_uNextSeq = 0;
}

// ---------------------------------------------------------------------------------------------
// Grants

u32 CQVPeerLogPull::Match(const GRANT_S* g, const char* lpszName)
{
    // Mode 0 wants the whole name, 1 a prefix, 2 the pattern at the end and 3 the pattern
    // anywhere; other modes admit nobody. In mode 2 only the first occurrence counts: pattern "ab"
    // in "xabab" is found at position 1 followed by 'a', so the name is refused although it ends
    // with "ab".
    const char* pat = g->peer.c_str();
    size_t n = strlen(pat);
    switch (g->uMatch) {
    case 0:
        return strcmp(lpszName, pat) == 0;
    case 1:
        return strncmp(lpszName, pat, n) == 0;
    case 2: {
        // The first occurrence of the pattern ends the name.
        const char* at = strstr(lpszName, pat);
        return at && at[n] == 0;
    }
    case 3:
        return strstr(lpszName, pat) != nullptr;
    default:
        return 0;
    }
}

CQVPeerLogPull::GRANT_S* CQVPeerLogPull::GrantOf(u32 uCookie)
{
    // Sessions hold the grant's cookie rather than a pointer, and find their grant again through
    // this lookup.
    for (GRANT_S* g = m_Grants.Head(); g; g = CQVList<GRANT_S>::Next(g))
        if (g->uCookie == uCookie)
            return g;
    return nullptr;
}

CQVPeerLogPull::GRANT_S* CQVPeerLogPull::GrantFor(const char* lpszName)
{
    // The first grant in list order that admits the name wins, so an earlier broad pattern shadows
    // later ones for new sessions.
    for (GRANT_S* g = m_Grants.Head(); g; g = CQVList<GRANT_S>::Next(g))
        if (Match(g, lpszName))
            return g;
    return nullptr;
}

// The grant's directory, or the library log's: 0 done, else the command's error.
u32 CQVPeerLogPull::GrantDir(const GRANT_S* g, char* lpszDir, u32 uSize)
{
    // The grant's own directory wins, and a copy that does not fit gives 1. Otherwise the library
    // log's path is used, and an empty one gives 7.
    if (!g->dir.empty())
        return qvStrCopy(lpszDir, uSize, g->dir.c_str()) ? 0 : 1;
    CQVLog* l = qvGetLog();
    if (!l || !l->GetPath(lpszDir, uSize))
        return 1;
    return lpszDir[0] ? 0 : 7;
}

void CQVPeerLogPull::GrantEnd(GRANT_S* g)
{
    // The next session is read before SessFree unlinks the current one. Every session made under
    // this grant ends, print and file part alike.
    for (SESS_S* s = m_Sess.Head(); s;) {
        SESS_S* n = CQVList<SESS_S>::Next(s);
        if (s->uCookie == g->uCookie)
            SessFree(s);
        s = n;
    }
}

void CQVPeerLogPull::RecvOptionPush(u32 uItem, const char* lpszText)
{
    // Item 6 adds or updates a grant and item 7 removes one. Other items, or text the string
    // cannot take, are ignored.
    if ((uItem != 6 && uItem != 7) || !m_pString || !m_pString->Assign(lpszText ? lpszText : ""))
        return;
    const char* peer = m_pParser->GetContent(m_pString, "Peer");
    if (!peer)
        return;
    QV_STRING pattern(peer);
    // Grants are found by their exact pattern text, not by Match, so pushing the same Peer text
    // again updates one grant instead of adding another.
    GRANT_S* g = m_Grants.Head();
    while (g && strcmp(g->peer.c_str(), pattern.c_str()) != 0)
        g = CQVList<GRANT_S>::Next(g);
    if (uItem == 7) {
        if (g) {
            GrantEnd(g);
            m_Grants.Remove(g);
            delete g;
            // The mask is recomputed because the ended sessions may have been the only ones asking
            // for some levels.
            SessSetLogLevelMask();
        }
        return;
    }
    u32 uMatch = Number(m_pParser->GetContent(m_pString, "Match"));
    u32 uExpire = Number(m_pParser->GetContent(m_pString, "Expire"));
    const char* dir = m_pParser->GetContent(m_pString, "Dir");
    QV_STRING directory(dir ? dir : "");
    u32 uNow = m_pProc->NodeGetCurStamp();
    if (g) {
        // A narrower match may no longer admit the peers it admitted.
        if (uMatch != g->uMatch && uMatch <= 2) {
            // Any switch to mode 0, 1 or 2 ends the grant's sessions; a switch to mode 3 keeps
            // them running.
            GrantEnd(g);
            SessSetLogLevelMask();
        }
    } else {
        // At QV_LOGPULL_GRANTS grants no new one is made, and this is reported like an allocation
        // failure.
        g = m_Grants.Count() < QV_LOGPULL_GRANTS ? new (std::nothrow) GRANT_S : nullptr;
        if (!g) {
            qvLogOut(0, "PeerLogPull: RecvOptionPush: Option alloc failed");
            return;
        }
        // Cookies are drawn until no existing grant uses the value, since sessions find their
        // grant by cookie alone.
        do {
            g->uCookie = qvGetCookieLong();
        } while (GrantOf(g->uCookie));
        g->peer = pattern;
        m_Grants.PushTail(g);
    }
    g->uMatch = uMatch;
    // Expire counts seconds from now. A missing Expire gives 0, so the grant ends at the first
    // expiry check with a later stamp.
    g->uExpire = uNow + uExpire;
    g->dir = directory;
}

// ---------------------------------------------------------------------------------------------
// Sessions

u32 CQVPeerLogPull::PeerName(u32 uPeerObj, char* lpszName, u32 uSize)
{
    // The name is cleared first so a failed lookup leaves no old text, and an empty name counts as
    // failure.
    lpszName[0] = 0;
    return m_pProc->ObjGetName(uPeerObj, lpszName, uSize) && lpszName[0];
}

CQVPeerLogPull::SESS_S* CQVPeerLogPull::SessGet(u32 uPeerObj, u32 uCreate)
{
    for (SESS_S* s = m_Sess.Head(); s; s = CQVList<SESS_S>::Next(s))
        if (s->uPeerObj == uPeerObj)
            return s;
    char szName[QV_PEER_NAME_MAX];
    if (!PeerName(uPeerObj, szName, sizeof(szName)))
        return nullptr;
    // A session found by name is re-bound to the new object without checking grants or uCreate.
    // Its old units are freed and in-flight counts cleared, so the timer starts fresh units.
    for (SESS_S* s = m_Sess.Head(); s; s = CQVList<SESS_S>::Next(s)) {
        if (strcmp(s->name.c_str(), szName) != 0)
            continue;
        // The peer's object was made anew: the session follows it.
        m_pProc->MCastFree(s->uPrintUnit);
        m_pProc->MCastFree(s->uFileUnit);
        s->uPrintUnit = s->uFileUnit = 0;
        s->uLinesInFlight = s->uPieceInFlight = 0;
        s->uPeerObj = uPeerObj;
        m_pClass->HelperLogPullSetFlag(uPeerObj, 1);
        return s;
    }
    if (!uCreate)
        return nullptr;
    // A new session needs a grant whose pattern admits the peer's name, and it keeps that grant's
    // cookie.
    GRANT_S* g = GrantFor(szName);
    return g ? SessAlloc(uPeerObj, szName, g) : nullptr;
}

CQVPeerLogPull::SESS_S* CQVPeerLogPull::SessAlloc(u32 uPeerObj, const char* lpszName, const GRANT_S* g)
{
    SESS_S* s = new (std::nothrow) SESS_S;
    if (!s)
        return nullptr;
    // Each session owns one report buffer of QV_LOGPULL_REPORT bytes, shared by its line, piece
    // and abort reports.
    if (!qvBufAlloc(&s->report, QV_LOGPULL_REPORT, 0)) {
        delete s;
        return nullptr;
    }
    s->uCookie = g->uCookie;
    s->uPeerObj = uPeerObj;
    s->name = lpszName;
    m_Sess.PushTail(s);
    // A nonzero count makes LogPrint start storing lines. Clearing m_uRingClear stops TimerProc
    // from emptying the ring now that a reader exists again.
    m_uSessCount++;
    m_uRingClear = 0;
    m_pClass->HelperLogPullSetFlag(uPeerObj, 1);
    return s;
}

void CQVPeerLogPull::SessFree(SESS_S* s)
{
    // The peer's flag is cleared and both multicasts freed before the session's memory goes.
    if (m_pClass)
        m_pClass->HelperLogPullSetFlag(s->uPeerObj, 0);
    if (m_pProc) {
        m_pProc->MCastFree(s->uPrintUnit);
        m_pProc->MCastFree(s->uFileUnit);
    }
    qvBufFree(&s->report);
    m_Sess.Remove(s);
    delete s;
    // When the last session ends the ring is marked for clearing, which TimerProc carries out on
    // its next run with no sessions.
    if (m_uSessCount && --m_uSessCount == 0)
        m_uRingClear = 1;
}

// A session with neither part active ends.
void CQVPeerLogPull::SessIdle(SESS_S* s)
{
    if (!(s->uFlags & (SESS_PRINT | SESS_FILE)))
        SessFree(s);
}

void CQVPeerLogPull::SessSetLogLevelMask()
{
    // The log receives the union of the levels all printing sessions want: masks 0x3 and 0x6 give
    // 0x7. The log is told only when the union changes.
    u32 uMask = 0;
    for (SESS_S* s = m_Sess.Head(); s; s = CQVList<SESS_S>::Next(s))
        if (s->uFlags & SESS_PRINT)
            uMask |= s->uLevelMask;
    if (uMask == m_uSinkMask)
        return;
    m_uSinkMask = uMask;
    if (CQVLog* l = qvGetLog())
        l->SetProcLevelMask(this, uMask);
    qvLogOut(1, "PeerLogPull: SessSetLogLevelMask, uLevelMask=%u", uMask);
}

void CQVPeerLogPull::SessPrintStop(SESS_S* s)
{
    s->uFlags &= ~(u32)SESS_PRINT;
    m_pProc->MCastFree(s->uPrintUnit);
    s->uPrintUnit = 0;
    // Priority 4 lies outside the 0 to 3 that requests accept. uNextSeq 0 means a later start
    // replays from the oldest line still in the ring.
    s->uPrintPrio = 4;
    s->uLevelMask = 0;
    s->uLinesInFlight = 0;
    s->uNextSeq = 0;
}

void CQVPeerLogPull::SessFileStop(SESS_S* s)
{
    // The session itself stays until SessIdle finds both parts stopped.
    s->uFlags &= ~(u32)SESS_FILE;
    m_pProc->MCastFree(s->uFileUnit);
    s->uFileUnit = 0;
    s->uFilePrio = 4;
    s->uFileSize = s->uPos = s->uPieceInFlight = 0;
    s->fileName.clear();
    s->filePath.clear();
}

u32 CQVPeerLogPull::SessUnit(SESS_S* s, u32 uPrio)
{
    // Allocates a multicast unit to the peer's object with message type kMsgReport, the given
    // priority and a time-out of kReportTimeout seconds; 0 means allocation failed.
    return m_pProc->MCastAlloc(s->uPeerObj, kMsgReport, uPrio, nullptr, 0, 0, kReportTimeout, 0);
}

// The next line the session's level mask selects, as report 1 (a line too long for the report
// is cut, its line end kept). The ring's lock is held only while the line is copied.
u32 CQVPeerLogPull::SessPrintSend(SESS_S* s)
{
    u8* b = s->report.buf;
    u32 uLen = 0, uSeq = 0;
    {
        std::lock_guard<CQVCriticalSection> lk(m_RingLock);
        for (LINE_S* r = m_Lines.Head(); r; r = CQVList<LINE_S>::Next(r)) {
            // Lines already sent, levels above 31 (which have no bit in the mask) and unrequested
            // levels are skipped.
            if (r->uSeq < s->uNextSeq || r->uLevel > 31 || !(s->uLevelMask & (1u << r->uLevel)))
                continue;
            // Layout: byte 0 holds the report type, bytes 8 to 11 the level, and the string item
            // starts at byte 12.
            std::memset(b, 0, QV_LOGPULL_HEADER);
            b[0] = (u8)kRepLine;
            Wr32(b + 8, r->uLevel);
            const u32 uRoom = QV_LOGPULL_REPORT - 12;
            const u32 uMax = uRoom - 5;   // the length word and the NUL, padding aside
            u32 n = r->uLen;
            // A line over uMax characters is cut to uMax; when QV_LOGPULL_REPORT is a multiple of
            // four, the cut item then fills uRoom exactly. If the original ended in "\r\n", the
            // last two kept characters are overwritten with it, so the receiver still sees a line
            // end.
            if (n > uMax) {
                n = uMax;
                u32 uItem = PushStrN(b + 12, uRoom, r->lpszText, n);
                if (r->uLen >= 2 && r->lpszText[r->uLen - 2] == '\r' && r->lpszText[r->uLen - 1] == '\n') {
                    b[12 + 4 + n - 2] = '\r';
                    b[12 + 4 + n - 1] = '\n';
                }
                uLen = 12 + uItem;
            } else {
                uLen = 12 + PushStrN(b + 12, uRoom, r->lpszText, n);
            }
            uSeq = r->uSeq;
            break;
        }
    }
    // With no matching line or a failed send, nothing is in flight and uNextSeq is unchanged, so
    // the timer tries the same line again.
    if (!uLen || m_pProc->MCastSend(s->uPrintUnit, 0, b, uLen, 0, 0) != 0) {
        s->uLinesInFlight = 0;
        return 0;
    }
    // Moving past the line at send time means a later delivery failure loses it, as SendProc
    // notes.
    s->uNextSeq = uSeq + 1;
    s->uLinesInFlight = 1;
    return 1;
}

// The next piece of the file: 0 sent or to be tried again, 1 finished (or aborted), -1 the name
// does not fit the report.
s32 CQVPeerLogPull::SessFileSend(SESS_S* s)
{
    // The piece last sent counts as delivered once the next send is asked for, so uPos advances
    // only then. Example: size 5000, uPos 4096 and a 900-byte piece in flight give uPos 4996 and a
    // final 4-byte piece; the call after that returns 1. A resume offset at or past the size
    // finishes at once.
    s->uPos += s->uPieceInFlight;
    s->uPieceInFlight = 0;
    if (s->uPos >= s->uFileSize) {
        qvLogOut(1, "PeerLogPull: SessFileSend, Finish, sFile=%s, Pos=%u", s->fileName.c_str(), s->uPos);
        return 1;
    }
    u8* b = s->report.buf;
    std::memset(b, 0, QV_LOGPULL_HEADER);
    // Layout: byte 0 holds the type, bytes 8 to 11 the file size, bytes 12 to 15 the position, the
    // name item starts at byte 16, and as much file data as fits follows it.
    b[0] = (u8)kRepPiece;
    Wr32(b + 8, s->uFileSize);
    Wr32(b + 12, s->uPos);
    u32 uItem = qvStrPush(b + 16, QV_LOGPULL_REPORT - 16, s->fileName.c_str());
    if (!uItem)
        return -1;
    u32 uAt = 16 + uItem;
    u32 n = QV_LOGPULL_REPORT - uAt;
    if (n > s->uFileSize - s->uPos)
        n = s->uFileSize - s->uPos;
    // A read that fails or returns nothing aborts the transfer and tells the peer with report 3.
    if (!n || !qvFileRead(s->filePath.c_str(), b + uAt, &n, s->uPos) || !n) {
        qvLogOut(0, "PeerLogPull: SessFileSend, Read file failed, sFile=%s, Pos=%u", s->fileName.c_str(), s->uPos);
        SessFileSendAbort(s);
        return 1;
    }
    // On a failed send nothing is in flight, so the next timer sends the same piece from the same
    // position.
    if (m_pProc->MCastSend(s->uFileUnit, 0, b, uAt + n, 0, 0) == 0)
        s->uPieceInFlight = n;
    return 0;
}

void CQVPeerLogPull::SessFileSendAbort(SESS_S* s)
{
    u8* b = s->report.buf;
    std::memset(b, 0, QV_LOGPULL_HEADER);
    b[0] = (u8)kRepAbort;
    Wr32(b + 8, s->uFileSize);
    Wr32(b + 12, s->uPos);
    u32 uItem = qvStrPush(b + 16, QV_LOGPULL_REPORT - 16, s->fileName.c_str());
    // The abort goes out only when a unit exists. A missing unit or failed send is just logged,
    // and callers stop the file part either way.
    if (!uItem || !s->uFileUnit || m_pProc->MCastSend(s->uFileUnit, 0, b, 16 + uItem, 0, 0) != 0)
        qvLogOut(1, "PeerLogPull: SessFileSendAbort, send failed, sFile=%s, Pos=%u", s->fileName.c_str(), s->uPos);
}

void CQVPeerLogPull::SendProc(u32 uPeerObj, u32 uHandle, u32 uDelivered)
{
    SESS_S* s = m_Sess.Head();
    while (s && s->uPeerObj != uPeerObj)
        s = CQVList<SESS_S>::Next(s);
    if (!s || !uHandle)
        return;
    // Delivery results are matched against the session's current units. A successful result leaves
    // the in-flight count set, which SendNext needs; a failure clears it so the timer path
    // resends.
    if (uHandle == s->uPrintUnit) {
        if (!uDelivered) {
            // The line is lost; the next timer goes on from the next one.
            m_pProc->MCastFree(s->uPrintUnit);
            s->uPrintUnit = 0;
            s->uLinesInFlight = 0;
        }
    } else if (uHandle == s->uFileUnit) {
        if (!uDelivered) {
            // The piece goes again from its position: a pulled file has no holes.
            m_pProc->MCastFree(s->uFileUnit);
            s->uFileUnit = 0;
            s->uPieceInFlight = 0;
        }
    } else {
        // A handle that is neither current unit belongs to a unit already freed or replaced, and
        // is ignored.
        return;
    }
    // The next line or piece goes once the node has finished with this result (a send from
    // inside it would lose its time-out).
    if (uDelivered)
        m_pProc->ObjDisp(uPeerObj, QV_PEER_DISP_LOGPULL);
}

void CQVPeerLogPull::SendNext(u32 uPeerObj)
{
    SESS_S* s = m_Sess.Head();
    while (s && s->uPeerObj != uPeerObj)
        s = CQVList<SESS_S>::Next(s);
    if (!s)
        return;
    // Only a stream whose last line was sent successfully still has uLinesInFlight set, so this
    // continues a running stream and leaves broken ones to the timer.
    if ((s->uFlags & SESS_PRINT) && s->uPrintUnit && s->uLinesInFlight)
        SessPrintSend(s);
    // SessFileSend first books the delivered piece. A finish, abort or oversized name stops the
    // file part and may end the session.
    if ((s->uFlags & SESS_FILE) && s->uFileUnit && s->uPieceInFlight && SessFileSend(s) != 0) {
        SessFileStop(s);
        SessIdle(s);
    }
}

void CQVPeerLogPull::PeerGone(u32 uPeerObj)
{
    // The node frees the object's multicasts; a session stays for the peer's next object.
    for (SESS_S* s = m_Sess.Head(); s; s = CQVList<SESS_S>::Next(s))
        if (s->uPeerObj == uPeerObj) {
            // Units are zeroed without MCastFree since the node frees them. The session keeps its
            // flags, position and sequence for a later object of the same name.
            s->uPrintUnit = s->uFileUnit = 0;
            s->uLinesInFlight = s->uPieceInFlight = 0;
        }
    // The pulling side forgets transfers from the gone object; its next object needs new commands.
    for (PULL_S* p = m_Pulls.Head(); p;) {
        PULL_S* n = CQVList<PULL_S>::Next(p);
        if (p->uPeerObj == uPeerObj)
            PullDrop(p);
        p = n;
    }
}

void CQVPeerLogPull::TimerProc()
{
    u32 uNow = m_pProc->NodeGetCurStamp();
    // Unsigned difference: with the stamp at 100 and the last check at 70, 30 exceeds kExpireCheck
    // and grants are checked. The first check runs once the stamp passes 29.
    if (uNow - m_uExpireCheck > kExpireCheck) {
        m_uExpireCheck = uNow;
        u32 uEnded = 0;
        for (GRANT_S* g = m_Grants.Head(); g;) {
            GRANT_S* n = CQVList<GRANT_S>::Next(g);
            if (g->uExpire < uNow) {
                qvLogOut(1, "PeerLogPull: TimerProc, Option expire, sPeer=%s", g->peer.c_str());
                // Comparing the session count before and after shows whether GrantEnd ended
                // anything, so the mask is recomputed only then.
                u32 uBefore = m_uSessCount;
                GrantEnd(g);
                uEnded |= uBefore != m_uSessCount;
                m_Grants.Remove(g);
                delete g;
            }
            g = n;
        }
        if (uEnded)
            SessSetLogLevelMask();
    }
    if (!m_Sess.Empty()) {
        for (SESS_S* s = m_Sess.Head(); s;) {
            // The next session is taken first because SessIdle may free this one.
            SESS_S* n = CQVList<SESS_S>::Next(s);
            if (s->uFlags & SESS_PRINT) {
                // A session without a unit (new, re-bound or after a failed delivery) gets one
                // before sending; otherwise a send goes only when nothing is in flight.
                if (!s->uPrintUnit) {
                    s->uPrintUnit = SessUnit(s, s->uPrintPrio);
                    if (s->uPrintUnit)
                        SessPrintSend(s);
                } else if (!s->uLinesInFlight) {
                    SessPrintSend(s);
                }
            }
            if (s->uFlags & SESS_FILE) {
                s32 r = 0;
                if (!s->uFileUnit) {
                    s->uFileUnit = SessUnit(s, s->uFilePrio);
                    if (s->uFileUnit)
                        r = SessFileSend(s);
                } else if (!s->uPieceInFlight) {
                    r = SessFileSend(s);
                }
                // A nonzero result (finished, aborted or name too long) stops the file part.
                if (r != 0) {
                    SessFileStop(s);
                    SessIdle(s);
                }
            }
            s = n;
        }
        // Lines stay until every printing session has passed them. With no printing session the
        // lowest stays 0xFFFFFFFF and every line below that sequence is trimmed.
        u32 uLowest = 0xFFFFFFFF;
        for (SESS_S* s = m_Sess.Head(); s; s = CQVList<SESS_S>::Next(s))
            if ((s->uFlags & SESS_PRINT) && s->uNextSeq < uLowest)
                uLowest = s->uNextSeq;
        RingTrim(uLowest);
    } else if (m_uRingClear) {
        RingClear();
        m_uRingClear = 0;
    }
}

// ---------------------------------------------------------------------------------------------
// Serving side

u32 CQVPeerLogPull::NameValid(const char* lpszName)
{
    // Names must be single path components: "app.log" passes, while "", ".hidden", "a/b", "a\b"
    // and "a..b" fail.
    if (!lpszName || !lpszName[0] || lpszName[0] == '.')
        return 0;
    return !strchr(lpszName, '/') && !strchr(lpszName, '\\') && !strstr(lpszName, "..");
}

// This is the serving side's decoder for the commands ReqCmdProc encodes. It returns 0 done, 2 bad
// argument, 13 no grant or session, 14 busy, 7 no such file, 1 other failures and 4 unknown
// command. Only case 3 writes lpOut.
u32 CQVPeerLogPull::RecvCmdRequest(u32 uPeerObj, u32 uCmd, const u8* b, u32 uSize, char* lpOut, u32* lpuOutSize)
{
    *lpuOutSize = 0;
    char szDir[kPathMax + 1];
    switch (uCmd) {
    // Command 0 starts printing with a priority of 0 to 3 and a nonzero level mask, creating a
    // session if a grant admits the peer.
    case 0: {
        if (uSize < 8)
            return 2;
        u32 uPrio = Rd32(b), uMask = Rd32(b + 4);
        if (uPrio > 3 || !uMask)
            return 2;
        SESS_S* s = SessGet(uPeerObj, 1);
        if (!s)
            return 13;
        s->uFlags |= SESS_PRINT;
        s->uPrintPrio = uPrio;
        s->uLevelMask = uMask;
        SessSetLogLevelMask();
        return 0;
    }
    case 1: {
        if (uSize < 4)
            return 2;
        SESS_S* s = SessGet(uPeerObj, 0);
        // Stopping a print that never started still succeeds.
        if (!s)
            return 0;
        SessPrintStop(s);
        SessIdle(s);
        SessSetLogLevelMask();
        return 0;
    }
    case 3: {
        if (uSize < 8)
            return 2;
        // Command 3 lists files: the first uFirst qualifying files are skipped and up to uCount
        // listed, with 0 taken as 1. With uFirst 2 and uCount 3, the third to fifth qualifying
        // files appear.
        u32 uCount = Rd32(b), uFirst = Rd32(b + 4);
        if (!uCount)
            uCount = 1;
        SESS_S* s = SessGet(uPeerObj, 0);
        GRANT_S* g = s ? GrantOf(s->uCookie) : nullptr;
        char szName[QV_PEER_NAME_MAX];
        // The grant is found through an existing session or else by name, without creating a
        // session for a mere listing.
        if (!g && PeerName(uPeerObj, szName, sizeof(szName)))
            g = GrantFor(szName);
        if (!g)
            return 13;
        u32 r = GrantDir(g, szDir, sizeof(szDir));
        if (r)
            return r;
        void* d = qvDirOpen(szDir);
        if (!d)
            return 1;
        u32 uIndex = 0, uLen = 0, uIsFile = 0, uFileSize = 0;
        char szFile[256], szPath[2 * 256 + 2];
        lpOut[0] = 0;
        while (uCount && qvDirRead(d, &uIsFile, &uFileSize, szFile, sizeof(szFile), nullptr, 0)) {
            snprintf(szPath, sizeof(szPath), "%s/%s", szDir, szFile);
            u64 uReal = 0;
            // Only regular files that are not links and have valid names count, both for skipping
            // and for listing.
            if (!uIsFile || !NameValid(szFile) || !RegularFile(szPath, &uReal))
                continue;
            if (uIndex++ < uFirst)
                continue;
            // Names are element names of the list text: encoded.
            if (!m_pString->Assign(szFile) || !m_pParser->Encode(m_pString))
                break;
            // Each entry is "(name){(S){size}}", with sizes capped at 0xFFFFFFFF.
            int n = snprintf(lpOut + uLen, kListMax + 1 - uLen, "(%s){(S){%u}}", m_pString->CStr(),
                             (u32)(uReal > 0xFFFFFFFFull ? 0xFFFFFFFFull : uReal));
            // An entry that would pass kListMax ends the list. The terminator goes back to the end
            // of the last whole entry, dropping the cut one.
            if (n < 0 || uLen + (u32)n > kListMax) {
                lpOut[uLen] = 0;
                break;
            }
            uLen += (u32)n;
            uCount--;
        }
        qvDirClose(d);
        *lpuOutSize = uLen + 1;
        return 0;
    }
    case 4: {
        if (uSize < 12)
            return 2;
        // Command 4 starts a file transfer: priority, resume offset, and the name item at byte 8.
        u32 uPrio = Rd32(b), uOffset = Rd32(b + 4);
        const char* name = PopName(b + 8, uSize - 8, nullptr);
        if (!name || uPrio > 3 || !NameValid(name))
            return 2;
        SESS_S* s = SessGet(uPeerObj, 1);
        if (!s)
            return 13;
        // Only one file per session can be in transfer at a time.
        if (s->uFlags & SESS_FILE)
            return 14;
        GRANT_S* g = GrantOf(s->uCookie);
        u32 r = g ? GrantDir(g, szDir, sizeof(szDir)) : 13;
        char szPath[kPathMax + 1];
        u64 uFileSize = 0;
        // The joined path must fit kPathMax, name a regular file that is not a link, and have a
        // size that fits 32 bits, since positions are 32-bit.
        if (!r && (snprintf(szPath, sizeof(szPath), "%s/%s", szDir, name) >= (int)sizeof(szPath) ||
                   !RegularFile(szPath, nullptr) || !qvFileInfo(szPath, &uFileSize, nullptr, 0) ||
                   uFileSize > 0xFFFFFFFFull))
            r = 7;
        if (r) {
            // The session ends here when its print part is not running, as with one made by this
            // very request.
            SessIdle(s);
            return r;
        }
        s->uFlags |= SESS_FILE;
        s->uFilePrio = uPrio;
        s->uFileSize = (u32)uFileSize;
        // The offset is not checked against the size; SessFileSend finishes at once when it lies
        // at or past the end.
        s->uPos = uOffset;
        s->uPieceInFlight = 0;
        s->fileName = name;
        s->filePath = szPath;
        return 0;
    }
    case 5: {
        if (uSize < 4)
            return 2;
        SESS_S* s = SessGet(uPeerObj, 0);
        // Stopping a file transfer without a session still succeeds.
        if (!s)
            return 0;
        SessFileStop(s);
        SessIdle(s);
        return 0;
    }
    default:
        return 4;
    }
}

// ---------------------------------------------------------------------------------------------
// Pulling side

CQVPeerLogPull::PULL_S* CQVPeerLogPull::PullOf(u32 uPeerObj, u32 uCreate)
{
    for (PULL_S* p = m_Pulls.Head(); p; p = CQVList<PULL_S>::Next(p))
        if (p->uPeerObj == uPeerObj)
            return p;
    // There is one record per peer object, and no more than QV_LOGPULL_PULLS records.
    if (!uCreate || m_Pulls.Count() >= QV_LOGPULL_PULLS)
        return nullptr;
    PULL_S* p = new (std::nothrow) PULL_S;
    if (!p)
        return nullptr;
    p->uPeerObj = uPeerObj;
    m_Pulls.PushTail(p);
    return p;
}

void CQVPeerLogPull::PullDrop(PULL_S* p)
{
    m_Pulls.Remove(p);
    delete p;
}

// The local path of a fetched file: the local directory, a directory named after the peer
// (with " * / : < > ? \ | replaced by '-'), the file name. 0 without a local directory.
u32 CQVPeerLogPull::GetLocalFilePath(const char* lpszName, u32 uPeerObj, char* lpszPath, u32 uSize)
{
    char szPeer[QV_PEER_NAME_MAX];
    if (m_LocalDir.empty() || !NameValid(lpszName) || !PeerName(uPeerObj, szPeer, sizeof(szPeer)))
        return 0;
    // Characters unfit for a directory name become '-': peer "a:b/c" gives "a-b-c".
    for (char* c = szPeer; *c; c++)
        if (strchr("\"*/:<>?\\|", *c))
            *c = '-';
    // A peer named "." or ".." still gets a directory of its own.
    if (szPeer[0] == '.')
        szPeer[0] = '-';
    // After that step ".." has become "-.", so the path cannot climb out of the local directory.
    char szDir[kPathMax + 1];
    int n = snprintf(szDir, sizeof(szDir), "%s/%s", m_LocalDir.c_str(), szPeer);
    if (n < 0 || n >= (int)sizeof(szDir))
        return 0;
    // The peer directory is created under the local directory each time a path is asked for.
    if (!qvDirCreate(szDir)) {
        qvLogOut(1, "PeerLogPull: GetLocalFilePath, create dir failed, sPath=%s", szDir);
        return 0;
    }
    n = snprintf(lpszPath, uSize, "%s/%s", szDir, lpszName);
    // Succeeds only when the whole path fits both the caller's buffer and kPathMax.
    return n >= 0 && (u32)n < uSize && n <= (int)kPathMax;
}

u32 CQVPeerLogPull::ReqCmdProc(u32 uPeerObj, u32 uCmd, const char* lpszText, u8* b, u32* lpuOutSize)
{
    // uRoom is the buffer size on entry. The size written comes back in the same place, and is 0
    // for commands that send no bytes.
    u32 uRoom = *lpuOutSize;
    *lpuOutSize = 0;
    if (!m_pString->Assign(lpszText ? lpszText : ""))
        return 1;
    auto Num = [&](const char* k) { return Number(m_pParser->GetContent(m_pString, k)); };
    switch (uCmd) {
    case 0: {
        // Command 0 encodes the priority and level mask into the 8 bytes that RecvCmdRequest case
        // 0 reads.
        u32 uPrio = Num("Prio"), uMask = Num("LevelMask");
        if (uPrio > 3 || !uMask)
            return 2;
        if (uRoom < 8)
            return 1;
        Wr32(b, uPrio);
        Wr32(b + 4, uMask);
        *lpuOutSize = 8;
        return 0;
    }
    case 1:
    case 5:
        // Stops send one zero word, the minimum size the serving side accepts.
        if (uRoom < 4)
            return 1;
        Wr32(b, 0);
        *lpuOutSize = 4;
        return 0;
    case 2: {
        // Command 2 is local: it sets the progress interval and the download directory, which must
        // exist or be created. Nothing is sent.
        u32 uInterval = Num("FileInterval");
        const char* dir = m_pParser->GetContent(m_pString, "Dir");
        if (!uInterval || !dir || !dir[0])
            return 2;
        QV_STRING d(dir);
        if (!qvDirCreate(d.c_str())) {
            qvLogOut(1, "PeerLogPull: ReqCmdFileSetLocal, Create dir failed, sPath=%s", d.c_str());
            return 2;
        }
        m_uFileInterval = uInterval;
        m_LocalDir = d;
        return 0;
    }
    case 3:
        if (uRoom < 8)
            return 1;
        // The list request carries the count first and the first index second, which the serving
        // side reads as uCount and uFirst.
        Wr32(b, Num("Size"));
        Wr32(b + 4, Num("Pos"));
        *lpuOutSize = 8;
        return 0;
    case 4: {
        u32 uResume = Num("Resume"), uPrio = Num("Prio");
        const char* f = m_pParser->GetContent(m_pString, "File");
        if (uPrio > 3 || !f || !f[0] || !NameValid(f))
            return 2;
        QV_STRING file(f);
        char szPath[kPathMax + 1];
        if (!GetLocalFilePath(file.c_str(), uPeerObj, szPath, sizeof(szPath)))
            return 7;
        u64 uLocal = 0;
        // Resume starts from the local file's size. Without Resume, or with no usable local file,
        // the transfer starts from 0.
        if (!uResume || !RegularFile(szPath, &uLocal) || uLocal > 0xFFFFFFFFull)
            uLocal = 0;
        u32 uItem = uRoom >= 8 ? qvStrPush(b + 8, uRoom - 8, file.c_str()) : 0;
        if (!uItem)
            return 1;
        // The layout matches RecvCmdRequest case 4: priority, offset, then the name item at byte
        // 8.
        Wr32(b, uPrio);
        Wr32(b + 4, (u32)uLocal);
        *lpuOutSize = 8 + uItem;
        return 0;
    }
    default:
        return 4;
    }
}

void CQVPeerLogPull::ReqCmdSent(u32 uPeerObj, u32 uCmd, const u8* b, u32 uSize)
{
    // Only a print start or file start creates a record; stops update an existing one.
    PULL_S* p = PullOf(uPeerObj, uCmd == 0 || uCmd == 4);
    if (!p)
        return;
    if (uCmd == 0)
        p->uPrint = 1;
    else if (uCmd == 1)
        p->uPrint = 0;
    else if (uCmd == 4 && uSize >= 12)
        p->file = qvStrPop(b + 8, uSize - 8, nullptr, nullptr);
    else if (uCmd == 5)
        p->file.clear();
    // A record with neither printing nor a file ends, so later reports from that peer are refused
    // with 13.
    if (!p->uPrint && p->file.empty())
        PullDrop(p);
}

u32 CQVPeerLogPull::RecvCmdReply(u32 uPeerObj, u32 uCmd, const u8* b, u32 uSize, char* lpOut, u32 uOutSize)
{
    lpOut[0] = 0;
    switch (uCmd) {
    case 0:
    case 1:
    case 4:
    case 5:
        return 0;
    case 3: {
        // The reply must hold a NUL within uSize before it is taken as text.
        if (!uSize || !memchr(b, 0, uSize) || !m_pString->Assign((const char*)b))
            return 1;
        u32 uLen = 0;
        for (u32 i = 0;; i++) {
            // Each top-level element is one file. Its name is copied and its size read before the
            // element is released.
            IQVString* e = m_pParser->GetEle(m_pString, "", 1, i);
            if (!e)
                break;
            const char* nm = m_pParser->GetName(e, "");
            QV_STRING name(nm ? nm : "");
            u32 uTotal = Number(m_pParser->GetContent(e, ".S"));
            e->Delete();
            u64 uCur = 0;
            char szPath[kPathMax + 1];
            // Cur is the size of the local copy, or 0 when there is none.
            if (!GetLocalFilePath(name.c_str(), uPeerObj, szPath, sizeof(szPath)) || !RegularFile(szPath, &uCur))
                uCur = 0;
            if (!m_pString->Assign(name.c_str()) || !m_pParser->Encode(m_pString))
                return 1;
            int n = snprintf(lpOut + uLen, uOutSize - uLen, "(%s){(Size){%u}(Cur){%u}}", m_pString->CStr(), uTotal,
                             (u32)uCur);
            // Output is limited by kLocalListMax and uOutSize; overflow fails the whole reply
            // rather than cutting it.
            if (n < 0 || uLen + (u32)n > kLocalListMax || uLen + (u32)n >= uOutSize)
                return 1;
            uLen += (u32)n;
            // The list is parsed again: the string was reused for the name.
            if (!m_pString->Assign((const char*)b))
                return 1;
        }
        return 0;
    }
    default:
        return 4;
    }
}

// Reports are accepted only from an object with a pull record. lpuNotify tells whether lpOut holds
// notification text.
u32 CQVPeerLogPull::RecvReportRequest(u32 uPeerObj, u32 uReport, const u8* b, u32 uSize, char* lpOut, u32 uOutSize,
                                      u32* lpuNotify)
{
    *lpuNotify = 0;
    lpOut[0] = 0;
    PULL_S* p = PullOf(uPeerObj, 0);
    if (!p)
        return 13;
    auto Encoded = [&](const char* t) { return m_pString->Assign(t) && m_pParser->Encode(m_pString); };
    switch (uReport) {
    case kRepMessage:
    case kRepLine: {
        if (uSize < 8)
            return 2;
        // Line reports need a running print; message reports do not.
        if (uReport == kRepLine && !p->uPrint)
            return 13;
        u32 uWord = Rd32(b);
        const char* t = qvStrPop(b + 4, uSize - 4, nullptr, nullptr);
        if (!t || !Encoded(t))
            return 2;
        // A line becomes "(Level){n}(Out){text}" and a message "(Msg){n}(Text){text}", with the
        // text encoded.
        int n = snprintf(lpOut, uOutSize, uReport == kRepLine ? "(Level){%u}(Out){%s}" : "(Msg){%u}(Text){%s}", uWord,
                         m_pString->CStr());
        if (n < 0 || (u32)n >= uOutSize)
            return 2;
        *lpuNotify = 1;
        return 0;
    }
    case kRepPiece:
    case kRepAbort: {
        if (uSize < 12)
            return 2;
        u32 uTotal = Rd32(b), uPos = Rd32(b + 4), uUsed = 0;
        const char* nm = PopName(b + 8, uSize - 8, &uUsed);
        if (!nm)
            return 2;
        // Only the file asked for, from the peer asked.
        if (p->file.empty() || strcmp(nm, p->file.c_str()) != 0)
            return 13;
        QV_STRING name(nm);
        auto Progress = [&](u32 uCur) {
            if (!Encoded(name.c_str()))
                return;
            int n = snprintf(lpOut, uOutSize, "(File){%s}(Total){%u}(Cur){%u}", m_pString->CStr(), uTotal, uCur);
            *lpuNotify = n > 0 && (u32)n < uOutSize;
        };
        if (uReport == kRepAbort) {
            p->file.clear();
            if (!p->uPrint)
                PullDrop(p);
            // The abort is reported at the position the peer had reached.
            Progress(uPos);
            return 0;
        }
        const u8* d = b + 8 + uUsed;
        u32 n = uSize - 8 - uUsed;
        // The sum is checked in 64 bits, so a position near 0xFFFFFFFF cannot wrap past the total.
        if ((u64)uPos + n > uTotal)
            return 2;
        char szPath[kPathMax + 1];
        if (!GetLocalFilePath(name.c_str(), uPeerObj, szPath, sizeof(szPath)))
            return 7;
        u32 uWritten = n;
        // A piece is written at its own position, so a resent piece overwrites the same bytes.
        if (n && (!qvFileWrite(szPath, d, &uWritten, uPos) || uWritten != n)) {
            Progress(uPos);
            return 7;
        }
        u32 uCur = uPos + uWritten;
        u32 uNow = m_pProc->NodeGetCurStamp();
        // The last piece always notifies; others notify at most once per m_uFileInterval seconds.
        // With interval 3 and the last report at 100, a piece at 102 stays silent and one at 103
        // reports.
        if (uCur >= uTotal) {
            p->file.clear();
            if (!p->uPrint)
                PullDrop(p);
        } else if (uNow - m_uFileReportStamp < m_uFileInterval) {
            return 0;
        }
        m_uFileReportStamp = uNow;
        Progress(uCur);
        return 0;
    }
    default:
        return 4;
    }
}
