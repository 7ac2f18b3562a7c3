// The tunnel, plain and encrypted, beside raw TCP and beside `ssh -L` (OpenSSH with its default
// cipher and with aes128-gcm) over one veth pair between two network namespaces, in one run:
// MB/s of one bulk stream at 0%, 1% and 5% loss of single datagrams, of 8 and of 64 streams at
// once through one connection; round trip of a 64-byte echo; time to open a new connection
// (connect plus its first 64-byte echo); CPU time and context switches of the carrying
// processes per MB, per echo and per open; 300 and 1,000 connections opened at once, each
// echoing 100 KB: the time until all have, and the memory (RSS) of the carriers before, at
// the peak and after they closed. Prints the figures and the ratios tunnel / reference; run
// as root: bench_tunnel [--secs N] [--quick]   (--quick: 0% loss only, no crowds)
//
// Namespace A holds the measuring client, the ssh client and the calling tunnel; namespace B
// holds the sink and echo services (on its loopback), sshd and the called tunnel. ssh and the
// tunnel both carry the client's connections from a local port in A to 127.0.0.1 in B.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kvBenchPair.h"
#include "kvLab.h"
#include "kvTunnelPair.h"

namespace {

const char* kAddrA = "10.233.0.1";
const char* kAddrB = "10.233.0.2";
const uint16_t kSinkPort = 17301;  // in B, on every address
const uint16_t kEchoPort = 17302;
const uint16_t kSshPort = 2222;    // sshd on kAddrB
const uint16_t kSshSink = 17311;   // ssh -L listeners on 127.0.0.1 in A
const uint16_t kSshEcho = 17312;
const uint16_t kTunSink = 17321;   // tunnel client addresses on 127.0.0.1 in A (plain; +10
const uint16_t kTunEcho = 17322;   // encrypted)
const int kIdleConns = 1000;

using kvbench::Now;

// ---------------------------------------------------------------------------------------
// Services in B: the sink reads frames "u32 length (big-endian), payload"; a frame of length
// 0 ends a run and is answered with the u64 payload byte count of that run. The echo service
// writes back what it reads.

struct Conn {
    int fd = -1;
    bool echo = false;
    uint8_t hdr[4] = {};
    uint32_t hdrGot = 0;
    uint64_t left = 0;   // payload bytes still to come in the current frame
    uint64_t total = 0;  // payload bytes of the current run
};

bool WriteAll(int fd, const void* p, size_t n)
{
    const char* c = static_cast<const char*>(p);
    while (n) {
        ssize_t r = send(fd, c, n, MSG_NOSIGNAL);
        if (r > 0) {
            c += r;
            n -= (size_t)r;
        } else if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd w = {fd, POLLOUT, 0};
            poll(&w, 1, 1000);
        } else {
            return false;
        }
    }
    return true;
}

bool ReadAll(int fd, void* p, size_t n)
{
    char* c = static_cast<char*>(p);
    while (n) {
        ssize_t r = recv(fd, c, n, 0);
        if (r > 0) {
            c += r;
            n -= (size_t)r;
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

int Listen(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (bind(fd, (sockaddr*)&a, sizeof(a)) != 0 || listen(fd, 4096) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sink data: returns false when the connection must close.
bool SinkBytes(Conn& c, const uint8_t* p, size_t n)
{
    while (n) {
        if (c.left) {
            size_t k = (size_t)std::min<uint64_t>(c.left, n);
            c.left -= k;
            c.total += k;
            p += k;
            n -= k;
            continue;
        }
        c.hdr[c.hdrGot++] = *p++;
        n--;
        if (c.hdrGot < 4) continue;
        c.hdrGot = 0;
        c.left = (uint64_t)c.hdr[0] << 24 | (uint64_t)c.hdr[1] << 16 | (uint64_t)c.hdr[2] << 8 | c.hdr[3];
        if (!c.left) {
            uint64_t t = c.total;
            uint8_t out[8];
            for (int i = 7; i >= 0; i--, t >>= 8) out[i] = (uint8_t)t;
            c.total = 0;
            if (!WriteAll(c.fd, out, sizeof(out))) return false;
        }
    }
    return true;
}

int Serve()
{
    int ls = Listen(kSinkPort), le = Listen(kEchoPort);
    int ep = epoll_create1(0);
    if (ls < 0 || le < 0 || ep < 0) {
        printf("serve: cannot listen: %s\n", strerror(errno));
        return 1;
    }
    std::map<int, Conn> conns;
    for (int fd : {ls, le}) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.fd = fd;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
    }
    printf("serving\n");
    fflush(stdout);
    std::vector<uint8_t> buf(1 << 18);
    epoll_event ev[64];
    for (;;) {
        int n = epoll_wait(ep, ev, 64, -1);
        for (int i = 0; i < n; i++) {
            int fd = ev[i].data.fd;
            if (fd == ls || fd == le) {
                int c;
                while ((c = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
                    int one = 1;
                    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                    Conn& k = conns[c];
                    k = Conn();
                    k.fd = c;
                    k.echo = fd == le;
                    epoll_event e{};
                    e.events = EPOLLIN;
                    e.data.fd = c;
                    epoll_ctl(ep, EPOLL_CTL_ADD, c, &e);
                }
                continue;
            }
            auto it = conns.find(fd);
            if (it == conns.end()) continue;
            ssize_t r = recv(fd, buf.data(), buf.size(), 0);
            if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            bool keep = r > 0 && (it->second.echo ? WriteAll(fd, buf.data(), (size_t)r)
                                                  : SinkBytes(it->second, buf.data(), (size_t)r));
            if (!keep) {
                epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                close(fd);
                conns.erase(it);
            }
        }
    }
}

// ---------------------------------------------------------------------------------------
// Measuring client in A

int Connect(const std::string& host, uint16_t port, bool nodelay, double timeoutSecs = 10)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (nodelay) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    // A stalled path must not hang the run: reads and writes give up after the time-out.
    timeval tv{(time_t)timeoutSecs, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    if (connect(fd, (sockaddr*)&a, sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool Echo64(int fd)
{
    char m[64], back[64];
    std::memset(m, 'e', sizeof(m));
    return WriteAll(fd, m, sizeof(m)) && ReadAll(fd, back, sizeof(back)) && !std::memcmp(m, back, sizeof(m));
}

// Streams 64 KiB frames for `secs` seconds, then the end frame; the rate counts the time until
// the sink has answered, so bytes still in flight at the end are paid for.
void MeasureStream(const std::string& host, uint16_t port, double secs)
{
    int fd = Connect(host, port, false, 60);
    if (fd < 0) {
        printf("RESULT stream ok=0 bytes=0 secs=0\n");
        return;
    }
    const uint32_t kFrame = 65536;
    std::vector<uint8_t> m(4 + kFrame, 's');
    m[0] = 0, m[1] = 1, m[2] = 0, m[3] = 0;  // 65536 big-endian
    uint64_t sent = 0;
    bool ok = true;
    double t0 = Now();
    while (ok && Now() - t0 < secs) {
        ok = WriteAll(fd, m.data(), m.size());
        if (ok) sent += kFrame;
    }
    uint8_t end[4] = {0, 0, 0, 0}, got[8];
    ok = ok && WriteAll(fd, end, 4) && ReadAll(fd, got, 8);
    double t = Now() - t0;
    uint64_t n = 0;
    for (uint8_t b : got) n = n << 8 | b;
    ok = ok && n == sent;
    printf("RESULT stream ok=%d bytes=%llu secs=%.6f\n", ok ? 1 : 0, (unsigned long long)sent, t);
    close(fd);
}

// `n` connections stream at once for `secs` seconds, as MeasureStream each; the rate is all
// their bytes over the time until the last sink has answered.
void MeasureStreams(const std::string& host, uint16_t port, double secs, int n)
{
    std::vector<int> fds;
    for (int i = 0; i < n; i++) {
        int fd = Connect(host, port, false, 60);
        if (fd < 0) break;
        fds.push_back(fd);
    }
    if ((int)fds.size() < n) {
        for (int fd : fds) close(fd);
        printf("RESULT streams ok=0 bytes=0 secs=0\n");
        return;
    }
    std::vector<uint64_t> sent(n, 0);
    std::vector<int> ok(n, 0);
    std::vector<std::thread> th;
    double t0 = Now();
    for (int i = 0; i < n; i++)
        th.emplace_back([&, i] {
            const uint32_t kFrame = 65536;
            std::vector<uint8_t> m(4 + kFrame, 's');
            m[0] = 0, m[1] = 1, m[2] = 0, m[3] = 0;
            bool good = true;
            while (good && Now() - t0 < secs) {
                good = WriteAll(fds[i], m.data(), m.size());
                if (good) sent[i] += kFrame;
            }
            uint8_t end[4] = {0, 0, 0, 0}, got[8];
            good = good && WriteAll(fds[i], end, 4) && ReadAll(fds[i], got, 8);
            uint64_t v = 0;
            for (uint8_t b : got) v = v << 8 | b;
            ok[i] = good && v == sent[i];
        });
    for (auto& t : th) t.join();
    double t = Now() - t0;
    uint64_t bytes = 0;
    int good = 1;
    for (int i = 0; i < n; i++) bytes += sent[i], good &= ok[i];
    printf("RESULT streams ok=%d bytes=%llu secs=%.6f\n", good, (unsigned long long)bytes, t);
    for (int fd : fds) close(fd);
}

// `n` connections opened at once, each writing `bytes` to the echo service and reading them
// back; the time until every one has its echo whole.
void MeasureCrowd(const std::string& host, uint16_t port, int n, size_t bytes)
{
    struct C {
        int fd;
        size_t out = 0, in = 0;
    };
    std::vector<C> cs;
    int ep = epoll_create1(0);
    double t0 = Now();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    cs.reserve(n);
    for (int i = 0; i < n; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0) break;
        if (connect(fd, (sockaddr*)&a, sizeof(a)) != 0 && errno != EINPROGRESS) {
            close(fd);
            break;
        }
        cs.push_back(C{fd});
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT;
        ev.data.u32 = (uint32_t)i;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    std::vector<char> out(65536, 'c'), in(65536);
    int done = 0;
    bool ok = (int)cs.size() == n;
    std::vector<epoll_event> evs(256);
    while (ok && done < n && Now() - t0 < 120) {
        int k = epoll_wait(ep, evs.data(), (int)evs.size(), 1000);
        for (int j = 0; j < k; j++) {
            C& c = cs[evs[j].data.u32];
            if (c.fd < 0) continue;
            if ((evs[j].events & (EPOLLERR | EPOLLHUP)) && !(evs[j].events & EPOLLIN)) {
                ok = false;
                break;
            }
            while (c.out < bytes) {
                ssize_t r = send(c.fd, out.data(), std::min(out.size(), bytes - c.out), MSG_NOSIGNAL);
                if (r <= 0) break;
                c.out += (size_t)r;
            }
            for (;;) {
                ssize_t r = recv(c.fd, in.data(), in.size(), 0);
                if (r <= 0) {
                    if (r == 0) ok = c.in >= bytes && ok;
                    break;
                }
                c.in += (size_t)r;
            }
            if (c.in >= bytes) {
                epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
                close(c.fd);
                c.fd = -1;
                done++;
            } else if (c.out >= bytes) {
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.u32 = evs[j].data.u32;
                epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
            }
        }
    }
    double t = Now() - t0;
    for (C& c : cs)
        if (c.fd >= 0) close(c.fd);
    close(ep);
    printf("RESULT crowd ok=%d done=%d secs=%.6f\n", ok && done == n ? 1 : 0, done, t);
}

struct Stats {
    double med = 0, mean = 0;
    size_t n = 0;
};

Stats Summarise(std::vector<double> v)
{
    Stats s;
    s.n = v.size();
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    s.med = v[v.size() / 2];
    for (double x : v) s.mean += x;
    s.mean /= (double)v.size();
    return s;
}

// Round trips of one 64-byte message on one connection, for `secs` seconds (at most 20,000).
void MeasureEcho(const std::string& host, uint16_t port, double secs)
{
    int fd = Connect(host, port, true);
    std::vector<double> v;
    bool ok = fd >= 0;
    for (int i = 0; ok && i < 20; i++) ok = Echo64(fd);  // warm-up: paths that open lazily
    double t0 = Now();
    while (ok && Now() - t0 < secs && v.size() < 20000) {
        double t = Now();
        ok = Echo64(fd);
        if (ok) v.push_back((Now() - t) * 1e6);
    }
    Stats s = Summarise(v);
    printf("RESULT echo ok=%d n=%zu med=%.1f mean=%.1f\n", ok ? 1 : 0, s.n, s.med, s.mean);
    if (fd >= 0) close(fd);
}

// New connections, each until its first 64-byte echo came back, for `secs` seconds (at most
// 300 of them).
void MeasureOpen(const std::string& host, uint16_t port, double secs)
{
    std::vector<double> v;
    bool ok = true;
    double t0 = Now();
    while (ok && Now() - t0 < secs && v.size() < 300) {
        double t = Now();
        int fd = Connect(host, port, true);
        ok = fd >= 0 && Echo64(fd);
        if (ok) v.push_back((Now() - t) * 1e6);
        if (fd >= 0) close(fd);
    }
    Stats s = Summarise(v);
    printf("RESULT open ok=%d n=%zu med=%.1f mean=%.1f\n", ok ? 1 : 0, s.n, s.med, s.mean);
}

// ---------------------------------------------------------------------------------------
// Orchestration

kvbench::VethPair g_pair;

long RssKiB(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// A process and all its descendants (sshd forks a monitor and a user process per
// connection).
std::vector<pid_t> TreePids(pid_t root)
{
    std::map<pid_t, pid_t> parent;
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
            pid_t p = (pid_t)std::atoi(e->d_name);
            if (p <= 0) continue;
            std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
            std::string s;
            std::getline(f, s);
            size_t rp = s.rfind(')');
            if (rp == std::string::npos) continue;
            std::istringstream is(s.substr(rp + 2));
            char state;
            pid_t pp = 0;
            is >> state >> pp;
            parent[p] = pp;
        }
        closedir(d);
    }
    std::vector<pid_t> v;
    for (auto& [p, pp] : parent) {
        (void)pp;
        for (pid_t q = p; q > 1; q = parent.count(q) ? parent[q] : 0)
            if (q == root) {
                v.push_back(p);
                break;
            }
    }
    return v;
}

long TreeRssKiB(pid_t root)
{
    long sum = 0;
    for (pid_t p : TreePids(root)) sum += RssKiB(p);
    return sum;
}

// Processes that carry a path's bytes: label, pid, with descendants.
struct Proc {
    std::string label;
    pid_t pid;
    bool tree;
};

// Context switches (voluntary and forced) of every thread of the processes so far. Each is a
// thread that slept or was put off its CPU: the hand-offs a path pays, counted the same
// however loaded the machine is, where its times are not.
long long CtxSwitches(const std::vector<Proc>& procs)
{
    long long n = 0;
    for (auto& q : procs)
        for (pid_t p : q.tree ? TreePids(q.pid) : std::vector<pid_t>{q.pid}) {
            std::string dir = "/proc/" + std::to_string(p) + "/task";
            DIR* d = opendir(dir.c_str());
            if (!d) continue;
            while (dirent* e = readdir(d)) {
                if (e->d_name[0] == '.') continue;
                std::ifstream f(dir + "/" + e->d_name + "/status");
                std::string line;
                while (std::getline(f, line))
                    if (line.compare(0, 24, "voluntary_ctxt_switches:") == 0)
                        n += std::atoll(line.c_str() + 24);
                    else if (line.compare(0, 27, "nonvoluntary_ctxt_switches:") == 0)
                        n += std::atoll(line.c_str() + 27);
            }
            closedir(d);
        }
    return n;
}

// CPU time (user and system, ms) of the processes so far, all their threads.
double CpuMs(const std::vector<Proc>& procs)
{
    double ticks = 0;
    for (auto& q : procs)
        for (pid_t p : q.tree ? TreePids(q.pid) : std::vector<pid_t>{q.pid}) {
            std::ifstream f("/proc/" + std::to_string(p) + "/stat");
            std::string st;
            std::getline(f, st);
            size_t rp = st.rfind(')');
            if (rp == std::string::npos) continue;
            std::istringstream is(st.substr(rp + 2));
            std::string w;
            for (int i = 3; i <= 15 && is >> w; i++)
                if (i == 14 || i == 15) ticks += std::atof(w.c_str());
        }
    return ticks * 1000.0 / (double)sysconf(_SC_CLK_TCK);
}

long RssOf(const std::vector<Proc>& procs)
{
    long sum = 0;
    for (auto& q : procs) sum += q.tree ? TreeRssKiB(q.pid) : RssKiB(q.pid);
    return sum;
}

// Runs one measurement in a child inside A and returns its RESULT line's fields.
std::map<std::string, double> Measure(const std::function<void()>& fn, int timeoutSecs,
                                      const std::function<void()>& poll = nullptr)
{
    kvlab::RunOptions o;
    o.ns = g_pair.nsA;
    kvlab::Process p = kvlab::RunChild(o, [&] {
        fn();
        return 0;
    });
    std::map<std::string, double> r;
    double t0 = Now();
    bool exited = false;
    while (!(exited = p.Wait(poll ? 50 : timeoutSecs * 1000)) && Now() - t0 < timeoutSecs)
        if (poll) poll();
    if (!exited) {
        p.Kill();
        return r;
    }
    std::istringstream is(p.Output());
    std::string line;
    while (std::getline(is, line)) {
        if (line.compare(0, 7, "RESULT ") != 0) continue;
        std::istringstream ws(line.substr(7));
        std::string w;
        ws >> w;  // kind
        while (ws >> w) {
            size_t eq = w.find('=');
            if (eq != std::string::npos) r[w.substr(0, eq)] = std::atof(w.c_str() + eq + 1);
        }
    }
    return r;
}

// Loss levels of the one-stream figures, percent of single datagrams dropped on each end.
const int kLosses[3] = {0, 1, 5};
// Connections opened at once, each echoing kCrowdBytes.
const int kCrowds[2] = {300, 1000};
const size_t kCrowdBytes = 100 * 1000;

// One path's figures of a run; 0 (times, rates) or negative (costs) when not measured or failed.
struct Figures {
    double mbs[3] = {0, 0, 0};  // one stream, at each of kLosses
    double mbs8 = 0, mbs64 = 0;  // 8 and 64 streams at once, 0% loss
    double echoMed = 0, openMed = 0;  // microseconds
    // CPU ms and context switches of the carrying processes per MB of the one stream at 0%,
    // per echo and per open.
    double cpuMB = -1, cpuEcho = -1, cpuOpen = -1;
    double csMB = -1, csEcho = -1, csOpen = -1;
    double crowdSecs[2] = {0, 0};  // until every connection of kCrowds had its echo
    long rssStart[2] = {0, 0}, rssPeak[2] = {0, 0}, rssAfter[2] = {0, 0};  // KiB, carriers together
};

// A path from A to the services in B.
struct Path {
    std::string name;
    std::string host;  // address in A that reaches the sink and echo services
    uint16_t sink = 0, echo = 0;
    bool ready = false;
    Figures f;
    std::function<void()> settle = [] {};  // after a run: until closed connections are gone
    std::vector<Proc> carriers = {};       // whose CPU, switches and memory are counted
};

// Cost per unit of work of the carriers since (cpu0, cs0); -1 without carriers or work.
void Costs(const Path& p, double cpu0, long long cs0, double units, double& cpu, double& cs)
{
    if (p.carriers.empty() || units <= 0) return;
    cpu = (CpuMs(p.carriers) - cpu0) / units;
    cs = (double)(CtxSwitches(p.carriers) - cs0) / units;
}

void MeasureOneStream(Path& p, int l, double secs)
{
    std::string host = p.host;
    uint16_t sink = p.sink;
    double cpu0 = CpuMs(p.carriers);
    long long cs0 = CtxSwitches(p.carriers);
    auto s = Measure([&] { MeasureStream(host, sink, secs); }, (int)secs + 120);
    bool ok = s["ok"] > 0 && s["secs"] > 0;
    p.f.mbs[l] = ok ? s["bytes"] / s["secs"] / 1e6 : 0;
    if (l == 0 && ok) Costs(p, cpu0, cs0, s["bytes"] / 1e6, p.f.cpuMB, p.f.csMB);
}

void MeasureParallel(Path& p, int n, double secs)
{
    std::string host = p.host;
    uint16_t sink = p.sink;
    auto s = Measure([&] { MeasureStreams(host, sink, secs, n); }, (int)secs + 180);
    double v = s["ok"] > 0 && s["secs"] > 0 ? s["bytes"] / s["secs"] / 1e6 : 0;
    (n == 8 ? p.f.mbs8 : p.f.mbs64) = v;
}

void MeasureEchoOpen(Path& p, double secs)
{
    std::string host = p.host;
    uint16_t echo = p.echo;
    double cpu0 = CpuMs(p.carriers);
    long long cs0 = CtxSwitches(p.carriers);
    auto e = Measure([&] { MeasureEcho(host, echo, secs); }, (int)secs + 60);
    if (e["ok"] > 0 && e["n"] > 0) {
        p.f.echoMed = e["med"];
        Costs(p, cpu0, cs0, e["n"], p.f.cpuEcho, p.f.csEcho);
    }
    cpu0 = CpuMs(p.carriers);
    cs0 = CtxSwitches(p.carriers);
    auto o = Measure([&] { MeasureOpen(host, echo, secs * 2); }, (int)secs * 2 + 60);
    if (o["ok"] > 0 && o["n"] > 0) {
        p.f.openMed = o["med"];
        Costs(p, cpu0, cs0, o["n"], p.f.cpuOpen, p.f.csOpen);
    }
}

void MeasureCrowdOf(Path& p, int k)
{
    std::string host = p.host;
    uint16_t echo = p.echo;
    int n = kCrowds[k];
    p.f.rssStart[k] = p.f.rssPeak[k] = RssOf(p.carriers);
    auto c = Measure([&] { MeasureCrowd(host, echo, n, kCrowdBytes); }, 180,
                     [&] { p.f.rssPeak[k] = std::max(p.f.rssPeak[k], RssOf(p.carriers)); });
    p.f.crowdSecs[k] = c["ok"] > 0 ? c["secs"] : 0;
    if (c["ok"] <= 0) fprintf(stderr, "bench_tunnel: %s: %d at once: %.0f done\n", p.name.c_str(), n, c["done"]);
    p.settle();
    usleep(1000 * 1000);  // freed memory may go back to the system a moment later
    p.f.rssAfter[k] = RssOf(p.carriers);
}

// ---------------------------------------------------------------------------------------
// ssh -L

struct Ssh {
    uint16_t port = kSshPort, sink = kSshSink, echo = kSshEcho;
    std::string want;  // cipher asked for with -c ("" the default list)
    std::unique_ptr<kvlab::TempDir> dir;
    kvlab::Process sshd, ssh;
    std::string cipher;
};

bool StartSsh(Ssh& s)
{
    s.dir.reset(new kvlab::TempDir());
    const std::string d = s.dir->Path();
    std::string out;
    if (kvlab::Sh("ssh-keygen -q -t ed25519 -N '' -f " + d + "/host && ssh-keygen -q -t ed25519 -N '' -f " + d +
                      "/user && cp " + d + "/user.pub " + d + "/authorized_keys && (printf '[%s]:%u ' " + kAddrB + " " +
                      std::to_string(s.port) + "; cat " + d + "/host.pub) > " + d + "/known_hosts",
                  &out) != 0) {
        fprintf(stderr, "bench_tunnel: ssh-keygen failed: %s\n", out.c_str());
        return false;
    }
    {
        std::ofstream c(d + "/sshd_config");
        c << "ListenAddress " << kAddrB << ":" << s.port << "\n"
          << "HostKey " << d << "/host\n"
          << "AuthorizedKeysFile " << d << "/authorized_keys\n"
          << "PidFile " << d << "/sshd.pid\n"
          << "PermitRootLogin prohibit-password\nPubkeyAuthentication yes\nPasswordAuthentication no\n"
          << "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\nAllowTcpForwarding yes\n"
          << "LogLevel ERROR\n";
        std::ofstream k(d + "/ssh_config");
        k << "Host *\n  IdentityFile " << d << "/user\n  IdentitiesOnly yes\n  UserKnownHostsFile " << d
          << "/known_hosts\n  StrictHostKeyChecking yes\n  BatchMode yes\n  ExitOnForwardFailure yes\n";
    }
    // sshd wants its privilege separation directory /run/sshd: it gets it on a private /run.
    kvlab::RunOptions ob;
    ob.ns = g_pair.nsB;
    ob.tmpfs = {"/run"};
    s.sshd = kvlab::SpawnChild(ob, {"/bin/sh", "-c", "mkdir -m 755 /run/sshd && exec /usr/sbin/sshd -D -e -f " + d +
                                                         "/sshd_config"});
    kvlab::RunOptions oa;
    oa.ns = g_pair.nsA;
    oa.env = {"HOME=" + d};
    std::string hostArg = std::string("root@") + kAddrB;
    bool up = false;
    for (int i = 0; i < 50 && !up; i++) {
        usleep(100 * 1000);
        std::vector<std::string> argv = {"ssh", "-F", d + "/ssh_config", "-N", "-p", std::to_string(s.port), "-L",
                                         "127.0.0.1:" + std::to_string(s.sink) + ":127.0.0.1:" + std::to_string(kSinkPort),
                                         "-L",
                                         "127.0.0.1:" + std::to_string(s.echo) + ":127.0.0.1:" + std::to_string(kEchoPort)};
        if (!s.want.empty()) argv.insert(argv.end(), {"-c", s.want});
        argv.push_back(hostArg);
        s.ssh = kvlab::SpawnChild(oa, argv);
        up = kvlab::WaitUntil(
            [&] {
                if (!s.ssh.Running()) return true;
                return Measure([&] {
                           int fd = Connect("127.0.0.1", s.echo, true, 2);
                           printf("RESULT probe ok=%d\n", fd >= 0 && Echo64(fd) ? 1 : 0);
                       },
                               10)["ok"] > 0;
            },
            5000) &&
             s.ssh.Running();
    }
    if (!up) {
        fprintf(stderr, "bench_tunnel: ssh -L did not come up:\n%s\n%s\n", s.sshd.Output().c_str(),
                s.ssh.Output().c_str());
        return false;
    }
    // Both ends keep their default lists, so the client's first cipher is the one in use.
    out.clear();
    kvlab::Sh("ssh -G -F " + d + "/ssh_config " + hostArg + " 2>/dev/null | sed -n 's/^ciphers //p' | cut -d, -f1", &out);
    s.cipher = s.want.empty() ? out.substr(0, out.find('\n')) : s.want;
    return true;
}

// ---------------------------------------------------------------------------------------
// The tunnel: two tunnel instances logged in to the test rendezvous server, with connections
// added on the calling side (A) to services on the called side (B).

class TunnelPair {
public:
    bool Start(const std::string& nsA, const std::string& ipA, const std::string& nsB, const std::string& ipB)
    {
        kvlab::Host a, b;
        a.name = "a", a.ns = nsA, a.ip4 = ipA, a.ip4s = {ipA};
        b.name = "b", b.ns = nsB, b.ip4 = ipB, b.ip4s = {ipB};
        kvtun::PairOptions opt;
        // Room for the idle connections beside the ones still closing from the open runs.
        opt.extraCfg = "(Base){(MaxSess){4096}(MaxTunnel){16}(ConnectTimeout){10}}";
        return m_pair.StartOn(a, b, opt);
    }
    // A connection from 127.0.0.1:<client> in A to 127.0.0.1:<service> in B.
    bool AddConnection(bool encrypt, uint16_t service, uint16_t client)
    {
        return !m_pair.AddConnection(0, "127.0.0.1:" + std::to_string(service), "127.0.0.1:" + std::to_string(client),
                                     encrypt ? 1 : 0)
                    .empty();
    }
    // Until both tunnels have let go of every session (closed connections linger a while).
    void WaitIdle()
    {
        std::string last;
        double t0 = Now();
        for (kvtun::Driven* d : {&m_pair.a, &m_pair.b})
            if (!kvtun::TunnelPair::Idle(*d, 60000, &last))
                fprintf(stderr, "bench_tunnel: a tunnel is still busy after 60 s: %s\n", last.c_str());
        if (Now() - t0 > 2) fprintf(stderr, "bench_tunnel: the tunnels let go of closed connections in %.1f s\n", Now() - t0);
    }
    pid_t CallingPid() const { return m_pair.a.p.Pid(); }
    pid_t CalledPid() const { return m_pair.b.p.Pid(); }
    void Stop()
    {
        for (kvtun::Driven* d : {&m_pair.a, &m_pair.b, &m_pair.srv})
            if (d->p.Valid()) d->Cmd("quit");
        for (kvtun::Driven* d : {&m_pair.a, &m_pair.b, &m_pair.srv}) {
            if (d->p.Valid() && !d->p.Wait(5000)) d->p.Kill();
            // A figure from a process that went wrong on the way is not one to trust.
            std::string out = d->Out();
            for (const char* bad : {"Sanitizer", "runtime error"})
                if (out.find(bad) != std::string::npos) fprintf(stderr, "bench_tunnel: %s\n", out.c_str());
        }
    }

private:
    kvtun::TunnelPair m_pair;
};

// ---------------------------------------------------------------------------------------

double Ratio(double a, double b)
{
    return a > 0 && b > 0 ? a / b : 0;
}


void PrintCell(double v, const char* fmt = " %9.1f")
{
    if (v > 0)
        printf(fmt, v);
    else
        printf(" %9s", "-");
}

int Orchestrate(double secs, bool quick)
{
    rlimit nofile{65536, 65536};
    setrlimit(RLIMIT_NOFILE, &nofile);  // children inherit it: 1,000 connections at once per side
    if (!g_pair.Make("kvbencht", "kvt", "10.233.0", kAddrA, kAddrB)) {
        fprintf(stderr, "bench_tunnel: cannot build the veth pair (needs root, ip and nft)\n");
        return 1;
    }
    int rc = 0;
    {
        kvlab::RunOptions ob;
        ob.ns = g_pair.nsB;
        kvlab::Process services = kvlab::RunChild(ob, [] { return Serve(); });
        Ssh ssh, gcm;
        gcm.port = kSshPort + 1, gcm.sink = kSshSink + 2, gcm.echo = kSshEcho + 2;
        gcm.want = "aes128-gcm@openssh.com";
        TunnelPair tun;
        std::vector<Path> paths(5);
        paths[0] = {"raw TCP", kAddrB, kSinkPort, kEchoPort, true, {}, [] {}, {}};
        paths[1] = {"ssh -L default", "127.0.0.1", kSshSink, kSshEcho, false, {}, [] {}, {}};
        paths[2] = {"ssh -L aes128-gcm", "127.0.0.1", gcm.sink, gcm.echo, false, {}, [] {}, {}};
        paths[3] = {"tunnel, plain", "127.0.0.1", 0, 0, false, {}, [] {}, {}};
        paths[4] = {"tunnel, encrypted", "127.0.0.1", 0, 0, false, {}, [] {}, {}};
        if (!services.WaitOutput("serving", 5000)) {
            fprintf(stderr, "bench_tunnel: services did not start: %s\n", services.Output().c_str());
            rc = 1;
        }
        for (int k = 0; k < 2 && rc == 0; k++) {
            Ssh& h = k ? gcm : ssh;
            Path& p = paths[1 + k];
            p.ready = StartSsh(h);
            if (p.ready) p.carriers = {{"ssh client", h.ssh.Pid(), false}, {"sshd", h.sshd.Pid(), true}};
            p.settle = [] { usleep(500 * 1000); };
        }
        if (rc == 0 && tun.Start(g_pair.nsA, kAddrA, g_pair.nsB, kAddrB)) {
            for (int enc = 0; enc < 2; enc++) {
                Path& p = paths[3 + enc];
                p.sink = (uint16_t)(kTunSink + 10 * enc);
                p.echo = (uint16_t)(kTunEcho + 10 * enc);
                p.settle = [&tun] { tun.WaitIdle(); };
                p.carriers = {{"calling tunnel", tun.CallingPid(), false}, {"called tunnel", tun.CalledPid(), false}};
                p.ready = tun.AddConnection(enc != 0, kSinkPort, p.sink) && tun.AddConnection(enc != 0, kEchoPort, p.echo);
            }
        }
        // Every figure is taken path after path, so that the machine's load at the time falls
        // on all of them alike.
        auto each = [&](const char* what, const std::function<void(Path&)>& fn) {
            for (auto& p : paths) {
                if (!p.ready || rc) continue;
                fprintf(stderr, "bench_tunnel: %s: %s\n", p.name.c_str(), what);
                fn(p);
                p.settle();
            }
        };
        for (int l = 0; l < 3; l++) {
            if (quick && l) break;
            g_pair.SetLoss(kLosses[l]);
            each(("one stream, " + std::to_string(kLosses[l]) + "% loss").c_str(),
                 [&](Path& p) { MeasureOneStream(p, l, secs); });
        }
        g_pair.SetLoss(0);
        each("8 streams", [&](Path& p) { MeasureParallel(p, 8, secs); });
        each("64 streams", [&](Path& p) { MeasureParallel(p, 64, secs); });
        each("echo and open", [&](Path& p) { MeasureEchoOpen(p, secs); });
        for (int k = 0; k < 2 && !quick; k++)
            each((std::to_string(kCrowds[k]) + " at once").c_str(), [&](Path& p) { MeasureCrowdOf(p, k); });

        printf("\nThe tunnel beside raw TCP and ssh -L (the default cipher: %s) over one veth pair\n",
               ssh.cipher.empty() ? "?" : ssh.cipher.c_str());
        printf("streams %.0f s per figure (MB/s); loss: percent of single datagrams dropped on each end by %s,\n"
               "offloads off; echo: 64 bytes there and back on one connection; open: connect and the\n"
               "first 64-byte echo on a new connection (microseconds, medians); cost: CPU ms and context\n"
               "switches of the carrying processes (ssh client and sshd with its children; both tunnel\n"
               "processes) per MB of the one stream at 0%%, per echo and per open\n",
               secs, g_pair.netem ? "netem" : "nftables");
        printf("\n%-20s %9s %9s %9s %9s %9s %9s %9s\n", "", "1 str 0%", "1 str 1%", "1 str 5%", "8 str", "64 str",
               "echo us", "open us");
        for (auto& p : paths) {
            printf("%-20s", p.name.c_str());
            if (!p.ready) {
                printf(" (not running)\n");
                continue;
            }
            for (double v : {p.f.mbs[0], p.f.mbs[1], p.f.mbs[2], p.f.mbs8, p.f.mbs64, p.f.echoMed, p.f.openMed})
                PrintCell(v);
            printf("\n");
        }
        printf("\n%-20s %9s %9s %9s %9s %9s %9s\n", "cost", "cpu/MB", "cpu/echo", "cpu/open", "cs/MB", "cs/echo",
               "cs/open");
        for (auto& p : paths) {
            if (!p.ready || p.carriers.empty()) continue;
            printf("%-20s", p.name.c_str());
            for (double v : {p.f.cpuMB, p.f.cpuEcho, p.f.cpuOpen}) PrintCell(v, " %9.3f");
            for (double v : {p.f.csMB, p.f.csEcho, p.f.csOpen}) PrintCell(v);
            printf("\n");
        }
        if (!quick) {
            printf("\n%-20s %9s %9s %9s %9s   (%d KB echoed by each; RSS KiB of the carriers)\n", "at once", "secs",
                   "RSS start", "RSS peak", "RSS after", (int)(kCrowdBytes / 1000));
            for (int k = 0; k < 2; k++)
                for (auto& p : paths) {
                    if (!p.ready) continue;
                    printf("%-14s %5d", p.name.c_str(), kCrowds[k]);
                    PrintCell(p.f.crowdSecs[k], " %9.2f");
                    for (long v : {p.f.rssStart[k], p.f.rssPeak[k], p.f.rssAfter[k]}) PrintCell((double)v, " %9.0f");
                    printf("\n");
                }
        }
        // Ratios of each tunnel path to each reference. Rates: tunnel / reference (higher is
        // better); times, costs and memory: tunnel / reference (lower is better).
        printf("\nratios tunnel / reference  (rates: higher is better; times, costs, memory: lower)\n");
        printf("%-30s %8s %8s %8s %8s %8s %8s %8s %8s %8s %8s %8s\n", "", "1s 0%", "1s 1%", "1s 5%", "8 str",
               "64 str", "echo", "open", "cpu/MB", "cs/MB", "300 t", "1000 t");
        for (int t = 3; t < 5; t++)
            for (int r = 0; r < 3; r++) {
                Path &a = paths[t], &b = paths[r];
                if (!a.ready || !b.ready) continue;
                printf("%-30s", (a.name + " / " + b.name).c_str());
                for (double v : {Ratio(a.f.mbs[0], b.f.mbs[0]), Ratio(a.f.mbs[1], b.f.mbs[1]),
                                 Ratio(a.f.mbs[2], b.f.mbs[2]), Ratio(a.f.mbs8, b.f.mbs8), Ratio(a.f.mbs64, b.f.mbs64),
                                 Ratio(a.f.echoMed, b.f.echoMed), Ratio(a.f.openMed, b.f.openMed),
                                 Ratio(a.f.cpuMB, b.f.cpuMB), Ratio(a.f.csMB, b.f.csMB),
                                 Ratio(a.f.crowdSecs[0], b.f.crowdSecs[0]), Ratio(a.f.crowdSecs[1], b.f.crowdSecs[1])})
                    PrintCell(v, " %8.3f");
                printf("\n");
            }
        if (!quick)
            for (int t = 3; t < 5; t++) {
                Path& a = paths[t];
                if (!a.ready || !a.f.rssStart[1]) continue;
                printf("%-30s RSS after the connections closed / at their start: %.3f (300), %.3f (1000)\n",
                       a.name.c_str(), Ratio((double)a.f.rssAfter[0], (double)a.f.rssStart[0]),
                       Ratio((double)a.f.rssAfter[1], (double)a.f.rssStart[1]));
            }
        fflush(stdout);
        tun.Stop();
        for (Ssh* h : {&ssh, &gcm}) {
            h->ssh.Kill();
            h->sshd.Kill();
        }
        services.Kill();
    }
    g_pair.Remove();
    return rc;
}

}  // namespace

int main(int argc, char** argv)
{
    double secs = 4;
    bool quick = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--secs" && i + 1 < argc)
            secs = std::max(1.0, std::atof(argv[++i]));
        else if (a == "--quick")
            quick = true;
        else {
            fprintf(stderr, "usage: bench_tunnel [--secs N] [--quick]\n");
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    return Orchestrate(secs, quick);
}
