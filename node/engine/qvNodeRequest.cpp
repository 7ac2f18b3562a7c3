// Requests and replies between an object's class and the owner: handle records handed to the
// dispatch thread's handle pass, request results for OnExtReply, and request time-outs.
#include <cstring>
#include <new>

#include "qvLog.h"
#include "qvNode.h"

namespace {

// Growth step HndFill passes to qvByteBufAlloc when a handle record's data buffer must be
// enlarged.
const u32 kHndStep = 256;
// Cached time-out records are freed after this many idle node seconds.
const u32 kTmoCacheAge = 299;
// Request result records in existence at most.
const u32 kResultMax = 65536;

}  // namespace

// Reuses a freed record first. A new record is made only while m_uHndCount, which counts every
// record in existence whether free or pending, is below m_uHndMax. Returns nullptr at that cap or
// when allocation fails.
CQVNode::HND_S* CQVNode::HndTake()
{
    std::lock_guard<std::mutex> lk(m_HndMutex);
    HND_S* h = m_HndFree.PopHead();
    if (h)
        return h;
    if (m_uHndCount >= m_uHndMax)
        return nullptr;
    h = new (std::nothrow) HND_S();
    if (!h)
        return nullptr;
    // A new record starts with no buffer, zero capacity and zero size, so the first HndFill
    // allocates from nothing.
    std::memset(static_cast<void*>(h), 0, sizeof(*h));
    m_uHndCount++;
    return h;
}

// Puts the record back on the free list without lowering m_uHndCount, because the record still
// exists and HndTake reuses it.
void CQVNode::HndGive(HND_S* h)
{
    std::lock_guard<std::mutex> lk(m_HndMutex);
    // Only a buffer larger than QV_NODE_HND_KEEP is freed, so one large request does not keep its
    // memory on the free list. Smaller buffers stay for the next HndFill.
    if (h->uCap > QV_NODE_HND_KEEP) {
        qvByteBufFree(&h->pData);
        h->uCap = 0;
    }
    h->uSize = 0;
    m_HndFree.PushTail(h);
}

// Copies the data with a terminating zero into the record (which is on no list, so this runs
// outside the handle mutex).
u32 CQVNode::HndFill(HND_S* h, const void* lpData, u32 uSize, u32 uTextOnly)
{
    // One byte more than the data is needed for the terminating zero. Both callers have already
    // limited uSize to QV_NODE_HND_DATA_MAX. On failure the caller gives the record back.
    if (!qvByteBufAlloc(&h->pData, &h->uCap, uSize + 1, kHndStep, 0))
        return 0;
    if (uSize)
        std::memcpy(h->pData, lpData, uSize);
    h->pData[uSize] = 0;
    // With uTextOnly the size is recorded as 0, so the data travels only as the zero-terminated
    // text.
    h->uSize = uTextOnly ? 0 : uSize;
    return 1;
}

// Queues a request result for the dispatch thread's result pass and raises QV_NODE_DISP_RESULT.
// Returns 0 when the cap is reached or allocation fails. Unlike the handle records, no mutex is
// taken here.
u32 CQVNode::HndResultAdd(u32 uObject, u32 uHandle, u32 uError)
{
    RES_S* r = m_ResFree.PopHead();
    if (!r) {
        // A new record is made only when m_ResFree is empty, so the queue count is then the total
        // in existence. With 65536 queued and none free, the result is dropped and 0 returned.
        if (m_ResQue.Count() >= kResultMax)
            return 0;
        r = new (std::nothrow) RES_S();
        if (!r)
            return 0;
    }
    r->uObject = uObject;
    r->uError = uError;
    r->uHandle = uHandle;
    m_ResQue.PushTail(r);
    DispRaise(QV_NODE_DISP_RESULT);
    return 1;
}

// Starts the time-out of a request that went out with handle uHandle. A pair already pending
// returns 1 and keeps its original stamp, so its clock is not restarted.
u32 CQVNode::HndResTimeoutAdd(u32 uObject, u32 uHandle)
{
    // The hash is only the sum, so (1, 2) and (2, 1) share a bucket; the lambda compares both
    // fields to tell them apart.
    u32 uHash = uObject + uHandle;
    TMO_S* t = m_TmoHash.Find<TMO_S>(uHash, [&](TMO_S* x) {
        return x->uObject == uObject && x->uHandle == uHandle;
    });
    if (t)
        return 1;
    // A cached record is reused before a new one is made. A new one is refused once the pending
    // records equal the number of multicast units.
    t = m_TmoCache.PopHead();
    if (!t) {
        // One record per multicast unit at most is ever pending.
        if (m_TmoPend.Count() >= m_MCast.Count())
            return 0;
        t = new (std::nothrow) TMO_S();
        if (!t)
            return 0;
    }
    t->uObject = uObject;
    t->uHandle = uHandle;
    // The time-out counts from this node second. TmoPass compares its age with uRequestTimeout.
    t->uStamp = m_uSecond.load();
    m_TmoPend.PushTail(t);
    m_TmoHash.Add(&t->hash, t, uHash);
    return 1;
}

// Called when the answer arrives in time. The record leaves the hash and the pending list and goes
// to the cache.
void CQVNode::HndResTimeoutRemove(u32 uObject, u32 uHandle)
{
    TMO_S* t = m_TmoHash.Find<TMO_S>(uObject + uHandle, [&](TMO_S* x) {
        return x->uObject == uObject && x->uHandle == uHandle;
    });
    if (!t)
        return;
    m_TmoHash.Remove(&t->hash);
    m_TmoPend.Remove(t);
    // The stamp is reset so that the cache age TmoPass checks counts from the moment the record
    // became idle.
    t->uStamp = m_uSecond.load();
    m_TmoCache.PushTail(t);
}

// Runs at most once per node second and does nothing while uRequestTimeout is 0. Idle cached
// records are freed only in a second with nothing pending; otherwise the pass only expires pending
// requests.
void CQVNode::TmoPass()
{
    u32 uNow = m_uSecond.load();
    if (m_uTmoSecond == uNow)
        return;
    m_uTmoSecond = uNow;
    if (!m_Cfg.uRequestTimeout)
        return;
    if (m_TmoPend.Empty()) {
        TMO_S* t = m_TmoCache.Head();
        while (t) {
            TMO_S* n = CQVList<TMO_S>::Next(t);
            // Unsigned subtraction keeps the age right across a wrap of the second counter. Stamp
            // 100 at second 400 gives 300 > 299, so the record is freed; at 399 it is kept.
            if (uNow - t->uStamp > kTmoCacheAge) {
                m_TmoCache.Remove(t);
                delete t;
            }
            t = n;
        }
        return;
    }
    // The expired ones leave the table first: the class's OnExtReply may answer others.
    CQVList<TMO_S> expired;
    TMO_S* t = m_TmoPend.Head();
    while (t) {
        TMO_S* n = CQVList<TMO_S>::Next(t);
        // With uRequestTimeout 30 and stamp 100, the request expires in the pass of second 130.
        if (uNow - t->uStamp >= m_Cfg.uRequestTimeout) {
            m_TmoPend.Remove(t);
            m_TmoHash.Remove(&t->hash);
            expired.PushTail(t);
        }
        t = n;
    }
    // Each expired record is already cached before its callback runs, so an OnExtReply that adds
    // or removes time-outs finds the lists consistent. An object with no class gets no callback,
    // and its record is only cached.
    while (TMO_S* x = expired.PopHead()) {
        u32 uObject = x->uObject, uHandle = x->uHandle;
        x->uStamp = uNow;
        m_TmoCache.PushTail(x);
        OBJ_S* o = ObjGet(uObject);
        if (IQVClass* c = ObjClass(o))
            c->OnExtReply(o->uInst, QV_NODE_ERR_TIMEOUT, nullptr, 0, uHandle);
    }
}

// Frees every handle, result and time-out record. The handle lists and their counters are cleared
// under m_HndMutex. Each time-out record leaves the hash before it is deleted, and the hash is
// cleaned last.
void CQVNode::HndClean()
{
    {
        std::lock_guard<std::mutex> lk(m_HndMutex);
        for (CQVList<HND_S>* l : {&m_HndFree, &m_HndPend})
            while (HND_S* h = l->PopHead()) {
                qvByteBufFree(&h->pData);
                delete h;
            }
        m_uHndCount = 0;
        m_uHndPend = 0;
    }
    for (CQVList<RES_S>* l : {&m_ResQue, &m_ResFree})
        while (RES_S* r = l->PopHead())
            delete r;
    qvLogOut(3, "Node: clean, Free handle result");
    for (CQVList<TMO_S>* l : {&m_TmoPend, &m_TmoCache})
        while (TMO_S* t = l->PopHead()) {
            m_TmoHash.Remove(&t->hash);
            delete t;
        }
    m_TmoHash.Clean();
}

// Passes a synchronous request to the object's class. Returns QV_NODE_ERR_NO_OBJECT when the
// object or its class is missing.
int CQVNodeClassProc::ObjRequest(u32 uObject, u32 uMethod, const void* lpData, u32 uSize, u32 uParam)
{
    CQVNode::OBJ_S* o = m_pNode->ObjGet(uObject);
    IQVClass* c = m_pNode->ObjClass(o);
    if (!c)
        return QV_NODE_ERR_NO_OBJECT;
    return c->OnRequest(o->uInst, uMethod, lpData, uSize, uParam);
}

// Returns 1 when the request was accepted and 0 when refused. An object with its own pProc answers
// on this thread; otherwise the request is copied into a handle record for the dispatch thread's
// handle pass.
int CQVNodeClassProc::ObjExtRequest(u32 uObject, u32 uMethod, const void* lpData, u32 uSize, u32 uHandle,
                                    u32 uParam, u32 uTextOnly)
{
    CQVNode& n = *m_pNode;
    CQVNode::OBJ_S* o = n.ObjGet(uObject);
    // Null data is allowed only with size 0.
    if ((!lpData && uSize) || !o)
        return 0;
    if (uSize > QV_NODE_HND_DATA_MAX) {
        qvLogOut(0, "Node: ObjExtRequest: Data too large, uObject=%u, uMethod=%u, uSize=%u", uObject, uMethod, uSize);
        return 0;
    }
    // A server short of handle records keeps the last quarter for the login methods of the
    // peer class's own object.
    if (n.m_uSide) {
        u32 uPend = 0;
        {
            std::lock_guard<std::mutex> lk(n.m_HndMutex);
            uPend = n.m_uHndPend;
        }
        // With m_uHndMax 1000 and 800 pending, uFree is 200 and 200 * 4 < 1000, so only the listed
        // methods of the peer class's object pass. With 800 or fewer free nothing is held back.
        // Pending at or above the maximum gives 0 free.
        u32 uFree = n.m_uHndMax > uPend ? n.m_uHndMax - uPend : 0;
        if (uFree * 4 < n.m_uHndMax &&
            !(uObject == n.m_ClassPeer.GetSelf() &&
              (uMethod == 32 || uMethod == 33 || uMethod == 43 || uMethod == 44)))
            return 0;
    }
    if (o->pProc) {
        // A result is queued only for r >= 0 and a non-zero handle. For r = -1 nothing is queued
        // and 1 is returned; for r = 0 result 0 is queued and 1 returned; for r = 5 result 5 is
        // queued and 0 returned.
        int r = o->pProc->OnExtRequest(uObject, uMethod, lpData, uSize, uHandle, uParam);
        if (r >= 0 && uHandle)
            n.HndResultAdd(uObject, uHandle, (u32)r);
        return r <= 0 ? 1 : 0;
    }
    // The record is filled outside the mutex, since it is on no list until it is pushed below.
    CQVNode::HND_S* h = n.HndTake();
    if (!h) {
        qvLogOut(0, "Node: ObjExtRequest: No free handle unit, uObject=%u, uMethod=%u, uHandle=%u", uObject, uMethod,
                 uHandle);
        return 0;
    }
    if (!n.HndFill(h, lpData, uSize, uTextOnly)) {
        qvLogOut(0, "Node: ObjExtRequest: ReAlloc data failed");
        n.HndGive(h);
        return 0;
    }
    h->uKind = CQVNode::HND_REQUEST;
    h->uObject = uObject;
    h->uValue = uMethod;
    h->uHandle = uHandle;
    h->uParam = uParam;
    {
        std::lock_guard<std::mutex> lk(n.m_HndMutex);
        // Pushing and counting under the same mutex keeps m_uHndPend consistent for the reserve
        // check in ObjExtRequest.
        n.m_HndPend.PushTail(h);
        n.m_uHndPend++;
    }
    // Raised after the push so that the handle pass finds the record.
    n.DispRaise(QV_NODE_DISP_HANDLE);
    return 1;
}

// Delivers an answer to an application request. An object with pProc gets it at once, with size 0
// for text-only data as HndFill records it. Otherwise it is queued as an HND_REPLY record that
// carries the error in uValue and no handle.
int CQVNodeClassProc::ObjReply(u32 uObject, u32 uError, const void* lpData, u32 uSize, u32 uParam, u32 uTextOnly)
{
    CQVNode& n = *m_pNode;
    CQVNode::OBJ_S* o = n.ObjGet(uObject);
    if ((!lpData && uSize) || !o)
        return 0;
    if (uSize > QV_NODE_HND_DATA_MAX) {
        qvLogOut(0, "Node: ObjReply: Data too large, uObject=%u, uErrCode=%u, uSize=%u", uObject, uError, uSize);
        return 0;
    }
    if (o->pProc) {
        o->pProc->OnReply(uObject, uError, lpData, uTextOnly ? 0 : uSize, uParam);
        return 1;
    }
    CQVNode::HND_S* h = n.HndTake();
    if (!h) {
        qvLogOut(0, "Node: ObjReply: No free handle unit, uObject=%u, uErrCode=%u, uParam=%u", uObject, uError, uParam);
        return 0;
    }
    if (!n.HndFill(h, lpData, uSize, uTextOnly)) {
        qvLogOut(0, "Node: ObjReply: ReAlloc data failed");
        n.HndGive(h);
        return 0;
    }
    h->uKind = CQVNode::HND_REPLY;
    h->uObject = uObject;
    h->uValue = uError;
    h->uHandle = 0;
    h->uParam = uParam;
    {
        std::lock_guard<std::mutex> lk(n.m_HndMutex);
        n.m_HndPend.PushTail(h);
        n.m_uHndPend++;
    }
    n.DispRaise(QV_NODE_DISP_HANDLE);
    return 1;
}

// The pending time-out is cleared before the class sees the answer, so a later TmoPass does not
// report a time-out for a handle that was already answered. This is done only when time-outs are
// configured and the handle is non-zero.
int CQVNodeClassProc::ObjExtReply(u32 uObject, u32 uError, const void* lpData, u32 uSize, u32 uHandle)
{
    CQVNode& n = *m_pNode;
    if (n.m_Cfg.uRequestTimeout && uHandle)
        n.HndResTimeoutRemove(uObject, uHandle);
    CQVNode::OBJ_S* o = n.ObjGet(uObject);
    IQVClass* c = n.ObjClass(o);
    if (!c)
        return QV_NODE_ERR_NO_OBJECT;
    return c->OnExtReply(o->uInst, uError, lpData, uSize, uHandle);
}

// Always returns 0 and leaves every output untouched.
int CQVNodeClassProc::ObjGetReply(u32, u32*, void*, u32*, u32)
{
    return 0;
}
