// The node's data-collection client: a small UDP request/reply client by which a host sends
// records of up to 16 KB to a data-collection server and receives a reply. Each node owns one;
// a process-wide registry maps the node's context to it, and the qvDataCollect* functions
// reach it by context. Nothing in the library sends through it by itself, and it sends nowhere
// until a host names a server (qvDataCollectSetServer): the default server name is empty.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "qvSocketAddr.h"
#include "qvType.h"
#include "qvUtilize.h"

// Called on the node's dispatch thread, without the client's lock, when a reply is complete
// (result code from the server) or the session failed (result code 3).
class IQVDataCollectProc {
public:
    virtual ~IQVDataCollectProc() {}
    virtual void OnCollectReply(void* lpContext, u32 uSessID, u32 uResult) = 0;
};

// Datagram layout (big-endian): 24-byte header then at most one slice of payload.
#define QV_COLLECT_HEAD 24
#define QV_COLLECT_SLICE 1024
#define QV_COLLECT_PORT 6736              // server port 6736 + r, r = the client's offset 0..7
#define QV_COLLECT_RECORD_MAX 0x4000      // largest request record: 16 slices
// A reply of more slices than the acknowledgement mask has bits could never complete.
#define QV_COLLECT_REPLY_SLICES_MAX 32
#define QV_COLLECT_SESS_MAX 16
#define QV_COLLECT_ACTION_MAX 5
#define QV_COLLECT_TIMEOUT_DEF 30         // seconds, for a request given time-out 0
#define QV_COLLECT_RESULT_TIMEOUT 3       // result code of a session that got no answer in time
#define QV_COLLECT_REPORTED_KEEP 3        // seconds a reported reply waits for its reader
#define QV_COLLECT_IDLE_CLOSE 15          // seconds after the last session before the sockets close
#define QV_COLLECT_PATTERN_MAX 255

// Check value of a payload for session ID s and offset r: every 8th byte from r, below
// min(s AND 0x3FF, len).
u32 qvCollectCheck(const u8* pucData, u32 uLen, u32 uSessID, u32 uOffset);

class CQVDataCollectClt {
public:
    enum { SESS_QUEUED = 1, SESS_SENT, SESS_ACKED, SESS_RECEIVING, SESS_FINISHED, SESS_REPORTED };

    CQVDataCollectClt();
    ~CQVDataCollectClt();
    CQVDataCollectClt(const CQVDataCollectClt&) = delete;
    CQVDataCollectClt& operator=(const CQVDataCollectClt&) = delete;

    // Already initialized: 1. Registers the client for the context; 0 on failure.
    u32 Initialize(void* lpContext);
    void Clean();
    u32 IsEnabled();
    void Enable(u32 uOn);
    // The node's one-second pass: stores the time, resolves the server, receives, sends,
    // ends sessions whose time is up, reports finished ones and closes idle sockets.
    void SecondProc(u32 uNow);

    u32 SetProc(u32 uAction, IQVDataCollectProc* lpProc);
    u32 PutRequest(u32 uAction, u32 uOption, u32 uRank, u32 uSeconds, const void* lpData, u32 uSize);
    u32 GetReply(u32 uSessID, u32* lpAction, void* lpBuf, u32* lpSize);
    // Server name pattern: a host name or address with at most one "%u" (filled with 0..3);
    // "" sends nowhere. 0 for a pattern that is too long or holds another '%' conversion.
    u32 SetServer(const char* lpszPattern);

    // For tests and diagnostics.
    u32 GetWork();
    u32 SessionCount();
    u32 SessionState(u32 uSessID);
    u32 SocketOpen();

private:
    struct SESSION_S {
        u32 uUsed = 0;
        u32 uSessID = 0;
        u32 uState = 0;
        u32 uAction = 0;
        u32 uOption = 0;       // bit 0: no reply callback wanted
        u32 uRank = 0;
        u32 uTimeout = 0;      // seconds
        u32 uResult = 0;
        u32 uSliceCount = 0;
        u32 uSliceMask = 0;
        u32 uTimeState = 0;    // node second of the last state change
        u32 uTimeSend = 0;
        QV_BUF_S Data = {};    // request, later the reply; uLen its length
    };
    struct CALL_S {
        IQVDataCollectProc* lpProc;
        u32 uSessID;
        u32 uResult;
    };

    void ResoluteProc();
    void ReceiveProc();
    void SendProc();
    void TimeoutProc();
    void CallbackProc(std::vector<CALL_S>& calls);
    void SockClose();
    int SockFor(u32 uIPVer);
    u32 SendDatagram(const u8* pucData, u32 uLen);
    u32 SendSlice(SESSION_S& s, u32 uIndex);
    u32 SendAck(SESSION_S& s);
    void OnDatagram(const u8* pucData, u32 uLen);
    SESSION_S* Find(u32 uSessID);
    void Fail(SESSION_S& s);
    void Free(SESSION_S& s);
    void Unlist(SESSION_S& s);

    u32 m_uInit;
    u32 m_uEnable;
    void* m_lpContext;
    std::string m_strPattern;
    u32 m_uResolved;
    u32 m_uFailCount;
    u32 m_uFailTime;
    u32 m_uOffset;          // r: the server port is 6736 + r, and r enters the check value
    QV_ADDR_S m_AddrServer;
    u32 m_uSockState;       // 0x1 IPv4 open, 0x2 IPv4 failed, 0x4 IPv6 open, 0x8 IPv6 failed
    int m_hSock[2];
    QV_BUF_S m_RecvBuf;     // 2048 bytes
    u32 m_uNow;
    u32 m_uEndTime;         // node second the last session ended, 0 none
    u32 m_uWork;            // 0x1 send or receive work, 0x2 callback work
    SESSION_S m_Sess[QV_COLLECT_SESS_MAX];
    std::vector<SESSION_S*> m_List;   // sessions in use, oldest first
    IQVDataCollectProc* m_lpProc[QV_COLLECT_ACTION_MAX + 1];
    std::mutex m_Mutex;
};

// Process-wide map from a library context to its node's client.
class CQVContextStackList {
public:
    // Adds or replaces the entry; a null client removes it.
    void Set(void* lpContext, CQVDataCollectClt* lpClient);
    // Removes the entry only when it still names this client.
    void Remove(void* lpContext, CQVDataCollectClt* lpClient);
    CQVDataCollectClt* Get(void* lpContext);

private:
    std::mutex m_Mutex;
    std::vector<std::pair<void*, CQVDataCollectClt*>> m_List;
};

CQVContextStackList& qvContextStackList();

// Host functions, by context.
CQVDataCollectClt* qvDataCollectEnable(void* lpContext, u32 uOn);
u32 qvDataCollectSetProc(void* lpContext, u32 uAction, IQVDataCollectProc* lpProc);
// Session ID, 0 on failure.
u32 qvDataCollectRequest(void* lpContext, u32 uAction, u32 uOption, u32 uRank, u32 uSeconds,
                         const void* lpData, u32 uSize);
// 1 when the session's reply was reported and fitted the buffer (*lpSize in: its size, out:
// the reply's length); the session is gone afterwards whether it fitted or not.
u32 qvDataCollectReply(void* lpContext, u32 uSessID, u32* lpAction, void* lpBuf, u32* lpSize);
u32 qvDataCollectSetServer(void* lpContext, const char* lpszPattern);
