// Node objects: adding, deleting, groups, synchronisation requests, the per-object lists of
// the IDs remote peers use for an object, the group cache and the object reads of the class
// services. Everything here runs under the node lock (the owner's calls take it, classes are
// called with it held).
#include <cstring>
#include <new>

#include "qvLog.h"
#include "qvNode.h"

namespace {

// Entries of a mode-1 list: {remote ID, flags, peer handle}; of a mode-2 array: {ID, flags}.
const u32 kListWords = 3;
const u32 kArrayWords = 2;
// The most entries a mode-1 list gets; once every entry is bound to a peer, PeerIDSet turns the
// list into a mode-2 array.
const u32 kListMax = 32;

}  // namespace

// Handle 0 never names an object, and a record whose class is QV_CLASS_MAX or above counts as
// free. ObjDeleteProc sets that class to 0xFFFF, so a stale handle yields null here.
CQVNode::OBJ_S* CQVNode::ObjGet(u32 uObject) const
{
    if (!uObject)
        return nullptr;
    OBJ_S* o = m_ObjTable.Find(uObject);
    return (o && o->uClass < QV_CLASS_MAX) ? o : nullptr;
}

// Yields the class interface only for a live object whose class slot is initialised; ObjDeleteProc
// returns at once when this is null.
IQVClass* CQVNode::ObjClass(const OBJ_S* o) const
{
    if (!o || o->uClass >= QV_CLASS_MAX || !m_Class[o->uClass].uInit)
        return nullptr;
    return m_Class[o->uClass].p;
}

// Returns 1 only when uPeer is a live object of the peer class, and writes its instance index; the
// caller still has to check that index against the peer table size.
u32 CQVNode::PeerInst(u32 uPeer, u32* lpuInst) const
{
    OBJ_S* o = ObjGet(uPeer);
    if (!o || o->uClass != QV_CLASS_PEER)
        return 0;
    if (lpuInst)
        *lpuInst = o->uInst;
    return 1;
}

// Releases the peer-ID storage and clears the inline mode-0 pair, but leaves uIDMode as it is;
// callers set it afterwards (3 when the record is freed).
void CQVNode::ObjFreeIDs(OBJ_S* o)
{
    delete[] o->pIDs;
    o->pIDs = nullptr;
    o->aOne[0] = o->aOne[1] = 0;
    o->uListLen = 0;
}

// Checks a group handle for an object of class uClass. 1 with the group's class and instance
// when it may be the group; 0 when it is refused; 2 when it names no object (no group).
u32 CQVNode::ObjGroupCheck(u32 uGroup, u32 uClass, u32* lpuGroupClass, u32* lpuGroupInst)
{
    OBJ_S* g = ObjGet(uGroup);
    if (!g)
        return 2;
    // A peer can be a group only while its status is nonzero and it does not carry
    // QV_PEER_FLAG_NOGROUP.
    if (g->uClass == QV_CLASS_PEER) {
        const CQVClassPeer::PEER_S* p = m_ClassPeer.PeerAt(g->uInst);
        if (!p || !p->uStatus || (p->uFlags & QV_PEER_FLAG_NOGROUP))
            return 0;
    } else if (g->uClass != QV_CLASS_GROUP || uClass == QV_CLASS_GROUP) {
        // Any other group must be of the group class, and a group-class object may not sit inside
        // another group-class object.
        return 0;
    }
    *lpuGroupClass = g->uClass;
    *lpuGroupInst = g->uInst;
    return 1;
}

// Links the object's node into the member list of the group's instance; every group class other
// than peer goes to the group class.
u32 CQVNode::ObjAttach(OBJ_S* o, u32 uGroupClass, u32 uGroupInst)
{
    if (uGroupClass == QV_CLASS_PEER)
        return m_ClassPeer.AttachObj(uGroupInst, &o->node);
    return m_ClassGroup.AttachObj(uGroupInst, &o->node);
}

// Resolves the group from the stored handle, so a group object that is already gone unlinks
// nothing; uGroup itself is left for the caller.
void CQVNode::ObjDetach(OBJ_S* o)
{
    OBJ_S* g = ObjGet(o->uGroup);
    if (!g)
        return;
    if (g->uClass == QV_CLASS_PEER)
        m_ClassPeer.DetachObj(g->uInst, &o->node);
    else if (g->uClass == QV_CLASS_GROUP)
        m_ClassGroup.DetachObj(g->uInst, &o->node);
}

u32 CQVNode::ObjAddProc(const char* lpszName, u32 uClass, u32 uGroup, u32 uFlags, IQVNodeProc* lpProc)
{
    // 1-2. Names are unique within the node.
    if (!lpszName || !lpszName[0])
        return 0;
    u32 uHash = qvNameHash(lpszName);
    OBJ_S* e = m_ObjHash.Find<OBJ_S>(uHash, [&](OBJ_S* x) { return x->name == lpszName; });
    // A name that already exists with the same class returns the existing handle, so adding the
    // same name and class twice yields one object.
    if (e) {
        if (e->uClass == uClass)
            return ObjHandle(e);
        qvLogOut(0, "Node: Add object: Object name exist, but different class!");
        return 0;
    }
    // 3. A free record.
    OBJ_S* o = m_ObjTable.Alloc();
    if (!o) {
        qvLogOut(0, "Node: Add object: No free object unit!");
        return 0;
    }
    // 4. An attached class.
    if (uClass >= QV_CLASS_MAX || !m_Class[uClass].p || !m_Class[uClass].uInit) {
        qvLogOut(0, "Node: Add object: Invalid class!");
        m_ObjTable.Free(o);
        return 0;
    }
    // 5. The group.
    u32 uGroupClass = 0, uGroupInst = 0;
    // uGroup 0 counts as no group (2), and so does a handle that names no object; both end up as
    // uGroup 0 below.
    u32 uGroupOk = uGroup ? ObjGroupCheck(uGroup, uClass, &uGroupClass, &uGroupInst) : 2;
    if (uGroupOk == 0) {
        OBJ_S* g = ObjGet(uGroup);
        if (g && g->uClass == QV_CLASS_GROUP && uClass == QV_CLASS_GROUP)
            qvLogOut(0, "Node: Add object: QV_CLASS_Group object can only attach to peer object as group!");
        else
            qvLogOut(0, "Node: Add object: Invalid group object class!");
        m_ObjTable.Free(o);
        return 0;
    }
    if (uGroupOk == 2)
        uGroup = 0;
    // 6. The class takes the object. The cookie is the table's fresh one.
    u32 uHandle = ObjHandle(o);
    // All-ones stays the instance if OnAdd succeeds without writing one.
    u32 uInst = 0xFFFFFFFF;
    IQVClass* c = m_Class[uClass].p;
    if (!c->OnAdd(uHandle, uGroup, uFlags, &uInst)) {
        qvLogOut(0, "Node: Add object: Call class OnAdd failed, uClass=%u", uClass);
        m_ObjTable.Free(o);
        return 0;
    }
    // OnAdd may have deleted other objects (eviction); the group must still be there.
    if (uGroup && ObjGroupCheck(uGroup, uClass, &uGroupClass, &uGroupInst) != 1)
        uGroup = 0;
    // 7. Peer-ID storage.
    u32 uPeers = m_ClassPeer.GetTableSize();
    o->pIDs = nullptr;
    o->aOne[0] = o->aOne[1] = 0;
    o->uListLen = 0;
    // A non-peer object gets a mode-1 list of {ID, flags, peer} entries, at most kListMax long: a
    // peer table of 100 gives 32 entries (96 words), a table of 8 gives 8 entries.
    if (uClass != QV_CLASS_PEER) {
        u32 n = uPeers < kListMax ? uPeers : kListMax;
        o->pIDs = new (std::nothrow) u32[n * kListWords]();
        o->uIDMode = 1;
        o->uListLen = (u16)n;
    } else if (uFlags & 1) {
        o->pIDs = new (std::nothrow) u32[uPeers * kArrayWords]();
        o->uIDMode = 2;
    } else {
        o->uIDMode = 0;
    }
    // Each failure from here on undoes OnAdd first; uIDMode 3 marks a record without storage.
    if (o->uIDMode != 0 && !o->pIDs) {
        qvLogOut(0, "Node: Add object: Alloc object list failed!");
        c->OnDelete(uInst);
        o->uIDMode = 3;
        m_ObjTable.Free(o);
        return 0;
    }
    // 8. The record.
    if (!o->name.assign(lpszName)) {
        qvLogOut(0, "Node: Add object: Assign object name failed!");
        c->OnDelete(uInst);
        ObjFreeIDs(o);
        o->uIDMode = 3;
        m_ObjTable.Free(o);
        return 0;
    }
    o->pProc = lpProc;
    o->uClass = (u16)uClass;
    o->uGroup = uGroup;
    o->uOption0 = uFlags;
    o->uOption1 = 0;
    o->uDispBits = 0;
    o->uInst = uInst;
    o->node.lpPrev = o->node.lpNext = nullptr;
    o->node.lpList = nullptr;
    // The record joins the live list and the name hash. Only modes 1 and 2 join the peer-ID list,
    // which ObjDeleteProc walks when a peer goes.
    m_ObjLive.PushTail(o);
    m_ObjHash.Add(&o->hash, o, uHash);
    if (o->uIDMode == 1 || o->uIDMode == 2)
        m_ObjPeerID.PushTail(o);
    m_Class[uClass].uObjCount++;
    // 9. Attach to the group.
    if (uGroup && !ObjAttach(o, uGroupClass, uGroupInst)) {
        o->uGroup = 0;
        ObjDeleteProc(uHandle);
        qvLogOut(0, uGroupClass == QV_CLASS_PEER ? "Node: Add object: Attach peer object failed!"
                                                  : "Node: Add object: Attach group object failed!");
        return 0;
    }
    // 10. Objects once attached to a peer of this name come back to it.
    if (uClass == QV_CLASS_PEER)
        GroupCacheReuse(uInst, uHandle, lpszName);
    // 11. Announce the object to its class.
    if (ObjGet(uHandle) == o)
        c->OnNotify(uInst, QV_NOTIFY_ADDED, 0, 0);
    return uHandle;
}

void CQVNode::ObjDeleteProc(u32 uObject)
{
    // Returns without effect for an unknown handle or an object whose class is not initialised.
    OBJ_S* o = ObjGet(uObject);
    IQVClass* c = ObjClass(o);
    if (!c)
        return;
    u32 uClass = o->uClass;
    u32 uInst = o->uInst;
    // For a non-peer, the class is told and drops its instance, and any group-cache entries for
    // this object are discarded.
    if (uClass != QV_CLASS_PEER) {
        c->OnNotify(uInst, QV_NOTIFY_DELETED, 0, 0);
        c->OnDelete(uInst);
        GroupCacheDelete(uObject);
    } else {
        // The objects attached to a dying peer are recorded in the group cache under the peer's
        // name. A peer added later under the same name takes them back in GroupCacheReuse.
        QV_NODE_S* lpCursor = nullptr;
        u32 n = 0;
        // Bounded by the object table: a corrupt list can never loop for ever.
        while (u32 uAttached = m_ClassPeer.EnumNextObj(uInst, &lpCursor)) {
            GroupCacheAdd(uAttached, o->name.c_str());
            if (++n > m_ObjTable.Count())
                break;
        }
        c->OnNotify(uInst, QV_NOTIFY_DELETED, 0, 0);
        c->OnDelete(uInst);
        // The ID clean-up runs while the handle still resolves to a peer, because PeerIDReset
        // looks the peer up through PeerInst. Every object in the peer-ID list loses the ID it
        // holds for this peer.
        m_ClassPeer.SendSyncReport(uObject, 0, 0);
        if (uInst < m_ClassPeer.GetTableSize()) {
            for (OBJ_S* x = m_ObjPeerID.Head(); x; x = OBJ_PEERID_LIST::Next(x))
                PeerIDReset(x, uObject);
            m_ClassGroup.HelperPeerStatus(uObject, 0, 1);
        }
        GroupCacheDelete(uObject);
    }
    // The class callbacks above may have deleted the object themselves.
    if (ObjGet(uObject) != o)
        return;
    // An object of any class leaves the list of the group it is attached to.
    ObjDetach(o);
    // 3.
    if (m_Class[uClass].uObjCount)
        m_Class[uClass].uObjCount--;
    // Only after the callbacks does the record leave the display list, the name hash and the
    // peer-ID list.
    m_ObjDisp.Remove(o);
    m_ObjHash.Remove(&o->hash);
    m_ObjPeerID.Remove(o);
    // 4.
    ObjFreeUnits(o);
    // 5.
    ObjFreeIDs(o);
    // The record is reset with class 0xFFFF, so from here on ObjGet refuses the freed handle.
    o->uIDMode = 3;
    o->pProc = nullptr;
    o->name.clear();
    o->uClass = 0xFFFF;
    o->uGroup = 0;
    o->uDispBits = 0;
    o->uOption0 = o->uOption1 = 0;
    o->uInst = 0xFFFFFFFF;
    o->node.lpPrev = o->node.lpNext = nullptr;
    o->node.lpList = nullptr;
    m_ObjTable.Free(o);
}

// Asking for the current group returns 1 with no work done, and uGroup 0 only detaches. When the
// group is refused, 0 is returned and nothing changes.
u32 CQVNode::ObjSetGroupProc(u32 uObject, u32 uGroup)
{
    OBJ_S* o = ObjGet(uObject);
    if (!o)
        return 0;
    if (o->uGroup == uGroup)
        return 1;
    u32 uGroupClass = 0, uGroupInst = 0;
    if (uGroup && ObjGroupCheck(uGroup, o->uClass, &uGroupClass, &uGroupInst) != 1)
        return 0;
    u32 uOld = o->uGroup;
    ObjDetach(o);
    // The object's units are released on every change of group.
    ObjFreeUnits(o);
    o->uGroup = uGroup;
    if (uGroup) {
        // A group-class object tells its class about the new group before it is attached.
        if (o->uClass == QV_CLASS_GROUP)
            m_ClassGroup.SetGroup(o->uInst, uGroup);
        if (!ObjAttach(o, uGroupClass, uGroupInst))
            o->uGroup = uOld;   // stays detached from both
    }
    // Still 1 when the attach fails.
    return 1;
}

u32 CQVNode::ObjSyncProc(u32 uObject, u32 uPeer, u32 uStart)
{
    OBJ_S* o = ObjGet(uObject);
    if (!o)
        return 0;
    // On a start, the reference is the object itself for a peer and uPeer otherwise; the ID stored
    // for it is dropped. A non-peer then sends a sync report, and a peer forces a sync of its own
    // instance.
    if (uStart) {
        u32 uRef = o->uClass == QV_CLASS_PEER ? uObject : uPeer;
        if (ObjGet(uRef))
            PeerIDReset(o, uRef);
        if (o->uClass != QV_CLASS_PEER)
            return m_ClassPeer.SendSyncReport(uObject, uPeer, uStart);
        return m_ClassPeer.ForceSync(o->uInst);
    }
    // On a stop, the report goes out with start 0. Only if that succeeds and the object survived
    // is its ID for uPeer cleared and announced as PEER_ID with value 0.
    u32 uRes = m_ClassPeer.SendSyncReport(uObject, uPeer, 0);
    if (uRes && ObjGet(uObject) == o) {
        PeerIDReset(o, uPeer);
        m_ClassProc.ObjNotify(uObject, QV_NOTIFY_PEER_ID, uPeer, 0);
    }
    return uRes;
}

// Peer-ID lists.

u32 CQVNode::PeerIDSet(OBJ_S* o, u32 uPeer, u32 uRemoteID)
{
    u32 uPeerInst = 0;
    u32 uPeers = m_ClassPeer.GetTableSize();
    // uPeer must be a live peer whose instance fits the peer table; otherwise nothing is stored.
    if (!uPeer || !PeerInst(uPeer, &uPeerInst) || uPeerInst >= uPeers)
        return 0;
    u32* e = nullptr;
    if (o->uIDMode == 0) {
        // Mode 0 holds only the peer's own ID, so uPeer must be this very record (the same table
        // index).
        if (qvHandleIndex(uPeer) != m_ObjTable.IndexOf(o))
            return 0;
        e = o->aOne;
    } else if (o->uIDMode == 1) {
        u32* lpFree = nullptr;
        // The scan stops at the entry already bound to uPeer and remembers the first free one
        // (peer word 0) along the way.
        for (u32 i = 0; i < o->uListLen && !e; i++) {
            u32* x = o->pIDs + i * kListWords;
            if (x[2] == uPeer)
                e = x;
            else if (!x[2] && !lpFree)
                lpFree = x;
        }
        if (!e && lpFree) {
            e = lpFree;
            e[2] = uPeer;
        }
        if (!e) {
            // The list ran full: one slot per peer-table entry from now on.
            u32* a = new (std::nothrow) u32[uPeers * kArrayWords]();
            if (!a)
                return 0;
            // Migration puts each bound entry into the slot of its peer's instance and drops
            // entries whose peer is gone. Example: 32 entries full, a table of 40, a new peer of
            // instance 35 gives an array of 80 words with e at word 70.
            for (u32 i = 0; i < o->uListLen; i++) {
                u32* x = o->pIDs + i * kListWords;
                u32 uInst = 0;
                if (x[2] && PeerInst(x[2], &uInst) && uInst < uPeers) {
                    a[uInst * kArrayWords] = x[0];
                    a[uInst * kArrayWords + 1] = x[1];
                }
            }
            delete[] o->pIDs;
            o->pIDs = a;
            o->uIDMode = 2;
            // Both modes are on the peer-ID list, so the list membership stays as it is.
            o->uListLen = 0;
            e = a + uPeerInst * kArrayWords;
        }
    } else if (o->uIDMode == 2) {
        e = o->pIDs + uPeerInst * kArrayWords;
    } else {
        return 0;
    }
    // Returns 1 when the ID differs or the known bit (flag bit 0) was clear. Storing ID 7 twice
    // returns 1 and then 0, and storing 0 into a fresh entry still returns 1.
    u32 uRet = (e[0] != uRemoteID || !(e[1] & 1)) ? 1 : 0;
    e[0] = uRemoteID;
    e[1] |= 1;
    qvLogOut(3, "Node: ObjPeerListSetObjID: sObject=%s, uPeer=%u, uObjPeer=%u, uIDMode=%u, uRet=%u",
             o->name.c_str(), uPeer, uRemoteID, o->uIDMode, uRet);
    return uRet;
}

u32 CQVNode::PeerIDGet(const OBJ_S* o, u32 uPeer) const
{
    u32 uPeerInst = 0;
    // Returns 0 for an invalid peer, an unbound entry and a stored ID of 0 alike.
    if (!uPeer || !PeerInst(uPeer, &uPeerInst) || uPeerInst >= m_ClassPeer.GetTableSize())
        return 0;
    if (o->uIDMode == 0)
        return qvHandleIndex(uPeer) == m_ObjTable.IndexOf(o) ? o->aOne[0] : 0;
    if (o->uIDMode == 1) {
        for (u32 i = 0; i < o->uListLen; i++)
            if (o->pIDs[i * kListWords + 2] == uPeer)
                return o->pIDs[i * kListWords];
        return 0;
    }
    if (o->uIDMode == 2)
        return o->pIDs[uPeerInst * kArrayWords];
    return 0;
}

u32 CQVNode::PeerIDReset(OBJ_S* o, u32 uPeer)
{
    // Returns 1 only when a nonzero ID or flag was cleared. A mode-1 entry keeps its peer word, so
    // the slot stays reserved for that peer.
    u32 uPeerInst = 0;
    if (!uPeer || !PeerInst(uPeer, &uPeerInst) || uPeerInst >= m_ClassPeer.GetTableSize())
        return 0;
    u32* e = nullptr;
    if (o->uIDMode == 0) {
        if (qvHandleIndex(uPeer) == m_ObjTable.IndexOf(o))
            e = o->aOne;
    } else if (o->uIDMode == 1) {
        for (u32 i = 0; i < o->uListLen && !e; i++)
            if (o->pIDs[i * kListWords + 2] == uPeer)
                e = o->pIDs + i * kListWords;
    } else if (o->uIDMode == 2) {
        e = o->pIDs + uPeerInst * kArrayWords;
    }
    if (!e || (!e[0] && !e[1]))
        return 0;
    e[0] = e[1] = 0;
    return 1;
}

// Group cache.

void CQVNode::GroupCacheAdd(u32 uObject, const char* lpszName)
{
    u32 uHash = qvNameHash(lpszName);
    // Duplicates are judged by object and peer name together.
    for (QV_HASH_LINK_S* l = m_GCacheHash.First(uHash); l; l = l->pNext) {
        GCACHE_S* g = static_cast<GCACHE_S*>(l->pOwner);
        if (g->uObject == uObject && g->name == lpszName)
            return;   // one entry per object and peer name is enough
    }
    // The cache is capped at the object-table count times QV_NODE_GCACHE_PER_OBJ; past that,
    // entries are dropped without notice.
    if (m_GCache.Count() >= m_ObjTable.Count() * QV_NODE_GCACHE_PER_OBJ)
        return;
    GCACHE_S* g = new (std::nothrow) GCACHE_S();
    if (!g)
        return;
    if (!g->name.assign(lpszName) || !m_GCacheHash.Add(&g->hash, g, uHash)) {
        delete g;
        return;
    }
    g->uObject = uObject;
    m_GCache.PushTail(g);
    qvPrintf("CQVNode::GroupCacheAdd: uObjAttach=%u, lpszGrpName=%s", uObject, lpszName);
}

void CQVNode::GroupCacheReuse(u32 uPeerInst, u32 uPeer, const char* lpszName)
{
    qvPrintf("CQVNode::GroupCacheReuse: lpszGrpName=%s", lpszName);
    u32 uHash = qvNameHash(lpszName);
    // Every entry under the new peer's name is tried. Reused entries stay in the cache until
    // GroupCacheDelete runs for their object.
    for (QV_HASH_LINK_S* l = m_GCacheHash.First(uHash); l; l = l->pNext) {
        GCACHE_S* g = static_cast<GCACHE_S*>(l->pOwner);
        if (!(g->name == lpszName))
            continue;
        OBJ_S* o = ObjGet(g->uObject);
        // An object that meanwhile found another group keeps it.
        if (!o || o->uGroup || o->node.lpList)
            continue;
        // uPeer is the new peer's handle, and uPeerInst its instance for the attach.
        o->uGroup = uPeer;
        if (o->uClass == QV_CLASS_GROUP)
            m_ClassGroup.SetGroup(o->uInst, uPeer);
        if (!m_ClassPeer.AttachObj(uPeerInst, &o->node))
            o->uGroup = 0;
        qvPrintf("CQVNode::GroupCacheReuse: uObjAttach=%u", g->uObject);
    }
}

void CQVNode::GroupCacheDelete(u32 uObject)
{
    // The next entry is read before the current one is deleted. Only entries keyed by this object
    // go, not entries naming it as a peer.
    GCACHE_S* g = m_GCache.Head();
    while (g) {
        GCACHE_S* n = CQVList<GCACHE_S>::Next(g);
        if (g->uObject == uObject) {
            m_GCache.Remove(g);
            m_GCacheHash.Remove(&g->hash);
            delete g;
        }
        g = n;
    }
}

void CQVNode::GroupCacheClean()
{
    // Each entry leaves the hash before it is freed; the hash is then cleaned as a whole.
    while (GCACHE_S* g = m_GCache.PopHead()) {
        m_GCacheHash.Remove(&g->hash);
        delete g;
    }
    m_GCacheHash.Clean();
}

// Class services on objects.

u32 CQVNodeClassProc::ObjAdd(const char* lpszName, u32 uClass, u32 uGroup, u32 uFlags, IQVNodeProc* lpProc)
{
    return m_pNode->ObjAddProc(lpszName, uClass, uGroup, uFlags, lpProc);
}

void CQVNodeClassProc::ObjDelete(u32 uObject)
{
    m_pNode->ObjDeleteProc(uObject);
}

u32 CQVNodeClassProc::ObjSync(u32 uObject, u32 uPeer, u32 uStart)
{
    return m_pNode->ObjSyncProc(uObject, uPeer, uStart);
}

bool CQVNodeClassProc::ObjIsValid(u32 uObject)
{
    return m_pNode->ObjGet(uObject) != nullptr;
}

u32 CQVNodeClassProc::ObjGetID(const char* lpszName)
{
    // An empty name or an empty hash returns 0 without a lookup.
    if (!lpszName || !lpszName[0] || !m_pNode->m_ObjHash.m_uCount)
        return 0;
    CQVNode::OBJ_S* o = m_pNode->m_ObjHash.Find<CQVNode::OBJ_S>(
        qvNameHash(lpszName), [&](CQVNode::OBJ_S* x) { return x->name == lpszName; });
    return o ? m_pNode->ObjHandle(o) : 0;
}

bool CQVNodeClassProc::ObjGetName(u32 uObject, char* lpszBuf, u32 uSize)
{
    CQVNode::OBJ_S* o = m_pNode->ObjGet(uObject);
    // The buffer must hold the terminator too: a 5-character name needs uSize of at least 6.
    if (!o || !lpszBuf || uSize <= o->name.length())
        return false;
    std::memcpy(lpszBuf, o->name.c_str(), o->name.length() + 1);
    return true;
}

bool CQVNodeClassProc::ObjGetSync(u32 uObject, u32 uPeer, u32* lpuKnown)
{
    CQVNode::OBJ_S* o = m_pNode->ObjGet(uObject);
    if (!o)
        return false;
    // A uPeer of 0 on a peer object means the peer itself.
    if (!uPeer && o->uClass == QV_CLASS_PEER)
        uPeer = uObject;
    u32 uInst = 0;
    if (!m_pNode->PeerInst(uPeer, &uInst))
        return false;
    // An instance beyond the peer table reports as known (1); otherwise the object is known when a
    // nonzero ID is stored for that peer.
    u32 uKnown = uInst >= m_pNode->m_ClassPeer.GetTableSize() ? 1 : (m_pNode->PeerIDGet(o, uPeer) ? 1 : 0);
    if (lpuKnown)
        *lpuKnown = uKnown;
    return true;
}

bool CQVNodeClassProc::ObjGetInfo(u32 uObject, u32* lpuClass, u32* lpuGroup, u32* lpuInst, u32* lpuFirstUnit)
{
    CQVNode::OBJ_S* o = m_pNode->ObjGet(uObject);
    if (!o)
        return false;
    if (lpuClass)
        *lpuClass = o->uClass;
    if (lpuGroup)
        *lpuGroup = o->uGroup;
    if (lpuInst)
        *lpuInst = o->uInst;
    if (lpuFirstUnit)
        *lpuFirstUnit = o->units.Head() ? m_pNode->m_MCast.Handle(o->units.Head()) : 0;
    return true;
}

bool CQVNodeClassProc::ObjSetOption(u32 uObject, u32 uItem, u32 uValue)
{
    CQVNode::OBJ_S* o = m_pNode->ObjGet(uObject);
    // Only items 0 and 1 exist; ObjAddProc sets item 0 to the add flags and item 1 to 0.
    if (!o || uItem > 1)
        return false;
    (uItem ? o->uOption1 : o->uOption0) = uValue;
    return true;
}

bool CQVNodeClassProc::ObjGetOption(u32 uObject, u32 uItem, u32* lpuValue)
{
    CQVNode::OBJ_S* o = m_pNode->ObjGet(uObject);
    if (!o || uItem > 1)
        return false;
    if (lpuValue)
        *lpuValue = uItem ? o->uOption1 : o->uOption0;
    return true;
}

bool CQVNodeClassProc::ObjSetObjIDModePart(u32 uObject)
{
    CQVNode::OBJ_S* o = m_pNode->ObjGet(uObject);
    if (!o)
        return false;
    // Only peer objects are switched; objects of other classes, and peers already in mode 1, are
    // reported as done.
    if (o->uClass != QV_CLASS_PEER || o->uIDMode == 1)
        return true;
    u32 uPeers = m_pNode->m_ClassPeer.GetTableSize();
    u32 n = uPeers < kListMax ? uPeers : kListMax;
    u32* l = new (std::nothrow) u32[n * kListWords]();
    if (!l)
        return false;
    // The IDs stored in the old mode are discarded, not moved into the new list.
    m_pNode->ObjFreeIDs(o);
    o->pIDs = l;
    o->uListLen = (u16)n;
    o->uIDMode = 1;
    m_pNode->m_ObjPeerID.PushTail(o);
    return true;
}

u32 CQVNodeClassProc::ObjGetObjIDByPeer(u32 uObject, u32 uPeer)
{
    CQVNode::OBJ_S* o = m_pNode->ObjGet(uObject);
    return o ? m_pNode->PeerIDGet(o, uPeer) : 0;
}

u32 CQVNodeClassProc::ObjSetName(u32 uObject, const char* lpszName)
{
    CQVNode::OBJ_S* o = m_pNode->ObjGet(uObject);
    if (!o || !lpszName || !lpszName[0])
        return 0;
    // The new string is built first, so a failed assign leaves the old name and its hash entry in
    // place.
    QV_STRING s;
    if (!s.assign(lpszName))
        return 0;
    m_pNode->m_ObjHash.Remove(&o->hash);
    o->name = std::move(s);
    m_pNode->m_ObjHash.Add(&o->hash, o, qvNameHash(lpszName));
    return 1;
}

u32 CQVNodeClassProc::ObjGetByNode(const QV_NODE_S* lpNode)
{
    // Maps a node pointer back to its record by its offset from the first record's node. The
    // offset must be a whole multiple of the record size: 3 records' worth gives index 3.
    CQVNode::OBJ_S* first = m_pNode->m_ObjTable.At(0);
    if (!lpNode || !first)
        return 0;
    const char* p = reinterpret_cast<const char*>(lpNode);
    const char* b = reinterpret_cast<const char*>(&first->node);
    if (p < b)
        return 0;
    size_t d = (size_t)(p - b);
    if (d % sizeof(CQVNode::OBJ_S))
        return 0;
    size_t uIndex = d / sizeof(CQVNode::OBJ_S);
    CQVNode::OBJ_S* o = m_pNode->m_ObjTable.At((u32)uIndex);
    if (!o || o->uClass >= QV_CLASS_MAX)
        return 0;
    return m_pNode->ObjHandle(o);
}

u32 CQVNodeClassProc::ObjDetachGroup(QV_NODE_S* lpNode)
{
    CQVNode::OBJ_S* o = m_pNode->ObjGet(ObjGetByNode(lpNode));
    if (!o)
        return 0;
    // Clears the group and every stored peer ID, but does not unlink the node from any list.
    o->uGroup = 0;
    if (o->uIDMode == 0)
        o->aOne[0] = o->aOne[1] = 0;
    else if (o->uIDMode == 1)
        std::memset(o->pIDs, 0, o->uListLen * kListWords * sizeof(u32));
    else if (o->uIDMode == 2)
        std::memset(o->pIDs, 0, m_pNode->m_ClassPeer.GetTableSize() * kArrayWords * sizeof(u32));
    return 1;
}

u32 CQVNodeClassProc::ObjSetPeerID(u32 uObject, u32 uRemoteID, u32 uPeer)
{
    CQVNode::OBJ_S* o = m_pNode->ObjGet(uObject);
    if (!o)
        return 0;
    // PeerIDSet's change flag decides the return value and whether PEER_ID is announced, with
    // value 1 for a nonzero ID and 0 otherwise.
    u32 uChanged = m_pNode->PeerIDSet(o, uPeer, uRemoteID);
    // Only a change is announced: the announcement of a peer's own ID sets off a round of
    // sync reports, which must not repeat for an ID that was already known.
    if (uChanged)
        ObjNotify(uObject, QV_NOTIFY_PEER_ID, uPeer, uRemoteID ? 1 : 0);
    return uChanged;
}

u32 CQVNodeClassProc::ObjResetPeerID(u32 uObject, u32 uPeer)
{
    CQVNode::OBJ_S* o = m_pNode->ObjGet(uObject);
    if (!o)
        return 0;
    // Only a reset that actually cleared something is announced, with value 0.
    u32 uChanged = m_pNode->PeerIDReset(o, uPeer);
    if (uChanged)
        ObjNotify(uObject, QV_NOTIFY_PEER_ID, uPeer, 0);
    return uChanged;
}

u32 CQVNodeClassProc::PeerCleanID(u32 uPeer, u32 uRemoteID)
{
    u32 uInst = 0;
    if (!m_pNode->PeerInst(uPeer, &uInst))
        return 0;
    // ID 0 is what every object without an ID reports: it names no object.
    if (uInst >= m_pNode->m_ClassPeer.GetTableSize() || !uRemoteID)
        return 1;
    // Only the first live object holding this ID for the peer is cleared and re-reported with
    // start 1. The result is 1 whenever the peer is valid, whether or not a match was found.
    for (CQVNode::OBJ_S* o = m_pNode->m_ObjLive.Head(); o; o = CQVNode::OBJ_LIST::Next(o)) {
        if (m_pNode->PeerIDGet(o, uPeer) != uRemoteID)
            continue;
        u32 uObject = m_pNode->ObjHandle(o);
        m_pNode->PeerIDReset(o, uPeer);
        m_pNode->m_ClassPeer.SendSyncReport(uObject, uPeer, 1);
        qvLogOut(2, "Node: PeerCleanID: sObj=%s, uObjLocal=%u, uObjPeer=%u, uPeer=%u", o->name.c_str(), uObject,
                 uRemoteID, uPeer);
        break;
    }
    return 1;
}

u32 CQVNodeClassProc::ObjMemberChange(QV_NODE_S*)
{
    // Units whose peers follow the group's members would be refreshed here; their peer list is
    // taken when they are allocated, so there is nothing to update.
    return 1;
}

u32 CQVNodeClassProc::ObjSetMaster(QV_NODE_S* lpNode, u32 uValue)
{
    u32 uObject = ObjGetByNode(lpNode);
    // Returns 1 only when the node maps to an object and the MASTER notification reports success.
    return uObject ? (ObjNotify(uObject, QV_NOTIFY_MASTER, uValue, 0) ? 1 : 0) : 0;
}
