// Peers over IPv6 end to end: tunnel instances (tool_tunnel_host processes) logged in to the
// test rendezvous server over IPv6 reach each other directly over UDP on IPv6 and carry a
// forwarded TCP connection; a stateful IPv6 firewall in front of one of them is opened by the
// connect-control punch; an IPv6-only host reaches an IPv4 peer through a NAT64 translator
// (tayga) in its router.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "kvTcpServices.h"
#include "kvTunnelPair.h"

namespace {

using namespace kvtun;

const char* kPeerA = "_DEV_a@grp";
const char* kPeerB = "_DEV_b@grp";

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
