// The test rendezvous server using logged-in nodes over real sockets in the network lab: as a
// relay for UDP request/reply exchanges with a target on another lab host (memory requests), and
// granting one node the pull of another's log. Each node is a tool_login_node process driven
// through its control FIFO.
#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "kvDriven.h"
#include "kvLab.h"
#include "qvType.h"

namespace {

const char* kSrvName = "kvserver";
const int kLong = 30000;   // ms

u32 Rd32(const std::string& s, size_t at)
{
    return (u32)(u8)s[at] << 24 | (u32)(u8)s[at + 1] << 16 | (u32)(u8)s[at + 2] << 8 | (u8)s[at + 3];
}

std::string Hex(const std::string& s)
{
    static const char* k = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h.push_back(k[c >> 4]);
        h.push_back(k[c & 15]);
    }
    return h;
}

class PullLab : public ::testing::Test {
protected:
    void SetUp() override { KV_LAB_REQUIRE(); }
    void TearDown() override
    {
        for (kvlab::Driven* d : {&srv, &a, &b})
            kvlab::ExpectNoSanitizerReport(d->p);
    }
    void StartServer(const kvlab::Host& h)
    {
        srvAddr = h.ip4 + ":7781";
        srv.Start(lab, h,
                  {KV_TOOL_DIR "/kv_rendezvous", "--addr", srvAddr, "--name", kSrvName, "--account", "alice:pw",
                   "--account", "bob:pw", "--expire", "20"},
                  dir.Path() + "/srv");
        ASSERT_TRUE(srv.Wait("kvsrv: ready", 10000)) << srv.Out();
    }
    void StartNode(kvlab::Driven& d, const kvlab::Host& h, const std::string& tag)
    {
        d.Start(lab, h, {KV_TOOL_DIR "/tool_login_node", "--server", srvAddr, "--name", kSrvName},
                dir.Path() + "/" + tag);
        ASSERT_TRUE(d.Wait("node: ready", 10000)) << d.Out();
    }
    void Login(kvlab::Driven& d, const std::string& user)
    {
        d.Cmd("login " + user + " pw");
        ASSERT_TRUE(d.Wait("node: reply obj=kvserver err=0", kLong)) << d.Out();
    }
    // A UDP target on port 9000 of host h that answers every request (code + 1, status 0, the
    // request's id, value + 1, "re:" and the payload), and one on port 9001 that never answers.
    kvlab::Process StartTarget(const kvlab::Host& h)
    {
        kvlab::RunOptions o;
        o.ns = h.ns;
        std::string ip = h.ip4;
        return kvlab::RunChild(o, [ip] {
            int fd = kvlab::UdpOpen("", ip, 9000);
            int silent = kvlab::UdpOpen("", ip, 9001);
            if (fd < 0 || silent < 0)
                return 1;
            printf("target: ready\n");
            fflush(stdout);
            for (;;) {
                std::string d, from;
                uint16_t port = 0;
                if (!kvlab::UdpRecv(fd, 60000, &d, &from, &port) || d.size() < 16)
                    continue;
                printf("target: got code=%u head=%s hash=%u id=%u value=%u payload=%s\n", (u8)d[0],
                       Hex(d.substr(1, 3)).c_str(), Rd32(d, 4), Rd32(d, 8), Rd32(d, 12), Hex(d.substr(16)).c_str());
                fflush(stdout);
                std::string r;
                r.push_back((char)((u8)d[0] + 1));
                r.push_back(0);
                r.append(6, '\0');
                r += d.substr(8, 4);
                u32 v = Rd32(d, 12) + 1;
                for (int i = 3; i >= 0; i--)
                    r.push_back((char)(v >> (8 * i)));
                r += "re:" + d.substr(16);
                kvlab::UdpSend(fd, from, port, r);
            }
        });
    }

    // Asks "state NAME" until the answer holds the text.
    bool State(kvlab::Driven& d, const std::string& name, const std::string& text)
    {
        return kvlab::WaitUntil([&] {
            size_t before = d.Count("node: state ");
            d.Cmd("state " + name);
            if (!d.WaitCount("node: state ", before + 1, 5000))
                return false;
            std::string out = d.Out();
            size_t at = out.rfind("node: state ");
            return out.find(text, at) != std::string::npos && out.find(text, at) < out.find('\n', at);
        }, kLong);
    }
    // The last line of the output that holds the text ("" when none).
    static std::string LastLine(const kvlab::Driven& d, const std::string& text)
    {
        std::string out = d.Out();
        size_t at = out.rfind(text);
        if (at == std::string::npos)
            return "";
        size_t begin = out.rfind('\n', at);
        begin = begin == std::string::npos ? 0 : begin + 1;
        return out.substr(begin, out.find('\n', at) - begin);
    }

    kvlab::Lab lab;
    kvlab::TempDir dir;
    std::string srvAddr;
    kvlab::Driven srv, a, b;
};

}  // namespace

// The server asks node a to query a target on another host: the target gets the request
// datagram (header bytes 1 to 3 zero) and its answer comes back to the server; a silent target
// gives code 0, status 2 after the time-out; a loopback target is refused at once (code 1).
TEST_F(PullLab, TheServerRelaysUdpRequestsThroughALoggedInNode)
{
    auto pub = lab.AddSegment("pub");
    auto hs = lab.AddHost(pub, "srv");
    auto ha = lab.AddHost(pub, "a");
    auto ht = lab.AddHost(pub, "t");
    ASSERT_TRUE(lab.PinNeighbours({hs, ha, ht}));
    ASSERT_NO_FATAL_FAILURE(StartServer(hs));
    ASSERT_NO_FATAL_FAILURE(StartNode(a, ha, "a"));
    ASSERT_NO_FATAL_FAILURE(Login(a, "alice"));
    kvlab::Process target = StartTarget(ht);
    ASSERT_TRUE(target.WaitOutput("target: ready", 10000)) << target.Output();

    srv.Cmd("memreq alice " + ht.ip4 + ":9000 5 100 7 3 68656c6c6f");
    ASSERT_TRUE(srv.Wait("memreq user=alice id=5 sent")) << srv.Out();
    ASSERT_TRUE(target.WaitOutput("target: got code=7 head=000000 hash=", kLong)) << target.Output() << a.Out();
    EXPECT_TRUE(target.WaitOutput(" id=5 value=100 payload=68656c6c6f\n", 1000)) << target.Output();
    EXPECT_EQ(std::string::npos, target.Output().find("hash=0 ")) << target.Output();
    ASSERT_TRUE(srv.Wait("memreply user=alice id=5 code=8 status=0 value=101 len=8 data=72653a68656c6c6f\n", kLong))
        << srv.Out() << target.Output() << a.Out();

    srv.Cmd("memreq alice " + ht.ip4 + ":9001 6 0 9 2 -");
    ASSERT_TRUE(srv.Wait("memreply user=alice id=6 code=0 status=2 value=0 len=0 data=\n", kLong)) << srv.Out();
    srv.Cmd("memreq alice 127.0.0.1:9000 7 0 4 2 -");
    ASSERT_TRUE(srv.Wait("memreply user=alice id=7 code=1 status=4 value=0 len=0 data=\n", kLong)) << srv.Out();
}

// Node b, granted by the server, pulls node a's live log lines (with their levels) and a whole
// log file, byte for byte; names with path parts are refused before they go; a revoke ends it.
TEST_F(PullLab, AGrantedNodePullsAnotherNodesLog)
{
    auto pub = lab.AddSegment("pub");
    auto hs = lab.AddHost(pub, "srv");
    auto ha = lab.AddHost(pub, "a");
    auto hb = lab.AddHost(pub, "b");
    ASSERT_TRUE(lab.PinNeighbours({hs, ha, hb}));
    ASSERT_NO_FATAL_FAILURE(StartServer(hs));
    ASSERT_NO_FATAL_FAILURE(StartNode(a, ha, "a"));
    ASSERT_NO_FATAL_FAILURE(StartNode(b, hb, "b"));
    ASSERT_NO_FATAL_FAILURE(Login(a, "alice"));
    ASSERT_NO_FATAL_FAILURE(Login(b, "bob"));
    a.Cmd("peer bob");
    b.Cmd("peer alice");
    ASSERT_TRUE(State(b, "alice", "peer=3 ")) << b.Out();
    ASSERT_TRUE(State(a, "bob", "peer=3 ")) << a.Out();

    srv.Cmd("push alice 6 (Peer){bob}(Match){0}(Expire){600}(Dir){}");
    ASSERT_TRUE(a.Wait("RecvPushOption: uItem=6,")) << a.Out();
    std::string local = dir.Path() + "/pulled";
    b.Cmd("logpull alice 2 (FileInterval){1}(Dir){" + local + "}");
    ASSERT_TRUE(b.Wait("node: logpull r=-1")) << b.Out();

    // Lines: levels 0 and 1.
    b.Cmd("logpull alice 0 (Prio){0}(LevelMask){3}");
    ASSERT_TRUE(b.Wait("node: reply obj=alice err=0 size=5 ", kLong)) << b.Out() << a.Out();
    ASSERT_TRUE(b.Wait("node: report obj=alice type=1 (Level){1}(Out){", kLong)) << b.Out() << a.Out();
    EXPECT_TRUE(b.Wait("PeerLogPull: SessSetLogLevelMask, uLevelMask=3\\r\\n}", kLong)) << b.Out();
    EXPECT_TRUE(a.Wait("ClassPeer: HelperLogPullSetFlag, uObjPeer=")) << a.Out();
    EXPECT_EQ(0u, b.Count("report obj=alice type=1 (Level){2}")) << b.Out();

    // The log file: listed, then fetched whole.
    a.Cmd("logdir");
    ASSERT_TRUE(a.Wait("node: logdir ")) << a.Out();
    std::string logDir = LastLine(a, "node: logdir ").substr(std::string("node: logdir ").size());
    b.Cmd("logpull alice 3 (Size){5}(Pos){0}");
    ASSERT_TRUE(b.Wait("text=(node_", kLong)) << b.Out() << a.Out();
    std::string list = LastLine(b, "text=(node_");
    size_t at = list.find("text=(") + 6;
    std::string name = list.substr(at, list.find(')', at) - at);
    b.Cmd("logpull alice 4 (Prio){1}(File){" + name + "}");
    ASSERT_TRUE(b.Wait("node: report obj=alice type=2 (File){" + name + "}", kLong)) << b.Out() << a.Out();
    ASSERT_TRUE(kvlab::WaitUntil([&] {
        std::string l = LastLine(b, "type=2 (File){" + name + "}");
        size_t t = l.find("(Total){"), c = l.find("(Cur){");
        return t != std::string::npos && c != std::string::npos &&
               l.substr(t + 8, l.find('}', t) - t - 8) == l.substr(c + 6, l.find('}', c) - c - 6);
    }, kLong)) << b.Out();
    std::string l = LastLine(b, "type=2 (File){" + name + "}");
    size_t total = std::stoul(l.substr(l.find("(Total){") + 8));
    std::ifstream fa(logDir + "/" + name, std::ios::binary), fb(local + "/alice/" + name, std::ios::binary);
    std::string ca((std::istreambuf_iterator<char>(fa)), std::istreambuf_iterator<char>());
    std::string cb((std::istreambuf_iterator<char>(fb)), std::istreambuf_iterator<char>());
    ASSERT_GE(ca.size(), total);
    EXPECT_EQ(total, cb.size());
    EXPECT_TRUE(ca.compare(0, total, cb) == 0) << "pulled file differs";

    b.Cmd("logpull alice 4 (Prio){1}(File){../" + name + "}");
    EXPECT_TRUE(b.Wait("node: logpull r=2 ")) << b.Out();

    // Revoked: the print ends and a new start is refused (13).
    srv.Cmd("push alice 7 (Peer){bob}");
    ASSERT_TRUE(a.Wait("RecvPushOption: uItem=7,")) << a.Out();
    size_t before = b.Count("node: reply obj=alice err=13 ");
    b.Cmd("logpull alice 0 (Prio){0}(LevelMask){1}");
    ASSERT_TRUE(b.WaitCount("node: reply obj=alice err=13 ", before + 1, kLong)) << b.Out();
}
