// NAT type detection of the UDP over IPv4 driver against a station and detection servers that
// the test plays on loopback addresses: the loop request and its gaps, the loop reply, the
// extended loop and the port-rule analysis, the report, the full-cone test, NAT age probing,
// and datagrams of those types from anyone else. Ticks are driven by hand.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "kvAddr4.h"
#include "kvLab.h"
#include "kvLogLines.h"
#include "qvSockDrivUDP4.h"
#include "qvTimer.h"

namespace {

class FakeProc : public IQVSocketProc {
public:
    void OnAddrUpdate(u32, const QV_ADDR_S* lpAddr, u32 uFlags) override { updates.push_back({*lpAddr, uFlags}); }
    void OnSetSock(u32, i32 hSocket, u32 uFdMask, u32 uPriv) override
    {
        if (uFdMask && uPriv == 0)
            fd = hSocket;
    }
    u32 OnData(u32, const QV_ADDR_S*, const QV_BUF_S*, u32) override { return 0; }
    u32 OnPostMessage(u32, u32, u32, u32) override { return 1; }
    void OnConnect(u32, const QV_ADDR_S*, u32) override {}
    void OnReport(u32, u32) override {}
    void OnActive(u32, const QV_ADDR_S*, const QV_ADDR_S*) override {}
    void OnInteract(u32, u32, void*, u32) override {}
    int fd = -1;
    std::vector<std::pair<QV_ADDR_S, u32>> updates;
};

using Bytes = std::vector<u8>;

void Wr16(u8* p, u32 v)
{
    p[0] = (u8)(v >> 8);
    p[1] = (u8)v;
}
u32 Rd16(const u8* p) { return (u32)p[0] << 8 | p[1]; }
u32 Rd32(const u8* p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }
void WrAddr(u8* p, const std::string& ip, u16 port)
{
    inet_pton(AF_INET, ip.c_str(), p);
    Wr16(p + 4, port);
}

struct Dgram {
    Bytes data;
    std::string from;
    uint16_t port = 0;
};

// Everything waiting on fd (after up to waitMs for the first).
std::vector<Dgram> Drain(int fd, int waitMs = 300)
{
    std::vector<Dgram> out;
    std::string d, from;
    uint16_t port = 0;
    while (kvlab::UdpRecv(fd, out.empty() ? waitMs : 20, &d, &from, &port))
        out.push_back({Bytes(d.begin(), d.end()), from, port});
    return out;
}

std::vector<Dgram> OfType(const std::vector<Dgram>& v, u8 type)
{
    std::vector<Dgram> r;
    for (auto& g : v)
        if (g.data.size() > 1 && g.data[1] == type)
            r.push_back(g);
    return r;
}

const char kSta[] = "127.0.0.1";
const u16 kStaPort = 27781;
// Detection servers on other addresses and ports far from the station's.
const char* const kDet[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
const u16 kDetPort[] = {29781, 25781, 28781};
const char kStranger[] = "127.0.0.9";

// Everything runs in a host of the lab: its loopback addresses and ports are the test's own.
class NatDetect : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!kvlab::CanMakeNamespaces())
            return;
        s_lab = new kvlab::Lab;
        kvlab::Segment seg = s_lab->AddSegment("net");
        s_host = s_lab->AddHost(seg, "h");
    }
    static void TearDownTestSuite()
    {
        delete s_lab;
        s_lab = nullptr;
    }
    void SetUp() override
    {
        KV_LAB_REQUIRE();
        LogLines();
        if (!ns)
            ns.reset(new kvlab::NetnsGuard(s_host.ns));
        ASSERT_TRUE(ns->Ok());
        sta = kvlab::UdpOpen("", kSta, kStaPort);
        ASSERT_GE(sta, 0);
        for (int i = 0; i < 3; i++) {
            det[i] = kvlab::UdpOpen("", kDet[i], kDetPort[i]);
            ASSERT_GE(det[i], 0);
        }
        stranger = kvlab::UdpOpen("", kStranger, kStaPort);
        ASSERT_GE(stranger, 0);
        QV_SOCK_DRIV_CFG_S cfg = {0, 64, 1024, 0};
        ASSERT_EQ(1u, d.Initialize(nullptr, &p, &cfg));
        QV_ADDR_S local = V4("0.0.0.0", 0);
        d.SetLocalAddr(&local);
        QV_ADDR_S server = V4(kSta, kStaPort);
        d.SetInitProxy(&server);
        ASSERT_EQ(1u, d.Enable(1));
        ASSERT_GE(p.fd, 0);
        port = d.GetLocalPort();
    }
    void TearDown() override
    {
        d.Clean();
        for (int fd : {sta, det[0], det[1], det[2], stranger})
            if (fd >= 0)
                close(fd);
    }
    // The driver takes what waits on its socket.
    void Pump()
    {
        for (int i = 0; i < 50; i++) {
            pollfd pf{p.fd, POLLIN, 0};
            if (poll(&pf, 1, i ? 20 : 100) <= 0)
                return;
            d.SelectProc(p.fd, 1, 0, 0);
        }
    }
    void Tick(u32 n = 1)
    {
        for (u32 i = 0; i < n; i++)
            d.TimerProc(0);
    }
    void SendTo(int from, const Bytes& b)
    {
        ASSERT_TRUE(kvlab::UdpSend(from, "127.0.0.1", port, std::string(b.begin(), b.end())));
    }
    // A loop reply: public address, detection servers, optional NAT fields.
    Bytes Reply(const std::string& pubIP, u16 pubPort, u32 len = 136, u8 flags = 0, int nDet = 2)
    {
        Bytes r(len, 0);
        r[1] = 0x82;
        r[2] = flags;
        WrAddr(&r[4], pubIP, pubPort);
        for (int i = 0; i < nDet && i < 3; i++)
            WrAddr(&r[20 + 8 * i], kDet[i], kDetPort[i]);
        return r;
    }
    Bytes ExtReply(const std::string& ip, u16 mappedPort)
    {
        Bytes r(12, 0);
        r[1] = 0x8e;
        WrAddr(&r[4], ip, mappedPort);
        return r;
    }
    // The public address 198.51.100.7:pubPort; detection servers 0 and 1 see the given
    // mappings. Returns the datagrams the station got meanwhile.
    std::vector<Dgram> Detect(u16 pubPort, const std::vector<std::pair<std::string, u16>>& mapped)
    {
        Drain(sta, 50);
        SendTo(sta, Reply("198.51.100.7", pubPort, 136, 0, (int)mapped.size()));
        Pump();
        for (size_t i = 0; i < mapped.size(); i++) {
            auto got = OfType(Drain(det[i]), 0x8d);
            EXPECT_FALSE(got.empty()) << "no extended loop request to server " << i;
            SendTo(det[i], ExtReply(mapped[i].first, mapped[i].second));
        }
        Pump();
        return Drain(sta);
    }
    static kvlab::Lab* s_lab;
    static kvlab::Host s_host;
    std::unique_ptr<kvlab::NetnsGuard> ns;
    CQVSockDrivUDP4 d;
    FakeProc p;
    u16 port = 0;
    int sta = -1, det[3] = {-1, -1, -1}, stranger = -1;
};

kvlab::Lab* NatDetect::s_lab = nullptr;
kvlab::Host NatDetect::s_host;

TEST_F(NatDetect, LoopRequestsRunAtGapsOf1_6_9_12AndNeverMoreThanAMinute)
{
    auto first = OfType(Drain(sta), 0x81);
    ASSERT_EQ(1u, first.size()) << "Enable asks at once";
    const Bytes& q = first[0].data;
    ASSERT_EQ(136u, q.size());
    EXPECT_EQ(0, q[0]);
    EXPECT_EQ(0, q[2]) << "no report";
    EXPECT_EQ(port, Rd16(&q[16])) << "local address at [12]";
    for (u32 i = 44; i < 136; i++)
        EXPECT_EQ(0, q[i]) << i;
    std::vector<u32> at;
    for (u32 t = 1; t <= 1500; t++) {
        Tick();
        if (!OfType(Drain(sta, 0), 0x81).empty())
            at.push_back(t);
    }
    ASSERT_GE(at.size(), 30u);
    std::vector<u32> gaps = {at[0]};
    for (size_t i = 1; i < at.size(); i++)
        gaps.push_back(at[i] - at[i - 1]);
    EXPECT_EQ((std::vector<u32>{1, 6, 9, 12, 15}), std::vector<u32>(gaps.begin(), gaps.begin() + 5));
    for (u32 g : gaps)
        EXPECT_LE(g, 60u);
    EXPECT_EQ(60u, gaps.back()) << "capped, not growing";
}

TEST_F(NatDetect, ShortRepliesAreDroppedAndMediumOnesSetOnlyThePublicAddress)
{
    QV_ADDR_S pub;
    Bytes r = Reply("198.51.100.7", 40000, 43);
    SendTo(sta, r);
    Pump();
    d.GetPubAddr(&pub);
    EXPECT_EQ(0u, pub.uAddr[3]);
    r = Reply("198.51.100.7", 40000, 55);
    Wr16(&r[44], 3);
    r[46] = 40;
    r[47] = 2;
    SendTo(sta, r);
    Pump();
    d.GetPubAddr(&pub);
    EXPECT_EQ(V4("198.51.100.7", 40000).uAddr[3], pub.uAddr[3]);
    EXPECT_EQ(40000u, pub.uPort);
    auto* h = d.GetHoleClt();
    EXPECT_EQ(0u, h->GetNatType());
    EXPECT_EQ(10u, h->GetNatKeep());
    EXPECT_EQ(0u, h->GetRule());
    // From anyone but the station: dropped and logged.
    u32 before = LogLines().Count("SockDrivUDP4HoleClt: ActLoopReply, Error proxy. AddrProxy=127.0.0.9:");
    SendTo(stranger, Reply("203.0.113.5", 1, 136));
    Pump();
    d.GetPubAddr(&pub);
    EXPECT_EQ(40000u, pub.uPort);
    EXPECT_EQ(before + 1, LogLines().Count("SockDrivUDP4HoleClt: ActLoopReply, Error proxy. AddrProxy=127.0.0.9:"));
    EXPECT_TRUE(LogLines().Has("SockDrivUDP4HoleClt: ActLoopReply, AddrPub=198.51.100.7:40000"));
}

// The type word from what the detection servers saw, one case per rule.
TEST_F(NatDetect, PortRulesFollowWhatTheDetectionServersSaw)
{
    struct Case {
        const char* name;
        u16 pub;
        std::vector<std::pair<std::string, u16>> mapped;
        u32 word, rule, val0, val1;
    };
    const std::string A = "198.51.100.7";
    // Rule 3: D = (27781 - 29781) mod 65536 = 63536, P = 30000 - D + 65536 = 32000.
    const Case cases[] = {
        {"cone", 30000, {{A, 30000}, {A, 30000}}, 2, 0, 0, 0},
        {"sequential", 30000, {{A, 30002}, {A, 30004}}, 3, 1, 30004, 2},
        {"follows destination port", 30000, {{A, 32000}, {A, 5000}}, 3, 3, 32000, 5},
        {"two runs", 30000, {{A, 50000}, {A, 30001}}, 3, 4, 30001, 50000},
        {"random", 30000, {{A, 47123}, {A, 12011}}, 3, 2, 47123, 10},
        {"two addresses", 30000, {{"198.51.100.8", 30000}, {A, 30000}}, 2 | 0x400, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        auto toSta = Detect(c.pub, c.mapped);
        auto* h = d.GetHoleClt();
        EXPECT_EQ(c.word, h->GetNatType());
        EXPECT_EQ(c.rule, h->GetRule());
        EXPECT_EQ(c.val0, h->GetRuleValue(0));
        EXPECT_EQ(c.val1, h->GetRuleValue(1));
        EXPECT_EQ(0u, h->GetExtBits()) << "finished";
        // The change is reported at once: [2] 1 and the fields.
        auto reps = OfType(toSta, 0x81);
        ASSERT_FALSE(reps.empty());
        const Bytes& q = reps.back().data;
        EXPECT_EQ(1, q[2]);
        EXPECT_EQ(c.word, Rd16(&q[44]));
        EXPECT_EQ(10, q[46]);
        EXPECT_EQ(c.rule, q[47]);
        if (c.rule) {
            EXPECT_EQ(V4(A, 0).uAddr[3], V4("0.0.0.0", 0).uAddr[3] ^ (u32)(q[48] | q[49] << 8 | q[50] << 16 | (u32)q[51] << 24));
            EXPECT_EQ(c.val1, Rd16(&q[52]));
            EXPECT_EQ(c.val0, Rd16(&q[54]));
        }
        EXPECT_EQ(V4(kDet[0], 0).uAddr[3], (u32)(q[20] | q[21] << 8 | q[22] << 16 | (u32)q[23] << 24));
        EXPECT_EQ(kDetPort[0], Rd16(&q[24]));
        EXPECT_TRUE(LogLines().Has("SockDrivUDP4HoleClt: HelperCheckNatInfo, NatType=" +
                                   std::to_string(c.word & 0xFF) + ", NatFlag=" + std::to_string(c.word & 0xFF00) +
                                   ", NatKeep=10, SymmetRute=" + std::to_string(c.rule) + ", SameIP="));
    }
}

// A pending report goes out once a tick for at most ten tries, and stops when the station
// takes it; a reply that does not take it leaves the report pending.
TEST_F(NatDetect, ReportIsRepeatedUntilTakenOneATick)
{
    Detect(30000, {{"198.51.100.7", 30002}, {"198.51.100.7", 30004}});
    auto* h = d.GetHoleClt();
    ASSERT_EQ(1u, h->GetReportPending());
    u32 sent = 0;
    for (int t = 0; t < 20; t++) {
        Tick();
        auto got = OfType(Drain(sta, 0), 0x81);
        EXPECT_LE(got.size(), 1u) << "one a tick";
        for (auto& g : got)
            sent += g.data[2] == 1;
    }
    EXPECT_GE(sent, 8u);
    EXPECT_LE(sent, 11u);
    // Not taken: still pending. Taken: no longer, and the fields stay.
    SendTo(sta, Reply("198.51.100.7", 30000, 136, 0));
    Pump();
    EXPECT_EQ(1u, h->GetReportPending());
    EXPECT_EQ(3u, h->GetNatType());
    SendTo(sta, Reply("198.51.100.7", 30000, 136, 1));
    Pump();
    EXPECT_EQ(0u, h->GetReportPending());
    EXPECT_EQ(3u, h->GetNatType());
    EXPECT_EQ(1u, h->GetRule());
}

// Not reporting, the client takes the station's word: type, keep (10 at least), rule.
TEST_F(NatDetect, ReplyWithoutReportSetsTheStationsNatFields)
{
    Bytes r = Reply("198.51.100.7", 30000);
    Wr16(&r[44], 3);
    r[46] = 45;
    r[47] = 1;
    WrAddr(&r[48], "198.51.100.7", 0);
    Wr16(&r[52], 2);
    Wr16(&r[54], 30010);
    SendTo(sta, r);
    Pump();
    auto* h = d.GetHoleClt();
    EXPECT_EQ(3u, h->GetNatType());
    EXPECT_EQ(45u, h->GetNatKeep());
    EXPECT_EQ(1u, h->GetRule());
    EXPECT_EQ(30010u, h->GetRuleValue(0));
    EXPECT_EQ(2u, h->GetRuleValue(1));
    EXPECT_EQ(0u, d.GetNatAgeClt()->IsActive()) << "the station knows the keep: no probing";
    r[46] = 4;
    Wr16(&r[44], 1);
    SendTo(sta, r);
    Pump();
    EXPECT_EQ(10u, h->GetNatKeep());
    EXPECT_EQ(1u, h->GetNatType());
}

// The public address moving withdraws the old one and frees every session.
TEST_F(NatDetect, PublicAddressChangeWithdrawsTheOldAndFreesSessions)
{
    SendTo(sta, Reply("198.51.100.7", 30000));
    Pump();
    QV_ADDR_S peer = V4("127.0.0.5", 4000);
    Bytes raw(64 + 8, 0);
    QV_BUF_S b{raw.data(), 64, (u32)raw.size(), 8, 0};
    d.Send(0, &peer, &b, nullptr, 0);
    ASSERT_EQ(1u, d.SessCount());
    p.updates.clear();
    SendTo(sta, Reply("198.51.100.7", 30001));
    Pump();
    EXPECT_EQ(0u, d.SessCount());
    ASSERT_FALSE(p.updates.empty());
    EXPECT_EQ(30000u, p.updates[0].first.uPort);
    EXPECT_EQ(0u, p.updates[0].second) << "withdrawn";
    EXPECT_EQ(30001u, p.updates.back().first.uPort);
    EXPECT_EQ(5u, p.updates.back().second) << "announced";
}

// A server that never answers gets ten requests, one a tick, then is given up and the
// station asked for its list again.
TEST_F(NatDetect, SilentDetectionServerIsGivenUpAfterTenRequests)
{
    Drain(sta, 50);
    SendTo(sta, Reply("198.51.100.7", 30000, 136, 0, 1));
    Pump();
    u32 asked = (u32)OfType(Drain(det[0]), 0x8d).size();
    for (int t = 0; t < 15; t++) {
        Tick();
        u32 n = (u32)OfType(Drain(det[0], 0), 0x8d).size();
        EXPECT_LE(n, 1u);
        asked += n;
    }
    EXPECT_EQ(10u, asked);
    EXPECT_TRUE(d.GetHoleClt()->GetSta(0).Addr.usFlags & 1);
    auto toSta = OfType(Drain(sta), 0x81);
    EXPECT_FALSE(toSta.empty());
}

// 0x8c proves a full cone only when it comes from an address nothing was sent to, and sets it
// once; the claimed sender in it counts for nothing.
TEST_F(NatDetect, FullConeIsSetOnceAndOnlyFromAnUncontactedSource)
{
    Detect(30000, {{"198.51.100.7", 30000}, {"198.51.100.7", 30000}});
    auto* h = d.GetHoleClt();
    ASSERT_EQ(2u, h->GetNatType());
    SendTo(sta, Reply("198.51.100.7", 30000, 136, 1, 2));   // report taken
    Pump();
    ASSERT_EQ(0u, h->GetReportPending());
    auto notify = [&](const std::string& claimed, u16 toPort) {
        Bytes m(20, 0);
        m[1] = 0x8c;
        WrAddr(&m[4], claimed, 9);
        WrAddr(&m[12], "198.51.100.7", toPort);
        return m;
    };
    // From the station's address (another port), a detection server, or not for us: nothing.
    int staOther = kvlab::UdpOpen("", kSta, kStaPort + 1);
    ASSERT_GE(staOther, 0);
    SendTo(staOther, notify("198.18.0.1", 30000));
    close(staOther);
    SendTo(det[1], notify("198.18.0.1", 30000));
    SendTo(stranger, notify("198.18.0.1", 30001));
    Pump();
    EXPECT_EQ(2u, h->GetNatType());
    EXPECT_EQ(0u, h->GetReportPending());
    // From a stranger: full cone, reported at once.
    const std::string line = "SockDrivUDP4HoleClt: ActExtFullConeNotify, The router is a FULL CONE NAT! AddrFwd=127.0.0.9:";
    u32 before = LogLines().Count(line);
    Drain(sta, 0);
    SendTo(stranger, notify(kDet[0], 30000));
    Pump();
    EXPECT_EQ(2u | 0x100, h->GetNatType());
    auto rep = OfType(Drain(sta), 0x81);
    ASSERT_FALSE(rep.empty());
    EXPECT_EQ(1, rep.back().data[2]);
    EXPECT_EQ(0x102u, Rd16(&rep.back().data[44]));
    SendTo(stranger, notify(kDet[0], 30000));
    Pump();
    EXPECT_EQ(before + 1, LogLines().Count(line)) << "once";
}

// 0x8b makes the client send 0x8c to the target only when the station or a detection server
// asks; the target then proves nothing.
TEST_F(NatDetect, FullConeProbeIsAnsweredOnlyForTheServers)
{
    Detect(30000, {{"198.51.100.7", 30000}, {"198.51.100.7", 30000}});
    int target = kvlab::UdpOpen("", "127.0.0.6", 4444);
    ASSERT_GE(target, 0);
    Bytes probe(20, 0);
    probe[1] = 0x8b;
    WrAddr(&probe[12], "127.0.0.6", 4444);
    SendTo(stranger, probe);
    Pump();
    EXPECT_TRUE(OfType(Drain(target, 200), 0x8c).empty()) << "no reflector for strangers";
    SendTo(sta, probe);
    Pump();
    auto got = OfType(Drain(target), 0x8c);
    ASSERT_EQ(1u, got.size());
    ASSERT_EQ(20u, got[0].data.size());
    EXPECT_EQ(30000u, Rd16(&got[0].data[8])) << "own public at [4]";
    EXPECT_EQ(4444u, Rd16(&got[0].data[16]));
    // The target's own 0x8c does not count.
    Bytes m(20, 0);
    m[1] = 0x8c;
    WrAddr(&m[12], "198.51.100.7", 30000);
    ASSERT_TRUE(kvlab::UdpSend(target, "127.0.0.1", port, std::string(m.begin(), m.end())));
    Pump();
    EXPECT_EQ(0u, d.GetHoleClt()->GetNatType() & 0x100);
    close(target);
}

// NAT age: a new public address with the station's keep at 10 or less starts probing at 60 s;
// each unanswered probe waits keep + 5 ticks and tries 5 s less; the station's answer ends it
// and the keep is reported. Answers from anyone else, or with another number, count nothing.
TEST_F(NatDetect, NatAgeStepsDownUntilTheStationAnswers)
{
    SendTo(sta, Reply("198.51.100.7", 30000, 136, 0, 0));
    Pump();
    auto* age = d.GetNatAgeClt();
    ASSERT_EQ(1u, age->IsActive());
    EXPECT_TRUE(LogLines().Has("SockDrivUDP4NatAgeClt: Start, success."));
    auto probes = OfType(Drain(sta), 0x87);
    ASSERT_EQ(2u, probes.size()) << "sent twice";
    EXPECT_EQ(12u, probes[0].data.size());
    EXPECT_EQ(60u, Rd32(&probes[0].data[8]));
    EXPECT_NE(port, probes[0].port) << "its own socket";
    u32 seq = Rd32(&probes[0].data[4]);
    std::vector<u32> keeps;
    for (int round = 0; round < 4; round++) {
        Tick(age->GetKeep() + 5);
        auto got = OfType(Drain(sta), 0x87);
        ASSERT_EQ(2u, got.size()) << round;
        keeps.push_back(Rd32(&got[0].data[8]));
        seq = Rd32(&got[0].data[4]);
    }
    EXPECT_EQ((std::vector<u32>{55, 50, 45, 40}), keeps);
    EXPECT_TRUE(LogLines().Has("SockDrivUDP4NatAgeClt: TimerProc, NAT age detect timeout, NatKeep=60"));
    uint16_t agePort = probes[0].port;
    auto answer = [&](int from, u32 s) {
        Bytes a(12, 0);
        a[1] = 0x88;
        a[4] = (u8)(s >> 24), a[5] = (u8)(s >> 16), a[6] = (u8)(s >> 8), a[7] = (u8)s;
        ASSERT_TRUE(kvlab::UdpSend(from, "127.0.0.1", agePort, std::string(a.begin(), a.end())));
    };
    answer(stranger, seq);
    answer(sta, seq - 1);
    usleep(100000);
    Tick();
    EXPECT_EQ(1u, age->IsActive());
    EXPECT_EQ(40u, age->GetKeep());
    Drain(sta, 0);
    answer(sta, seq);
    usleep(100000);
    Tick();
    EXPECT_EQ(0u, age->IsActive());
    EXPECT_TRUE(LogLines().Has("SockDrivUDP4NatAgeClt: TimerProc, NAT age detect finish, NatKeep=40"));
    EXPECT_EQ(40u, d.GetHoleClt()->GetNatKeep());
    auto rep = OfType(Drain(sta), 0x81);
    ASSERT_FALSE(rep.empty());
    EXPECT_EQ(1, rep.back().data[2]);
    EXPECT_EQ(40, rep.back().data[46]);
}

TEST_F(NatDetect, NatAgeWithoutAnswerEndsAtTenUnreported)
{
    SendTo(sta, Reply("198.51.100.7", 30000, 136, 0, 0));
    Pump();
    auto* age = d.GetNatAgeClt();
    std::vector<u32> keeps;
    for (int i = 0; i < 20 && age->IsActive(); i++) {
        keeps.push_back(age->GetKeep());
        Tick(age->GetKeep() + 5);
    }
    EXPECT_EQ((std::vector<u32>{60, 55, 50, 45, 40, 35, 30, 25, 20, 15}), keeps);
    EXPECT_EQ(0u, age->IsActive());
    EXPECT_EQ(-1, age->GetSocket());
    EXPECT_EQ(10u, d.GetHoleClt()->GetNatKeep());
    EXPECT_EQ(0u, d.GetHoleClt()->GetReportPending());
}

// Replies and probes of every detection type from a foreign address, random in content and
// length, change nothing and make the client send nothing at all.
TEST_F(NatDetect, HostileDatagramsFromForeignAddressesChangeNothing)
{
    Detect(30000, {{"198.51.100.7", 30002}, {"198.51.100.7", 30004}});
    SendTo(sta, Reply("198.51.100.7", 30000, 136, 1, 2));
    Pump();
    auto* h = d.GetHoleClt();
    ASSERT_EQ(3u, h->GetNatType());
    ASSERT_EQ(0u, h->GetReportPending());
    Drain(sta, 0);
    int sink = kvlab::UdpOpen("", "127.0.0.8", 5555);
    ASSERT_GE(sink, 0);
    std::mt19937 rnd(27);
    const u8 types[] = {0x82, 0x8b, 0x8c, 0x8e, 0x88};
    for (int i = 0; i < 2000; i++) {
        Bytes b(12 + rnd() % 140);
        for (auto& c : b)
            c = (u8)rnd();
        b[0] = 0;
        b[1] = types[i % 5];
        // A target for 0x8b; for 0x8c the own public address with another port (one naming
        // it exactly, from an address nothing was sent to, is what proves a full cone).
        if (i % 3 == 0 && b.size() >= 20)
            WrAddr(&b[12], i % 2 ? "198.51.100.7" : "127.0.0.8", i % 2 ? 30001 : 5555);
        if (i % 7 == 0)
            WrAddr(&b[4], kDet[0], kDetPort[0]);
        SendTo(stranger, b);
        if (i % 100 == 99)
            Pump();
    }
    Pump();
    QV_ADDR_S pub;
    d.GetPubAddr(&pub);
    EXPECT_EQ(30000u, pub.uPort);
    EXPECT_EQ(3u, h->GetNatType());
    EXPECT_EQ(1u, h->GetRule());
    EXPECT_EQ(30004u, h->GetRuleValue(0));
    EXPECT_EQ(0u, h->GetReportPending());
    EXPECT_TRUE(Drain(sink, 100).empty());
    EXPECT_TRUE(Drain(sta, 100).empty());
    close(sink);
}

// The path to the server is reported with the own NAT's code once the public address is known.
TEST_F(NatDetect, ServerPathReportsTheNetTypeOncePublicIsKnown)
{
    QV_ADDR_S server = V4(kSta, kStaPort);
    u32 type = 99;
    EXPECT_EQ(0u, d.GetPeerInfo(0, &server, &type, nullptr, nullptr, nullptr));
    Detect(30000, {{"198.51.100.7", 30000}, {"198.51.100.7", 30000}});
    QV_ADDR_S a, b, c;
    ASSERT_EQ(1u, d.GetPeerInfo(0, &server, &type, &a, &b, &c));
    EXPECT_EQ(12u, type) << "the station's address here is a private one";
    EXPECT_EQ(30000u, a.uPort);
    EXPECT_EQ(kStaPort, b.uPort);
}

}  // namespace
