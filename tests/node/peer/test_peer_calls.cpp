// Calls, replies, messages and pings between the node's Peer class and a remote party made of a
// bare socket layer over the in-memory wire: both directions, the owner's answers, time-outs
// driven by timer passes, and hostile replies.
#include "kvPeerRemote.h"

namespace {

class PeerCalls : public PeerRemote {};

// The node calls the remote: text and error answers come back to the owner with the request's
// parameter, hostile answers are dropped, an unanswered call ends with 12 at its time-out.
TEST_F(PeerCalls, CallsFromTheNodeGetTheirRepliesOrTwelve)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(-1, node->ObjectRequest(peer, 35, "(Cmd){hi}", 0, 77));
    ASSERT_EQ(-1, node->ObjectRequest(peer, 35, "(Cmd){err}", 0, 78));
    ASSERT_EQ(-1, node->ObjectRequest(peer, 35, "(Cmd){late}", 0, 79));
    ASSERT_TRUE(WaitFor([&] { return rown.Msgs(QV_PMSG_CALL).size() == 3; }));
    auto calls = rown.Msgs(QV_PMSG_CALL);
    EXPECT_EQ(Text("(Cmd){hi}"), calls[0].data);
    EXPECT_EQ(2u, calls[0].uFlag);
    EXPECT_EQ(0x00010001u, calls[0].uObject);

    // Hostile answers first: an error code of the wrong size, a waiter that is not a call's.
    Answer(calls[0], 1, std::string(5, '\0'));
    Answer(calls[0], 1, std::string(3, '\0'));
    ASSERT_GT(rown.Send(QV_PMSG_CALL_REPLY, peer, Text("x"), 0, 2, calls[0].uParam + 0x10000), 0);
    ASSERT_GT(rown.Send(QV_PMSG_CALL_REPLY, peer, Text("x"), 0, 2, 0), 0);
    ASSERT_TRUE(WaitFor([&] { return PeerStat().uMalformed >= 4; }));
    EXPECT_TRUE(owner.Replies().empty());

    Answer(calls[0], 2, Text("(R){ok}"));
    Answer(calls[1], 1, Code(13));
    ASSERT_TRUE(WaitFor([&] { return Replies(77).size() == 1 && Replies(78).size() == 1; }));
    EXPECT_EQ(peer, Replies(77)[0].a);
    EXPECT_EQ(0u, Replies(77)[0].b);
    EXPECT_EQ(Text("(R){ok}"), Replies(77)[0].data);
    EXPECT_EQ(13u, Replies(78)[0].b);
    EXPECT_EQ(0u, Replies(78)[0].c);
    // A second answer to a finished call is nobody's.
    Answer(calls[0], 2, Text("(R){again}"));
    ASSERT_TRUE(WaitFor([&] { return PeerStat().uMalformed >= 5; }));
    EXPECT_EQ(1u, Replies(77).size());

    // The third call's waiter runs out after the peer's call time-out (10 s by default).
    CQVNodeTestProbe probe(*node);
    probe.ManualTime();
    probe.Pass(95);
    EXPECT_TRUE(Replies(79).empty());
    probe.Pass(20);
    ASSERT_TRUE(WaitFor([&] { return Replies(79).size() == 1; }));
    EXPECT_EQ(12u, Replies(79)[0].b);

    // Option 3 sets the call time-out, at least 3 seconds.
    EXPECT_EQ(0, node->ObjectRequest(peer, 2, "(Item){3}(Value){1}", 0, 0));
    ASSERT_EQ(-1, node->ObjectRequest(peer, 35, "(Cmd){short}", 0, 80));
    probe.Pass(25);
    EXPECT_TRUE(Replies(80).empty());
    probe.Pass(10);
    ASSERT_TRUE(WaitFor([&] { return Replies(80).size() == 1; }));
    EXPECT_EQ(12u, Replies(80)[0].b);
}

// A peer object deleted while calls and a ping to it wait for their answers: each ends at once
// with 12, no timer pass needed.
TEST_F(PeerCalls, DeletingAPeerEndsItsPendingCallsAndPingsWithTwelve)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    CQVNodeTestProbe probe(*node);
    probe.ManualTime();
    ASSERT_EQ(-1, node->ObjectRequest(peer, 35, "(Cmd){a}", 0, 81));
    ASSERT_EQ(-1, node->ObjectRequest(peer, 35, "(Cmd){b}", 0, 82));
    ASSERT_EQ(-1, node->ObjectRequest(peer, 50, "(Size){0}(Prio){1}(Timeout){5000}", 0, 83));
    ASSERT_TRUE(WaitFor([&] { return rown.Msgs(QV_PMSG_CALL).size() == 2 && rown.Msgs(QV_PMSG_PING).size() == 1; }));
    probe.Locked([&](CQVNodeClassProc& c) {
        c.ObjDelete(peer);
        return 0;
    });
    ASSERT_TRUE(WaitFor([&] { return Replies(81).size() == 1 && Replies(82).size() == 1 && Replies(83).size() == 1; }))
        << owner.Replies().size();
    for (u32 param : {81u, 82u, 83u}) EXPECT_EQ(12u, Replies(param)[0].b) << param;
}

// The remote calls the node: the owner gets extension request 35 on the node's self object
// with the calling peer as parameter and answers with a text, an error, or nothing (2).
TEST_F(PeerCalls, CallsToTheNodeAreAnsweredByTheOwner)
{
    ASSERT_NO_FATAL_FAILURE(Start(0x100));
    owner.extResult = -1;
    ASSERT_GT(rown.Send(QV_PMSG_CALL, self, Text("(Q){1}"), 0, 2, 0x55), 0);
    ASSERT_GT(rown.Send(QV_PMSG_CALL, self, Text("(Q){2}"), 0, 2, 0x56), 0);
    ASSERT_TRUE(WaitFor([&] { return Ext(35).size() == 2; }));
    auto ext = Ext(35);
    EXPECT_EQ(self, ext[0].a);
    EXPECT_EQ(peer, ext[0].e);
    EXPECT_EQ(Text("(Q){1}"), ext[0].data);
    ASSERT_NE(0u, ext[0].d);
    EXPECT_EQ(0, node->ObjectExtReply(self, 0, "(A){1}", 0, ext[0].d));
    EXPECT_EQ(0, node->ObjectExtReply(self, 18, nullptr, 0, ext[1].d));
    ASSERT_TRUE(WaitFor([&] { return rown.Msgs(QV_PMSG_CALL_REPLY).size() == 2; }));
    auto r = rown.Msgs(QV_PMSG_CALL_REPLY);
    EXPECT_EQ(0x55u, r[0].uParam);
    EXPECT_EQ(2u, r[0].uFlag);
    EXPECT_EQ(Text("(A){1}"), r[0].data);
    EXPECT_EQ(0x56u, r[1].uParam);
    EXPECT_EQ(1u, r[1].uFlag);
    EXPECT_EQ(Code(18), r[1].data);

    // An owner that answers at once without data: code 2.
    owner.extResult = 0;
    ASSERT_GT(rown.Send(QV_PMSG_CALL, self, Text("(Q){3}"), 0, 2, 0x57), 0);
    ASSERT_TRUE(WaitFor([&] { return rown.Msgs(QV_PMSG_CALL_REPLY).size() == 3; }));
    EXPECT_EQ(0x57u, rown.Msgs(QV_PMSG_CALL_REPLY)[2].uParam);
    EXPECT_EQ(Code(2), rown.Msgs(QV_PMSG_CALL_REPLY)[2].data);

    // Messages both ways.
    EXPECT_EQ(0, node->ObjectRequest(peer, 36, "(Note){n}", 0, 0));
    ASSERT_TRUE(WaitFor([&] { return rown.Msgs(QV_PMSG_MESSAGE).size() == 1; }));
    EXPECT_EQ(Text("(Note){n}"), rown.Msgs(QV_PMSG_MESSAGE)[0].data);
    EXPECT_EQ(2u, rown.Msgs(QV_PMSG_MESSAGE)[0].uFlag);
    ASSERT_GT(rown.Send(QV_PMSG_MESSAGE, self, Text("(Note){r}"), 0, 2, 0), 0);
    ASSERT_TRUE(WaitFor([&] { return Ext(36).size() == 1; }));
    EXPECT_EQ(self, Ext(36)[0].a);
    EXPECT_EQ(peer, Ext(36)[0].e);
    EXPECT_EQ(Text("(Note){r}"), Ext(36)[0].data);
    EXPECT_EQ(0u, Ext(36)[0].d);
}

// Calls the owner takes its time with hold a reply unit each. One peer's calls hold at most a
// quarter of the node's 64 units, and calls never take the last quarter: a call beyond either
// bound is answered at once with 1, and the node's own requests keep their units.
TEST_F(PeerCalls, DeferredCallsOfOnePeerHoldABoundedShareOfUnits)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    owner.extResult = -1;
    CQVNodeTestProbe probe(*node);
    probe.ManualTime();
    auto freeUnits = [&] {
        return probe.Locked([&](CQVNodeClassProc& c) {
            u32 f = 0;
            c.MCastHeld(0, 0, 0, &f, nullptr);
            return f;
        });
    };
    auto busyReplies = [&] {
        u32 n = 0;
        for (auto& r : rown.Msgs(QV_PMSG_CALL_REPLY))
            if (r.uFlag == 1 && r.data == Code(1)) n++;
        return n;
    };
    const u32 kCalls = 80;
    for (u32 i = 0; i < kCalls; i++)
        ASSERT_TRUE(WaitFor([&] { return rown.Send(QV_PMSG_CALL, self, Text("(Q){1}"), 0, 2, 0x1000 + i) > 0; }));
    ASSERT_TRUE(WaitFor([&] { return Ext(35).size() + busyReplies() == kCalls; }))
        << Ext(35).size() << " " << busyReplies();
    EXPECT_EQ(16u, Ext(35).size());
    EXPECT_EQ(0, node->ObjectRequest(peer, 36, "(Note){n}", 0, 0));
    EXPECT_EQ(-1, node->ObjectRequest(peer, 50, "(Size){0}(Prio){1}(Timeout){1000}", 0, 0x2000));

    // The owner answers them all. Then the node's own calls hold units (nothing it sends
    // leaves, so none is acknowledged), and the remote's calls may take only what is left
    // above the reserve of 16.
    for (auto& e : Ext(35)) EXPECT_EQ(0, node->ObjectExtReply(self, 0, "(A){1}", 0, e.d));
    ASSERT_TRUE(WaitFor([&] { return freeUnits() == 64; })) << freeUnits();
    wire.Hold(0, true);
    for (u32 i = 0; i < 40; i++) ASSERT_EQ(-1, node->ObjectRequest(peer, 35, "(Cmd){x}", 0, 0x3000 + i));
    ASSERT_EQ(24u, freeUnits());
    size_t before = Ext(35).size();
    u32 busyBefore = PeerStat().uCallBusy;
    for (u32 i = 0; i < 20; i++)
        ASSERT_TRUE(WaitFor([&] { return rown.Send(QV_PMSG_CALL, self, Text("(Q){2}"), 0, 2, 0x4000 + i) > 0; }));
    ASSERT_TRUE(WaitFor([&] { return Ext(35).size() - before + PeerStat().uCallBusy - busyBefore == 20; }));
    EXPECT_EQ(8u, Ext(35).size() - before);
    EXPECT_EQ(16u, freeUnits());
    wire.Hold(0, false);
}

// An answer refused because the node's queue to the caller is full (many calls at once) is
// not lost: the owner answers again with the same handle once there is room. A refused answer
// that nobody tries again ends with its unit's time-out.
TEST_F(PeerCalls, AnAnswerRefusedByAFullQueueGoesWhenTheOwnerAnswersAgain)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    owner.extResult = -1;
    for (u32 uParam : {0x61u, 0x62u}) {
        wire.Hold(0, true);
        // Messages that do not leave fill the node's control queue to the remote.
        int n = 0;
        while (n < 1000 && node->ObjectRequest(peer, 36, "(Note){n}", 0, 0) == 0)
            n++;
        ASSERT_LT(n, 1000);
        size_t before = Ext(35).size();
        ASSERT_GT(rown.Send(QV_PMSG_CALL, self, Text("(Q){1}"), 0, 2, uParam), 0);
        ASSERT_TRUE(WaitFor([&] { return Ext(35).size() == before + 1; }));
        u32 h = Ext(35).back().d;
        // Acknowledgements of messages that left before the hold may have made room meanwhile
        // (a loaded machine): the queue is filled again right before the answer.
        while (n < 1000 && node->ObjectRequest(peer, 36, "(Note){n}", 0, 0) == 0)
            n++;
        EXPECT_NE(0, node->ObjectExtReply(self, 0, "(A){1}", 0, h));
        if (uParam == 0x62u) {
            // Not tried again within the unit's 3 seconds: the handle is gone.
            Seconds(4);
            wire.Hold(0, false);
            ASSERT_TRUE(WaitFor([&] { return rown.Msgs(QV_PMSG_MESSAGE).size() >= (size_t)n; }, 10000));
            EXPECT_NE(0, node->ObjectExtReply(self, 0, "(A){1}", 0, h));
            break;
        }
        wire.Hold(0, false);
        // The held messages go and are acknowledged first (seconds on a loaded machine).
        ASSERT_TRUE(WaitFor([&] { return node->ObjectExtReply(self, 0, "(A){1}", 0, h) == 0; }, 10000));
        ASSERT_TRUE(WaitFor([&] { return rown.Msgs(QV_PMSG_CALL_REPLY).size() == 1; }, 10000));
        EXPECT_EQ(uParam, rown.Msgs(QV_PMSG_CALL_REPLY)[0].uParam);
        EXPECT_EQ(Text("(A){1}"), rown.Msgs(QV_PMSG_CALL_REPLY)[0].data);
    }
    EXPECT_EQ(1u, rown.Msgs(QV_PMSG_CALL_REPLY).size());
}

// Only a client-only login (node option bit 7) refuses calls with 13 without asking the owner;
// the owner's other switches above it (bit 8: batch receive) do not.
TEST_F(PeerCalls, OnlyAClientOnlyLoginRefusesCalls)
{
    ASSERT_NO_FATAL_FAILURE(Start(0x180));
    ASSERT_GT(rown.Send(QV_PMSG_CALL, self, Text("(Q){1}"), 0, 2, 0x61), 0);
    ASSERT_TRUE(WaitFor([&] { return rown.Msgs(QV_PMSG_CALL_REPLY).size() == 1; }));
    EXPECT_EQ(1u, rown.Msgs(QV_PMSG_CALL_REPLY)[0].uFlag);
    EXPECT_EQ(Code(13), rown.Msgs(QV_PMSG_CALL_REPLY)[0].data);
    EXPECT_TRUE(Ext(35).empty());
}

// Pings both ways: the node's ping measures a round trip or ends with 12; the node echoes
// exactly the bytes of the ping it answers, and its own pings carry zeros after the stamp.
TEST_F(PeerCalls, PingsEchoExactlyAndMeasure)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    struct Case {
        const char* req;
        int result;
        size_t len;
    } cases[] = {
        {"(Size){0}(Prio){1}(Timeout){1500}", -1, 52},
        {"(Size){5000}(Prio){0}(Timeout){0}", -1, 4116},
        {"(Size){100}(Prio){4}(Timeout){0}", 2, 0},
    };
    u32 param = 90;
    for (const Case& c : cases)
        EXPECT_EQ(c.result, node->ObjectRequest(peer, 50, c.req, 0, param++)) << c.req;
    ASSERT_TRUE(WaitFor([&] { return rown.Msgs(QV_PMSG_PING).size() == 2; }));
    // Priorities may overtake each other: the 52-byte ping (priority 1) first here.
    auto pings = rown.Msgs(QV_PMSG_PING);
    if (pings[0].uPrio != 1)
        std::swap(pings[0], pings[1]);
    EXPECT_EQ(52u, pings[0].data.size());
    EXPECT_EQ(1u, pings[0].uPrio);
    ASSERT_EQ(4116u, pings[1].data.size());
    EXPECT_EQ(std::string(4116 - 4, '\0'), pings[1].data.substr(4));
    // The remote echoes the first; the second stays unanswered and ends with 12 after 1 s.
    ASSERT_GT(rown.Send(QV_PMSG_PING_REPLY, peer, pings[0].data, 1, 0, pings[0].uParam), 0);
    ASSERT_TRUE(WaitFor([&] { return Replies(90).size() == 1; }));
    EXPECT_EQ(0u, Replies(90)[0].b);
    EXPECT_EQ(4u, Replies(90)[0].c);
    CQVNodeTestProbe probe(*node);
    probe.ManualTime();
    probe.Pass(25);
    ASSERT_TRUE(WaitFor([&] { return Replies(91).size() == 1; }));
    EXPECT_EQ(12u, Replies(91)[0].b);
    EXPECT_EQ(std::string(4, '\0'), Replies(91)[0].data);

    // The node's receive buffer is dirtied by a long message, then a 20-byte ping comes: the
    // echo is those 20 bytes.
    ASSERT_GT(rown.Send(QV_PMSG_MESSAGE, self, std::string(4000, 'X'), 0, 0, 0), 0);
    ASSERT_TRUE(WaitFor([&] { return Ext(36).size() == 1; }));
    std::string ping = "0123456789abcdefghij";
    ASSERT_GT(rown.Send(QV_PMSG_PING, self, ping, 2, 0, 0x99), 0);
    ASSERT_TRUE(WaitFor([&] { return rown.Msgs(QV_PMSG_PING_REPLY).size() == 1; }));
    EXPECT_EQ(ping, rown.Msgs(QV_PMSG_PING_REPLY)[0].data);
    EXPECT_EQ(0x99u, rown.Msgs(QV_PMSG_PING_REPLY)[0].uParam);
    EXPECT_EQ(2u, rown.Msgs(QV_PMSG_PING_REPLY)[0].uPrio);
}

// Replies naming the wrong kind of waiter, pings too short and no-authority messages from a
// peer (only the server may send them) change nothing.
TEST_F(PeerCalls, HostileRepliesAndNoAuthorityFromAPeer)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(-1, node->ObjectRequest(peer, 50, "(Size){0}(Prio){0}(Timeout){5000}", 0, 1));
    ASSERT_EQ(-1, node->ObjectRequest(peer, 35, "(Cmd){c}", 0, 2));
    ASSERT_TRUE(WaitFor([&] { return rown.Msgs(QV_PMSG_PING).size() == 1 && rown.Msgs(QV_PMSG_CALL).size() == 1; }));
    u32 pingWaiter = rown.Msgs(QV_PMSG_PING)[0].uParam;
    u32 callWaiter = rown.Msgs(QV_PMSG_CALL)[0].uParam;
    CQVClassPeer::STAT_S before = PeerStat();
    ASSERT_GT(rown.Send(QV_PMSG_CALL_REPLY, peer, Text("x"), 0, 2, pingWaiter), 0);
    ASSERT_GT(rown.Send(QV_PMSG_PING_REPLY, peer, std::string(52, '\0'), 0, 0, callWaiter), 0);
    ASSERT_GT(rown.Send(QV_PMSG_PING_REPLY, peer, std::string(19, '\0'), 0, 0, pingWaiter), 0);
    ASSERT_GT(rown.Send(QV_PMSG_NOAUTH, self, Code(0), 0, 0, 0), 0);
    ASSERT_TRUE(WaitFor([&] {
        CQVClassPeer::STAT_S s = PeerStat();
        return s.uMalformed >= before.uMalformed + 2 && s.uShort >= before.uShort + 1 &&
               s.uMalformed + s.uUnhandled >= before.uMalformed + before.uUnhandled + 3;
    }));
    EXPECT_TRUE(owner.Replies().empty());
    // Both waiters still answer their own replies.
    ASSERT_GT(rown.Send(QV_PMSG_CALL_REPLY, peer, Text("ok"), 0, 2, callWaiter), 0);
    ASSERT_GT(rown.Send(QV_PMSG_PING_REPLY, peer, rown.Msgs(QV_PMSG_PING)[0].data, 0, 0, pingWaiter), 0);
    ASSERT_TRUE(WaitFor([&] { return Replies(1).size() == 1 && Replies(2).size() == 1; }));
    EXPECT_EQ(0u, Replies(1)[0].b);
    EXPECT_EQ(0u, Replies(2)[0].b);
}

// Binary records of the option, check and class requests.
std::string OptionRec(u32 item, const char* value)
{
    std::string r(260, '\0');
    std::memcpy(&r[0], &item, 4);
    std::memcpy(&r[4], value, strlen(value));
    return r;
}
std::string CheckRec(u32 check, const char* value, const char* option)
{
    std::string r(260, '\0');
    std::memcpy(&r[0], &check, 4);
    std::memcpy(&r[4], value, strlen(value));
    std::memcpy(&r[132], option, strlen(option));
    return r;
}

// Options answer by item, texts and records alike; malformed requests change nothing. Only the
// receive buffer size is read back, and a larger buffer still takes the largest message.
TEST_F(PeerCalls, OptionsSetAndReadBack)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    struct Case {
        std::string req;
        int result;
    } cases[] = {
        {"(Item){3}(Value){1}", 0},
        {"(Item){4}(Value){3}", 2},
        {"(Item){19}(Value){1}", 0},
        {"(Item){24}(Value){1}", 2},
        {"(Item){}(Value){1}", 2},
        {"(Value){1}", 2},
        {"(Item){18}(Value){4096}", 0},
        {"(Item){23}(Value){0}", 0},
        // No socket process here: the relay list, the forwarding items, LAN discovery and the
        // socket parameter are refused below the class.
        {OptionRec(7, "(R1){(Type){1}(Load){5}(Addr){10.0.0.9:443}}"), 1},
        {"(Item){8}(Value){100}", 1},
        {OptionRec(1, "(Enable){1}(Label){L}"), 1},
        {"(Item){20}(Value){1}", 2},
        {OptionRec(22, "0"), 0},
        {OptionRec(30, "0"), 2},
        {std::string(OptionRec(5, "7")).replace(4, 256, 256, 'x'), 2},
        {OptionRec(5, "7").substr(0, 259), 2},
    };
    for (const Case& c : cases) {
        bool text = c.req[0] == '(';
        EXPECT_EQ(c.result, node->ObjectRequest(peer, 2, c.req.c_str(), text ? 0 : (u32)c.req.size(), 0)) << c.req;
    }
    EXPECT_EQ(3u, Entry([](const CQVClassPeer::PEER_S& e) { return (u32)e.uCallTimeout; }));
    EXPECT_EQ(2, node->ObjectRequest(peer, 2, nullptr, 0, 0));
    EXPECT_EQ(2, node->ObjectRequest(peer, 3, "(Item){18}", 0, 1));
    EXPECT_EQ(2, node->ObjectRequest(peer, 3, "(Item){2}(Value){}", 0, 1));
    ASSERT_EQ(-1, node->ObjectRequest(peer, 3, "(Item){18}(Value){}", 0, 31));
    ASSERT_EQ(0, node->ObjectRequest(peer, 2, "(Item){18}(Value){300000}", 0, 0));
    std::string rec = OptionRec(18, "");
    ASSERT_EQ(-1, node->ObjectRequest(peer, 3, rec.data(), (u32)rec.size(), 32));
    ASSERT_TRUE(WaitFor([&] { return Replies(31).size() == 1 && Replies(32).size() == 1; }));
    EXPECT_EQ(OptionRec(18, "131072"), Replies(31)[0].data);
    EXPECT_EQ(OptionRec(18, "300000"), Replies(32)[0].data);
    std::string big(32000, 'B');
    ASSERT_TRUE(rown.SendWait(QV_PMSG_MESSAGE, self, big));
    ASSERT_TRUE(WaitFor([&] { return Ext(36).size() == 1; }));
    EXPECT_EQ(big, Ext(36)[0].data);
}

// Checks of the peer's status, activity, flags and type; class selection edits the class masks.
TEST_F(PeerCalls, ChecksAndClassSelection)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    struct Case {
        std::string req;
        int result;
    } cases[] = {
        {CheckRec(1, "3", ""), 0},
        {CheckRec(1, "2", ""), 6},
        {CheckRec(1, "4", ""), 2},
        {CheckRec(2, "100", ""), 0},
        {CheckRec(3, "4", ""), 0},                     // static peer
        {CheckRec(3, "2147483652", ""), 21},
        // The server gave no type for this peer: it is 0.
        {CheckRec(0, "0", ""), 0},
        {CheckRec(0, "5", ""), 21},
        {CheckRec(0, "5", "(Opera){2}"), 0},
        {CheckRec(0, "5", "(Opera){4}"), 21},
        {CheckRec(0, "256", "(Mask){255}"), 0},
        {CheckRec(0, "5", "(Opera){6}"), 2},
        {CheckRec(9, "0", ""), 2},
        {CheckRec(1, "3", "").substr(0, 200), 2},
        {std::string(CheckRec(1, "3", "")).replace(132, 128, 128, 'o'), 2},
        {"(Check){3}(Value){4}", 0},
        {"(Check){1}(Value){" + std::string(200, '3') + "}", 2},
    };
    for (const Case& c : cases) {
        bool text = c.req[0] == '(';
        EXPECT_EQ(c.result, node->ObjectRequest(peer, 41, c.req.c_str(), text ? 0 : (u32)c.req.size(), 0))
            << c.req.substr(0, 8);
    }
    ASSERT_NO_FATAL_FAILURE(Seconds(3));
    EXPECT_EQ(21, node->ObjectRequest(peer, 41, "(Check){2}(Value){1}", 0, 0));

    EXPECT_EQ(0, node->ObjectRequest(peer, 48, "(Class){QV_CLASS_Peer}(Ctrl){0}", 0, 0));
    EXPECT_EQ(2, node->ObjectRequest(peer, 48, "(Class){QV_CLASS_None}(Ctrl){3}", 0, 0));
    EXPECT_EQ(2, node->ObjectRequest(peer, 48, nullptr, 0, 0));
    EXPECT_EQ(0xFFFFFFFFu, Entry([](const CQVClassPeer::PEER_S& e) { return e.uSendClassMask & e.uRecvClassMask; }));
    EXPECT_EQ(0, node->ObjectRequest(peer, 48, "(Class){QV_CLASS_Group}(Ctrl){2}", 0, 0));
    EXPECT_EQ(0xFFFFFFFDu, Entry([](const CQVClassPeer::PEER_S& e) { return e.uSendClassMask; }));
    EXPECT_EQ(0xFFFFFFFFu, Entry([](const CQVClassPeer::PEER_S& e) { return e.uRecvClassMask; }));
    std::string rec(132, '\0');
    std::memcpy(&rec[0], "QV_CLASS_Group", 14);
    EXPECT_EQ(0, node->ObjectRequest(peer, 48, rec.data(), (u32)rec.size(), 0));
    EXPECT_EQ(0xFFFFFFFDu, Entry([](const CQVClassPeer::PEER_S& e) { return e.uRecvClassMask; }));
    EXPECT_EQ(2, node->ObjectRequest(peer, 48, rec.data(), 131, 0));
    // No LAN driver below this node: a scan cannot start.
    EXPECT_EQ(1, node->ObjectRequest(peer, 42, "(Timeout){2}", 0, 0));
    EXPECT_EQ(2, node->ObjectRequest(peer, 42, "(Peer){x}", 0, 0));
    EXPECT_EQ(2, node->ObjectRequest(peer, 42, "(Timeout){2}", 135, 0));
}

// Options are pushed only by the server: the same message from a peer is dropped, as are
// pushes too short to hold an item and a string.
TEST_F(PeerCalls, PushedOptionsOnlyFromTheServer)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    std::string push;
    Put32(push, 0);
    PutStr(push, "(R1){(Type){1}(Load){5}(Addr){10.0.0.9:443}}");
    CQVClassPeer::STAT_S before = PeerStat();
    ASSERT_GT(rown.Send(QV_PMSG_PUSH_OPTION, self, push), 0);
    ASSERT_GT(rown.Send(QV_PMSG_PUSH_OPTION, self, push.substr(0, 4)), 0);
    ASSERT_TRUE(WaitFor([&] {
        CQVClassPeer::STAT_S s = PeerStat();
        return s.uNotAdmitted == before.uNotAdmitted + 1 && s.uShort == before.uShort + 1;
    }));
}

// A peer marked for traces (peer flag bit 20, or-ed in by option 16) has the class's traces of
// it sent to the owner as extension request 31 on its object; other peers have none.
TEST_F(PeerCalls, TracesOfAMarkedPeerGoToTheOwner)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    std::string err(16, '\0');
    err[7] = 0x42;
    err[8] = 1;
    // Unmarked: the error is handled without a trace (a ping behind it shows it was handled).
    ASSERT_GT(rown.Send(QV_PMSG_ERROR, self, err), 0);
    ASSERT_GT(rown.Send(QV_PMSG_PING, self, std::string(20, 'p'), 0, 0, 1), 0);
    ASSERT_TRUE(WaitFor([&] { return rown.Msgs(QV_PMSG_PING_REPLY).size() == 1; }));
    ASSERT_EQ(0, node->ObjectRequest(peer, 2, "(Item){16}(Value){1048576}", 0, 0));
    err[7] = 0x43;
    ASSERT_GT(rown.Send(QV_PMSG_ERROR, self, err), 0);
    ASSERT_TRUE(WaitFor([&] { return Ext(31).size() == 1; }));
    EXPECT_EQ(peer, Ext(31)[0].a);
    EXPECT_EQ(0u, Ext(31)[0].e);
    EXPECT_EQ("CQVClassPeer::RecvError, uPeer=" + std::to_string(peer) + ", uObjError=67\r\n", Ext(31)[0].data);
}

}  // namespace
