// NAT type detection end to end: a socket process behind each kind of lab NAT logs in to the
// test station, which has two detection servers and a full-cone prober on addresses of its
// own, and ends with the type word of its NAT; the path to the station then reports the net
// type the client shows. Real sockets, real NATs, real one-second ticks.
#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kvAddr4.h"
#include "kvLab.h"
#include "kvLogLines.h"
#include "kvProcEvents.h"
#include "kvSocketProcProbe.h"
#include "qvSocketProc.h"

namespace {

const u16 kSrvPort = 7781;
// Detection servers on ports far from the station's and not in order, so that a NAT that
// follows the destination port shows as such and not as a sequential one.
const u16 kDetPort[2] = {9781, 5781};
const u16 kProberPort = 6781;

CQVSocketProc::CFG_S Cfg()
{
    CQVSocketProc::CFG_S c;
    memset(&c, 0, sizeof(c));
    c.uTryTimeout = 10;
    c.uTableSize = 64;
    c.uSendQueSum = 1024;
    return c;
}

struct Kind {
    const char* name;
    bool behindNat;
    kvlab::NatType type;
    u32 word;
    u32 rule;
    u32 netType;   // of the path to the station
};

class NatLab : public ::testing::TestWithParam<Kind> {
protected:
    void TearDown() override
    {
        probe.Thaw();
        proc.Clean();
        kvlab::ExpectNoSanitizerReport(server);
    }
    // Type word and rule of the client's UDP over IPv4 driver, read between two work units of
    // the process thread.
    std::pair<u32, u32> Word()
    {
        probe.Freeze();
        auto* h = probe.Udp4().GetHoleClt();
        std::pair<u32, u32> r{h->GetNatType(), h->GetRule()};
        probe.Thaw();
        return r;
    }
    kvlab::LabOptions NoIpv6()
    {
        kvlab::LabOptions o;
        o.ipv6 = false;
        return o;
    }
    kvlab::Lab lab{NoIpv6()};
    CQVSocketProc proc;
    CProcEvents sock;
    CQVSocketProcProbe probe{proc};
    kvlab::Process server;
};

TEST_P(NatLab, ClientEndsWithTheTypeWordOfItsNat)
{
    KV_LAB_REQUIRE();
    LogLines();
    const Kind& k = GetParam();
    kvlab::Segment pub = lab.AddPublicSegment("pub");
    // Station, two detection servers, and the prober that the client never sends to.
    kvlab::Host hs = lab.AddHost(pub, "srv", 4);
    kvlab::Host client;
    if (k.behindNat) {
        kvlab::Segment lan = lab.AddSegment("lan");
        kvlab::Host nat = lab.AddNatRouter("nat", pub, lan, k.type);
        client = lab.AddHost(lan, "a");
        ASSERT_TRUE(lab.PinNeighbours({hs, nat}));
        ASSERT_TRUE(lab.PinNeighbours({kvlab::Lab::End(client), kvlab::Lab::NeighEnd{nat, "lan", nat.lan4}}));
    } else {
        client = lab.AddHost(pub, "a");
        ASSERT_TRUE(lab.PinNeighbours({hs, client}));
    }
    server = lab.SpawnIn(hs, {KV_TOOL_DIR "/kv_rendezvous", "--addr", hs.ip4s[0] + ":" + std::to_string(kSrvPort),
                              "--account", "alice:pw", "--detect", hs.ip4s[1] + ":" + std::to_string(kDetPort[0]),
                              "--detect", hs.ip4s[2] + ":" + std::to_string(kDetPort[1]), "--prober",
                              hs.ip4s[3] + ":" + std::to_string(kProberPort)});
    ASSERT_TRUE(server.WaitOutput("kvsrv: ready", 10000)) << server.Output();
    QV_ADDR_S sta = V4(hs.ip4s[0], kSrvPort);
    {
        kvlab::NetnsGuard ns(client.ns);
        ASSERT_TRUE(ns.Ok());
        proc.Attach(&sock);
        auto cfg = Cfg();
        ASSERT_EQ(1u, proc.Initialize(nullptr, cfg));
    }
    ASSERT_NE(0u, proc.Add(sta, 77));
    ASSERT_EQ(1u, proc.SetSelfPeer("alice"));
    ASSERT_EQ(1u, proc.SetProxy(&sta, 1));
    // Detection takes a few ticks; a full cone is found once the station had the first report.
    std::pair<u32, u32> want{k.word, k.rule};
    EXPECT_TRUE(kvlab::WaitUntil([&] { return Word() == want; }, 40000))
        << std::hex << "word 0x" << Word().first << " rule " << Word().second << "\n" << server.Output();
    // It stays: the station's periodic replies carry what was reported.
    probe.Freeze();
    probe.Tick(25);
    probe.Thaw();
    sleep(1);
    EXPECT_EQ(want, Word());
    u32 type = 0;
    EXPECT_TRUE(kvlab::WaitUntil(
        [&] {
            probe.Freeze();
            u32 t = 0;
            u32 ok = probe.Udp4().GetPeerInfo(0, &sta, &t, nullptr, nullptr, nullptr);
            probe.Thaw();
            type = t;
            return ok && t == k.netType;
        },
        10000))
        << type;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, NatLab,
    ::testing::Values(Kind{"public", false, kvlab::NatType::FullCone, 1, 0, 4},
                      Kind{"full_cone", true, kvlab::NatType::FullCone, 2 | 0x100, 0, 5},
                      Kind{"restricted", true, kvlab::NatType::RestrictedCone, 2, 0, 7},
                      Kind{"port_restricted", true, kvlab::NatType::PortRestricted, 2, 0, 7},
                      Kind{"symmetric_random", true, kvlab::NatType::Symmetric, 3, 2, 8},
                      Kind{"sequential", true, kvlab::NatType::Sequential, 3, 1, 8},
                      Kind{"destination_port", true, kvlab::NatType::DstPort, 3, 3, 8},
                      Kind{"two_addresses", true, kvlab::NatType::TwoIPs, 2 | 0x400, 0, 7}),
    [](const ::testing::TestParamInfo<Kind>& i) { return std::string(i.param.name); });

}  // namespace
