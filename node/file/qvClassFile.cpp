// File class: object records, application requests, the start handshake, cancel and stop, the
// one-second timer and status reports. The data path (reading, sending, receiving, saving and
// the pause protocol) is in qvClassFileData.cpp.
#include "qvClassFile.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "qvClassFileWire.h"
#include "qvLog.h"
#include "qvSandbox.h"
#include "qvUtilize.h"

using namespace qvfile;

namespace {

// A field of a binary record as a text: it must end inside the field.
u32 FieldText(const char* lpField, u32 uCap, QV_STRING* pOut)
{
    // memchr proves a terminating zero lies inside the field before it is read as a string. An
    // empty text counts as success whatever assign returns.
    if (!memchr(lpField, 0, uCap))
        return 0;
    return pOut->assign(lpField) || lpField[0] == 0;
}

// Strict decimal u32 ("0" .. "4294967295", digits only).
u32 ParseU32(const char* lpszText, u32* puOut)
{
    // Refusing texts longer than 10 digits keeps v within u64 in the loop; the range check after
    // it refuses values up to 9999999999. Signs, spaces and the empty text are refused.
    if (!lpszText || !*lpszText || strlen(lpszText) > 10)
        return 0;
    u64 v = 0;
    for (const char* p = lpszText; *p; p++)
    {
        if (*p < '0' || *p > '9')
            return 0;
        v = v * 10 + (u64)(*p - '0');
    }
    if (v > 0xFFFFFFFFull)
        return 0;
    *puOut = (u32)v;
    return 1;
}

// Strict decimal u64.
u32 ParseU64(const char* lpszText, u64* pOut)
{
    // Up to 20 digits are allowed, with overflow checked before each step.
    if (!lpszText || !*lpszText || strlen(lpszText) > 20)
        return 0;
    u64 v = 0;
    for (const char* p = lpszText; *p; p++)
    {
        if (*p < '0' || *p > '9')
            return 0;
        u64 d = (u64)(*p - '0');
        // For "18446744073709551616", at the last digit v is 1844674407370955161 and (max - 6) /
        // 10 is 1844674407370955160, so it is refused. With a final 5 the limit is ...161, and
        // 18446744073709551615 is accepted.
        if (v > (~0ull - d) / 10)
            return 0;
        v = v * 10 + d;
    }
    *pOut = v;
    return 1;
}

}  // namespace

// m_uLastSend 0xffffff stands for no object; OnDelete and HelperReset set it back to that. Every
// table and buffer is allocated in OnInitialize.
CQVClassFile::CQVClassFile()
    : m_pProc(nullptr),
      m_uOption(0),
      m_uStamp(0),
      m_pObj(nullptr),
      m_uObjMax(0),
      m_uLastSend(0xffffff),
      m_pPeer(nullptr),
      m_pRecvBuf(nullptr),
      m_pParser(nullptr),
      m_pStr(nullptr),
      m_uBufSize(kBufSizeDefault),
      m_apSpareBuf(),
      m_uSpareBufCount(0),
      m_uSpareBufLen(0),
      m_pDispObj(nullptr),
      m_uDispSelf(0)
{
}

CQVClassFile::~CQVClassFile()
{
    OnClean();
}

// OnClean runs here and again in the destructor. It can run twice because it nulls every pointer
// it frees.
void CQVClassFile::Delete()
{
    OnClean();
    delete this;
}

const char* CQVClassFile::OnGetName()
{
    return "QV_CLASS_File";
}

void CQVClassFile::OnControl(u32, u32, u32) {}

// Cleans first, so initialising again frees the previous tables. uMaxObj must be 1..QV_TABLE_MAX.
// Every slot goes on both free lists, and the class timer that drives OnTimer is set.
bool CQVClassFile::OnInitialize(void*, IQVClassProc* lpProc, u32 uMaxObj, u32 uClassOption)
{
    OnClean();
    if (!lpProc || uMaxObj == 0 || uMaxObj > QV_TABLE_MAX)
        return false;
    m_pProc = lpProc;
    m_uOption = uClassOption;
    m_pObj = new (std::nothrow) OBJ_S[uMaxObj]();
    m_pPeer = new (std::nothrow) PEER_S[uMaxObj]();
    m_pRecvBuf = new (std::nothrow) u8[kRecvBufSize];
    m_pParser = qvNewOMLParser();
    m_pStr = qvNewString("");
    // Any failed allocation undoes the others through OnClean. m_uObjMax stays 0, so ObjGet
    // refuses every id.
    if (!m_pObj || !m_pPeer || !m_pRecvBuf || !m_pParser || !m_pStr)
    {
        qvLogOut(0, "ClassFile: OnInitialize, alloc failed, uObjMax=%u", uMaxObj);
        OnClean();
        return false;
    }
    // Set only after every allocation succeeded, because ObjGet and OnRequest bound ids by it.
    m_uObjMax = uMaxObj;
    for (u32 i = 0; i < uMaxObj; i++)
    {
        m_FreeList.PushTail(&m_pObj[i]);
        m_PeerFree.PushTail(&m_pPeer[i]);
    }
    m_uLastSend = 0xffffff;
    m_uStamp = lpProc->NodeGetCurStamp();
    lpProc->ClassSetTimer(QV_CLASS_FILE, 1);
    return true;
}

// Closes the extension instance and frees the buffers of every object in use. The lists are reset
// before the arrays holding their entries are deleted.
void CQVClassFile::OnClean()
{
    if (m_pObj)
    {
        for (OBJ_S* o = m_UseList.Head(); o; o = OBJ_LIST::Next(o))
        {
            if (o->uExtInst && m_pProc)
                m_pProc->ExtClose(o->uExtInst, 0);
            o->uExtInst = 0;
            BufFree(o);
        }
        m_FreeList.Reset();
        m_UseList.Reset();
        m_RetryList.Reset();
        delete[] m_pObj;
        m_pObj = nullptr;
    }
    m_PeerFree.Reset();
    m_PeerList.Reset();
    for (u32 i = 0; i < kPeerBuckets; i++)
        m_PeerHash[i].Reset();
    delete[] m_pPeer;
    m_pPeer = nullptr;
    delete[] m_pRecvBuf;
    m_pRecvBuf = nullptr;
    SpareBufClear();
    if (m_pParser)
        m_pParser->Delete();
    m_pParser = nullptr;
    if (m_pStr)
        m_pStr->Delete();
    m_pStr = nullptr;
    m_uObjMax = 0;
    m_pDispObj = nullptr;
    m_uDispSelf = 0;
}

// The private id is the slot index. A slot counts as in use only while uStatus is non-zero, and
// ObjClear zeroes it.
CQVClassFile::OBJ_S* CQVClassFile::ObjGet(u32 uPrivID)
{
    if (!m_pObj || uPrivID >= m_uObjMax)
        return nullptr;
    OBJ_S* o = &m_pObj[uPrivID];
    return o->uStatus ? o : nullptr;
}

// While OnDisp runs for this object, the bits are collected in m_uDispSelf and returned as its
// result instead of being posted to the node through ObjDisp.
void CQVClassFile::Disp(OBJ_S* o, u32 uBits)
{
    if (o == m_pDispObj)
        m_uDispSelf |= uBits;
    else
        m_pProc->ObjDisp(o->uObject, uBits);
}

// Runs the steps at once only for a TCP object and only when no OnDisp is running on this thread;
// otherwise the bits are posted as usual.
void CQVClassFile::DispTcpNow(OBJ_S* o, u32 uBits)
{
    if (o->uExtID != QV_EXT_TCP || m_pDispObj)
    {
        Disp(o, uBits);
        return;
    }
    DispNowLoop(o, uBits);
}

// Returns 0 when the object was freed or its slot now holds another object, so the caller must not
// use o after that.
u32 CQVClassFile::DispNowLoop(OBJ_S* o, u32 uBits)
{
    // A data step that made progress asks for itself again: it runs again here while it
    // does, a bounded number of times, so that the step that finds nothing more to move does
    // not cost a wake-up of the dispatch thread. The status report a start asks for is made
    // here too, after the data steps of its round as the dispatch thread would make it (a new
    // connection's start would otherwise wake that thread on each side, just when its first
    // bytes flow); a stop or an error goes there with everything still asked for.
    const u32 kRounds = 8;
    u32 uPriv = PrivID(o), uObject = o->uObject;
    for (u32 i = 0; i < kRounds && uBits; i++)
    {
        uBits = OnDisp(uPriv, uBits);
        // A step may reset or delete the object, so the slot is looked up again each round, and
        // the object id is compared to catch a slot reused by another object.
        o = ObjGet(uPriv);
        if (!o || o->uObject != uObject)
            return 0;
        // Any bit other than load, save or status (a stop or an error) ends the loop. Those bits
        // go to the dispatch thread below.
        if (uBits & ~(kDispLoad | kDispSave | kDispStatus))
            break;
    }
    // Bits still asked for after 8 rounds, such as a save that kept making progress, are posted
    // normally.
    if (uBits)
        Disp(o, uBits);
    return 1;
}

// Each object has one retry list entry, so it is added only when it is not already on the list.
void CQVClassFile::RetryAdd(OBJ_S* o)
{
    if (!m_RetryList.Contains(o))
        m_RetryList.PushTail(o);
}

// Zeroes every field, uStatus included, which marks the slot free for ObjGet. It frees nothing, so
// callers release the buffers with BufFree first.
void CQVClassFile::ObjClear(OBJ_S* o)
{
    o->uObject = 0;
    o->uFlag = 0;
    o->uMCast = 0;
    o->uPeer = 0;
    o->uStatus = 0;
    o->uStaMask = 0;
    o->uRetry = 0;
    o->uRetryCount = 0;
    o->uSession = 0;
    o->uWaiter = 0;
    o->uTimerCount = 0;
    o->uTimerVal = 0;
    o->strPeerName.clear();
    o->strPath.clear();
    o->strPeerPath.clear();
    o->uRequest = 0;
    o->ullOffset = 0;
    o->ullReqSize = 0;
    o->ullAckSize = 0;
    o->ullStopSize = 0;
    o->uSpeedBytes = 0;
    o->uActiveCount = 0;
    o->uBlockTimeout = 0;
    o->uBlockCount = 0;
    o->uPauseFlag = 0;
    o->uPauseStamp = 0;
    o->uBufCount = 0;
    o->pBuf = nullptr;
    o->uBufLen = 0;
    o->uDataSize = 0;
    o->uDataPos = 0;
    o->ullProcSize = 0;
    memset(o->auSpeed, 0, sizeof(o->auSpeed));
    o->uSpeedTick = 0;
    o->uSpeedPeak = 0;
    o->uSpeed = 0;
    o->ullSpeedSum = 0;
    o->uSpeedRead = 0;
    o->uSpeedWrite = 0;
    o->uSpeedWrap = 0;
    o->uExtInst = 0;
    o->uExtID = 0;
    o->strExtOption.clear();
    o->ullSentSize = 0;
    o->ullResAcked = 0;
    o->uIdleCount = 0;
    o->uHeldPeer = 0;
}

// Pause buffers go first; the main buffer returns to the spare pool with its length.
void CQVClassFile::BufFree(OBJ_S* o)
{
    PauseBufClear(o);
    if (o->pBuf)
        BufGive(o->pBuf, o->uBufLen);
    o->pBuf = nullptr;
    o->uBufLen = 0;
    o->uDataSize = 0;
    o->uDataPos = 0;
}

// A spare is reused only when its length matches; otherwise a new buffer is made, or nullptr
// returned when allocation fails.
u8* CQVClassFile::BufTake(u32 uLen)
{
    if (m_uSpareBufCount && m_uSpareBufLen == uLen)
        return m_apSpareBuf[--m_uSpareBufCount];
    return new (std::nothrow) u8[uLen];
}

// Only buffers of the current m_uBufSize are kept, up to kSpareBufMax of them. If the size changes
// from A to B, buffers of length A returned later are deleted, and the first B buffer returned
// clears the A spares.
void CQVClassFile::BufGive(u8* pBuf, u32 uLen)
{
    if (uLen != m_uBufSize || (m_uSpareBufCount >= kSpareBufMax && m_uSpareBufLen == uLen))
    {
        delete[] pBuf;
        return;
    }
    // Spares of another size (the size was set anew) are of no use any more.
    if (uLen != m_uSpareBufLen)
        SpareBufClear();
    m_uSpareBufLen = uLen;
    m_apSpareBuf[m_uSpareBufCount++] = pBuf;
}

// Leaves the pool empty with length 0, so BufTake matches no length until a buffer is given back.
void CQVClassFile::SpareBufClear()
{
    while (m_uSpareBufCount)
        delete[] m_apSpareBuf[--m_uSpareBufCount];
    m_uSpareBufLen = 0;
}

// Fails when the class is not initialised or every slot is taken. The returned instance id is the
// slot index.
bool CQVClassFile::OnAdd(u32 uObject, u32, u32 uFlags, u32* lpuInstID)
{
    if (!lpuInstID || !m_pObj)
        return false;
    OBJ_S* o = m_FreeList.PopHead();
    if (!o)
        return false;
    ObjClear(o);
    o->uObject = uObject;
    o->uFlag = uFlags;
    o->uStatus = kStaIdle;
    // QV_FILE_FLAG_TCP chooses the extension once for the object's life; ReqPutAndGet derives it
    // the same way.
    o->uExtID = (uFlags & QV_FILE_FLAG_TCP) ? QV_EXT_TCP : QV_EXT_FILE;
    // A fresh session cookie is taken so that messages of any earlier user of this slot fail the
    // session checks.
    o->uSession = qvGetCookieLong();
    m_UseList.PushTail(o);
    *lpuInstID = PrivID(o);
    return true;
}

// A running transfer is stopped first: HelperStop tells the peer, resets the object and reports
// the final status. Then the remaining resources are released and the slot is freed.
void CQVClassFile::OnDelete(u32 uInst)
{
    OBJ_S* o = ObjGet(uInst);
    if (!o)
        return;
    if (o->uStatus != kStaIdle)
        HelperStop(o);
    m_RetryList.Remove(o);
    PeerRelease(o);
    BufFree(o);
    // Clears the last-sent marker if it points at this slot, so a later object in the same slot is
    // not taken for it.
    if (m_uLastSend == PrivID(o))
        m_uLastSend = 0xffffff;
    m_UseList.Remove(o);
    ObjClear(o);
    m_FreeList.PushTail(o);
}

// ---------------------------------------------------------------------------------------------
// Messages

u32 CQVClassFile::SendOnUnit(u32 uUnit, u32 uFlag, const void* lpData, u32 uSize)
{
    // With one target, 0 means it was accepted; a positive count of failures or -1 (nobody
    // to send to) means it was not.
    return m_pProc->MCastSend(uUnit, uFlag, lpData, uSize, 0, 0) == 0;
}

// A uPeer of 0 addresses no peer list; the start request goes that way. uCookie carries the
// session. A unit whose send is refused is freed. *lpuAllocFailed tells "no unit" apart from
// "queue refused", which callers use to choose between failing and retrying.
u32 CQVClassFile::SendCtrl(OBJ_S* o, u32 uMethod, u32 uFlag, const void* lpData, u32 uSize, u32 uCookie,
                           u32 uPeer, u32* lpuAllocFailed)
{
    u32 auPeer[1] = {uPeer};
    u32 uUnit = m_pProc->MCastAlloc(o->uObject, uMethod, kPrioCtrl, uPeer ? auPeer : nullptr, uPeer ? 1 : 0, 0,
                                    kCtrlTimeout, uCookie);
    if (!uUnit)
    {
        if (lpuAllocFailed)
            *lpuAllocFailed = 1;
        return 0;
    }
    if (SendOnUnit(uUnit, uFlag, lpData, uSize))
        return 1;
    m_pProc->MCastFree(uUnit);
    return 0;
}

// With kStaSize64 the size is written low half then high half in a zeroed kSizeLong block.
// Otherwise only the low 32 bits go, so 0x100000005 becomes 5. Returns the bytes written.
u32 CQVClassFile::PackSize(const OBJ_S* o, u64 ullSize, u8* lpOut)
{
    if (o->uStaMask & kStaSize64)
    {
        memset(lpOut, 0, kSizeLong);
        Wr32(lpOut, (u32)ullSize);
        Wr32(lpOut + 4, (u32)(ullSize >> 32));
        return kSizeLong;
    }
    Wr32(lpOut, (u32)ullSize);
    return kSizeShort;
}

// A refusal carries only the kSizeShort error code, flagged kFlagError. An acceptance carries the
// request size in the form PackSize chooses.
u32 CQVClassFile::SendStartReply(OBJ_S* o, u32 uUnit, u32 uError)
{
    u8 buf[kSizeLong];
    if (uError)
    {
        Wr32(buf, uError);
        return SendOnUnit(uUnit, kFlagError, buf, kSizeShort);
    }
    return SendOnUnit(uUnit, 0, buf, PackSize(o, o->ullReqSize, buf));
}

// Only the report carries a value (the pause flag); a query's payload is all zero.
void CQVClassFile::SendPause(OBJ_S* o, u32 uMethod, u32 uFlag)
{
    u8 buf[kPauseSize];
    memset(buf, 0, sizeof(buf));
    if (uMethod == kMethPauseReport)
        Wr32(buf, uFlag);
    SendCtrl(o, uMethod, 0, buf, sizeof(buf), o->uSession, o->uPeer);
}

// Returns 1 when the message was taken or is kept queued, and 0 when declined.
int CQVClassFile::OnReceive(u32 uInst, u32 uPrio, u32 uMethod, u32 uParam, u32 uExtra, u32 uPeer)
{
    // A message with any of the low 16 bits of uExtra set is declined outright.
    if (uExtra & 0xFFFF)
        return 0;
    OBJ_S* o = ObjGet(uInst);
    if (!o || !m_pRecvBuf)
        return 0;
    if (uMethod == kMethData)
    {
        // Data of another session (or none) is dropped by the node when we do not take it.
        if (uParam != o->uSession)
            return 0;
        // While the start is pending, data on the data priority is left queued and its peer
        // remembered. ReleaseHeld takes it out if the object is reset.
        if (o->uStatus == kStaStart && uPrio == kPrioData)
        {
            o->uHeldPeer = uPeer;
            return 1;  // kept in the queue until the transfer starts
        }
        if (o->uStatus != kStaMove || IsSender(o) || uPeer != o->uPeer || uPrio != kPrioData)
            return 0;  // data elsewhere than on the data priority would block that queue
        // uOther names an object HelperRecvData wants dispatched, which is handed to DispOther.
        // When uTaken stays 0 the message remains queued and its peer is remembered.
        u32 uOther = 0, uTaken = 0;
        if (HelperRecvData(o, uPeer, uExtra, &uOther, &uTaken) & kDispSave)
        {
            if (o->uExtID == QV_EXT_TCP && o != m_pDispObj)
            {
                // Bytes for a TCP connection go out now, on the receiving thread: a pass of
                // the dispatch thread would add a thread wake-up to every round trip. A file
                // is written by the dispatch thread, which may wait on the disk.
                u32 uObject = o->uObject;
                // A 0 from DispNowLoop means the object no longer holds this session, so uHeldPeer
                // is not written.
                if (!DispNowLoop(o, kDispSave))
                {
                    if (uOther != uObject)
                        DispOther(o, uOther);
                    return 1;
                }
            }
            else
                Disp(o, kDispSave);
        }
        if (!uTaken)
            o->uHeldPeer = uPeer;
        DispOther(o, uOther);
        return 1;
    }
    // Control messages are read whole into m_pRecvBuf before RecvCtrl handles them.
    u32 uRPrio = uPrio, uRObj = o->uObject, uRMeth = uMethod, uRFlag = 0, uRParam = 0, uRoom = 0;
    int r = m_pProc->PeerReceive(uPeer, &uRPrio, &uRObj, &uRMeth, &uRFlag, &uRParam, &uRoom, m_pRecvBuf,
                                 kRecvBufSize, uExtra, 0);
    if (r <= 0)
        return 0;
    // A length above kRecvBufSize is reported as taken but not acted on.
    if ((u32)r > kRecvBufSize)
        return 1;
    RecvCtrl(o, uRMeth, uRFlag, uRParam, uPeer, m_pRecvBuf, (u32)r);
    return 1;
}

// Cancel and Stop share RecvStop; its second argument tells them apart.
void CQVClassFile::RecvCtrl(OBJ_S* o, u32 uMethod, u32 uFlag, u32 uParam, u32 uPeer, const u8* lpData, u32 uSize)
{
    switch (uMethod)
    {
    case kMethStartReq:
        RecvStartRequest(o, uParam, uPeer, lpData, uSize);
        break;
    case kMethStartRep:
        RecvStartReply(o, uFlag, uParam, uPeer, lpData, uSize);
        break;
    case kMethCancel:
        RecvStop(o, 1, uParam, uPeer, lpData, uSize);
        break;
    case kMethStop:
        RecvStop(o, 0, uParam, uPeer, lpData, uSize);
        break;
    case kMethPauseReport:
        RecvPauseReport(o, uParam, uPeer, lpData, uSize);
        break;
    case kMethPauseQuery:
        RecvPauseQuery(o, uParam, uPeer, uSize);
        break;
    default:
        break;  // Active and unknown methods carry nothing to act on
    }
}

// The session must match and the peer must be non-zero. Once a peer is recorded only it is
// accepted; before that, GroupPeer decides.
u32 CQVClassFile::FromPeer(const OBJ_S* o, u32 uParam, u32 uPeer)
{
    if (o->uStatus == kStaIdle || uParam != o->uSession || !uPeer)
        return 0;
    if (o->uPeer)
        return uPeer == o->uPeer;
    return GroupPeer(o, uPeer);  // a requesting end before the answer: the peer it asked
}

// Accepts any peer when the object's info cannot be read, when it has no group, or when its group
// is not a peer object. Only when the group is a peer object must the sender be that object.
u32 CQVClassFile::GroupPeer(const OBJ_S* o, u32 uPeer)
{
    u32 uClass = 0xFFFF, uGroup = 0, uInst = 0, uUnit = 0;
    if (!m_pProc->ObjGetInfo(o->uObject, &uClass, &uGroup, &uInst, &uUnit) || !uGroup)
        return 1;
    u32 uGroupClass = 0xFFFF, uG = 0, uI = 0, uU = 0;
    if (m_pProc->ObjGetInfo(uGroup, &uGroupClass, &uG, &uI, &uU) && uGroupClass == QV_CLASS_PEER)
        return uGroup == uPeer;
    return 1;  // a group of peers: any of them may answer
}

// Parses what SendStartRequest builds: the low halves of offset and size at 0 and 4, the request
// byte at 8 and the 64-bit flag at 10. After kStartReqHead come the peer path and the optional
// high halves as decimal texts. Offset 0x100000000 arrives as low 0 and text "1".
void CQVClassFile::RecvStartRequest(OBJ_S* o, u32 uParam, u32 uPeer, const u8* lpData, u32 uSize)
{
    if (uSize < kStartReqMin || !uPeer || !uParam)
        return;
    // The string area is capped at kStartReqStrMax whatever the message length.
    u32 uLimit = uSize - kStartReqHead;
    if (uLimit > kStartReqStrMax)
        uLimit = kStartReqStrMax;
    const u8* p = lpData + kStartReqHead;
    u32 uUsed = 0, uLen = 0;
    // The path may be empty: a TCP stream end names no path (the accepting end's extension
    // knows its socket), only a missing or over-long one is refused.
    const char* lpszPeerPath = qvStrPop(p, uLimit, &uUsed, &uLen);
    if (!lpszPeerPath || uLen > kPathMax)
        return;
    u32 auHigh[2] = {0, 0};
    u32 uPos = uUsed;
    for (u32 i = 0; i < 2 && uPos < uLimit; i++)
    {
        // The high halves may be missing; present ones must be plain decimal numbers.
        const char* lpszNum = qvStrPop(p + uPos, uLimit - uPos, &uUsed, &uLen);
        if (!lpszNum)
            break;
        if (!ParseU32(lpszNum, &auHigh[i]))
            return;
        uPos += uUsed;
    }
    // Only 0 and 1 are valid; 1 means the peer puts, so this end receives.
    u32 uReq = lpData[8];
    if (uReq > 1)
        return;
    // Missing high halves stay 0, so a 32-bit peer's request reads as its low halves.
    u64 ullOffset = (u64)Rd32(lpData) | ((u64)auHigh[0] << 32);
    u64 ullSize = (u64)Rd32(lpData + 4) | ((u64)auHigh[1] << 32);
    qvLogOut(3, "ClassFile: RecvStartRequest, uPrivID=%u, sPeerPath=%s, uRequest=%u, ullOffset=%lu, ullReqSize=%lu",
             PrivID(o), lpszPeerPath, uReq, (unsigned long)ullOffset, (unsigned long)ullSize);
    u32 uError = 0;
    // Checks run in order: files denied by the node option, object busy, then a write whose end
    // would wrap. An offset of 2^64 - 10 with size 20 wraps and gives QV_FILE_ERR_PARAM.
    if (m_pProc->NodeGetCfgOption() & kNodeOptNoFile)
        uError = QV_FILE_ERR_DENIED;
    else if (o->uStatus != kStaIdle)
        uError = QV_FILE_ERR_BUSY;
    else if (o->uExtID == QV_EXT_FILE && uReq == 1 && ullSize && ullOffset + ullSize < ullOffset)
        uError = QV_FILE_ERR_PARAM;  // the bytes to be written would run past the end of the address space
    // The refusal goes on a fresh unit under the peer's session cookie, and the object's state is
    // not touched.
    if (uError)
    {
        u8 buf[kSizeShort];
        Wr32(buf, uError);
        SendCtrl(o, kMethStartRep, kFlagError, buf, sizeof(buf), uParam, uPeer);
        return;
    }
    // The peer's name is kept so that RecvStartReply and QV_NOTIFY_PEER_ID can recognise a new
    // handle of the same peer.
    o->uPeer = uPeer;
    PeerName(uPeer, &o->strPeerName);
    o->strPeerPath.assign(lpszPeerPath);
    o->uStatus = kStaStart;
    // The roles mirror the request: kReqSend is set only when the peer asked to get, making this
    // end the sender.
    o->uRequest = uReq ? 1 : kReqSend;
    if (o->uExtID == QV_EXT_TCP)
    {
        o->ullOffset = 0;
        o->ullReqSize = kSizeAll;
    }
    else
    {
        o->ullOffset = ullOffset;
        o->ullReqSize = ullSize;
    }
    // 64-bit sizes are used only when the peer set bit 0 of byte 10.
    o->uStaMask = (lpData[10] & 1) ? kStaSize64 : 0;
    o->uSession = uParam;
    MakeOption(o);
    m_pProc->ObjNotify(o->uObject, kNotifyPeerReq, 0, 0);
}

// The name is cut to 255 characters and always terminated. An unknown peer or peer 0 gives an
// empty name.
void CQVClassFile::PeerName(u32 uPeer, QV_STRING* pOut)
{
    char szName[256];
    if (uPeer && m_pProc->ObjGetName(uPeer, szName, sizeof(szName)))
    {
        szName[sizeof(szName) - 1] = 0;
        pOut->assign(szName);
    }
    else
        pOut->clear();
}

// Handled only by a requesting end still starting, within its session, and only for at least
// kSizeShort bytes.
void CQVClassFile::RecvStartReply(OBJ_S* o, u32 uFlag, u32 uParam, u32 uPeer, const u8* lpData, u32 uSize)
{
    if (o->uStatus != kStaStart || !IsRequester(o) || uParam != o->uSession || !uPeer || uSize < kSizeShort)
        return;
    // The answer must come from the peer asked: the object's group when that is a peer object,
    // later the peer recorded, or a new handle of a peer of the same name.
    if (o->uPeer == 0)
    {
        if (!GroupPeer(o, uPeer))
            return;
    }
    else if (uPeer != o->uPeer)
    {
        QV_STRING strName;
        PeerName(uPeer, &strName);
        if (strName.empty() || !(strName == o->strPeerName.c_str()))
            return;
    }
    // An error reply is exactly kSizeShort bytes. A code of 0 is turned into QV_FILE_ERR_FAIL so
    // the application never sees success.
    if ((uFlag & kFlagError) && uSize == kSizeShort)
    {
        u32 uError = Rd32(lpData);
        if (!uError)
            uError = QV_FILE_ERR_FAIL;
        if (FinishWaiter(o, uError))
            HelperReset(o);
        return;
    }
    if (!FinishWaiter(o, 0))
        return;  // the waiter expired: its notification answers the application and resets
    if (o->uPeer != uPeer)
    {
        o->uPeer = uPeer;
        PeerName(uPeer, &o->strPeerName);
    }
    // The peer's PackSize chose the form. A long reply switches this end to 64-bit sizes, and a
    // short one switches it back.
    u64 ullSize = Rd32(lpData);
    if (uSize >= kSizeLong)
    {
        ullSize |= (u64)Rd32(lpData + 4) << 32;
        o->uStaMask |= kStaSize64;
    }
    else
        o->uStaMask &= ~kStaSize64;
    // A requested size of 0 (the rest of the file) takes the peer's size. Asking offset 100 and
    // size 50 against an answer of 80 gives 50.
    if (!IsSender(o))
    {
        if (o->uExtID == QV_EXT_TCP)
            o->ullReqSize = kSizeAll;
        else
        {
            // Never more than this end asked for (0: the rest of the file), never past the end
            // of the address space.
            if (o->ullReqSize && ullSize > o->ullReqSize)
                ullSize = o->ullReqSize;
            if (ullSize > ~0ull - o->ullOffset)
                ullSize = ~0ull - o->ullOffset;
            o->ullReqSize = ullSize;
        }
    }
    qvLogOut(3, "ClassFile: RecvStartReply, uPrivID=%u, Path=%s, ullReqSize=%lu", PrivID(o), o->strPath.c_str(),
             (unsigned long)o->ullReqSize);
    // A forwarded TCP connection starts moving on this thread: its first bytes wait for it.
    DispTcpNow(o, kDispStart);
}

// The peer's size is what it acknowledged or processed when it ended.
void CQVClassFile::RecvStop(OBJ_S* o, u32 uCancel, u32 uParam, u32 uPeer, const u8* lpData, u32 uSize)
{
    if (!FromPeer(o, uParam, uPeer) || uSize < kSizeShort)
        return;
    u64 ullSize = Rd32(lpData);
    if (uSize >= kSizeLong)
        ullSize |= (u64)Rd32(lpData + 4) << 32;
    // On a receiver, a Stop saves up to the smaller of that size and the request, and so does a
    // drain cancel below the request. Any other cancel aborts. With request 1000, a DRAIN cancel
    // at 600 saves 600 bytes, while a cancel at 1000 or without DRAIN aborts.
    if (!IsSender(o))
    {
        if (!uCancel)
        {
            // The sender stops after the bytes up to this size were acknowledged, so they are
            // already queued here: save them before ending.
            o->ullStopSize = ullSize < o->ullReqSize ? ullSize : o->ullReqSize;
        }
        else if ((o->uFlag & QV_FILE_FLAG_DRAIN) && ullSize < o->ullReqSize)
            o->ullStopSize = ullSize;
        else
        {
            o->uStaMask |= kStaAbort;
            o->ullStopSize = 0;
        }
    }
    else
        o->uStaMask |= kStaReadDone;  // the peer takes nothing more: send only what is buffered
    if (uCancel)
        qvLogOut(3, "ClassFile: RecvCancel, uPrivID=%u, Path=%s, ullStopSize=%lu", PrivID(o), o->strPath.c_str(),
                 (unsigned long)ullSize);
    else
        qvLogOut(3, "ClassFile: RecvStop, uPrivID=%u, Path=%s, ullStopSize=%lu, ullReqSize=%lu", PrivID(o),
                 o->strPath.c_str(), (unsigned long)ullSize, (unsigned long)o->ullReqSize);
    // Marking that the peer knows keeps DispStop and HelperStop from sending a Stop back.
    o->uStaMask |= kStaPeerKnows;
    Disp(o, kDispStop);
    // The application hears of the cancel through OnNotify, which passes QV_FILE_EXT_CANCEL on.
    if (uCancel)
        m_pProc->ObjNotify(o->uObject, kNotifyPeerCancel, uPeer, 0);
}

// Only a sender moving data takes a report. Pausing only sets the flag; a change from paused to
// resumed asks for a load step so sending starts again.
void CQVClassFile::RecvPauseReport(OBJ_S* o, u32 uParam, u32 uPeer, const u8* lpData, u32 uSize)
{
    if (o->uStatus != kStaMove || !IsSender(o) || uSize < kPauseSize || !FromPeer(o, uParam, uPeer))
        return;
    u32 uOld = o->uPauseFlag;
    o->uPauseFlag = Rd32(lpData) ? 1 : 0;
    if (uOld && !o->uPauseFlag)
        Disp(o, kDispLoad);
}

// Only a receiving end moving data answers, with its current flag.
void CQVClassFile::RecvPauseQuery(OBJ_S* o, u32 uParam, u32 uPeer, u32 uSize)
{
    if (o->uStatus != kStaMove || IsSender(o) || uSize < kPauseSize || !FromPeer(o, uParam, uPeer))
        return;
    SendPause(o, kMethPauseReport, o->uPauseFlag);
    // While paused, a save step is also asked for.
    if (o->uPauseFlag)
        Disp(o, kDispSave);
}

// ---------------------------------------------------------------------------------------------
// Application requests

int CQVClassFile::OnRequest(u32 uInst, u32 uMethod, const void* lpData, u32 uSize, u32 uParam)
{
    // The slot is checked directly, not through ObjGet, so an id out of range gives
    // QV_FILE_ERR_PARAM and a free slot gives QV_FILE_ERR_OBJECT.
    if (!m_pObj || uInst >= m_uObjMax)
        return QV_FILE_ERR_PARAM;
    OBJ_S* o = &m_pObj[uInst];
    if (o->uStatus == 0)
        return QV_FILE_ERR_OBJECT;
    switch (uMethod)
    {
    case QV_FILE_REQ_SETOPTION:
        return ReqSetOption(o, lpData, uSize);
    case QV_FILE_REQ_PUT:
    case QV_FILE_REQ_GET:
        return ReqPutAndGet(o, uMethod, lpData, uSize, uParam);
    case QV_FILE_REQ_STATUS:
        // The report is made later by the dispatch step; the request itself succeeds at once.
        Disp(o, kDispStatus);
        return 0;
    case QV_FILE_REQ_CANCEL:
        return ReqCancel(o);
    default:
        return QV_FILE_ERR_METHOD;
    }
}

// Fails on null or empty input.
u32 CQVClassFile::TextLoad(const void* lpData, u32 uSize)
{
    return lpData && uSize && m_pStr->Assign((const char*)lpData, uSize);
}

// A missing key fails; an empty value counts as found.
u32 CQVClassFile::TextGet(const char* lpszKey, QV_STRING* pOut)
{
    const char* lpszValue = m_pParser->GetContent(m_pStr, lpszKey);
    if (!lpszValue)
        return 0;
    return pOut->assign(lpszValue) || *lpszValue == 0;
}

// The value must be a strict decimal u64.
u32 CQVClassFile::TextGetU64(const char* lpszKey, u64* pOut)
{
    const char* lpszValue = m_pParser->GetContent(m_pStr, lpszKey);
    return lpszValue && ParseU64(lpszValue, pOut);
}

// The value is encoded by the parser. If Assign or Encode fails, the key is written with empty
// braces. This reuses m_pStr, so it replaces any text TextLoad put there.
void CQVClassFile::TextAppend(QV_STRING& strOut, const char* lpszKey, const char* lpszValue)
{
    strOut += "(";
    strOut += lpszKey;
    strOut += "){";
    if (m_pStr->Assign(lpszValue) && m_pParser->Encode(m_pStr))
        strOut += m_pStr->CStr();
    strOut += "}";
}

// Takes the binary struct when m_uOption is 0 and the parser text otherwise. Both give an item and
// a decimal value.
int CQVClassFile::ReqSetOption(OBJ_S* o, const void* lpData, u32 uSize)
{
    u32 uItem = 0;
    QV_STRING strValue;
    // With m_uOption 0 the binary form must be exactly the struct's size.
    if (m_uOption == 0)
    {
        if (!lpData || uSize != sizeof(QV_PARAM_FILE_OPTION_S))
            return QV_FILE_ERR_PARAM;
        QV_PARAM_FILE_OPTION_S opt;
        memcpy(&opt, lpData, sizeof(opt));
        if (!FieldText(opt.Value, sizeof(opt.Value), &strValue))
            return QV_FILE_ERR_PARAM;
        uItem = opt.Item;
    }
    else
    {
        if (!TextLoad(lpData, uSize))
            return QV_FILE_ERR_FAIL;
        u64 ullItem = 0;
        if (!TextGetU64("Item", &ullItem) || ullItem > 1 || !TextGet("Value", &strValue))
            return QV_FILE_ERR_PARAM;
        // A text value of 256 characters or more is refused.
        if (strValue.length() >= 256)
            return QV_FILE_ERR_PARAM;
        uItem = (u32)ullItem;
    }
    u32 uValue = 0;
    if (!ParseU32(strValue.c_str(), &uValue))
        return QV_FILE_ERR_PARAM;
    // Item 0 sets the buffer size, in KiB, for every later transfer of the class, not only this
    // object.
    if (uItem == 0)
    {
        if (uValue > kBufSizeMaxKiB)
            return QV_FILE_ERR_PARAM;
        // A value of 0, or anything below the default once multiplied by 1024, gives
        // kBufSizeDefault.
        u32 uBytes = uValue * 1024;
        m_uBufSize = uBytes < kBufSizeDefault ? kBufSizeDefault : uBytes;
        return 0;
    }
    // Item 1 is the number of timer ticks with saving blocked before OnTimer reports
    // QV_FILE_EXT_BLOCKED; 0 turns this off.
    if (uItem == 1)
    {
        o->uBlockTimeout = uValue;
        return 0;
    }
    return QV_FILE_ERR_PARAM;
}

// Picks the extension's mode from the extension, the direction and QV_FILE_FLAG_TRUNCATE: TCP
// sender 0, TCP receiver 1, file sender 1, file receiver 3 with truncate and 2 without.
void CQVClassFile::MakeOption(OBJ_S* o)
{
    u32 uMode;
    if (o->uExtID == QV_EXT_TCP)
        uMode = IsSender(o) ? 0 : 1;
    else if (IsSender(o))
        uMode = 1;
    else
        uMode = (o->uFlag & QV_FILE_FLAG_TRUNCATE) ? 3 : 2;
    char szOption[64];
    snprintf(szOption, sizeof(szOption), "(Option){(Mode){%u}}", uMode);
    o->strExtOption.assign(szOption);
}

// Starts a transfer this end asked for. The outcome reaches the application later through the
// waiter's reply.
int CQVClassFile::ReqPutAndGet(OBJ_S* o, u32 uMethod, const void* lpData, u32 uSize, u32 uParam)
{
    // Only an idle object may start.
    if (o->uStatus != kStaIdle)
        return QV_FILE_ERR_STATE;
    QV_STRING strPath, strPeerPath;
    u64 ullTimer = 0, ullOffset = 0, ullSize = 0;
    if (m_uOption == 0)
    {
        if (!lpData || uSize != sizeof(QV_PARAM_FILE_REQ_S))
            return QV_FILE_ERR_PARAM;
        QV_PARAM_FILE_REQ_S req;
        memcpy(&req, lpData, sizeof(req));
        if (!FieldText(req.Path, sizeof(req.Path), &strPath) ||
            !FieldText(req.PeerPath, sizeof(req.PeerPath), &strPeerPath))
            return QV_FILE_ERR_PARAM;
        ullTimer = req.TimerVal;
        ullOffset = req.Offset;
        ullSize = req.Size;
    }
    else
    {
        if (!TextLoad(lpData, uSize))
            return QV_FILE_ERR_PARAM;
        if (!TextGet("Path", &strPath) || !TextGet("PeerPath", &strPeerPath) || !TextGetU64("TimerVal", &ullTimer) ||
            !TextGetU64("Offset", &ullOffset) || !TextGetU64("Size", &ullSize))
            return QV_FILE_ERR_PARAM;
        if (strPath.length() > kPathMax || strPeerPath.length() > kPathMax || ullTimer > 0xFFFFFFFFull)
            return QV_FILE_ERR_PARAM;
    }
    // The local path is required in both forms. The peer path may be empty and is filled in below
    // for a file.
    if (strPath.empty())
        return QV_FILE_ERR_PARAM;
    // The sandbox check comes before the file is looked at or anything is kept.
    if (!qvSandboxCheck(strPath.c_str()))
        return QV_FILE_ERR_DENIED;
    u32 uPut = uMethod == QV_FILE_REQ_PUT;
    u32 uExt = (o->uFlag & QV_FILE_FLAG_TCP) ? QV_EXT_TCP : QV_EXT_FILE;
    // A TCP object names no file here, so only a file is checked for size and peer path.
    if (uExt == QV_EXT_FILE)
    {
        if (uPut)
        {
            u64 ullFile = 0;
            if (!qvFileInfo(strPath.c_str(), &ullFile, nullptr, 0) || ullFile == 0)
                return QV_FILE_ERR_NOFILE;
            // A file of 1000 bytes with offset 1000 or more is refused.
            if (ullOffset >= ullFile)
                return QV_FILE_ERR_PARAM;
            // With offset 200, a size of 0 or 900 becomes 800.
            if (ullSize == 0 || ullSize > ullFile - ullOffset)
                ullSize = ullFile - ullOffset;
        }
        else if (ullSize && ullOffset + ullSize < ullOffset)
            return QV_FILE_ERR_PARAM;
        // An empty peer path becomes the local file's name and extension, for example /a/b.txt
        // gives b.txt.
        if (strPeerPath.empty())
        {
            char szName[QV_SPLIT_NAME_SIZE], szExt[QV_SPLIT_EXT_SIZE];
            if (!qvSplitPath(strPath.c_str(), nullptr, nullptr, szName, szExt))
                return QV_FILE_ERR_PARAM;
            strPeerPath.assign(szName);
            strPeerPath += szExt;
            if (strPeerPath.empty() || strPeerPath.length() > kPathMax)
                return QV_FILE_ERR_PARAM;
        }
    }
    qvLogOut(3, "ClassFile: ReqPutAndGet, uPrivID=%u, szName=%s, szPath=%s, szPeerPath=%s, uReq=%u, ullOffset=%lu, "
                "ullSize=%lu",
             PrivID(o), o->strPeerName.c_str(), strPath.c_str(), strPeerPath.c_str(), uPut, (unsigned long)ullOffset,
             (unsigned long)ullSize);
    // A TCP stream has no offset and runs until stopped, so the offset and size are ignored.
    if (uExt == QV_EXT_TCP)
    {
        o->ullOffset = 0;
        o->ullReqSize = kSizeAll;
    }
    else
    {
        o->ullOffset = ullOffset;
        o->ullReqSize = ullSize;
    }
    o->uTimerVal = (u32)ullTimer;
    // A Put makes this end the sender.
    o->uRequest = uPut ? (1 | kReqSend) : 0;
    o->strPath = strPath;
    o->strPeerPath = strPeerPath;
    o->uStatus = kStaStart;
    MakeOption(o);
    // The waiter answers the application when the start ends. If none can be made, the object is
    // reset and the request fails at once.
    u32 uWaiter = m_pProc->WaiterAlloc(o->uObject, kWaiterSeconds, 0, uParam);
    if (!uWaiter)
    {
        HelperReset(o);
        return QV_FILE_ERR_FAIL;
    }
    // A fresh session makes late messages of any earlier transfer fail the session checks. The
    // peer is unknown until the reply comes.
    o->uStaMask = 0;
    o->uSession = qvGetCookieLong();
    o->uWaiter = uWaiter;
    o->uPeer = 0;

    // With no unit at all the request fails now. The waiter is finished directly, without the
    // reply notification, because the return code already answers the application.
    u32 uAllocFailed = 0;
    if (!SendStartRequest(o, &uAllocFailed))
    {
        if (uAllocFailed)
        {
            u32 uP0 = 0, uP1 = 0;
            m_pProc->WaiterFinish(uWaiter, &uP0, &uP1);
            o->uWaiter = 0;
            HelperReset(o);
            return QV_FILE_ERR_SEND;
        }
        // The peer's queue is full for a moment (many transfers starting at once): the
        // request goes again every second for a while; the waiter answers when it gives up.
        o->uRetry |= kRetryRequest;
        o->uRetryCount = 0;
        RetryAdd(o);
    }
    DebugText(o, "Start %s %s -> %s", uPut ? "Put" : "Get", o->strPath.c_str(), o->strPeerPath.c_str());
    // -1 tells the caller that the answer comes later, through the waiter.
    return -1;
}

// Builds the message RecvStartRequest parses. It is sent with no peer list, so it goes to the
// object's group.
u32 CQVClassFile::SendStartRequest(OBJ_S* o, u32* lpuAllocFailed)
{
    u8 msg[kStartReqHead + kStartReqStrMax];
    // Zeroing leaves byte 9 and any unused header byte 0.
    memset(msg, 0, sizeof(msg));
    Wr32(msg, (u32)o->ullOffset);
    Wr32(msg + 4, (u32)o->ullReqSize);
    // Only the low bit of uRequest is sent; 1 means this end puts.
    msg[8] = (o->uRequest & kReqLowMask) ? 1 : 0;
    msg[10] = 1;  // this end reads and writes 64-bit sizes
    char szHigh[2][16];
    // The high halves always go, as decimal texts. An offset of 0x140000000 sends low half
    // 0x40000000 and text "1".
    snprintf(szHigh[0], sizeof(szHigh[0]), "%u", (u32)(o->ullOffset >> 32));
    snprintf(szHigh[1], sizeof(szHigh[1]), "%u", (u32)(o->ullReqSize >> 32));
    u32 uPos = kStartReqHead;
    uPos += qvStrPush(msg + uPos, sizeof(msg) - uPos, o->strPeerPath.c_str());
    uPos += qvStrPush(msg + uPos, sizeof(msg) - uPos, szHigh[0]);
    uPos += qvStrPush(msg + uPos, sizeof(msg) - uPos, szHigh[1]);
    return SendCtrl(o, kMethStartReq, 0, msg, uPos, o->uSession, 0, lpuAllocFailed);
}

// Succeeds at once on an idle object. A draining sender only stops reading and sends what it
// holds. Every other end first tells the peer with a Cancel carrying its acknowledged or processed
// size.
int CQVClassFile::ReqCancel(OBJ_S* o)
{
    if (o->uStatus == kStaIdle)
        return 0;
    u32 uSend = IsSender(o);
    // A receiver always sends the Cancel, even with DRAIN.
    if (!uSend || !(o->uFlag & QV_FILE_FLAG_DRAIN))
    {
        u8 buf[kSizeLong];
        u64 ullSize = uSend ? o->ullAckSize : o->ullProcSize;
        u32 uAllocFailed = 0;
        if (!SendCtrl(o, kMethCancel, 0, buf, PackSize(o, ullSize, buf), o->uSession, o->uPeer, &uAllocFailed))
        {
            if (uAllocFailed)
                return QV_FILE_ERR_FAIL;
            qvLogOut(1, "ClassFile:ReqCancel, MCastSend failed, uPrivID=%u, Path=%s, ullStopSize=%lu", PrivID(o),
                     o->strPath.c_str(), (unsigned long)ullSize);
            return QV_FILE_ERR_SEND;
        }
        // After the Cancel, a sender reads no more, and a receiver without DRAIN aborts. A
        // draining receiver keeps its stop size and saves up to it.
        o->uStaMask |= kStaPeerKnows;
        if (uSend)
            o->uStaMask |= kStaReadDone;
        else if (!(o->uFlag & QV_FILE_FLAG_DRAIN))
        {
            o->uStaMask |= kStaAbort;
            o->ullStopSize = 0;
        }
    }
    else
        o->uStaMask |= kStaReadDone;  // drain what has been read, read no more
    Disp(o, kDispStop);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The peer's request and the application's answer

void CQVClassFile::PassPeerRequest(OBJ_S* o)
{
    // Asks the application about the peer's start request. The reply unit is made first and handed
    // over as the handle, and the answer returns through OnExtReply with it.
    if (o->uStatus != kStaStart)
        return;
    // The unit is addressed to the requesting peer and carries its session, so the reply matches
    // what the peer waits for.
    u32 auPeer[1] = {o->uPeer};
    u32 uUnit = m_pProc->MCastAlloc(o->uObject, kMethStartRep, kPrioCtrl, auPeer, 1, 0, kCtrlTimeout, o->uSession);
    // QV_FILE_EXT_PUT means the peer puts and this end would receive.
    u32 uMethod = (o->uRequest & kReqLowMask) ? QV_FILE_EXT_PUT : QV_FILE_EXT_GET;
    int r = 0;
    if (uUnit)
    {
        if (m_uOption == 0)
        {
            QV_PARAM_FILE_ASK_S ask;
            memset(&ask, 0, sizeof(ask));
            qvStrCopy(ask.PeerPath, sizeof(ask.PeerPath), o->strPeerPath.c_str());
            ask.Offset = o->ullOffset;
            ask.Size = o->ullReqSize;
            r = m_pProc->ObjExtRequest(o->uObject, uMethod, &ask, sizeof(ask), uUnit, o->uPeer, m_uOption);
        }
        else
        {
            QV_STRING strText;
            char szNum[64];
            TextAppend(strText, "PeerPath", o->strPeerPath.c_str());
            snprintf(szNum, sizeof(szNum), "(Offset){%lu}(Size){%lu}", (unsigned long)o->ullOffset,
                     (unsigned long)o->ullReqSize);
            strText += szNum;
            r = m_pProc->ObjExtRequest(o->uObject, uMethod, strText.c_str(), strText.length(), uUnit, o->uPeer,
                                       m_uOption);
        }
    }
    // A non-zero result means the node took the request, so the answer will come later.
    if (r)
        return;
    // Nobody can answer the peer's request: refuse it at once instead of leaving both ends
    // waiting.
    if (uUnit)
        m_pProc->MCastFree(uUnit);
    u8 buf[kSizeShort];
    Wr32(buf, QV_FILE_ERR_FAIL);
    SendCtrl(o, kMethStartRep, kFlagError, buf, sizeof(buf), o->uSession, o->uPeer);
    HelperReset(o);
}

// A handle of 0 means no start reply is waited for, so nothing is done.
int CQVClassFile::OnExtReply(u32 uInst, u32 uError, const void* lpData, u32 uSize, u32 uHandle)
{
    // Only a start-reply unit of this object is accepted.
    if (!uHandle)
        return 0;
    OBJ_S* o = ObjGet(uInst);
    if (!o)
        return QV_FILE_ERR_OBJECT;
    u32 uObject = 0, uMethod = 0;
    u32 uInstOf = 0, uPrio = 0, uParam = 0;
    if (!m_pProc->MCastGetInfo(uHandle, &uObject, &uMethod, &uInstOf, &uPrio, &uParam))
        return QV_FILE_ERR_FAIL;
    // Only a start-reply unit of this object is accepted as the handle.
    if (uObject != o->uObject || uMethod != kMethStartRep)
        return QV_FILE_ERR_METHOD;
    // When the object left the start or is the requesting end, the unit is freed and the answer
    // refused.
    if (o->uStatus != kStaStart || IsRequester(o))
    {
        m_pProc->MCastFree(uHandle);
        return QV_FILE_ERR_STATE;
    }
    return ExtRepStart(o, uError, lpData, uSize, uHandle);
}

// Turns the application's answer into the start reply. A refusal sends the error and dispatches
// kDispError, which resets the object and reports its status. A malformed acceptance returns its
// code to the caller and leaves the object in start.
int CQVClassFile::ExtRepStart(OBJ_S* o, u32 uError, const void* lpData, u32 uSize, u32 uUnit)
{
    // Accepting without data is treated as a refusal, because the acceptance must carry the local
    // path.
    if (uError == 0 && (!lpData || !uSize))
        uError = QV_FILE_ERR_PARAM;  // an acceptance needs the local path
    if (uError)
    {
        if (!SendStartReply(o, uUnit, uError))
            m_pProc->MCastFree(uUnit);
        Disp(o, kDispError);
        return 0;
    }
    QV_STRING strPath;
    u64 ullTimer = 0;
    // The acceptance comes as a binary struct when m_uOption is 0 and as parser text otherwise.
    if (m_uOption == 0)
    {
        if (uSize != sizeof(QV_PARAM_FILE_ACCEPT_S))
            return QV_FILE_ERR_PARAM;
        QV_PARAM_FILE_ACCEPT_S acc;
        memcpy(&acc, lpData, sizeof(acc));
        if (!FieldText(acc.Path, sizeof(acc.Path), &strPath))
            return QV_FILE_ERR_PARAM;
        ullTimer = acc.TimerVal;
    }
    else
    {
        if (!TextLoad(lpData, uSize) || !TextGet("Path", &strPath) || !TextGetU64("TimerVal", &ullTimer) ||
            strPath.length() > kPathMax || ullTimer > 0xFFFFFFFFull)
            return QV_FILE_ERR_PARAM;
    }
    if (strPath.empty())
        return QV_FILE_ERR_PARAM;
    // The path the application chose is checked against the sandbox like one it requested.
    if (!qvSandboxCheck(strPath.c_str()))
        return QV_FILE_ERR_DENIED;
    o->strPath = strPath;
    o->uTimerVal = (u32)ullTimer;
    // A file sender checks the file now. A missing file is refused with QV_FILE_ERR_NOFILE. An
    // offset at or past the end is refused with QV_FILE_ERR_PARAM, or with QV_FILE_ERR_NOFILE when
    // the file is empty.
    if (o->uExtID == QV_EXT_FILE && IsSender(o))
    {
        u64 ullFile = 0;
        u32 uRefuse = 0;
        if (!qvFileInfo(strPath.c_str(), &ullFile, nullptr, 0))
            uRefuse = QV_FILE_ERR_NOFILE;
        else if (o->ullOffset >= ullFile)
            uRefuse = ullFile ? QV_FILE_ERR_PARAM : QV_FILE_ERR_NOFILE;
        if (uRefuse)
        {
            if (!SendStartReply(o, uUnit, uRefuse))
                m_pProc->MCastFree(uUnit);
            Disp(o, kDispError);
            return 0;
        }
        // A requested size of 0, or more than the rest, becomes the rest: a file of 1000 bytes
        // with offset 200 gives 800.
        if (o->ullReqSize == 0 || o->ullReqSize > ullFile - o->ullOffset)
            o->ullReqSize = ullFile - o->ullOffset;
    }
    // If the peer's queue refuses the reply, the object keeps its state and OnTimer sends it again
    // on the unit it finds.
    if (SendStartReply(o, uUnit, 0))
        DispTcpNow(o, kDispStart);
    else
    {
        o->uRetry |= kRetryStart;
        RetryAdd(o);
    }
    return 0;
}

// 0xFFFFFFFF, returned when the unit's info cannot be read, matches no method.
u32 CQVClassFile::UnitMethod(u32 uUnit)
{
    u32 uObject = 0, uMethod = 0, uInst = 0, uPrio = 0, uParam = 0;
    if (!m_pProc->MCastGetInfo(uUnit, &uObject, &uMethod, &uInst, &uPrio, &uParam))
        return 0xFFFFFFFF;
    return uMethod;
}

// Walks the object's units from the first one ObjGetInfo reports. The walk is capped at 0x10000
// steps, so a broken chain cannot loop for ever.
u32 CQVClassFile::FindStartReplyUnit(OBJ_S* o)
{
    u32 uClass = 0, uGroup = 0, uInst = 0, uUnit = 0;
    if (!m_pProc->ObjGetInfo(o->uObject, &uClass, &uGroup, &uInst, &uUnit))
        return 0;
    // The walk is capped at 0x10000 steps.
    for (u32 n = 0; uUnit && n < 0x10000; n++)
    {
        if (UnitMethod(uUnit) == kMethStartRep)
            return uUnit;
        uUnit = m_pProc->MCastGetNext(uUnit, 0);
    }
    return 0;
}

// Frees every start-reply unit of the object, so no late reply of an ended start goes out.
void CQVClassFile::FreeStartReplyUnits(OBJ_S* o)
{
    u32 uClass = 0, uGroup = 0, uInst = 0, uUnit = 0;
    if (!m_pProc->ObjGetInfo(o->uObject, &uClass, &uGroup, &uInst, &uUnit))
        return;
    for (u32 n = 0; uUnit && n < 0x10000; n++)
    {
        // The next unit is read before this one may be freed.
        u32 uNext = m_pProc->MCastGetNext(uUnit, 0);
        if (UnitMethod(uUnit) == kMethStartRep)
            m_pProc->MCastFree(uUnit);
        uUnit = uNext;
    }
}

// The reply goes through a notification; OnNotify's kNotifyReply case then calls ObjReply.
void CQVClassFile::Reply(OBJ_S* o, u32 uError, u32 uParam)
{
    m_pProc->ObjNotify(o->uObject, kNotifyReply, uError, uParam);
}

// Returns 1 only when the node still held the waiter and the application was answered. uWaiter is
// cleared in every case.
u32 CQVClassFile::FinishWaiter(OBJ_S* o, u32 uError)
{
    if (!o->uWaiter)
        return 0;
    u32 uP0 = 0, uP1 = 0;
    u32 uObject = m_pProc->WaiterFinish(o->uWaiter, &uP0, &uP1);
    o->uWaiter = 0;
    // 0 means the waiter had already ended, and its own notification answers the application.
    if (!uObject)
        return 0;
    Reply(o, uError, uP1);
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Notifications, dispatch and extension events

void CQVClassFile::OnNotify(u32 uInst, u32 uType, u32 uP0, u32 uP1)
{
    // Notifications the node or this class posts for an object. Free slots ignore them.
    OBJ_S* o = ObjGet(uInst);
    if (!o)
        return;
    switch (uType)
    {
    case QV_NOTIFY_DELETED:
    {
        u32 uA = 0, uB = 0;
        // Finishes every waiter of the deleted object. Those whose first value comes back 0 are
        // answered with QV_FILE_ERR_TIMEOUT.
        u32 uWaiter = m_pProc->WaiterEnum(0, o->uObject, &uA, &uB);
        for (u32 n = 0; uWaiter && n < 0x10000; n++)
        {
            u32 uNext = m_pProc->WaiterEnum(uWaiter, o->uObject, &uA, &uB);
            // The next waiter is read before this one is finished.
            if (m_pProc->WaiterFinish(uWaiter, &uA, &uB) && uA == 0)
                m_pProc->ObjReply(o->uObject, QV_FILE_ERR_TIMEOUT, nullptr, 0, uB, m_uOption);
            if (uWaiter == o->uWaiter)
                o->uWaiter = 0;
            uWaiter = uNext;
        }
        break;
    }
    // Acts only for a busy object whose recorded peer has the same name as the peer reported.
    case QV_NOTIFY_PEER_ID:
    {
        QV_STRING strName;
        PeerName(uP0, &strName);
        if (o->uStatus == kStaIdle || o->strPeerName.empty() || !(strName == o->strPeerName.c_str()))
            break;
        // A non-zero uP1 moves the transfer to the peer's new handle and resumes it. With 0, a
        // SYNC_END object ends when PeerGetStatus does not report 3.
        if (uP1)
        {
            if (uP0 != o->uPeer)
                PeerChange(o, uP0);
            Disp(o, IsSender(o) ? kDispLoad : kDispSave);
        }
        else if ((o->uFlag & QV_FILE_FLAG_SYNC_END) && m_pProc->PeerGetStatus(uP0) != 3)
        {
            // The peer is gone: nothing more will come or be acknowledged, so end now.
            o->uStaMask |= kStaPeerKnows | kStaAbort;
            Disp(o, kDispStop);
        }
        break;
    }
    // A uP0 of 0 means the waiter expired; the node has freed it, so it is not finished again.
    case QV_NOTIFY_WAITER:
        if (uP0 != 0)
            break;
        // A start still waiting is reset; the timeout reply below answers the application.
        if (o->uStatus == kStaStart && o->uWaiter)
        {
            o->uWaiter = 0;  // the node has freed it
            HelperReset(o);
        }
        m_pProc->ObjReply(o->uObject, QV_FILE_ERR_TIMEOUT, nullptr, 0, uP1, m_uOption);
        break;
    // Posted by Reply, so ObjReply runs from the notification and not inside the caller.
    case kNotifyReply:
        m_pProc->ObjReply(o->uObject, uP0, nullptr, 0, uP1, m_uOption);
        break;
    case kNotifyPeerReq:
        PassPeerRequest(o);
        break;
    case kNotifyPeerCancel:
        m_pProc->ObjExtRequest(o->uObject, QV_FILE_EXT_CANCEL, nullptr, 0, 0, uP0, m_uOption);
        break;
    case kNotifyWindow:
        HelperSendRemain(o);
        break;
    default:
        break;
    }
}

// The data and state steps of one object, in a fixed order: start, load, save, status, error,
// stop. The bits returned are the further steps asked for.
u32 CQVClassFile::OnDisp(u32 uInst, u32 uBits)
{
    OBJ_S* o = ObjGet(uInst);
    if (!o)
        return 0;
    // The outer object is saved and restored, so a nested OnDisp from DispNowLoop gives the outer
    // one its own collected bits back.
    OBJ_S* pPrevObj = m_pDispObj;
    u32 uPrevSelf = m_uDispSelf;
    m_pDispObj = o;
    m_uDispSelf = 0;
    u32 uMore = 0;
    // The load or save that a start returns is not run in this pass; it is returned for the next.
    if (uBits & kDispStart)
        uMore |= DispStart(o);
    if (uBits & kDispLoad)
        uMore |= DispLoad(o);
    if (uBits & kDispSave)
        uMore |= DispSave(o);
    if (uBits & kDispStatus)
        DispStatus(o);
    if (uBits & kDispError)
        DispError(o);
    if (uBits & kDispStop)
        uMore |= DispStop(o);
    // Steps asked for through Disp on this same object while it ran join the result.
    uMore |= m_uDispSelf;
    m_pDispObj = pPrevObj;
    m_uDispSelf = uPrevSelf;
    return uMore;
}

// uInstParam is the private id ExtOpen was given. An event whose instance differs from the one
// held belongs to a closed instance and is ignored.
void CQVClassFile::OnExtend(u32 uExtInst, u32, u32 uB, u64, u32 uInstParam)
{
    OBJ_S* o = ObjGet(uInstParam);
    // Events of a closed or replaced instance are ignored.
    if (!o || !uExtInst || o->uExtInst != uExtInst)
        return;  // an event of an instance this object no longer holds
    // A forwarded TCP socket that can be read or written again is served on the thread that
    // reports it; a file waits for the dispatch thread, as it may wait on the disk.
    if (uB == kExtWritable)
        DispTcpNow(o, kDispSave);
    else if (uB == kExtReadable)
        DispTcpNow(o, kDispLoad);
}

// ---------------------------------------------------------------------------------------------
// Start, stop and reset

u32 CQVClassFile::DispStart(OBJ_S* o)
{
    // Acquires, in order, the data unit (sender only), the extension instance and the buffer. What
    // was already acquired is kept, so a retry adds only what is missing. Any failure aborts
    // through kDispStop.
    if (o->uStatus != kStaStart)
        return 0;
    u32 uPriv = PrivID(o);
    // Only a sender needs a data unit; it never times out and carries the session.
    if (IsSender(o) && !o->uMCast)
    {
        u32 auPeer[1] = {o->uPeer};
        o->uMCast = m_pProc->MCastAlloc(o->uObject, kMethData, kPrioData, auPeer, 1, 0, kNoTimeout, o->uSession);
        if (!o->uMCast)
        {
            qvLogOut(0, "ClassFile:DispStart, MCastAlloc failed, uPrivID=%u, Path=%s", uPriv, o->strPath.c_str());
            o->uStaMask |= kStaAbort;
            return kDispStop;
        }
    }
    // The extension is opened with the mode MakeOption chose.
    if (!o->uExtInst)
    {
        o->uExtInst = m_pProc->ExtOpen(o->uExtID, o->strPath.c_str(), o->strExtOption.c_str(), 0, uPriv, QV_CLASS_FILE);
        if (!o->uExtInst)
        {
            qvLogOut(0, "ClassFile:DispStart, ExtOpen failed, uPrivID=%u, Path=%s", uPriv, o->strPath.c_str());
            o->uStaMask |= kStaAbort;
            return kDispStop;
        }
    }
    // If the buffer cannot be had, the unit and instance just made are released before aborting.
    if (!o->pBuf)
    {
        o->pBuf = BufTake(m_uBufSize);
        if (!o->pBuf)
        {
            qvLogOut(0, "ClassFile:DispStart, Alloc buffer failed, uPrivID=%u, Path=%s", uPriv, o->strPath.c_str());
            if (o->uMCast)
                m_pProc->MCastFree(o->uMCast);
            o->uMCast = 0;
            m_pProc->ExtClose(o->uExtInst, 0);
            o->uExtInst = 0;
            o->uStaMask |= kStaAbort;
            return kDispStop;
        }
        o->uBufLen = m_uBufSize;
        o->uDataSize = 0;
        o->uDataPos = 0;
    }
    // A receiver saves the whole request unless a Stop from the peer has already set a smaller
    // size.
    if (!IsSender(o) && !(o->uStaMask & kStaPeerKnows))
        o->ullStopSize = o->ullReqSize;
    // A request of zero bytes has nothing to move and ends as an abort.
    if (o->ullReqSize == 0)
    {
        qvLogOut(0, "ClassFile:DispStart, Request size is zero, uPrivID=%u, Path=%s", uPriv, o->strPath.c_str());
        o->uStaMask |= kStaAbort;
        return kDispStop;
    }
    // The transfer starts: a status report is asked for, and a load or save step is returned.
    o->uStatus = kStaMove;
    o->uActiveCount = 0;
    Disp(o, kDispStatus);
    DebugText(o, "Transfer %s, size %lu", o->strPath.c_str(), (unsigned long)o->ullReqSize);
    return IsSender(o) ? kDispLoad : kDispSave;
}

// Ends the transfer once the data steps allow. Until then it returns the step still needed, or 0
// to wait for an acknowledgement that asks for the stop again.
u32 CQVClassFile::DispStop(OBJ_S* o)
{
    if (o->uStatus == kStaIdle)
        return 0;
    // A finished save or an abort ends the transfer at once, without waiting for data.
    if (!(o->uStaMask & (kStaSaveDone | kStaAbort)) && o->uStatus == kStaMove)
    {
        // A draining sender first sends what it holds and waits for it to be acknowledged. A plain
        // sender waits only when it sent the whole request and acknowledgements lag.
        if (IsSender(o))
        {
            if (o->uFlag & QV_FILE_FLAG_DRAIN)
            {
                if (o->uDataPos < o->uDataSize)
                    return kDispLoad;
                if (o->ullAckSize < o->ullSentSize)
                    return 0;  // the next acknowledgement dispatches this again
            }
            else if (o->ullSentSize >= o->ullReqSize && o->ullAckSize < o->ullSentSize)
                return 0;
        }
        else
        {
            // A receiver keeps saving until it has processed SaveTarget bytes and, with DRAIN,
            // until nothing received is left.
            if (o->ullProcSize < SaveTarget(o))
                return kDispSave;
            if ((o->uFlag & QV_FILE_FLAG_DRAIN) && RecvBuffered(o))
                return kDispSave;
        }
    }
    // The peer learns of the end before the application does: were the Stop lost, the peer's
    // end would wait for ever (its connection never closing). One the full queue refuses goes
    // again every second, the object keeping its state, for at most kRequestTries seconds.
    if (!(o->uStaMask & kStaPeerKnows) && o->uPeer)
    {
        // SendStop gives 1 sent, 0 refused and 2 no unit. The first refusal puts the object on the
        // retry list, and OnTimer raises uRetryCount and calls this again. After kRequestTries
        // refusals, or at once with no unit, the Stop is given up.
        u32 r = SendStop(o);
        if (r == 0 && !(o->uRetry & kRetryStop))
        {
            o->uRetry = kRetryStop;  // nothing else of this session goes any more
            o->uRetryCount = 0;
            RetryAdd(o);
            return 0;
        }
        // Below kRequestTries the object stays as it is until the next retry.
        if (r == 0 && o->uRetryCount < kRequestTries)
            return 0;
        if (r == 0)
            qvLogOut(1, "ClassFile: DispStop, stop not sent, uPrivID=%u, Path=%s", PrivID(o), o->strPath.c_str());
        o->uStaMask |= kStaPeerKnows;  // sent, or given up: HelperStop sends no other
    }
    HelperStop(o);
    return 0;
}

// 1 sent, 0 refused by the peer's queue, 2 no unit.
u32 CQVClassFile::SendStop(OBJ_S* o)
{
    u8 buf[kSizeLong];
    // A sender reports the size acknowledged and a receiver the size processed.
    u64 ullSize = IsSender(o) ? o->ullAckSize : o->ullProcSize;
    u32 uAllocFailed = 0;
    if (SendCtrl(o, kMethStop, 0, buf, PackSize(o, ullSize, buf), o->uSession, o->uPeer, &uAllocFailed))
        return 1;
    return uAllocFailed ? 2 : 0;
}

// Clearing uHeldPeer first means the held message is taken out at most once.
void CQVClassFile::ReleaseHeld(OBJ_S* o)
{
    u32 uPeer = o->uHeldPeer;
    o->uHeldPeer = 0;
    if (!uPeer || !m_pRecvBuf)
        return;
    // Takes the kept message out; the next one of this object then arrives with a stale
    // session and is dropped by the node.
    u32 uPrio = kPrioData, uObject = o->uObject, uMethod = kMethData, uFlag = 0, uParam = 0, uRoom = 0;
    m_pProc->PeerReceive(uPeer, &uPrio, &uObject, &uMethod, &uFlag, &uParam, &uRoom, m_pRecvBuf, kRecvBufSize, 0, 0);
}

// Returns the object to idle: it frees everything the transfer held and takes a new session.
void CQVClassFile::HelperReset(OBJ_S* o)
{
    // The held message is taken out before the session changes, so it can still be found.
    ReleaseHeld(o);
    m_RetryList.Remove(o);
    o->uRetry = 0;
    o->uRetryCount = 0;
    if (o->uWaiter)
        FinishWaiter(o, QV_FILE_ERR_FAIL);
    if (o->uExtInst)
        m_pProc->ExtClose(o->uExtInst, 0);
    o->uExtInst = 0;
    // Data the unit still has queued for the peer is dropped before the unit is freed.
    if (o->uMCast)
    {
        if (o->uPeer)
            m_pProc->PeerSendDrop(o->uPeer, kPrioData, o->uMCast);
        m_pProc->MCastFree(o->uMCast);
    }
    o->uMCast = 0;
    // Start-reply units left from the handshake are freed so no late reply goes out.
    FreeStartReplyUnits(o);
    PeerRelease(o);
    BufFree(o);
    if (m_uLastSend == PrivID(o))
        m_uLastSend = 0xffffff;
    // The new session makes messages of the ended transfer fail the session checks.
    o->uSession = qvGetCookieLong();
    o->uPeer = 0;
    o->uStaMask = 0;
    o->strPeerName.clear();
    o->strPath.clear();
    o->strPeerPath.clear();
    o->uRequest = 0;
    o->ullOffset = 0;
    o->ullReqSize = 0;
    o->ullAckSize = 0;
    o->ullStopSize = 0;
    o->ullProcSize = 0;
    o->ullSentSize = 0;
    o->ullResAcked = 0;
    o->uTimerCount = 0;
    o->uTimerVal = 0;
    o->uSpeedBytes = 0;
    o->uActiveCount = 0;
    o->uBlockCount = 0;
    o->uPauseFlag = 0;
    o->uPauseStamp = 0;
    o->uIdleCount = 0;
    memset(o->auSpeed, 0, sizeof(o->auSpeed));
    o->uSpeedTick = 0;
    o->uSpeedPeak = 0;
    o->uSpeed = 0;
    o->ullSpeedSum = 0;
    o->uSpeedRead = 0;
    o->uSpeedWrite = 0;
    o->uSpeedWrap = 0;
    o->strExtOption.clear();
    // uStatus is set last, so the object stays busy to the checks until it is fully reset.
    o->uStatus = kStaIdle;
}

// Ends a transfer: tells the peer if it does not know yet, takes the final status, resets, then
// reports.
void CQVClassFile::HelperStop(OBJ_S* o)
{
    // Idle is set first, so the status taken below reports idle with speed 0.
    o->uStatus = kStaIdle;
    PeerRelease(o);
    if (!(o->uStaMask & kStaPeerKnows) && o->uPeer)
        SendStop(o);
    DebugText(o, "Stop %s, %lu bytes", o->strPath.c_str(),
              (unsigned long)(IsSender(o) ? o->ullAckSize : o->ullProcSize));
    // The status is captured before HelperReset clears the paths and sizes it reports.
    QV_PARAM_FILE_ST_S st;
    FillStatus(o, st);
    // The status report is sent only after the reset, so the object is already idle when the
    // report goes out.
    HelperReset(o);
    SendStatus(o, st);
}

// Reports an ended start.
void CQVClassFile::DispError(OBJ_S* o)
{
    QV_PARAM_FILE_ST_S st;
    FillStatus(o, st);
    // Idle and speed 0 are forced, because the object may still be in start.
    st.Status = kStaIdle;
    st.Speed = 0;
    HelperReset(o);
    SendStatus(o, st);
}

// ---------------------------------------------------------------------------------------------
// Status reports, debug texts and the timer

void CQVClassFile::FillStatus(OBJ_S* o, QV_PARAM_FILE_ST_S& st)
{
    // Paths too long for the fields are cut by snprintf.
    memset(&st, 0, sizeof(st));
    snprintf(st.Path, sizeof(st.Path), "%s", o->strPath.c_str());
    snprintf(st.PeerPath, sizeof(st.PeerPath), "%s", o->strPeerPath.c_str());
    st.Speed = o->uStatus == kStaMove ? o->uSpeed : 0;
    st.Status = o->uStatus;
    st.Request = (o->uRequest & kReqLowMask) ? 1 : 0;
    st.Side = IsSender(o);
    st.Offset = o->ullOffset;
    st.ReqSize = o->ullReqSize;
    // A sender reports what was acknowledged and a receiver what it processed.
    st.CurSize = IsSender(o) ? o->ullAckSize : o->ullProcSize;
}

void CQVClassFile::SendStatus(OBJ_S* o, const QV_PARAM_FILE_ST_S& st)
{
    // The report goes as the binary struct or as parser text, by m_uOption. It carries no handle,
    // so no answer comes back.
    if (m_uOption == 0)
    {
        m_pProc->ObjExtRequest(o->uObject, QV_FILE_EXT_STATUS, &st, sizeof(st), 0, o->uPeer, m_uOption);
        return;
    }
    QV_STRING strText;
    TextAppend(strText, "Path", st.Path);
    TextAppend(strText, "PeerPath", st.PeerPath);
    char szRest[256];
    snprintf(szRest, sizeof(szRest), "(Speed){%u}(Status){%u}(Request){%u}(Side){%u}(Offset){%lu}(ReqSize){%lu}(CurSize){%lu}",
             st.Speed, st.Status, st.Request, st.Side, (unsigned long)st.Offset, (unsigned long)st.ReqSize,
             (unsigned long)st.CurSize);
    strText += szRest;
    m_pProc->ObjExtRequest(o->uObject, QV_FILE_EXT_STATUS, strText.c_str(), strText.length(), 0, o->uPeer, m_uOption);
}

void CQVClassFile::DispStatus(OBJ_S* o)
{
    QV_PARAM_FILE_ST_S st;
    FillStatus(o, st);
    SendStatus(o, st);
}

// Only for objects with QV_FILE_FLAG_DEBUG.
void CQVClassFile::DebugText(OBJ_S* o, const char* lpszFormat, ...)
{
    if (!(o->uFlag & QV_FILE_FLAG_DEBUG))
        return;
    char szText[kDebugMax + 3];
    va_list args;
    va_start(args, lpszFormat);
    // A longer text is cut to kDebugMax characters before the CR LF. The buffer has room for those
    // two and the terminating zero.
    int n = vsnprintf(szText, kDebugMax + 1, lpszFormat, args);
    va_end(args);
    if (n < 0)
        return;
    // vsnprintf returns the full length, so it is limited to what the buffer holds.
    u32 uLen = (u32)n > kDebugMax ? kDebugMax : (u32)n;
    szText[uLen++] = '\r';
    szText[uLen++] = '\n';
    szText[uLen] = 0;
    m_pProc->ObjExtRequest(o->uObject, QV_FILE_EXT_DEBUG, szText, uLen, 0, o->uPeer, m_uOption);
}

// Averages the bytes of the last ticks over a ring of kSpeedSamples. Before the ring first fills,
// only the ticks so far count: 100, 200 and 300 give 600 / 3 = 200.
u32 CQVClassFile::SpeedTick(OBJ_S* o)
{
    u32 uOld = o->uSpeed;
    u32 uNew = o->uSpeedBytes;
    o->uSpeedBytes = 0;
    // Once the ring has wrapped, the oldest sample leaves the sum before it is overwritten.
    if (o->uSpeedWrap)
        o->ullSpeedSum -= o->auSpeed[o->uSpeedWrite];
    o->auSpeed[o->uSpeedWrite] = uNew;
    o->ullSpeedSum += uNew;
    o->uSpeedWrite = (o->uSpeedWrite + 1) % kSpeedSamples;
    if (o->uSpeedWrite == 0)
        o->uSpeedWrap = 1;
    // After the wrap the oldest sample is at the write position.
    o->uSpeedRead = o->uSpeedWrap ? o->uSpeedWrite : 0;
    u32 uCount = o->uSpeedWrap ? kSpeedSamples : o->uSpeedWrite;
    o->uSpeed = uCount ? (u32)(o->ullSpeedSum / uCount) : 0;
    if (o->uSpeed > o->uSpeedPeak)
        o->uSpeedPeak = o->uSpeed;
    // Every kPeakDecay ticks the peak moves halfway toward the current speed: peak 1000 at speed
    // 200 becomes 600.
    if (++o->uSpeedTick >= kPeakDecay)
    {
        o->uSpeedTick = 0;
        o->uSpeedPeak = o->uSpeed + (o->uSpeedPeak - o->uSpeed) / 2;
    }
    // Returns 1 when the speed changes between zero and non-zero, for QV_FILE_FLAG_SPEED_EDGE
    // reports.
    return (uOld == 0) != (o->uSpeed == 0);
}

// First serves the retry list, then the per-second work of each object moving data.
void CQVClassFile::OnTimer(u32 uSeconds)
{
    if (!m_pObj)
        return;
    m_uStamp = uSeconds;
    // The next entry is read first, because a step may take this object off the list.
    for (OBJ_S* o = m_RetryList.Head(); o;)
    {
        OBJ_S* pNext = RETRY_LIST::Next(o);
        if (o->uRetry & kRetryStop)
        {
            o->uRetryCount++;
            Disp(o, kDispStop);  // tries again; the end leaves the list
            o = pNext;
            continue;
        }
        // Data waiting for room is sent again. The retry ends once the send is no longer blocked.
        if (o->uStatus == kStaMove && (o->uRetry & kRetryData))
        {
            u32 uLoad = 0;
            if (HelperSendData(o, &uLoad) != kSendBlocked)
                o->uRetry &= ~kRetryData;
            if (uLoad)
                Disp(o, kDispLoad);
        }
        else if (o->uStatus == kStaStart && (o->uRetry & kRetryRequest))
        {
            // After kRequestTries refusals the start fails: the application gets QV_FILE_ERR_SEND
            // and the object is reset.
            u32 uAllocFailed = 0;
            if (SendStartRequest(o, &uAllocFailed))
                o->uRetry &= ~kRetryRequest;
            else if (++o->uRetryCount >= kRequestTries)
            {
                qvLogOut(1, "ClassFile: OnTimer, start request not sent, uPrivID=%u, Path=%s", PrivID(o),
                         o->strPath.c_str());
                o->uRetry = 0;
                m_RetryList.Remove(o);
                FinishWaiter(o, QV_FILE_ERR_SEND);
                HelperReset(o);
                o = pNext;
                continue;
            }
        }
        else if (o->uStatus == kStaStart && (o->uRetry & kRetryStart))
        {
            // The start reply is sent again on its unit. If the unit is gone the start fails, and
            // a sent reply starts the transfer.
            u32 uUnit = FindStartReplyUnit(o);
            if (!uUnit)
            {
                o->uRetry = 0;
                Disp(o, kDispError);  // the answer is gone and cannot be sent any more
            }
            else if (SendStartReply(o, uUnit, 0))
            {
                o->uRetry &= ~kRetryStart;
                Disp(o, kDispStart);
            }
        }
        else
            o->uRetry = 0;
        if (!o->uRetry)
            m_RetryList.Remove(o);
        o = pNext;
    }
    // Work each second for every object moving data.
    for (OBJ_S* o = m_UseList.Head(); o; o = OBJ_LIST::Next(o))
    {
        if (o->uStatus != kStaMove)
            continue;
        // Status reports come every uTimerVal ticks, or at a speed edge with SPEED_EDGE. With
        // uTimerVal 0 the speed is not sampled either.
        if (o->uTimerVal)
        {
            u32 uEdge = SpeedTick(o);
            o->uTimerCount++;
            if (o->uTimerCount >= o->uTimerVal || ((o->uFlag & QV_FILE_FLAG_SPEED_EDGE) && uEdge))
            {
                o->uTimerCount = 0;
                Disp(o, kDispStatus);
            }
        }
        if (IsSender(o))
            continue;
        // A receiving end sends Active every kActiveSeconds ticks.
        if (++o->uActiveCount >= kActiveSeconds)
        {
            o->uActiveCount = 0;
            u8 buf[kPauseSize];
            memset(buf, 0, sizeof(buf));
            SendCtrl(o, kMethActive, 0, buf, sizeof(buf), o->uSession, o->uPeer);
        }
        // Only a receiving end reaches here.
        if (o->uBlockTimeout && (o->uStaMask & kStaRecvBlocked))
        {
            // With uBlockTimeout 5, the blocked event goes at counts 5, 10, 15 and so on while
            // saving stays blocked.
            if (++o->uBlockCount % o->uBlockTimeout == 0)
            {
                qvLogOut(1, "ClassFile: OnTimer, save data blocked timeout, uPrivID=%u, uTimeout=%u", PrivID(o),
                         o->uBlockTimeout);
                m_pProc->ObjExtRequest(o->uObject, QV_FILE_EXT_BLOCKED, nullptr, 0, 0, o->uPeer, m_uOption);
            }
        }
        // The peer has ended the session and the bytes it announced never came (its socket was
        // reset, say): give up instead of waiting for ever.
        if ((o->uStaMask & kStaPeerKnows) && ++o->uIdleCount >= kPeerEndWait)
        {
            o->uStaMask |= kStaAbort;
            Disp(o, kDispStop);
        }
    }
}
