// Two socket layers over an in-memory lossy datagram wire, round after round: both ends open
// at once, a side takes the peer's incoming socket prepared and binds it or moves it into its
// own socket, a side moves to a new address in the middle of a stream (so the other adopts the
// incoming socket from there), and either end or both start the handshake again with a new
// cookie while messages flow. Every message is numbered: each arrives at the receiving owner
// exactly once and in order within its priority, and each is acknowledged to its sender once.
#include "kvSocketFakes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

class Wire;

// One side's carrier: its peer table, and sends from its current address into the wire.
class StressLower : public FakePeerTable {
public:
    StressLower(Wire* w, int side) : m_w(w), m_side(side) {}
    u32 Initialize(void*, const u32*) override { return 1; }
    void Clean() override
    {
        std::lock_guard<std::mutex> lk(mu);
        sockOf.clear();
        addrOf.clear();
    }
    s32 Send(u32 h, const QV_BUF_S& buf, u32 uCnnt, u32, u32* used) override;
    s32 SendDirect(const QV_ADDR_S&, const QV_BUF_S&, u32) override { return -1; }
    u32 Ctrl(u32, u32, u32) override { return 1; }
    u32 GetPeerCnntAddr(u32, u32*, u32) override { return 0; }
    u32 SetMainSpeed(u32, u32) override { return 1; }
    u32 SetSelfPeer(const char*) override { return 1; }
    u32 GetTryTimeout() override { return 6; }
    u32 SetLoopSpeed(u32) override { return 1; }

private:
    Wire* m_w;
    int m_side;
};

// Carries datagrams to whichever side holds the destination address now, on its own thread,
// dropping a share of them; a datagram for an address nobody holds is lost.
class Wire {
public:
    CQVSocket* sock[2] = {nullptr, nullptr};
    StressLower* low[2] = {nullptr, nullptr};

    Wire() : m_th([this] { Run(); }) {}
    ~Wire() { Stop(); }
    void Stop()
    {
        {
            std::lock_guard<std::mutex> lk(m_mu);
            m_stop = true;
        }
        m_cv.notify_all();
        if (m_th.joinable()) m_th.join();
    }
    void SetAddr(int side, const QV_ADDR_S& a)
    {
        std::lock_guard<std::mutex> lk(m_mu);
        m_addr[side] = a;
    }
    QV_ADDR_S GetAddr(int side)
    {
        std::lock_guard<std::mutex> lk(m_mu);
        return m_addr[side];
    }
    void SetLoss(u32 pct, u32 seed)
    {
        std::lock_guard<std::mutex> lk(m_mu);
        m_loss = pct;
        m_rng.seed(seed);
    }
    void Post(int from, const QV_ADDR_S& dst, const u8* p, u32 n)
    {
        std::lock_guard<std::mutex> lk(m_mu);
        m_q.push_back({from, m_addr[from], dst, std::vector<u8>(p, p + n)});
        m_cv.notify_one();
    }
    // Waits until every datagram posted so far was delivered or dropped.
    bool Drain()
    {
        return WaitFor([&] {
            std::lock_guard<std::mutex> lk(m_mu);
            return m_q.empty() && !m_busy;
        }, 20000);
    }

private:
    struct Item {
        int from;
        QV_ADDR_S src, dst;
        std::vector<u8> b;
    };
    void Run()
    {
        for (;;) {
            Item it;
            int to = -1;
            {
                std::unique_lock<std::mutex> lk(m_mu);
                m_busy = false;
                m_cv.wait(lk, [&] { return m_stop || !m_q.empty(); });
                if (m_stop) return;
                it = std::move(m_q.front());
                m_q.pop_front();
                if (m_loss && m_rng() % 100 < m_loss) continue;
                for (int s = 0; s < 2; s++)
                    if (s != it.from && Key(m_addr[s]) == Key(it.dst)) to = s;
                if (to < 0) continue;
                m_busy = true;
            }
            u32 sid = 0;
            low[to]->Search(it.src, sid);
            std::vector<u8> d(64 + it.b.size());
            std::memcpy(d.data() + 64, it.b.data(), it.b.size());
            QV_BUF_S buf{d.data(), 64, (u32)d.size(), (u32)it.b.size(), 0};
            sock[to]->SockEventData(it.src, buf, sid, 0, 0);
        }
    }
    std::mutex m_mu;
    std::condition_variable m_cv;
    std::deque<Item> m_q;
    QV_ADDR_S m_addr[2]{};
    u32 m_loss = 0;
    std::mt19937 m_rng{1};
    bool m_stop = false;
    bool m_busy = false;
    std::thread m_th;
};

s32 StressLower::Send(u32 h, const QV_BUF_S& buf, u32 uCnnt, u32, u32* used)
{
    if (used) *used = uCnnt;
    QV_ADDR_S dst;
    if (!GetPeerAddr(h, &dst)) return -1;
    m_w->Post(m_side, dst, buf.buf + buf.uOffset, buf.uLen);
    return (s32)buf.uLen;
}

const u32 kPrios = 4;

// Message seq of a priority in a round: its number in front, a length of one to three blocks.
std::string Numbered(u32 round, u32 prio, u32 seq)
{
    char head[48];
    snprintf(head, sizeof(head), "R%uP%uS%u:", round, prio, seq);
    std::string s = head;
    u32 len = 16 + (round * 389 + prio * 211 + seq * 733) % 2600;
    while (s.size() < len) s.push_back((char)('a' + (round + seq * 7 + prio * 3 + s.size()) % 26));
    return s;
}

// The node's part of one side. An incoming socket is accepted in prepare-connect; when it
// connects it is bound, or moved into the own socket when there is one. Messages on an
// unbound socket are refused, as the node does. The private value of this round's bound
// socket is (round + 1) << 16, 0xFFFF in the low half while unbound.
class Side : public IQVSocketOwner {
public:
    CQVSocket sock;
    StressLower low;
    std::recursive_mutex mu;
    u32 round = 0;
    bool open = false;
    bool accept = true;
    bool encrypt = false;   // some messages go encrypted
    u32 sid = 0;
    u32 sentUpTo[kPrios] = {};   // messages queued so far per priority
    u32 nextSeq[kPrios] = {};    // message expected next per priority
    u32 recvOk = 0, recvBad = 0, refused = 0;
    std::map<u32, u32> acks;     // handle -> acknowledgements
    std::string story;

    Side(Wire* w, int side) : low(w, side)
    {
        w->sock[side] = &sock;
        w->low[side] = &low;
        sock.SetLower(&low);
        sock.Attach(this);
    }
    ~Side() { sock.Clean(); }
    void Start(const char* name)
    {
        CQVSocket::CFG_S cfg;
        std::memset(&cfg, 0, sizeof(cfg));
        for (u32 i = 0; i < kPrios; i++) {
            cfg.uSendQue[i] = 16;
            cfg.uRecvQue[i] = 20;
        }
        sock.SetConfig(cfg);
        ASSERT_EQ(1u, sock.Initialize(nullptr));
        ASSERT_EQ(1u, sock.SetName(name));
    }
    u32 Bound() const { return (round + 1) << 16; }
    u32 Unbound() const { return Bound() | 0xFFFF; }
    void Note(const std::string& s) { story += s + " "; }

    void Begin(u32 r, bool acc, bool enc)
    {
        std::lock_guard<std::recursive_mutex> lk(mu);
        round = r;
        open = true;
        accept = acc;
        encrypt = enc;
        sid = 0;
        for (u32 i = 0; i < kPrios; i++) sentUpTo[i] = nextSeq[i] = 0;
        recvOk = recvBad = refused = 0;
        acks.clear();
        story.clear();
    }
    void Open(const QV_ADDR_S& peer)
    {
        std::lock_guard<std::recursive_mutex> lk(mu);
        if (sid) return;
        QV_ADDR_S a = peer;
        sid = sock.Add(&a, 0, Bound(), 0);
        Note("open:" + std::to_string(sid));
    }
    u32 Sid()
    {
        std::lock_guard<std::recursive_mutex> lk(mu);
        return sid;
    }
    // Queues messages up to n per priority as far as the rings take them; true when all are in.
    bool SendUpTo(u32 n)
    {
        std::lock_guard<std::recursive_mutex> lk(mu);
        if (!sid) return false;
        for (u32 prio = 0; prio < kPrios; prio++)
            while (sentUpTo[prio] < n) {
                u32 seq = sentUpTo[prio];
                std::string m = Numbered(round, prio, seq);
                QV_SK_BUF_S b;
                std::memset(&b, 0, sizeof(b));
                b.uHandle = (round << 12) | (prio << 8) | seq;
                b.uObject = 5;
                b.uMethod = 2;
                b.uPrio = prio;
                b.uSize = (u32)m.size();
                b.lpData = (u8*)m.data();
                if (sock.Send(sid, b, (encrypt && seq % 3 == 1) ? QV_SOCK_SEND_ENCRYPT : 0) <= 0) break;
                sentUpTo[prio]++;
            }
        for (u32 prio = 0; prio < kPrios; prio++)
            if (sentUpTo[prio] < n) return false;
        return true;
    }
    u32 Received()
    {
        std::lock_guard<std::recursive_mutex> lk(mu);
        return recvOk;
    }
    u32 Acked()
    {
        std::lock_guard<std::recursive_mutex> lk(mu);
        return (u32)acks.size();
    }
    // Deletes this round's socket; nothing more is accepted.
    void End()
    {
        std::lock_guard<std::recursive_mutex> lk(mu);
        open = false;
        if (sid) sock.Delete(sid);
        sid = 0;
    }
    std::string Result()
    {
        std::lock_guard<std::recursive_mutex> lk(mu);
        u32 twice = 0;
        for (auto& kv : acks)
            if (kv.second != 1) twice++;
        char line[160];
        snprintf(line, sizeof(line), "acked=%zu twice=%u recv=%u bad=%u refused=%u next=%u,%u,%u,%u | ",
                 acks.size(), twice, recvOk, recvBad, refused, nextSeq[0], nextSeq[1], nextSeq[2], nextSeq[3]);
        return line + story;
    }
    u32 Twice()
    {
        std::lock_guard<std::recursive_mutex> lk(mu);
        u32 twice = 0;
        for (auto& kv : acks)
            if (kv.second != 1) twice++;
        return twice;
    }

    u32 SocketProc(u32 e, u32 v1, u32, u32, u32 v4, u32 param, u32, u32 s) override
    {
        std::lock_guard<std::recursive_mutex> lk(mu);
        const bool mine = open && (param >> 16) == round + 1;
        if (e == QV_SOCK_EVENT_NEW) {
            if (!open || !accept) return 0;
            // What the pending source brought along is looked at and passed over, as the
            // node's look-ahead does; it comes again once the socket is connected.
            std::vector<u8> tmp(4096);
            for (int k = 0; k < 64; k++) {
                QV_SK_BUF_S b = RecvReq(tmp.data(), (u32)tmp.size(), 4);
                if (sock.NewBufGet(param, b) < 0) break;
            }
            QV_ADDR_S a{};
            u32 n = sock.Add(&a, param, Unbound(), 1);
            Note("accept:" + std::to_string(n));
            if (n && n == sid) sid = 0;   // the own socket taken as the incoming one: bound at connect
            return n ? 1 : 0;
        }
        if (e == QV_SOCK_EVENT_CONNECT && mine && (param & 0xFFFF)) {
            if (sid && sid != s) {
                sock.Move(sid, s);
                Note("move:" + std::to_string(s) + ">" + std::to_string(sid));
            } else {
                sid = s;
                Note("bind:" + std::to_string(s));
            }
            sock.SetPeerParam(sid, Bound());
            return 1;
        }
        if (e == QV_SOCK_EVENT_ACKED && mine) {
            acks[v4]++;
            return 1;
        }
        if (e == QV_SOCK_EVENT_RECV) {
            if (!mine || (param & 0xFFFF)) {
                refused++;
                return 0;
            }
            std::vector<u8> buf(8192);
            QV_SK_BUF_S b = RecvReq(buf.data(), (u32)buf.size(), v1);
            s32 n = sock.Receive(s, b, 0);
            if (n > 0 && v1 < kPrios) {
                std::string m((char*)buf.data(), n);
                if (m == Numbered(round, v1, nextSeq[v1])) {
                    nextSeq[v1]++;
                    recvOk++;
                } else {
                    recvBad++;
                    Note("bad:" + m.substr(0, 14) + "/want" + std::to_string(nextSeq[v1]));
                }
            }
            return 1;
        }
        return 1;
    }
    void SocketTimer(u32) override {}
    void SocketDrop(u32) override {}
    void SocketSetParam(u32, u32, u32) override {}
    void SocketThreadStatus(u32) override {}
};

QV_ADDR_S RoundAddr(int side, u32 round, u32 move)
{
    return Addr(side ? 0x0A000002 : 0x0A000001, (u16)(1000 + (round % 20000) * 3 + move));
}

// What happens in a round besides the stream both ways.
struct Plan {
    bool bAccepts;     // B does not open, it takes A's incoming socket
    bool bMoves;       // B moves to a new address in the middle of the stream
    bool aReconnects;  // A starts the handshake again in the middle of the stream
    bool bReconnects;  // so does B
    u32 loss;          // percent of datagrams lost
};

Plan PlanOf(u32 r)
{
    Plan p;
    p.bAccepts = r % 5 == 1;
    p.bMoves = r % 3 == 2;
    p.aReconnects = r % 4 == 1 || r % 4 == 3;
    p.bReconnects = r % 4 == 2 || r % 4 == 3;
    static const u32 kLoss[] = {0, 0, 5, 15};
    p.loss = kLoss[(r / 7) % 4];
    return p;
}

// Messages per priority and direction in each round: the first half goes out right after the
// open, the second after the round's handshake restarts and moves.
const u32 kPerPrio = 4;
const u32 kRoundMsgs = kPerPrio * kPrios;

TEST(SocketStress, EveryNumberedMessageArrivesOnceInOrderAcrossHandshakesAndAdoptions)
{
    const char* env = getenv("KV_STRESS_ROUNDS");
    const u32 rounds = env ? (u32)atoi(env) : 2000;
    Wire wire;
    Side a(&wire, 0), b(&wire, 1);
    // The wire's thread stops before the sides go.
    struct StopWire {
        Wire& w;
        ~StopWire() { w.Stop(); }
    } stopWire{wire};
    a.Start("alpha");
    b.Start("beta");
    // The layers' timers (handshake and block resends) run many times faster than the clock,
    // driven through their timer passes, so that thousands of rounds fit in a short run.
    std::atomic<bool> stop{false};
    std::thread drive([&] {
        while (!stop) {
            a.sock.TimerPass();
            b.sock.TimerPass();
            std::this_thread::sleep_for(std::chrono::microseconds(250));
        }
    });
    struct Join {
        std::atomic<bool>& stop;
        std::thread& t;
        ~Join()
        {
            stop = true;
            t.join();
        }
    } join{stop, drive};
    const char* first = getenv("KV_STRESS_FIRST");
    u32 lost = 0;
    for (u32 r = first ? (u32)atoi(first) : 0; r < rounds && lost < 3; r++) {
        Plan p = PlanOf(r);
        wire.SetLoss(0, r);
        QV_ADDR_S aAddr = RoundAddr(0, r, 0), bAddr = RoundAddr(1, r, 0);
        wire.SetAddr(0, aAddr);
        wire.SetAddr(1, bAddr);
        // The key exchange's own time-out runs on the clock (a lost or crossed exchange waits
        // for it): encrypted messages only in some rounds without loss.
        const bool enc = p.loss == 0 && r % 8 == 0;
        a.Begin(r, true, enc);
        b.Begin(r, p.bAccepts, enc);
        wire.SetLoss(p.loss, r);
        // Both open at the same moment (B only accepts in some rounds).
        a.Open(bAddr);
        if (!p.bAccepts) b.Open(aAddr);
        bool ok = WaitFor([&] { return a.Sid() && b.Sid(); }, 20000);
        ok = ok && WaitFor([&] {
            bool x = a.SendUpTo(kPerPrio / 2);
            bool y = b.SendUpTo(kPerPrio / 2);
            return x && y;
        }, 20000);
        // Some of it is under way when the handshakes start again and B moves.
        ok = ok && WaitFor([&] { return a.Received() + b.Received() >= 2; }, 20000);
        if (p.bMoves) wire.SetAddr(1, RoundAddr(1, r, 1));
        if (p.aReconnects) a.sock.Reconnect(a.Sid());
        if (p.bReconnects) b.sock.Reconnect(b.Sid());
        ok = ok && WaitFor([&] {
            bool x = a.SendUpTo(kPerPrio);
            bool y = b.SendUpTo(kPerPrio);
            return x && y;
        }, 20000);
        ok = ok && WaitFor([&] {
            return a.Received() == kRoundMsgs && b.Received() == kRoundMsgs && a.Acked() == kRoundMsgs &&
                   b.Acked() == kRoundMsgs;
        }, 20000);
        // Nothing more may come: no message twice, no acknowledgement twice.
        wire.SetLoss(0, r);
        ok = ok && wire.Drain();
        std::string ra = a.Result(), rb = b.Result();
        bool clean = ok && a.Received() == kRoundMsgs && b.Received() == kRoundMsgs && !a.Twice() && !b.Twice() &&
                     ra.find("bad=0 ") != std::string::npos && rb.find("bad=0 ") != std::string::npos;
        if (!clean) {
            lost++;
            ADD_FAILURE() << "round " << r << " (accepts=" << p.bAccepts << " moves=" << p.bMoves
                          << " reconnect a=" << p.aReconnects << " b=" << p.bReconnects << " loss=" << p.loss
                          << ")\nA: " << ra << "\nB: " << rb;
        }
        a.End();
        b.End();
        ASSERT_TRUE(wire.Drain());
    }
    EXPECT_EQ(0u, lost);
}

}  // namespace
