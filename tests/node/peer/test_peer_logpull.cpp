// Remote log pull between the node and the remote "R" over the in-memory wire. R is the node's
// server (grants come from the server) and also the peer that pulls or is pulled from: as the
// pulling peer it sends commands (type 30) and reads replies (31) and reports (32); as the
// pulled peer it answers the node's commands and sends reports, well-formed or hostile.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "kvLab.h"
#include "kvPeerRemote.h"
#include "qvLog.h"

namespace {

std::string Cmd(u8 kind, const std::string& body)
{
    std::string s(8, '\0');
    s[0] = (char)kind;
    return s + body;
}

std::string U32s(std::initializer_list<u32> v)
{
    std::string s;
    for (u32 x : v)
        Put32(s, x);
    return s;
}

std::string Str(const std::string& t)
{
    std::string s;
    PutStr(s, t);
    return s;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

class LogPull : public ServerRemote {
protected:
    static void SetUpTestSuite()
    {
        s_dir = new kvlab::TempDir();
        ASSERT_EQ(1u, qvLogInit(0xF, (s_dir->Path() + "/log").c_str(), "kvpull", 0, 0));
    }
    static void TearDownTestSuite()
    {
        qvGetLog()->Clean();
        delete s_dir;
    }
    void Up(u32 uSvrFlags = 0)
    {
        ASSERT_NO_FATAL_FAILURE(Start(uSvrFlags));
        ASSERT_NO_FATAL_FAILURE(LogIn());
    }
    void Grant(const std::string& text) { Push(6, text); }
    void Push(u32 item, const std::string& text)
    {
        std::string p;
        Put32(p, item);
        PutStr(p, text);
        ASSERT_TRUE(rown.SendWait(QV_PMSG_PUSH_OPTION, self, p));
    }
    // R's command; the node's reply (flag and data).
    RemoteMsg Command(u8 kind, const std::string& body, u32 prio = 0)
    {
        u32 param = ++m_param;
        EXPECT_GT(rown.Send(QV_PMSG_LOGPULL_CMD, self, Cmd(kind, body), prio, 0, param), 0);
        RemoteMsg r{};
        EXPECT_TRUE(WaitFor([&] {
            for (auto& m : rown.Msgs(QV_PMSG_LOGPULL_CMD_REPLY))
                if (m.uParam == param) {
                    r = m;
                    return true;
                }
            return false;
        }, 5000)) << "no reply to command " << (int)kind;
        return r;
    }
    // The same, false when no reply came within ms.
    bool TryCommand(u8 kind, const std::string& body, int ms, RemoteMsg* out)
    {
        u32 param = ++m_param;
        if (rown.Send(QV_PMSG_LOGPULL_CMD, self, Cmd(kind, body), 0, 0, param) <= 0)
            return false;
        return WaitFor([&] {
            for (auto& m : rown.Msgs(QV_PMSG_LOGPULL_CMD_REPLY))
                if (m.uParam == param) {
                    *out = m;
                    return true;
                }
            return false;
        }, ms);
    }
    // The error of a reply (0 for a good one).
    static u32 Err(const RemoteMsg& r) { return (r.uFlag & 1) ? Get32(r.data, 0) : 0; }
    template <class F>
    auto Pull(F f) -> decltype(f(*(CQVPeerLogPull*)nullptr))
    {
        return Probe([&](CQVClassPeerLoginProbe& p) { return f(p.LogPull()); });
    }
    u32 Flags() { return Probe([&](CQVClassPeerLoginProbe& p) { return p.PeerFlags(svr); }); }
    std::string LogDir() { return s_dir->Path() + "/log"; }

    static kvlab::TempDir* s_dir;
    u32 m_param = 0x100;
};
kvlab::TempDir* LogPull::s_dir = nullptr;

// Watching lines: only the levels of the mask, the longest line cut to its report with its line
// end, the pull marked by peer flag bit 21 alone (bit 16 untouched), print stop ends it.
TEST_F(LogPull, LinesOfTheChosenLevels)
{
    ASSERT_NO_FATAL_FAILURE(Up(QV_PEER_FLAG_ADDED));
    EXPECT_EQ(13u, Err(Command(0, U32s({0, 2}))));   // no grant yet
    Grant("(Peer){R}(Match){0}(Expire){600}(Dir){}");
    ASSERT_TRUE(WaitFor([&] { return Pull([](CQVPeerLogPull& l) { return l.GrantCount(); }) == 1; }));
    EXPECT_EQ(2u, Err(Command(0, U32s({4, 2}))));
    EXPECT_EQ(2u, Err(Command(0, U32s({0, 0}))));
    RemoteMsg r = Command(0, U32s({1, 2}));
    ASSERT_EQ(0u, Err(r));
    EXPECT_EQ(Cmd(0, ""), r.data);
    EXPECT_EQ(QV_PEER_FLAG_LOGPULL | QV_PEER_FLAG_ADDED, Flags() & (QV_PEER_FLAG_LOGPULL | QV_PEER_FLAG_ADDED));

    std::string longText(CQVLog::LOG_LINE_MAX - 2 - 21, 'L');
    qvLogOut(2, "kvpull level two");
    qvLogOut(1, "kvpull level one");
    qvLogOut(1, "%s", longText.c_str());
    qvLogOut(1, "kvpull after the long line");
    Seconds(1);
    ASSERT_TRUE(WaitFor([&] {
        auto m = rown.Msgs(QV_PMSG_LOGPULL_REPORT);
        return !m.empty() && m.back().data.find("kvpull after the long line") != std::string::npos;
    }, 5000));
    std::vector<std::string> lines;
    for (auto& m : rown.Msgs(QV_PMSG_LOGPULL_REPORT)) {
        ASSERT_EQ(1, m.data[0]);
        EXPECT_EQ(1u, Get32(m.data, 8));
        EXPECT_LE(m.data.size(), 4096u);
        EXPECT_EQ(1u, m.uPrio);
        u32 n = Get32(m.data, 12);
        lines.push_back(m.data.substr(16, n - 1));
    }
    EXPECT_EQ(std::string::npos, lines[0].find("level two"));
    size_t one = 0;
    while (one < lines.size() && lines[one].find("kvpull level one") == std::string::npos)
        one++;
    ASSERT_LT(one + 2, lines.size());
    EXPECT_EQ("\r\n", lines[one].substr(lines[one].size() - 2));
    EXPECT_EQ(4079u, lines[one + 1].size());
    EXPECT_EQ("LL\r\n", lines[one + 1].substr(lines[one + 1].size() - 4));
    EXPECT_NE(std::string::npos, lines[one + 2].find("kvpull after the long line"));

    EXPECT_EQ(0u, Err(Command(1, U32s({0}))));
    EXPECT_EQ(0u, Pull([](CQVPeerLogPull& l) { return l.SessionCount(); }));
    EXPECT_EQ((u32)QV_PEER_FLAG_ADDED, Flags() & (QV_PEER_FLAG_LOGPULL | QV_PEER_FLAG_ADDED));
}

// Listing and fetching files of the permitted directory: regular files only, names encoded in
// the list; a whole file arrives in pieces, byte for byte; names with path parts, hidden
// names, links and directories are refused; a second transfer is busy.
TEST_F(LogPull, FilesOfThePermittedDirectoryOnly)
{
    ASSERT_NO_FATAL_FAILURE(Up());
    std::string dir = s_dir->Path() + "/files";
    ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
    std::string data;
    for (u32 i = 0; i < 10000; i++)
        data.push_back((char)(i * 7 + i / 251));
    std::ofstream(dir + "/data.bin", std::ios::binary) << data;
    std::ofstream(dir + "/a(b).txt") << "x";
    std::ofstream(dir + "/.hidden") << "h";
    ASSERT_EQ(0, symlink((dir + "/data.bin").c_str(), (dir + "/link").c_str()));
    ASSERT_EQ(0, mkdir((dir + "/sub").c_str(), 0700));
    std::ofstream(dir + "/sub/x") << "x";
    std::ofstream(s_dir->Path() + "/secret") << "secret";
    Grant("(Peer){R}(Match){1}(Expire){600}(Dir){" + dir + "}");

    RemoteMsg r = Command(3, U32s({10, 0}));
    ASSERT_EQ(0u, Err(r));
    std::string list = r.data.substr(8);
    ASSERT_FALSE(list.empty());
    EXPECT_EQ('\0', list.back());
    list.pop_back();
    EXPECT_NE(std::string::npos, list.find("(data.bin){(S){10000}}"));
    EXPECT_NE(std::string::npos, list.find("(a&Ab&B.txt){(S){1}}"));
    EXPECT_EQ(2u, std::count(list.begin(), list.end(), 'S'));
    r = Command(3, U32s({0, 1}));   // one file, the second
    EXPECT_EQ(1u, (u32)std::count(r.data.begin(), r.data.end(), 'S'));

    for (const char* bad : {"../secret", "sub/x", "..", ".hidden", "a\\b", ""})
        EXPECT_EQ(2u, Err(Command(4, U32s({0, 0}) + Str(bad)))) << bad;
    std::string nul = U32s({0, 0}) + Str("data.bin");
    nul[8 + 4 + 4] = '\0';   // "data" NUL "bin": a NUL inside the name
    EXPECT_EQ(2u, Err(Command(4, nul)));
    for (const char* no : {"link", "sub", "missing"})
        EXPECT_EQ(7u, Err(Command(4, U32s({0, 0}) + Str(no)))) << no;

    ASSERT_EQ(0u, Err(Command(4, U32s({2, 0}) + Str("data.bin"))));
    EXPECT_EQ(14u, Err(Command(4, U32s({2, 0}) + Str("a(b).txt"))));
    std::string got;
    ASSERT_TRUE(WaitFor([&] {
        Seconds(1);
        got.clear();
        for (auto& m : rown.Msgs(QV_PMSG_LOGPULL_REPORT)) {
            if (m.data[0] != 2)
                continue;
            EXPECT_EQ(10000u, Get32(m.data, 8));
            EXPECT_EQ(got.size(), Get32(m.data, 12));
            EXPECT_EQ(2u, m.uPrio);
            size_t at = 16 + 4 + (Get32(m.data, 16) + 3) / 4 * 4;
            got += m.data.substr(at);
        }
        return got.size() >= data.size();
    }, 10000));
    EXPECT_EQ(data, got);
    ASSERT_TRUE(WaitFor([&] { return Pull([](CQVPeerLogPull& l) { return l.SessionCount(); }) == 0; }));
    // A start at the end finishes at once.
    ASSERT_EQ(0u, Err(Command(4, U32s({0, 10000}) + Str("data.bin"))));
    Seconds(1);
    EXPECT_EQ(0u, Pull([](CQVPeerLogPull& l) { return l.SessionCount(); }));
}

// A piece whose report was not delivered goes again from its position (the pulled file would
// otherwise have a hole and still "finish").
TEST_F(LogPull, APieceNotDeliveredGoesAgain)
{
    ASSERT_NO_FATAL_FAILURE(Up());
    std::string dir = s_dir->Path() + "/again";
    ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
    std::ofstream(dir + "/f.bin", std::ios::binary) << std::string(9000, 'z');
    Grant("(Peer){R}(Match){0}(Expire){600}(Dir){" + dir + "}");
    ASSERT_EQ(0u, Err(Command(4, U32s({0, 0}) + Str("f.bin"))));
    // Under the node's lock: the first piece goes, its multicast ends undelivered, the next
    // second's timer sends again.
    Probe([&](CQVClassPeerLoginProbe& p) {
        p.LogPull().TimerProc();
        p.LogPull().SendProc(svr, p.LogPull().FileUnitOf(svr), 0);
        p.LogPull().TimerProc();
        return 0;
    });
    ASSERT_TRUE(WaitFor([&] { return rown.Msgs(QV_PMSG_LOGPULL_REPORT).size() >= 2; }));
    auto m = rown.Msgs(QV_PMSG_LOGPULL_REPORT);
    EXPECT_EQ(0u, Get32(m[0].data, 12));
    EXPECT_EQ(0u, Get32(m[1].data, 12));
}

// A grant lapses at the first 30-second check after its time; a revoke ends the sessions at
// once; a narrower match ends them too. Grants are bounded; commands from a peer never make
// more than its one session.
TEST_F(LogPull, GrantsEndSessionsAndStayBounded)
{
    ASSERT_NO_FATAL_FAILURE(Up());
    Seconds(31);   // the first expiry check is behind
    Grant("(Peer){R}(Match){0}(Expire){60}");
    ASSERT_EQ(0u, Err(Command(0, U32s({0, 1}))));
    Seconds(59);
    EXPECT_EQ(1u, Pull([](CQVPeerLogPull& l) { return l.SessionCount(); }));
    Seconds(35);
    EXPECT_EQ(0u, Pull([](CQVPeerLogPull& l) { return l.SessionCount(); }));
    EXPECT_EQ(0u, Pull([](CQVPeerLogPull& l) { return l.GrantCount(); }));
    EXPECT_EQ(0u, Flags() & QV_PEER_FLAG_LOGPULL);

    Grant("(Peer){R}(Match){3}(Expire){600}");
    ASSERT_EQ(0u, Err(Command(0, U32s({0, 1}))));
    Grant("(Peer){R}(Match){0}(Expire){600}");   // narrower
    ASSERT_TRUE(WaitFor([&] { return Pull([](CQVPeerLogPull& l) { return l.SessionCount(); }) == 0; }));
    ASSERT_EQ(0u, Err(Command(0, U32s({0, 1}))));
    Push(7, "(Peer){R}");
    ASSERT_TRUE(WaitFor([&] { return Pull([](CQVPeerLogPull& l) { return l.GrantCount(); }) == 0; }));
    EXPECT_EQ(0u, Pull([](CQVPeerLogPull& l) { return l.SessionCount(); }));
    EXPECT_EQ(13u, Err(Command(0, U32s({0, 1}))));

    for (u32 i = 0; i < QV_LOGPULL_GRANTS + 20; i++)
        Grant("(Peer){p" + std::to_string(i) + "}(Match){0}(Expire){600}");
    Grant("(Peer){R}(Match){0}(Expire){600}");
    ASSERT_TRUE(WaitFor([&] { return Pull([](CQVPeerLogPull& l) { return l.GrantCount(); }) == QV_LOGPULL_GRANTS; }));
    Push(7, "(Peer){p0}");
    Grant("(Peer){R}(Match){0}(Expire){600}");
    for (u32 i = 0; i < 300; i++) {
        std::string c = Cmd((u8)(i % 6), U32s({i % 4, 1}) + Str("f"));
        ASSERT_TRUE(rown.SendWait(QV_PMSG_LOGPULL_CMD, self, c));
    }
    // The flood's replies may have filled the way back for a while: asked until answered.
    RemoteMsg r{};
    ASSERT_TRUE(WaitFor([&] { return TryCommand(0, U32s({0, 1}), 1000, &r); }, 30000));
    EXPECT_EQ(0u, Err(r));
    EXPECT_EQ(1u, Pull([](CQVPeerLogPull& l) { return l.SessionCount(); }));
    qvLogOut(1, "kvpull flood");
    EXPECT_LE(Pull([](CQVPeerLogPull& l) { return l.LineCount(); }), QV_LOGPULL_LINES);
}

// The pulling side: nothing is written before a local directory is set; reports come only from
// a peer asked, lines only while printing, pieces only of the file asked for; the file is
// written where its name says under the peer's directory, and progress and lines reach the
// owner as extension request 57.
TEST_F(LogPull, PullingFromThePeer)
{
    ASSERT_NO_FATAL_FAILURE(Up());
    auto Report = [](u8 kind, const std::string& body) { return Cmd(kind, body); };
    auto Piece = [](const std::string& name, u32 total, u32 pos, const std::string& bytes) {
        return Cmd(2, U32s({total, pos}) + Str(name) + bytes);
    };
    std::string local = s_dir->Path() + "/pulled";
    auto Ext57 = [&] { return owner.Requests().size(); };
    auto Req = [&](u32 type, const std::string& data, u32 param) {
        std::string t = "(Type){" + std::to_string(type) + "}(Data){" + data + "}";
        return node->ObjectRequest(svr, 56, t.c_str(), 0, param);
    };

    // Unsolicited: dropped, nothing written.
    size_t before = Ext57();
    u32 dropped = PeerStat().uMalformed;
    ASSERT_GT(rown.Send(QV_PMSG_LOGPULL_REPORT, self, Report(1, U32s({1}) + Str("x\r\n"))), 0);
    ASSERT_GT(rown.Send(QV_PMSG_LOGPULL_REPORT, self, Piece("f.txt", 5, 0, "hello")), 0);
    ASSERT_TRUE(WaitFor([&] { return PeerStat().uMalformed >= dropped + 2; }));
    EXPECT_EQ(2, Req(4, "(Prio){0}(File){../f.txt}", 1));
    EXPECT_EQ(7, Req(4, "(Prio){0}(File){f.txt}", 1));   // no local directory yet

    EXPECT_EQ(-1, Req(2, "(FileInterval){1}(Dir){" + local + "}", 2));
    ASSERT_TRUE(WaitFor([&] { return !Replies(2).empty(); }));
    EXPECT_EQ(0u, rown.Msgs(QV_PMSG_LOGPULL_CMD).size());   // never sent

    ASSERT_EQ(-1, Req(0, "(Prio){0}(LevelMask){6}", 3));
    ASSERT_TRUE(WaitFor([&] { return rown.Msgs(QV_PMSG_LOGPULL_CMD).size() == 1; }));
    RemoteMsg c = rown.Msgs(QV_PMSG_LOGPULL_CMD)[0];
    EXPECT_EQ(Cmd(0, U32s({0, 6})), c.data);
    // A reply naming another waiter is not taken; the right one answers the request.
    ASSERT_GT(rown.Send(QV_PMSG_LOGPULL_CMD_REPLY, self, Cmd(0, ""), 0, 0, c.uParam + 1), 0);
    ASSERT_GT(rown.Send(QV_PMSG_LOGPULL_CMD_REPLY, self, Cmd(0, ""), 0, 0, c.uParam), 0);
    ASSERT_TRUE(WaitFor([&] { return !Replies(3).empty(); }));
    EXPECT_EQ(1u, Replies(3).size());
    EXPECT_EQ(0u, Replies(3)[0].b);
    EXPECT_TRUE(Replies(0).empty());

    ASSERT_GT(rown.Send(QV_PMSG_LOGPULL_REPORT, self, Report(1, U32s({2}) + Str("a (line)\r\n"))), 0);
    ASSERT_TRUE(WaitFor([&] { return Ext57() > before; }));
    auto e = Ext(57);
    ASSERT_EQ(1u, e.size());
    EXPECT_EQ(svr, e[0].a);
    std::string want = U32s({1});
    std::swap(want[0], want[3]);   // the binary form: the host's u32
    std::swap(want[1], want[2]);
    EXPECT_EQ(want + std::string("(Level){2}(Out){a &Aline&B\r\n}") + '\0', e[0].data);

    ASSERT_EQ(-1, Req(4, "(Prio){1}(File){f.txt}", 4));
    ASSERT_TRUE(WaitFor([&] { return rown.Msgs(QV_PMSG_LOGPULL_CMD).size() == 2; }));
    EXPECT_EQ(Cmd(4, U32s({1, 0}) + Str("f.txt")), rown.Msgs(QV_PMSG_LOGPULL_CMD)[1].data);
    ASSERT_GT(rown.Send(QV_PMSG_LOGPULL_REPORT, self, Piece("other.txt", 10, 0, "xxxxx")), 0);
    ASSERT_GT(rown.Send(QV_PMSG_LOGPULL_REPORT, self, Piece("f.txt", 10, 8, "toolong")), 0);
    ASSERT_GT(rown.Send(QV_PMSG_LOGPULL_REPORT, self, Piece("f.txt", 10, 0, "hello")), 0);
    ASSERT_GT(rown.Send(QV_PMSG_LOGPULL_REPORT, self, Piece("f.txt", 10, 5, "world")), 0);
    std::string path = local + "/R/f.txt";
    ASSERT_TRUE(WaitFor([&] { return ReadFile(path) == "helloworld"; })) << ReadFile(path);
    ASSERT_TRUE(WaitFor([&] {
        for (auto& x : Ext(57))
            if (x.data.find("(File){f.txt}(Total){10}(Cur){10}") != std::string::npos)
                return true;
        return false;
    }));
    struct stat st;
    EXPECT_NE(0, stat((local + "/R/other.txt").c_str(), &st));
    EXPECT_NE(0, stat((s_dir->Path() + "/f.txt").c_str(), &st));
    // The file is done: a further piece is not asked for.
    ASSERT_GT(rown.Send(QV_PMSG_LOGPULL_REPORT, self, Piece("f.txt", 10, 0, "HELLO")), 0);
    ASSERT_GT(rown.Send(QV_PMSG_LOGPULL_REPORT, self, Report(1, U32s({2}) + Str("last\r\n"))), 0);
    ASSERT_TRUE(WaitFor([&] {
        for (auto& x : Ext(57))
            if (x.data.find("last") != std::string::npos)
                return true;
        return false;
    }));
    EXPECT_EQ("helloworld", ReadFile(path));
}

}  // namespace
