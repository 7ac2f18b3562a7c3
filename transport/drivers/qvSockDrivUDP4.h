// UDP over IPv4 driver (driver 0): one session per remote IPv4 address, the UDP4
// control messages 0x80..0xa7 and their dispatcher, the local address table and the
// NAT64 paths. NAT detection, hole punching and forwarding live in its three clients.
#pragma once

#include <atomic>

#include "qvDgramOut.h"
#include "qvSockDriv.h"
#include "qvNodeHash.h"
#include "qvTable.h"
#include "qvThread.h"     // CQVCriticalSection
#include "qvSocketUti.h"   // CQVSocketUDP
#include "qvTimer.h"       // IQVTimerProc

class CQVSockDrivUDP4;

// IPv4 address as the UDP4 protocol carries it: IP in network order, port and flags
// word in host order (big-endian on the wire).
typedef struct tagQV_UDP4_ADDR_S {
    u32 uIP;
    u16 usPort;
    u16 usFlags;
} QV_UDP4_ADDR_S;

// Minimum length of every UDP4 control message type 0x80..0xa7 that is handled on
// receipt; 0 marks types that are ignored when received.
u32 qvUdp4CtlMinLen(u32 uType);

class CQVSockDrivUDP4Priv : public IQVSocketUDP4Priv {
public:
    CQVSockDrivUDP4Priv() : m_lpDriv(nullptr) {}
    void Attach(CQVSockDrivUDP4* lpDriv) { m_lpDriv = lpDriv; }
    u32 SetConfig(u32 uItem, void* lpData) override;
    u32 GetForwardStatus(QV_SKT_UDP4_FWD_STATUS_S* lpStatus) override;
    u32 GetForwardRelayStat(QV_SKT_UDP4_FWD_STAT_S* lpStat) override;
    u32 GetForwardHoleStat(QV_SKT_UDP4_FWD_STAT_S* lpSend, QV_SKT_UDP4_FWD_STAT_S* lpRecv) override;
    virtual ~CQVSockDrivUDP4Priv() {}

private:
    CQVSockDrivUDP4* m_lpDriv;
};

class CQVSockDrivUDP4Timer : public IQVTimerProc {
public:
    CQVSockDrivUDP4Timer() : m_lpDriv(nullptr), m_uTimer(0) {}
    void Attach(CQVSockDrivUDP4* lpDriv) { m_lpDriv = lpDriv; }
    u32 Enable(u32 uTimeoutMs);
    void Disable();
    void OnTimer(u32 uHandle, u32 uParam) override;
    virtual ~CQVSockDrivUDP4Timer() {}

private:
    CQVSockDrivUDP4* m_lpDriv;
    u32 m_uTimer;
};

class CQVSockDrivUDP4Socket : public CQVSocketUDP {
public:
    CQVSockDrivUDP4Socket() : m_lpDriv(nullptr), m_uIndex(0) {}
    void Attach(CQVSockDrivUDP4* lpDriv, u32 uIndex)
    {
        m_lpDriv = lpDriv;
        m_uIndex = uIndex;
    }
    void OnError(int iErrNo, const QV_ADDR_S* lpAddr) override;

private:
    CQVSockDrivUDP4* m_lpDriv;
    u32 m_uIndex;
};

struct QV_UDP4_SESS_S;

// NAT age client: measures how long the NAT keeps an idle mapping, with a socket of its own
// whose probes the server answers after the asked delay (in seconds).
class CQVSockDrivUDP4NatAgeClt {
public:
    CQVSockDrivUDP4NatAgeClt();
    virtual ~CQVSockDrivUDP4NatAgeClt();
    void Attach(CQVSockDrivUDP4* lpDriv) { m_lpDriv = lpDriv; }
    u32 Init()
    {
        m_uInit = 1;
        return 1;
    }
    void Clean();
    void SetProxy(const QV_UDP4_ADDR_S* lpAddr);
    void SetRestart(u32 uRestart) { m_uRestart = uRestart; }
    void Restart();
    u32 Start();
    void Stop();
    void Send();
    // Length of a valid reply, 0 for none valid among those read, 0xFFFFFFFF for nothing read.
    u32 Receive();
    void TimerProc();
    static u32 GetKeepInit() { return 10; }
    static u32 GetKeepMax() { return 60; }
    // For inspection.
    u32 IsActive() const { return m_uActive; }
    u32 GetKeep() const { return m_uKeep; }
    u32 GetRestart() const { return m_uRestart; }
    int GetSocket() const { return m_hSocket; }

private:
    CQVSockDrivUDP4* m_lpDriv;
    u32 m_uInit;
    u32 m_uKeep;
    u32 m_uProbeTick;
    u32 m_uSeq;
    u32 m_uRestart;
    u32 m_uActive;
    int m_hSocket;
    _qv_fd_epoll m_Epoll;
    QV_UDP4_ADDR_S m_AddrServer;
};

class CQVSockDrivUDP4FwdClt;

// NAT type detection (loop requests to the server, the extended loop over the detection
// servers, the full-cone test, the port-rule analysis) and the hole client's per-session
// records.
class CQVSockDrivUDP4HoleClt {
public:
    // A detection server as the server named it, and what it saw of us.
    struct ADDR_STA_S {
        QV_UDP4_ADDR_S Addr;      // flags bit 0: gave up (no reply after 10 requests)
        QV_UDP4_ADDR_S Mapped;
        u32 uReqTick;
        u32 uFirstTick;           // of the first request, later of the last reply
        u32 uReqCount;            // requests without reply
        u32 uReplied;
    };
    static const u32 STA_MAX = 7;

    CQVSockDrivUDP4HoleClt() : m_lpDriv(nullptr), m_lpNatAge(nullptr), m_lpFwd(nullptr)
    {
        Reset();
        Clean();
    }
    virtual ~CQVSockDrivUDP4HoleClt() {}
    void Attach(CQVSockDrivUDP4* lpDriv, CQVSockDrivUDP4NatAgeClt* lpNatAge, CQVSockDrivUDP4FwdClt* lpFwd)
    {
        m_lpDriv = lpDriv;
        m_lpNatAge = lpNatAge;
        m_lpFwd = lpFwd;
    }
    u32 Init() { return 1; }
    void Clean();
    void Enable();
    void Disable();
    void SetLocalAddr(const QV_UDP4_ADDR_S* lpAddr);
    void SetInitProxy(const QV_UDP4_ADDR_S* lpAddr);
    void SetNatAgeKeep(u32 uKeep);
    void LoopRequest() { SendLoopRequest(0, 0); }
    void GetPubAddr(QV_UDP4_ADDR_S* lpAddr) const { *lpAddr = m_AddrPub; }
    // The own public address, or a detection server's view of us heard within the last
    // GetKeepMax() ticks.
    u32 IsOwnAddr(const QV_UDP4_ADDR_S* lpAddr) const;
    void UpdateExtPubAddr();
    void HopNatTimerProc() {}
    void OnNatAgeDetect(u32 uKeep) { SetNatAgeKeep(uKeep); }
    // The driver's per-tick step 3: loop requests and the extended detection.
    void TimerProc();
    // Net type code of the path to the server (1 -> 4, 2 -> 5 full cone else 7, 3 -> 8,
    // 0 -> 0; 12 when the server's IPv4 is private); 0 while the public address is unknown.
    u32 ServerPeerInfo(u32* lpuType, QV_UDP4_ADDR_S* lpA, QV_UDP4_ADDR_S* lpB, QV_UDP4_ADDR_S* lpC) const;
    u32 IsServer(const QV_UDP4_ADDR_S* lpAddr) const;

    // For inspection.
    u32 GetNatType() const { return m_uNatType; }
    u32 GetNatKeep() const { return m_uNatKeep; }
    u32 GetRule() const { return m_uRule; }
    u32 GetRuleIP() const { return m_uRuleIP; }
    u32 GetRuleValue(u32 i) const { return i < 3 ? m_uRuleVal[i] : 0; }
    u32 GetReportPending() const { return m_uReport; }
    u32 GetExtBits() const { return m_uExtBits; }
    u32 GetLoopTries() const { return m_uLoopTries; }
    u32 GetPubKnown() const { return m_uPubKnown; }
    const ADDR_STA_S& GetSta(u32 i) const { return m_Sta[i < STA_MAX ? i : 0]; }

    // Per-session hole record.
    u32 SessAlloc(QV_UDP4_SESS_S* lpSess);
    void SessFree(QV_UDP4_SESS_S* lpSess);
    void SessReset(QV_UDP4_SESS_S* lpSess);
    u32 SessConnect(QV_UDP4_SESS_S* lpSess);
    u32 SessSend(QV_UDP4_SESS_S* lpSess, const QV_BUF_S* lpBuf);
    u32 SessGetPeerInfo(QV_UDP4_SESS_S* lpSess, u32* lpuType, QV_UDP4_ADDR_S* lpA, QV_UDP4_ADDR_S* lpB,
                        QV_UDP4_ADDR_S* lpC);
    void SessTimerProcBegin() {}
    void SessTimerProc(QV_UDP4_SESS_S* lpSess) { (void)lpSess; }
    void SessTimerProcEnd() {}
    // A 0x80 header asked us to learn the path the peer's packets arrive on.
    void LearnHoleAddr(QV_UDP4_SESS_S* lpSess, const QV_UDP4_ADDR_S* lpPath, u32 uInnerIsOwnPub);
    // A plain peer packet or the payload of a 0x80 message.
    void DataReceive(const QV_UDP4_ADDR_S* lpPeer, const QV_BUF_S* lpBuf, const QV_UDP4_ADDR_S* lpPath);
    // Control messages of the detection half (0x82, 0x8b, 0x8c, 0x8e); the length is checked
    // against the type's minimum by the dispatcher.
    void OnCtlMessage(u32 uType, const QV_UDP4_ADDR_S* lpFrom, const u8* lpData, u32 uLen);

private:
    struct FILTER_S {
        QV_UDP4_ADDR_S Addr;
        u32 uTick;
    };
    void Reset();
    u32 Now() const;
    void SendLoopRequest(u32 uRestart, u32 uPeriodic);
    void SendExtLoopRequest();
    u32 HelperExtLoopFinish() const;
    u32 HelperCheckNatInfo();
    void HelperReportNatInfo(u32 uHint);
    void HelperNatFullConeFilterAdd(const QV_UDP4_ADDR_S* lpAddr);
    void StaReset();
    void ActLoopReply(const QV_UDP4_ADDR_S* lpFrom, const u8* lpData, u32 uLen);
    void ActExtLoopReply(const QV_UDP4_ADDR_S* lpFrom, const u8* lpData);
    void ActExtFullConeProbe(const QV_UDP4_ADDR_S* lpFrom, const u8* lpData);
    void ActExtFullConeNotify(const QV_UDP4_ADDR_S* lpFrom, const u8* lpData);
    // True when the IPv4 is the server's or a detection server's.
    u32 IsServerIP(u32 uIP) const;

    CQVSockDrivUDP4* m_lpDriv;
    CQVSockDrivUDP4NatAgeClt* m_lpNatAge;
    CQVSockDrivUDP4FwdClt* m_lpFwd;
    u32 m_uEnabled;
    QV_UDP4_ADDR_S m_AddrLocal;
    QV_UDP4_ADDR_S m_AddrServer;
    QV_UDP4_ADDR_S m_AddrPub;
    u32 m_uLoopTick;          // of the last loop request
    u32 m_uLoopSent;          // a loop request went out (m_uLoopTick is valid)
    u32 m_uLoopFirst;
    u32 m_uLoopTries;
    u32 m_uPubKnown;
    u32 m_uFirstReply;        // no reply yet since the public address became unknown
    ADDR_STA_S m_Sta[STA_MAX];
    u32 m_uReport;
    u32 m_uExtBits;
    u32 m_uNatKeep;
    u32 m_uNatType;
    u32 m_uRule;
    u32 m_uRuleIP;
    u32 m_uRuleVal[3];        // first, second (rule 5: and third) value
    FILTER_S m_Filter[4];
};

// Forwarding through peers. Not part of this build: no session is ever forwarded.
class CQVSockDrivUDP4FwdClt {
public:
    CQVSockDrivUDP4FwdClt() : m_lpDriv(nullptr), m_lpHole(nullptr), m_uByteTick(0), m_uNatCode(0), m_AddrPub(), m_AddrServer() {}
    virtual ~CQVSockDrivUDP4FwdClt() {}
    void Attach(CQVSockDrivUDP4* lpDriv, CQVSockDrivUDP4HoleClt* lpHole)
    {
        m_lpDriv = lpDriv;
        m_lpHole = lpHole;
    }
    u32 Init() { return 1; }
    void Clean() {}
    u32 SessConnect(QV_UDP4_SESS_S*) { return 0; }
    u32 SessSend(QV_UDP4_SESS_S*, const QV_BUF_S*) { return 0xFFFFFFFFu; }
    u32 SessGetPeerInfo(QV_UDP4_SESS_S*, u32*, QV_UDP4_ADDR_S*, QV_UDP4_ADDR_S*, QV_UDP4_ADDR_S*) { return 0; }
    void SessFree(QV_UDP4_SESS_S*) {}
    void SessTimerProcBegin() {}
    void SessTimerProc(QV_UDP4_SESS_S*) {}
    void SessTimerProcEnd() {}
    void AddBytes(u32 uBytes) { m_uByteTick += uBytes; }
    u32 TakeBytes() { return m_uByteTick.exchange(0); }
    u32 SetConfig(u32, void*) { return 1; }
    // What the hole client found out: code 1 public, 2 full cone, 3 cone with the server's
    // hint, 4 other; the public and the server address. Kept for the relay side.
    void SetNatInfo(u32 uCode, const QV_UDP4_ADDR_S* lpPub, const QV_UDP4_ADDR_S* lpServer)
    {
        m_uNatCode = uCode;
        m_AddrPub = *lpPub;
        m_AddrServer = *lpServer;
    }
    u32 GetNatCode() const { return m_uNatCode; }
    u32 GetForwardStatus(QV_SKT_UDP4_FWD_STATUS_S* lpStatus);
    u32 GetForwardRelayStat(QV_SKT_UDP4_FWD_STAT_S* lpStat);
    u32 GetForwardHoleStat(QV_SKT_UDP4_FWD_STAT_S* lpSend, QV_SKT_UDP4_FWD_STAT_S* lpRecv);
    void OnCtlMessage(u32 uType, const QV_UDP4_ADDR_S* lpFrom, const u8* lpData, u32 uLen)
    {
        (void)uType, (void)lpFrom, (void)lpData, (void)uLen;
    }

private:
    CQVSockDrivUDP4* m_lpDriv;
    CQVSockDrivUDP4HoleClt* m_lpHole;
    // Added by the socket's dispatcher as it sends, taken by the driver's tick.
    std::atomic<u32> m_uByteTick;
    u32 m_uNatCode;
    QV_UDP4_ADDR_S m_AddrPub;
    QV_UDP4_ADDR_S m_AddrServer;
};

// Session flags.
#define QV_UDP4_SESS_EXT 0x1u
#define QV_UDP4_SESS_HOLE 0x2u
#define QV_UDP4_SESS_FWD 0x4u
#define QV_UDP4_SESS_NOFWD 0x8u

struct QV_UDP4_SESS_S {
    QV_LINK_S<QV_UDP4_SESS_S> link;   // on the driver's session list
    QV_HASH_LINK_S Hash;
    u32 uFlags;
    u32 uCnntTick;
    u32 uActiveTick;
    QV_UDP4_ADDR_S Key;
    QV_UDP4_ADDR_S Second;
    // Hole client's per-session state.
    u32 uHoleFlags;
    QV_UDP4_ADDR_S AddrHole;
    void* lpHole;
    void* lpFwd;
};

class CQVSockDrivUDP4 : public IQVSocketDriv, public IQVDgramPort {
public:
    CQVSockDrivUDP4();
    ~CQVSockDrivUDP4() override;

    void* GetPrivate(u32 uType) override;
    u32 Initialize(void* lpContext, IQVSocketProc* lpProc, const QV_SOCK_DRIV_CFG_S* lpCfg) override;
    u32 Enable(u32 uFlag) override;
    void Clean() override;
    u32 Send(u32 uSess, const QV_ADDR_S* lpAddr, const QV_BUF_S* lpBuf, const QV_ADDR_S* lpVia, u32 uFlags) override;
    u32 GetPeerInfo(u32 uSess, const QV_ADDR_S* lpPeer, u32* lpuType, QV_ADDR_S* lpLocal, QV_ADDR_S* lpPeerSeen,
                    QV_ADDR_S* lpThird) override;
    u32 CheckAddr(u32 uParam, const QV_ADDR_S* lpAddr) override;
    u32 TryConnect(u32 uSess, const QV_ADDR_S* lpAddr, const QV_ADDR_S* lpSecond, u32 uParam) override;
    u32 Delete(u32 uSess, const QV_ADDR_S* lpAddr) override;
    u32 SetInitProxy(const QV_ADDR_S* lpAddr) override;
    u32 SetLocalAddr(const QV_ADDR_S* lpAddr) override;
    u32 SetParam(u32 uItem, const void* lpValue, u32 uSize) override;
    u32 GetParam(u32 uItem, void* lpValue, u32* lpuSize) override;
    u32 Control(u32 uParam, u32 uOp, void* lpValue, u32 uSize) override;
    u32 SelectProc(int hSocket, u32 uEvents, u32 uPriv, u32 uTick) override;
    u32 MessageProc(u32 uMsg, u32 uParam0, u32 uParam1) override;
    u32 TimerProc(u32 uTick) override;

    // The public address a server reported (IPv4 in the last word); 0 for null.
    u32 GetPubAddr(QV_ADDR_S* lpAddr);
    // The UDP port the IPv4 socket is bound to (0 when closed).
    u32 GetLocalPort() const { return m_AddrChosen.usPort; }
    // Number of live sessions, and of sessions that made room for a newer one (for
    // inspection).
    u32 SessCount();
    u32 SessEvicted() const { return m_uSessEvicted; }
    // One driver tick counts one second.
    u32 GetTick() const { return m_uTick; }

    // Calls of the clients into the driver.
    u32 SockSend(const void* lpData, u32 uLen, const QV_UDP4_ADDR_S* lpAddr, u32 uTTL);
    void DgramFlush(QV_DGRAM_REC_S** lpList, u32 uCount) override;
    // One received datagram; 1 when it was taken.
    u32 DgramProc(u8* lpData, u32 uLen, u32 uSize, const QV_ADDR_S& From, u32 uTick, int hSocket, u32 uKind);
    u32 SockSendHitHole(const QV_UDP4_ADDR_S* lpAddr);
    QV_UDP4_SESS_S* SessAlloc(const QV_UDP4_ADDR_S* lpAddr, const QV_UDP4_ADDR_S* lpSecond, u32 uCreate);
    QV_UDP4_SESS_S* SessSearch(const QV_UDP4_ADDR_S* lpAddr);
    void OnSessConnect(QV_UDP4_SESS_S* lpSess, u32 uRoute, u32 uOn);
    void OnUplayerActive(const QV_UDP4_ADDR_S* lpAddr);
    void OnNatAgeDetect(u32 uKeep);
    void OnPubAddrChanded(const QV_UDP4_ADDR_S* lpAddr);
    u32 MilliSecTimerEnable(u32 uMs);
    void MilliSecTimerDisable();
    void OnSocketError(u32 uIndex, int iErrNo, const QV_ADDR_S* lpAddr);
    void OnMilliSecTimer();
    // A peer packet arrived from lpPeer over lpPath: its session (if any) learns the path.
    void OnPeerPacket(const QV_UDP4_ADDR_S* lpPeer, const QV_UDP4_ADDR_S* lpPath);
    IQVSocketProc* GetProc() { return m_lpProc; }
    CQVSockDrivUDP4FwdClt* GetFwdClt() { return &m_FwdClt; }
    CQVSockDrivUDP4HoleClt* GetHoleClt() { return &m_HoleClt; }
    CQVSockDrivUDP4NatAgeClt* GetNatAgeClt() { return &m_NatAgeClt; }
    u32 IsEnabled() const { return m_uEnabled; }

    // Private interface.
    u32 PrivSetConfig(u32 uItem, void* lpData);
    u32 PrivGetForwardStatus(QV_SKT_UDP4_FWD_STATUS_S* lpStatus);
    u32 PrivGetForwardRelayStat(QV_SKT_UDP4_FWD_STAT_S* lpStat);
    u32 PrivGetForwardHoleStat(QV_SKT_UDP4_FWD_STAT_S* lpSend, QV_SKT_UDP4_FWD_STAT_S* lpRecv);

    // The control dispatcher, for a received datagram whose byte 1 has bit 7 set.
    void HoleProc(const QV_UDP4_ADDR_S* lpFrom, const QV_BUF_S* lpBuf, u32 uTick, int hSocket, u32 uKind);

private:
    friend class CQVSockDrivUDP4Probe;   // white-box access for the tests

    struct LOCAL_ADDR_S {
        u32 uValid;
        u32 uGen;
        QV_ADDR_S Addr;
    };
    // The ticks of a path are noted by the sender's thread (under the socket process's
    // mutex) and by the process thread as it reads (without it).
    struct NAT64_S {
        u32 uSet;
        u32 uPrefix[2];
        std::atomic<u32> uSendTick;
        std::atomic<u32> uRecvTick;
        std::atomic<u32> uBackoff;
    };

    u32 SockOpen();
    void SockCloseAll();
    u32 SockOpenNat64();
    void SessFreeOne(QV_UDP4_SESS_S* lpSess);
    void SessFreeAll();
    u32 SessHashInit(u32 uTableSize);
    u32 SessHashCode(const QV_UDP4_ADDR_S* lpAddr) const;
    void SessTouch(QV_UDP4_SESS_S* lpSess);
    void SessSweep();
    void AddrNetLoad();
    void AddrNetUnload();
    void AddrNetChangeDetect();
    void SelectLocalIP();
    void Nat64CtlUpdate(const u8* lpData, u32 uCount);
    void Nat64Reset();
    void ForwardGateTick();
    u32 PathUsable(u32 uSendTick, u32 uRecvTick, u32 uBackoff) const;

    CQVSockDrivUDP4Priv m_Priv;
    CQVSockDrivUDP4Timer m_Timer;
    CQVSockDrivUDP4NatAgeClt m_NatAgeClt;
    CQVSockDrivUDP4HoleClt m_HoleClt;
    CQVSockDrivUDP4FwdClt m_FwdClt;
    void* m_lpContext;
    IQVSocketProc* m_lpProc;
    u32 m_uBare;
    u32 m_uTableSize;
    u32 m_uCfg2;
    u32 m_uCfg3;
    u32 m_uTick;
    u32 m_uMainDriv;
    // Read by the millisecond timer's thread (OnMilliSecTimer).
    std::atomic<u32> m_uEnabled;
    CQVList<QV_UDP4_SESS_S> m_SessList;
    CQVNodeHash m_SessHash;
    u32 m_uHashSeed = 0;
    std::atomic<u32> m_uSessEvicted{0};
    CQVCriticalSection m_Sect;
    CQVSockDrivUDP4Socket m_Sock[2];
    QV_UDP4_ADDR_S m_AddrConfig;
    QV_UDP4_ADDR_S m_AddrServer;
    QV_UDP4_ADDR_S m_AddrServerDef;
    QV_UDP4_ADDR_S m_AddrChosen;
    u32 m_uErrReportTick;
    LOCAL_ADDR_S m_Local[16];
    u32 m_uLocalGen;
    u32 m_uChangeCount;
    u32 m_uSelectFail;
    std::atomic<u32> m_uV4SendTick;
    std::atomic<u32> m_uV4RecvTick;
    std::atomic<u32> m_uV4Backoff;
    NAT64_S m_Nat64[4];
    u32 m_uNat64Count;
    QV_BUF_S m_BufRecv;
    CQVDgramIn m_In; // batched reads of the main socket, on the process thread
    u32 m_uGateCount;
};
