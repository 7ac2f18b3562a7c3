// Test data-collection server: the server side of the client's UDP request/reply exchange.
//
//   kv_collector --addr A [--fault F [--action N]] [--result N]
//
// Choices the client's protocol leaves to the server, made here:
// - It listens on A (IPv4 or IPv6 literal) on every port 6736..6743; a client picks one of them
//   at random, and port - 6736 is the offset r that enters the check value.
// - A request slice with a wrong check value, an index outside its count, a count that differs
//   from the session's first slice or more than 16 slices is dropped without an answer.
// - Every accepted request slice is acknowledged with the mask of all slices received so far.
// - Once the request is whole, the reply is the request itself (an echo) with result code N
//   (0 by default); reply slices the client's acknowledgement lacks are sent again on each
//   acknowledgement it sends.
// - Sessions are kept per client address and session ID, at most 256 (the oldest goes).
// Faults (--fault): noack (never acknowledge), silent (acknowledge, never reply), partial
// (reply without the last slice), badcheck (reply with a wrong check value), count0 (reply with
// slice count 0 and a payload), count33 (reply with a slice count of 33); with --action only
// requests of that action meet the fault, the others are served normally.
// Prints "ready" once listening, "request <sessID> <size>" per whole request and
// "client-ack <sessID> <mask>" per acknowledgement of reply slices.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

const int kPortBase = 6736;
const int kPorts = 8;
const uint32_t kHead = 24, kSlice = 1024, kRequestSlicesMax = 16;
const size_t kSessionsMax = 256;

struct Session {
    sockaddr_storage from;
    socklen_t fromLen;
    int port;  // index 0..7
    uint32_t id;
    uint8_t action;
    uint32_t count;
    uint32_t mask;
    uint32_t len;
    std::vector<uint8_t> data;
    bool replied;
};

std::string g_fault;
int g_faultAction = -1;
uint8_t g_result = 0;
int g_sock[kPorts];
std::deque<Session> g_sessions;

uint32_t Get32(const uint8_t* p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

void Put32(uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

uint32_t Check(const uint8_t* d, uint32_t len, uint32_t id, uint32_t r)
{
    uint32_t end = (id & 0x3FF) < len ? (id & 0x3FF) : len;
    uint32_t h = 0;
    for (uint32_t i = r; i < end; i += 8)
        h = h * 31 + d[i];
    return h;
}

// The fault this session meets ("" none).
std::string Fault(const Session& s)
{
    return g_faultAction < 0 || g_faultAction == s.action ? g_fault : std::string();
}

bool SameAddr(const sockaddr_storage& a, socklen_t al, const sockaddr_storage& b, socklen_t bl)
{
    return al == bl && memcmp(&a, &b, al) == 0;
}

void SendTo(const Session& s, const uint8_t* d, size_t n)
{
    sendto(g_sock[s.port], d, n, 0, (const sockaddr*)&s.from, s.fromLen);
}

void SendAck(const Session& s)
{
    uint8_t d[kHead] = {};
    d[0] = s.action;
    d[1] = 1;
    Put32(d + 4, s.id);
    Put32(d + 8, s.mask);
    SendTo(s, d, sizeof(d));
}

void SendReplySlice(const Session& s, uint32_t index)
{
    uint32_t count = (s.len + kSlice - 1) / kSlice;
    uint8_t d[kHead + kSlice] = {};
    uint32_t n = 0;
    if (count) {
        n = s.len - index * kSlice < kSlice ? s.len - index * kSlice : kSlice;
        memcpy(d + kHead, s.data.data() + index * kSlice, n);
    }
    d[0] = s.action;
    d[3] = g_result;
    Put32(d + 4, s.id);
    d[8] = (uint8_t)index;
    d[9] = (uint8_t)count;
    const std::string fault = Fault(s);
    if (fault == "count0") {
        d[9] = 0;
        if (n == 0)
            n = 1;  // a payload the empty reply must not have
    } else if (fault == "count33") {
        d[9] = 33;
    }
    uint32_t check = Check(d + kHead, n, s.id, (uint32_t)s.port);
    if (fault == "badcheck")
        check += 1;
    Put32(d + 12, check);
    SendTo(s, d, kHead + n);
}

// Reply slices the mask lacks (all of them for mask 0 on the first reply).
void SendReply(const Session& s, uint32_t mask)
{
    uint32_t count = (s.len + kSlice - 1) / kSlice;
    uint32_t n = count ? count : 1;
    if (Fault(s) == "partial")
        n = n > 1 ? n - 1 : 0;
    for (uint32_t i = 0; i < n; i++)
        if (!(mask & (1u << i)))
            SendReplySlice(s, i);
}

Session* Find(const sockaddr_storage& from, socklen_t fromLen, uint32_t id)
{
    for (Session& s : g_sessions)
        if (s.id == id && SameAddr(s.from, s.fromLen, from, fromLen))
            return &s;
    return nullptr;
}

void OnDatagram(int port, const uint8_t* d, uint32_t n, const sockaddr_storage& from, socklen_t fromLen)
{
    if (n < kHead)
        return;
    uint32_t id = Get32(d + 4);
    Session* s = Find(from, fromLen, id);
    if (d[1] & 1) {
        // The client's acknowledgement of reply slices.
        if (s) {
            printf("client-ack %u 0x%x\n", id, Get32(d + 8));
            fflush(stdout);
        }
        if (s && s->replied && Fault(*s) != "partial")
            SendReply(*s, Get32(d + 8));
        return;
    }
    uint32_t index = d[8], count = d[9], pay = n - kHead;
    if (Get32(d + 12) != Check(d + kHead, pay, id, (uint32_t)port) || count > kRequestSlicesMax ||
        pay > kSlice || (count == 0 ? index != 0 || pay != 0 : index >= count))
        return;
    if (!s) {
        if (g_sessions.size() >= kSessionsMax)
            g_sessions.pop_front();
        Session ns = {};
        ns.from = from;
        ns.fromLen = fromLen;
        ns.port = port;
        ns.id = id;
        ns.action = d[0];
        ns.count = count;
        ns.data.assign(count * kSlice, 0);
        g_sessions.push_back(ns);
        s = &g_sessions.back();
    }
    if (count != s->count)
        return;
    if (pay)
        memcpy(s->data.data() + index * kSlice, d + kHead, pay);
    if (count == 0 || index == count - 1)
        s->len = index * kSlice + pay;
    s->mask |= 1u << index;
    const std::string fault = Fault(*s);
    if (fault != "noack")
        SendAck(*s);
    uint32_t full = count ? (count >= 32 ? 0xFFFFFFFFu : (1u << count) - 1) : 1u;
    if ((s->mask & full) != full || s->replied)
        return;
    s->replied = true;
    printf("request %u %u\n", s->id, s->len);
    fflush(stdout);
    if (fault != "noack" && fault != "silent")
        SendReply(*s, 0);
}

}  // namespace

int main(int argc, char** argv)
{
    std::string addr;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        if (k == "--addr")
            addr = argv[i + 1];
        else if (k == "--fault")
            g_fault = argv[i + 1];
        else if (k == "--action")
            g_faultAction = atoi(argv[i + 1]);
        else if (k == "--result")
            g_result = (uint8_t)atoi(argv[i + 1]);
    }
    bool v6 = addr.find(':') != std::string::npos;
    pollfd pfd[kPorts];
    for (int i = 0; i < kPorts; i++) {
        sockaddr_storage ss = {};
        socklen_t len;
        if (v6) {
            sockaddr_in6* a = (sockaddr_in6*)&ss;
            a->sin6_family = AF_INET6;
            a->sin6_port = htons((uint16_t)(kPortBase + i));
            if (inet_pton(AF_INET6, addr.c_str(), &a->sin6_addr) != 1)
                return 2;
            len = sizeof(*a);
        } else {
            sockaddr_in* a = (sockaddr_in*)&ss;
            a->sin_family = AF_INET;
            a->sin_port = htons((uint16_t)(kPortBase + i));
            if (inet_pton(AF_INET, addr.c_str(), &a->sin_addr) != 1)
                return 2;
            len = sizeof(*a);
        }
        g_sock[i] = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
        if (g_sock[i] < 0 || bind(g_sock[i], (sockaddr*)&ss, len) != 0) {
            perror("bind");
            return 3;
        }
        pfd[i].fd = g_sock[i];
        pfd[i].events = POLLIN;
    }
    printf("ready\n");
    fflush(stdout);
    for (;;) {
        if (poll(pfd, kPorts, -1) < 0)
            return 4;
        for (int i = 0; i < kPorts; i++) {
            if (!(pfd[i].revents & POLLIN))
                continue;
            uint8_t buf[4096];
            sockaddr_storage from = {};
            socklen_t fromLen = sizeof(from);
            ssize_t n = recvfrom(g_sock[i], buf, sizeof(buf), 0, (sockaddr*)&from, &fromLen);
            if (n >= 0)
                OnDatagram(i, buf, (uint32_t)n, from, fromLen);
        }
    }
}
