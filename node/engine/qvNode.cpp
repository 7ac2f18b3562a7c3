// The node object: construction, attachment of classes and extensions, Initialize, Clean,
// local addresses and the object operations of IQVNode (each under the node lock).
#include "qvNode.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "qvDomain.h"
#include "qvLog.h"
#include "qvSocketUti.h"
#include "qvSysNet.h"

namespace {

// Registered as the socket runtime's hook in the constructor: forwards a type to the node's socket
// layer and gives null when no node is passed.
void* NodeGetPriv(IQVNode* lpNode, u32 uType)
{
    return lpNode ? lpNode->GetSocketPrivate(uType) : nullptr;
}

// The configuration defaults of a node that was given no record.
void CfgDefault(QV_CFG_S& c)
{
    // Zeroing first leaves every field not set below at 0, including uRequestTimeout, uSockSide
    // and the client info text.
    std::memset(&c, 0, sizeof(c));
    c.uPeerMax = 256;
    c.uGroupMax = 32;
    c.uObjMax = 512;
    c.uMCastMax = 512;
    c.uHandleMax = 128;
    c.uNotifyMax = 256;
    c.uExtInstMax = 64;
    c.auQueueSize[0] = 64;
    c.auQueueSize[1] = 64;
    c.auQueueSize[2] = 256;
    c.auQueueSize[3] = 128;
    c.uClassOption = 1;
}

// A count takes effect only inside 1..0xFFFE (0 and larger values keep the default).
void CfgCount(u32& uDst, u32 uSrc)
{
    // Example: a record holding 0 for uPeerMax keeps 256, 1000 replaces it, and 0xFFFF keeps 256.
    // This keeps every count inside a u16, which Initialize later casts to.
    if (uSrc >= 1 && uSrc <= 0xFFFE)
        uDst = uSrc;
}

// Smallest power of two not below n, with 0x10000 as the ceiling. Example: n=300 doubles
// 1,2,...,256,512 and gives 512. n=512 gives 512, and n=0 or 1 gives 1.
u32 PowerOfTwoAtLeast(u32 n)
{
    u32 p = 1;
    while (p < n && p < 0x10000)
        p <<= 1;
    return p;
}

}  // namespace

IQVNode* qvNewNode()
{
    // The nothrow form gives null instead of throwing when allocation fails, so callers must test
    // the result.
    return new (std::nothrow) CQVNode();
}

CQVNode::CQVNode()
    : m_uExtEvtCount(0), m_uExtCloseCount(0), m_uTick(0), m_uPass(0), m_uSecond(1), m_uStamp(0), m_uManualTime(0),
      m_uNotifyCount(0), m_uNotifyMax(256), m_uHndCount(0), m_uHndPend(0), m_uHndMax(128), m_uTmoSecond(0), m_uDispBits(0),
      m_lpContext(nullptr), m_lpProc(nullptr), m_uInit(0), m_uSide(0), m_uThreadStarted(0), m_uNeedClean(0)
{
    CfgDefault(m_Cfg);
    std::memset(&m_Stat, 0, sizeof(m_Stat));
    // Seeds the C library's rand from the current time, once per node constructed.
    srand((unsigned)time(nullptr));
    m_Thread.SetTag("qvNodeDisp");
    // Wires each helper back to this node before any use: dispatch thread, socket owner, extension
    // and class service objects. The peer class gets the socket and class services, and the group
    // class gets the class services.
    m_Thread.m_pNode = this;
    m_Socket.Attach(this);
    m_ExtProc.m_pNode = this;
    m_ClassProc.m_pNode = this;
    m_ClassPeer.Attach(&m_Socket, &m_ClassProc);
    m_ClassGroup.Attach(&m_ClassProc);
    // The runtime reaches the upper layers only through these two hooks.
    qvSocketGetPrivSet(NodeGetPriv);
    qvParamCallbackProcSet(qvParamCallbackProc);
}

CQVNode::~CQVNode()
{
    // Only a node that went through Initialize and not yet through Clean is cleaned here.
    if (m_uNeedClean)
        Clean();
}

void CQVNode::Delete()
{
    // Clean clears m_uNeedClean, so the destructor run by delete does not clean a second time.
    Clean();
    delete this;
}

void* CQVNode::GetSocketPrivate(u32 uType)
{
    return m_Socket.GetSocketPrivate(uType);
}

u32 CQVNode::AttachExtend(IQVBase* lpExt, u32 uIndex, u32 uMaxInst)
{
    // Fails when the object is not an IQVExt, the index is outside the table, the instance limit
    // is outside 1..0xFFFE, or the slot is already taken. Only extensions attached before
    // Initialize get OnInitialize from it.
    IQVExt* p = dynamic_cast<IQVExt*>(lpExt);
    if (!p || uIndex >= QV_EXT_MAX || uMaxInst < 1 || uMaxInst > 0xFFFE || m_Ext[uIndex].p)
        return 0;
    m_Ext[uIndex].p = p;
    m_Ext[uIndex].uMax = (u16)uMaxInst;
    m_Ext[uIndex].uInit = 0;
    return 1;
}

u32 CQVNode::AttachExtDepend(u32 uIndex, u32 uDepIndex)
{
    // Both slots must already hold extensions. The dependency is recorded by the dependent
    // extension itself.
    if (uIndex >= QV_EXT_MAX || uDepIndex >= QV_EXT_MAX || !m_Ext[uIndex].p || !m_Ext[uDepIndex].p)
        return 0;
    return m_Ext[uIndex].p->AttachDepend(m_Ext[uDepIndex].p, uDepIndex) ? 1 : 0;
}

u32 CQVNode::AttachClass(IQVBase* lpClass, u32 uIndex, u32 uMaxObj)
{
    IQVClass* p = dynamic_cast<IQVClass*>(lpClass);
    // Same checks as AttachExtend. Initialize attaches the peer and group classes itself, so their
    // two indices must be left free for it.
    if (!p || uIndex >= QV_CLASS_MAX || uMaxObj < 1 || uMaxObj > 0xFFFE || m_Class[uIndex].p)
        return 0;
    m_Class[uIndex].p = p;
    m_Class[uIndex].uMax = (u16)uMaxObj;
    m_Class[uIndex].uInit = 0;
    m_Class[uIndex].uObjCount = 0;
    return 1;
}

u32 CQVNode::SetRelay(const tagQV_RELAY_INFO_S* lpList, u32 uCount)
{
    return m_Socket.SetRelay(lpList, uCount, 0);
}

u32 CQVNode::SetOption(u32 uItem, const char* lpszValue)
{
    // Item 0 sets the socket MDU from a decimal string, and a null or empty string passes 0. Item
    // 1 is accepted with no effect, and any other item fails.
    if (uItem == 0)
        return m_Socket.SetMDU(lpszValue && lpszValue[0] ? (u32)strtoul(lpszValue, nullptr, 10) : 0);
    if (uItem == 1)
        return 1;
    return 0;
}

u32 CQVNode::GetOption(u32, char*, u32)
{
    return 0;
}

u32 CQVNode::Initialize(void* lpContext, IQVNodeProc* lpProc, const QV_CFG_S* lpCfg)
{
    // 1. Context, owner and configuration.
    m_uNeedClean = 1;
    m_lpContext = lpContext;
    m_lpProc = lpProc;
    // With no record the constructor defaults stand. Counts pass through CfgCount, while the other
    // fields are copied as given.
    if (lpCfg) {
        std::memcpy(m_Cfg.szClientInfo, lpCfg->szClientInfo, sizeof(m_Cfg.szClientInfo));
        // The copied client info is forced to end in a terminator even if the caller's text filled
        // the buffer.
        m_Cfg.szClientInfo[sizeof(m_Cfg.szClientInfo) - 1] = 0;
        CfgCount(m_Cfg.uPeerMax, lpCfg->uPeerMax);
        CfgCount(m_Cfg.uGroupMax, lpCfg->uGroupMax);
        CfgCount(m_Cfg.uObjMax, lpCfg->uObjMax);
        CfgCount(m_Cfg.uMCastMax, lpCfg->uMCastMax);
        CfgCount(m_Cfg.uHandleMax, lpCfg->uHandleMax);
        CfgCount(m_Cfg.uNotifyMax, lpCfg->uNotifyMax);
        CfgCount(m_Cfg.uExtInstMax, lpCfg->uExtInstMax);
        for (u32 i = 0; i < 4; i++)
            CfgCount(m_Cfg.auQueueSize[i], lpCfg->auQueueSize[i]);
        std::memcpy(m_Cfg.auSockParam, lpCfg->auSockParam, sizeof(m_Cfg.auSockParam));
        m_Cfg.uSockSide = lpCfg->uSockSide;
        m_Cfg.uClassOption = lpCfg->uClassOption;
        m_Cfg.uNodeOption = lpCfg->uNodeOption;
        m_Cfg.uRequestTimeout = lpCfg->uRequestTimeout;
        // A non-zero time-out below 60 is raised to 60. Example: 30 becomes 60 and 90 stays 90,
        // while 0 stays 0 and leaves request time-outs off.
        if (m_Cfg.uRequestTimeout >= 1 && m_Cfg.uRequestTimeout <= 60)
            m_Cfg.uRequestTimeout = 60;
        m_Cfg.uSockProcParam = lpCfg->uSockProcParam;
        std::memcpy(m_Cfg.szReserve, lpCfg->szReserve, sizeof(m_Cfg.szReserve));
    }

    // 2. Data-collection client.
    if (!m_DataClt.Initialize(lpContext)) {
        qvLogOut(0, "Node: Initialize: Init data collect client failed!");
        // From here on a failing step calls Clean. Clean only undoes classes and extensions whose
        // uInit was set, so a partial start is unwound.
        Clean();
        return 0;
    }
    // 3. The two built-in classes.
    if (!AttachClass(&m_ClassPeer, QV_CLASS_PEER, m_Cfg.uPeerMax)) {
        qvLogOut(0, "Node: Initialize: Attach QV_CLASS_Peer failed!");
        Clean();
        return 0;
    }
    if (!AttachClass(&m_ClassGroup, QV_CLASS_GROUP, m_Cfg.uGroupMax)) {
        qvLogOut(0, "Node: Initialize: Attach QV_CLASS_Group failed!");
        Clean();
        return 0;
    }
    // 4. What the peer class needs before the socket layer starts.
    m_ClassPeer.SetClientInfo(m_Cfg.szClientInfo);
    // These go to the peer class before m_Socket.Initialize, matching the existing step comment.
    m_ClassPeer.SetSockSide(m_Cfg.uSockSide);
    m_ClassPeer.SetNodeOption(m_Cfg.uNodeOption);

    // 5. The socket layer.
    CQVSocket::CFG_S sc;
    std::memset(&sc, 0, sizeof(sc));
    // CfgCount kept uPeerMax at or below 0xFFFE, so the u16 cast cannot cut it.
    sc.uTableSize = (u16)m_Cfg.uPeerMax;
    // Any non-zero side becomes 1.
    sc.uSide = (u16)(m_Cfg.uSockSide ? 1 : 0);
    for (u32 i = 0; i < 4; i++) {
        sc.uSendQue[i] = (u16)m_Cfg.auQueueSize[i];
        // Receive queues are a quarter larger than send queues. Example: 64 gives 80 and 256 gives
        // 320. The largest allowed 0xFFFE would give 0x13FFD, which is clamped to 0xFFFF.
        u32 uRecv = m_Cfg.auQueueSize[i] + m_Cfg.auQueueSize[i] / 4;
        sc.uRecvQue[i] = (u16)(uRecv > 0xFFFF ? 0xFFFF : uRecv);
        sc.uInitWnd[i] = 0;
    }
    for (u32 i = 0; i < 6; i++)
        sc.uProcValue[i] = (u16)(m_Cfg.auSockParam[i] > 0xFFFE ? 0xFFFF : m_Cfg.auSockParam[i]);
    sc.uNodeOption = m_Cfg.uNodeOption;
    sc.uProcWord = m_Cfg.uSockProcParam;
    m_Socket.SetConfig(sc);
    if (!m_Socket.Initialize(lpContext)) {
        qvLogOut(0, "Node: Initialize: Initialize socket failed!");
        return 0;
    }

    // 6. Extension modules, 7. classes, in index order.
    for (u32 i = 0; i < QV_EXT_MAX; i++) {
        if (!m_Ext[i].p)
            continue;
        // Extensions start before classes, each in index order. uInit is set only after success,
        // which is what Clean tests.
        if (!m_Ext[i].p->OnInitialize(lpContext, &m_ExtProc, m_Ext[i].uMax)) {
            qvLogOut(0, "Node: Initialize: Initialize extend module failed! uInd=%u", i);
            Clean();
            return 0;
        }
        m_Ext[i].uInit = 1;
    }
    for (u32 i = 0; i < QV_CLASS_MAX; i++) {
        if (!m_Class[i].p)
            continue;
        // Each class gets the class services object, its object limit and the configured class
        // option. Its object count restarts at 0.
        if (!m_Class[i].p->OnInitialize(lpContext, &m_ClassProc, m_Class[i].uMax, m_Cfg.uClassOption)) {
            qvLogOut(0, "Node: Initialize: Initialize class module failed! uInd=%u", i);
            Clean();
            return 0;
        }
        m_Class[i].uObjCount = 0;
        m_Class[i].uInit = 1;
    }

    // 8. Tables.
    u32 uInstMax = m_Cfg.uExtInstMax < 64 ? 64 : m_Cfg.uExtInstMax;
    if (!m_ExtInst.Init(uInstMax)) {
        qvLogOut(0, "Node: Initialize: Alloc ext instance list failed!");
        Clean();
        return 0;
    }
    if (!m_ObjTable.Init(m_Cfg.uObjMax)) {
        qvLogOut(0, "Node: Initialize: Alloc object list failed!");
        Clean();
        return 0;
    }
    // Example: uObjMax 512 gives 512 hash buckets, and 600 gives 1024.
    if (!m_ObjHash.Init(PowerOfTwoAtLeast(m_Cfg.uObjMax))) {
        qvLogOut(0, "Node: Initialize: Alloc object hash table failed!");
        Clean();
        return 0;
    }
    if (!m_MCast.Init(m_Cfg.uMCastMax)) {
        qvLogOut(0, "Node: Initialize: Alloc mcast list failed!");
        Clean();
        return 0;
    }
    m_TmpUnits.clear();
    try {
        // The scratch list gets room for every multicast unit up front. The allocation failure
        // this could throw is turned into an ordinary failed Initialize.
        m_TmpUnits.reserve(m_Cfg.uMCastMax);
    } catch (...) {
        qvLogOut(0, "Node: Initialize: Alloc mcast list failed!");
        Clean();
        return 0;
    }
    if (!m_Waiter.Init(m_Cfg.uMCastMax)) {
        qvLogOut(0, "Node: Initialize: Alloc waiter list failed!");
        Clean();
        return 0;
    }
    // 64 buckets while time-outs are on; with time-outs off only answered records pass.
    if (!m_TmoHash.Init(m_Cfg.uRequestTimeout ? 64 : 2)) {
        qvLogOut(0, "Node: Initialize: Alloc handle timeout failed!");
        Clean();
        return 0;
    }
    if (!m_GCacheHash.Init(32)) {
        qvLogOut(0, "Node: Initialize: init group cache failed!");
        Clean();
        return 0;
    }

    // 9. Active trace.
    if (!qvActiveTraceItemSet(lpContext, 3, 1, "node", 10)) {
        qvLogOut(0, "Node: Initialize: enable active trace failed!");
        Clean();
        return 0;
    }

    // 10. Limits, side, start.
    m_uNotifyMax = m_Cfg.uNotifyMax;
    m_uNotifyCount = 0;
    m_uHndMax = m_Cfg.uHandleMax;
    m_uHndCount = 0;
    m_uHndPend = 0;
    m_uSide = m_Cfg.uSockSide;
    {
        // m_uInit is raised under the same lock every Object* call tests it with. A caller
        // therefore sees either a not-ready node or a fully built one.
        std::lock_guard<std::mutex> lk(m_SectDisp);
        m_uInit = 1;
    }
    m_uDispBits = 0;
    // Set before Start and reset on failure, so Clean only signals and waits for a thread that
    // really started.
    m_uThreadStarted = 1;
    if (!m_Thread.Start(50, 0)) {
        m_uThreadStarted = 0;
        qvLogOut(0, "Node: Initialize: Start dispatch thread failed!");
        Clean();
        return 0;
    }
    qvLogOut(1, "Node: Initialize: success");
    return 1;
}

void CQVNode::Clean()
{
    qvLogOut(1, "Node: clean, begin");
    {
        // Clearing m_uInit under the lock first makes each object operation fail from here on,
        // before anything is torn down.
        std::lock_guard<std::mutex> lk(m_SectDisp);
        m_uInit = 0;
    }
    if (m_uThreadStarted) {
        // The event wakes the dispatch thread so it can see m_uInit is 0, and the join waits for
        // it to end. Teardown then runs in order: thread, socket layer, classes, extensions, then
        // node tables.
        m_EventDisp.Signal();
        m_Thread.WaitForTermination();
        m_uThreadStarted = 0;
    }
    qvLogOut(3, "Node: clean, Disp thread stop");
    m_Socket.Clean();
    qvLogOut(3, "Node: clean, Socket clean");
    // Closes kept before the stop go before the extensions are cleaned (none is kept now).
    ExtCloseRun();
    for (u32 i = 0; i < QV_CLASS_MAX; i++) {
        // Only classes that finished OnInitialize are cleaned. Each is also taken off the
        // class-timer list with its counter reset, so a later Initialize starts it fresh.
        if (!m_Class[i].p || !m_Class[i].uInit)
            continue;
        m_Class[i].p->OnClean();
        m_ClassTimer.Remove(&m_Class[i]);
        m_Class[i].uCounter = 0;
        m_Class[i].uInit = 0;
    }
    qvLogOut(3, "Node: clean, All class clean");
    for (u32 i = 0; i < QV_EXT_MAX; i++) {
        if (!m_Ext[i].p || !m_Ext[i].uInit)
            continue;
        m_Ext[i].p->OnClean();
        m_Ext[i].uInit = 0;
    }
    qvLogOut(3, "Node: clean, All extend clean");
    ExtEventClean();
    ExtInstClean();
    qvLogOut(3, "Node: clean, All extend list clean");
    HndClean();
    qvActiveTraceItemSet(m_lpContext, 3, 0, "node", 0);
    NotifyClean();
    qvLogOut(3, "Node: clean, Free Notify");
    qvLogOut(3, "Node: clean, Free Handle");
    m_WaiterActive.Reset();
    m_Waiter.Clean();
    qvLogOut(3, "Node: clean, Free waiter");
    MCastClean();
    qvLogOut(3, "Node: clean, Free mcastlist");
    // Per-object ID storage and names are released while the live list can still be walked. Only
    // then are the lists and the table reset.
    for (OBJ_S* o = m_ObjLive.Head(); o; o = OBJ_LIST::Next(o)) {
        ObjFreeIDs(o);
        o->name.clear();
    }
    m_ObjLive.Reset();
    m_ObjDisp.Reset();
    m_ObjPeerID.Reset();
    m_ObjTable.Clean();
    m_ObjHash.Clean();
    GroupCacheClean();
    m_DataClt.Clean();
    // The time base returns to the constructor's values, with node seconds starting again at 1.
    m_uTick = 0;
    m_uPass = 0;
    m_uSecond = 1;
    m_uStamp = 0;
    m_uNeedClean = 0;
    qvLogOut(1, "Node: clean, finish");
}

u32 CQVNode::SetAddr(const char* lpszAddr, u32 uIndex)
{
    // Rejects null, empty or 128-plus character text and any index other than 0 or 1. The length
    // limit guarantees each strcpy below fits szAddr.
    if (!lpszAddr || !lpszAddr[0] || strlen(lpszAddr) >= 128 || uIndex > 1)
        return 0;
    char szAddr[128];
    u32 uBind = 0;
    static const char kNetIf[] = "netif#";
    static const char kBind[] = "bind#";
    static const char kNat[] = "natmode#";
    if (strncmp(lpszAddr, kNetIf, sizeof(kNetIf) - 1) == 0) {
        const char* lpszCard = lpszAddr + sizeof(kNetIf) - 1;
        // The last colon splits card from port. Example: "netif#eth0:5000" gives card "eth0" and
        // port 5000.
        const char* lpszColon = strrchr(lpszCard, ':');
        if (!lpszColon)
            return 0;
        u32 uLen = (u32)(lpszColon - lpszCard);
        char szCard[128];
        if (uLen > 127)
            return 0;
        std::memcpy(szCard, lpszCard, uLen);
        szCard[uLen] = 0;
        QV_ADDR_S a;
        std::memset(&a, 0, sizeof(a));
        IQVSysNet* lpNet = qvGetSysNet();
        if (!lpNet || !lpNet->NetCardGetIPAddr(szCard, &a, uIndex)) {
            qvLogOut(0, "Node: SetAddr, Get ip from net card failed, NetIf=%s", szCard);
            return 0;
        }
        // The card's address is combined with the port and turned back into text, which then goes
        // through the same resolution as the other forms.
        a.uPort = (u16)strtoul(lpszColon + 1, nullptr, 10);
        if (!qvAddrToStr(&a, szAddr, sizeof(szAddr)))
            return 0;
        qvLogOut(1, "Node: SetAddr, bind ip from net card success, NetIf=%s, Addr=%s", szCard, szAddr);
        qvPrintf("Node: SetAddr, bind ip from net card success, NetIf=%s, Addr=%s", szCard, szAddr);
        uBind = 1;
    } else if (strncmp(lpszAddr, kBind, sizeof(kBind) - 1) == 0) {
        strcpy(szAddr, lpszAddr + sizeof(kBind) - 1);
        qvLogOut(1, "Node: SetAddr, bind this IP, Addr=%s", szAddr);
        uBind = 1;
    } else if (strncmp(lpszAddr, kNat, sizeof(kNat) - 1) == 0) {
        // The natmode# prefix is only stripped; unlike netif# and bind#, it does not ask for a
        // bind.
        strcpy(szAddr, lpszAddr + sizeof(kNat) - 1);
    } else {
        strcpy(szAddr, lpszAddr);
    }
    QV_ADDR_S addr;
    std::memset(&addr, 0, sizeof(addr));
    u32 uIsName = 0;
    // Turns the text into an address and reports through uIsName whether it was a host name rather
    // than a literal address.
    if (!qvDomainToAddr(szAddr, 2, &addr, 1, &uIsName, 3000, 0)) {
        qvLogOut(1, "Node: SetAddr: Address is invalid, Addr=%s", szAddr);
        return 0;
    }
    // A bind is requested only for the netif# and bind# forms, and only when the address was not a
    // host name.
    return m_ClassPeer.SetLocalAddr(szAddr, &addr, uBind && !uIsName, uIndex);
}

u32 CQVNode::GetAddr(char* lpszBuf, u32 uSize, u32 uIndex)
{
    if (!lpszBuf || uIndex > 1)
        return 0;
    return m_ClassPeer.GetLocalAddr(lpszBuf, uSize, uIndex);
}

// Object operations of the owner: the class services' code under the node lock.

u32 CQVNode::ObjectAdd(const char* lpszName, u32 uClass, u32 uGroup, u32 uFlags)
{
    // Each public object operation follows this pattern: take m_SectDisp, refuse when not
    // initialized, then run the non-locking code.
    std::lock_guard<std::mutex> lk(m_SectDisp);
    if (!m_uInit)
        return 0;
    return ObjAddProc(lpszName, uClass, uGroup, uFlags, nullptr);
}

void CQVNode::ObjectDelete(u32 uObject)
{
    std::lock_guard<std::mutex> lk(m_SectDisp);
    if (m_uInit)
        ObjDeleteProc(uObject);
}

u32 CQVNode::ObjectEnum(u32 uAfter, u32 uClass)
{
    std::lock_guard<std::mutex> lk(m_SectDisp);
    if (!m_uInit)
        return 0;
    // A stale or zero uAfter restarts from the head of the live list. Objects of other classes and
    // those with QV_OBJ_OPT_NOENUM are skipped, and 0 ends the walk.
    OBJ_S* o = m_ObjLive.Head();
    if (uAfter) {
        OBJ_S* a = ObjGet(uAfter);
        if (a)
            o = OBJ_LIST::Next(a);
    }
    for (; o; o = OBJ_LIST::Next(o))
        if (o->uClass == uClass && !(o->uOption0 & QV_OBJ_OPT_NOENUM))
            return ObjHandle(o);
    return 0;
}

u32 CQVNode::ObjectGetID(const char* lpszName)
{
    std::lock_guard<std::mutex> lk(m_SectDisp);
    if (!m_uInit)
        return 0;
    return m_ClassProc.ObjGetID(lpszName);
}

u32 CQVNode::ObjectGetName(u32 uObject, char* lpszBuf, u32 uSize)
{
    std::lock_guard<std::mutex> lk(m_SectDisp);
    if (!m_uInit)
        return 0;
    return m_ClassProc.ObjGetName(uObject, lpszBuf, uSize) ? 1 : 0;
}

u32 CQVNode::ObjectGetClass(u32 uObject, u32* lpuClass)
{
    std::lock_guard<std::mutex> lk(m_SectDisp);
    if (!m_uInit)
        return 0;
    OBJ_S* o = ObjGet(uObject);
    if (!o)
        return 0;
    // A null out pointer is allowed; the call then only checks that the handle is live.
    if (lpuClass)
        *lpuClass = o->uClass;
    return 1;
}

u32 CQVNode::ObjectGetInstID(u32 uObject, u32* lpuInst)
{
    std::lock_guard<std::mutex> lk(m_SectDisp);
    if (!m_uInit)
        return 0;
    OBJ_S* o = ObjGet(uObject);
    if (!o)
        return 0;
    if (lpuInst)
        *lpuInst = o->uInst;
    return 1;
}

u32 CQVNode::ObjectSetGroup(u32 uObject, u32 uGroup)
{
    std::lock_guard<std::mutex> lk(m_SectDisp);
    if (!m_uInit)
        return 0;
    return ObjSetGroupProc(uObject, uGroup);
}

u32 CQVNode::ObjectGetGroup(u32 uObject, u32* lpuGroup)
{
    std::lock_guard<std::mutex> lk(m_SectDisp);
    if (!m_uInit)
        return 0;
    OBJ_S* o = ObjGet(uObject);
    if (!o)
        return 0;
    if (lpuGroup)
        *lpuGroup = o->uGroup;
    return 1;
}

u32 CQVNode::ObjectSync(u32 uObject, u32 uPeer, u32 uStart)
{
    std::lock_guard<std::mutex> lk(m_SectDisp);
    if (!m_uInit)
        return 0;
    return ObjSyncProc(uObject, uPeer, uStart);
}

int CQVNode::ObjectRequest(u32 uObject, u32 uMethod, const void* lpData, u32 uSize, u32 uParam)
{
    std::lock_guard<std::mutex> lk(m_SectDisp);
    // Unlike the other operations, this one reports a not-ready node with an error code instead of
    // 0.
    if (!m_uInit)
        return QV_NODE_ERR_NOT_READY;
    return m_ClassProc.ObjRequest(uObject, uMethod, lpData, uSize, uParam);
}

int CQVNode::ObjectExtReply(u32 uObject, u32 uError, const void* lpData, u32 uSize, u32 uHandle)
{
    std::lock_guard<std::mutex> lk(m_SectDisp);
    if (!m_uInit)
        return 0;
    return m_ClassProc.ObjExtReply(uObject, uError, lpData, uSize, uHandle);
}
