// The node's built-in Group class (class 1, "QV_CLASS_Group"): a group object is a named list
// of member peers, kept in the same order (by peer address) on every node, with an optional
// master. One node holds the reference copy of a group (group flag 0x4); the others subscribe
// through the group's reference peer (RefRequest) and mirror the list it sends (RefReply,
// RefUpdate). The class tells the owner of member changes, keeps the objects attached to the
// group synchronised with every member and answers the node's group services.
#pragma once

#include <string>
#include <vector>

#include "qvNodeDef.h"
#include "qvNodeList.h"
#include "qvOMLParser.h"
#include "qvSocketAddr.h"
#include "qvString.h"
#include "qvTable.h"

class CQVNodeClassProc;

// Most members of one group (the own peer is not counted).
#define QV_GROUP_MEMBER_MAX 256u
// The send buffer (also the receive buffer): 32768 bytes, grown by SetOption item 1 up to the
// largest message the socket layer carries (0x20000 bytes).
#define QV_GROUP_BUF_DEF 32768u
#define QV_GROUP_BUF_MAX 0x20000u
#define QV_GROUP_NEAR_DEF 6u
#define QV_GROUP_NEAR_MAX 32u

// Group flags (given at creation).
#define QV_GROUP_F_NOTIFY 0x1u       // tell the owner of member changes
#define QV_GROUP_F_MASTER 0x2u       // master handling allowed
#define QV_GROUP_F_REF 0x4u          // this node holds the reference copy
#define QV_GROUP_F_NEAR 0x8u         // updates only between near members
#define QV_GROUP_F_UPDATE 0x10u      // send member updates; members may send them too
#define QV_GROUP_F_HASH 0x20u        // member name hash (kept as a plain search here)
#define QV_GROUP_F_DROP 0x40u        // a member whose peer loses sync is dropped
#define QV_GROUP_F_SELECT 0x80u      // updates only to 0x100 and about 0x200 members
#define QV_GROUP_F_DEBUG 0x100000u   // debug texts to the owner

// Member flags (the low byte travels on the wire).
#define QV_MEMBER_F_HEARS 0x100u     // gets every update
#define QV_MEMBER_F_SHOWN 0x200u     // is reported to everyone
#define QV_MEMBER_F_DEAF 0x400u      // receives no updates
#define QV_MEMBER_F_HIDDEN 0x800u    // is reported to nobody

// Member sources (or-ed).
#define QV_MEMBER_SRC_JOINED 1u
#define QV_MEMBER_SRC_REF 2u
#define QV_MEMBER_SRC_OWNER 4u

class CQVClassGroup : public IQVClass {
public:
    // Send mask bits (group and member).
    enum : u32 {
        SEND_JOIN = 0x01, SEND_LEAVE = 0x02, SEND_ADD = 0x04, SEND_DEL = 0x08, SEND_SYNC = 0x10,
        SEND_UNSYNC = 0x20, SEND_MASTER = 0x40, SEND_REPLY = 0x80,
    };
    // Wire methods.
    enum : u32 { METH_REF_REQUEST = 0, METH_REF_REPLY = 1, METH_REF_UPDATE = 2, METH_MASTER = 3 };

    struct UPDATE_S {
        std::string name;   // the member reported
        u32 uFlags;
        u32 uBits;          // SEND_ADD or SEND_DEL
    };
    struct MEMBER_S {
        char szName[128] = {};
        u32 uPeer = 0;       // peer object handle, 0 while unknown
        u32 uFlags = 0;
        QV_ADDR_S addr = {};
        u32 uSource = 0;
        u32 uSendMask = 0;
        std::vector<UPDATE_S> updates;                 // pending member updates to this member
        std::vector<std::pair<u32, u32>> syncs;        // pending (object, SEND_SYNC / SEND_UNSYNC)
    };
    struct NOTICE_S {
        std::string name;
        u32 uFlags;
        u32 uAction;   // 1 added, 0 removed
    };
    struct GROUP_S {
        QV_LINK_S<GROUP_S> link;
        QV_NODE_LIST_S objs = {nullptr, nullptr};   // attached node objects
        u32 uState = 0;        // bit 0 in use, bit 1 a master is set
        u32 uSendMask = 0;
        u32 uObject = 0;
        u32 uRefPeer = 0;
        u32 uFlag = 0;
        u32 uMaster = 0;
        std::string master;
        u32 uMasterLocal = 0;  // the master was set here (request 34)
        u32 uNear = QV_GROUP_NEAR_DEF;
        u32 uJoined = 0;       // a member's copy got the reference's list
        u32 uJoinStamp = 0;    // second of the last attempt to join
        std::vector<MEMBER_S*> members;   // sorted by peer address; the self member included
        MEMBER_S* pSelf = nullptr;
        std::vector<NOTICE_S> notices;    // member changes not yet told to the owner
        std::vector<std::pair<std::string, u32>> noticeStamp;   // name, second last told
    };

    CQVClassGroup();
    virtual ~CQVClassGroup();
    CQVClassGroup(const CQVClassGroup&) = delete;
    CQVClassGroup& operator=(const CQVClassGroup&) = delete;

    void Delete() override {}
    bool OnInitialize(void* lpContext, IQVClassProc* lpProc, u32 uMaxObj, u32 uClassOption) override;
    void OnClean() override;
    bool OnAdd(u32 uObject, u32 uGroup, u32 uFlags, u32* lpuInstID) override;
    void OnDelete(u32 uInst) override;
    int OnRequest(u32 uInst, u32 uMethod, const void* lpData, u32 uSize, u32 uParam) override;
    int OnExtReply(u32 uInst, u32 uError, const void* lpData, u32 uSize, u32 uHandle) override;
    int OnSend(u32 uInst, u32 uEvent, const QV_MCAST_RES_S* lpRes, u32 uUnit, u32 uPeer) override;
    int OnReceive(u32 uInst, u32 uPrio, u32 uMethod, u32 uParam, u32 uExtra, u32 uPeer) override;
    u32 OnDisp(u32 uInst, u32 uBits) override;
    void OnNotify(u32 uInst, u32 uType, u32 uP0, u32 uP1) override;
    void OnExtend(u32, u32, u32, u64, u32) override {}
    void OnTimer(u32 uSecond) override;
    const char* OnGetName() override { return "QV_CLASS_Group"; }
    void OnControl(u32, u32, u32) override {}

    void Attach(CQVNodeClassProc* lpProc) { m_pProc = lpProc; }

    // Services the node answers through the group class.
    u32 GetPeer(u32 uInst, u32* lpuPeers, u32* lpuCount);
    u32 GetNear(u32 uInst, u32* lpuPeers, u32* lpuCount);
    u32 IsNear(u32 uInst, u32 uPeer, u32 uWindow);
    u32 GetMaster(u32 uInst);
    u32 SetGroup(u32 uInst, u32 uRefPeer);
    u32 AttachObj(u32 uInst, QV_NODE_S* lpNode);
    u32 DetachObj(u32 uInst, QV_NODE_S* lpNode);
    u32 HelperPeerStatus(u32 uPeer, u32 uSync, u32 uDeleted);
    u32 PeerSyncObjNotify(u32 uPeer, u32 uValue);

    // The near ring: members of a window of n slots around list position uAt, the first n/2
    // its predecessors (nearest last), the rest its successors, members with a flag of uMask
    // skipped; empty slots are null.
    static std::vector<MEMBER_S*> HelperGetNear(const std::vector<MEMBER_S*>& list, u32 uAt, u32 n, u32 uMask);

private:
    friend class CQVClassGroupTestProbe;
    GROUP_S* Group(u32 uInst) const;
    u32 Inst(const GROUP_S* g) const { return (u32)(g - m_pGroup); }
    MEMBER_S* Find(GROUP_S* g, const char* lpszName) const;
    u32 FindAt(const GROUP_S* g, const MEMBER_S* m) const;
    u32 PeerFor(const char* lpszName, u32 uCreate);
    u32 Count(const GROUP_S* g) const { return (u32)g->members.size() - (g->pSelf ? 1 : 0); }
    void Place(GROUP_S* g, MEMBER_S* m);
    MEMBER_S* MemberAdd(GROUP_S* g, const char* lpszName, u32 uFlags, u32 uSource, u32* lpuNew);
    void MemberFree(GROUP_S* g, MEMBER_S* m);
    void SyncMember(GROUP_S* g, MEMBER_S* m, u32 uStart, u32 uGroupObj);
    void Changed(GROUP_S* g, const char* lpszName, u32 uFlags, u32 uAction);

    int ReqOption(GROUP_S* g, const void* lpData, u32 uSize);
    int ReqMembers(GROUP_S* g, const void* lpData, u32 uSize);
    int ReqMaster(GROUP_S* g, const void* lpData, u32 uSize);
    void MemberChange(GROUP_S* g, const char* lpszName, u32 uFlags, u32 uAction);
    void MasterSet(GROUP_S* g, const char* lpszName);

    // Wire.
    int Send(GROUP_S* g, u32 uPeer, u32 uMethod, const void* lpData, u32 uSize);
    u32 SendRefRequest(GROUP_S* g, u32 uAction);
    u32 SendRefReply(GROUP_S* g, MEMBER_S* to);
    // The reply in the send buffer: its length.
    u32 BuildRefReply(GROUP_S* g, MEMBER_S* to);
    u32 SendUpdate(GROUP_S* g, MEMBER_S* to, const char* lpszName, u32 uFlags, u32 uAction);
    u32 SendMaster(GROUP_S* g, u32 uPeer);
    void QueueUpdate(MEMBER_S* to, const char* lpszName, u32 uFlags, u32 uBits);
    bool UpdateWanted(GROUP_S* g, MEMBER_S* to, const char* lpszName, u32 uFlags);
    bool NearOf(GROUP_S* g, MEMBER_S* center, MEMBER_S* m, u32 uWindow, u32 uMask);
    void SendUpdateAll(GROUP_S* g, MEMBER_S* m, u32 uAdd, const std::vector<MEMBER_S*>* lpBefore);
    void SendModifyAll(GROUP_S* g, MEMBER_S* m, u32 uAdd);
    void SendMaskInst(GROUP_S* g);
    void SendMaskAll();

    void OnRefRequest(GROUP_S* g, u32 uPeer, const u8* d, u32 n);
    void OnRefReply(GROUP_S* g, u32 uPeer, const u8* d, u32 n);
    void OnRefUpdate(GROUP_S* g, u32 uPeer, const u8* d, u32 n);
    void OnMaster(GROUP_S* g, u32 uPeer, const u8* d, u32 n);

    void NoticeFlush(GROUP_S* g);
    void Debug(GROUP_S* g, const char* lpszFormat, ...) __attribute__((format(printf, 3, 4)));

    CQVNodeClassProc* m_pProc;
    u32 m_uSelf;
    GROUP_S* m_pGroup;
    u32 m_uGroupMax;
    CQVList<GROUP_S> m_Free;
    CQVList<GROUP_S> m_Used;
    u32 m_uStamp;
    u8* m_pBuf;
    u32 m_uBufSize;
    u32 m_uClassOption;
    IQVOMLParser* m_pParser;
    IQVString* m_pString;
};
