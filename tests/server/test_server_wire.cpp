// The test rendezvous server's readers against hostile input (truncated, oversized lengths,
// bad letters and types, random bytes), and its station on its own: 'H' answered with 'I' and
// the name kept, accounts from the command line and a file, proxy requests and replies passed on through holes, holes ageing, tables
// bounded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kvAddr4.h"
#include "kvSrvAccounts.h"
#include "kvSrvStation.h"
#include "kvSrvWire.h"
#include "qvUtilize.h"

using namespace kvsrv;

namespace {

// Builds a zeroed message of len bytes with the letter at 1 and the flags at 2; byte 0 stays 0, as
// CcParse requires.
std::vector<u8> Cc(char letter, u32 len, u8 flags = 0)
{
    std::vector<u8> m(len, 0);
    m[1] = (u8)letter;
    m[2] = flags;
    return m;
}

// A payload made of a header of n zero bytes and the given strings.
std::vector<u8> WithStrings(u32 header, const std::vector<std::string>& strs)
{
    // Each string gets the space PushStr reserves, since (size + 4) & ~3 equals (size + 1 + 3) &
    // ~3; "pw" takes 4 + 4 bytes.
    std::vector<u8> v(header, 0);
    for (const std::string& s : strs) {
        size_t at = v.size();
        v.resize(at + 4 + ((s.size() + 4) & ~(size_t)3));
        qvStrPush(v.data() + at, (u32)(v.size() - at), s.c_str());
    }
    return v;
}

// h = h * 31 + byte over the name, 32-bit.
u32 NameHash(const char* s)
{
    // Recomputes the hash the redirect test expects the station to index by; "ab" gives 97 × 31 +
    // 98 = 3105.
    u32 h = 0;
    for (; *s; s++)
        h = h * 31 + (u8)*s;
    return h;
}

// Holds one call of a send callback: the destination and a copy of the bytes.
struct Sent {
    QV_ADDR_S to;
    std::vector<u8> data;
};

}  // namespace

TEST(ServerWire, ConnectControlFormsAreToldApartByLength)
{
    // Each row gives a letter, a datagram length, the expected acceptance and, when accepted, the
    // expected full flag and used length. A 'D' of 85 or 323 bytes lies between the two forms and
    // is refused, while 'E', 'G' and 'I' are refused because only 'D', 'F' and 'H' are parsed.
    struct Case {
        char letter;
        u32 len;
        bool ok;
        bool full;
        u32 used;
    } cases[] = {
        {'H', 83, false, false, 0},   {'H', 84, true, false, 84},   {'H', 211, true, false, 84},
        {'H', 212, true, false, 212}, {'H', 900, true, false, 212}, {'D', 84, true, false, 84},
        {'D', 85, false, false, 0},   {'D', 323, false, false, 0},  {'D', 324, true, true, 324},
        {'D', 2000, true, true, 324}, {'F', 200, false, false, 0},  {'F', 84, true, false, 84},
        {'E', 84, false, false, 0},   {'G', 324, false, false, 0},  {'I', 124, false, false, 0},
        {'A', 84, false, false, 0},   {'Q', 100, false, false, 0},  {'K', 84, false, false, 0},
    };
    for (const Case& c : cases) {
        std::vector<u8> m = Cc(c.letter, c.len);
        CcMsg out;
        EXPECT_EQ(c.ok, CcParse(m.data(), (u32)m.size(), &out)) << c.letter << " " << c.len;
        if (c.ok) {
            EXPECT_EQ(c.full, out.full) << c.letter << " " << c.len;
            EXPECT_EQ(c.used, out.len) << c.letter << " " << c.len;
        }
    }
    std::vector<u8> bad = Cc('H', 84);
    // A non-zero first byte is refused even with a valid letter and length.
    bad[0] = 1;
    CcMsg out;
    EXPECT_FALSE(CcParse(bad.data(), 84, &out));
    EXPECT_FALSE(CcParse(nullptr, 84, &out));
}

TEST(ServerWire, MainReplyEchoesTheRequestAndNamesTheSource)
{
    QV_ADDR_S src = V4("10.1.0.12", 40000);
    QV_ADDR_PAIR_S pair;
    memset(&pair, 0, sizeof(pair));
    pair.Addr4 = V4("10.1.0.13", 7781);
    // The bytes after "alice" are zero from Cc, so the name is terminated within its 128 bytes.
    std::vector<u8> h = Cc('H', 212);
    WrRec(h.data(), kRec0, V4("10.9.0.1", 1), 0);
    memcpy(&h[84], "alice", 5);
    CcMsg m;
    ASSERT_TRUE(CcParse(h.data(), 212, &m));
    EXPECT_EQ("alice", CcMainName(m));
    std::vector<u8> r = BuildMainReply(m, src, &pair);
    ASSERT_EQ(124u, r.size());
    EXPECT_EQ('I', r[1]);
    EXPECT_EQ(kCcRec1, r[2] & kCcRec1);
    EXPECT_TRUE(SameAddr(src, RdRec(r.data(), kRec1)));
    EXPECT_TRUE(SameAddr(V4("10.9.0.1", 1), RdRec(r.data(), kRec0)));
    // The pair's Addr6 was zeroed, so the second redirect record reads back with port 0.
    EXPECT_TRUE(SameAddr(pair.Addr4, RdRec(r.data(), 84)));
    EXPECT_EQ(0, RdRec(r.data(), 104).uPort);
    // Without a terminator inside its 128 bytes the name is not read.
    memset(&h[84], 'x', 128);
    ASSERT_TRUE(CcParse(h.data(), 212, &m));
    EXPECT_EQ("", CcMainName(m));
    // A short 'H' gets a short 'I'.
    ASSERT_TRUE(CcParse(h.data(), 100, &m));
    EXPECT_EQ(84u, BuildMainReply(m, src, &pair).size());
}

TEST(ServerWire, LoopReplyCarriesTheSourceNatFieldsAndDetectors)
{
    std::vector<u8> q(136, 0);
    q[1] = kUdpLoopReq;
    q[2] = 1;
    u8 nat[kLoopNatLen];
    // Twelve distinct bytes, so a misplaced or shifted copy would show.
    for (u32 i = 0; i < kLoopNatLen; i++)
        nat[i] = (u8)(0xA0 + i);
    std::vector<QV_ADDR_S> dets;
    // Eight servers, one more than kLoopDetMax, so the last one should be dropped.
    for (u32 i = 0; i < 8; i++)
        dets.push_back(V4("198.51.100." + std::to_string(20 + i), (u16)(9000 + i)));
    std::vector<u8> r;
    QV_ADDR_S src = V4("10.1.0.12", 40000);
    ASSERT_TRUE(BuildLoopReply(q.data(), 136, src, nat, dets, &r));
    ASSERT_EQ(kLoopLen, r.size());
    EXPECT_EQ(kUdpLoopReply, r[1]);
    EXPECT_EQ(1, r[2]);
    EXPECT_EQ(0, memcmp(&r[4], &src.uAddr[3], 4));
    EXPECT_EQ(40000u, Rd16(&r[8]));
    EXPECT_EQ(0, memcmp(&r[44], nat, kLoopNatLen));
    // Three servers at [20], four at [56]; the eighth has no room.
    const u32 at[7] = {20, 28, 36, 56, 64, 72, 80};
    for (u32 i = 0; i < 7; i++) {
        EXPECT_EQ(0, memcmp(&r[at[i]], &dets[i].uAddr[3], 4)) << i;
        EXPECT_EQ(9000u + i, Rd16(&r[at[i] + 4])) << i;
    }
    // Everything after the last server slot (80 + 8) must be zero.
    for (u32 i = 88; i < kLoopLen; i++)
        EXPECT_EQ(0, r[i]) << i;
    // Without fields: zeros; without a report: bit 0 clear.
    q[2] = 0;
    ASSERT_TRUE(BuildLoopReply(q.data(), 136, src, nullptr, {}, &r));
    EXPECT_EQ(0, r[2]);
    EXPECT_EQ(std::vector<u8>(12, 0), std::vector<u8>(r.begin() + 44, r.begin() + 56));
    // 55 bytes is one short of kLoopMin.
    EXPECT_FALSE(BuildLoopReply(q.data(), 55, src, nat, dets, &r));
    // A detection-server request letter is not a loop request.
    q[1] = 0x8d;
    EXPECT_FALSE(BuildLoopReply(q.data(), 136, src, nat, dets, &r));
}

TEST(ServerWire, SyncReportsAreReadOnlyWhenWhole)
{
    Sync s;
    s.object = 0x10001;
    s.time = 1234;
    s.cookie = 0xCAFE;
    s.flags = 1;
    s.name = "alice";
    // time2 and group keep their defaults, so the group is encoded as an empty string.
    std::vector<u8> good = BuildSync(s);
    Sync out;
    ASSERT_TRUE(ParseSync(good.data(), (u32)good.size(), &out));
    EXPECT_EQ(0x10001u, out.object);
    EXPECT_EQ(1234u, out.time);
    EXPECT_EQ(0xCAFEu, out.cookie);
    EXPECT_EQ("alice", out.name);
    EXPECT_EQ("", out.group);

    // The name is one character over the 128 limit; the empty group keeps the rest well formed.
    std::vector<u8> longName = WithStrings(32, {std::string(129, 'n'), ""});
    std::vector<u8> noGroup = WithStrings(32, {"alice"});
    std::vector<u8> hugeLen = good;
    // Offset 32 is the name's length prefix, so a huge value claims bytes far past the payload.
    Wr32(&hugeLen[32], 0x7FFFFFF0);
    std::vector<u8> zeroLen = good;
    Wr32(&zeroLen[32], 0);
    std::vector<u8> noNul = good;
    // "alice" occupies 36..40 after its 4-byte prefix, so 41 held its NUL.
    noNul[36 + 5] = 'x';   // the name's terminator overwritten
    struct Case {
        const char* name;
        std::vector<u8> bytes;
        u32 len;
    } cases[] = {
        {"36 bytes", good, 36},
        {"cut inside the group", good, (u32)good.size() - 1},
        {"name of 129 characters", longName, (u32)longName.size()},
        {"no group", noGroup, (u32)noGroup.size()},
        {"length past the payload", hugeLen, (u32)hugeLen.size()},
        {"length 0", zeroLen, (u32)zeroLen.size()},
        {"no terminator", noNul, (u32)noNul.size()},
    };
    // Every malformed case must be refused without reading past c.len.
    for (const Case& c : cases)
        EXPECT_FALSE(ParseSync(c.bytes.data(), c.len, &out)) << c.name;
}

TEST(ServerWire, LoginsAreReadOnlyWithinTheirLimits)
{
    std::vector<u8> good = WithStrings(32, {"alice", "pw", "(P){1}", "info"});
    // The cookie field at 12 is set after the strings are laid out; the strings start at 32 and
    // are unaffected.
    Wr32(&good[12], 0xABCD);
    Login l;
    ASSERT_TRUE(ParseLogin(good.data(), (u32)good.size(), &l));
    EXPECT_EQ("alice", l.user);
    EXPECT_EQ("pw", l.pass);
    EXPECT_EQ("(P){1}", l.param);
    EXPECT_EQ("info", l.info);
    EXPECT_EQ(0xABCDu, l.cookie);
    std::vector<u8> user128 = WithStrings(32, {std::string(128, 'u'), "pw", "", ""});
    std::vector<u8> param256 = WithStrings(32, {"a", "pw", std::string(256, 'p'), ""});
    // Each string is within its own limit, but together they take 8 + 8 + 256 + 408 = 680 bytes,
    // over 608.
    std::vector<u8> tooLong = WithStrings(32, {"a", "pw", std::string(250, 'p'), std::string(400, 'i')});
    // The info string is missing, so the fourth pop finds no bytes left.
    std::vector<u8> three = WithStrings(32, {"alice", "pw", "x"});
    struct Case {
        const char* name;
        std::vector<u8> bytes;
        u32 len;
    } cases[] = {
        {"header only", good, 32},
        {"31 bytes", good, 31},
        {"cut in the last string", good, (u32)good.size() - 2},
        {"user of 128 characters", user128, (u32)user128.size()},
        {"param of 256 characters", param256, (u32)param256.size()},
        {"strings beyond 608 bytes", tooLong, (u32)tooLong.size()},
        {"three strings", three, (u32)three.size()},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(ParseLogin(c.bytes.data(), c.len, &l)) << c.name;
}

TEST(ServerWire, StatusQueriesAndRepliesKeepTheirLayout)
{
    // A query with flags at 0 and the name "bob" at 16.
    std::vector<u8> q = WithStrings(16, {"bob"});
    Wr16(&q[0], 1);
    StatusQuery sq;
    ASSERT_TRUE(ParseStatusQuery(q.data(), (u32)q.size(), &sq));
    EXPECT_EQ(1, sq.flags);
    EXPECT_EQ("bob", sq.name);
    std::vector<u8> empty = WithStrings(16, {""});
    EXPECT_FALSE(ParseStatusQuery(empty.data(), (u32)empty.size(), &sq));
    // 19 bytes leaves three past the header, fewer than the name's 4-byte prefix.
    EXPECT_FALSE(ParseStatusQuery(q.data(), 19, &sq));
    QV_ADDR_S peer = V4("10.1.0.12", 40000);
    std::vector<u8> r = BuildStatusReply(0, peer, "10.1.0.11:7781", "", "");
    ASSERT_GE(r.size(), 37u);
    EXPECT_EQ(0, memcmp(&r[16], peer.uAddr, 16));
    EXPECT_EQ(40000u, Rd16(&r[32]));
    u32 used = 0, len = 0;
    // The proxy is the first string, at 36.
    const char* proxy = qvStrPop(r.data() + 36, (u32)r.size() - 36, &used, &len);
    ASSERT_NE(nullptr, proxy);
    EXPECT_STREQ("10.1.0.11:7781", proxy);
    std::vector<u8> k = BuildKickOut(5, nullptr);
    EXPECT_EQ(4u, k.size());
    QV_ADDR_S now = V4("10.1.0.14", 9);
    k = BuildKickOut(0, &now);
    ASSERT_EQ(24u, k.size());
    // The 24-byte form carries the port at 20.
    EXPECT_EQ(9u, Rd16(&k[20]));
}

TEST(ServerWire, RandomBytesNeverReadPastTheirEnd)
{
    // A fixed seed makes any failure reproducible.
    std::mt19937 rnd(7);
    QV_ADDR_S src = V4("10.1.0.12", 40000);
    std::vector<Sent> sent;
    Station st([&](const QV_ADDR_S& to, const u8* d, u32 n) { sent.push_back({to, std::vector<u8>(d, d + n)}); });
    for (int i = 0; i < 20000; i++) {
        u32 len = rnd() % 700;
        // Exactly as long as the datagram: the sanitizers see any read past it.
        std::vector<u8> b(len);
        for (auto& c : b)
            c = (u8)rnd();
        // Odd iterations zero byte 0, so the connect-control and UDP readers get past their first
        // check.
        if (len > 1 && i % 2)
            b[0] = 0;
        // On iterations with i % 4 == 1, which are also odd, one of four letters goes into byte 1.
        // This exercises CcParse's length rules and the station's letter handling.
        if (len > 1 && i % 4 == 1)
            b[1] = "DFHI"[rnd() % 4];
        // Puts a small length where the Sync name and the first Login string start, so the string
        // readers go further than a random length would let them.
        if (len > 35 && i % 8 == 3)
            Wr32(&b[32], rnd() % 64);   // a plausible string length
        Sync s;
        Login l;
        StatusQuery q;
        CcMsg m;
        std::vector<u8> r;
        ParseSync(b.data(), len, &s);
        ParseLogin(b.data(), len, &l);
        ParseStatusQuery(b.data(), len, &q);
        if (CcParse(b.data(), len, &m)) {
            CcMainName(m);
            BuildMainReply(m, src, nullptr);
        }
        BuildLoopReply(b.data(), len, src, nullptr, {}, &r);
        BuildExtLoopReply(b.data(), len, src, &r);
        // The station handlers see the same bytes, and their sends collect in sent.
        st.OnNatAgeRequest(src, b.data(), len, 0);
        BuildStampUpdate(b.data(), len, 1, &r);
        st.OnConnectControl(src, b.data(), len);
        st.OnLoopRequest(src, b.data(), len);
    }
    // Whatever went out is a whole message of a known length.
    for (const Sent& s : sent) {
        u32 n = (u32)s.data.size();
        // The known lengths are the connect-control forms, the loop reply and the 12-byte UDP
        // control messages.
        EXPECT_TRUE(n == 84 || n == 124 || n == 324 || n == kLoopLen || n == kUdpCtlLen) << n;
    }
}

TEST(ServerStation, ProxyRequestsAndRepliesGoThroughHoles)
{
    std::vector<Sent> sent;
    Station st([&](const QV_ADDR_S& to, const u8* d, u32 n) { sent.push_back({to, std::vector<u8>(d, d + n)}); });
    // aMain and aHole share an IP and differ only in port, like a client's main socket and its
    // separate hole socket.
    QV_ADDR_S aMain = V4("10.1.0.12", 4000), aHole = V4("10.1.0.12", 4999), bMain = V4("10.1.0.13", 5000);
    // A short request naming the address it was sent from: the hole is kept, [24] untouched.
    std::vector<u8> d = Cc('D', 84, kCcRec1);
    WrRec(d.data(), kRec0, aMain);
    WrRec(d.data(), kRec1, V4("192.168.1.2", 4000));
    WrRec(d.data(), kRec2, bMain);
    // It is sent from aHole while record 0 names aMain, and the station is expected to record
    // aHole as aMain's hole.
    st.OnConnectControl(aHole, d.data(), 84);
    ASSERT_EQ(1u, sent.size());
    EXPECT_TRUE(SameAddr(bMain, sent[0].to));
    EXPECT_EQ('E', sent[0].data[1]);
    EXPECT_TRUE(SameAddr(V4("192.168.1.2", 4000), RdRec(sent[0].data.data(), kRec1)));
    QV_ADDR_S hole;
    // The hole is looked up by the main address from record 0.
    ASSERT_TRUE(st.Hole(aMain, &hole));
    EXPECT_TRUE(SameAddr(aHole, hole));
    // Its reply goes to the hole and to the requester's main address.
    std::vector<u8> f = Cc('F', 84, kCcRec1);
    WrRec(f.data(), kRec0, aMain);
    WrRec(f.data(), kRec2, bMain);
    sent.clear();
    // The reply comes from bMain, carrying the same records 0 and 2 as the request.
    st.OnConnectControl(bMain, f.data(), 84);
    ASSERT_EQ(2u, sent.size());
    EXPECT_TRUE(SameAddr(aHole, sent[0].to));
    EXPECT_TRUE(SameAddr(aMain, sent[1].to));
    EXPECT_EQ('G', sent[1].data[1]);
    // A full request gets [24] = its source, and its reply goes there and to [4].
    std::vector<u8> full = Cc('D', 324);
    WrRec(full.data(), kRec0, aMain);
    WrRec(full.data(), kRec2, bMain);
    sent.clear();
    st.OnConnectControl(aHole, full.data(), 324);
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(324u, sent[0].data.size());
    // Record 1 of the full request was zero and is expected to come out as aHole.
    EXPECT_TRUE(SameAddr(aHole, RdRec(sent[0].data.data(), kRec1)));
    std::vector<u8> ff = sent[0].data;
    // Turning the passed-on bytes into an 'F' gives a full reply whose record 1 is aHole, so it is
    // expected at aHole and then at aMain.
    ff[1] = 'F';
    sent.clear();
    st.OnConnectControl(bMain, ff.data(), 324);
    ASSERT_EQ(2u, sent.size());
    EXPECT_TRUE(SameAddr(aHole, sent[0].to));
    EXPECT_TRUE(SameAddr(aMain, sent[1].to));
    // A hole unused for more than ten ticks is gone.
    for (u32 i = 0; i < 11; i++)
        st.Tick();
    EXPECT_FALSE(st.Hole(aMain, &hole));
    // An IPv6 destination is passed on too (the server's IPv6 socket sends it); one without a
    // port is not.
    QV_ADDR_S v6;
    memset(&v6, 0, sizeof(v6));
    // An IPv6 address goes into record 2 as the destination.
    inet_pton(AF_INET6, "fd00:1::5", v6.uAddr);
    v6.uPort = 5;
    WrRec(full.data(), kRec2, v6);
    sent.clear();
    st.OnConnectControl(aHole, full.data(), 324);
    ASSERT_EQ(1u, sent.size());
    EXPECT_TRUE(SameAddr(v6, sent[0].to));
    // With port 0 the destination is refused and nothing is sent.
    v6.uPort = 0;
    WrRec(full.data(), kRec2, v6);
    sent.clear();
    st.OnConnectControl(aHole, full.data(), 324);
    EXPECT_TRUE(sent.empty());
}

namespace {

// A loop request from a client whose local address is local; report: the NAT fields to report.
std::vector<u8> LoopReq(const QV_ADDR_S& local, const std::vector<u8>& report = {})
{
    // The request is 136 bytes, with the local address at 12..17 (kLoopLocal).
    std::vector<u8> q(136, 0);
    q[1] = kUdpLoopReq;
    memcpy(&q[12], &local.uAddr[3], 4);
    Wr16(&q[16], local.uPort);
    // A report sets byte 2 to 1 and puts the twelve NAT bytes at 44.
    if (!report.empty()) {
        q[2] = 1;
        memcpy(&q[44], report.data(), kLoopNatLen);
    }
    return q;
}

}  // namespace

// The station keeps each client's reported NAT fields and hands them back on every reply, so
// that a client that adopts them while not reporting keeps its type; a client with no NAT is
// told it is public.
TEST(ServerStation, LoopRepliesCarryEachClientsReportedNatFields)
{
    std::vector<Sent> sent;
    Station st([&](const QV_ADDR_S& to, const u8* d, u32 n) { sent.push_back({to, std::vector<u8>(d, d + n)}); });
    QV_ADDR_S a = V4("198.51.100.14", 40001), aLocal = V4("10.3.0.11", 5000);
    QV_ADDR_S b = V4("198.51.100.15", 40002), bLocal = V4("10.4.0.11", 5000);
    const std::vector<u8> symmetric = {0x04, 0x03, 30, 1, 198, 51, 100, 14, 0, 3, 0x9c, 0x43};
    // Extracts the NAT bytes of a reply, 44..55.
    auto natOf = [&](const Sent& m) { return std::vector<u8>(m.data.begin() + 44, m.data.begin() + 56); };

    std::vector<u8> q = LoopReq(aLocal);
    st.OnLoopRequest(a, q.data(), (u32)q.size());
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(std::vector<u8>(12, 0), natOf(sent[0]));
    // A request without a report stores nothing.
    EXPECT_EQ(0u, st.NatCount());
    q = LoopReq(aLocal, symmetric);
    st.OnLoopRequest(a, q.data(), (u32)q.size());
    ASSERT_EQ(2u, sent.size());
    // The request reported, so bit 0 is set and the fields are echoed.
    EXPECT_EQ(1, sent[1].data[2]);
    EXPECT_EQ(symmetric, natOf(sent[1]));
    // Later requests without a report, and only for that client.
    q = LoopReq(aLocal);
    st.OnLoopRequest(a, q.data(), (u32)q.size());
    q = LoopReq(bLocal);
    st.OnLoopRequest(b, q.data(), (u32)q.size());
    ASSERT_EQ(4u, sent.size());
    // Bit 0 is clear because this request did not report, yet a's stored fields come back.
    EXPECT_EQ(0, sent[2].data[2]);
    EXPECT_EQ(symmetric, natOf(sent[2]));
    EXPECT_TRUE(SameAddr(b, sent[3].to));
    // b never reported, so its reply carries zeros.
    EXPECT_EQ(std::vector<u8>(12, 0), natOf(sent[3]));

    // A client whose local address is the source: type 1, rule none, its keep kept.
    QV_ADDR_S pub = V4("198.51.100.30", 7000);
    q = LoopReq(pub, {0x01, 0x02, 60, 2, 1, 2, 3, 4, 5, 6, 7, 8});
    st.OnLoopRequest(pub, q.data(), (u32)q.size());
    ASSERT_EQ(5u, sent.size());
    // Report bytes 0..1 are replaced by a type word of 1 and byte 2 (60) is kept. Every other byte
    // is zero, even the report's non-zero bytes 3..11.
    EXPECT_EQ((std::vector<u8>{0, 1, 60, 0, 0, 0, 0, 0, 0, 0, 0, 0}), natOf(sent[4]));
    // The same local address seen from another port is behind a NAT.
    q = LoopReq(pub);
    st.OnLoopRequest(V4("198.51.100.30", 7001), q.data(), (u32)q.size());
    // Port 7001 sent no report and has no stored fields, so its reply carries zeros.
    EXPECT_EQ(std::vector<u8>(12, 0), natOf(sent[5]));
}

TEST(ServerStation, NatTableIsBounded)
{
    u32 n = 0;
    // Only the number of sends is counted.
    Station st([&](const QV_ADDR_S&, const u8*, u32) { n++; });
    std::vector<u8> q = LoopReq(V4("10.3.0.11", 5000), std::vector<u8>(12, 7));
    // Each request comes from a new port and reports, so each one would add a table entry.
    for (u32 i = 0; i < Station::kNatMax + 100; i++)
        st.OnLoopRequest(V4("203.0.113.9", (u16)(1000 + i)), q.data(), (u32)q.size());
    EXPECT_EQ(Station::kNatMax + 100, n);
    EXPECT_EQ(Station::kNatMax, st.NatCount());
    u8 f[kLoopNatLen];
    // The first source is expected gone, and the newest kept with its reported bytes, all 7.
    EXPECT_FALSE(st.NatInfo(V4("203.0.113.9", 1000), f));
    ASSERT_TRUE(st.NatInfo(V4("203.0.113.9", (u16)(1000 + Station::kNatMax + 99)), f));
    EXPECT_EQ(7, f[0]);
}

// NAT age probes are answered after the delay they ask for (at most a minute), the second copy
// of a probe dropped, and only so many answers wait.
TEST(ServerStation, NatAgeAnswersWaitTheAskedDelay)
{
    std::vector<Sent> sent;
    Station st([&](const QV_ADDR_S& to, const u8* d, u32 n) { sent.push_back({to, std::vector<u8>(d, d + n)}); });
    // Each requested second becomes 10 ms, so delay 30 is due 300 ms after 1000, at 1300.
    st.SetAgeUnit(10);   // 10 ms a second
    auto probe = [](u32 seq, u32 delay) {
        std::vector<u8> q(12, 0);
        q[1] = kUdpNatAgeReq;
        Wr32(&q[4], seq);
        Wr32(&q[8], delay);
        return q;
    };
    QV_ADDR_S a = V4("203.0.113.9", 4000), b = V4("203.0.113.9", 4001);
    std::vector<u8> q = probe(7, 30);
    st.OnNatAgeRequest(a, q.data(), 12, 1000);
    // The same source and sequence again is dropped.
    st.OnNatAgeRequest(a, q.data(), 12, 1000);     // the second copy
    q = probe(8, 3600);
    // 3600 s is capped at 60 s, that is 600 ms, so it is due at 1600.
    st.OnNatAgeRequest(b, q.data(), 12, 1000);
    // 11 bytes is one short of 12 and is refused.
    st.OnNatAgeRequest(b, q.data(), 11, 1000);     // short
    EXPECT_EQ(2u, st.AgePending());
    // AgeDue returns the milliseconds until the next answer is due: 1300 − 1000.
    EXPECT_EQ(300u, st.AgeDue(1000));
    EXPECT_TRUE(sent.empty());
    // At 1299 one millisecond is left: 1 + 299 = 300.
    EXPECT_EQ(300u, st.AgeDue(1299) + 299);
    // At 1300 the first answer goes out, and 1600 − 1300 = 300 remains.
    EXPECT_EQ(300u, st.AgeDue(1300)) << "the other waits 60 s at most";
    ASSERT_EQ(1u, sent.size());
    EXPECT_TRUE(SameAddr(a, sent[0].to));
    ASSERT_EQ(12u, sent[0].data.size());
    EXPECT_EQ(kUdpNatAgeReply, sent[0].data[1]);
    EXPECT_EQ(7u, Rd32(&sent[0].data[4]));
    // The second answer goes out, and with nothing pending AgeDue reports 0xFFFFFFFF.
    EXPECT_EQ(0xFFFFFFFFu, st.AgeDue(1600));
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(8u, Rd32(&sent[1].data[4]));
    // Bounded.
    for (u32 i = 0; i < Station::kAgeMax + 50; i++) {
        q = probe(i, 10);
        // Each probe comes from a new port, so none is a duplicate and only the bound limits them.
        st.OnNatAgeRequest(V4("203.0.113.10", (u16)(1000 + i)), q.data(), 12, 2000);
    }
    EXPECT_EQ(Station::kAgeMax, st.AgePending());
}

// The prober sends one 0x8c, from its own address to the source the station saw, for each
// report of a cone word without the full-cone flag; none for other reports or public clients.
TEST(ServerStation, ProberProbesEachConeReportOnce)
{
    std::vector<Sent> sent, probes;
    Station st([&](const QV_ADDR_S& to, const u8* d, u32 n) { sent.push_back({to, std::vector<u8>(d, d + n)}); });
    QV_ADDR_S prober = V4("198.51.100.20", 6000);
    // The prober has its own address and its own send callback, separate from the station's.
    st.SetProber(prober, [&](const QV_ADDR_S& to, const u8* d, u32 n) { probes.push_back({to, std::vector<u8>(d, d + n)}); });
    QV_ADDR_S a = V4("198.51.100.14", 40001), aLocal = V4("10.3.0.11", 5000);
    auto req = [&](const QV_ADDR_S& local, std::vector<u8> rep) {
        std::vector<u8> q = LoopReq(local, rep);
        return q;
    };
    // a's first report, of the kind that is expected to be probed.
    std::vector<u8> q = req(aLocal, {0, 2, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    st.OnLoopRequest(a, q.data(), 136);
    ASSERT_EQ(1u, probes.size());
    EXPECT_TRUE(SameAddr(a, probes[0].to));
    ASSERT_EQ(20u, probes[0].data.size());
    EXPECT_EQ(kUdpFullConeNotify, probes[0].data[1]);
    // The probe carries the prober's own address, whose port 6000 sits at 8.
    EXPECT_EQ(6000u, Rd16(&probes[0].data[8]));
    // Bytes 12..17 hold the source the station saw for a, not a's local address.
    EXPECT_EQ(0, memcmp(&probes[0].data[12], &a.uAddr[3], 4));
    EXPECT_EQ(40001u, Rd16(&probes[0].data[16]));
    q = req(aLocal, {});
    // A request without a report must not probe again.
    st.OnLoopRequest(a, q.data(), 136);
    // Two reports that differ from the first in byte 0 or in bytes 1 and 3 must not probe.
    for (std::vector<u8> rep : {std::vector<u8>{1, 2, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                                std::vector<u8>{0, 3, 10, 2, 0, 0, 0, 0, 0, 0, 0, 0}}) {
        q = req(aLocal, rep);
        st.OnLoopRequest(a, q.data(), 136);
    }
    // A public client reporting a cone.
    QV_ADDR_S pub = V4("198.51.100.30", 7000);
    q = req(pub, {0, 2, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    // The local address equals the source, so this is a public client and no probe follows despite
    // the report.
    st.OnLoopRequest(pub, q.data(), 136);
    EXPECT_EQ(1u, probes.size());
}

TEST(ServerWire, DetectionServerNamesTheSourceItSaw)
{
    std::vector<u8> q(12, 0), r;
    q[1] = kUdpExtLoopReq;
    QV_ADDR_S src = V4("198.51.100.14", 40123);
    ASSERT_TRUE(BuildExtLoopReply(q.data(), 12, src, &r));
    ASSERT_EQ(12u, r.size());
    EXPECT_EQ(kUdpExtLoopReply, r[1]);
    EXPECT_EQ(0, memcmp(&r[4], &src.uAddr[3], 4));
    EXPECT_EQ(40123u, Rd16(&r[8]));
    EXPECT_FALSE(BuildExtLoopReply(q.data(), 11, src, &r));
    q[1] = kUdpLoopReq;
    EXPECT_FALSE(BuildExtLoopReply(q.data(), 12, src, &r));
}

TEST(ServerStation, NamesAndHolesAreBounded)
{
    u32 replies = 0;
    Station st([&](const QV_ADDR_S&, const u8*, u32) { replies++; });
    std::vector<u8> h = Cc('H', 212);
    for (u32 i = 0; i < Station::kNamesMax + 10; i++) {
        // Each name is distinct; the modulo keeps 1000 + i within 16 bits.
        snprintf((char*)&h[84], 128, "peer%u", i);
        st.OnConnectControl(V4("10.1.0.12", (u16)(1000 + i % 60000)), h.data(), 212);
    }
    EXPECT_EQ(Station::kNamesMax + 10, replies);
    EXPECT_EQ(Station::kNamesMax, st.NameCount());
    QV_ADDR_S a;
    // The earliest name is expected evicted, and a late one kept with the port it was seen from.
    EXPECT_FALSE(st.Seen("peer0", &a));
    EXPECT_TRUE(st.Seen("peer4105", &a));
    EXPECT_EQ(1000 + 4105, a.uPort);
    std::vector<u8> d = Cc('D', 84, kCcRec1);
    WrRec(d.data(), kRec2, V4("10.1.0.13", 5000));
    for (u32 i = 0; i < Station::kHolesMax + 10; i++) {
        // Record 0 names a new main address each time, all from one source, so each one would add
        // a hole.
        WrRec(d.data(), kRec0, V4("10.2.0.1", (u16)(1 + i)));
        st.OnConnectControl(V4("10.1.0.12", 1), d.data(), 84);
    }
    EXPECT_EQ(Station::kHolesMax, st.HoleCount());
}

TEST(ServerStation, RedirectPairFollowsTheNameHash)
{
    std::vector<Sent> sent;
    Station st([&](const QV_ADDR_S& to, const u8* d, u32 n) { sent.push_back({to, std::vector<u8>(d, d + n)}); });
    QV_ADDR_PAIR_S p[3];
    memset(p, 0, sizeof(p));
    for (u32 i = 0; i < 3; i++)
        p[i].Addr4 = V4("10.5.0.1", (u16)(7000 + i));
    // Three pairs, told apart by ports 7000..7002.
    st.SetRedirect({p[0], p[1], p[2]});
    std::vector<u8> h = Cc('H', 212);
    memcpy(&h[84], "alice", 5);
    st.OnConnectControl(V4("10.1.0.12", 1), h.data(), 212);
    // Entry i of the 64 repeats pair i mod 3.
    u32 want = 7000 + (NameHash("alice") & 63) % 3;
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(want, RdRec(sent[0].data.data(), 84).uPort);
    // No name, no redirect.
    memset(&h[84], 0, 128);
    st.OnConnectControl(V4("10.1.0.12", 1), h.data(), 212);
    // The second reply carries no redirect, so the record at 84 stays zero.
    EXPECT_EQ(0, RdRec(sent[1].data.data(), 84).uPort);
}

TEST(ServerAccounts, CommandLineAndFileForms)
{
    Accounts acc;
    std::string why;
    EXPECT_TRUE(acc.Add("alice:pw", &why));
    struct Case {
        const char* entry;
        bool ok;
    } cases[] = {
        {"carol:secret:7:(Direct){0}", true}, {"dave::", false},          {"eve", false},
        {":pw", false},                       {"frank:pw:x", false},       {"gina:pw:12345678901", false},
        {"hal:", true},
    };
    // Each row pairs an entry with whether Add accepts it; why holds the reason on refusal. The
    // fields are colon-separated user, password, an optional numeric type and a parameter.
    for (const Case& c : cases)
        EXPECT_EQ(c.ok, acc.Add(c.entry, &why)) << c.entry << ": " << why;
    ASSERT_NE(nullptr, acc.Find("carol"));
    EXPECT_EQ("secret", acc.Find("carol")->pass);
    EXPECT_EQ(7u, acc.Find("carol")->type);
    EXPECT_EQ("(Direct){0}", acc.Find("carol")->param);
    EXPECT_EQ("", acc.Find("hal")->pass);
    // A 128-character user name is refused.
    EXPECT_FALSE(acc.Add(std::string(128, 'u') + ":pw", &why));

    char path[] = "/tmp/kvsrv-acc-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The file form has a '#' line and a blank line that are skipped. Its fields are separated by
    // whitespace, and the parameter takes the rest of the line, inner space included.
    std::string text = "# users\n\nivan  pw2\njudy pw3 4 (Direct){0} (X){y}\n";
    ASSERT_EQ((ssize_t)text.size(), write(fd, text.data(), text.size()));
    close(fd);
    Accounts file;
    ASSERT_TRUE(file.Load(path, &why)) << why;
    EXPECT_EQ(2u, file.Count());
    EXPECT_EQ("pw2", file.Find("ivan")->pass);
    EXPECT_EQ(4u, file.Find("judy")->type);
    EXPECT_EQ("(Direct){0} (X){y}", file.Find("judy")->param);
    std::string bad = "kim\n";
    fd = open(path, O_WRONLY | O_TRUNC);
    ASSERT_EQ((ssize_t)bad.size(), write(fd, bad.data(), bad.size()));
    close(fd);
    EXPECT_FALSE(file.Load(path, &why));
    // The reason carries the line number after the path.
    EXPECT_NE(std::string::npos, why.find(":1: no password")) << why;
    unlink(path);
    // Loading a missing file fails.
    EXPECT_FALSE(file.Load("/nonexistent/accounts", &why));
}
