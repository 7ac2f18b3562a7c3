// The Group class on one node: the near ring and the node's near service, member order by
// address, options, master requests, what it tells the owner, and the messages it takes from
// peers (the handlers are called as the class's receive path calls them, under the node lock).
#include "kvNodeFakes.h"

#include "qvClassGroup.h"

class CQVClassGroupTestProbe {
public:
    explicit CQVClassGroupTestProbe(CQVClassGroup& c) : C(c) {}
    CQVClassGroup& C;
    CQVClassGroup::GROUP_S* G(u32 uInst) { return C.Group(uInst); }
    void RefUpdate(u32 uInst, u32 uPeer, const std::string& d)
    {
        C.OnRefUpdate(C.Group(uInst), uPeer, (const u8*)d.data(), (u32)d.size());
    }
    void Master(u32 uInst, u32 uPeer, const std::string& d)
    {
        C.OnMaster(C.Group(uInst), uPeer, (const u8*)d.data(), (u32)d.size());
    }
    void RefReply(u32 uInst, u32 uPeer, const std::string& d)
    {
        C.OnRefReply(C.Group(uInst), uPeer, (const u8*)d.data(), (u32)d.size());
    }
    std::string BuildRefReply(u32 uInst, const char* lpszTo)
    {
        CQVClassGroup::GROUP_S* g = C.Group(uInst);
        u32 n = C.BuildRefReply(g, C.Find(g, lpszTo));
        return std::string((const char*)C.m_pBuf, n);
    }
    u32 BufSize() const { return C.m_uBufSize; }
    void Timer(u32 uSecond) { C.OnTimer(uSecond); }
};

namespace {

using Member = CQVClassGroup::MEMBER_S;

// Wire forms of RefUpdate and Master.
std::string Str(const std::string& s)
{
    u8 b[256] = {};
    u32 n = qvStrPush(b, sizeof(b), s.c_str());
    return std::string((const char*)b, n);
}
std::string RefUpdate(u8 action, u8 flags, const std::string& name)
{
    std::string h(16, '\0');
    h[0] = (char)action;
    h[1] = (char)flags;
    return h + Str(name);
}
std::string MasterMsg(const std::string& name)
{
    return std::string(16, '\0') + Str(name);
}

TEST(GroupNear, RingTakesPredecessorsThenSuccessorsAndWrapsWithoutPassing)
{
    std::vector<Member> m(8);
    std::vector<Member*> list;
    for (auto& x : m)
        list.push_back(&x);
    auto names = [&](const std::vector<Member*>& w) {
        std::string s;
        for (Member* x : w)
            s += x ? std::to_string(x - &m[0]) : std::string("-");
        return s;
    };
    struct Case {
        u32 uSize, uAt, n, uMaskedAt;
        const char* want;
    } cases[] = {
        {8, 3, 6, 99, "012456"},   // three before (nearest last), three after
        {8, 0, 6, 99, "567123"},   // at the head: the predecessors come from the tail
        {8, 7, 4, 99, "5601"},     // at the tail: the successors come from the head
        {8, 3, 6, 2, "701456"},    // a masked member is skipped
        {4, 0, 6, 99, "123---"},   // a short list: the successors stop at those already taken
        {8, 3, 5, 99, "12456"},    // odd: n/2 before, the rest after
    };
    for (const Case& c : cases) {
        std::vector<Member*> l(list.begin(), list.begin() + c.uSize);
        for (auto& x : m)
            x.uFlags = 0;
        if (c.uMaskedAt < 8)
            m[c.uMaskedAt].uFlags = 0x800;
        std::string got = names(CQVClassGroup::HelperGetNear(l, c.uAt, c.n, 0xA00));
        EXPECT_EQ(c.want, got) << c.uSize << " " << c.uAt << " " << c.n;
    }
}

class GroupNode : public ::testing::Test {
protected:
    void SetUp() override
    {
        node = new CQVNode();
        node->GetSocket()->SetLower(&lower);
        QV_CFG_S c = SmallCfg();
        c.uPeerMax = 300;
        c.uObjMax = 700;
        ASSERT_EQ(1u, node->Initialize(nullptr, &owner, &c));
        probe = new CQVNodeTestProbe(*node);
        probe->ManualTime();
        self = node->ObjectAdd("N", QV_CLASS_PEER, 0, QV_PEER_FLAG_SELF);
        ASSERT_NE(0u, self);
    }
    void TearDown() override
    {
        delete probe;
        node->Delete();
    }
    // A peer object with a static address.
    u32 Peer(const std::string& name, const std::string& addr = "")
    {
        u32 p = node->ObjectAdd(name.c_str(), QV_CLASS_PEER, 0, QV_PEER_FLAG_STATIC | QV_PEER_FLAG_ADDED);
        if (!addr.empty()) {
            char rec[384] = {0};
            std::strcpy(rec, addr.c_str());
            EXPECT_EQ(0, node->ObjectRequest(p, 37, rec, sizeof(rec), 0));
        }
        return p;
    }
    u32 NewGroup(u32 uFlags) { return node->ObjectAdd("grp", QV_CLASS_GROUP, 0, uFlags); }
    int Members(u32 g, u32 uAction, const std::vector<std::string>& names)
    {
        std::string t = "(Action){" + std::to_string(uAction) + "}(PeerList){";
        for (auto& n : names)
            t += "(" + n + "){0}";
        t += "}";
        return node->ObjectRequest(g, 32, t.c_str(), 0, 0);
    }
    template <class F>
    auto Group(F f) -> decltype(f(*(CQVClassGroupTestProbe*)nullptr))
    {
        return probe->Locked([&](CQVNodeClassProc&) {
            CQVClassGroupTestProbe gp(probe->GroupClass());
            return f(gp);
        });
    }
    u32 Inst(u32 uObject)
    {
        u32 i = 0xFFFFFFFF;
        node->ObjectGetInstID(uObject, &i);
        return i;
    }
    std::string Order(u32 g)
    {
        return probe->Locked([&](CQVNodeClassProc& cp) {
            u32 peers[300], n = 300;
            cp.GroupGetPeer(g, peers, &n);
            std::string s;
            for (u32 i = 0; i < n; i++) {
                char sz[128] = {};
                cp.ObjGetName(peers[i], sz, sizeof(sz));
                s += (i ? "," : "") + std::string(sz);
            }
            return s;
        });
    }
    std::vector<std::string> Ext(u32 uMethod)
    {
        std::vector<std::string> v;
        for (auto& r : owner.Requests())
            if (r.b == uMethod)
                v.push_back(r.data);
        return v;
    }

    NullLower lower;
    TestOwner owner;
    CQVNode* node = nullptr;
    CQVNodeTestProbe* probe = nullptr;
    u32 self = 0;
};

// Members stand in address order, whatever order they were added in; the own peer is kept
// (for the near ring) but never listed or counted.
TEST_F(GroupNode, MembersStandInAddressOrder)
{
    Peer("c", "10.9.0.30:7000");
    Peer("a", "10.9.0.10:7000");
    Peer("b", "10.9.0.20:7000");
    Peer("d", "10.9.1.5:7000");
    u32 g = NewGroup(0x4);
    ASSERT_EQ(0, Members(g, 1, {"d", "c"}));
    ASSERT_EQ(0, Members(g, 1, {"N", "a", "b"}));
    EXPECT_EQ("a,b,c,d", Order(g));
    ASSERT_EQ(0, Members(g, 1, {"b"}));   // again: no second entry
    EXPECT_EQ("a,b,c,d", Order(g));
    ASSERT_EQ(0, Members(g, 0, {"c"}));
    EXPECT_EQ("a,b,d", Order(g));
}

// The node's near service reads the window around the own member with two cursors.
TEST_F(GroupNode, NearServiceReadsOutwardFromTheOwnMember)
{
    for (int i = 0; i < 7; i++)
        Peer("p" + std::to_string(i), "10.9.0." + std::to_string(20 + i) + ":7000");
    u32 g = NewGroup(0x4);
    // The own peer has no address here: it stands first.
    ASSERT_EQ(0, Members(g, 1, {"N", "p0", "p1", "p2", "p3", "p4", "p5", "p6"}));
    auto near = [&](u32 n) {
        return probe->Locked([&](CQVNodeClassProc& cp) {
            u32 peers[40], c = n;
            std::string s;
            if (!cp.GroupGetNear(g, peers, &c))
                return std::string("none");
            for (u32 i = 0; i < c; i++) {
                char sz[128] = {};
                cp.ObjGetName(peers[i], sz, sizeof(sz));
                s += sz;
            }
            return s;
        });
    };
    EXPECT_EQ("p6p0p5p1", near(4));
    EXPECT_EQ("p0p1p6p2p5", near(5));
    EXPECT_EQ("none", near(1));
    u32 p5 = node->ObjectGetID("p5"), p3 = node->ObjectGetID("p3");
    EXPECT_TRUE(probe->Locked([&](CQVNodeClassProc& cp) { return cp.GroupIsNear(g, p5, 6); }));
    EXPECT_FALSE(probe->Locked([&](CQVNodeClassProc& cp) { return cp.GroupIsNear(g, p3, 6); }));
}

TEST_F(GroupNode, OptionsAndMasterRequests)
{
    u32 g = NewGroup(0x4);
    u32 gi = Inst(g);
    struct Case {
        u32 uItem, uValue;
        int want;
        u32 uNear, uBuf;
    } cases[] = {
        {0, 7, 0, 8, 32768},     {0, 3, 0, 6, 32768},  {0, 200, 0, 32, 32768},
        {1, 100, 0, 32, 32768},  {1, 40000, 0, 32, 40000},
        {1, 0xFFFFFFFF, 0, 32, 0x20000},   // capped at the largest message a socket carries
        {9, 1, 2, 32, 0x20000},
    };
    for (const Case& c : cases) {
        std::string t = "(Item){" + std::to_string(c.uItem) + "}(Value){" + std::to_string(c.uValue) + "}";
        EXPECT_EQ(c.want, node->ObjectRequest(g, 2, t.c_str(), 0, 0)) << t;
        EXPECT_EQ(c.uNear, Group([&](CQVClassGroupTestProbe& p) { return p.G(gi)->uNear; })) << t;
        EXPECT_EQ(c.uBuf, Group([&](CQVClassGroupTestProbe& p) { return p.BufSize(); })) << t;
    }
    char bin[260] = {};
    EXPECT_EQ(2, node->ObjectRequest(g, 2, bin, 259, 0));
    EXPECT_EQ(13, node->ObjectRequest(g, 34, "(Peer){N}", 0, 0)) << "no master without flag 0x2";
    EXPECT_EQ(4, node->ObjectRequest(g, 33, "x", 0, 0));
    u32 gm = node->ObjectAdd("gm", QV_CLASS_GROUP, 0, 0x4 | 0x2);
    EXPECT_EQ(2, node->ObjectRequest(gm, 34, ("(Peer){" + std::string(128, 'x') + "}").c_str(), 0, 0));
    EXPECT_EQ(0, node->ObjectRequest(gm, 34, "(Peer){N}", 0, 0));
    EXPECT_EQ(self, probe->Locked([&](CQVNodeClassProc& cp) { return cp.GroupGetMaster(gm); }));
    EXPECT_EQ(0, node->ObjectRequest(gm, 34, "(Peer){}", 0, 0));
    EXPECT_EQ(0u, probe->Locked([&](CQVNodeClassProc& cp) { return cp.GroupGetMaster(gm); }));
}

// A member's change within 2 seconds of the last one told is not lost: it follows on a later
// timer pass, in order.
TEST_F(GroupNode, ChangesInsideTheNoticeGapFollowLater)
{
    Peer("a", "10.9.0.10:7000");
    Peer("b", "10.9.0.11:7000");
    u32 g = NewGroup(0x4 | 0x1);
    u32 gi = Inst(g);
    Group([&](CQVClassGroupTestProbe& p) {
        p.Timer(100);
        return 0;
    });
    ASSERT_EQ(0, Members(g, 1, {"a"}));
    ASSERT_EQ(0, Members(g, 0, {"a"}));
    ASSERT_EQ(0, Members(g, 1, {"b"}));
    ASSERT_TRUE(WaitFor([&] { return Ext(33).size() == 1; }));
    EXPECT_EQ("(MemberNum){1}(Action){1}(PeerList){(a){0}}", Ext(33)[0]);
    Group([&](CQVClassGroupTestProbe& p) {
        p.Timer(101);
        return 0;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(1u, Ext(33).size()) << "a was told of at second 100";
    Group([&](CQVClassGroupTestProbe& p) {
        p.Timer(102);
        return 0;
    });
    ASSERT_TRUE(WaitFor([&] { return Ext(33).size() >= 2; })) << ::testing::PrintToString(Ext(33));
    EXPECT_EQ("(MemberNum){1}(Action){0}(PeerList){(a){0}}", Ext(33)[1]);
    ASSERT_TRUE(WaitFor([&] { return Ext(33).size() == 3; }));
    EXPECT_EQ("(MemberNum){1}(Action){1}(PeerList){(b){0}}", Ext(33)[2]);
    (void)gi;
}

// RefUpdate: from the reference peer it adds and removes; a member (with flag 0x10) may
// change or remove members but bring in no new name; anybody else is ignored; a member the
// owner added stays.
TEST_F(GroupNode, RefUpdatesOnlyFromTheReferenceOrMembers)
{
    u32 r = Peer("r", "10.9.0.1:7000");
    u32 a = Peer("a", "10.9.0.10:7000");
    u32 x = Peer("x", "10.9.0.99:7000");
    Peer("own", "10.9.0.50:7000");
    u32 g = NewGroup(0x10 | 0x4);
    u32 gi = Inst(g);
    // A member's copy: its reference peer is r.
    Group([&](CQVClassGroupTestProbe& p) {
        p.G(gi)->uFlag = 0x10;
        p.G(gi)->uRefPeer = r;
        return 0;
    });
    ASSERT_EQ(0, Members(g, 1, {"own"}));
    auto upd = [&](u32 from, u8 action, const std::string& name) {
        Group([&](CQVClassGroupTestProbe& p) {
            p.RefUpdate(gi, from, RefUpdate(action, 0, name));
            return 0;
        });
        return Order(g);
    };
    EXPECT_EQ("own", upd(x, 1, "ghost")) << "not the reference, not a member";
    EXPECT_EQ(0u, node->ObjectGetID("ghost")) << "no peer object made for it";
    EXPECT_EQ("a,own", upd(r, 1, "a"));
    EXPECT_EQ("a,own", upd(a, 1, "ghost")) << "a member brings in no new name";
    EXPECT_EQ("a,own", upd(x, 0, "a"));
    EXPECT_EQ("a,own", upd(r, 0, "own")) << "added by the owner";
    EXPECT_EQ("a,own", upd(r, 1, std::string(128, 'n'))) << "name too long";
    EXPECT_EQ("own", upd(a, 0, "a"));
    // Without flag 0x10 a member's update is refused too.
    Group([&](CQVClassGroupTestProbe& p) {
        p.G(gi)->uFlag = 0;
        return 0;
    });
    EXPECT_EQ("a,own", upd(r, 1, "a"));
    EXPECT_EQ("a,own", upd(a, 0, "a"));
}

// Master: a member's copy takes it only from its reference peer; the reference copy only
// from members; an unchanged master is neither told again nor passed on.
TEST_F(GroupNode, MasterOnlyFromTheReferenceOrMembersAndOnceEach)
{
    u32 r = Peer("r", "10.9.0.1:7000");
    u32 a = Peer("a", "10.9.0.10:7000");
    u32 x = Peer("x", "10.9.0.99:7000");
    u32 g = NewGroup(0x4 | 0x2 | 0x10);
    u32 gi = Inst(g);
    ASSERT_EQ(0, Members(g, 1, {"a"}));
    auto master = [&](u32 from, const std::string& name) {
        Group([&](CQVClassGroupTestProbe& p) {
            p.Master(gi, from, MasterMsg(name));
            return 0;
        });
        char sz[128] = {};
        u32 m = probe->Locked([&](CQVNodeClassProc& cp) { return cp.GroupGetMaster(g); });
        node->ObjectGetName(m, sz, sizeof(sz));
        return std::string(sz);
    };
    EXPECT_EQ("", master(x, "x")) << "the reference copy takes no master from a non-member";
    EXPECT_EQ("a", master(a, "a"));
    ASSERT_TRUE(WaitFor([&] { return Ext(34).size() == 1; }));
    EXPECT_EQ("(Peer){a}", Ext(34)[0]);
    EXPECT_EQ("a", master(a, "a"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(1u, Ext(34).size()) << "unchanged: not told or passed on again";
    Group([&](CQVClassGroupTestProbe& p) {
        p.G(gi)->uFlag = 0x2;
        p.G(gi)->uRefPeer = r;
        return 0;
    });
    EXPECT_EQ("a", master(a, "r")) << "a member's copy takes no master from a member";
    EXPECT_EQ("r", master(r, "r"));
    EXPECT_EQ("", master(r, ""));
    Group([&](CQVClassGroupTestProbe& p) {
        p.G(gi)->uFlag = 0;
        return 0;
    });
    EXPECT_EQ("", master(r, "r")) << "no master handling without flag 0x2";
}

// A RefReply counts exactly the members written into it, also when not all fit; one from a
// peer other than the reference is ignored.
TEST_F(GroupNode, RefReplyCountsWhatItHolds)
{
    std::vector<std::string> names;
    for (int i = 0; i < 256; i++) {
        char sz[128];
        snprintf(sz, sizeof(sz), "%03d%s", i, std::string(124, 'm').c_str());
        names.push_back(sz);
    }
    u32 g = NewGroup(0x4);
    for (size_t i = 0; i < names.size(); i += 32)
        ASSERT_EQ(0, Members(g, 1, std::vector<std::string>(names.begin() + (long)i, names.begin() + (long)i + 32)));
    EXPECT_EQ(256u, probe->Locked([&](CQVNodeClassProc& cp) {
        u32 n = 0;
        cp.GroupGetPeer(g, nullptr, &n);
        return n;
    }));
    u32 gi = Inst(g);
    std::string d = Group([&](CQVClassGroupTestProbe& p) { return p.BuildRefReply(gi, names[0].c_str()); });
    ASSERT_GE(d.size(), 16u);
    u32 uCount = ((u32)(u8)d[0] << 8) | (u8)d[1];
    u32 uSeen = 0;
    for (u32 pos = 16; pos + 4 < d.size(); uSeen++) {
        u32 used = 0;
        ASSERT_NE(nullptr, qvStrPop((const u8*)d.data() + pos + 4, (u32)d.size() - pos - 4, &used, nullptr));
        pos += 4 + used;
    }
    EXPECT_LT(uCount, 256u) << "256 long names do not fit 32768 bytes";
    EXPECT_EQ(uSeen, uCount);

    // The member side takes the list only from its reference peer.
    u32 r = Peer("r", "10.9.0.1:7000");
    u32 x = Peer("x", "10.9.0.99:7000");
    u32 gm = node->ObjectAdd("gm", QV_CLASS_GROUP, 0, 0x4);
    u32 gmi = Inst(gm);
    Group([&](CQVClassGroupTestProbe& p) {
        p.G(gmi)->uFlag = 0;
        p.G(gmi)->uRefPeer = r;
        return 0;
    });
    std::string reply(16, '\0');
    reply[1] = 1;
    reply += std::string("\0\0\0\0", 4) + Str("x");
    Group([&](CQVClassGroupTestProbe& p) {
        p.RefReply(gmi, x, reply);
        return 0;
    });
    EXPECT_EQ("", Order(gm));
    Group([&](CQVClassGroupTestProbe& p) {
        p.RefReply(gmi, r, reply);
        return 0;
    });
    EXPECT_EQ("x", Order(gm));
}

}  // namespace
