// Peer class: the rendezvous server's memory requests (type 27) through the memory client,
// and their replies (type 28) back to the server entry.
#include <cstring>

#include "qvClassPeer.h"
#include "qvLog.h"
#include "qvNode.h"
#include "qvSocket.h"

namespace {

// Login status in which the server may use the relay.
const u32 kStaLoggedIn = 3;
// Type 27: target address record at 0, id at 20, value at 24, code at 28, time-out at 29,
// payload from 48.
const u32 kMemReqHeader = 48;
// Type 28: 28-byte header, then at most this much of the reply payload (a longer one is cut).
const u32 kMemReplyHeader = 28;
const u32 kMemReplyMax = 996;
// Reply code of a request that was not taken.
const u32 kMemRefused = 1;

}  // namespace

// Type 27. Only the server entry, and only while this node is logged in, may use the relay:
// from anyone else it would let any party with a peer socket make this node send chosen
// datagrams anywhere. A target the relay must not reach, or a payload that does not fit the
// datagram (the client refuses it), is answered at once like a request that finds no free slot.
void CQVClassPeer::RecvMemRequest(u32 uIndex, const tagQV_SK_BUF_S&, u32 uLen)
{
    if (uIndex != m_uPrivSvr || !EntryInUse(uIndex) || m_uLoginStatus != kStaLoggedIn) {
        m_Stat.uNotAdmitted++;
        return;
    }
    const u8* d = m_pRecvBuf;
    QV_ADDR_S target;
    std::memcpy(target.uAddr, d, 16);
    target.uPort = (u16)qvSkRd16(d + 16);
    target.uExtra = (u16)qvSkRd16(d + 18);
    u32 uId = qvSkRd32(d + 20);
    u32 uValue = qvSkRd32(d + 24);
    u32 uCode = d[28];
    u32 uTimeout = d[29];
    u32 uSize = uLen - kMemReqHeader;
    // The time-out runs from now, not from the last poll (none may have run since the login).
    m_MemClt.SetNow(m_uTick);
    if (!CQVPeerMemoryClt::TargetAllowed(target) ||
        !m_MemClt.PutRequest(uId, target, uCode, uValue, d + kMemReqHeader, uSize, uTimeout))
        SendMemoryReply(uId, uCode, kMemRefused, 0, nullptr, 0);
}

u32 CQVClassPeer::SendMemoryReply(u32 uId, u32 uStatus, u32 uCode, u32 uValue, const void* lpData, u32 uSize)
{
    PEER_S* s = EntryInUse(m_uPrivSvr);
    if (!s)
        return 0;
    if (uSize > kMemReplyMax)
        uSize = kMemReplyMax;
    u8 aMsg[kMemReplyHeader + kMemReplyMax];
    std::memset(aMsg, 0, kMemReplyHeader);
    qvSkWr32(aMsg, uId);
    qvSkWr32(aMsg + 4, uValue);
    aMsg[8] = (u8)uCode;
    aMsg[9] = (u8)uStatus;
    if (uSize)
        std::memcpy(aMsg + kMemReplyHeader, lpData, uSize);
    return SendPeerMsg(s->uObject, 0, QV_PMSG_MEM_REPLY, 0, aMsg, kMemReplyHeader + uSize, 0);
}

// From the login tick while logged in: one poll, then every finished request goes back.
void CQVClassPeer::PeerMemoryCltTimerProc()
{
    if (!(m_MemClt.PollEvent(m_uTick) & CQVPeerMemoryClt::STA_REPLY))
        return;
    u8 aBuf[QV_MEM_BUF];
    for (u32 i = 0; i < QV_MEM_SLOTS; i++) {
        u32 uId = 0, uStatus = 0, uCode = 0, uValue = 0, uSize = sizeof(aBuf);
        if (!m_MemClt.GetReply(&uId, &uStatus, &uCode, &uValue, aBuf, &uSize))
            break;
        SendMemoryReply(uId, uStatus, uCode, uValue, aBuf, uSize);
    }
}
