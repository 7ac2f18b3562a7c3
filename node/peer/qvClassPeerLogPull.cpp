// Peer class: the log-pull messages (commands 30, replies 31, reports 32), the owner's request
// 56, and the peer flag that marks a pulling peer.
#include <cstdio>
#include <cstring>

#include "qvClassPeer.h"
#include "qvLog.h"
#include "qvNode.h"
#include "qvSocket.h"

namespace {

const u32 kWaitLogPull = 8;
const u16 kFlagError = 1;
// Extension request of a report, its text at most this long (characters).
const u32 kExtLogPull = 57;
const u32 kReportTextMax = 2175;
// Command reply data and command bodies (bytes).
const u32 kReplyDataMax = 2048;
const u32 kCmdMax = 2048;
const u32 kCmdStop = 5;
const u32 kRepAbort = 3;

}  // namespace

void CQVClassPeer::HelperLogPullSetFlag(u32 uObjPeer, u32 uAction)
{
    PEER_S* p = EntryInUse(EntryOfObject(uObjPeer));
    if (!p)
        return;
    // Bit 21 alone marks the pull; bit 16 (sync notifications to the owner) is the owner's.
    if (uAction)
        p->uFlags |= QV_PEER_FLAG_LOGPULL;
    else
        p->uFlags &= ~QV_PEER_FLAG_LOGPULL;
    m_pProc->ObjSetOption(uObjPeer, 0, p->uFlags);
    qvLogOut(1, "ClassPeer: HelperLogPullSetFlag, uObjPeer=%u, uAction=%u", uObjPeer, uAction);
}

// "(Type){%u}(Data){%s}" with the data encoded, or the binary u32 and the text with its NUL.
u32 CQVClassPeer::LogPullText(u32 uType, const char* lpszData, char* lpOut, u32 uOutSize)
{
    if (m_uClassOption) {
        if (!m_pString->Assign(lpszData) || !m_pParser->Encode(m_pString))
            return 0;
        int n = snprintf(lpOut, uOutSize, "(Type){%u}(Data){%s}", uType, m_pString->CStr());
        return n > 0 && (u32)n <= kReportTextMax && (u32)n < uOutSize ? (u32)n : 0;
    }
    u32 uLen = (u32)strlen(lpszData);
    if (4 + uLen + 1 > uOutSize)
        return 0;
    std::memcpy(lpOut, &uType, 4);
    std::memcpy(lpOut + 4, lpszData, uLen + 1);
    return 4 + uLen + 1;
}

// Type 30 (serving side): a command of a peer, answered with type 31.
void CQVClassPeer::RecvLogPullCmd(u32 uIndex, const tagQV_SK_BUF_S& buf, u32 uLen)
{
    PEER_S* p = EntryInUse(uIndex);
    if (!p)
        return;
    char aReply[QV_LOGPULL_HEADER + kReplyDataMax];
    u32 uOut = 0;
    u32 uCmd = m_pRecvBuf[0];
    u32 uErr = m_LogPull.RecvCmdRequest(p->uObject, uCmd, m_pRecvBuf + QV_LOGPULL_HEADER, uLen - QV_LOGPULL_HEADER,
                                        aReply + QV_LOGPULL_HEADER, &uOut);
    u32 uUnit = m_pProc->MCastAlloc(p->uObject, QV_PMSG_LOGPULL_CMD_REPLY, buf.uPrio, nullptr, 0, 0, 3, buf.uHandle2);
    if (!uUnit)
        return;
    if (uErr) {
        u8 aCode[4];
        qvSkWr32(aCode, uErr);
        m_pProc->MCastSend(uUnit, kFlagError, aCode, 4, 0, 0);
    } else {
        std::memset(aReply, 0, QV_LOGPULL_HEADER);
        aReply[0] = (char)uCmd;
        m_pProc->MCastSend(uUnit, 0, aReply, QV_LOGPULL_HEADER + uOut, 0, 0);
    }
    m_pProc->MCastFree(uUnit);
}

// Type 31 (pulling side): the answer to one of our commands. Only a log-pull waiter of the
// sender's own entry is finished (the parameter word comes from the wire).
void CQVClassPeer::RecvLogPullReply(u32 uIndex, const tagQV_SK_BUF_S& buf, u32 uLen)
{
    PEER_S* p = EntryInUse(uIndex);
    if (!p)
        return;
    u32 uKind = 0;
    if (m_pProc->WaiterPeek(buf.uHandle2, &uKind, nullptr) != p->uObject || uKind != kWaitLogPull) {
        m_Stat.uMalformed++;
        return;
    }
    u32 uErr = 0, uCmd = 0;
    char aData[kReplyDataMax];
    aData[0] = 0;
    if (buf.uFlag & kFlagError) {
        if (uLen != 4) {
            m_Stat.uMalformed++;
            return;
        }
        uErr = qvSkRd32(m_pRecvBuf);
    } else {
        if (uLen < QV_LOGPULL_HEADER) {
            m_Stat.uShort++;
            return;
        }
        uCmd = m_pRecvBuf[0];
        uErr = m_LogPull.RecvCmdReply(p->uObject, uCmd, m_pRecvBuf + QV_LOGPULL_HEADER, uLen - QV_LOGPULL_HEADER,
                                      aData, sizeof(aData));
    }
    u32 uParam = 0;
    m_pProc->WaiterFinish(buf.uHandle2, nullptr, &uParam);
    char aText[kReportTextMax + 64];
    u32 n = uErr ? 0 : LogPullText(uCmd, aData, aText, sizeof(aText));
    if (!uErr && !n)
        uErr = 1;
    m_pProc->ObjReply(p->uObject, uErr, uErr ? nullptr : aText, n, uParam, m_uClassOption);
}

// Type 32 (pulling side): a report. A file piece that cannot be written stops the transfer at
// the serving peer and reaches the owner as an abort.
void CQVClassPeer::RecvLogPullReport(u32 uIndex, const tagQV_SK_BUF_S&, u32 uLen)
{
    PEER_S* p = EntryInUse(uIndex);
    if (!p)
        return;
    u32 uReport = m_pRecvBuf[0], uNotify = 0;
    char aData[kReportTextMax + 1];
    u32 uErr = m_LogPull.RecvReportRequest(p->uObject, uReport, m_pRecvBuf + QV_LOGPULL_HEADER,
                                           uLen - QV_LOGPULL_HEADER, aData, sizeof(aData), &uNotify);
    if (uErr == 13 || uErr == 2 || uErr == 4)
        m_Stat.uMalformed++;
    if (uErr == 7 && uReport == 2) {
        u8 aStop[QV_LOGPULL_HEADER + 4];
        std::memset(aStop, 0, sizeof(aStop));
        aStop[0] = (u8)kCmdStop;
        SendPeerMsg(p->uObject, p->uObject, QV_PMSG_LOGPULL_CMD, 0, aStop, sizeof(aStop), 0);
        m_LogPull.ReqCmdSent(p->uObject, kCmdStop, aStop + QV_LOGPULL_HEADER, 4);
        uReport = kRepAbort;
    } else if (uErr) {
        return;
    }
    if (!uNotify)
        return;
    char aText[kReportTextMax + 64];
    u32 n = LogPullText(uReport, aData, aText, sizeof(aText));
    if (n)
        m_pProc->ObjExtRequest(p->uObject, kExtLogPull, aText, n, 0, 0, m_uClassOption);
}

// Request 56: "(Type){n}(Data){text}" or u32 type and the text.
int CQVClassPeer::ReqLogPullCmd(u32 uIndex, const void* lpData, u32 uSize, u32 uParam)
{
    PEER_S* p = EntryInUse(uIndex);
    if (!p)
        return 5;
    if (m_uSide)
        return 13;
    if (!lpData || (uSize && uSize < 4))
        return 2;
    if (p->uFlags & QV_PEER_FLAG_NOGROUP)
        return 4;
    u32 uType = 0;
    QV_STRING data;
    if (!uSize) {
        if (!m_pString->Assign(static_cast<const char*>(lpData)))
            return 1;
        const char* t = m_pParser->GetContent(m_pString, "Type");
        if (!t || !t[0])
            return 1;
        uType = (u32)strtoul(t, nullptr, 10);
        const char* d = m_pParser->GetContent(m_pString, "Data");
        if (!d)
            return 1;
        data = d;
        // The data's elements may stand in it as they are rather than encoded.
        if (data.empty()) {
            if (IQVString* e = m_pParser->GetEle(m_pString, "Data.", 0xFFFF, 0)) {
                data = e->CStr();
                e->Delete();
            }
        }
    } else {
        const char* d = static_cast<const char*>(lpData) + 4;
        if (!memchr(d, 0, uSize - 4))
            return 2;
        std::memcpy(&uType, lpData, 4);
        data = d;
    }
    u8 aCmd[kCmdMax];
    u32 uBody = sizeof(aCmd) - QV_LOGPULL_HEADER;
    u32 uErr = m_LogPull.ReqCmdProc(p->uObject, uType, data.c_str(), aCmd + QV_LOGPULL_HEADER, &uBody);
    if (uErr)
        return (int)uErr;
    if (uType == 2) {
        // Local only: answered at once.
        m_pProc->ObjReply(p->uObject, 0, nullptr, 0, uParam, m_uClassOption);
        return -1;
    }
    u32 uWaiter = m_pProc->WaiterAlloc(p->uObject, p->uCallTimeout, kWaitLogPull, uParam);
    if (!uWaiter)
        return 6;
    u32 uTarget = p->uObject;
    u32 uUnit = m_pProc->MCastAlloc(p->uObject, QV_PMSG_LOGPULL_CMD, 0, &uTarget, 1, 0, p->uCallTimeout, uWaiter);
    if (!uUnit) {
        m_pProc->WaiterFinish(uWaiter, nullptr, nullptr);
        qvPrintf("CQVClassPeer::ReqLogPullCmd. MCastAlloc failed!");
        return 14;
    }
    std::memset(aCmd, 0, QV_LOGPULL_HEADER);
    aCmd[0] = (u8)uType;
    if (m_pProc->MCastSend(uUnit, 0, aCmd, QV_LOGPULL_HEADER + uBody, 0, 0) != 0) {
        m_pProc->MCastFree(uUnit);
        m_pProc->WaiterFinish(uWaiter, nullptr, nullptr);
        qvPrintf("CQVClassPeer::ReqLogPullCmd. MCastSend failed!");
        return 14;
    }
    m_LogPull.ReqCmdSent(p->uObject, uType, aCmd + QV_LOGPULL_HEADER, uBody);
    return -1;
}
