// Remote log pull, both sides. A peer permitted by the server (pushed option items 6 grant and
// 7 revoke) may watch this node's library log lines as they are written, list the log files of
// the permitted directory and fetch one file in pieces; on the pulling node the owner's request
// 56 becomes a command (type 30), the peer's command replies (31) become the request's answer
// and its reports (32) go to the owner as extension request 57, fetched files being written
// under the local directory set by command 2.
//
// Every log-pull message starts with an 8-byte header: byte 0 the command or report number,
// bytes 1 to 7 zero. Integers are big-endian; strings are length-prefixed (qvStrPush).
//   command 0 print start   u32 priority (0..3), u32 level mask (non-zero)
//   command 1 print stop    u32 0
//   command 3 file list     u32 count (0 means 1), u32 index of the first file
//   command 4 file get      u32 priority, u32 start offset, string file name
//   command 5 file stop     u32 0
//   reply (31)              error: flag bit 0 and a bare u32 code; else the header and, for
//                           command 3, "(name){(S){size}}" per file with its NUL
//   report 0 message        u32 code, string text
//   report 1 log line       u32 level, string line
//   report 2 file piece     u32 file size, u32 position, string name, the bytes
//   report 3 file abort     u32 file size, u32 position reached, string name
//
// File names a peer sends are names, not paths: a name with '/', '\', a NUL, a leading '.' or
// ".." is refused on both sides, and only regular files directly in the permitted directory
// (no symbolic links) are listed or sent. A pulling node accepts reports only from a peer it
// asked (lines while it prints, pieces of the file it asked for) and writes nothing before its
// local directory was set.
#pragma once

#include <atomic>

#include "qvLog.h"
#include "qvOMLParser.h"
#include "qvString.h"
#include "qvTable.h"
#include "qvThread.h"
#include "qvUtilize.h"

class CQVClassPeer;
class CQVNodeClassProc;

// Lines kept for the pulling peers, and the report buffer size (bytes).
#define QV_LOGPULL_LINES 256u
#define QV_LOGPULL_REPORT 4096u
#define QV_LOGPULL_HEADER 8u
// Grants kept at most (they come from the server only; a bound all the same).
#define QV_LOGPULL_GRANTS 64u
// Files and peers the pulling side follows at most.
#define QV_LOGPULL_PULLS 64u

class CQVPeerLogPull : public CQVLogProc {
public:
    CQVPeerLogPull();
    ~CQVPeerLogPull();
    CQVPeerLogPull(const CQVPeerLogPull&) = delete;
    CQVPeerLogPull& operator=(const CQVPeerLogPull&) = delete;

    void Attach(CQVClassPeer* lpClass) { m_pClass = lpClass; }
    u32 Initialize(CQVNodeClassProc* lpProc);
    void Clean();

    // CQVLogProc: every log line while someone pulls (any thread, under the log's lock).
    void LogPrint(u32 uLevel, const char* lpszLine) override;

    // Each second (client side, while a server entry exists).
    void TimerProc();
    // Pushed option items 6 (grant) and 7 (revoke).
    void RecvOptionPush(u32 uItem, const char* lpszText);
    // A type-32 multicast ended: delivered or not.
    void SendProc(u32 uPeerObj, u32 uHandle, u32 uDelivered);
    // After a delivery: the next line or piece of that peer's session goes.
    void SendNext(u32 uPeerObj);
    // The peer object is going: its session ends and its pulls are forgotten.
    void PeerGone(u32 uPeerObj);

    // Serving side: a command (type 30) from a peer; the reply data (command 3) in lpOut.
    u32 RecvCmdRequest(u32 uPeerObj, u32 uCmd, const u8* lpBody, u32 uSize, char* lpOut, u32* lpuOutSize);

    // Pulling side.
    // The command body for request 56 (command 2 is done here and answered with no body: 0 and
    // *lpuOutSize 0).
    u32 ReqCmdProc(u32 uPeerObj, u32 uCmd, const char* lpszText, u8* lpOut, u32* lpuOutSize);
    // The command went out: the reports it asks for are expected from now on.
    void ReqCmdSent(u32 uPeerObj, u32 uCmd, const u8* lpBody, u32 uSize);
    u32 RecvCmdReply(u32 uPeerObj, u32 uCmd, const u8* lpBody, u32 uSize, char* lpOut, u32 uOutSize);
    // A report; *lpuNotify set when lpOut holds a text for the owner.
    u32 RecvReportRequest(u32 uPeerObj, u32 uReport, const u8* lpBody, u32 uSize, char* lpOut, u32 uOutSize,
                          u32* lpuNotify);

    // A file name a peer may name.
    static u32 NameValid(const char* lpszName);

    // For tests.
    u32 SessionCount() const { return m_uSessCount; }
    u32 GrantCount() const { return m_Grants.Count(); }
    u32 LineCount();
    u32 PullCount() const { return m_Pulls.Count(); }
    u32 SinkMask() const { return m_uSinkMask; }
    u32 FileUnitOf(u32 uPeerObj) const
    {
        for (SESS_S* s = m_Sess.Head(); s; s = CQVList<SESS_S>::Next(s))
            if (s->uPeerObj == uPeerObj)
                return s->uFileUnit;
        return 0;
    }

private:
    struct GRANT_S {
        QV_LINK_S<GRANT_S> link;
        u32 uCookie;
        u32 uMatch;
        u32 uExpire;
        QV_STRING peer;
        QV_STRING dir;
    };
    struct SESS_S {
        QV_LINK_S<SESS_S> link;
        u32 uCookie = 0;
        u32 uPeerObj = 0;
        u32 uFlags = 0;
        QV_STRING name;
        QV_BUF_S report{};
        u32 uPrintUnit = 0;
        u32 uPrintPrio = 4;
        u32 uLevelMask = 0;
        u32 uLinesInFlight = 0;
        u32 uNextSeq = 0;
        u32 uFileUnit = 0;
        u32 uFilePrio = 4;
        u32 uFileSize = 0;
        u32 uPos = 0;
        u32 uPieceInFlight = 0;
        QV_STRING fileName;
        QV_STRING filePath;
    };
    struct LINE_S {
        QV_LINK_S<LINE_S> link;
        u32 uSeq;
        u32 uLevel;
        char* lpszText;
        u32 uLen;
    };
    // What this node asked a peer for.
    struct PULL_S {
        QV_LINK_S<PULL_S> link;
        u32 uPeerObj = 0;
        u32 uPrint = 0;
        QV_STRING file;    // the file asked for ("" none)
    };

    enum { SESS_PRINT = 1, SESS_FILE = 2 };

    static u32 Match(const GRANT_S* g, const char* lpszName);
    GRANT_S* GrantOf(u32 uCookie);
    GRANT_S* GrantFor(const char* lpszName);
    u32 GrantDir(const GRANT_S* g, char* lpszDir, u32 uSize);
    void GrantEnd(GRANT_S* g);
    SESS_S* SessGet(u32 uPeerObj, u32 uCreate);
    SESS_S* SessAlloc(u32 uPeerObj, const char* lpszName, const GRANT_S* g);
    void SessFree(SESS_S* s);
    void SessIdle(SESS_S* s);
    void SessSetLogLevelMask();
    void SessPrintStop(SESS_S* s);
    void SessFileStop(SESS_S* s);
    u32 SessPrintSend(SESS_S* s);
    s32 SessFileSend(SESS_S* s);
    void SessFileSendAbort(SESS_S* s);
    u32 SessUnit(SESS_S* s, u32 uPrio);
    void RingTrim(u32 uBelow);
    void RingClear();
    PULL_S* PullOf(u32 uPeerObj, u32 uCreate);
    void PullDrop(PULL_S* p);
    u32 GetLocalFilePath(const char* lpszName, u32 uPeerObj, char* lpszPath, u32 uSize);
    u32 PeerName(u32 uPeerObj, char* lpszName, u32 uSize);

    CQVClassPeer* m_pClass;
    CQVNodeClassProc* m_pProc;
    IQVOMLParser* m_pParser;
    IQVString* m_pString;
    u32 m_uSink;
    u32 m_uFileInterval;
    u32 m_uFileReportStamp;
    QV_STRING m_LocalDir;
    CQVList<GRANT_S> m_Grants;
    u32 m_uExpireCheck;
    CQVList<SESS_S> m_Sess;
    std::atomic<u32> m_uSessCount;
    u32 m_uSinkMask;
    CQVList<PULL_S> m_Pulls;

    // The ring (guarded by m_RingLock, which is never held while the node is called).
    CQVCriticalSection m_RingLock;
    u32 m_uNextSeq;
    CQVList<LINE_S> m_Lines;
    u32 m_uRingClear;
};
