/*
 * Keeps named member lists for group objects. A group is either the reference copy that peers join
 * (QV_GROUP_F_REF) or a member's copy that joins a reference peer and mirrors its list. Each group
 * lives in a slot of a fixed pool, and its members stay sorted by peer address; that order is the
 * ring from which near mode draws neighbour windows. Owner requests, wire messages (join or leave,
 * list reply, single update, master) and peer status calls all change the list through MemberAdd
 * and MemberFree, then tell the other members, synchronise objects and queue owner notices. A send
 * that fails sets a bit in a send mask and is retried on every timer pass and send event.
 */
#include "qvClassGroup.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "qvClassPeer.h"
#include "qvLog.h"
#include "qvNode.h"
#include "qvUtilize.h"

namespace {

// Entry of request 32 and of binary owner notices: a 128-byte name field, then u32 flags at offset
// 128, so entry i starts 132 * i bytes after its header.
const u32 kMemberEntry = 132;   // char[128] name, u32 flags
// Every wire message starts with this head: byte 0 is the action and byte 1 the flags (update), or
// bytes 0-1 are the big-endian count (list reply); names start at offset 16.
const u32 kWireHead = 16;
// Longest name that still fits a char[128] with its terminator.
const u32 kNameMax = 127;
// Replies list at most this many members in near mode (the near set, then members with 0x200).
const u32 kNearReplyMax = 64;
// A member's change is told to the owner at most once per this many seconds; later changes
// wait for the next timer pass.
const u32 kNoticeGap = 2;
// Debug builds its text in kDebugMax + 3 bytes: the text, CR, LF and the terminator.
const u32 kDebugMax = 8188;
// Seconds between attempts of a member's copy to join while the reference has not answered.
const u32 kJoinRetry = 5;
// Extension request numbers toward the owner; the master request also uses kExtMaster * 65536 as
// its handle, which OnExtReply checks.
const u32 kExtMembers = 33, kExtMaster = 34, kExtDebug = 31;

// Big-endian 16-bit write, used for the member count of a list reply: 300 gives bytes 0x01, 0x2C.
void Put16(u8* p, u32 v)
{
    p[0] = (u8)(v >> 8);
    p[1] = (u8)v;
}

// Big-endian 16-bit read matching Put16.
u32 Get16(const u8* p)
{
    return ((u32)p[0] << 8) | p[1];
}

// A name from a wire message: not empty, at most 127 characters.
const char* PopName(const u8* d, u32 n, u32* lpuUsed)
{
    // Callers copy the result into char[128] buffers, so empty names and names over 127 characters
    // give null; *lpuUsed receives the bytes the name took on the wire.
    u32 uLen = 0;
    const char* s = qvStrPop(d, n, lpuUsed, &uLen);
    return s && uLen && uLen <= kNameMax ? s : nullptr;
}

}  // namespace

// m_uClassOption starts at 1, so owner messages use the text form until OnInitialize sets the
// option.
CQVClassGroup::CQVClassGroup()
    : m_pProc(nullptr), m_uSelf(0), m_pGroup(nullptr), m_uGroupMax(0), m_uStamp(0), m_pBuf(nullptr),
      m_uBufSize(0), m_uClassOption(1), m_pParser(nullptr), m_pString(nullptr)
{
}

// OnClean checks each pointer before freeing, so it frees only what initialization managed to
// allocate.
CQVClassGroup::~CQVClassGroup()
{
    OnClean();
}

// OnClean runs first so that a repeated initialization starts from empty lists. Every one of the
// uMaxObj slots goes onto the free list, and the single buffer m_pBuf serves both received
// messages and built list replies.
bool CQVClassGroup::OnInitialize(void*, IQVClassProc*, u32 uMaxObj, u32 uClassOption)
{
    OnClean();
    m_uClassOption = uClassOption;
    m_pGroup = new (std::nothrow) GROUP_S[uMaxObj];
    m_pParser = qvNewOMLParser();
    m_pString = qvNewString(nullptr);
    m_pBuf = new (std::nothrow) u8[QV_GROUP_BUF_DEF];
    // If any allocation fails, everything is undone, so the class never holds a partial set of
    // resources.
    if (!m_pGroup || !m_pParser || !m_pString || !m_pBuf) {
        OnClean();
        return false;
    }
    // The size and the slot count are stored only after every allocation has succeeded.
    m_uBufSize = QV_GROUP_BUF_DEF;
    m_uGroupMax = uMaxObj;
    for (u32 i = 0; i < uMaxObj; i++)
        m_Free.PushTail(&m_pGroup[i]);
    m_uStamp = m_pProc ? m_pProc->NodeGetTick() / 100 : 0;
    // The class timer drives OnTimer, where join retries, pending sends and paced notices are
    // handled.
    if (m_pProc)
        m_pProc->ClassSetTimer(QV_CLASS_GROUP, 1);
    return true;
}

// Members are deleted slot by slot before the slot array goes. The free and used lists are reset
// before the array is deleted because they link slots inside it.
void CQVClassGroup::OnClean()
{
    if (m_pGroup)
        for (u32 i = 0; i < m_uGroupMax; i++) {
            for (MEMBER_S* m : m_pGroup[i].members)
                delete m;
            m_pGroup[i].members.clear();
        }
    m_Free.Reset();
    m_Used.Reset();
    delete[] m_pGroup;
    m_pGroup = nullptr;
    m_uGroupMax = 0;
    if (m_pParser)
        m_pParser->Delete();
    if (m_pString)
        m_pString->Delete();
    m_pParser = nullptr;
    m_pString = nullptr;
    delete[] m_pBuf;
    m_pBuf = nullptr;
    m_uBufSize = 0;
}

// The instance ID is the slot index. Bit 0 of uState marks a slot in use and bit 1 a set master
// (see MasterSet). Every entry point goes through this check, so out-of-range IDs and free slots
// give null.
CQVClassGroup::GROUP_S* CQVClassGroup::Group(u32 uInst) const
{
    if (!m_pGroup || uInst >= m_uGroupMax || !(m_pGroup[uInst].uState & 1))
        return nullptr;
    return &m_pGroup[uInst];
}

// Takes a free slot and fails once all uMaxObj slots are used. A group with QV_GROUP_F_REF is the
// reference copy and has no reference peer; otherwise uGroup names the peer to join. uJoined stays
// 0 until a list reply arrives.
bool CQVClassGroup::OnAdd(u32 uObject, u32 uGroup, u32 uFlags, u32* lpuInstID)
{
    m_uSelf = m_pProc->PeerGetSelf();
    GROUP_S* g = m_Free.PopHead();
    if (!g)
        return false;
    g->uState = 1;
    g->uSendMask = 0;
    g->uObject = uObject;
    g->uRefPeer = (uFlags & QV_GROUP_F_REF) ? 0 : uGroup;
    g->uFlag = uFlags;
    g->uMaster = 0;
    g->master.clear();
    g->uMasterLocal = 0;
    g->uNear = QV_GROUP_NEAR_DEF;
    g->uJoined = 0;
    g->uJoinStamp = m_uStamp;
    g->pSelf = nullptr;
    g->notices.clear();
    g->noticeStamp.clear();
    g->objs.pHead = g->objs.pTail = nullptr;
    m_Used.PushTail(g);
    if (lpuInstID)
        *lpuInstID = Inst(g);
    return true;
}

// Attached objects lose their master and their group before the members are freed; the slot then
// goes back to the free list. No leave request is sent here: that happens in OnNotify on
// QV_NOTIFY_DELETED.
void CQVClassGroup::OnDelete(u32 uInst)
{
    GROUP_S* g = Group(uInst);
    if (!g)
        return;
    // The attached objects lose their group.
    while (QV_NODE_S* n = g->objs.pHead) {
        qvNodeListRemove(&g->objs, n);
        m_pProc->ObjSetMaster(n, 0);
        m_pProc->ObjDetachGroup(n);
    }
    for (MEMBER_S* m : g->members)
        delete m;
    g->members.clear();
    g->pSelf = nullptr;
    g->notices.clear();
    g->noticeStamp.clear();
    g->uState = 0;
    g->uObject = 0;
    g->uRefPeer = 0;
    g->uSendMask = 0;
    m_Used.Remove(g);
    m_Free.PushTail(g);
}

// ---------------------------------------------------------------------------------------------
// Members

CQVClassGroup::MEMBER_S* CQVClassGroup::Find(GROUP_S* g, const char* lpszName) const
{
    // Linear search by name. Names are unique within a group, because MemberAdd updates an
    // existing name rather than adding it again.
    for (MEMBER_S* m : g->members)
        if (strcmp(m->szName, lpszName) == 0)
            return m;
    return nullptr;
}

// Index of the member in the sorted list, or QV_NOT_FOUND; the window helpers need it as the
// centre.
u32 CQVClassGroup::FindAt(const GROUP_S* g, const MEMBER_S* m) const
{
    for (u32 i = 0; i < g->members.size(); i++)
        if (g->members[i] == m)
            return i;
    return QV_NOT_FOUND;
}

// Maps a name to a peer object. A name that belongs to an object of another class gives 0, so it
// can never become a member; with uCreate a missing peer object is added with QV_PEER_FLAG_ADDED.
u32 CQVClassGroup::PeerFor(const char* lpszName, u32 uCreate)
{
    u32 uPeer = m_pProc->ObjGetID(lpszName);
    u32 uClass = 0xFFFF;
    if (uPeer && (!m_pProc->ObjGetInfo(uPeer, &uClass, nullptr, nullptr, nullptr) || uClass != QV_CLASS_PEER))
        return 0;
    if (!uPeer && uCreate)
        uPeer = m_pProc->ObjAdd(lpszName, QV_CLASS_PEER, 0, QV_PEER_FLAG_ADDED, nullptr);
    return uPeer;
}

// Puts the member before the first member with a greater peer address.
void CQVClassGroup::Place(GROUP_S* g, MEMBER_S* m)
{
    // The member is taken out first, so placing it again after an address change leaves no
    // duplicate. A member without a peer object sorts with a zeroed address.
    u32 i = FindAt(g, m);
    if (i != QV_NOT_FOUND)
        g->members.erase(g->members.begin() + i);
    QV_ADDR_S a = {};
    if (m->uPeer)
        m_pProc->PeerGetAddr(m->uPeer, &a);
    m->addr = a;
    auto it = g->members.begin();
    // Skipping every entry whose address is not greater puts the new member after equal addresses.
    // The list stays ascending, and equal addresses keep their order of arrival.
    while (it != g->members.end() && qvAddrCompare(&(*it)->addr, &m->addr) <= 0)
        ++it;
    g->members.insert(it, m);
}

// An existing name keeps its entry: its peer and flags are replaced, uSource collects the new
// source bit, and *lpuNew stays 0. Only a new entry counts against QV_GROUP_MEMBER_MAX, and the
// entry for this node itself is exempt from that limit.
CQVClassGroup::MEMBER_S* CQVClassGroup::MemberAdd(GROUP_S* g, const char* lpszName, u32 uFlags, u32 uSource,
                                                  u32* lpuNew)
{
    *lpuNew = 0;
    // Creates the peer object when the name has none; a name held by a non-peer object stops the
    // add here.
    u32 uPeer = PeerFor(lpszName, 1);
    if (!uPeer)
        return nullptr;
    if (MEMBER_S* m = Find(g, lpszName)) {
        m->uPeer = uPeer;
        m->uFlags = uFlags;
        m->uSource |= uSource;
        return m;
    }
    bool bSelf = uPeer == m_pProc->PeerGetSelf();
    if (!bSelf && Count(g) >= QV_GROUP_MEMBER_MAX)
        return nullptr;
    MEMBER_S* m = new (std::nothrow) MEMBER_S();
    if (!m)
        return nullptr;
    qvStrCopy(m->szName, sizeof(m->szName), lpszName);
    m->uPeer = uPeer;
    m->uFlags = uFlags;
    m->uSource = uSource;
    // pSelf marks this node's own entry, which the send and sync paths skip.
    if (bSelf)
        g->pSelf = m;
    Place(g, m);
    *lpuNew = 1;
    return m;
}

// pSelf is cleared together with the entry, so it never points at freed memory.
void CQVClassGroup::MemberFree(GROUP_S* g, MEMBER_S* m)
{
    u32 i = FindAt(g, m);
    if (i != QV_NOT_FOUND)
        g->members.erase(g->members.begin() + i);
    if (g->pSelf == m)
        g->pSelf = nullptr;
    delete m;
}

// The group object (uGroupObj) and the attached objects start or stop their synchronisation
// with a member; failures wait in the member's sync list.
void CQVClassGroup::SyncMember(GROUP_S* g, MEMBER_S* m, u32 uStart, u32 uGroupObj)
{
    // Nothing is synchronised with this node's own entry or with a member that has no peer object.
    // When uGroupObj is 0, only the attached objects change their synchronisation.
    if (!m->uPeer || m == g->pSelf)
        return;
    if (uGroupObj)
        m_pProc->ObjSync(g->uObject, m->uPeer, uStart);
    for (QV_NODE_S* n = g->objs.pHead; n; n = n->lpNext) {
        u32 uObj = m_pProc->ObjGetByNode(n);
        // A failed sync of an attached object is kept as an (object, bit) pair and retried by
        // SendMaskInst. A failed sync of the group object itself is not kept.
        if (uObj && !m_pProc->ObjSync(uObj, m->uPeer, uStart)) {
            u32 uBit = uStart ? SEND_SYNC : SEND_UNSYNC;
            m->syncs.emplace_back(uObj, uBit);
            m->uSendMask |= uBit;
        }
    }
}

// A member was added (1) or removed (0): the owner is told (grouped and paced).
void CQVClassGroup::Changed(GROUP_S* g, const char* lpszName, u32 uFlags, u32 uAction)
{
    // The change is logged even when the owner has not asked for notices.
    Debug(g, "member %s %s flags=0x%x", uAction ? "added" : "removed", lpszName, uFlags);
    if (!(g->uFlag & QV_GROUP_F_NOTIFY))
        return;
    // Flags keep their low 8 bits only, as on the wire.
    g->notices.push_back({lpszName, uFlags & 0xFF, uAction});
    NoticeFlush(g);
}

// ---------------------------------------------------------------------------------------------
// Requests

int CQVClassGroup::OnRequest(u32 uInst, u32 uMethod, const void* lpData, u32 uSize, u32)
{
    // Returns 6 for an unknown instance and 4 for an unknown method; the handlers return 0 on
    // success, 1 when out of memory and 2 for bad input.
    GROUP_S* g = Group(uInst);
    if (!g)
        return 6;
    switch (uMethod) {
    case 2:
        return ReqOption(g, lpData, uSize);
    case 32:
        return ReqMembers(g, lpData, uSize);
    case 34:
        return ReqMaster(g, lpData, uSize);
    default:
        return 4;
    }
}

// Request 2: binary u32 Item, char[256] Value (260 bytes), or text "Item", "Value".
int CQVClassGroup::ReqOption(GROUP_S* g, const void* lpData, u32 uSize)
{
    // A size of 0 selects the text form; any other size must be exactly 260.
    if (!lpData)
        return 2;
    u32 uItem = 0;
    u32 uValue = 0;
    if (uSize) {
        if (uSize != 260)
            return 2;
        const u8* d = static_cast<const u8*>(lpData);
        // Item is read in host order.
        std::memcpy(&uItem, d, 4);
        // The value must end within its 256 bytes before strtoul reads it.
        if (!memchr(d + 4, 0, 256))
            return 2;
        uValue = (u32)strtoul(reinterpret_cast<const char*>(d + 4), nullptr, 10);
    } else {
        if (!m_pString->Assign(static_cast<const char*>(lpData)))
            return 1;
        // Each content is read before the next lookup: the parser reuses its answer buffer.
        const char* lpszItem = m_pParser->GetContent(m_pString, "Item");
        if (!lpszItem)
            return 2;
        uItem = (u32)strtoul(lpszItem, nullptr, 10);
        const char* lpszValue = m_pParser->GetContent(m_pString, "Value");
        if (!lpszValue)
            return 2;
        uValue = (u32)strtoul(lpszValue, nullptr, 10);
    }
    // Item 0 sets the near window. The value is capped at QV_GROUP_NEAR_MAX, rounded up to an even
    // number (5 becomes 6) and raised to at least QV_GROUP_NEAR_DEF.
    if (uItem == 0) {
        u32 uNear = uValue > QV_GROUP_NEAR_MAX ? QV_GROUP_NEAR_MAX : uValue;
        uNear = (uNear + 1) & ~1u;
        g->uNear = uNear < QV_GROUP_NEAR_DEF ? QV_GROUP_NEAR_DEF : uNear;
        return 0;
    }
    if (uItem == 1) {
        // The buffer never shrinks, and never grows past the largest message a peer socket
        // carries: a larger one could neither be sent nor received.
        u32 uWant = std::min(std::max(uValue, QV_GROUP_BUF_DEF), QV_GROUP_BUF_MAX);
        // A larger buffer replaces the old one without copying its contents.
        if (uWant <= m_uBufSize)
            return 0;
        u8* p = new (std::nothrow) u8[uWant];
        if (!p)
            return 1;
        delete[] m_pBuf;
        m_pBuf = p;
        m_uBufSize = uWant;
        return 0;
    }
    // Any other item is refused with 2.
    return 2;
}

// Applies one owner change. For an add it saves the list as it was for the near-mode comparison,
// then synchronises, tells the other members of the newcomer, tells the newcomer of the others and
// queues the owner notice. Adding a name that already exists repeats all of these steps.
void CQVClassGroup::MemberChange(GROUP_S* g, const char* lpszName, u32 uFlags, u32 uAction)
{
    if (uAction) {
        u32 uNew = 0;
        std::vector<MEMBER_S*> before = g->members;
        MEMBER_S* m = MemberAdd(g, lpszName, uFlags, QV_MEMBER_SRC_OWNER, &uNew);
        if (!m)
            return;
        SyncMember(g, m, 1, 1);
        SendUpdateAll(g, m, 1, &before);
        SendModifyAll(g, m, 1);
        Changed(g, m->szName, m->uFlags, 1);
        return;
    }
    MEMBER_S* m = Find(g, lpszName);
    if (!m)
        return;
    // A removal tells the others while m is still in the list, because SendUpdateAll works out the
    // windows from it. The name and flags are copied before MemberFree deletes the entry.
    SendUpdateAll(g, m, 0, nullptr);
    SyncMember(g, m, 0, 1);
    std::string name = m->szName;
    u32 uOld = m->uFlags;
    MemberFree(g, m);
    Changed(g, name.c_str(), uOld, 0);
}

// Request 32: binary u16 action, u16 count, then count entries of char[128] peer name and u32
// member flags (host order); or text "Action" and the elements of "PeerList." (element name =
// peer name, content = flags).
int CQVClassGroup::ReqMembers(GROUP_S* g, const void* lpData, u32 uSize)
{
    if (!lpData)
        return 2;
    if (uSize) {
        if (uSize < 4)
            return 2;
        u16 uAction, uCount;
        std::memcpy(&uAction, lpData, 2);
        std::memcpy(&uCount, static_cast<const u8*>(lpData) + 2, 2);
        // The size must match the count exactly: 2 entries take 4 + 2 * 132 = 268 bytes.
        if (uSize != 4 + kMemberEntry * (u32)uCount)
            return 2;
        const u8* e = static_cast<const u8*>(lpData) + 4;
        // Every entry is checked before any is applied, so a bad name in the last entry leaves the
        // group unchanged. Each name must be non-empty and end within its 128 bytes.
        for (u32 i = 0; i < uCount; i++)
            if (!memchr(e + i * kMemberEntry, 0, 128) || !e[i * kMemberEntry])
                return 2;
        for (u32 i = 0; i < uCount; i++) {
            u32 uFlags;
            // Flags, like the action and the count, are read in host order.
            std::memcpy(&uFlags, e + i * kMemberEntry + 128, 4);
            MemberChange(g, reinterpret_cast<const char*>(e + i * kMemberEntry), uFlags, uAction);
        }
        return 0;
    }
    if (!m_pString->Assign(static_cast<const char*>(lpData)))
        return 1;
    const char* lpszAction = m_pParser->GetContent(m_pString, "Action");
    // A missing Action reads as 0, which is a removal.
    u32 uAction = lpszAction ? (u32)strtoul(lpszAction, nullptr, 10) : 0;
    std::vector<std::pair<std::string, u32>> list;
    // At most QV_GROUP_MEMBER_MAX + 1 elements are read. The names are all gathered and checked
    // before any change, so one empty or overlong name refuses the whole request.
    for (u32 i = 0; i <= QV_GROUP_MEMBER_MAX; i++) {
        IQVString* e = m_pParser->GetEle(m_pString, "PeerList.", 1, i);
        if (!e)
            break;
        const char* lpszName = m_pParser->GetName(e, "");
        std::string name = lpszName ? lpszName : "";
        const char* lpszFlags = m_pParser->GetContent(e, "");
        u32 uFlags = lpszFlags ? (u32)strtoul(lpszFlags, nullptr, 10) : 0;
        // Each element string is freed as soon as its name and flags have been read.
        e->Delete();
        if (name.empty() || name.size() > kNameMax)
            return 2;
        list.emplace_back(name, uFlags);
    }
    for (auto& p : list)
        MemberChange(g, p.first.c_str(), p.second, uAction);
    return 0;
}

// Request 34: binary char[128] peer name, or text "Peer".
int CQVClassGroup::ReqMaster(GROUP_S* g, const void* lpData, u32 uSize)
{
    // Returns 13 when the group was not created with QV_GROUP_F_MASTER.
    if (!(g->uFlag & QV_GROUP_F_MASTER))
        return 13;
    if (!lpData)
        return 2;
    std::string name;
    if (uSize) {
        // The binary form is exactly 128 bytes ending within them; the text form allows up to 127
        // characters. An empty name clears the master.
        if (uSize != 128 || !memchr(lpData, 0, 128))
            return 2;
        name = static_cast<const char*>(lpData);
    } else {
        if (!m_pString->Assign(static_cast<const char*>(lpData)))
            return 1;
        const char* lpszPeer = m_pParser->GetContent(m_pString, "Peer");
        if (!lpszPeer || strlen(lpszPeer) > kNameMax)
            return 2;
        name = lpszPeer;
    }
    MasterSet(g, name.c_str());
    // uMasterLocal marks a master chosen by this node's owner. OnNotify and HelperPeerStatus then
    // pass it on to the reference peer.
    g->uMasterLocal = name.empty() ? 0 : 1;
    // The master goes to every other member that has a peer object; a failed send leaves
    // SEND_MASTER set for a retry.
    for (MEMBER_S* m : g->members)
        if (m != g->pSelf && m->uPeer && !SendMaster(g, m->uPeer))
            m->uSendMask |= SEND_MASTER;
    return 0;
}

// uMaster is 0 while no peer object exists for the name, yet state bit 1 (value 2) is set for any
// non-empty name. Dispatch bit 2 makes OnDisp hand the master to the attached objects.
void CQVClassGroup::MasterSet(GROUP_S* g, const char* lpszName)
{
    g->master = lpszName;
    if (lpszName[0]) {
        g->uMaster = PeerFor(lpszName, 0);
        g->uState |= 2;
    } else {
        g->uMaster = 0;
        g->uState &= ~2u;
    }
    m_pProc->ObjDisp(g->uObject, 2);
}

// Only the reply to the master request (handle 34 * 65536) is accepted. An error drops the
// master's peer handle but keeps its name and the state bit.
int CQVClassGroup::OnExtReply(u32 uInst, u32 uError, const void*, u32, u32 uHandle)
{
    GROUP_S* g = Group(uInst);
    if (!g)
        return 6;
    if (uHandle != kExtMaster * 65536)
        return 4;
    if (uError)
        g->uMaster = 0;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Wire

// One message to one peer (a unit of the group object, mode 0, time-out 3 s): 0 sent, a
// positive count when it failed (to be retried), -1 when there is no one to send to.
int CQVClassGroup::Send(GROUP_S* g, u32 uPeer, u32 uMethod, const void* lpData, u32 uSize)
{
    // Returns -1 for no peer or for this node itself. Callers count any result of 0 or less as
    // done, so a message with no one to receive it is never retried.
    if (!uPeer || uPeer == m_pProc->PeerGetSelf())
        return -1;
    u32 auPeer[1] = {uPeer};
    // Each message gets its own multicast unit of the group object, for one peer, with a 3-second
    // time-out; the unit is freed only when the send fails.
    u32 uUnit = m_pProc->MCastAlloc(g->uObject, uMethod, 0, auPeer, 1, 0, 3, 0);
    if (!uUnit)
        return 1;
    int r = m_pProc->MCastSend(uUnit, 0, lpData, uSize, 0, 0);
    if (r != 0)
        m_pProc->MCastFree(uUnit);
    return r;
}

u32 CQVClassGroup::SendRefRequest(GROUP_S* g, u32 uAction)
{
    u8 d[kWireHead] = {};
    d[0] = (u8)uAction;
    // Action 1 joins and 0 leaves; the result is 1 when the request is done.
    return Send(g, g->uRefPeer, METH_REF_REQUEST, d, sizeof(d)) <= 0;
}

// The members a joining member is told of, as many as fit the send buffer; the count is the
// number actually written.
u32 CQVClassGroup::SendRefReply(GROUP_S* g, MEMBER_S* to)
{
    // A deaf member never gets the list; 1 is returned so that SEND_REPLY is not kept for it.
    if (to->uFlags & QV_MEMBER_F_DEAF)
        return 1;
    u32 uLen = BuildRefReply(g, to);
    return Send(g, to->uPeer, METH_REF_REPLY, m_pBuf, uLen) <= 0;
}

// Chooses which members the newcomer hears of, writes them into m_pBuf and returns the message
// length.
u32 CQVClassGroup::BuildRefReply(GROUP_S* g, MEMBER_S* to)
{
    std::vector<MEMBER_S*> list;
    // In select mode, only members with QV_MEMBER_F_SHOWN are listed.
    if (g->uFlag & QV_GROUP_F_SELECT) {
        for (MEMBER_S* m : g->members)
            if (m->uFlags & QV_MEMBER_F_SHOWN)
                list.push_back(m);
    } else if (!(g->uFlag & QV_GROUP_F_NEAR) || (to->uFlags & QV_MEMBER_F_HEARS)) {
        for (MEMBER_S* m : g->members)
            if (!(m->uFlags & QV_MEMBER_F_HIDDEN))
                list.push_back(m);
    } else {
        // In near mode the list holds the recipient's window (members with bits of 0xA00 skipped),
        // then shown members while fewer than kNearReplyMax are listed, and the recipient itself
        // last. A window of 64 or more leaves no room for shown members.
        u32 uAt = FindAt(g, to);
        for (MEMBER_S* m : HelperGetNear(g->members, uAt, std::min(g->uNear, QV_GROUP_NEAR_MAX), 0xA00))
            if (m)
                list.push_back(m);
        for (MEMBER_S* m : g->members)
            if (list.size() < kNearReplyMax && (m->uFlags & QV_MEMBER_F_SHOWN) && m != to &&
                std::find(list.begin(), list.end(), m) == list.end())
                list.push_back(m);
        list.push_back(to);
    }
    // Each entry is one flags byte, three zero bytes and the pushed name. The loop stops at the
    // first entry that does not fit, so the count written into the head afterwards always matches
    // the entries sent.
    u32 uPos = kWireHead, uCount = 0;
    std::memset(m_pBuf, 0, kWireHead);
    for (MEMBER_S* m : list) {
        if (uPos + 4 > m_uBufSize)
            break;
        u32 uName = qvStrPush(m_pBuf + uPos + 4, m_uBufSize - uPos - 4, m->szName);
        if (!uName)
            break;
        m_pBuf[uPos] = (u8)m->uFlags;
        m_pBuf[uPos + 1] = m_pBuf[uPos + 2] = m_pBuf[uPos + 3] = 0;
        uPos += 4 + uName;
        uCount++;
    }
    Put16(m_pBuf, uCount);
    return uPos;
}

// Byte 0 is the action and byte 1 the low 8 bits of the flags; the name follows the head. A name
// that cannot be pushed counts as done.
u32 CQVClassGroup::SendUpdate(GROUP_S* g, MEMBER_S* to, const char* lpszName, u32 uFlags, u32 uAction)
{
    u8 d[kWireHead + 4 + 132] = {};
    d[0] = (u8)uAction;
    d[1] = (u8)uFlags;
    u32 uName = qvStrPush(d + kWireHead, sizeof(d) - kWireHead, lpszName);
    if (!uName)
        return 1;
    return Send(g, to->uPeer, METH_REF_UPDATE, d, kWireHead + uName) <= 0;
}

// The master name follows the 16-byte head; an empty name tells the receiver that there is no
// master.
u32 CQVClassGroup::SendMaster(GROUP_S* g, u32 uPeer)
{
    u8 d[kWireHead + 4 + 128] = {};
    u32 uName = qvStrPush(d + kWireHead, sizeof(d) - kWireHead, g->master.c_str());
    return Send(g, uPeer, METH_MASTER, d, kWireHead + uName) <= 0;
}

// Keeps one pending update per name: a later one replaces the flags and action of the earlier one,
// so only the latest state is sent. The mask is rebuilt from the list in SendMaskInst.
void CQVClassGroup::QueueUpdate(MEMBER_S* to, const char* lpszName, u32 uFlags, u32 uBits)
{
    for (UPDATE_S& u : to->updates)
        if (u.name == lpszName) {
            u.uFlags = uFlags;
            u.uBits = uBits;
            to->uSendMask |= uBits;
            return;
        }
    to->updates.push_back({lpszName, uFlags, uBits});
    to->uSendMask |= uBits;
}

// Whether m is in the window around center; a center that is not in the list has no window.
bool CQVClassGroup::NearOf(GROUP_S* g, MEMBER_S* center, MEMBER_S* m, u32 uWindow, u32 uMask)
{
    u32 uAt = FindAt(g, center);
    if (uAt == QV_NOT_FOUND)
        return false;
    for (MEMBER_S* x : HelperGetNear(g->members, uAt, uWindow, uMask))
        if (x == m)
            return true;
    return false;
}

// Whether an update about (name, flags) is still to go to member `to`.
bool CQVClassGroup::UpdateWanted(GROUP_S* g, MEMBER_S* to, const char* lpszName, u32 uFlags)
{
    // Only groups with update or reference behaviour send updates at all. Deaf recipients and
    // hidden subjects never receive or cause one.
    if (!(g->uFlag & (QV_GROUP_F_UPDATE | QV_GROUP_F_REF)))
        return false;
    if ((to->uFlags & QV_MEMBER_F_DEAF) || (uFlags & QV_MEMBER_F_HIDDEN))
        return false;
    if ((g->uFlag & QV_GROUP_F_SELECT) && !(to->uFlags & QV_MEMBER_F_HEARS) && !(uFlags & QV_MEMBER_F_SHOWN))
        return false;
    // In near mode, the subject must be in the recipient's window (skipping bits of 0xA00) unless
    // the recipient hears everything. A subject that is not shown must also have the recipient in
    // its own window (skipping bits of 0x500).
    if (g->uFlag & QV_GROUP_F_NEAR) {
        MEMBER_S* r = Find(g, lpszName);
        if (!r)
            return true;   // a removal: the member is gone and can no longer be placed
        u32 w = std::min(g->uNear, QV_GROUP_NEAR_MAX);
        if (!(to->uFlags & QV_MEMBER_F_HEARS) && !NearOf(g, to, r, w, 0xA00))
            return false;
        if (!(uFlags & QV_MEMBER_F_SHOWN) && !NearOf(g, r, to, w, 0x500))
            return false;
    }
    return true;
}

// Tells the other members that m joined (uAdd 1) or leaves (0). In near mode only the members
// whose window changes hear of it, each with the neighbour that leaves or enters its window;
// lpBefore is the list before a join.
void CQVClassGroup::SendUpdateAll(GROUP_S* g, MEMBER_S* m, u32 uAdd, const std::vector<MEMBER_S*>* lpBefore)
{
    // Non-near groups tell every member. In near mode each member compares its window before and
    // after the change: it hears of m if m is in the window (after a join, before a leave), if it
    // hears everything, or if m is shown. Otherwise it hears nothing.
    if (!(g->uFlag & (QV_GROUP_F_UPDATE | QV_GROUP_F_REF)))
        return;
    u32 uBit = uAdd ? SEND_ADD : SEND_DEL;
    // Sends one update, or queues it when the send fails. It skips this node itself, the subject,
    // members without a peer object, deaf recipients, hidden subjects and, in select mode,
    // subjects that are not shown to a recipient that does not hear everything.
    auto tell = [&](MEMBER_S* to, MEMBER_S* about, u32 uAction) {
        if (to == g->pSelf || to == about || !to->uPeer)
            return;
        if ((to->uFlags & QV_MEMBER_F_DEAF) || (about->uFlags & QV_MEMBER_F_HIDDEN))
            return;
        if ((g->uFlag & QV_GROUP_F_SELECT) && !(to->uFlags & QV_MEMBER_F_HEARS) &&
            !(about->uFlags & QV_MEMBER_F_SHOWN))
            return;
        if (!SendUpdate(g, to, about->szName, about->uFlags, uAction))
            QueueUpdate(to, about->szName, about->uFlags, uAction ? SEND_ADD : SEND_DEL);
    };
    if (!(g->uFlag & QV_GROUP_F_NEAR)) {
        for (MEMBER_S* to : g->members)
            tell(to, m, uAdd);
        return;
    }
    u32 w = std::min(g->uNear, QV_GROUP_NEAR_MAX);
    // The lists before and after the change.
    std::vector<MEMBER_S*> before = lpBefore ? *lpBefore : g->members;
    std::vector<MEMBER_S*> after = g->members;
    if (!uAdd)
        after.erase(std::remove(after.begin(), after.end(), m), after.end());
    auto window = [&](const std::vector<MEMBER_S*>& list, MEMBER_S* c, u32 uMask) {
        std::vector<MEMBER_S*> out;
        for (u32 i = 0; i < list.size(); i++)
            if (list[i] == c)
                for (MEMBER_S* x : HelperGetNear(list, i, w, uMask))
                    if (x)
                        out.push_back(x);
        return out;
    };
    for (MEMBER_S* to : g->members) {
        if (to == m)
            continue;
        bool bHears = (to->uFlags & QV_MEMBER_F_HEARS) != 0;
        // Example with a window of 2 over A B C: B sees A and C. When D joins between B and C, B
        // sees A and D, so B is told that C was removed, then that D was added.
        std::vector<MEMBER_S*> was = window(before, to, 0xA00), now = window(after, to, 0xA00);
        bool bNear = std::find(uAdd ? now.begin() : was.begin(), uAdd ? now.end() : was.end(), m) !=
                     (uAdd ? now.end() : was.end());
        if (!bNear && !bHears && !(m->uFlags & QV_MEMBER_F_SHOWN))
            continue;
        if (!bHears) {
            for (MEMBER_S* x : was)
                if (x != m && std::find(now.begin(), now.end(), x) == now.end())
                    tell(to, x, 0);
        }
        tell(to, m, uAdd);
        if (!bHears) {
            for (MEMBER_S* x : now)
                if (x != m && std::find(was.begin(), was.end(), x) == was.end())
                    tell(to, x, 1);
        }
    }
    (void)uBit;
}

// Tells a member added here by the owner (or newly synchronised) of the other members.
void CQVClassGroup::SendModifyAll(GROUP_S* g, MEMBER_S* m, u32 uAdd)
{
    // Only joins are sent, and never to this node itself or to a member without a peer object;
    // each other member passes through UpdateWanted first.
    if (!uAdd || m == g->pSelf || !m->uPeer || !(g->uFlag & (QV_GROUP_F_UPDATE | QV_GROUP_F_REF)))
        return;
    for (MEMBER_S* x : g->members)
        if (x != m && UpdateWanted(g, m, x->szName, x->uFlags) && !SendUpdate(g, m, x->szName, x->uFlags, 1))
            QueueUpdate(m, x->szName, x->uFlags, SEND_ADD);
}

// Retries of one group's pending sends.
void CQVClassGroup::SendMaskInst(GROUP_S* g)
{
    // A pending leave is sent before a pending join.
    if ((g->uSendMask & SEND_LEAVE) && SendRefRequest(g, 0))
        g->uSendMask &= ~SEND_LEAVE;
    if ((g->uSendMask & SEND_JOIN) && SendRefRequest(g, 1))
        g->uSendMask &= ~SEND_JOIN;
    for (MEMBER_S* m : g->members) {
        if (!m->uSendMask)
            continue;
        // Pending work for this node itself or for a member without a peer object is dropped, not
        // kept.
        if (!m->uPeer || m == g->pSelf) {
            m->uSendMask = 0;
            m->updates.clear();
            m->syncs.clear();
            continue;
        }
        // Queued updates are checked again, because windows may have moved since they were queued.
        // Updates no longer wanted are dropped, and the mask is rebuilt from the updates that
        // remain.
        if (m->uSendMask & (SEND_ADD | SEND_DEL)) {
            std::vector<UPDATE_S> keep;
            for (UPDATE_S& u : m->updates) {
                if (!UpdateWanted(g, m, u.name.c_str(), u.uFlags))
                    continue;
                if (!SendUpdate(g, m, u.name.c_str(), u.uFlags, u.uBits == SEND_ADD ? 1 : 0))
                    keep.push_back(u);
            }
            m->updates.swap(keep);
            m->uSendMask &= ~(SEND_ADD | SEND_DEL);
            for (UPDATE_S& u : m->updates)
                m->uSendMask |= u.uBits;
        }
        if (m->uSendMask & (SEND_SYNC | SEND_UNSYNC)) {
            std::vector<std::pair<u32, u32>> keep;
            // Pairs whose object no longer exists are dropped along with the ones that succeed.
            for (auto& s : m->syncs)
                if (m_pProc->ObjIsValid(s.first) && !m_pProc->ObjSync(s.first, m->uPeer, s.second == SEND_SYNC))
                    keep.push_back(s);
            m->syncs.swap(keep);
            m->uSendMask &= ~(SEND_SYNC | SEND_UNSYNC);
            for (auto& s : m->syncs)
                m->uSendMask |= s.second;
        }
        if ((m->uSendMask & SEND_MASTER) && SendMaster(g, m->uPeer))
            m->uSendMask &= ~SEND_MASTER;
        if ((m->uSendMask & SEND_REPLY) && SendRefReply(g, m))
            m->uSendMask &= ~SEND_REPLY;
    }
}

void CQVClassGroup::SendMaskAll()
{
    for (GROUP_S* g = m_Used.Head(); g; g = CQVList<GROUP_S>::Next(g))
        SendMaskInst(g);
}

// Event 0 from a peer starts a retry pass over every group; a call without a peer returns 1.
int CQVClassGroup::OnSend(u32, u32 uEvent, const QV_MCAST_RES_S*, u32, u32 uPeer)
{
    if (!uPeer)
        return 1;
    if (uEvent == 0)
        SendMaskAll();
    return 0;
}

int CQVClassGroup::OnReceive(u32 uInst, u32 uPrio, u32 uMethod, u32, u32 uExtra, u32 uPeer)
{
    // A receive with any of the low 16 bits of uExtra set is not taken here.
    if (uExtra & 0xFFFF)
        return 0;
    u32 uObject = 0, uFlag = 0;
    // One byte of the buffer is kept spare. The message is taken from the peer before the group
    // lookup, so it is consumed even for an unknown instance.
    int n = m_pProc->PeerReceive(uPeer, &uPrio, &uObject, &uMethod, &uFlag, nullptr, nullptr, m_pBuf,
                                 m_uBufSize - 1, uExtra, 0);
    if (n <= 0)
        return 0;
    GROUP_S* g = Group(uInst);
    if (!g)
        return 1;
    const u8* d = m_pBuf;
    u32 uLen = (u32)n;
    switch (uMethod) {
    case METH_REF_REQUEST:
        OnRefRequest(g, uPeer, d, uLen);
        break;
    case METH_REF_REPLY:
        OnRefReply(g, uPeer, d, uLen);
        break;
    case METH_REF_UPDATE:
        OnRefUpdate(g, uPeer, d, uLen);
        break;
    case METH_MASTER:
        OnMaster(g, uPeer, d, uLen);
        break;
    default:
        break;
    }
    return 1;
}

// A peer joins (1) or leaves (0) the reference copy.
void CQVClassGroup::OnRefRequest(GROUP_S* g, u32 uPeer, const u8* d, u32 n)
{
    // Only a reference copy accepts joins and leaves, and the sender's name comes from its peer
    // object.
    char szName[128];
    if (!(g->uFlag & QV_GROUP_F_REF) || n < kWireHead || !m_pProc->ObjGetName(uPeer, szName, sizeof(szName)))
        return;
    // A join keeps the flags of an existing entry, or else starts at 0. The list reply goes out
    // even when the peer is already a member, but the other members and the owner hear only of a
    // new member.
    if (d[0]) {
        u32 uNew = 0;
        std::vector<MEMBER_S*> before = g->members;
        MEMBER_S* m = MemberAdd(g, szName, Find(g, szName) ? Find(g, szName)->uFlags : 0, QV_MEMBER_SRC_JOINED,
                                &uNew);
        if (!m)
            return;
        m->uPeer = uPeer;
        SyncMember(g, m, 1, 1);
        if (!SendRefReply(g, m))
            m->uSendMask |= SEND_REPLY;
        if (uNew)
            SendUpdateAll(g, m, 1, &before);
        // A set master is sent to the newcomer; a failed send is kept for a retry.
        if ((g->uState & 2) && !SendMaster(g, uPeer))
            m->uSendMask |= SEND_MASTER;
        if (uNew)
            Changed(g, m->szName, m->uFlags, 1);
        return;
    }
    // A leave never removes a member added by the owner, nor this node's own entry.
    MEMBER_S* m = Find(g, szName);
    if (!m || (m->uSource & QV_MEMBER_SRC_OWNER) || m == g->pSelf)
        return;
    SendUpdateAll(g, m, 0, nullptr);
    // Only the attached objects stop their sync with the leaving peer; the group object's sync is
    // left as it was.
    SyncMember(g, m, 0, 0);
    u32 uFlags = m->uFlags;
    MemberFree(g, m);
    Changed(g, szName, uFlags, 0);
}

// The reference peer's list of members, for a node that joined.
void CQVClassGroup::OnRefReply(GROUP_S* g, u32 uPeer, const u8* d, u32 n)
{
    // Accepted only on a member's copy, and only from its reference peer.
    if ((g->uFlag & QV_GROUP_F_REF) || !g->uRefPeer || uPeer != g->uRefPeer || n < kWireHead)
        return;
    u32 uCount = Get16(d);
    // A count above the number of peers on the node is refused as a whole.
    if (uCount > m_pProc->PeerGetSize())
        return;
    // uJoined stops OnTimer's join retries. Members missing from the list are not removed.
    g->uJoined = 1;
    u32 uPos = kWireHead;
    // An entry needs at least 5 bytes: the 4-byte flags field and one byte of name. The first bad
    // name ends the list.
    for (u32 i = 0; i < uCount && uPos + 5 <= n; i++) {
        u32 uFlags = d[uPos];
        u32 uUsed = 0;
        const char* lpszName = PopName(d + uPos + 4, n - uPos - 4, &uUsed);
        if (!lpszName)
            break;
        uPos += 4 + uUsed;
        std::string name = lpszName;
        u32 uNew = 0;
        MEMBER_S* m = MemberAdd(g, name.c_str(), uFlags, QV_MEMBER_SRC_REF, &uNew);
        if (!m)
            continue;
        // The reference peer's own entry syncs only the attached objects.
        if (m->uPeer != g->uRefPeer)
            SyncMember(g, m, 1, 1);
        else
            SyncMember(g, m, 1, 0);
        if (uNew)
            Changed(g, m->szName, m->uFlags, 1);
    }
}

// One member added or removed. Accepted from the reference peer; with group flag 0x10 also
// from a current member, which may change or remove members but never bring in new names.
void CQVClassGroup::OnRefUpdate(GROUP_S* g, u32 uPeer, const u8* d, u32 n)
{
    // Anything not longer than the head plus 4 bytes is dropped.
    if (n <= 20)
        return;
    const char* lpszName = PopName(d + kWireHead, n - kWireHead, nullptr);
    if (!lpszName)
        return;
    std::string name = lpszName;
    bool bRef = g->uRefPeer && uPeer == g->uRefPeer;
    bool bMember = false;
    // Members count as senders only in groups with QV_GROUP_F_UPDATE.
    if (!bRef && (g->uFlag & QV_GROUP_F_UPDATE)) {
        for (MEMBER_S* m : g->members)
            if (m->uPeer == uPeer && m != g->pSelf)
                bMember = true;
    }
    char szFrom[128] = {};
    m_pProc->ObjGetName(uPeer, szFrom, sizeof(szFrom));
    if (!bRef && !bMember) {
        Debug(g, "RefUpdate refused: %s is neither the reference peer nor a member", szFrom);
        return;
    }
    MEMBER_S* m = Find(g, name.c_str());
    if (d[0]) {
        // A member that is not the reference may change the flags of a known name but may not add
        // a new one.
        if (!m && !bRef) {
            Debug(g, "RefUpdate refused: member %s may not add %s", szFrom, name.c_str());
            return;
        }
        u32 uNew = 0;
        // d[1] carries the flags.
        m = MemberAdd(g, name.c_str(), d[1], QV_MEMBER_SRC_REF, &uNew);
        if (!m)
            return;
        // The new member is synchronised only when the reference sends it and the member is not
        // the reference peer itself.
        if (bRef && m->uPeer != uPeer)
            SyncMember(g, m, 1, 1);
        if (uNew)
            Changed(g, m->szName, m->uFlags, 1);
        return;
    }
    // Removals spare members added by the owner and this node's own entry. The group object stops
    // its sync too, unless the member is the reference peer.
    if (!m || (m->uSource & QV_MEMBER_SRC_OWNER) || m == g->pSelf)
        return;
    SyncMember(g, m, 0, m->uPeer != g->uRefPeer);
    u32 uFlags = m->uFlags;
    MemberFree(g, m);
    Changed(g, name.c_str(), uFlags, 0);
}

// The master: on a member's copy only from the reference peer, on the reference copy only
// from a member, which the reference then passes on to the others; an unchanged master is
// not passed on again.
void CQVClassGroup::OnMaster(GROUP_S* g, u32 uPeer, const u8* d, u32 n)
{
    if (!(g->uFlag & QV_GROUP_F_MASTER) || n <= 20)
        return;
    u32 uLen = 0;
    const char* lpszName = qvStrPop(d + kWireHead, n - kWireHead, nullptr, &uLen);
    // An empty name is allowed and clears the master; names over 127 characters are dropped.
    if (!lpszName || uLen > kNameMax)
        return;
    std::string name = lpszName;
    char szPeer[128] = {};
    m_pProc->ObjGetName(uPeer, szPeer, sizeof(szPeer));
    if (g->uFlag & QV_GROUP_F_REF) {
        bool bMember = false;
        for (MEMBER_S* m : g->members)
            if (m->uPeer == uPeer && m != g->pSelf)
                bMember = true;
        if (!bMember) {
            Debug(g, "Master refused: %s is not a member", szPeer);
            return;
        }
    } else if (!g->uRefPeer || uPeer != g->uRefPeer) {
        Debug(g, "Master refused: %s is not the reference peer", szPeer);
        return;
    }
    // A master that matches both the stored name and state bit 1 stops here. It then neither
    // reaches the owner nor goes out again, which ends a message passed back and forth.
    if (name == g->master && (g->uState & 2) == (name.empty() ? 0u : 2u))
        return;
    MasterSet(g, name.c_str());
    // A master learnt from another node is not sent to the reference peer later.
    g->uMasterLocal = 0;
    // The reference copy passes the master on to every member except the one it came from.
    if (g->uFlag & QV_GROUP_F_REF)
        for (MEMBER_S* m : g->members)
            if (m != g->pSelf && m->uPeer && m->uPeer != uPeer && !SendMaster(g, m->uPeer))
                m->uSendMask |= SEND_MASTER;
    // The owner hears of it; a refusal clears the master handle.
    if (m_uClassOption) {
        // In the text form, the encoded name goes inside (Peer){...}; in the binary form it is a
        // 128-byte record. Both carry the handle that OnExtReply checks.
        if (m_pString->Assign(name.c_str()) && m_pParser->Encode(m_pString)) {
            std::string t = std::string("(Peer){") + m_pString->CStr() + "}";
            m_pProc->ObjExtRequest(g->uObject, kExtMaster, t.c_str(), (u32)t.size(), kExtMaster * 65536, uPeer, 1);
        }
    } else {
        char rec[128] = {};
        qvStrCopy(rec, sizeof(rec), name.c_str());
        m_pProc->ObjExtRequest(g->uObject, kExtMaster, rec, sizeof(rec), kExtMaster * 65536, uPeer, 0);
    }
}

// ---------------------------------------------------------------------------------------------
// Dispatch, notifications, timer

u32 CQVClassGroup::OnDisp(u32 uInst, u32 uBits)
{
    GROUP_S* g = Group(uInst);
    if (!g)
        return 0;
    // Bit 1 syncs the attached objects (not the group object) with every member; bit 2 hands the
    // group's master to each attached object.
    if (uBits & 1)
        for (MEMBER_S* m : g->members)
            SyncMember(g, m, 1, 0);
    if (uBits & 2)
        for (QV_NODE_S* n = g->objs.pHead; n; n = n->lpNext)
            m_pProc->ObjSetMaster(n, g->uMaster);
    return 0;
}

void CQVClassGroup::OnNotify(u32 uInst, u32 uType, u32 uP0, u32 uP1)
{
    GROUP_S* g = Group(uInst);
    if (!g)
        return;
    // A member's copy being deleted sends its leave once, with no retry.
    if (uType == QV_NOTIFY_DELETED) {
        if (g->uRefPeer && !(g->uFlag & QV_GROUP_F_REF))
            SendRefRequest(g, 0);
        return;
    }
    // Only QV_NOTIFY_PEER_ID with a non-zero uP1 goes on.
    if (uType != QV_NOTIFY_PEER_ID || !uP1)
        return;
    // When the reference peer becomes known, the join is sent, or kept for a retry. With
    // QV_GROUP_F_UPDATE, each member added by the owner is told of the other members again.
    if (!(g->uFlag & QV_GROUP_F_REF) && g->uRefPeer == uP0) {
        if (!SendRefRequest(g, 1))
            g->uSendMask |= SEND_JOIN;
        if (g->uFlag & QV_GROUP_F_UPDATE)
            for (MEMBER_S* m : g->members)
                if (m->uSource & QV_MEMBER_SRC_OWNER)
                    SendModifyAll(g, m, 1);
    }
    // A master set here goes to the reference peer once it is in sync.
    if (!(g->uFlag & QV_GROUP_F_REF) && (g->uState & 2) && g->uMasterLocal &&
        (!g->uRefPeer || g->uRefPeer == uP0) && !SendMaster(g, uP0))
        g->uSendMask |= SEND_MASTER;
}

void CQVClassGroup::OnTimer(u32 uSecond)
{
    // uSecond becomes the clock for the join retries and for the notice pacing; the unsigned
    // differences stay right when it wraps.
    m_uStamp = uSecond;
    for (GROUP_S* g = m_Used.Head(); g; g = CQVList<GROUP_S>::Next(g)) {
        // A member's copy that has no list yet asks again: its report of the group object may
        // have reached the reference peer before the reference copy existed, and then no one
        // would ever answer it.
        if (!(g->uFlag & QV_GROUP_F_REF) && g->uRefPeer && !g->uJoined &&
            m_uStamp - g->uJoinStamp >= kJoinRetry) {
            g->uJoinStamp = m_uStamp;
            // If the group object already has an ID at the reference peer, the join request is
            // repeated; otherwise the group object's sync is started again.
            if (m_pProc->ObjGetObjIDByPeer(g->uObject, g->uRefPeer))
                SendRefRequest(g, 1);
            else
                m_pProc->ObjSync(g->uObject, g->uRefPeer, 1);
        }
        SendMaskInst(g);
        NoticeFlush(g);
    }
}

// Member changes to the owner (extension request 33), one request per run of changes of the
// same action; a member told of less than 2 seconds ago waits (with all changes after it, so
// that the owner learns them in order) for a later pass.
void CQVClassGroup::NoticeFlush(GROUP_S* g)
{
    // Names told of kNoticeGap seconds ago or longer are forgotten.
    auto& st = g->noticeStamp;
    st.erase(std::remove_if(st.begin(), st.end(),
                            [&](const std::pair<std::string, u32>& e) { return m_uStamp - e.second >= kNoticeGap; }),
             st.end());
    while (!g->notices.empty()) {
        u32 uAction = g->notices[0].uAction;
        size_t k = 0;
        std::vector<std::string> batch;
        // A run takes notices from the head while the action stays the same. It stops at a name
        // told too recently or already in the run. Example: add A, add B, remove A gives one add
        // notice for A and B; removing A then waits two seconds, and so does everything after it.
        for (; k < g->notices.size() && g->notices[k].uAction == uAction; k++) {
            const std::string& name = g->notices[k].name;
            bool bRecent = std::any_of(st.begin(), st.end(), [&](const std::pair<std::string, u32>& e) {
                return e.first == name;
            });
            if (bRecent || std::find(batch.begin(), batch.end(), name) != batch.end())
                break;
            batch.push_back(name);
        }
        if (!k) {
            Debug(g, "notice of %s waits (second %u)", g->notices[0].name.c_str(), m_uStamp);
            return;
        }
        // The count is the member count at the time the notice is sent, after all queued changes.
        u32 uMembers = Count(g);
        // Text form: (MemberNum){n}(Action){a}(PeerList){(name){flags}...}; a name that fails to
        // encode is left out.
        if (m_uClassOption) {
            std::string t = "(MemberNum){" + std::to_string(uMembers) + "}(Action){" + std::to_string(uAction) +
                            "}(PeerList){";
            for (size_t i = 0; i < k; i++) {
                if (!m_pString->Assign(g->notices[i].name.c_str()) || !m_pParser->Encode(m_pString))
                    continue;
                t += "(" + std::string(m_pString->CStr()) + "){" + std::to_string(g->notices[i].uFlags) + "}";
            }
            t += "}";
            m_pProc->ObjExtRequest(g->uObject, kExtMembers, t.c_str(), (u32)t.size(), 0, 0, 1);
        } else {
            // Binary form, in host order: u32 member count, u16 action, u16 entries, then 132-byte
            // entries. Two entries make 272 bytes.
            std::vector<u8> r(8 + kMemberEntry * k, 0);
            std::memcpy(&r[0], &uMembers, 4);
            u16 a = (u16)uAction, c = (u16)k;
            std::memcpy(&r[4], &a, 2);
            std::memcpy(&r[6], &c, 2);
            for (size_t i = 0; i < k; i++) {
                qvStrCopy(reinterpret_cast<char*>(&r[8 + i * kMemberEntry]), 128, g->notices[i].name.c_str());
                u32 f = g->notices[i].uFlags;
                std::memcpy(&r[8 + i * kMemberEntry + 128], &f, 4);
            }
            m_pProc->ObjExtRequest(g->uObject, kExtMembers, r.data(), (u32)r.size(), 0, 0, 0);
        }
        // Every name sent is stamped, which holds back its next change for kNoticeGap seconds.
        for (size_t i = 0; i < k; i++)
            st.emplace_back(g->notices[i].name, m_uStamp);
        g->notices.erase(g->notices.begin(), g->notices.begin() + (long)k);
    }
}

void CQVClassGroup::Debug(GROUP_S* g, const char* lpszFormat, ...)
{
    if (!(g->uFlag & QV_GROUP_F_DEBUG))
        return;
    char sz[kDebugMax + 3];
    va_list ap;
    va_start(ap, lpszFormat);
    // vsnprintf returns the full length even when it truncates, so the length is capped at
    // kDebugMax before CR LF is added; the length passed on excludes the terminator.
    int n = vsnprintf(sz, kDebugMax + 1, lpszFormat, ap);
    va_end(ap);
    if (n < 0)
        return;
    u32 uLen = std::min<u32>((u32)n, kDebugMax);
    sz[uLen] = '\r';
    sz[uLen + 1] = '\n';
    sz[uLen + 2] = 0;
    m_pProc->ObjExtRequest(g->uObject, kExtDebug, sz, uLen + 2, 0, 0, 1);
}

// ---------------------------------------------------------------------------------------------
// Node services

std::vector<CQVClassGroup::MEMBER_S*> CQVClassGroup::HelperGetNear(const std::vector<MEMBER_S*>& list, u32 uAt,
                                                                   u32 n, u32 uMask)
{
    // Always returns n slots, with unfilled ones left null. The list is walked as a ring: n / 2
    // members before uAt and the rest after it, skipping members with any bit of uMask. The member
    // at uAt is never included.
    std::vector<MEMBER_S*> out(n, nullptr);
    u32 uSize = (u32)list.size();
    if (uAt >= uSize || !n)
        return out;
    u32 uPred = n / 2, uSucc = n - n / 2;
    std::vector<MEMBER_S*> pred, succ;
    u32 i = uAt;
    for (u32 k = 1; k < uSize && pred.size() < uPred; k++) {
        i = (i + uSize - 1) % uSize;
        if (!(list[i]->uFlags & uMask))
            pred.push_back(list[i]);
    }
    i = uAt;
    for (u32 k = 1; k < uSize && succ.size() < uSucc; k++) {
        i = (i + 1) % uSize;
        // The successors stop once they reach a predecessor, so a small ring names no member
        // twice.
        if (std::find(pred.begin(), pred.end(), list[i]) != pred.end())
            break;
        if (!(list[i]->uFlags & uMask))
            succ.push_back(list[i]);
    }
    // Predecessors fill the first half from its end (nearest last), successors the rest.
    for (u32 k = 0; k < pred.size(); k++)
        out[uPred - 1 - k] = pred[k];
    for (u32 k = 0; k < succ.size(); k++)
        out[uPred + k] = succ[k];
    return out;
}

// Handles that are missing or no longer belong to peer objects are looked up again by name. With
// an array, it fills at most *lpuCount entries and returns 1; without one, it returns the count,
// and *lpuCount receives it in both cases.
u32 CQVClassGroup::GetPeer(u32 uInst, u32* lpuPeers, u32* lpuCount)
{
    GROUP_S* g = Group(uInst);
    if (!g || !lpuCount)
        return 0;
    u32 uSelf = m_pProc->PeerGetSelf();
    u32 n = 0;
    for (MEMBER_S* m : g->members) {
        u32 uClass = 0xFFFF;
        if (!m->uPeer || !m_pProc->ObjGetInfo(m->uPeer, &uClass, nullptr, nullptr, nullptr) || uClass != QV_CLASS_PEER)
            m->uPeer = PeerFor(m->szName, 0);
        if (!m->uPeer || m->uPeer == uSelf || m == g->pSelf)
            continue;
        if (lpuPeers) {
            if (n >= *lpuCount)
                break;
            lpuPeers[n] = m->uPeer;
        }
        n++;
    }
    *lpuCount = n;
    return lpuPeers ? 1 : n;
}

// Needs room for 2 and this node's own entry. Peers come out nearest first, alternating sides. For
// 4: w = p2 p1 s1 s2 gives p1, s1, p2, s2. For 5: w = p2 p1 s1 s2 s3 gives s1, s2, p1, s3, p2.
u32 CQVClassGroup::GetNear(u32 uInst, u32* lpuPeers, u32* lpuCount)
{
    GROUP_S* g = Group(uInst);
    if (!g || !lpuPeers || !lpuCount || *lpuCount < 2 || !g->pSelf)
        return 0;
    u32 uAsked = *lpuCount;
    u32 n = std::min(uAsked, QV_GROUP_NEAR_MAX);
    std::vector<MEMBER_S*> w = HelperGetNear(g->members, FindAt(g, g->pSelf), n, 0);
    int down = (int)(n / 2) - 1;
    if ((uAsked & 1) && uAsked <= QV_GROUP_NEAR_MAX)
        down = (int)(n / 2);
    int up = down + 1;
    u32 uOut = 0;
    while (down >= 0 || up < (int)n) {
        if (down >= 0) {
            MEMBER_S* m = w[(u32)down--];
            if (m && m->uPeer && uOut < uAsked)
                lpuPeers[uOut++] = m->uPeer;
        }
        if (up < (int)n) {
            MEMBER_S* m = w[(u32)up++];
            if (m && m->uPeer && uOut < uAsked)
                lpuPeers[uOut++] = m->uPeer;
        }
    }
    *lpuCount = uOut;
    return uOut;
}

// Whether uPeer is in this node's window of the given width, with no member skipped.
u32 CQVClassGroup::IsNear(u32 uInst, u32 uPeer, u32 uWindow)
{
    GROUP_S* g = Group(uInst);
    if (!g || !g->pSelf || !uPeer)
        return 0;
    for (MEMBER_S* m : HelperGetNear(g->members, FindAt(g, g->pSelf), std::min(uWindow, QV_GROUP_NEAR_MAX), 0))
        if (m && m->uPeer == uPeer)
            return 1;
    return 0;
}

u32 CQVClassGroup::GetMaster(u32 uInst)
{
    GROUP_S* g = Group(uInst);
    return g ? g->uMaster : 0;
}

// A reference copy cannot change its reference, and asking for the current reference changes
// nothing. Otherwise, one leave goes to the old reference, every member is removed with an owner
// notice, and the join to the new one starts afresh.
u32 CQVClassGroup::SetGroup(u32 uInst, u32 uRefPeer)
{
    GROUP_S* g = Group(uInst);
    if (!g)
        return 0;
    if ((g->uFlag & QV_GROUP_F_REF) || g->uRefPeer == uRefPeer)
        return 1;
    if (g->uRefPeer)
        SendRefRequest(g, 0);
    while (!g->members.empty()) {
        MEMBER_S* m = g->members.back();
        SyncMember(g, m, 0, 0);
        std::string name = m->szName;
        u32 uFlags = m->uFlags;
        MemberFree(g, m);
        Changed(g, name.c_str(), uFlags, 0);
    }
    g->uRefPeer = uRefPeer;
    g->uJoined = 0;
    g->uJoinStamp = m_uStamp;
    // Pending join and leave bits belonged to the old reference and are dropped.
    g->uSendMask &= ~(SEND_JOIN | SEND_LEAVE);
    if (uRefPeer && !SendRefRequest(g, 1))
        g->uSendMask |= SEND_JOIN;
    return 1;
}

// The object syncs with every member; failures are kept for a retry, and the group's master is
// applied.
u32 CQVClassGroup::AttachObj(u32 uInst, QV_NODE_S* lpNode)
{
    GROUP_S* g = Group(uInst);
    if (!g || !lpNode)
        return 0;
    qvNodeListPush(&g->objs, lpNode);
    u32 uObject = m_pProc->ObjGetByNode(lpNode);
    for (MEMBER_S* m : g->members)
        if (m->uPeer && m != g->pSelf && !m_pProc->ObjSync(uObject, m->uPeer, 1)) {
            m->syncs.emplace_back(uObject, SEND_SYNC);
            m->uSendMask |= SEND_SYNC;
        }
    m_pProc->ObjSetMaster(lpNode, g->uMaster);
    return 1;
}

// Pending syncs for the object are dropped before it stops syncing, so a later retry cannot start
// it again.
u32 CQVClassGroup::DetachObj(u32 uInst, QV_NODE_S* lpNode)
{
    GROUP_S* g = Group(uInst);
    if (!g || !lpNode)
        return 0;
    u32 uObject = m_pProc->ObjGetByNode(lpNode);
    m_pProc->ObjSetMaster(lpNode, 0);
    for (MEMBER_S* m : g->members) {
        m->syncs.erase(std::remove_if(m->syncs.begin(), m->syncs.end(),
                                      [&](const std::pair<u32, u32>& s) { return s.first == uObject; }),
                       m->syncs.end());
        if (m->uPeer && m != g->pSelf)
            m_pProc->ObjSync(uObject, m->uPeer, 0);
    }
    qvNodeListRemove(&g->objs, lpNode);
    return 1;
}

// Applies a peer's status to each group that has a member of that name. A sync re-places a member
// whose address changed; in near mode, neighbours hear a leave and then a join, so their windows
// are worked out again.
u32 CQVClassGroup::HelperPeerStatus(u32 uPeer, u32 uSync, u32 uDeleted)
{
    char szName[128];
    if (!m_pProc->ObjGetName(uPeer, szName, sizeof(szName)))
        return 0;
    for (GROUP_S* g = m_Used.Head(); g; g = CQVList<GROUP_S>::Next(g)) {
        MEMBER_S* m = Find(g, szName);
        if (!m)
            continue;
        Debug(g, "peer %s sync=%u deleted=%u", szName, uSync, uDeleted);
        m->uPeer = uDeleted ? 0 : uPeer;
        if (!uDeleted && uSync) {
            // The address may have changed: the member moves to its new place.
            QV_ADDR_S a = {};
            m_pProc->PeerGetAddr(uPeer, &a);
            if (qvAddrCompare(&a, &m->addr) != 0) {
                bool bNear = (g->uFlag & QV_GROUP_F_NEAR) != 0;
                if (bNear)
                    SendUpdateAll(g, m, 0, nullptr);
                std::vector<MEMBER_S*> before = g->members;
                before.erase(std::remove(before.begin(), before.end(), m), before.end());
                Place(g, m);
                if (bNear)
                    SendUpdateAll(g, m, 1, &before);
            }
            SyncMember(g, m, 1, 1);
            if (!(g->uFlag & QV_GROUP_F_REF) && (g->uState & 2) && g->uMasterLocal &&
                (!g->uRefPeer || g->uRefPeer == uPeer) && !SendMaster(g, uPeer))
                m->uSendMask |= SEND_MASTER;
            continue;
        }
        // Without QV_GROUP_F_DROP, a plain loss of sync keeps the member and its peer handle.
        if (!uDeleted && !(g->uFlag & QV_GROUP_F_DROP)) {
            // A plain loss of sync: the peer's object IDs are forgotten until it is back.
            m_pProc->ObjSetPeerID(g->uObject, 0, uPeer);
            for (QV_NODE_S* n = g->objs.pHead; n; n = n->lpNext)
                m_pProc->ObjSetPeerID(m_pProc->ObjGetByNode(n), 0, uPeer);
            continue;
        }
        if (m == g->pSelf)
            continue;
        // Only members that joined by request, or every member in a QV_GROUP_F_DROP group, are
        // removed. Others keep their entry with no peer object until the peer returns.
        bool bDrop = m->uSource == QV_MEMBER_SRC_JOINED || (g->uFlag & QV_GROUP_F_DROP);
        if (bDrop)
            SendUpdateAll(g, m, 0, nullptr);
        m_pProc->ObjSetPeerID(g->uObject, 0, uPeer);
        for (QV_NODE_S* n = g->objs.pHead; n; n = n->lpNext)
            m_pProc->ObjSetPeerID(m_pProc->ObjGetByNode(n), 0, uPeer);
        if (bDrop) {
            u32 uFlags = m->uFlags;
            MemberFree(g, m);
            Changed(g, szName, uFlags, 0);
        } else {
            m->uPeer = 0;
        }
    }
    return 1;
}

// Passes the notification on for every object attached to each group that has this peer as a
// member.
u32 CQVClassGroup::PeerSyncObjNotify(u32 uPeer, u32 uValue)
{
    for (GROUP_S* g = m_Used.Head(); g; g = CQVList<GROUP_S>::Next(g)) {
        bool bHas = false;
        for (MEMBER_S* m : g->members)
            if (m->uPeer == uPeer)
                bHas = true;
        if (!bHas)
            continue;
        for (QV_NODE_S* n = g->objs.pHead; n; n = n->lpNext)
            m_pProc->PeerSyncObjNotify(uPeer, m_pProc->ObjGetByNode(n), uValue);
    }
    return 1;
}
