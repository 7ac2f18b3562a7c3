// The memory client of the Peer class: the rendezvous server uses a logged-in node as a relay
// for small UDP request/reply exchanges. The server's request (type 27) becomes one datagram
// from this node to the named target; the one datagram that answers it (or a time-out) goes
// back to the server (type 28). Eight requests at most are outstanding.
//
// Datagram to the target (big-endian): u8 code, three zero bytes, u32 configuration hash (of the
// login's session value), u32 id, u32 value, then the payload (at most 2032 bytes). Reply from
// the target: at least 16 bytes: u8 reply code, u8 reply status, u32 id at 8, u32 reply value
// at 12, payload from 16.
//
// The client sends wherever it is told; which targets may be named is the Peer class's
// decision (CQVPeerMemoryClt::TargetAllowed).
#pragma once

#include "qvSocketAddr.h"
#include "qvTable.h"
#include "qvThread.h"
#include "qvUtilize.h"

// Slots, buffer and header sizes (bytes).
#define QV_MEM_SLOTS 8u
#define QV_MEM_BUF 2048u
#define QV_MEM_HDR 16u
#define QV_MEM_PAYLOAD_MAX (QV_MEM_BUF - QV_MEM_HDR)
// Sockets close this many seconds after the last request was collected.
#define QV_MEM_IDLE_CLOSE 60u
// Datagrams read from each socket per poll: enough for every slot's reply and some strays,
// bounded so that a target flooding the socket cannot hold the dispatch thread.
#define QV_MEM_READ_MAX 32u

class CQVPeerMemoryClt {
public:
    // Socket state bits.
    enum { SOCK4_OPEN = 0x1, SOCK4_FAILED = 0x2, SOCK6_OPEN = 0x4, SOCK6_FAILED = 0x8 };
    // State bits answered by PollEvent.
    enum { STA_QUEUED = 0x1, STA_REPLY = 0x2 };
    // Slot states.
    enum { SLOT_FREE = 0, SLOT_QUEUED = 1, SLOT_SENT = 2, SLOT_DONE = 3 };

    CQVPeerMemoryClt();
    virtual ~CQVPeerMemoryClt();
    CQVPeerMemoryClt(const CQVPeerMemoryClt&) = delete;
    CQVPeerMemoryClt& operator=(const CQVPeerMemoryClt&) = delete;

    // The configuration hash: h = 31 h + c over the text's characters (signed), wrapping.
    void SetConfig(const char* lpszText);
    static u32 ConfigHash(const char* lpszText);
    // 1 ready (also when already initialised), 0 out of memory (nothing kept).
    u32 Initialize();
    void Clean();
    // The node second that requests put in now are queued at (the polls set it too).
    void SetNow(u32 uNow);
    // Queues a request; 0 when not initialised, no slot is free or the payload does not fit.
    u32 PutRequest(u32 uId, const QV_ADDR_S& target, u32 uCode, u32 uValue, const void* lpPayload, u32 uSize,
                   u32 uTimeout);
    // Takes the first finished request: 1 with its reply copied (*lpuSize in: the buffer's
    // room, out: the payload's length); 0 when none is finished, or when the reply did not fit
    // (then it is dropped). The slot is freed either way.
    u32 GetReply(u32* lpuId, u32* lpuStatus, u32* lpuCode, u32* lpuValue, void* lpBuf, u32* lpuSize);
    // One poll at node second uNow: sends what is queued, ends what timed out, reads replies,
    // closes idle sockets. Answers the state bits.
    u32 PollEvent(u32 uNow);

    // A target the server may name: a unicast address of either version with a port. Loopback,
    // unspecified, multicast, broadcast and reserved IPv4 addresses, IPv6 loopback, unspecified,
    // multicast and IPv4-mapped or -compatible forms, and port 0 are refused: the relay would
    // otherwise reach this machine's own services or fan out.
    static u32 TargetAllowed(const QV_ADDR_S& target);

    // For tests and traces.
    u32 GetConfigHash() const { return m_uConfigHash; }
    u32 GetSockState() const { return m_uSockState; }
    u32 GetFreeCount() const { return m_Free.Count(); }

private:
    struct SLOT_S {
        QV_LINK_S<SLOT_S> link;
        QV_ADDR_S target;
        u32 uState;
        u32 uId;
        u32 uQueued;
        u32 uCode;
        u32 uReplyCode;
        u32 uValue;
        u32 uReplyValue;
        u32 uTimeout;
        u32 uReplyStatus;
        QV_BUF_S req;
        QV_BUF_S rep;
    };
    typedef CQVList<SLOT_S> SLOT_LIST;

    void RequestPass();
    void ReplyPass();
    void ReplyMatch(const QV_ADDR_S& from, const u8* lpData, u32 uLen);
    void TimeOut(SLOT_S* s);
    u32 SockOpen(u32 uVer);
    u32 SockSend(const QV_ADDR_S& target, const u8* lpData, u32 uLen);
    void SockClose();
    void FreeSlot(SLOT_S* s);

    u32 m_uInit;
    u32 m_uConfigHash;
    u32 m_uSockState;
    int m_iSock4;
    int m_iSock6;
    QV_BUF_S m_Dgram;
    u32 m_uNow;
    u32 m_uIdleSince;
    u32 m_uState;
    SLOT_S m_Slot[QV_MEM_SLOTS];
    SLOT_LIST m_Req;
    SLOT_LIST m_Free;
    CQVCriticalSection m_Lock;
};
