// UDP over IPv6 driver (driver 1): plain UDP to peers and to an IPv6 server, with no NAT
// handling. One datagram socket, the table of the machine's IPv6 addresses and the report
// of their changes, and the server-unreachable report.
#pragma once

#include <atomic>

#include "qvSockDriv.h"
#include "qvSocketUti.h"   // CQVSocketUDP
#include "qvThread.h"      // CQVCriticalSection

class CQVSockDrivUDP6;

class CQVSockDrivUDP6Socket : public CQVSocketUDP {
public:
    CQVSockDrivUDP6Socket() : m_uErrTick(0), m_uOpenFail(0), m_lpDriv(nullptr) {}
    void Attach(CQVSockDrivUDP6* lpDriv) { m_lpDriv = lpDriv; }
    void OnError(int iErrNo, const QV_ADDR_S* lpAddr) override;

    // Tick + 1 of the last server-error report (0: never); failed opens in a row. Send errors
    // arrive on the sender's thread, the ticks on the process thread.
    std::atomic<u32> m_uErrTick;
    std::atomic<u32> m_uOpenFail;

private:
    CQVSockDrivUDP6* m_lpDriv;
};

class CQVSockDrivUDP6 : public IQVSocketDriv {
public:
    CQVSockDrivUDP6();
    ~CQVSockDrivUDP6() override;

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

    // The own address: the bound port with the local IPv6 address toward the server. 0 for null.
    u32 GetPubAddr(QV_ADDR_S* lpAddr);
    u32 GetLocalAddr(QV_ADDR_S* lpAddr) { return GetPubAddr(lpAddr); }
    // A send error of the socket (errno, destination).
    void OnSocketError(int iErrNo, const QV_ADDR_S* lpAddr);
    u32 IsEnabled() const { return m_uEnabled; }
    // One driver tick counts one second.
    u32 GetTick() const { return m_uTick; }

private:
    friend class CQVSockDrivUDP6Probe;   // white-box access for the tests

    struct LOCAL_ADDR_S {
        u32 uUse;
        u32 uGen;
        QV_ADDR_S Addr;
    };

    u32 SockOpen();
    void SockClose();
    void AddrNetLoad();
    void AddrNetUnload();
    void AddrNetChangeDetect();
    void SelectLocalIP();
    QV_ADDR_S OwnAddr();

    IQVSocketProc* m_lpProc;
    u32 m_uSide;
    u32 m_uTableSize;
    u32 m_uSendQueSum;
    std::atomic<u32> m_uTick;
    std::atomic<u32> m_uEnabled;
    std::atomic<u32> m_uMainDriv;
    // Tick from which a failed open may be tried again, and the wait that follows the next
    // failure (ticks).
    u32 m_uRetryTick;
    u32 m_uRetryWait;
    CQVSockDrivUDP6Socket m_Sock;
    // Guards the addresses and the table below: the socket process reads them under its own
    // mutex from any thread, the process thread rewrites them in driver messages.
    CQVCriticalSection m_Sect;
    QV_ADDR_S m_AddrBind;
    QV_ADDR_S m_AddrServer;
    QV_ADDR_S m_AddrServerDef;
    QV_ADDR_S m_AddrOwn;
    LOCAL_ADDR_S m_Local[16];
    u32 m_uLocalGen;
    u32 m_uSelectFail;
    u32 m_uChangeCount;
    QV_BUF_S m_BufRecv;
};
