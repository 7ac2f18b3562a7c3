// The memory client: its slots, datagrams, time-outs and sockets against UDP targets on
// loopback; and the Peer class's gate in front of it (only the logged-in server's requests,
// only targets and payloads the relay may take), with a remote server over the in-memory wire.
#include <arpa/inet.h>

#include <set>

#include "kvLab.h"
#include "kvPeerRemote.h"
#include "qvPeerMemoryClt.h"

namespace {

QV_ADDR_S Loop4(uint16_t port)
{
    QV_ADDR_S a;
    std::memset(&a, 0, sizeof(a));
    a.uAddr[3] = htonl(0x7F000001);
    a.uPort = port;
    return a;
}

QV_ADDR_S Loop6(uint16_t port)
{
    QV_ADDR_S a;
    std::memset(&a, 0, sizeof(a));
    a.uAddr[3] = htonl(1);
    a.uPort = port;
    return a;
}

// A reply datagram: code, status, two more header bytes, id, value, payload.
std::string ReplyDgram(u8 code, u8 status, u32 id, u32 value, const std::string& payload, u8 filler = 0)
{
    std::string d;
    d.push_back((char)code);
    d.push_back((char)status);
    d.push_back((char)filler);
    d.push_back((char)filler);
    Put32(d, 0);
    Put32(d, id);
    Put32(d, value);
    return d + payload;
}

struct Reply {
    u32 r = 0, id = 0, status = 0, code = 0, value = 0;
    std::string data;
};

class MemClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(1u, m.Initialize());
        target = kvlab::UdpOpen("", "127.0.0.1");
        ASSERT_GE(target, 0);
        port = kvlab::UdpPort(target);
    }
    void TearDown() override
    {
        if (target >= 0)
            close(target);
    }
    Reply Get()
    {
        Reply x;
        char buf[QV_MEM_BUF];
        u32 n = sizeof(buf);
        x.r = m.GetReply(&x.id, &x.status, &x.code, &x.value, buf, &n);
        if (x.r)
            x.data.assign(buf, n);
        return x;
    }
    // Polls (at node second `now`) until the target has the request; its datagram and sender port.
    std::string Take(int fd, u32 now, uint16_t* from = nullptr)
    {
        std::string d;
        m.PollEvent(now);
        EXPECT_TRUE(kvlab::UdpRecv(fd, 2000, &d, nullptr, from));
        return d;
    }
    // Polls at `now` until the reply state bit shows (the reply may still be on its way).
    bool PollUntilReply(u32 now)
    {
        return WaitFor([&] { return (m.PollEvent(now) & CQVPeerMemoryClt::STA_REPLY) != 0; }, 3000);
    }

    CQVPeerMemoryClt m;
    int target = -1;
    uint16_t port = 0;
};

TEST(MemConfig, HashOfTheSessionValue)
{
    EXPECT_EQ(0u, CQVPeerMemoryClt::ConfigHash(""));
    EXPECT_EQ(96354u, CQVPeerMemoryClt::ConfigHash("abc"));
    // Characters count as signed bytes, the sum wraps in 32 bits.
    EXPECT_EQ(0xFFFFFFFFu, CQVPeerMemoryClt::ConfigHash("\xff"));
    EXPECT_EQ(31u * 31u * 0xFFFFFF80u + 31u * 'a' + 'b', CQVPeerMemoryClt::ConfigHash("\x80" "ab"));
}

TEST(MemConfig, TargetsTheRelayMayReach)
{
    auto V4 = [](u32 host, u16 port) {
        QV_ADDR_S a;
        std::memset(&a, 0, sizeof(a));
        a.uAddr[3] = htonl(host);
        a.uPort = port;
        return a;
    };
    auto V6 = [](const char* text, u16 port) {
        QV_ADDR_S a;
        std::memset(&a, 0, sizeof(a));
        EXPECT_EQ(1, inet_pton(AF_INET6, text, a.uAddr));
        a.uPort = port;
        return a;
    };
    struct Case {
        QV_ADDR_S a;
        u32 ok;
    } cases[] = {
        {V4(0x0A010203, 9000), 1},   // 10.1.2.3
        {V4(0xC0A80001, 1), 1},      // 192.168.0.1
        {V4(0x0A010203, 0), 0},      // port 0
        {V4(0x7F000001, 9000), 0},   // loopback
        {V4(0x7F0000FE, 9000), 0},
        {V4(0x00000005, 9000), 0},   // 0/8
        {V4(0xE0000001, 9000), 0},   // multicast
        {V4(0xEFFFFFFA, 9000), 0},
        {V4(0xF0000001, 9000), 0},   // reserved
        {V4(0xFFFFFFFF, 9000), 0},   // broadcast
        {V4(0, 9000), 0},            // unspecified
        {V6("fd00:1::11", 9000), 1},
        {V6("2001:db8::1", 9000), 1},
        {V6("fd00:1::11", 0), 0},
        {V6("::1", 9000), 0},
        {V6("::", 9000), 0},
        {V6("ff02::1", 9000), 0},
        {V6("::ffff:127.0.0.1", 9000), 0},
        {V6("::ffff:10.1.2.3", 9000), 0},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
        EXPECT_EQ(cases[i].ok, CQVPeerMemoryClt::TargetAllowed(cases[i].a)) << "case " << i;
}

// The datagram carries code, hash, id, value and payload with bytes 1 to 3 zero (also after a
// reply that had them set passed through the same buffer); only the reply with the request's
// id from the target's own address and port ends it.
TEST_F(MemClient, ExchangeAndReplyMatching)
{
    m.SetConfig("abc");
    ASSERT_EQ(1u, m.PutRequest(7, Loop4(port), 0x42, 0x11223344, "ping", 4, 5));
    uint16_t nodePort = 0;
    std::string d = Take(target, 1, &nodePort);
    ASSERT_EQ(20u, d.size());
    EXPECT_EQ(0x42, (u8)d[0]);
    EXPECT_EQ(std::string(3, '\0'), d.substr(1, 3));
    EXPECT_EQ(96354u, Get32(d, 4));
    EXPECT_EQ(7u, Get32(d, 8));
    EXPECT_EQ(0x11223344u, Get32(d, 12));
    EXPECT_EQ("ping", d.substr(16));

    // Wrong id from the right address, right id from another port, a runt: all ignored.
    int other = kvlab::UdpOpen("", "127.0.0.1");
    ASSERT_GE(other, 0);
    ASSERT_TRUE(kvlab::UdpSend(target, "127.0.0.1", nodePort, ReplyDgram(9, 9, 99, 9, "wrong id", 0xAA)));
    ASSERT_TRUE(kvlab::UdpSend(other, "127.0.0.1", nodePort, ReplyDgram(9, 9, 7, 9, "wrong port", 0xAA)));
    ASSERT_TRUE(kvlab::UdpSend(target, "127.0.0.1", nodePort, std::string(15, '\x01')));
    ASSERT_TRUE(kvlab::UdpSend(target, "127.0.0.1", nodePort, ReplyDgram(3, 4, 7, 0xCAFE, "pong", 0xAA)));
    ASSERT_TRUE(PollUntilReply(2));
    Reply r = Get();
    ASSERT_EQ(1u, r.r);
    EXPECT_EQ(7u, r.id);
    EXPECT_EQ(3u, r.code);
    EXPECT_EQ(4u, r.status);
    EXPECT_EQ(0xCAFEu, r.value);
    EXPECT_EQ("pong", r.data);
    // The buffer has held replies with bytes 1 to 3 set: the next request still has them zero.
    ASSERT_EQ(1u, m.PutRequest(9, Loop4(port), 0x43, 0, nullptr, 0, 5));
    d = Take(target, 3);
    ASSERT_EQ(16u, d.size());
    EXPECT_EQ(std::string(3, '\0'), d.substr(1, 3));
    close(other);
}

// Eight slots; the ninth request and a payload beyond the datagram are refused.
TEST_F(MemClient, EightSlotsAndTheLargestPayload)
{
    std::string big(QV_MEM_PAYLOAD_MAX + 1, 'x');
    EXPECT_EQ(0u, m.PutRequest(1, Loop4(port), 0, 0, big.data(), (u32)big.size(), 5));
    EXPECT_EQ(1u, m.PutRequest(1, Loop4(port), 0, 0, big.data(), QV_MEM_PAYLOAD_MAX, 5));
    for (u32 i = 2; i <= QV_MEM_SLOTS; i++)
        EXPECT_EQ(1u, m.PutRequest(i, Loop4(port), 0, 0, nullptr, 0, 5)) << i;
    EXPECT_EQ(0u, m.PutRequest(9, Loop4(port), 0, 0, nullptr, 0, 5));
    std::string d = Take(target, 1);
    EXPECT_EQ(QV_MEM_BUF, d.size());
    EXPECT_EQ(big.substr(1), d.substr(QV_MEM_HDR));
}

// Time-out 0 ends at the first poll after the send; a request that cannot be sent ends at its
// time-out too (with code 0, status 2), so that it gives its slot back.
TEST_F(MemClient, TimeOutsInBothStates)
{
    ASSERT_EQ(1u, m.PutRequest(1, Loop4(port), 0, 0, nullptr, 0, 0));
    Take(target, 10);
    EXPECT_EQ(0u, Get().r);
    m.PollEvent(10);
    Reply r = Get();
    ASSERT_EQ(1u, r.r);
    EXPECT_EQ(1u, r.id);
    EXPECT_EQ(0u, r.code);
    EXPECT_EQ(2u, r.status);
    EXPECT_EQ(0u, r.value);

    // The limited broadcast cannot be sent (no broadcast permission on the socket).
    QV_ADDR_S bc;
    std::memset(&bc, 0, sizeof(bc));
    bc.uAddr[3] = 0xFFFFFFFF;
    bc.uPort = port;
    m.PollEvent(20);
    ASSERT_EQ(1u, m.PutRequest(2, bc, 0, 0, nullptr, 0, 3));
    m.PollEvent(20);
    m.PollEvent(22);
    EXPECT_EQ(0u, Get().r);
    m.PollEvent(23);
    r = Get();
    ASSERT_EQ(1u, r.r);
    EXPECT_EQ(2u, r.id);
    EXPECT_EQ(2u, r.status);
}

// Replies on both sockets and several in one poll are all taken.
TEST_F(MemClient, EveryReadyReplyOfBothVersionsInOnePoll)
{
    int t6 = kvlab::UdpOpen("", "::1");
    ASSERT_GE(t6, 0);
    uint16_t p6 = kvlab::UdpPort(t6);
    for (u32 id = 1; id <= 3; id++)
        ASSERT_EQ(1u, m.PutRequest(id, Loop4(port), 0, 0, nullptr, 0, 30));
    ASSERT_EQ(1u, m.PutRequest(4, Loop6(p6), 0, 0, nullptr, 0, 30));
    m.PollEvent(1);
    EXPECT_EQ((u32)(CQVPeerMemoryClt::SOCK4_OPEN | CQVPeerMemoryClt::SOCK6_OPEN), m.GetSockState());
    for (u32 i = 0; i < 3; i++) {
        std::string d;
        uint16_t from = 0;
        ASSERT_TRUE(kvlab::UdpRecv(target, 2000, &d, nullptr, &from));
        ASSERT_TRUE(kvlab::UdpSend(target, "127.0.0.1", from, ReplyDgram(1, 0, Get32(d, 8), 0, "")));
    }
    std::string d;
    uint16_t from6 = 0;
    ASSERT_TRUE(kvlab::UdpRecv(t6, 2000, &d, nullptr, &from6));
    ASSERT_TRUE(kvlab::UdpSend(t6, "::1", from6, ReplyDgram(6, 0, 4, 0, "v6")));
    usleep(100 * 1000);   // all four replies are in the sockets' queues (loopback)
    m.PollEvent(2);
    std::set<u32> ids;
    for (u32 i = 0; i < 4; i++) {
        Reply r = Get();
        ASSERT_EQ(1u, r.r) << i;
        ids.insert(r.id);
        if (r.id == 4) {
            EXPECT_EQ(6u, r.code);
            EXPECT_EQ("v6", r.data);
        }
    }
    EXPECT_EQ((std::set<u32>{1, 2, 3, 4}), ids);
    close(t6);
}

// Both sockets close 60 s after the last reply was collected; the next request opens them again.
TEST_F(MemClient, IdleSocketsCloseAfterSixtySeconds)
{
    ASSERT_EQ(1u, m.PutRequest(1, Loop4(port), 0, 0, nullptr, 0, 0));
    Take(target, 100);
    m.PollEvent(100);
    ASSERT_EQ(1u, Get().r);
    EXPECT_EQ((u32)CQVPeerMemoryClt::SOCK4_OPEN, m.GetSockState());
    m.PollEvent(159);
    EXPECT_EQ((u32)CQVPeerMemoryClt::SOCK4_OPEN, m.GetSockState());
    m.PollEvent(160);
    EXPECT_EQ(0u, m.GetSockState());
    ASSERT_EQ(1u, m.PutRequest(2, Loop4(port), 0, 0, nullptr, 0, 5));
    std::string d = Take(target, 161);
    EXPECT_EQ(2u, Get32(d, 8));
    EXPECT_EQ((u32)CQVPeerMemoryClt::SOCK4_OPEN, m.GetSockState());
}

// ---------------------------------------------------------------------------------------------
// The Peer class in front of the client, logged in to a remote server "R" over the wire.

class MemServer : public ServerRemote {
protected:
    void Start()
    {
        ASSERT_NO_FATAL_FAILURE(ServerRemote::Start());
        other = node->ObjectAdd("X", QV_CLASS_PEER, 0, 0);
        ASSERT_NE(0u, other);
    }
    void Deliver(u32 from, const std::string& d) { ServerRemote::Deliver(from, QV_PMSG_MEM_REQUEST, d); }
    static std::string Request(const QV_ADDR_S& t, u32 id, u8 code, const std::string& payload)
    {
        std::string d((const char*)t.uAddr, 16);
        d.push_back((char)(t.uPort >> 8));
        d.push_back((char)t.uPort);
        d.append(2, '\0');
        Put32(d, id);
        Put32(d, 0x55);
        d.push_back((char)code);
        d.push_back(5);
        d.append(18, '\0');
        return d + payload;
    }

    u32 other = 0;
};

// Requests from any other peer, or before the login, are dropped unanswered; from the logged-in
// server a loopback target is refused at once with code 1 and the request's code as status.
TEST_F(MemServer, OnlyTheLoggedInServerAndOnlyAllowedTargets)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    CQVClassPeer::STAT_S before = PeerStat();
    // Loopback targets throughout: a gate that let a request through would answer it with a
    // refusal rather than send anything.
    Deliver(svr, Request(Loop4(7), 1, 0x21, "x"));
    ASSERT_NO_FATAL_FAILURE(LogIn());
    // The login's session value "abc" is the memory client's configuration.
    EXPECT_EQ(96354u, Probe([](CQVClassPeerLoginProbe& p) { return p.MemConfigHash(); }));
    Deliver(other, Request(Loop4(7), 2, 0x22, "x"));
    EXPECT_EQ(before.uNotAdmitted + 2, PeerStat().uNotAdmitted);

    Deliver(svr, Request(Loop4(7), 3, 0x23, "x"));
    Deliver(svr, Request(Loop6(7), 4, 0x24, "x"));
    ASSERT_TRUE(WaitFor([&] { return rown.Msgs(QV_PMSG_MEM_REPLY).size() >= 2; }, 5000));
    usleep(200 * 1000);
    auto r = rown.Msgs(QV_PMSG_MEM_REPLY);
    ASSERT_EQ(2u, r.size());
    for (u32 i = 0; i < 2; i++) {
        ASSERT_EQ(28u, r[i].data.size());
        EXPECT_EQ(3 + i, Get32(r[i].data, 0));
        EXPECT_EQ(0u, Get32(r[i].data, 4));
        EXPECT_EQ(1, r[i].data[8]);
        EXPECT_EQ(0x23 + (int)i, r[i].data[9]);
        EXPECT_EQ(std::string(18, '\0'), r[i].data.substr(10));
    }
}

}  // namespace
