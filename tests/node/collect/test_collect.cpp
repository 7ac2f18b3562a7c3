// The data-collection client against the test collector (tests/server/kvCollector.cpp) on a lab
// LAN, and against a server played by the test itself for hostile input. Time is the client's
// node second, fed to SecondProc by the tests; waits for datagrams poll with a deadline.
#include "kvNodeFakes.h"
#include "kvLab.h"

#include <poll.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "qvNodeDataCollect.h"

namespace {

const std::string kCollector = KV_TOOL_DIR "/kv_collector";

struct Report {
    u32 uSessID, uResult, uSecond;
};

class Recorder : public IQVDataCollectProc {
public:
    void OnCollectReply(void* lpContext, u32 uSessID, u32 uResult) override
    {
        std::lock_guard<std::mutex> lk(mu);
        contexts.push_back(lpContext);
        reports.push_back({uSessID, uResult, now});
    }
    bool Has(u32 id)
    {
        std::lock_guard<std::mutex> lk(mu);
        for (auto& r : reports)
            if (r.uSessID == id)
                return true;
        return false;
    }
    Report Get(u32 id)
    {
        std::lock_guard<std::mutex> lk(mu);
        for (auto& r : reports)
            if (r.uSessID == id)
                return r;
        return {0, 0xFFFF, 0};
    }
    std::mutex mu;
    std::vector<Report> reports;
    std::vector<void*> contexts;
    u32 now = 0;
};

class CollectLab;

std::string Pattern(u32 n, u32 seed)
{
    std::string s(n, '\0');
    for (u32 i = 0; i < n; i++)
        s[i] = (char)((i * 131 + seed * 7 + (i >> 10)) & 0xFF);
    return s;
}

// A lab LAN with a collector host and a client host (one for all tests); the test thread
// works inside the client.
class CollectLab : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!kvlab::CanMakeNamespaces())
            return;
        lab.reset(new kvlab::Lab());
        kvlab::Segment seg = lab->AddSegment("lan");
        col = lab->AddHost(seg, "col");
        cli = lab->AddHost(seg, "cli");
        lab->QuietScans({col, cli});
    }
    static void TearDownTestSuite() { lab.reset(); }
    void SetUp() override
    {
        KV_LAB_REQUIRE();
        ASSERT_TRUE(lab);
        guard.reset(new kvlab::NetnsGuard(cli.ns));
        ASSERT_TRUE(guard->Ok());
        ASSERT_EQ(1u, clt.Initialize(this));
        for (u32 a = 0; a <= QV_COLLECT_ACTION_MAX; a++)
            ASSERT_EQ(1u, clt.SetProc(a, &rec));
    }
    void TearDown() override
    {
        clt.Clean();
        if (proc.Valid())
            kvlab::ExpectNoSanitizerReport(proc);
        guard.reset();
    }
    void StartCollector(const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> argv = {kCollector, "--addr", col.ip4};
        argv.insert(argv.end(), extra.begin(), extra.end());
        proc = lab->SpawnIn(col, argv);
        ASSERT_TRUE(proc.WaitOutput("ready", 10000)) << proc.Output();
        ASSERT_EQ(1u, clt.SetServer(col.ip4.c_str()));
    }
    // One pass of the node second t (the same second may be passed many times).
    void Pass()
    {
        rec.now = t;
        clt.SecondProc(t);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Passes of the current second until cond holds (true) or 10 s of wall time are gone.
    bool PassUntil(const std::function<bool()>& cond)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            Pass();
            if (cond())
                return true;
        }
        return cond();
    }
    std::string Reply(u32 id, u32* pAction = nullptr, u32 uBuf = 0x8000)
    {
        std::string out(uBuf, '\0');
        u32 n = uBuf, a = 0xFF;
        if (!qvDataCollectReply(this, id, &a, &out[0], &n))
            return "<none>";
        if (pAction)
            *pAction = a;
        out.resize(n);
        return out;
    }

    static std::unique_ptr<kvlab::Lab> lab;
    static kvlab::Host col, cli;
    std::unique_ptr<kvlab::NetnsGuard> guard;
    kvlab::Process proc;
    CQVDataCollectClt clt;
    Recorder rec;
    u32 t = 100;
};

std::unique_ptr<kvlab::Lab> CollectLab::lab;
kvlab::Host CollectLab::col, CollectLab::cli;

// Records of every slice count cross at once and come back whole, each reported once with the
// server's result code; the sockets close 15 seconds after the last session ended.
TEST_F(CollectLab, RecordsOfEverySizeComeBackWhole)
{
    StartCollector({"--result", "7"});
    const u32 sizes[] = {0, 1, 1023, 1024, 1025, 5000, 16384};
    std::map<u32, std::string> sent;
    u32 a = 0;
    for (u32 n : sizes) {
        std::string d = Pattern(n, n);
        u32 id = qvDataCollectRequest(this, a % 6, 0, 0, 10, d.data(), n);
        ASSERT_NE(0u, id) << n;
        sent[id] = d;
        a++;
    }
    EXPECT_EQ(0u, qvDataCollectRequest(this, 1, 0, 0, 10, Pattern(16385, 0).data(), 16385));
    ASSERT_TRUE(PassUntil([&] { return rec.reports.size() == sent.size(); })) << proc.Output();
    for (auto& e : sent) {
        Report r = rec.Get(e.first);
        EXPECT_EQ(7u, r.uResult);
        EXPECT_EQ(100u, r.uSecond);
        u32 act = 0xFF;
        std::string back = Reply(e.first, &act);
        EXPECT_EQ(e.second.size(), back.size());
        EXPECT_TRUE(back == e.second) << "size " << e.second.size();
        EXPECT_EQ("<none>", Reply(e.first)) << "a reply is read once";
        EXPECT_NE(std::string::npos, proc.Output().find("request " + std::to_string(e.first) + " " +
                                                         std::to_string(e.second.size())));
    }
    EXPECT_EQ(rec.reports.size(), sent.size());
    EXPECT_EQ(this, rec.contexts.at(0));
    EXPECT_EQ(0u, clt.SessionCount());
    EXPECT_NE(0u, clt.SocketOpen());
    t += 14;
    Pass();
    EXPECT_NE(0u, clt.SocketOpen());
    t += 1;
    Pass();
    EXPECT_EQ(0u, clt.SocketOpen());
}

// A reply that does not fit the caller's buffer is refused and gone; a reported reply nobody
// reads is freed after 3 seconds; option bit 0 finishes without a report.
TEST_F(CollectLab, UnreadAndUnfittingRepliesAreFreed)
{
    StartCollector();
    std::string d = Pattern(3000, 1);
    u32 small = qvDataCollectRequest(this, 2, 0, 0, 10, d.data(), 3000);
    u32 unread = qvDataCollectRequest(this, 2, 0, 0, 10, d.data(), 3000);
    u32 quiet = qvDataCollectRequest(this, 3, 1, 0, 10, d.data(), 3000);
    ASSERT_TRUE(PassUntil([&] { return rec.Has(small) && rec.Has(unread) && clt.SessionState(quiet) == 0; }))
        << proc.Output();
    EXPECT_FALSE(rec.Has(quiet));
    EXPECT_EQ("<none>", Reply(small, nullptr, 2999));
    EXPECT_EQ(0u, clt.SessionState(small));
    t += 2;
    Pass();
    EXPECT_EQ((u32)CQVDataCollectClt::SESS_REPORTED, clt.SessionState(unread));
    t += 1;
    Pass();
    EXPECT_EQ(0u, clt.SessionState(unread));
    EXPECT_EQ(0u, clt.GetWork());
}

// Each fault of the server ends the session with result code 3 exactly when the time-out has
// run in the state where it stalled, and a refused reply slice is never acknowledged.
TEST_F(CollectLab, EveryServerFaultEndsInTimeOut)
{
    KV_LAB_REQUIRE();
    struct Case {
        const char* fault;
        u32 uStall;       // state the session waits in
        bool bReplySent;  // the collector sent reply slices that the client must refuse
    } cases[] = {
        {"noack", CQVDataCollectClt::SESS_SENT, false},
        {"silent", CQVDataCollectClt::SESS_ACKED, false},
        {"partial", CQVDataCollectClt::SESS_RECEIVING, true},
        {"badcheck", CQVDataCollectClt::SESS_ACKED, true},
        {"count0", CQVDataCollectClt::SESS_ACKED, true},
        {"count33", CQVDataCollectClt::SESS_ACKED, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        if (proc.Valid())
            proc.Kill();
        StartCollector({"--fault", c.fault, "--action", "4"});
        std::string d = Pattern(4096, 3);
        u32 id = qvDataCollectRequest(this, 4, 0, 0, 5, d.data(), (u32)d.size());
        ASSERT_NE(0u, id);
        ASSERT_TRUE(PassUntil([&] { return clt.SessionState(id) == c.uStall; })) << proc.Output();
        if (c.bReplySent || c.uStall == CQVDataCollectClt::SESS_ACKED) {
            ASSERT_TRUE(PassUntil([&] { return proc.Output().find("request " + std::to_string(id)) !=
                                               std::string::npos; }));
        }
        // Give what the collector sent time to arrive and be judged in this same second.
        for (int i = 0; i < 20; i++)
            Pass();
        EXPECT_EQ(c.uStall, clt.SessionState(id));
        u32 start = t;
        while (!rec.Has(id) && t < start + 20) {
            t++;
            Pass();
        }
        ASSERT_TRUE(rec.Has(id));
        EXPECT_EQ(3u, rec.Get(id).uResult);
        EXPECT_EQ(start + 5, rec.Get(id).uSecond);
        EXPECT_EQ("", Reply(id)) << "a failed session reports an empty reply";
        if (c.uStall == CQVDataCollectClt::SESS_ACKED) {
            EXPECT_EQ(std::string::npos, proc.Output().find("client-ack " + std::to_string(id))) << proc.Output();
        }
    }
}

// A session stalled at the head of the list holds back no later request.
TEST_F(CollectLab, AStalledSessionHoldsBackNoOther)
{
    StartCollector({"--fault", "partial", "--action", "1"});
    std::string d = Pattern(2048, 5);
    u32 stuck = qvDataCollectRequest(this, 1, 0, 0, 30, d.data(), 2048);
    ASSERT_TRUE(PassUntil([&] { return clt.SessionState(stuck) == CQVDataCollectClt::SESS_RECEIVING; }));
    u32 next = qvDataCollectRequest(this, 2, 0, 0, 30, d.data(), 2048);
    ASSERT_TRUE(PassUntil([&] { return rec.Has(next); })) << proc.Output();
    EXPECT_EQ(d, Reply(next));
    EXPECT_EQ((u32)CQVDataCollectClt::SESS_RECEIVING, clt.SessionState(stuck));
}

// With no server named (the default) nothing is ever sent: no socket opens, and the request
// ends with result 3 when its time-out has run.
TEST_F(CollectLab, NothingIsSentWithoutAServer)
{
    std::string d = Pattern(100, 9);
    u32 id = qvDataCollectRequest(this, 0, 0, 0, 4, d.data(), 100);
    ASSERT_NE(0u, id);
    u32 start = t;
    for (int i = 0; i < 10 && !rec.Has(id); i++) {
        Pass();
        t++;
    }
    ASSERT_TRUE(rec.Has(id));
    EXPECT_EQ(start + 4, rec.Get(id).uSecond);
    EXPECT_EQ(3u, rec.Get(id).uResult);
    EXPECT_EQ(0u, clt.SocketOpen());
    // A pattern with a conversion other than one "%u" is refused.
    EXPECT_EQ(0u, clt.SetServer("col%s"));
    EXPECT_EQ(0u, clt.SetServer("%u%u"));
    EXPECT_EQ(1u, clt.SetServer("col%u.invalid"));
}

// Sixteen sessions at most: a 17th request takes the place of the queued request of its
// action with the lowest rank, or is refused; disabled or oversized requests are refused.
TEST(Collect, SeventeenthRequestReusesAQueuedOneOrFails)
{
    CQVDataCollectClt clt;
    int ctx = 0;
    ASSERT_EQ(1u, clt.Initialize(&ctx));
    std::vector<u32> ids;
    for (u32 i = 0; i < 16; i++)
        ids.push_back(qvDataCollectRequest(&ctx, 1, 0, 10 + i, 0, "x", 1));
    EXPECT_EQ(16u, clt.SessionCount());
    EXPECT_EQ(0u, qvDataCollectRequest(&ctx, 2, 0, 0, 0, "y", 1));
    u32 id = qvDataCollectRequest(&ctx, 1, 0, 5, 0, "z", 1);
    ASSERT_NE(0u, id);
    EXPECT_EQ(16u, clt.SessionCount());
    EXPECT_EQ(0u, clt.SessionState(ids[0])) << "the lowest rank gave way";
    EXPECT_EQ(1u, clt.SessionState(ids[1]));
    EXPECT_EQ(1u, clt.SessionState(id));
    EXPECT_EQ(0u, qvDataCollectRequest(&ctx, 1, 0, 0, 0, nullptr, 0x4001));
    EXPECT_EQ(&clt, qvDataCollectEnable(&ctx, 0));
    EXPECT_EQ(0u, qvDataCollectRequest(&ctx, 1, 0, 99, 0, "x", 1));
    EXPECT_EQ(0u, qvDataCollectSetProc(&ctx, 6, nullptr));
    clt.Clean();
    EXPECT_EQ(nullptr, qvDataCollectEnable(&ctx, 1)) << "Clean leaves the registry";
    EXPECT_EQ(0u, qvDataCollectRequest(&ctx, 1, 0, 0, 0, "x", 1));
}

// The test plays the server on all eight ports to learn the client's port and session, then
// sends hostile datagrams: nothing crashes, nothing outside the host's sessions is created,
// malformed replies are refused, and a well-formed reply still completes the session intact.
class FakeServer {
public:
    FakeServer(const kvlab::Host& h) : host(h)
    {
        for (int i = 0; i < 8; i++)
            fd[i] = kvlab::UdpOpen(h.ns, h.ip4, (uint16_t)(QV_COLLECT_PORT + i));
    }
    ~FakeServer()
    {
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
    // One datagram from the client, with the port index it came to.
    bool Recv(std::string* d, int* port, uint16_t* from)
    {
        pollfd p[8];
        for (int i = 0; i < 8; i++)
            p[i] = {fd[i], POLLIN, 0};
        if (poll(p, 8, 0) <= 0)
            return false;
        for (int i = 0; i < 8; i++)
            if (p[i].revents & POLLIN) {
                std::string a;
                *port = i;
                return kvlab::UdpRecv(fd[i], 0, d, &a, from);
            }
        return false;
    }
    void Send(int port, const std::string& to, uint16_t toPort, const std::string& d)
    {
        kvlab::UdpSend(fd[port], to, toPort, d);
    }
    int fd[8];
    kvlab::Host host;
};

std::string Head(u8 action, u8 flags, u8 result, u32 id, u8 index, u8 count, u32 check)
{
    std::string h(24, '\0');
    h[0] = (char)action;
    h[1] = (char)flags;
    h[3] = (char)result;
    for (int i = 0; i < 4; i++)
        h[4 + i] = (char)(id >> (24 - 8 * i));
    h[8] = (char)index;
    h[9] = (char)count;
    for (int i = 0; i < 4; i++)
        h[12 + i] = (char)(check >> (24 - 8 * i));
    return h;
}

std::string Slice(u8 action, u32 id, u32 r, u8 index, u8 count, const std::string& pay)
{
    return Head(action, 0, 0, id, index, count, qvCollectCheck((const u8*)pay.data(), (u32)pay.size(), id, r)) +
           pay;
}

std::string Ack(u8 action, u32 id, u32 mask)
{
    std::string h = Head(action, 1, 0, id, 0, 0, 0);
    for (int i = 0; i < 4; i++)
        h[8 + i] = (char)(mask >> (24 - 8 * i));
    return h;
}

u32 Id(const std::string& d)
{
    return ((u32)(u8)d[4] << 24) | ((u32)(u8)d[5] << 16) | ((u32)(u8)d[6] << 8) | (u8)d[7];
}

TEST_F(CollectLab, HostileDatagramsAreRefusedAndAGoodReplyStillCompletes)
{
    FakeServer srv(col);
    ASSERT_EQ(1u, clt.SetServer(col.ip4.c_str()));
    u32 id = qvDataCollectRequest(this, 3, 0, 0, 30, "ping", 4);
    std::string d;
    int port = -1;
    uint16_t cport = 0;
    ASSERT_TRUE(PassUntil([&] { return srv.Recv(&d, &port, &cport); }));
    ASSERT_EQ(28u, d.size());
    ASSERT_EQ(id, Id(d));
    const u32 r = (u32)port;
    const std::string cip = cli.ip4;
    // The request's own check value, as the server sees it.
    EXPECT_EQ(Slice(3, id, r, 0, 1, "ping"), d);
    srv.Send(port, cip, cport, Ack(3, id, 1));
    ASSERT_TRUE(PassUntil([&] { return clt.SessionState(id) == CQVDataCollectClt::SESS_ACKED; }));

    // Each of these, if accepted, would start (or finish) the reply; the session must stay
    // waiting for its first good slice.
    std::string k1(1024, 'a');
    std::string wrongCheck = Slice(3, id, r, 0, 1, std::string(600, 'c'));
    wrongCheck[15] ^= 1;
    struct Bad {
        const char* what;
        int port;
        std::string d;
    } bads[] = {
        {"count 0 with a payload", port, Slice(3, id, r, 0, 0, "payload")},
        {"count 0 at index 1", port, Slice(3, id, r, 1, 0, "")},
        {"more slices than the mask holds", port, Slice(3, id, r, 0, 33, k1)},
        {"index past the count", port, Slice(3, id, r, 2, 2, k1)},
        {"a non-last slice not whole", port, Slice(3, id, r, 0, 2, "short")},
        {"more than a slice of payload", port, Slice(3, id, r, 0, 1, std::string(1500, 'b'))},
        {"wrong check value", port, wrongCheck},
        {"no such session", port, Slice(3, id + 1, r, 0, 1, "other")},
        {"from another port", (port + 1) % 8, Slice(3, id, r, 0, 1, "pong")},
        {"shorter than a header", port, Slice(3, id, r, 0, 1, "").substr(0, 23)},
    };
    for (const Bad& b : bads) {
        srv.Send(b.port, cip, cport, b.d);
        for (int i = 0; i < 10; i++)
            Pass();
        EXPECT_EQ((u32)CQVDataCollectClt::SESS_ACKED, clt.SessionState(id)) << b.what;
    }
    std::mt19937 rng(34);
    std::vector<std::string> bad;
    for (int i = 0; i < 3000; i++) {
        std::string g(rng() % 1100, '\0');
        for (char& c : g)
            c = (char)rng();
        if (g.size() >= 8 && i % 2)
            for (int b = 0; b < 4; b++)
                g[4 + b] = (char)(id >> (24 - 8 * b));
        if (g.size() > 9 && i % 3 == 0)
            g[9] = (char)(rng() % 40);  // counts around the limits
        bad.push_back(g);
    }
    for (const std::string& b : bad) {
        srv.Send(port, cip, cport, b);
        if ((&b - &bad[0]) % 200 == 0)
            Pass();
    }
    // The same well-formed reply from the wrong port is not the server.
    srv.Send((port + 1) % 8, cip, cport, Slice(3, id, r, 0, 1, "pong"));
    for (int i = 0; i < 30; i++)
        Pass();
    // Random garbage may by chance look like a first reply slice of this session (the check
    // value covers few bytes); whatever it started, it never finished the session.
    EXPECT_FALSE(rec.Has(id));
    EXPECT_EQ(1u, clt.SessionCount());
    u32 st = clt.SessionState(id);
    ASSERT_TRUE(st == CQVDataCollectClt::SESS_ACKED || st == CQVDataCollectClt::SESS_RECEIVING) << st;
    if (st == CQVDataCollectClt::SESS_ACKED) {
        srv.Send(port, cip, cport, Slice(3, id, r, 0, 1, "pong"));
        ASSERT_TRUE(PassUntil([&] { return rec.Has(id); }));
        EXPECT_EQ("pong", Reply(id));
    }
    // The acknowledgement of the reply reached the server.
    bool acked = false;
    while (srv.Recv(&d, &port, &cport))
        acked |= d.size() == 24 && (d[1] & 1) && Id(d) == id;
    EXPECT_TRUE(st != CQVDataCollectClt::SESS_ACKED || acked);
}

// Every trace line of an exchange, byte for byte (the trace file lives in /var: a child with a
// private /var runs the exchange).
TEST_F(CollectLab, TracesOfAnExchange)
{
    kvlab::RunOptions opt;
    opt.tmpfs = {"/var"};
    opt.ns = cli.ns;
    kvlab::Host colHost = col;
    const std::string cip = cli.ip4;
    // Made here: the child's private /var hides the namespaces' names.
    FakeServer srv(col);
    kvlab::Process child = kvlab::RunChild(opt, [colHost, cip, &srv]() {
        qvPrintfEnable(1);
        int ctx = 0;
        CQVDataCollectClt c;
        if (!c.Initialize(&ctx) || !c.SetServer(colHost.ip4.c_str()))
            return 2;
        u32 id = c.PutRequest(2, 0, 0, 30, std::string(2000, 'q').data(), 2000);
        std::string d;
        int port = -1;
        uint16_t cport = 0;
        auto recvAll = [&](u32 n) {
            for (int i = 0; i < 400 && n; i++) {
                if (srv.Recv(&d, &port, &cport))
                    n--;
                else
                    usleep(5000);
            }
            return n == 0;
        };
        auto passUntil = [&](u32 state) {
            for (int i = 0; i < 400 && c.SessionState(id) != state; i++) {
                c.SecondProc(11);
                usleep(5000);
            }
            return c.SessionState(id) == state;
        };
        c.SecondProc(10);
        if (!recvAll(2))
            return 3;
        c.SecondProc(11);  // no acknowledgement yet: both slices again
        if (!recvAll(2))
            return 4;
        srv.Send(port, cip, cport, Ack(2, id, 3));
        if (!passUntil(CQVDataCollectClt::SESS_ACKED))
            return 5;
        srv.Send(port, cip, cport, Slice(2, id, (u32)port, 1, 2, std::string(976, 's')));
        srv.Send(port, cip, cport, Slice(2, id, (u32)port, 0, 2, std::string(1024, 'r')));
        if (!passUntil(CQVDataCollectClt::SESS_REPORTED))
            return 6;
        char buf[4096];
        u32 n = sizeof(buf), a = 0;
        if (!c.GetReply(id, &a, buf, &n) || n != 2000)
            return 7;
        std::ifstream f("/var/quarlin.log", std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        printf("ID %u\n%s", id, ss.str().c_str());
        return 0;
    });
    int code = -1;
    ASSERT_TRUE(child.Wait(30000, &code));
    ASSERT_EQ(0, code) << child.Output();
    std::string out = child.Output();
    u32 id = (u32)strtoul(out.c_str() + out.find("ID ") + 3, nullptr, 10);
    const std::string sid = std::to_string(id);
    for (const std::string& line : {
             std::string("CQVDataCollectClt::PutRequest: uAction=2, uSize=2000"),
             std::string("CollectClt::ResoluteProc: success, uInterval=0"),
             "CollectClt::SendProc: PutRequest, uSessID=" + sid + ", uAction=2, uSliceMask=0x0, uSize=2000",
             "CollectClt::SendProc: SendRequest, uSessID=" + sid + ", uAction=2, uSliceMask=0x0, uSize=2000",
             "CollectClt::ReceiveProc: FinishRequest, uSessID=" + sid + ", uAction=2, uSize=2000",
             "CollectClt::ReceiveProc: FinishReply, uSessID=" + sid + ", uAction=2, uSize=2000",
             std::string("CQVDataCollectClt::GetReply: uAction=2, uSize=2000"),
         })
        EXPECT_NE(std::string::npos, out.find(": " + line + "\r\n")) << line << "\n" << out;
}

// The node drives its client each second: a host reaches it by the node's context, and a
// 16 KB record comes back intact through the test collector.
TEST_F(CollectLab, TheNodeCarriesARecordToTheCollector)
{
    StartCollector();
    clt.Clean();
    int ctx = 0;
    NullLower lower;
    TestOwner owner;
    CQVNode* node = new CQVNode();
    node->GetSocket()->SetLower(&lower);
    QV_CFG_S c = SmallCfg();
    ASSERT_EQ(1u, node->Initialize(&ctx, &owner, &c));
    CQVNodeTestProbe probe(*node);
    probe.ManualTime();
    ASSERT_EQ(1u, qvDataCollectSetServer(&ctx, col.ip4.c_str()));
    ASSERT_EQ(1u, qvDataCollectSetProc(&ctx, 5, &rec));
    std::string d = Pattern(16384, 77);
    u32 id = qvDataCollectRequest(&ctx, 5, 0, 0, 3600, d.data(), 16384);
    ASSERT_NE(0u, id);
    ASSERT_TRUE(kvlab::WaitUntil([&] { probe.RaiseSecond(); return rec.Has(id); }, 20000)) << proc.Output();
    EXPECT_EQ(0u, rec.Get(id).uResult);
    EXPECT_EQ(&ctx, rec.contexts.back());
    std::string back(16384, '\0');
    u32 n = 16384, a = 0;
    ASSERT_EQ(1u, qvDataCollectReply(&ctx, id, &a, &back[0], &n));
    EXPECT_EQ(5u, a);
    EXPECT_TRUE(back == d);
    node->Delete();
    EXPECT_EQ(0u, qvDataCollectRequest(&ctx, 1, 0, 0, 0, "x", 1)) << "the node's client left the registry";
}

}  // namespace
