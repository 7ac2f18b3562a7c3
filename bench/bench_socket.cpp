// Peer socket throughput between two instances in two network namespaces joined by a veth
// pair, beside raw UDP datagrams and a plain TCP stream on the same pair. Prints figures and
// ratios; run as root: bench_socket [stream|echo] [--runs N] (one part of the figures, or both;
// each stream figure is the median of N runs, 3 by default)
//
// Modes used internally (each instance runs in its own process inside its namespace):
//   bench_socket sock-recv <peerId> <selfId> <count>          socket layer, receiving side
//   bench_socket sock-send <peerId> <selfId> <count> <size> <encrypt>
//   bench_socket udp-recv <count> <way> | udp-send <addr> <count> <size> <way>
//     way: 0 one sendto / recv per datagram, 1 sendmmsg / recvmmsg, 2 UDP GSO / recvmmsg
//   bench_socket tcp-recv <bytes> | tcp-send <addr> <bytes> <size>
//   bench_socket sock-echo <peerId> <selfId> <encrypt> | sock-ping <peerId> <selfId> <count> <encrypt>
//   bench_socket udp-echo | udp-ping <addr> <count>      64-byte round trips, one at a time
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kvBenchPair.h"
#include "qvSockDriv.h"
#include "qvSocket.h"
#include "qvTimer.h"
#include "qvLog.h"

namespace {

const char* kAddrA = "10.231.0.1";
const char* kAddrB = "10.231.0.2";
const u16 kPort = 17100;

using kvbench::Now;
using kvbench::Until;

// ---------------------------------------------------------------------------------------
// Socket layer instances

class Owner : public IQVSocketOwner {
public:
    CQVSocket* sock = nullptr;
    std::atomic<u32> connects{0}, acked{0}, msgs{0};
    u32 echo = 0;   // 1 plain, 2 encrypted: every message received is sent back
    std::atomic<u64> bytes{0};
    double first = 0, last = 0;
    std::vector<u8> buf = std::vector<u8>(70000);
    std::mutex mu;
    std::condition_variable cv;

    // Waits until an acknowledgement frees room in the send ring (or 2 ms pass).
    void AckWait(u32 seen)
    {
        std::unique_lock<std::mutex> lk(mu);
        cv.wait_for(lk, std::chrono::milliseconds(2), [&] { return acked.load() != seen; });
    }

    u32 SocketProc(u32 e, u32 v1, u32, u32, u32, u32, u32, u32 sid) override
    {
        if (e == QV_SOCK_EVENT_CONNECT) connects++;
        if (e == QV_SOCK_EVENT_ACKED) {
            std::lock_guard<std::mutex> lk(mu);
            acked++;
            cv.notify_one();
        }
        if (e == QV_SOCK_EVENT_RECV) {
            for (;;) {
                QV_SK_BUF_S b;
                std::memset(&b, 0, sizeof(b));
                b.uMethod = 0xFFFF;
                b.uPrio = v1;
                b.lpData = buf.data();
                b.uSize = (u32)buf.size();
                s32 n = sock->Receive(sid, b, 0);
                if (n <= 0) break;
                if (echo) {
                    // Straight back, from the event's own thread.
                    b.uPrio = 1;
                    b.uSize = (u32)n;
                    b.uMethod = 1;
                    sock->Send(sid, b, echo == 2 ? QV_SOCK_SEND_ENCRYPT : 0);
                }
                std::lock_guard<std::mutex> lk(mu);
                if (!msgs) first = Now();
                last = Now();
                msgs++;
                bytes += (u32)n;
                cv.notify_one();
            }
        }
        return 1;
    }
    void SocketTimer(u32) override {}
    void SocketDrop(u32) override {}
    void SocketSetParam(u32, u32, u32) override {}
    void SocketThreadStatus(u32) override {}
};

// Starts an instance, finds the peer on the LAN and connects to it. 0 on failure.
u32 SockStart(CQVSocket& sock, Owner& own, const char* self, const char* peerId)
{
    if (getenv("KV_TRACE")) qvPrintfEnable(1);
    own.sock = &sock;
    sock.Attach(&own);
    CQVSocket::CFG_S cfg;
    std::memset(&cfg, 0, sizeof(cfg));
    cfg.uTableSize = 8;
    for (u32 i = 0; i < 4; i++) {
        cfg.uSendQue[i] = 256;
        cfg.uRecvQue[i] = 320;
        cfg.uInitWnd[i] = 4;
    }
    sock.SetConfig(cfg);
    if (!sock.Initialize(nullptr)) return 0;
    sock.SetName(self);
    auto* lan = static_cast<IQVSocketLANPriv*>(sock.GetSocketPrivate(3));
    if (!lan || !lan->Enable(1, 0, self, "kvbench")) return 0;
    QV_ADDR_S peer;
    std::memset(&peer, 0, sizeof(peer));
    if (!Until([&] {
            lan->ScanLaunch(0);
            usleep(100 * 1000);
            QV_SKT_LAN_PEER_S res[8];
            u32 n = lan->ScanGetResult(res, 8);
            for (u32 i = 0; i < n; i++)
                if (!std::strcmp(res[i].szPeerID, peerId)) {
                    peer = res[i].Addr;
                    return true;
                }
            return false;
        }, 10))
        return 0;
    u32 sid = sock.Add(&peer, 0, 1, 0);
    if (!sid || !Until([&] { return own.connects > 0; }, 15)) return 0;
    return sid;
}

int SockRecv(const char* self, const char* peerId, u32 count)
{
    qvTimerInit(64);
    Owner own;
    CQVSocket sock;
    printf("READY\n");   // the sender may start: both ends look for each other
    fflush(stdout);
    if (!SockStart(sock, own, self, peerId)) {
        fprintf(stderr, "bench_socket: no connection to %s\n", peerId);
        printf("RESULT msgs=0 bytes=0 secs=0\n");
        sock.Clean();
        return 1;
    }
    double lastSeen = Now();
    u32 seen = 0;
    while (own.msgs < count && Now() - lastSeen < 5) {
        if (own.msgs != seen) {
            seen = own.msgs;
            lastSeen = Now();
        }
        usleep(2000);
    }
    printf("RESULT msgs=%u bytes=%llu secs=%.6f\n", own.msgs.load(), (unsigned long long)own.bytes.load(),
           own.last - own.first);
    fflush(stdout);
    usleep(500 * 1000);
    sock.Clean();
    qvTimerClean();
    return 0;
}

int SockSend(const char* self, const char* peerId, u32 count, u32 size, u32 enc)
{
    qvTimerInit(64);
    Owner own;
    CQVSocket sock;
    u32 sid = SockStart(sock, own, self, peerId);
    if (!sid) {
        sock.Clean();
        return 1;
    }
    std::vector<u8> m(size, 'x');
    for (u32 i = 0; i < count; i++) {
        QV_SK_BUF_S b;
        std::memset(&b, 0, sizeof(b));
        b.uHandle = i + 1;
        b.uPrio = 1;
        b.uMethod = 1;
        b.uSize = size;
        b.lpData = m.data();
        double t0 = Now();
        for (;;) {
            u32 seen = own.acked;
            if (sock.Send(sid, b, enc ? QV_SOCK_SEND_ENCRYPT : 0) > 0 || Now() - t0 > 10) break;
            own.AckWait(seen);
        }
    }
    Until([&] { return own.acked >= count; }, 20);
    usleep(500 * 1000);
    sock.Clean();
    qvTimerClean();
    return 0;
}

// Round trips of 64-byte messages: the pinger sends one, waits for it to come back, and so on.
// Prints the median and 90th percentile in us.
int SockEcho(const char* self, const char* peerId, u32 enc)
{
    qvTimerInit(64);
    Owner own;
    own.echo = enc ? 2 : 1;
    CQVSocket sock;
    printf("READY\n");
    fflush(stdout);
    if (!SockStart(sock, own, self, peerId)) {
        sock.Clean();
        return 1;
    }
    double t0 = Now();
    while (Now() - t0 < 30 && own.msgs < 1) usleep(10000);
    u32 seen = 0;
    double lastSeen = Now();
    while (Now() - lastSeen < 3) {
        if (own.msgs != seen) {
            seen = own.msgs;
            lastSeen = Now();
        }
        usleep(10000);
    }
    sock.Clean();
    qvTimerClean();
    return 0;
}

int SockPing(const char* self, const char* peerId, u32 count, u32 enc)
{
    qvTimerInit(64);
    Owner own;
    CQVSocket sock;
    u32 sid = SockStart(sock, own, self, peerId);
    std::vector<double> rtt;
    if (sid) {
        std::vector<u8> m(64, 'p');
        // The first round trips set up the path, the windows and (encrypted) the session key:
        // left out of the figures, and given time. A key request that reaches the peer while
        // its own handshake is still going is dropped there and sent again only once the
        // requester's key slot times out (1.5 s and more), so the first encrypted round
        // trip can take over 2 s.
        for (u32 i = 0; i < count + 20; i++) {
            QV_SK_BUF_S b;
            std::memset(&b, 0, sizeof(b));
            b.uHandle = i + 1;
            b.uPrio = 1;
            b.uMethod = 1;
            b.uSize = (u32)m.size();
            b.lpData = m.data();
            u32 before = own.msgs;
            double t = Now();
            if (sock.Send(sid, b, enc ? QV_SOCK_SEND_ENCRYPT : 0) <= 0) break;
            std::unique_lock<std::mutex> lk(own.mu);
            if (!own.cv.wait_for(lk, std::chrono::seconds(i < 20 ? 10 : 2), [&] { return own.msgs.load() != before; }))
                break;
            if (i >= 20) rtt.push_back((Now() - t) * 1e6);
        }
    }
    std::sort(rtt.begin(), rtt.end());
    double med = rtt.empty() ? 0 : rtt[rtt.size() / 2], p90 = rtt.empty() ? 0 : rtt[rtt.size() * 9 / 10];
    printf("RTT n=%zu med=%.1f p90=%.1f\n", rtt.size(), med, p90);
    fflush(stdout);
    sock.Clean();
    qvTimerClean();
    return 0;
}

// ---------------------------------------------------------------------------------------
// Raw UDP and TCP on the same pair

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

// Datagrams moved per recvmmsg / sendmmsg call, and per GSO super-datagram (the kernel
// takes at most 64 segments and 64 KiB per call).
const u32 kBatch = 64;

int UdpRecv(u32 count, u32 way)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int big = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    bind(fd, (sockaddr*)&a, sizeof(a));
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    printf("READY\n");
    fflush(stdout);
    std::vector<char> buf(kBatch * 2048);
    mmsghdr mh[kBatch];
    iovec iov[kBatch];
    u32 n = 0;
    u64 bytes = 0;
    double first = 0, last = 0;
    while (n < count) {
        int got = 1;
        if (way == 0) {
            ssize_t r = recv(fd, buf.data(), 2048, 0);
            if (r < 0) break;
            mh[0].msg_len = (unsigned)r;
        } else {
            std::memset(mh, 0, sizeof(mh));
            for (u32 i = 0; i < kBatch; i++) {
                iov[i].iov_base = buf.data() + i * 2048;
                iov[i].iov_len = 2048;
                mh[i].msg_hdr.msg_iov = &iov[i];
                mh[i].msg_hdr.msg_iovlen = 1;
            }
            got = recvmmsg(fd, mh, kBatch, MSG_WAITFORONE, nullptr);
            if (got <= 0) break;
        }
        if (!n) first = Now();
        last = Now();
        for (int i = 0; i < got; i++) bytes += mh[i].msg_len;
        n += (u32)got;
    }
    printf("RESULT msgs=%u bytes=%llu secs=%.6f\n", n, (unsigned long long)bytes, last - first);
    close(fd);
    return 0;
}

// Sends as fast as the way allows: the receiver's rate is the ceiling (what it misses is
// dropped at its socket buffer and not counted).
int UdpSend(const char* addr, u32 count, u32 size, u32 way)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int big = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    inet_pton(AF_INET, addr, &a.sin_addr);
    connect(fd, (sockaddr*)&a, sizeof(a));
    std::vector<char> m(kBatch * size, 'u');
    if (way == 2) {
        u32 gso = size;
        if (setsockopt(fd, SOL_UDP, UDP_SEGMENT, &gso, sizeof(gso)) != 0) {
            fprintf(stderr, "bench_socket: UDP GSO refused: %s\n", strerror(errno));
            way = 1;
        }
    }
    u32 per = way == 2 ? (65000 / size < kBatch ? 65000 / size : kBatch) : kBatch;
    mmsghdr mh[kBatch];
    iovec iov[kBatch];
    std::memset(mh, 0, sizeof(mh));
    for (u32 i = 0; i < kBatch; i++) {
        iov[i].iov_base = m.data() + i * size;
        iov[i].iov_len = size;
        mh[i].msg_hdr.msg_iov = &iov[i];
        mh[i].msg_hdr.msg_iovlen = 1;
    }
    u32 i = 0;
    while (i < count) {
        u32 k = count - i < per ? count - i : per;
        int r;
        if (way == 0) {
            r = send(fd, m.data(), size, 0) > 0 ? 1 : -1;
        } else if (way == 1) {
            r = sendmmsg(fd, mh, k, 0);
        } else {
            r = send(fd, m.data(), (size_t)k * size, 0) > 0 ? (int)k : -1;
        }
        if (r > 0) {
            i += (u32)r;
        } else if (errno == EAGAIN || errno == ENOBUFS) {
            usleep(20);
        } else {
            break;
        }
    }
    close(fd);
    return 0;
}

int UdpEcho()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    bind(fd, (sockaddr*)&a, sizeof(a));
    timeval tv{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    printf("READY\n");
    fflush(stdout);
    char b[2048];
    for (;;) {
        sockaddr_in from{};
        socklen_t fl = sizeof(from);
        ssize_t r = recvfrom(fd, b, sizeof(b), 0, (sockaddr*)&from, &fl);
        if (r <= 0) break;
        sendto(fd, b, (size_t)r, 0, (sockaddr*)&from, fl);
    }
    close(fd);
    return 0;
}

int UdpPing(const char* addr, u32 count)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    inet_pton(AF_INET, addr, &a.sin_addr);
    connect(fd, (sockaddr*)&a, sizeof(a));
    timeval tv{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char m[64] = {0}, b[2048];
    std::vector<double> rtt;
    for (u32 i = 0; i < count + 20; i++) {
        double t = Now();
        if (send(fd, m, sizeof(m), 0) <= 0 || recv(fd, b, sizeof(b), 0) <= 0) continue;
        if (i >= 20) rtt.push_back((Now() - t) * 1e6);
    }
    std::sort(rtt.begin(), rtt.end());
    double med = rtt.empty() ? 0 : rtt[rtt.size() / 2], p90 = rtt.empty() ? 0 : rtt[rtt.size() * 9 / 10];
    printf("RTT n=%zu med=%.1f p90=%.1f\n", rtt.size(), med, p90);
    fflush(stdout);
    close(fd);
    return 0;
}

// ---------------------------------------------------------------------------------------
// Orchestration

using kvbench::Result;

std::string g_self;
kvbench::VethPair g_pair;

// Runs the receiver in B and the sender in A; returns the receiver's figures.
Result Run(const std::string& recvArgs, const std::string& sendArgs)
{
    return kvbench::RunPair(g_pair, g_self, recvArgs, sendArgs, 1);
}

struct Rtt {
    double med = 0, p90 = 0;
};

// Runs the echo side in B and the pinger in A; returns the pinger's round trips.
Rtt RunPing(const std::string& echoArgs, const std::string& pingArgs)
{
    Rtt res;
    FILE* e = popen(("ip netns exec " + g_pair.nsB + " " + g_self + " " + echoArgs).c_str(), "r");
    if (!e) return res;
    char line[512];
    while (fgets(line, sizeof(line), e)) {
        if (std::strncmp(line, "READY", 5) != 0) continue;
        FILE* p = popen(("ip netns exec " + g_pair.nsA + " " + g_self + " " + pingArgs).c_str(), "r");
        if (!p) break;
        char l2[512];
        unsigned n = 0;
        while (fgets(l2, sizeof(l2), p))
            if (std::sscanf(l2, "RTT n=%u med=%lf p90=%lf", &n, &res.med, &res.p90) != 3) res.med = res.p90 = 0;
        pclose(p);
        break;
    }
    pclose(e);
    kvbench::Sh("sleep 1");
    return res;
}

// Figures of one case over repeated runs. The runs of all cases are interleaved, so that a
// slow spell of the machine falls on several cases rather than on all runs of one; the
// median is printed, the spread beside the ratios.
struct Runs {
    std::vector<double> v;
    u32 minMsgs = 0xFFFFFFFFu;   // fewest messages one run delivered

    void Add(double x, u32 msgs)
    {
        v.push_back(x);
        minMsgs = std::min(minMsgs, msgs);
    }
    double Median() const
    {
        if (v.empty()) return 0;
        std::vector<double> w = v;
        std::sort(w.begin(), w.end());
        return w.size() % 2 ? w[w.size() / 2] : (w[w.size() / 2 - 1] + w[w.size() / 2]) / 2;
    }
    u32 Msgs() const { return v.empty() ? 0 : minMsgs; }
};

// The ratio of two medians, and the range of the run-by-run ratios (run i against run i).
std::string Ratio(const Runs& a, const Runs& b)
{
    char t[96];
    double m = b.Median() > 0 ? a.Median() / b.Median() : 0;
    double lo = 0, hi = 0;
    for (size_t i = 0; i < a.v.size() && i < b.v.size(); i++) {
        double r = b.v[i] > 0 ? a.v[i] / b.v[i] : 0;
        lo = i ? std::min(lo, r) : r;
        hi = i ? std::max(hi, r) : r;
    }
    std::snprintf(t, sizeof(t), "%.3f [%.2f-%.2f]", m, lo, hi);
    return t;
}

// part: "stream" or "echo" runs only that part of the figures, empty runs both; runs: how many
// times each stream figure is measured.
int Orchestrate(const std::string& part, u32 runs)
{
    const bool stream = part != "echo", echo = part != "stream";
    g_self = kvbench::SelfPath();
    if (g_self.empty() || !g_pair.Make("kvbench", "kvb", "10.231.0", kAddrA, kAddrB)) {
        fprintf(stderr, "bench_socket: cannot build the veth pair (needs root and ip)\n");
        return 1;
    }
    // Counts long enough that the first slow start and the handshake are a small part of
    // each run (several seconds before any speed-up, well under a second after). The 1 KiB
    // figures move as many datagrams as the raw UDP ones they are set against.
    const u32 smallCount = 200000, kibCount = 240000, bigCount = 1600;
    const u32 big = 65536;
    auto msgRate = [](const Result& r) { return r.ok && r.secs > 0 ? r.msgs / r.secs : 0.0; };
    auto mbRate = [](const Result& r) { return r.ok && r.secs > 0 ? r.bytes / r.secs / 1e6 : 0.0; };
    auto udp = [&](u32 count, u32 size, u32 way) {
        return Run("udp-recv " + std::to_string(count) + " " + std::to_string(way),
                   std::string("udp-send ") + kAddrB + " " + std::to_string(count) + " " + std::to_string(size) + " " +
                       std::to_string(way));
    };
    auto sock = [&](u32 count, u32 size, u32 enc) {
        return Run("sock-recv beA beB " + std::to_string(count),
                   "sock-send beB beA " + std::to_string(count) + " " + std::to_string(size) + " " + std::to_string(enc));
    };
    const char* ways[3] = {"one sendto/recv per datagram", "sendmmsg/recvmmsg", "UDP GSO, recvmmsg"};
    Runs udpSmall[3], udpKib[3], tcpSmall, tcpBig, peer[2][3];
    for (u32 round = 0; round < runs && stream; round++) {
        fprintf(stderr, "bench_socket: stream figures, run %u of %u\n", round + 1, runs);
        for (u32 w = 0; w < 3; w++) {
            Result r = udp(smallCount, 64, w);
            udpSmall[w].Add(msgRate(r), r.msgs);
            r = udp(kibCount, 1024, w);
            udpKib[w].Add(mbRate(r), r.msgs);
        }
        Result r = Run("tcp-recv " + std::to_string(64ull * smallCount),
                       std::string("tcp-send ") + kAddrB + " " + std::to_string(64ull * smallCount) + " 64");
        tcpSmall.Add(r.ok && r.secs > 0 ? r.bytes / 64.0 / r.secs : 0, 0);
        r = Run("tcp-recv " + std::to_string((unsigned long long)big * bigCount * 4),
                std::string("tcp-send ") + kAddrB + " " + std::to_string((unsigned long long)big * bigCount * 4) +
                    " 65536");
        tcpBig.Add(mbRate(r), 0);
        for (u32 enc = 0; enc < 2; enc++) {
            r = sock(smallCount, 64, enc);
            peer[enc][0].Add(msgRate(r), r.msgs);
            r = sock(kibCount, 1024, enc);
            peer[enc][1].Add(mbRate(r), r.msgs);
            r = sock(bigCount, big, enc);
            peer[enc][2].Add(mbRate(r), r.msgs);
        }
    }
    const u32 pings = 2000;
    Rtt rttUdp, rttSock[2];
    if (echo) rttUdp = RunPing("udp-echo", std::string("udp-ping ") + kAddrB + " " + std::to_string(pings));
    for (u32 enc = 0; enc < 2 && echo; enc++)
        rttSock[enc] = RunPing("sock-echo beA beB " + std::to_string(enc),
                               "sock-ping beB beA " + std::to_string(pings) + " " + std::to_string(enc));
    g_pair.Remove();

    if (stream) {
        printf("\nPeer socket over a veth pair (receiver side figures; median of %u runs, ratios of the\n"
               "medians with the range of run-by-run ratios in brackets)\n",
               runs);
        printf("%-40s %14s %16s %16s\n", "", "64 B msgs/s", "1 KiB MB/s", "64 KiB MB/s");
        for (u32 w = 0; w < 3; w++)
            printf("raw UDP, %-31s %14.0f %16.1f %16s\n", ways[w], udpSmall[w].Median(), udpKib[w].Median(), "");
        printf("%-40s %14.0f %16s %16.1f\n", "plain TCP stream (64 B / 64 KiB writes)", tcpSmall.Median(), "",
               tcpBig.Median());
        for (u32 enc = 0; enc < 2; enc++) {
            const Runs* p = peer[enc];
            printf("%-40s %14.0f %16.1f %16.1f   (%u/%u, %u/%u, %u/%u msgs in the worst run)\n",
                   enc ? "peer socket, encrypted" : "peer socket, plain", p[0].Median(), p[1].Median(), p[2].Median(),
                   p[0].Msgs(), smallCount, p[1].Msgs(), kibCount, p[2].Msgs(), bigCount);
            printf("%-34s %20s %16s %16s   (target %.1f)\n", "  ratio to sendmmsg/recvmmsg UDP",
                   Ratio(p[0], udpSmall[1]).c_str(), Ratio(p[1], udpKib[1]).c_str(), Ratio(p[2], udpKib[1]).c_str(),
                   enc ? 0.6 : 0.8);
            printf("%-34s %20s %16s %16s\n", "  ratio to one sendto per datagram", Ratio(p[0], udpSmall[0]).c_str(),
                   Ratio(p[1], udpKib[0]).c_str(), Ratio(p[2], udpKib[0]).c_str());
            printf("%-34s %20s %16s %16s\n", "  ratio to TCP", Ratio(p[0], tcpSmall).c_str(), "",
                   Ratio(p[2], tcpBig).c_str());
        }
    }
    if (echo) {
        printf("\n64-byte echo round trip, one message at a time (us)   median      90%%   ratio to UDP\n");
        printf("%-52s %8.1f %8.1f\n", "raw UDP", rttUdp.med, rttUdp.p90);
        for (u32 enc = 0; enc < 2; enc++)
            printf("%-52s %8.1f %8.1f %8.2f\n", enc ? "peer socket, encrypted" : "peer socket, plain", rttSock[enc].med,
                   rttSock[enc].p90, rttUdp.med > 0 ? rttSock[enc].med / rttUdp.med : 0);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "sock-recv" && argc >= 5) return SockRecv(argv[3], argv[2], (u32)atoi(argv[4]));
    if (mode == "sock-send" && argc >= 7)
        return SockSend(argv[3], argv[2], (u32)atoi(argv[4]), (u32)atoi(argv[5]), (u32)atoi(argv[6]));
    if (mode == "sock-echo" && argc >= 5) return SockEcho(argv[3], argv[2], (u32)atoi(argv[4]));
    if (mode == "sock-ping" && argc >= 6)
        return SockPing(argv[3], argv[2], (u32)atoi(argv[4]), (u32)atoi(argv[5]));
    if (mode == "udp-echo") return UdpEcho();
    if (mode == "udp-ping" && argc >= 4) return UdpPing(argv[2], (u32)atoi(argv[3]));
    if (mode == "udp-recv" && argc >= 4) return UdpRecv((u32)atoi(argv[2]), (u32)atoi(argv[3]));
    if (mode == "udp-send" && argc >= 6)
        return UdpSend(argv[2], (u32)atoi(argv[3]), (u32)atoi(argv[4]), (u32)atoi(argv[5]));
    if (mode == "tcp-recv" && argc >= 3) return kvbench::TcpRecv(kPort, strtoull(argv[2], nullptr, 10));
    if (mode == "tcp-send" && argc >= 5)
        return kvbench::TcpSend(argv[2], kPort, strtoull(argv[3], nullptr, 10), (u32)atoi(argv[4]));
    u32 runs = 3;
    std::string part;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc && atoi(argv[i + 1]) > 0)
            runs = (u32)atoi(argv[++i]);
        else if ((a == "stream" || a == "echo") && part.empty())
            part = a;
        else {
            fprintf(stderr, "usage: bench_socket [stream|echo] [--runs N]\n");
            return 2;
        }
    }
    return Orchestrate(part, runs);
}
