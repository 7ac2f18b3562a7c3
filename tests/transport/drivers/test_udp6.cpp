// UDP over IPv6 driver: datagrams both ways between two hosts and short ones dropped, the
// enable rules on a machine without IPv6 and when the bound address appears later, the
// address table (what it announces, what it skips, a removed address), peer types, server
// error reports and parameters. The drivers run in namespaces the lab makes; the test plays
// the socket process.
#include <arpa/inet.h>
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kvDrivPump.h"
#include "kvLab.h"
#include "qvSockDrivUDP6.h"
#include "qvTimer.h"

class CQVSockDrivUDP6Probe {
public:
    explicit CQVSockDrivUDP6Probe(CQVSockDrivUDP6& d) : D(d) {}
    CQVSockDrivUDP6& D;
    u32 OpenFailures() { return D.m_Sock.m_uOpenFail; }
};

namespace {

QV_ADDR_S V6(const std::string& ip, u16 port, u16 extra = 0)
{
    QV_ADDR_S a;
    memset(&a, 0, sizeof(a));
    inet_pton(AF_INET6, ip.c_str(), a.uAddr);
    a.uPort = port;
    a.uExtra = extra;
    return a;
}

bool SameAddr(const QV_ADDR_S& a, const QV_ADDR_S& b)
{
    return !memcmp(a.uAddr, b.uAddr, sizeof(a.uAddr)) && a.uPort == b.uPort;
}

class FakeProc : public IQVSocketProc {
public:
    void OnAddrUpdate(u32 uDriv, const QV_ADDR_S* lpAddr, u32 uFlags) override
    {
        drivs.push_back(uDriv);
        updates.push_back(*lpAddr);
        updateFlags.push_back(uFlags);
    }
    void OnSetSock(u32, i32 hSocket, u32 uFdMask, u32) override
    {
        if (uFdMask)
            fd = hSocket;
        else if (hSocket == fd)
            fd = -1;
    }
    u32 OnData(u32 uDriv, const QV_ADDR_S* lpAddr, const QV_BUF_S* lpBuf, u32) override
    {
        drivs.push_back(uDriv);
        data.push_back(std::string((const char*)lpBuf->buf + lpBuf->uOffset, lpBuf->uLen));
        from.push_back(*lpAddr);
        return 0;
    }
    // Send errors arrive on the sender's thread.
    u32 OnPostMessage(u32, u32 uMsg, u32 uParam0, u32) override
    {
        std::lock_guard<std::mutex> g(mu);
        msgs.push_back(uMsg * 16 + (uParam0 ? 1 : 0));
        return 1;
    }
    void OnConnect(u32, const QV_ADDR_S*, u32) override {}
    void OnReport(u32 uDriv, u32 uReport) override { reports.push_back(uDriv * 16 + uReport); }
    void OnActive(u32, const QV_ADDR_S*, const QV_ADDR_S*) override {}
    void OnInteract(u32, u32, void*, u32) override {}
    // Messages posted with this number (and first parameter non-zero or zero).
    u32 Posted(u32 m, u32 p0 = 2)
    {
        std::lock_guard<std::mutex> g(mu);
        u32 n = 0;
        for (u32 x : msgs)
            n += x / 16 == m && (p0 == 2 || x % 16 == p0);
        return n;
    }
    bool Announced(const QV_ADDR_S& a, u32 flag)
    {
        for (size_t i = 0; i < updates.size(); i++)
            if (updateFlags[i] == flag && SameAddr(updates[i], a))
                return true;
        return false;
    }

    int fd = -1;
    std::vector<u32> drivs;
    std::vector<std::string> data;
    std::vector<QV_ADDR_S> from;
    std::vector<QV_ADDR_S> updates;
    std::vector<u32> updateFlags;
    std::vector<u32> reports;
    std::vector<u32> msgs;
    std::mutex mu;
};

u32 SendBytes(CQVSockDrivUDP6& d, const QV_ADDR_S& to, const std::string& s)
{
    std::vector<u8> raw(64 + s.size());
    memcpy(raw.data() + 64, s.data(), s.size());
    QV_BUF_S b{raw.data(), 64, (u32)raw.size(), (u32)s.size(), 0};
    return d.Send(0, &to, &b, nullptr, 0);
}

// Makes every IPv6 socket call of this process fail as on a kernel without IPv6. For a forked
// child only: the filter cannot be taken back.
bool NoIPv6()
{
    sock_filter f[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog = {(unsigned short)(sizeof(f) / sizeof(f[0])), f};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) == 0;
}

struct Udp6 : public ::testing::Test {
    void SetUp() override
    {
        KV_LAB_REQUIRE();
        seg = lab.AddSegment("net");
        a = lab.AddHost(seg, "a");
        b = lab.AddHost(seg, "b");
    }
    // Initialises and enables a driver inside host h, bound to bind (the IPv6 wildcard and a
    // port of the kernel's choice by default).
    bool Start(CQVSockDrivUDP6& d, FakeProc& p, const kvlab::Host& h, QV_ADDR_S bind = V6("::", 0), u32 side = 0)
    {
        kvlab::NetnsGuard ns(h.ns);
        if (!ns.Ok())
            return false;
        QV_SOCK_DRIV_CFG_S cfg = {side, 64, 1024, 0};
        if (!d.Initialize(nullptr, &p, &cfg))
            return false;
        d.SetLocalAddr(&bind);
        return d.Enable(1) == 1;
    }
    u16 Port(CQVSockDrivUDP6& d)
    {
        QV_ADDR_S own;
        d.GetPubAddr(&own);
        return own.uPort;
    }
    kvlab::Lab lab;
    kvlab::Segment seg;
    kvlab::Host a, b;
};

}  // namespace

TEST_F(Udp6, DatagramsBothWaysAndShortOnesDropped)
{
    CQVSockDrivUDP6 da, db;
    FakeProc pa, pb;
    ASSERT_TRUE(Start(da, pa, a));
    ASSERT_TRUE(Start(db, pb, b));
    EXPECT_EQ(1u, pa.Posted(0, 1)) << "enabling loads the address table";
    ASSERT_GE(pa.fd, 0);
    QV_ADDR_S toB = V6(b.ip6, Port(db)), toA = V6(a.ip6, Port(da));
    EXPECT_EQ(5u, SendBytes(da, toB, "hello"));
    EXPECT_EQ(4u, SendBytes(da, toB, "four"));
    EXPECT_EQ(6u, SendBytes(da, toB, "world!"));
    ASSERT_TRUE(PumpReads(db, pb, 2));
    ASSERT_EQ((std::vector<std::string>{"hello", "world!"}), pb.data) << "the 4-byte datagram is dropped";
    EXPECT_TRUE(SameAddr(toA, pb.from[0]));
    EXPECT_EQ(QV_SOCK_DRIV_UDP6, pb.drivs[0]);
    EXPECT_EQ(5u, SendBytes(db, pb.from[0], "reply"));
    ASSERT_TRUE(PumpReads(da, pa, 1));
    EXPECT_EQ((std::vector<std::string>{"reply"}), pa.data);

    ASSERT_EQ(1u, da.Enable(0));
    EXPECT_EQ(1u, pa.Posted(0, 0)) << "disabling unloads the table";
    EXPECT_EQ(-1, pa.fd) << "the descriptor is handed back";
    EXPECT_EQ(0xFFFFFFFFu, SendBytes(da, toB, "closed"));
    da.Clean();
    db.Clean();
}

// Without IPv6 every open fails. The first four enables try at once; later ones only once a
// wait that doubles up to a minute is over, and none answers 1 while the socket is closed (a
// 1 would end the socket process's retries).
TEST_F(Udp6, WithoutIPv6EnableFailsAndBacksOff)
{
    kvlab::Process child = lab.RunIn(a, [] {
        if (!NoIPv6())
            return 2;
        CQVSockDrivUDP6 d;
        CQVSockDrivUDP6Probe probe(d);
        FakeProc p;
        QV_SOCK_DRIV_CFG_S cfg = {0, 64, 1024, 0};
        if (!d.Initialize(nullptr, &p, &cfg))
            return 3;
        for (u32 i = 1; i <= 4; i++)
            if (d.Enable(1) != 0 || probe.OpenFailures() != i)
                return 10 + (int)i;
        // Tries at ticks 2, 6, 14, 30 and 62 after the fourth: waits of 2, 4, 8, 16, 32.
        std::vector<u32> tries;
        for (u32 t = 1; t <= 100; t++) {
            d.TimerProc(0);
            u32 before = probe.OpenFailures();
            if (d.Enable(1) != 0 || d.IsEnabled())
                return 20;
            if (probe.OpenFailures() != before)
                tries.push_back(t);
        }
        if (tries != std::vector<u32>{2, 6, 14, 30, 62})
            return 30 + (int)tries.size();
        // A wait never grows past 64 ticks.
        for (u32 t = 101; t <= 400; t++) {
            d.TimerProc(0);
            u32 before = probe.OpenFailures();
            d.Enable(1);
            if (probe.OpenFailures() != before)
                tries.push_back(t);
        }
        for (size_t i = 5; i < tries.size(); i++)
            if (tries[i] - tries[i - 1] != 64)
                return 40;
        d.Clean();
        return 0;
    });
    int code = -1;
    ASSERT_TRUE(child.Wait(60000, &code));
    EXPECT_EQ(0, code) << child.Output();
}

// A configured IPv6 bind address that comes up after the start: the retries take it.
TEST_F(Udp6, BindAddressThatAppearsLaterIsTaken)
{
    CQVSockDrivUDP6 d;
    CQVSockDrivUDP6Probe probe(d);
    FakeProc p;
    std::string late = seg.prefix6 + ":99";
    EXPECT_FALSE(Start(d, p, a, V6(late, 0, 1)));
    kvlab::NetnsGuard ns(a.ns);
    for (u32 i = 0; i < 3; i++)
        EXPECT_EQ(0u, d.Enable(1));
    EXPECT_EQ(4u, probe.OpenFailures());
    ASSERT_EQ(0, lab.Exec(a, "ip addr add " + late + "/64 dev eth0 nodad"));
    u32 ticks = 0;
    while (!d.IsEnabled() && ticks < 70) {
        d.TimerProc(0);
        ticks++;
        d.Enable(1);
    }
    ASSERT_TRUE(d.IsEnabled()) << "still closed after " << ticks << " ticks";
    QV_ADDR_S own;
    ASSERT_EQ(1u, d.GetPubAddr(&own));
    EXPECT_TRUE(SameAddr(V6(late, own.uPort), own));
    EXPECT_NE(0u, own.uPort);
    d.Clean();
}

// The table announces the host's reachable IPv6 addresses with the driver's port, never the
// loopback or a link-local address; a removed address that was the source toward the server
// raises report 3 on eight ticks and the reload reports it gone.
TEST_F(Udp6, AddressTableAndRemovedAddress)
{
    // A route to the server that outlives the address: the source toward it falls back to
    // the link-local address, which the table does not hold.
    ASSERT_EQ(0, lab.Exec(a, "ip link set lo up && ip addr add fe80::1234/64 dev eth0 nodad && ip -6 route add " +
                                 b.ip6 + "/128 dev eth0 metric 50"));
    CQVSockDrivUDP6 d;
    FakeProc p;
    ASSERT_TRUE(Start(d, p, a));
    kvlab::NetnsGuard ns(a.ns);
    // The server is known before the socket opens: the wildcard bind still gets the source
    // address toward it.
    ASSERT_EQ(1u, d.Enable(0));
    QV_ADDR_S server = V6(b.ip6, 7781);
    ASSERT_EQ(1u, d.SetInitProxy(&server));
    ASSERT_EQ(1u, d.Enable(1));
    u16 port = Port(d);
    QV_ADDR_S own = V6(a.ip6, port);
    QV_ADDR_S pub;
    d.GetPubAddr(&pub);
    EXPECT_TRUE(SameAddr(own, pub)) << "the source toward the server with the bound port";
    ASSERT_EQ(0u, d.Control(0, 0, nullptr, 0));
    EXPECT_TRUE(p.Announced(own, 1));
    for (const QV_ADDR_S& u : p.updates) {
        EXPECT_NE(htonl(1), u.uAddr[3]) << "loopback announced";
        EXPECT_NE(0xfe800000u, ntohl(u.uAddr[0]) & 0xffc00000u) << "link-local announced";
    }
    EXPECT_EQ(1u, d.CheckAddr(0, &own));
    QV_ADDR_S otherPort = V6(a.ip6, (u16)(port + 1));
    EXPECT_EQ(0u, d.CheckAddr(0, &otherPort));

    for (u32 i = 0; i < 3; i++)
        d.TimerProc(0);
    EXPECT_EQ(0u, p.Posted(3)) << "nothing changed";
    ASSERT_EQ(0, lab.Exec(a, "ip addr del " + a.ip6 + "/64 dev eth0"));
    d.TimerProc(0);
    EXPECT_EQ(1u, p.Posted(3)) << "noticed on the first tick";
    // The socket process reloads the table on the report: the address is reported gone, and
    // the reports go on until eight ticks in all have raised one.
    p.updates.clear();
    p.updateFlags.clear();
    ASSERT_EQ(0u, d.Control(0, 0, nullptr, 0));
    EXPECT_TRUE(p.Announced(own, 0)) << "the reload reports the address gone";
    EXPECT_EQ(0u, d.CheckAddr(0, &own));
    for (u32 i = 0; i < 10; i++)
        d.TimerProc(0);
    EXPECT_EQ(8u, p.Posted(3));
    d.Clean();
}

TEST_F(Udp6, PeerTypesParametersAndMessages)
{
    CQVSockDrivUDP6 d;
    FakeProc p;
    u32 type = 0;
    QV_ADDR_S peer = V6(b.ip6, 7000), third;
    EXPECT_EQ(0u, d.GetPeerInfo(0, &peer, &type, nullptr, nullptr, &third)) << "not enabled";
    ASSERT_TRUE(Start(d, p, a));
    struct { const char* ip; u32 type; } cases[] = {
        {"fd00:2::12", 32},          // unique local: counted public
        {"2001:db8::5", 32},
        {"fec0::5", 36},             // site-local
        {"fe80::5", 36},
    };
    for (auto& c : cases) {
        QV_ADDR_S local = V6("::1", 1), seen = local;
        QV_ADDR_S pa = V6(c.ip, 7000);
        ASSERT_EQ(1u, d.GetPeerInfo(0, &pa, &type, &local, &seen, &third)) << c.ip;
        EXPECT_EQ(c.type, type) << c.ip;
        EXPECT_EQ(QV_ADDR_VER_NONE, qvAddrIPVer(&local));
        EXPECT_EQ(QV_ADDR_VER_NONE, qvAddrIPVer(&seen));
        EXPECT_EQ(Port(d), third.uPort);
    }
    QV_ADDR_S v4;
    memset(&v4, 0, sizeof(v4));
    v4.uAddr[3] = htonl(0xcb007101);   // 203.0.113.1
    v4.uPort = 1000;
    EXPECT_EQ(0u, d.GetPeerInfo(0, &v4, &type, nullptr, nullptr, nullptr)) << "an IPv4 peer is not known here";
    u32 on = 1;
    EXPECT_EQ(0u, d.SetParam(10, &on, 2));
    EXPECT_EQ(1u, d.SetParam(10, &on, 4));
    EXPECT_EQ(1u, d.SetParam(3, nullptr, 0));
    EXPECT_EQ(0u, d.SetInitProxy(nullptr));
    EXPECT_EQ(0u, d.SetLocalAddr(nullptr));
    struct { u32 msg, report; } msgs[] = {{1, 0}, {2, 1}, {3, 3}};
    for (auto& m : msgs) {
        p.reports.clear();
        d.MessageProc(m.msg, 0, 0);
        EXPECT_EQ((std::vector<u32>{QV_SOCK_DRIV_UDP6 * 16 + m.report}), p.reports) << "message " << m.msg;
    }
    p.reports.clear();
    d.MessageProc(4, 0, 0);
    EXPECT_TRUE(p.reports.empty());
    d.Clean();
}

TEST_F(Udp6, ServerErrorsAreRateLimited)
{
    CQVSockDrivUDP6 d;
    FakeProc p;
    ASSERT_TRUE(Start(d, p, a));
    QV_ADDR_S server = V6(b.ip6, 7781);
    {
        kvlab::NetnsGuard ns(a.ns);
        ASSERT_EQ(1u, d.SetInitProxy(&server));
    }
    QV_ADDR_S elsewhere = V6(b.ip6, 7782);
    d.OnSocketError(111, &elsewhere);
    d.OnSocketError(101, &server);
    d.OnSocketError(113, &server);
    EXPECT_EQ(0u, p.Posted(1)) << "no route, and this driver does not carry the main connection";
    u32 on = 1;
    ASSERT_EQ(1u, d.SetParam(10, &on, 4));
    d.OnSocketError(101, &server);
    EXPECT_EQ(1u, p.Posted(1));
    for (u32 i = 0; i < 4; i++) {
        d.TimerProc(0);
        d.OnSocketError(111, &server);
    }
    EXPECT_EQ(1u, p.Posted(1)) << "within 4 ticks of the last report";
    d.TimerProc(0);
    d.OnSocketError(111, &server);
    EXPECT_EQ(2u, p.Posted(1));
    QV_ADDR_S v4server;
    memset(&v4server, 0, sizeof(v4server));
    v4server.uAddr[3] = htonl(0x0a01000c);
    v4server.uPort = 7781;
    ASSERT_EQ(1u, d.SetInitProxy(&v4server));
    for (u32 i = 0; i < 6; i++)
        d.TimerProc(0);
    d.OnSocketError(111, &server);
    EXPECT_EQ(2u, p.Posted(1)) << "an IPv4 station clears the server address";
    d.Clean();
}

TEST_F(Udp6, ServerModeLoadsNoTable)
{
    CQVSockDrivUDP6 d;
    FakeProc p;
    ASSERT_TRUE(Start(d, p, a, V6("::", 0), 1));
    EXPECT_EQ(0u, p.Posted(0));
    ASSERT_EQ(1u, d.Enable(0));
    EXPECT_EQ(0u, p.Posted(0));
    d.Clean();
}
