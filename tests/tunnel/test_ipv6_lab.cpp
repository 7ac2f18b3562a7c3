// Peers over IPv6 end to end: tunnel instances (tool_tunnel_host processes) logged in to the
// test rendezvous server over IPv6 reach each other directly over UDP on IPv6 and carry a
// forwarded TCP connection; a stateful IPv6 firewall in front of one of them is opened by the
// connect-control punch; an IPv6-only host reaches an IPv4 peer through a NAT64 translator
// (tayga) in its router.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "kvTcpServices.h"
#include "kvTunnelPair.h"

namespace {

using namespace kvtun;

const char* kPeerA = "_DEV_a@grp";
const char* kPeerB = "_DEV_b@grp";
// The NAT64 prefix of the lab's translator (a documentation prefix: 64:ff9b::/96 would need a
// public IPv4 pool).
const char* kNat64Prefix = "2001:db8:64::";

class Ipv6Lab : public ::testing::Test {
protected:
    void SetUp() override { KV_LAB_REQUIRE(); }
    void TearDown() override
    {
        for (Driven* d : {&srv, &a, &b})
            kvlab::ExpectNoSanitizerReport(d->p);
    }

    // The server on hs: addr4 "IP:PORT" and/or addr6 "[IPv6]:PORT".
    void StartServer(const std::string& addr4, const std::string& addr6)
    {
        std::vector<std::string> argv = {KV_TOOL_DIR "/kv_rendezvous", "--name", "kvserver", "--account",
                                         std::string(kPeerA) + ":pw", "--account", std::string(kPeerB) + ":pw"};
        if (!addr4.empty())
            argv.insert(argv.end(), {"--addr", addr4});
        if (!addr6.empty())
            argv.insert(argv.end(), {"--addr6", addr6});
        srv.Start(lab, hs, argv, dir.Path() + "/srv");
        ASSERT_TRUE(srv.Wait("kvsrv: ready", 10000)) << srv.Out();
    }
    // A tunnel host logged in to the server at svr (the text its configuration names).
    void StartHost(Driven& d, const kvlab::Host& h, const std::string& tag, const std::string& user,
                   const std::string& svr)
    {
        // Brackets are markup in the key-value text: "&C" and "&D" stand for them.
        std::string esc;
        for (char ch : svr)
            esc += ch == '[' ? std::string("&C") : ch == ']' ? std::string("&D") : std::string(1, ch);
        std::string cfg = dir.Path() + "/" + tag + ".cfg";
        std::ofstream(cfg) << "(Home){" << dir.Path() << "/home-" << tag << "}(ModeClient){(Node){(SvrAddr){" << esc
                           << "}(CltAddr){0.0.0.0:0}(SvrName){kvserver}}(AccountPass){(User){" << user
                           << "}(Pass){pw}}(Utilize){(LanScanEnable){0}(DirectTunnelEnable){0}}"
                           << "(Base){(MaxSess){64}(MaxTunnel){16}(ConnectTimeout){10}}"
                           << "(Log){(Level2){1}(Level3){1}}}";
        d.Start(lab, h, {KV_TOOL_DIR "/tool_tunnel_host", "--cfg", cfg, "--log"}, dir.Path() + "/ctl-" + tag);
        ASSERT_TRUE(d.Wait("host: ready", 10000)) << d.Out();
        ASSERT_TRUE(d.Wait("host: event 2 {\"errcode\":0}", kLong)) << Outputs();
    }
    // A connection at A to an echo service in B's namespace, and one exchange through it.
    void EchoThroughTunnel()
    {
        ASSERT_TRUE(echo.Start(hb.ns, "127.0.0.1", 0, EchoHandler));
        std::string line = a.Ask(std::string("add 0 ") + kPeerB + " 127.0.0.1:" + std::to_string(echo.Port()) +
                                     " 127.0.0.1:9000 0",
                                 "host: add=", 15000);
        ASSERT_EQ(0u, line.find("host: add=0")) << line << "\n" << Outputs();
        ASSERT_TRUE(a.Wait("host: event 10 {\"clientaddr\":\"127.0.0.1:9000\"}", kLong)) << Outputs();
        int fd = TcpConnect(ha.ns, "127.0.0.1", 9000);
        ASSERT_GE(fd, 0);
        std::string ask = "over IPv6 " + std::string(50000, 'v'), got;
        ASSERT_TRUE(SendAll(fd, ask));
        EXPECT_EQ(ReadEnd::Data, RecvN(fd, ask.size(), &got, kLong)) << Outputs();
        EXPECT_EQ(ask, got);
        close(fd);
    }
    // The path A reports for B once its type is `want` (or the last one seen): the type as the
    // host sees it, "6" when the tunnel runs between IPv6 addresses.
    std::string PathAtA(unsigned want)
    {
        std::string line;
        kvlab::WaitUntil([&] {
            line = a.Ask(std::string("peerinfo ") + kPeerB, "host: peerinfo=");
            return (unsigned)atoi(Field(line, "type").c_str()) == want;
        }, kLong);
        std::string local = Field(line, "tunnellocal"), remote = Field(line, "tunnelremote");
        bool v6 = !local.empty() && local[0] == '[' && !remote.empty() && remote[0] == '[';
        return Field(line, "type") + (v6 ? " over IPv6" : " over " + local + " " + remote);
    }
    void Direct(const std::string& prefix, unsigned type);
    std::string Outputs() { return "--- srv\n" + srv.Out() + "\n--- a\n" + a.Out() + "\n--- b\n" + b.Out(); }

    kvlab::Lab lab;
    kvlab::TempDir dir;
    kvlab::Host hs, ha, hb;
    Driven srv, a, b;
    Service echo;
};

}  // namespace

// Two IPv6-only hosts and an IPv6 station on one segment: the peers meet over UDP on IPv6 and
// a forwarded TCP connection runs through the tunnel. With a prefix, every host also gets an
// address of it (the n-th host ::n) and the station serves on that address. The host sees the
// net type folded: 4 to 8 and 32 (public) as 128, 12, 13 and 36 (private) as 129; over IPv6
// that is 32 or 36.
void Ipv6Lab::Direct(const std::string& prefix, unsigned type)
{
    auto pub = lab.AddSegment("pub");
    hs = lab.AddHost(pub, "srv");
    ha = lab.AddHost(pub, "a");
    hb = lab.AddHost(pub, "b");
    std::string ip6s = hs.ip6;
    if (!prefix.empty()) {
        int n = 1;
        for (const kvlab::Host* h : {&hs, &ha, &hb})
            ASSERT_EQ(0, lab.Exec(*h, "ip addr add " + prefix + std::to_string(n++) + "/64 dev eth0 nodad"));
        ip6s = prefix + "1";
    }
    for (const kvlab::Host* h : {&ha, &hb})
        ASSERT_EQ(0, lab.Exec(*h, "ip -4 addr flush dev eth0"));
    std::string station = "[" + ip6s + "]:7781";
    ASSERT_NO_FATAL_FAILURE(StartServer("", station));
    ASSERT_NO_FATAL_FAILURE(StartHost(a, ha, "a", kPeerA, station));
    ASSERT_NO_FATAL_FAILURE(StartHost(b, hb, "b", kPeerB, station));
    ASSERT_NO_FATAL_FAILURE(EchoThroughTunnel());
    EXPECT_EQ(std::to_string(type) + " over IPv6", PathAtA(type)) << Outputs();
}

// A unique local prefix (fd00::/8) counts as public IPv6 (32).
TEST_F(Ipv6Lab, DirectOverUdp6UniqueLocalIsPublic)
{
    Direct("", 128);
}

// A site-local prefix (fec0::/10) is private IPv6 (36).
TEST_F(Ipv6Lab, DirectOverUdp6SiteLocalIsPrivate)
{
    Direct("fec0:1::", 129);
}

// B sits behind a router whose IPv6 firewall lets in only what answers B's own traffic. A's
// first datagrams to B are dropped there; the connect-control punch (B sends toward A when
// the station passes A's request on) opens it, and the peers meet over UDP on IPv6.
TEST_F(Ipv6Lab, StatefulFirewallIsOpenedByThePunch)
{
    auto pub = lab.AddSegment("pub");
    auto lan = lab.AddSegment("lan");
    hs = lab.AddHost(pub, "srv");
    ha = lab.AddHost(pub, "a");
    kvlab::Host r = lab.AddNatRouter("r", pub, lan, kvlab::NatType::PortRestricted);
    hb = lab.AddHost(lan, "b");
    for (const kvlab::Host* h : {&ha, &hb})
        ASSERT_EQ(0, lab.Exec(*h, "ip -4 addr flush dev eth0"));
    std::string rules = dir.Path() + "/fw.nft";
    std::ofstream(rules) << "table ip6 kvfw {\n chain filt {\n  type filter hook forward priority 0; policy accept;\n"
                            "  ct state established,related accept\n  iifname \"wan\" drop\n }\n}\n";
    ASSERT_EQ(0, lab.Exec(r, "nft -f " + rules));
    // The firewall holds until B has sent.
    int fa = kvlab::UdpOpen(ha.ns, "::"), fb = kvlab::UdpOpen(hb.ns, "::");
    ASSERT_GE(fa, 0);
    ASSERT_GE(fb, 0);
    std::string got;
    ASSERT_TRUE(kvlab::UdpSend(fa, hb.ip6, kvlab::UdpPort(fb), "unasked"));
    EXPECT_FALSE(kvlab::UdpRecv(fb, 500, &got)) << "the firewall let an unasked datagram in";
    ASSERT_TRUE(kvlab::UdpSend(fb, ha.ip6, kvlab::UdpPort(fa), "out"));
    ASSERT_TRUE(kvlab::UdpRecv(fa, 5000, &got));
    ASSERT_TRUE(kvlab::UdpSend(fa, hb.ip6, kvlab::UdpPort(fb), "answer"));
    EXPECT_TRUE(kvlab::UdpRecv(fb, 5000, &got)) << "an answer passes";
    close(fa);
    close(fb);

    std::string station = "[" + hs.ip6 + "]:7781";
    ASSERT_NO_FATAL_FAILURE(StartServer("", station));
    ASSERT_NO_FATAL_FAILURE(StartHost(a, ha, "a", kPeerA, station));
    ASSERT_NO_FATAL_FAILURE(StartHost(b, hb, "b", kPeerB, station));
    ASSERT_NO_FATAL_FAILURE(EchoThroughTunnel());
    EXPECT_EQ("128 over IPv6", PathAtA(128)) << Outputs();
}

// An IPv6-only host behind a NAT64 router (tayga translating the prefix 2001:db8:64::/96 to a
// pool of IPv4 addresses that the router masquerades) is given the IPv4 station in its
// translated form. The station's reply names an IPv4 source, which tells the host that it
// speaks through NAT64; it then reaches an IPv4-only peer through the prefix.
TEST_F(Ipv6Lab, Nat64IPv6OnlyHostReachesIPv4Peer)
{
    auto pub = lab.AddSegment("pub");
    auto lan = lab.AddSegment("lan");
    hs = lab.AddHost(pub, "srv");
    hb = lab.AddHost(pub, "b");
    kvlab::Host r = lab.AddNatRouter("r", pub, lan, kvlab::NatType::PortRestricted);
    ha = lab.AddHost(lan, "a");
    ASSERT_EQ(0, lab.Exec(ha, "ip -4 addr flush dev eth0"));
    ASSERT_EQ(0, lab.Exec(hb, "ip -6 addr flush dev eth0 scope global"));
    std::string cfg = dir.Path() + "/tayga.conf";
    ASSERT_EQ(0, kvlab::Sh("mkdir -p " + dir.Path() + "/tayga"));
    std::ofstream(cfg) << "tun-device nat64\nipv4-addr 192.168.255.1\nprefix " << kNat64Prefix
                       << "/96\ndynamic-pool 192.168.255.0/24\ndata-dir " << dir.Path() << "/tayga\n";
    ASSERT_EQ(0, lab.Exec(r, "tayga -c " + cfg + " --mktun && ip link set nat64 up && ip route add "
                             "192.168.255.0/24 dev nat64 && ip -6 route add " + std::string(kNat64Prefix) +
                             "/96 dev nat64 && nft add table ip kv64 && nft 'add chain ip kv64 post { type nat "
                             "hook postrouting priority 100; }' && nft add rule ip kv64 post ip saddr "
                             "192.168.255.0/24 oifname wan masquerade"));
    kvlab::Process tayga = lab.SpawnIn(r, {"tayga", "-c", cfg, "--nodetach"});
    ASSERT_TRUE(tayga.Running()) << tayga.Output();

    ASSERT_NO_FATAL_FAILURE(StartServer(hs.ip4 + ":7781", ""));
    unsigned o[4] = {};
    ASSERT_EQ(4, sscanf(hs.ip4.c_str(), "%u.%u.%u.%u", &o[0], &o[1], &o[2], &o[3]));
    char translated[64];
    snprintf(translated, sizeof(translated), "[%s%x:%x]:7781", kNat64Prefix, o[0] << 8 | o[1], o[2] << 8 | o[3]);
    ASSERT_NO_FATAL_FAILURE(StartHost(b, hb, "b", kPeerB, hs.ip4 + ":7781"));
    ASSERT_NO_FATAL_FAILURE(StartHost(a, ha, "a", kPeerA, translated));
    EXPECT_TRUE(a.Wait("SocketProc: ThisStaMainNat64Check: Nat64 is enable.", kLong)) << Outputs();
    ASSERT_NO_FATAL_FAILURE(EchoThroughTunnel());
    tayga.Kill();
}
