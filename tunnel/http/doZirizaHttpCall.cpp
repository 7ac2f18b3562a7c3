// The in-process call bridge and the bridged flat-interface calls.
#include "doZirizaHttpCall.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "doZiriza.h"
#include "doZirizaDef.h"
#include "qvLog.h"
#include "qvUtilize.h"

// m_uInit stays 0 until Initialize, so every bridged call answers QV_TUNNEL_ERROR_BADSTATUS before
// then. CallRequest refuses any request while m_pTunnel is null.
CDOZirizaHttpCall::CDOZirizaHttpCall() : m_uInit(0), m_pTunnel(nullptr) {}

CDOZirizaHttpCall::~CDOZirizaHttpCall()
{
    // Clean cancels every waiting caller and waits a bounded time for them to leave before the
    // slots go away with the object.
    Clean();
}

// The listen parameters have no use in an in-process bridge and are ignored. All three lists are
// rebuilt and every slot starts idle on the free list, so Initialize may also run again after
// Clean.
int CDOZirizaHttpCall::Initialize(u32, u32, QV_ADDR_S&)
{
    if (!m_Sect.Lock())
        return 0;
    m_ListFree.Reset();
    m_ListUsed.Reset();
    m_ListTimer.Reset();
    for (u32 i = 0; i < SLOT_COUNT; i++)
    {
        SLOT_S& slot = m_Slot[i];
        slot.link = QV_LINK_S<SLOT_S>();
        slot.linkTimer = QV_LINK_S<SLOT_S>();
        // The cookie is taken anew from the previous one. SendResponse compares it with the low 16
        // bits of a handle, so a handle issued before this point is refused once the cookie
        // differs.
        slot.uCookie = qvGetCookieShort(slot.uCookie);
        slot.uState = STATE_IDLE;
        slot.uTickLimit = slot.uTickCount = 0;
        slot.strAnswer.clear();
        slot.iResult = 0;
        slot.event.Reset();
        m_ListFree.PushTail(&slot);
    }
    // This is set only after every slot is on the free list. CallAlloc reads it under the same
    // lock, so it never pops from a half-built list.
    m_uInit = 1;
    m_Sect.Unlock();
    return 1;
}

void CDOZirizaHttpCall::Clean()
{
    // Cleared before Cancel so that CallAlloc hands out no new slot while Cancel wakes the waiting
    // callers and waits for them to leave.
    m_uInit = 0;
    Cancel();
    if (!m_Sect.Lock())
        return;
    // The slots are members and stay: a caller that is still late in leaving finds a slot
    // in a defined state rather than freed memory.
    for (u32 i = 0; i < SLOT_COUNT; i++)
        m_Slot[i].strAnswer.clear();
    m_Sect.Unlock();
}

// Returns the slot's index in m_Slot, or SLOT_NONE when the bridge is not initialized or every
// slot is in use.
u32 CDOZirizaHttpCall::CallAlloc()
{
    if (!m_Sect.Lock())
        return SLOT_NONE;
    u32 uSlot = SLOT_NONE;
    SLOT_S* pSlot = m_uInit ? m_ListFree.PopHead() : nullptr;
    if (pSlot != nullptr)
    {
        // Each allocation gets a fresh cookie. A late answer meant for the slot's previous user
        // then fails the cookie check in SendResponse instead of landing in the new call.
        pSlot->uCookie = qvGetCookieShort(pSlot->uCookie);
        pSlot->uState = STATE_IDLE;
        m_ListUsed.PushTail(pSlot);
        uSlot = (u32)(pSlot - m_Slot);
    }
    m_Sect.Unlock();
    return uSlot;
}

// Only a slot on the used list is moved back. An out-of-range index or a slot already free is
// ignored, so freeing twice does no harm. The timer link is dropped as well in case the request
// left it armed.
void CDOZirizaHttpCall::CallFree(u32 uSlot)
{
    if (uSlot >= SLOT_COUNT || !m_Sect.Lock())
        return;
    SLOT_S& slot = m_Slot[uSlot];
    if (m_ListUsed.Contains(&slot))
    {
        slot.uCookie = qvGetCookieShort(slot.uCookie);
        slot.uState = STATE_IDLE;
        m_ListTimer.Remove(&slot);
        m_ListUsed.Remove(&slot);
        m_ListFree.PushTail(&slot);
    }
    m_Sect.Unlock();
}

// Runs one request on an allocated slot and blocks until it is answered, times out or is
// cancelled. The result is 0 for an answer with status 200, otherwise QV_TUNNEL_ERROR_SYSTEM,
// QV_TUNNEL_ERROR_TIMEOUT or QV_TUNNEL_ERROR_BADSTATUS.
int CDOZirizaHttpCall::CallRequest(u32 uSlot, const char* lpszName, const char* lpszParam, u32 uTimeoutMs,
                                   QV_STRING& strAnswer)
{
    if (uSlot >= SLOT_COUNT || m_pTunnel == nullptr)
        return QV_TUNNEL_ERROR_BADSTATUS;
    SLOT_S& slot = m_Slot[uSlot];
    if (!m_Sect.Lock())
        return QV_TUNNEL_ERROR_SYSTEM;
    // The slot must be allocated and idle. A second request on a slot that is still waiting is
    // refused here.
    if (slot.uState != STATE_IDLE || !m_ListUsed.Contains(&slot))
    {
        m_Sect.Unlock();
        return QV_TUNNEL_ERROR_BADSTATUS;
    }
    // A timeout of 0 arms no timer, and the caller then waits until an answer or Cancel.
    if (uTimeoutMs != 0)
    {
        // Milliseconds are rounded up to whole ticks. If TICK_MS were 100, 250 ms would give (250
        // + 99) / 100 = 3 ticks.
        slot.uTickLimit = (uTimeoutMs + TICK_MS - 1) / TICK_MS;
        slot.uTickCount = 0;
        m_ListTimer.PushTail(&slot);
    }
    // The event is reset and the state set to WAIT before the handle leaves this method. An answer
    // that comes back at once from inside OnHttpRequest still finds the slot waiting, and its
    // Signal is not lost.
    slot.event.Reset();
    slot.uState = STATE_WAIT;
    u32 uHandle = MakeHandle(uSlot, slot.uCookie);
    // The lock is released before calling into the tunnel. Its answer comes back through
    // SendResponse or TimerProc, and both take m_Sect.
    m_Sect.Unlock();

    if (!m_pTunnel->OnHttpRequest(uHandle, lpszName, lpszParam))
    {
        // When the tunnel refuses the request, the timer and the state are undone without waiting.
        // The slot then stays allocated and idle for CallFree.
        if (m_Sect.Lock())
        {
            m_ListTimer.Remove(&slot);
            slot.uState = STATE_IDLE;
            m_Sect.Unlock();
        }
        return QV_TUNNEL_ERROR_SYSTEM;
    }

    // The wait has no limit of its own. SendResponse, TimerProc or Cancel ends it by signalling
    // the event.
    slot.event.Wait();

    if (!m_Sect.Lock())
        return QV_TUNNEL_ERROR_SYSTEM;
    u32 uState = slot.uState;
    // The answer is moved out and the slot's text cleared, so the slot keeps no reply once the
    // lock is released.
    strAnswer = static_cast<QV_STRING&&>(slot.strAnswer);
    slot.strAnswer.clear();
    int iResult = slot.iResult;
    slot.iResult = 0;
    slot.uState = STATE_IDLE;
    m_Sect.Unlock();
    // After a timeout the tunnel is told to drop the handle. This happens outside the lock, as
    // with OnHttpRequest.
    if (uState == STATE_TIMEOUT)
        m_pTunnel->OnHttpAbort(uHandle);
    return iResult;
}

// The content type is ignored. The handle is decoded as kind in bits 28 to 31, slot in bits 16 to
// 27 and cookie in bits 0 to 15; for example 0x10030007 is kind 1, slot 3, cookie 7. It returns 0
// for a front-end handle of the other kind, a stale cookie, or a slot no longer waiting because it
// already timed out, was cancelled or was answered.
int CDOZirizaHttpCall::SendResponse(u32 uHandle, u32 uStatus, const char*, unsigned char* lpData, u32 uLength)
{
    if (DOZIRIZA_HTTP_HANDLE_KIND(uHandle) != DOZIRIZA_HTTP_KIND_CALL || !m_Sect.Lock())
        return 0;
    u32 uSlot = (uHandle >> 16) & 0xFFF;
    int iRet = 0;
    if (uSlot < SLOT_COUNT)
    {
        SLOT_S& slot = m_Slot[uSlot];
        if (slot.uCookie == (uHandle & 0xFFFF) && slot.uState == STATE_WAIT)
        {
            iRet = 1;
            m_ListTimer.Remove(&slot);
            // Only status 200 counts as success. With any other status the body is still kept, but
            // Call returns the error and never reads it.
            slot.iResult = uStatus == 200 ? 0 : QV_TUNNEL_ERROR_SYSTEM;
            // An answer that cannot be kept reads as a malformed one.
            if (!slot.strAnswer.assign(lpData ? (const char*)lpData : "", lpData ? uLength : 0))
                slot.strAnswer.clear();
            // The state changes to ANSWERED before the event is signalled. A TimerProc pass that
            // runs later no longer sees the slot, because it left the timer list above.
            slot.uState = STATE_ANSWERED;
            slot.event.Signal();
        }
    }
    m_Sect.Unlock();
    return iRet;
}

// Each call counts one tick for every slot on the timer list and ends the wait of each slot that
// reaches its limit. The next link is taken first because the current slot may be unlinked.
void CDOZirizaHttpCall::TimerProc()
{
    if (!m_Sect.Lock())
        return;
    SLOT_S* pSlot = m_ListTimer.Head();
    while (pSlot != nullptr)
    {
        SLOT_S* pNext = TIMER_LIST::Next(pSlot);
        if (++pSlot->uTickCount >= pSlot->uTickLimit)
        {
            m_ListTimer.Remove(pSlot);
            pSlot->iResult = QV_TUNNEL_ERROR_TIMEOUT;
            pSlot->uState = STATE_TIMEOUT;
            pSlot->event.Signal();
        }
        pSlot = pNext;
    }
    m_Sect.Unlock();
}

// Wakes every allocated slot with QV_TUNNEL_ERROR_BADSTATUS, idle ones included; an idle slot's
// event is reset by its next CallRequest anyway. It then polls up to CANCEL_WAIT_TICKS times,
// TICK_MS apart, for the used list to empty as callers pass through CallFree. After that it
// returns whether or not they have left.
void CDOZirizaHttpCall::Cancel()
{
    if (!m_Sect.Lock())
        return;
    for (SLOT_S* pSlot = m_ListUsed.Head(); pSlot != nullptr; pSlot = SLOT_LIST::Next(pSlot))
    {
        m_ListTimer.Remove(pSlot);
        pSlot->iResult = QV_TUNNEL_ERROR_BADSTATUS;
        pSlot->uState = STATE_CANCEL;
        pSlot->event.Signal();
    }
    m_Sect.Unlock();
    for (u32 i = 0; i < CANCEL_WAIT_TICKS; i++)
    {
        if (!m_Sect.Lock())
            return;
        u32 uUsed = m_ListUsed.Count();
        m_Sect.Unlock();
        if (uUsed == 0)
            return;
        qvSleep(TICK_MS);
    }
}

// ---------------------------------------------------------------------------------------------
// Answer reading

QV_STRING CDOZirizaHttpCall::AnswerAction(const char* lpszAnswer)
{
    // The action is the text before the first colon; for example "statusget:{...}" gives
    // "statusget". A null answer or one without a colon gives an empty text, which Call treats as
    // a mismatch.
    if (lpszAnswer == nullptr)
        return QV_STRING();
    const char* lpszColon = strchr(lpszAnswer, ':');
    if (lpszColon == nullptr)
        return QV_STRING();
    return QV_STRING(lpszAnswer, (u32)(lpszColon - lpszAnswer));
}

namespace {

u32 HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return (u32)(c - '0');
    if (c >= 'a' && c <= 'f')
        return (u32)(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return (u32)(c - 'A' + 10);
    // 16 marks a character that is not a hexadecimal digit.
    return 16;
}

// Four hexadecimal digits at p, or 0x110000 when they are not.
u32 Hex4(const char* p)
{
    // Digits are checked one at a time and the loop stops at the first bad one. A NUL inside the
    // four characters therefore ends the read before it passes the end of the text.
    u32 v = 0;
    for (int i = 0; i < 4; i++)
    {
        u32 d = HexValue(p[i]);
        if (d > 15)
            return 0x110000;
        v = (v << 4) | d;
    }
    return v;
}

// Encodes a code point as UTF-8. For example 0xE9 gives C3 A9, and 0x20AC gives E2 82 AC.
void AppendUTF8(QV_STRING& str, u32 cp)
{
    char sz[5];
    if (cp < 0x80)
    {
        sz[0] = (char)cp;
        sz[1] = 0;
    }
    else if (cp < 0x800)
    {
        sz[0] = (char)(0xC0 | (cp >> 6));
        sz[1] = (char)(0x80 | (cp & 0x3F));
        sz[2] = 0;
    }
    else if (cp < 0x10000)
    {
        sz[0] = (char)(0xE0 | (cp >> 12));
        sz[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
        sz[2] = (char)(0x80 | (cp & 0x3F));
        sz[3] = 0;
    }
    else
    {
        sz[0] = (char)(0xF0 | (cp >> 18));
        sz[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
        sz[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
        sz[3] = (char)(0x80 | (cp & 0x3F));
        sz[4] = 0;
    }
    if (cp == 0)
        return;  // a NUL cannot live inside a C text; it is dropped
    str.append(sz);
}

// Reads the JSON string that starts after the opening quote at *pp, decoding its escapes; *pp
// ends after the closing quote. 0 when the text ends first.
u32 ReadString(const char** pp, QV_STRING& strOut)
{
    // Plain characters are appended in runs from lpszRun rather than one by one. Each escape first
    // flushes the run before it, then restarts the run after itself.
    strOut.clear();
    const char* p = *pp;
    const char* lpszRun = p;
    for (;;)
    {
        if (*p == 0)
            return 0;
        if (*p == '"')
        {
            strOut.append(lpszRun, (u32)(p - lpszRun));
            *pp = p + 1;
            return 1;
        }
        if (*p != '\\')
        {
            p++;
            continue;
        }
        strOut.append(lpszRun, (u32)(p - lpszRun));
        char c = p[1];
        // A backslash as the last character leaves the string unterminated, which counts as
        // failure.
        if (c == 0)
            return 0;
        p += 2;
        switch (c)
        {
        case 'n': strOut.append("\n"); break;
        case 'r': strOut.append("\r"); break;
        case 't': strOut.append("\t"); break;
        case 'b': strOut.append("\b"); break;
        case 'f': strOut.append("\f"); break;
        case 'u':
        {
            u32 cp = Hex4(p);
            // Four characters that are not all hexadecimal keep the 'u' as a letter. The run
            // restarts right after it, so those characters are kept as plain text.
            if (cp > 0xFFFF)
            {
                strOut.append("u");
                break;
            }
            p += 4;
            if (cp >= 0xD800 && cp <= 0xDBFF && p[0] == '\\' && p[1] == 'u')
            {
                u32 lo = Hex4(p + 2);
                if (lo >= 0xDC00 && lo <= 0xDFFF)
                {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    p += 6;
                }
            }
            // A surrogate left unpaired becomes U+FFFD, since it has no UTF-8 form of its own.
            if (cp >= 0xD800 && cp <= 0xDFFF)
                cp = 0xFFFD;
            AppendUTF8(strOut, cp);
            break;
        }
        default:
        {
            char sz[2] = {c, 0};
            strOut.append(sz);
            break;
        }
        }
        lpszRun = p;
    }
}

}  // namespace

// Scans the first object after the first '{' with a small state machine and returns the first
// member named lpszName whose value is a string. For example {"result":"0","status":"3"} with
// "status" gives "3". It returns 0 when the name is missing, its value is not a string, the object
// closes first, or the text ends.
u32 CDOZirizaHttpCall::AnswerValue(const char* lpszAnswer, const char* lpszName, QV_STRING& strValue)
{
    if (lpszAnswer == nullptr || lpszName == nullptr)
        return 0;
    const char* p = strchr(lpszAnswer, '{');
    if (p == nullptr)
        return 0;
    p++;
    enum { WAIT_NAME, WAIT_COLON, WAIT_VALUE, SKIP } state = WAIT_NAME;
    QV_STRING strName;
    QV_STRING strText;
    while (*p)
    {
        char c = *p;
        switch (state)
        {
        // Commas, spaces and any other characters before a member name are skipped. A '}' here
        // ends the object without a match.
        case WAIT_NAME:
            if (c == '}')
                return 0;
            p++;
            if (c == '"')
            {
                // The name is compared after its escapes are decoded.
                if (!ReadString(&p, strName))
                    return 0;
                state = WAIT_COLON;
            }
            break;
        case WAIT_COLON:
            // A ',' where the colon was expected drops that name and looks for the next one.
            p++;
            if (c == ':')
                state = WAIT_VALUE;
            else if (c == ',' )
                state = WAIT_NAME;
            else if (c == '}')
                return 0;
            break;
        // Only a string value can match. Any other value is passed over up to the next ',' or '}'.
        case WAIT_VALUE:
            if (c == '"')
            {
                p++;
                if (!ReadString(&p, strText))
                    return 0;
                if (strName == lpszName)
                {
                    strValue = static_cast<QV_STRING&&>(strText);
                    return 1;
                }
                state = SKIP;
            }
            else if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
                p++;
            else
                state = SKIP;
            break;
        case SKIP:
            p++;
            if (c == ',')
                state = WAIT_NAME;
            else if (c == '}')
                return 0;
            break;
        }
    }
    return 0;
}

// Negative values are left out, and only the first field written has no leading '&'. For example
// (10, -1, 1, -1) gives "speed=10&use=1". The option is appended URI-encoded unless it encodes to
// nothing.
QV_STRING CDOZirizaHttpCall::PeerFwdCfgText(int iSpeed, int iGate, int iUse, int iMaxSess, const char* lpszOption)
{
    QV_STRING str;
    const char* apszName[4] = {"speed=", "gate=", "use=", "maxsess="};
    int aiValue[4] = {iSpeed, iGate, iUse, iMaxSess};
    for (u32 i = 0; i < 4; i++)
    {
        if (aiValue[i] < 0)
            continue;
        char sz[32];
        snprintf(sz, sizeof(sz), "%s%s%d", str.empty() ? "" : "&", apszName[i], aiValue[i]);
        str.append(sz);
    }
    QV_STRING strOption = doZirizaUriEncode(lpszOption);
    if (!strOption.empty())
    {
        str.append(str.empty() ? "option=" : "&option=");
        str.append(strOption.c_str());
    }
    return str;
}

// ---------------------------------------------------------------------------------------------
// Bridged calls

namespace {

// Decimal value: optional sign and the leading digits; no digits read as 0.
long DecimalOf(const char* lpszText)
{
    // strtol reads an optional sign and the leading digits. For example "12ab" gives 12 and a null
    // or digit-free text gives 0.
    return strtol(lpszText ? lpszText : "", nullptr, 10);
}

void CopyText(char* lpszOut, u32 uSize, const QV_STRING& str)
{
    if (lpszOut == nullptr || uSize == 0)
        return;
    // The text is cut to fit with room for the terminator. A 10-character value in an 8-byte field
    // keeps 7 characters and the NUL.
    u32 uLen = str.length() < uSize - 1 ? str.length() : uSize - 1;
    memcpy(lpszOut, str.c_str(), uLen);
    lpszOut[uLen] = 0;
}

void CopyData(QV_TUNNEL_DATA_S* lpData, const QV_STRING& str)
{
    if (lpData->uSize == 0)
        return;
    // uSize counts the terminator, so with uSize 4 the text "abcdef" is stored as "abc". A uSize
    // of 0 writes nothing.
    u32 uCopy = str.length() + 1 < lpData->uSize ? str.length() + 1 : lpData->uSize;
    char* lpszOut = reinterpret_cast<char*>(lpData) + offsetof(QV_TUNNEL_DATA_S, szData);
    memcpy(lpszOut, str.c_str(), uCopy - 1);
    lpszOut[uCopy - 1] = 0;
}

const char* Text(const char* lpsz)
{
    return lpsz ? lpsz : "";
}

}  // namespace

// Runs one bridged call from start to end. It takes a slot, sends the request, frees the slot at
// once, then checks that the answer names the same action. When bResult is set, the "result"
// member must be present and non-empty; a non-zero result comes back negated, so "5" returns -5.
// Every requested member must then be found as a string, or the call fails with
// QV_TUNNEL_ERROR_SYSTEM.
int CDOZirizaHttpCall::Call(const char* lpszName, const char* lpszParam, u32 uTimeoutMs, u32 bResult,
                            const char* const* lppszMembers, u32 uMemberCount, QV_STRING* lpValues)
{
    u32 uSlot = CallAlloc();
    if (uSlot == SLOT_NONE)
        return m_uInit ? QV_TUNNEL_ERROR_BUSY : QV_TUNNEL_ERROR_BADSTATUS;
    QV_STRING strAnswer;
    int iRet = CallRequest(uSlot, lpszName, lpszParam, uTimeoutMs, strAnswer);
    CallFree(uSlot);
    if (iRet != 0)
        return iRet;
    if (!(AnswerAction(strAnswer.c_str()) == lpszName))
        return QV_TUNNEL_ERROR_SYSTEM;
    long lResult = 0;
    if (bResult)
    {
        QV_STRING strResult;
        if (!AnswerValue(strAnswer.c_str(), "result", strResult) || strResult.empty())
            return QV_TUNNEL_ERROR_SYSTEM;
        if (!(strResult == "0"))
            return (int)-DecimalOf(strResult.c_str());
    }
    for (u32 i = 0; i < uMemberCount; i++)
    {
        if (!AnswerValue(strAnswer.c_str(), lppszMembers[i], lpValues[i]))
            return QV_TUNNEL_ERROR_SYSTEM;
    }
    return (int)-lResult;
}

int CDOZirizaHttpCall::VersionGet(QV_TUNNEL_VERSION_S* lpVersion)
{
    if (!m_uInit)
        return QV_TUNNEL_ERROR_BADSTATUS;
    const char* apszMember[] = {"version"};
    QV_STRING strValue;
    // versionget, domainget, commentget and selfget pass bResult 0, so their answers need no
    // "result" member.
    int iRet = Call("versionget", "", CALL_TIMEOUT_MS, 0, apszMember, 1, &strValue);
    if (iRet == 0 && lpVersion)
        CopyText(lpVersion->szVersion, sizeof(lpVersion->szVersion), strValue);
    return iRet;
}

int CDOZirizaHttpCall::StatusGet(unsigned int uItem, QV_TUNNEL_STATUS_S* lpStatus)
{
    if (!m_uInit)
        return QV_TUNNEL_ERROR_BADSTATUS;
    char szParam[32];
    snprintf(szParam, sizeof(szParam), "option=%u", uItem);
    const char* apszMember[] = {"status"};
    QV_STRING strValue;
    // With no lpStatus the member count is 0, so the answer need not carry "status".
    int iRet = Call("statusget", szParam, CALL_TIMEOUT_MS, 1, apszMember, lpStatus ? 1 : 0, &strValue);
    if (iRet == 0 && lpStatus)
        lpStatus->uStatus = (unsigned int)DecimalOf(strValue.c_str());
    return iRet;
}

int CDOZirizaHttpCall::DomainSet(const char* lpszPasscode)
{
    if (!m_uInit)
        return QV_TUNNEL_ERROR_BADSTATUS;
    QV_STRING strParam("passcode=");
    // The passcode is URI-encoded, so '&' or '=' in it cannot split the request text.
    strParam += doZirizaUriEncode(lpszPasscode);
    return Call("domainset", strParam.c_str(), CALL_TIMEOUT_MS, 1, nullptr, 0, nullptr);
}

int CDOZirizaHttpCall::DomainGet(QV_TUNNEL_DOMAIN_S* lpDomain)
{
    if (!m_uInit)
        return QV_TUNNEL_ERROR_BADSTATUS;
    const char* apszMember[] = {"domain"};
    QV_STRING strValue;
    int iRet = Call("domainget", "", CALL_TIMEOUT_MS, 0, apszMember, 1, &strValue);
    if (iRet == 0 && lpDomain)
        CopyText(lpDomain->szDomain, sizeof(lpDomain->szDomain), strValue);
    return iRet;
}

int CDOZirizaHttpCall::CommentSet(const char* lpszComment)
{
    if (!m_uInit)
        return QV_TUNNEL_ERROR_BADSTATUS;
    QV_STRING strParam("comment=");
    strParam += doZirizaUriEncode(lpszComment);
    return Call("commentset", strParam.c_str(), CALL_TIMEOUT_MS, 1, nullptr, 0, nullptr);
}

int CDOZirizaHttpCall::CommentGet(QV_TUNNEL_COMMENT_S* lpComment)
{
    if (!m_uInit)
        return QV_TUNNEL_ERROR_BADSTATUS;
    const char* apszMember[] = {"comment"};
    QV_STRING strValue;
    int iRet = Call("commentget", "", CALL_TIMEOUT_MS, 0, apszMember, 1, &strValue);
    if (iRet == 0 && lpComment)
        CopyText(lpComment->szComment, sizeof(lpComment->szComment), strValue);
    return iRet;
}

int CDOZirizaHttpCall::TunnelSet(const char* lpszPasscode, const char* lpszComment)
{
    if (!m_uInit)
        return QV_TUNNEL_ERROR_BADSTATUS;
    QV_STRING strParam("passcode=");
    strParam += doZirizaUriEncode(lpszPasscode);
    strParam += "&comment=";
    strParam += doZirizaUriEncode(lpszComment);
    return Call("tunnelset", strParam.c_str(), CALL_TIMEOUT_MS, 1, nullptr, 0, nullptr);
}

int CDOZirizaHttpCall::PeerInfoGet(const char* lpszPeerID, QV_TUNNEL_PEER_INFO_S* lpInfo)
{
    if (!m_uInit)
        return QV_TUNNEL_ERROR_BADSTATUS;
    if (lpInfo == nullptr)
        return QV_TUNNEL_ERROR_BADPARAM;
    QV_STRING strParam("peerid=");
    strParam += Text(lpszPeerID);
    // The seven members are read by position, and the copies below rely on this order.
    const char* apszMember[] = {"peerid", "type", "addrlocal", "addrremote", "tunnellocal", "tunnelremote", "privremote"};
    QV_STRING astrValue[7];
    int iRet = Call("peerinfoget", strParam.c_str(), CALL_TIMEOUT_MS, 1, apszMember, 7, astrValue);
    if (iRet == 0)
    {
        CopyText(lpInfo->szPeerID, sizeof(lpInfo->szPeerID), astrValue[0]);
        lpInfo->uType = (unsigned int)DecimalOf(astrValue[1].c_str());
        CopyText(lpInfo->szAddrLocal, sizeof(lpInfo->szAddrLocal), astrValue[2]);
        CopyText(lpInfo->szAddrRemote, sizeof(lpInfo->szAddrRemote), astrValue[3]);
        CopyText(lpInfo->szTunnelLocal, sizeof(lpInfo->szTunnelLocal), astrValue[4]);
        CopyText(lpInfo->szTunnelRemote, sizeof(lpInfo->szTunnelRemote), astrValue[5]);
        CopyText(lpInfo->szPrivateRemote, sizeof(lpInfo->szPrivateRemote), astrValue[6]);
    }
    return iRet;
}

namespace {

// Peer IDs, addresses and session texts of the connection calls travel unencoded in the
// '&'-separated request text: a '&' (or, in an ID or address, a '=') would add or replace
// parameters, and control characters have no place in them.
bool PlainField(const char* lpsz, bool bSession = false)
{
    // A null text counts as empty and passes. '=' is allowed only in a session text.
    for (const unsigned char* p = (const unsigned char*)Text(lpsz); *p; p++)
    {
        if (*p < 0x20 || *p == 0x7F || *p == '&' || (!bSession && *p == '='))
            return false;
    }
    return true;
}

// Builds "session=S&peerid=P&type=T&encrypt=E&listenaddr=L&clientaddr=C", with a null text giving
// an empty value. The fields go in as given, so callers check them with PlainField first.
QV_STRING ConnectText(const char* lpszSession, const char* lpszPeerID, unsigned int uType, unsigned int uEncrypt,
                      const char* lpszListenAddr, const char* lpszClientAddr)
{
    char szNum[64];
    QV_STRING str("session=");
    str += Text(lpszSession);
    str += "&peerid=";
    str += Text(lpszPeerID);
    snprintf(szNum, sizeof(szNum), "&type=%u&encrypt=%u&listenaddr=", uType, uEncrypt);
    str += szNum;
    str += Text(lpszListenAddr);
    str += "&clientaddr=";
    str += Text(lpszClientAddr);
    return str;
}

}  // namespace

int CDOZirizaHttpCall::ConnectAdd(const char* lpszSession, const char* lpszPeerID, unsigned int uType,
                                  unsigned int uEncrypt, const char* lpszListenAddr, const char* lpszClientAddr,
                                  QV_TUNNEL_CLIENT_ADDR_S* lpClientAddr)
{
    if (!m_uInit)
        return QV_TUNNEL_ERROR_BADSTATUS;
    // lpClientAddr receives the address from the answer, so it is required.
    if (lpClientAddr == nullptr || !PlainField(lpszSession, true) || !PlainField(lpszPeerID) ||
        !PlainField(lpszListenAddr) || !PlainField(lpszClientAddr))
        return QV_TUNNEL_ERROR_BADPARAM;
    QV_STRING strParam = ConnectText(lpszSession, lpszPeerID, uType, uEncrypt, lpszListenAddr, lpszClientAddr);
    const char* apszMember[] = {"clientaddr"};
    QV_STRING strValue;
    int iRet = Call("cnntadd", strParam.c_str(), CALL_TIMEOUT_MS, 1, apszMember, 1, &strValue);
    if (iRet == 0)
        CopyText(lpClientAddr->szClientAddr, sizeof(lpClientAddr->szClientAddr), strValue);
    return iRet;
}

int CDOZirizaHttpCall::ConnectDelete(const char* lpszSession, const char* lpszPeerID, unsigned int uType,
                                     unsigned int uEncrypt, const char* lpszListenAddr, const char* lpszClientAddr)
{
    if (!m_uInit)
        return QV_TUNNEL_ERROR_BADSTATUS;
    if (!PlainField(lpszSession, true) || !PlainField(lpszPeerID) || !PlainField(lpszListenAddr) ||
        !PlainField(lpszClientAddr))
        return QV_TUNNEL_ERROR_BADPARAM;
    QV_STRING strParam = ConnectText(lpszSession, lpszPeerID, uType, uEncrypt, lpszListenAddr, lpszClientAddr);
    return Call("cnntdelete", strParam.c_str(), CALL_TIMEOUT_MS, 1, nullptr, 0, nullptr);
}

int CDOZirizaHttpCall::ConnectQuery(const char* lpszPeerID, unsigned int uType, unsigned int uEncrypt,
                                    const char* lpszListenAddr, QV_TUNNEL_CLIENT_ADDR_S* lpClientAddr)
{
    if (!m_uInit)
        return QV_TUNNEL_ERROR_BADSTATUS;
    // The client address here is read from lpClientAddr itself, which is why only the peer ID and
    // the listen address are checked as arguments.
    if (lpClientAddr == nullptr || !PlainField(lpszPeerID) || !PlainField(lpszListenAddr))
        return QV_TUNNEL_ERROR_BADPARAM;
    char szNum[64];
    QV_STRING strParam("peerid=");
    strParam += Text(lpszPeerID);
    snprintf(szNum, sizeof(szNum), "&type=%u&encrypt=%u&listenaddr=", uType, uEncrypt);
    strParam += szNum;
    strParam += Text(lpszListenAddr);
    // The caller's client address is both input and output. It is sent only when the field holds a
    // terminator within its size, and an empty one still adds the key with no value.
    if (memchr(lpClientAddr->szClientAddr, 0, sizeof(lpClientAddr->szClientAddr)) != nullptr)
    {
        strParam += "&clientaddr=";
        strParam += lpClientAddr->szClientAddr;
    }
    const char* apszMember[] = {"clientaddr"};
    QV_STRING strValue;
    int iRet = Call("cnntquery", strParam.c_str(), CALL_TIMEOUT_MS, 1, apszMember, 1, &strValue);
    if (iRet == 0)
        CopyText(lpClientAddr->szClientAddr, sizeof(lpClientAddr->szClientAddr), strValue);
    return iRet;
}

int CDOZirizaHttpCall::ConnectLocalDelete(const char* lpszSession, const char* lpszClientAddr)
{
    if (!m_uInit)
        return QV_TUNNEL_ERROR_BADSTATUS;
    if (!PlainField(lpszSession, true) || !PlainField(lpszClientAddr))
        return QV_TUNNEL_ERROR_BADPARAM;
    QV_STRING strParam("session=");
    strParam += Text(lpszSession);
    strParam += "&clientaddr=";
    strParam += Text(lpszClientAddr);
    return Call("cnntlcldelete", strParam.c_str(), CALL_TIMEOUT_MS, 1, nullptr, 0, nullptr);
}

namespace {

// The order of these names matches the indices read by CopyConnectInfo.
const char* const s_apszConnectInfo[] = {"peerid", "type", "encrypt", "listenaddr", "clientaddr"};

void CopyConnectInfo(QV_TUNNEL_CONNECT_INFO_S* lpInfo, const QV_STRING* astrValue)
{
    CopyText(lpInfo->szPeerID, sizeof(lpInfo->szPeerID), astrValue[0]);
    lpInfo->uType = (unsigned int)DecimalOf(astrValue[1].c_str());
    lpInfo->uEncrypt = (unsigned int)DecimalOf(astrValue[2].c_str());
    CopyText(lpInfo->szListenAddr, sizeof(lpInfo->szListenAddr), astrValue[3]);
    CopyText(lpInfo->szClientAddr, sizeof(lpInfo->szClientAddr), astrValue[4]);
}

}  // namespace

int CDOZirizaHttpCall::ConnectLocalQuery(const char* lpszClientAddr, QV_TUNNEL_CONNECT_INFO_S* lpInfo)
{
    if (!m_uInit)
        return QV_TUNNEL_ERROR_BADSTATUS;
    if (lpInfo == nullptr || !PlainField(lpszClientAddr))
        return QV_TUNNEL_ERROR_BADPARAM;
    QV_STRING strParam("clientaddr=");
    strParam += Text(lpszClientAddr);
    QV_STRING astrValue[5];
    int iRet = Call("cnntlclquery", strParam.c_str(), CALL_TIMEOUT_MS, 1, s_apszConnectInfo, 5, astrValue);
    if (iRet == 0)
        CopyConnectInfo(lpInfo, astrValue);
    return iRet;
}

int CDOZirizaHttpCall::UserExtend(const char* lpszRequest, QV_TUNNEL_DATA_S* lpData, unsigned int uTimeoutMs)
{
    if (!m_uInit)
        return QV_TUNNEL_ERROR_BADSTATUS;
    if (lpData == nullptr)
        return QV_TUNNEL_ERROR_BADPARAM;
    const char* apszMember[] = {"data"};
    QV_STRING strValue;
    // The request text goes out as given, without encoding, and the caller's own timeout applies
    // instead of CALL_TIMEOUT_MS.
    int iRet = Call("userextend", Text(lpszRequest), uTimeoutMs, 1, apszMember, 1, &strValue);
    if (iRet == 0)
        CopyData(lpData, strValue);
    return iRet;
}

int CDOZirizaHttpCall::PushGet(QV_TUNNEL_DATA_S* lpData, unsigned int uTimeoutMs)
{
    if (!m_uInit)
        return QV_TUNNEL_ERROR_BADSTATUS;
    if (lpData == nullptr)
        return QV_TUNNEL_ERROR_BADPARAM;
    const char* apszMember[] = {"data"};
    QV_STRING strValue;
    // This uses the caller's timeout, and a timeout of 0 waits until an answer arrives or Cancel
    // runs.
    int iRet = Call("pushget", "", uTimeoutMs, 1, apszMember, 1, &strValue);
    if (iRet == 0)
        CopyData(lpData, strValue);
    return iRet;
}

int CDOZirizaHttpCall::SelfGet(QV_TUNNEL_SELF_S* lpSelf)
{
    if (!m_uInit)
        return QV_TUNNEL_ERROR_BADSTATUS;
    const char* apszMember[] = {"self"};
    QV_STRING strValue;
    int iRet = Call("selfget", "", CALL_TIMEOUT_MS, 0, apszMember, 1, &strValue);
    if (iRet == 0 && lpSelf)
        CopyText(lpSelf->szSelf, sizeof(lpSelf->szSelf), strValue);
    return iRet;
}

int CDOZirizaHttpCall::ConnectEnum(unsigned int uIndex, QV_TUNNEL_CONNECT_INFO_S* lpInfo)
{
    if (!m_uInit)
        return QV_TUNNEL_ERROR_BADSTATUS;
    if (lpInfo == nullptr)
        return QV_TUNNEL_ERROR_BADPARAM;
    char szParam[32];
    // The index only selects which entry the tunnel reports. The five members follow the order of
    // s_apszConnectInfo.
    snprintf(szParam, sizeof(szParam), "index=%u", uIndex);
    QV_STRING astrValue[5];
    int iRet = Call("connectenum", szParam, CALL_TIMEOUT_MS, 1, s_apszConnectInfo, 5, astrValue);
    if (iRet == 0)
        CopyConnectInfo(lpInfo, astrValue);
    return iRet;
}

int CDOZirizaHttpCall::Control(unsigned int uCtrl, const char* lpszParam)
{
    if (!m_uInit)
        return QV_TUNNEL_ERROR_BADSTATUS;
    char szNum[48];
    snprintf(szNum, sizeof(szNum), "ctrl=%u&param=", uCtrl);
    QV_STRING strParam(szNum);
    // Only the parameter is URI-encoded; the control code is a decimal number and needs none.
    strParam += doZirizaUriEncode(lpszParam);
    return Call("control", strParam.c_str(), CALL_TIMEOUT_MS, 1, nullptr, 0, nullptr);
}

int CDOZirizaHttpCall::ChannelSet(const char* lpszPeerID, unsigned int uType, const char* lpszParam)
{
    if (!m_uInit)
        return QV_TUNNEL_ERROR_BADSTATUS;
    // The peer ID must be non-empty and is added as given. The parameter is URI-encoded.
    if (lpszPeerID == nullptr || !*lpszPeerID)
        return QV_TUNNEL_ERROR_BADPARAM;
    char szNum[48];
    QV_STRING strParam("peerid=");
    strParam += lpszPeerID;
    snprintf(szNum, sizeof(szNum), "&type=%u&param=", uType);
    strParam += szNum;
    strParam += doZirizaUriEncode(lpszParam);
    return Call("channelset", strParam.c_str(), CALL_TIMEOUT_MS, 1, nullptr, 0, nullptr);
}

int CDOZirizaHttpCall::PeerFwdCfg(int iSpeed, int iGate, int iUse, int iMaxSess, const char* lpszOption)
{
    if (!m_uInit)
        return QV_TUNNEL_ERROR_BADSTATUS;
    QV_STRING strParam = PeerFwdCfgText(iSpeed, iGate, iUse, iMaxSess, lpszOption);
    return Call("peerfwdcfg", strParam.c_str(), CALL_TIMEOUT_MS, 1, nullptr, 0, nullptr);
}

int CDOZirizaHttpCall::PeerAuthSet(const char* lpszPeerID, const char* lpszInfo)
{
    if (!m_uInit)
        return QV_TUNNEL_ERROR_BADSTATUS;
    // The length limits apply to the raw texts before encoding, 127 characters for the peer ID and
    // 255 for the info.
    if (lpszPeerID == nullptr || lpszInfo == nullptr || !*lpszPeerID || strlen(lpszPeerID) > 127 ||
        strlen(lpszInfo) > 255)
        return QV_TUNNEL_ERROR_BADPARAM;
    QV_STRING strParam("peerid=");
    strParam += doZirizaUriEncode(lpszPeerID);
    strParam += "&info=";
    strParam += doZirizaUriEncode(lpszInfo);
    return Call("peerauthset", strParam.c_str(), CALL_TIMEOUT_MS, 1, nullptr, 0, nullptr);
}

int CDOZirizaHttpCall::PeerAuthReply(const char* lpszHandle, unsigned int uErrCode, const char* lpszParam)
{
    if (!m_uInit)
        return QV_TUNNEL_ERROR_BADSTATUS;
    // The handle must be non-empty and is added as given. A null parameter is allowed, and a
    // present one is limited to 255 characters before encoding.
    if (lpszHandle == nullptr || !*lpszHandle || (lpszParam != nullptr && strlen(lpszParam) > 255))
        return QV_TUNNEL_ERROR_BADPARAM;
    char szNum[48];
    QV_STRING strParam("handle=");
    strParam += lpszHandle;
    snprintf(szNum, sizeof(szNum), "&errcode=%u&param=", uErrCode);
    strParam += szNum;
    strParam += doZirizaUriEncode(lpszParam);
    return Call("peerauthreply", strParam.c_str(), CALL_TIMEOUT_MS, 1, nullptr, 0, nullptr);
}
