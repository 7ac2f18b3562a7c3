// Login, relogin delays, kick-out, redirects and node reports, played through a scripted node
// with the tunnel's clock driven by ticks.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <future>
#include <string>

#include "doZirizaModule.h"
#include "kvFakeNode.h"
#include "qvLibTunnel.h"
#include "qvSocketAddr.h"

namespace {

// Fixture for the login tests: it takes the scripted node, the driven ticks and Sync from
// CFakeNodeTunnel, and adds two shortcuts that most tests below use.
class Login : public CFakeNodeTunnel
{
protected:
    // Counts the method-32 requests the current node recorded, which these tests treat as login
    // attempts; it returns 0 when there is no node, so it can be called across a stop and restart.
    u32 Logins() { return Node() ? Node()->CountMethod(32) : 0; }
    // Answers the pending login with code 0 and asserts the success status; an ASSERT failing
    // inside this void helper only leaves the helper, so the calling test goes on.
    void LoggedIn()
    {
        Node()->ReplyLogin(0, "(Direct){1}", "sess");
        ASSERT_EQ((u32)QV_TUNNEL_STA_LOGIN_SUCCESS, Sync());
    }
};

}  // namespace

TEST_F(Login, SuccessReportsStatusEventAndDomain)
{
    // The account record gives user, password and a comment; the comment's escaped form a&Eb&F is
    // sent unchanged in the login parameter and later read back as a{b}.
    Start(ClientCfg(dir.path, "", "(AccountPass){(User){_DEV_c1@grp}(Pass){pw}(Comment){a&Eb&F}}"));
    ASSERT_EQ(1u, Logins());
    // The node was started with the record the configuration asks for.
    const QV_CFG_S& cfg = Node()->m_Cfg;
    EXPECT_STREQ("doZiriza/Client", cfg.szClientInfo);
    EXPECT_EQ(16u, cfg.uPeerMax);
    EXPECT_EQ(2u, cfg.uGroupMax);
    EXPECT_EQ(56u, cfg.uObjMax);
    EXPECT_EQ(128u, cfg.uMCastMax);
    EXPECT_EQ(64u, cfg.uExtInstMax);
    EXPECT_EQ(256u, cfg.auQueueSize[0]);
    EXPECT_EQ(1024u, cfg.auQueueSize[3]);   // the data queue's floor, above SessBufSize 64
    EXPECT_EQ(0x101u, cfg.uNodeOption);
    EXPECT_EQ(120u, cfg.uRequestTimeout);
    std::string user;
    Node()->LastLoginParam(&user);
    EXPECT_EQ("_DEV_c1@grp", user);
    EXPECT_EQ("pw", Node()->m_strLoginPass);
    // The parameter joins a version record and the comment, while the domain after @ in the user
    // name is kept apart and read back as grp.
    EXPECT_EQ("(Ver){2.9.5.115}(Cmmt){a&Eb&F}", Node()->m_strLoginParam);

    LoggedIn();
    // The success event (type 2, errcode 0) may arrive after Sync returns, so it is polled rather
    // than checked once.
    ASSERT_TRUE(WaitFor([] { return CEventLog::Get().Has(2, "{\"errcode\":0}"); }));
    QV_TUNNEL_DOMAIN_S dom;
    ASSERT_EQ(0, doZirizaDomainGet(&dom));
    EXPECT_STREQ("grp", dom.szDomain);
    QV_TUNNEL_COMMENT_S com;
    ASSERT_EQ(0, doZirizaCommentGet(&com));
    EXPECT_STREQ("a{b}", com.szComment);
    // Client mode asks the server object for its peer information at the 10th logged-in tick.
    Ticks(9);
    EXPECT_EQ(0u, Node()->CountMethod(38));
    Ticks(1);
    EXPECT_EQ(1u, Node()->CountMethod(38));
}

TEST_F(Login, WrongPasswordBacksOffAndSuccessResets)
{
    Start(ClientCfg(dir.path));
    // Each bad-password reply (code 9) sets a countdown of 30 times the failure count (30, 60, 90,
    // 120, 150). Ticking one short of it sends nothing, and the last tick sends the next login.
    for (u32 n = 1; n <= 5; n++)
    {
        u32 uLogins = Logins();
        Node()->ReplyLogin(9);
        EXPECT_EQ((u32)QV_TUNNEL_STA_LOGIN_BADPASS, Sync());
        EXPECT_EQ(30 * n, Tunnel()->GetReloginCountdown()) << n;
        Ticks(30 * n - 1);
        EXPECT_EQ(uLogins, Logins()) << n;
        Ticks(1);
        EXPECT_EQ(uLogins + 1, Logins()) << n;
    }
    ASSERT_TRUE(WaitFor([] { return CEventLog::Get().Has(2, "{\"errcode\":9}"); }));
    // Five failures are counted, and a single success puts the counter back to 0.
    EXPECT_EQ(5u, Tunnel()->GetFailCount());
    LoggedIn();
    EXPECT_EQ(0u, Tunnel()->GetFailCount());
}

TEST_F(Login, NetworkErrorsRetryAfterTheIntervalUpToTheCap)
{
    Start(ClientCfg(dir.path, "(Base){(LoginDelayInterval){100}(LoginDelayMax){250}}"));
    // Pairs of node error code and expected countdown. With interval 100 and cap 250 the wait
    // grows 100, 200, then 300 is capped to 250, and a fourth failure stays at 250.
    const std::pair<u32, u32> steps[] = {{11, 100}, {12, 200}, {14, 250}, {11, 250}};
    // The status each reply leaves: codes 11, 12 and 14 give 18, 17 and 22, so the status is not
    // the error code itself.
    const u32 status[] = {18, 17, 22, 18};
    for (u32 i = 0; i < 4; i++)
    {
        Node()->ReplyLogin(steps[i].first);
        EXPECT_EQ(status[i], Sync());
        EXPECT_EQ(steps[i].second, Tunnel()->GetReloginCountdown()) << i;
        // Ticking through the whole countdown sends the next login, which the next loop pass
        // answers.
        Ticks(steps[i].second);
    }
    ASSERT_TRUE(WaitFor([] { return CEventLog::Get().Has(2, "{\"errcode\":12}"); }));
    // The login-now control ends the wait at the next tick.
    Node()->ReplyLogin(11);
    Sync();
    u32 uLogins = Logins();
    // Control 0 with an empty text asks for a login now. It clears the failure count at once, and
    // the login goes out at the next tick.
    EXPECT_EQ(0, doZirizaControl(0, ""));
    EXPECT_EQ(0u, Tunnel()->GetFailCount());
    Ticks(1);
    EXPECT_EQ(uLogins + 1, Logins());
}

TEST_F(Login, KickOutRestartsAfterSixtyTicks)
{
    Start(ClientCfg(dir.path));
    LoggedIn();
    // Counts the fake nodes made so far, so a restart shows up as one more.
    u32 uCreated = CFakeNode::Created();
    u8 rec[24];
    memset(rec, 0, sizeof(rec));
    u32 uParam = 7;
    memcpy(rec, &uParam, 4);
    QV_ADDR_S addr;
    memset(&addr, 0, sizeof(addr));
    const u8 ip[4] = {1, 2, 3, 4};
    memcpy(&addr.uAddr[3], ip, 4);
    addr.uPort = 99;
    memcpy(rec + 4, &addr, sizeof(addr));
    u32 uSelf = Node()->Obj("_DEV_c1@grp");
    ASSERT_NE(0u, uSelf);
    // Method 47 from the client's own object is the kick-out. It is followed by event 4 with its
    // parameter and address, and by an empty event 3.
    EXPECT_EQ(0, Node()->Proc()->OnExtRequest(uSelf, 47, rec, sizeof(rec), 0, Node()->Svr()));
    EXPECT_EQ((u32)QV_TUNNEL_STA_LOGIN_KICKOUT, Sync());
    ASSERT_TRUE(WaitFor([] { return CEventLog::Get().Has(4, "{\"param\":7,\"addrnow\":\"1.2.3.4:99\"}"); }));
    ASSERT_TRUE(WaitFor([] { return CEventLog::Get().Has(3, ""); }));
    // No new node is made for 59 ticks after a kick-out; the 60th tick makes one, and login is
    // requested again.
    Ticks(59);
    EXPECT_EQ(uCreated, CFakeNode::Created());
    EXPECT_EQ((u32)QV_TUNNEL_STA_LOGIN_KICKOUT, Sync());
    Ticks(1);
    EXPECT_EQ(uCreated + 1, CFakeNode::Created());
    EXPECT_EQ((u32)QV_TUNNEL_STA_LOGIN_REQUESTING, Sync());
}

TEST_F(Login, RedirectAndFallBack)
{
    Start(ClientCfg(dir.path));
    u32 uCreated = CFakeNode::Created();
    // A code-0 answer carrying a Redirect record is not a login: the status becomes logged-out,
    // and the next tick starts a node whose server object is svr2.
    Node()->ReplyLogin(0, "(Redirect){(SvrName){svr2}(SvrAddr){10.9.9.9:7000}}");
    EXPECT_EQ((u32)QV_TUNNEL_STA_LOGIN_LOGOUTED, Sync());
    Ticks(1);
    ASSERT_EQ(uCreated + 1, CFakeNode::Created());
    EXPECT_NE(0u, Node()->Obj("svr2"));
    // The redirected server does not answer: back to the configured one.
    Node()->ReplyLogin(12);
    Sync();
    Ticks(1);
    ASSERT_EQ(uCreated + 2, CFakeNode::Created());
    EXPECT_NE(0u, Node()->Obj("svr"));
    EXPECT_EQ(0u, Node()->Obj("svr2"));
}

TEST_F(Login, DomainErrorRewritesTheAccountFileOnce)
{
    // The configuration says prefix p_ and domain cfgdom, but the account file already on disk
    // says domain other, and the first login uses it (p_dev1@other).
    std::string code = "(AccountCode){(Prefix){p_}(Domain){cfgdom}}";
    std::string cfg = ClientCfg(dir.path, "", code);
    dir.Write("c.cfg", cfg);
    mkdir((dir.path + "/doZirizaC").c_str(), 0700);
    dir.Write("doZirizaC/doZiriza.acc", "(AccountCode){(Domain){other}(Comment){c}}");
    Start(cfg);
    std::string user;
    Node()->LastLoginParam(&user);
    EXPECT_EQ("p_dev1@other", user);
    // Error 23 is a domain error here. The account file gets the configured domain with its
    // comment kept, no event is reported, and a restart follows in 10 ticks instead of a relogin.
    Node()->ReplyLogin(23);
    EXPECT_EQ(23u, Sync());
    EXPECT_EQ("(AccountCode){(Domain){cfgdom}(Comment){c}}", dir.Read("doZirizaC/doZiriza.acc"));
    EXPECT_FALSE(CEventLog::Get().Has(2, "{\"errcode\":23}"));
    EXPECT_EQ(10u, Tunnel()->GetRestartCountdown());
    Ticks(10);
    Node()->LastLoginParam(&user);
    EXPECT_EQ("p_dev1@cfgdom", user);
    // The same error with the rewritten file is reported as event 2 and waits a relogin of 20
    // ticks, so the file is rewritten only once.
    Node()->ReplyLogin(23);
    Sync();
    ASSERT_TRUE(WaitFor([] { return CEventLog::Get().Has(2, "{\"errcode\":23}"); }));
    EXPECT_EQ(20u, Tunnel()->GetReloginCountdown());
}

TEST_F(Login, NodeStartKeepsQueuedRequestsAndDropsStaleNodeMessages)
{
    Start(ClientCfg(dir.path));
    // Hold the tunnel thread inside a node stop, queue a request and a stale login reply.
    CFakeNode::GateClose();
    Tunnel()->PostMessage(DOZIRIZA_MSG_RESTART, 0, 0);
    ASSERT_TRUE(WaitFor([] { return CFakeNode::GateWaiting(); }));
    Tunnel()->PostMessage(DOZIRIZA_MSG_LOGIN_REPLY, 0, 0, 0, "", "");
    // 0xDEAD in the first field shows whether the status call wrote its answer.
    QV_TUNNEL_STATUS_S s = {0xDEAD};
    auto call = std::async(std::launch::async, [&] { return doZirizaStatusGet(0, &s); });
    // Both the login reply and the status call are expected to be waiting before the gate opens.
    ASSERT_TRUE(WaitFor([] { return Tunnel()->MsgQueued() == 2; }));
    CFakeNode::GateOpen();
    ASSERT_EQ(std::future_status::ready, call.wait_for(std::chrono::seconds(5)));
    EXPECT_EQ(0, call.get());
    // The login reply of the stopped node did not count for the new one.
    EXPECT_EQ((u32)QV_TUNNEL_STA_LOGIN_REQUESTING, s.uStatus);
    EXPECT_EQ((u32)QV_TUNNEL_STA_LOGIN_REQUESTING, Sync());
}

TEST_F(Login, HostileNodeRecords)
{
    Start(ClientCfg(dir.path));
    // A login result whose texts fill their fields, and one shorter than its record.
    u8 full[428];
    memset(full, 'x', sizeof(full));
    Node()->Proc()->OnReply(Node()->Svr(), 0, full, sizeof(full), Node()->LastLoginParam());
    EXPECT_EQ((u32)QV_TUNNEL_STA_LOGIN_SUCCESS, Sync());
    // The relogin makes a second login, whose parameter handle the short record below answers.
    Tunnel()->PostMessage(DOZIRIZA_MSG_RELOGIN, 0, 0);
    Sync();
    ASSERT_EQ(2u, Logins());
    // Ten bytes, shorter than the record, still leave the success status.
    u8 shortRec[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    Node()->Proc()->OnReply(Node()->Svr(), 0, shortRec, sizeof(shortRec), Node()->LastLoginParam());
    EXPECT_EQ((u32)QV_TUNNEL_STA_LOGIN_SUCCESS, Sync());
    // A stale parameter handle is dropped.
    Node()->Proc()->OnReply(Node()->Svr(), 9, nullptr, 0, 0x12345678);
    EXPECT_EQ((u32)QV_TUNNEL_STA_LOGIN_SUCCESS, Sync());
    // Short reports of every kind are ignored or read within their size.
    u32 uSelf = Node()->Obj("_DEV_c1@grp");
    u32 uSvr = Node()->Svr();
    u8 two[2] = {0, 0};
    // Each method is sent with a 2-byte body and with an empty one, from both the client's own
    // object and the server. Method 47 is left out here because it stops the node.
    const u32 methods[] = {0, 35, 36, 46, 53, 54, 55, 59, 60, 1, 38, 99};
    for (u32 m : methods)
    {
        Node()->Proc()->OnExtRequest(uSelf, m, two, sizeof(two), 1, uSvr);
        Node()->Proc()->OnExtRequest(uSvr, m, two, sizeof(two), 1, uSvr);
        Node()->Proc()->OnExtRequest(uSelf, m, nullptr, 0, 1, uSvr);
    }
    EXPECT_EQ((u32)QV_TUNNEL_STA_LOGIN_SUCCESS, Sync());
    // A kick-out without its address still acts (and stops this node: it is the last report).
    Node()->Proc()->OnExtRequest(uSelf, 47, two, sizeof(two), 1, uSvr);
    EXPECT_EQ((u32)QV_TUNNEL_STA_LOGIN_KICKOUT, Sync());
    ASSERT_TRUE(WaitFor([] { return CEventLog::Get().Has(4, "{\"param\":0,\"addrnow\":\"\"}"); }));
}

TEST_F(Login, ReloginReportsAndForwardingEvents)
{
    Start(ClientCfg(dir.path));
    LoggedIn();
    u32 uSvr = Node()->Svr();
    u8 rec[396];
    memset(rec, 0, sizeof(rec));
    u32 uErr = 9;
    memcpy(rec, &uErr, 4);
    // Method 46 from the server is a relogin report whose first u32 is the error: 9 gives the
    // bad-password status and event 3, and 0 below gives success again.
    EXPECT_EQ(0, Node()->Proc()->OnExtRequest(uSvr, 46, rec, sizeof(rec), 0, uSvr));
    EXPECT_EQ((u32)QV_TUNNEL_STA_LOGIN_BADPASS, Sync());
    ASSERT_TRUE(WaitFor([] { return CEventLog::Get().Has(3, ""); }));
    uErr = 0;
    memcpy(rec, &uErr, 4);
    EXPECT_EQ(0, Node()->Proc()->OnExtRequest(uSvr, 46, rec, sizeof(rec), 0, uSvr));
    EXPECT_EQ((u32)QV_TUNNEL_STA_LOGIN_SUCCESS, Sync());

    u32 stat[4] = {1, 3, 500, 600};
    // Methods 53 and 54 read two u32s (8 bytes) and 55 reads four (16 bytes); the values appear in
    // events 15, 16 and 17 under the named fields.
    Node()->Proc()->OnExtRequest(uSvr, 53, stat, 8, 0, uSvr);
    Node()->Proc()->OnExtRequest(uSvr, 54, stat, 8, 0, uSvr);
    Node()->Proc()->OnExtRequest(uSvr, 55, stat, 16, 0, uSvr);
    Sync();
    ASSERT_TRUE(WaitFor([] { return CEventLog::Get().Has(15, "{\"status\":1,\"sesscount\":3}"); }));
    ASSERT_TRUE(WaitFor([] { return CEventLog::Get().Has(16, "{\"speed\":1,\"bytecount\":3}"); }));
    ASSERT_TRUE(WaitFor([] {
        return CEventLog::Get().Has(17, "{\"sendspeed\":1,\"sendbytecount\":3,\"recvspeed\":500,\"recvbytecount\":600}");
    }));
}

TEST_F(Login, PeerSyncAndPeerCalls)
{
    Start(ClientCfg(dir.path));
    LoggedIn();
    u32 uPeer = Node()->ObjectAdd("_DEV_p2@grp", QV_CLASS_PEER, 0, 0);
    u32 uOn = 1;
    // Method 0 with u32 1 reports the peer online (event 5) and with 0 offline (event 6); both
    // events name it without its @grp part.
    Node()->Proc()->OnExtRequest(uPeer, 0, &uOn, 4, 0, uPeer);
    Sync();
    ASSERT_TRUE(WaitFor([] { return CEventLog::Get().Has(5, "{\"peerid\":\"_DEV_p2\",\"count\":0}"); }));
    u32 uOff = 0;
    Node()->Proc()->OnExtRequest(uPeer, 0, &uOff, 4, 0, uPeer);
    Sync();
    ASSERT_TRUE(WaitFor([] { return CEventLog::Get().Has(6, "{\"peerid\":\"_DEV_p2\",\"count\":0}"); }));
    // A peer call other than the ones the tunnel serves is answered with 2.
    u32 uSelf = Node()->Obj("_DEV_c1@grp");
    // The unserved call returns -1, and its error answer is recorded apart as a reply with method
    // 2 and the caller's handle 77.
    EXPECT_EQ(-1, Node()->Proc()->OnExtRequest(uSelf, 35, "Foo?x=1", 0, 77, uPeer));
    Sync();
    ASSERT_EQ(1u, Node()->m_ExtReply.size());
    EXPECT_EQ(2u, Node()->m_ExtReply[0].uMethod);  // the error
    EXPECT_EQ(77u, Node()->m_ExtReply[0].uParam);  // the call handle
}

// A peer error deletes the peer object (a peer that is not static); the error event still
// names the peer.
TEST_F(Login, PeerErrorEventNamesThePeerItsObjectIsDeletedFor)
{
    Start(ClientCfg(dir.path));
    LoggedIn();
    u32 uPeer = Node()->ObjectAdd("_DEV_p3@grp", QV_CLASS_PEER, 0, 0);
    u32 uOn = 1;
    Node()->Proc()->OnExtRequest(uPeer, 0, &uOn, 4, 0, uPeer);
    Sync();
    // Set before the error report, so the node's answer to the tunnel's check of the peer is 21.
    Node()->m_iCheckResult = 21;  // not a static peer
    u32 rec[2] = {34, 5};
    // Method 1 from the peer with the two u32 values 34 and 5 is the error report; only the peer
    // id at the start of event 7 is checked.
    Node()->Proc()->OnExtRequest(uPeer, 1, rec, sizeof(rec), 0, uPeer);
    Sync();
    ASSERT_TRUE(WaitFor([] {
        for (auto& e : CEventLog::Get().Copy())
            if (e.first == 7 && e.second.find("{\"peerid\":\"_DEV_p3\",") == 0)
                return true;
        return false;
    }));
    // An id of 0 shows the peer object was deleted.
    EXPECT_EQ(0u, Node()->ObjectGetID("_DEV_p3@grp"));
}
