// kv_rendezvous: the test rendezvous server. A fixture for the tests (started inside the
// network lab's namespaces) and for demonstrations, not part of the product.
//
//   kv_rendezvous --addr IP:PORT [--addr6 [IPv6]:PORT] [--name NAME] [--account USER:PASS[:TYPE[:PARAM]]]...
//                 [--accounts FILE] [--expire SECONDS] [--param TEXT] [--redirect IP:PORT]...
//                 [--table N] [--control FIFO] [--log DIR] [--mnguser NAME]
//                 [--passcode CODE:DOMAIN]... [--nosess]
//                 [--detect IP:PORT]... [--prober IP:PORT] [--age-unit MS]
//
// One UDP socket on --addr carries everything, with a second one on --addr6 when the server
// also serves IPv6 (either address may be left out, not both); the socket of the destination's
// IP version sends. Byte 1 of a datagram picks its handler:
//   below 0x40        a peer socket packet of a client's node session (kvSrvNode)
//   0x40              a relay envelope: the socket packet inside comes from the address in it
//   0x41 .. 0x7F      a connect-control message for the station (kvSrvStation)
//   0x80              UDP over IPv4 tunnel data: the socket packet after its 12-byte header
//   0x81              UDP over IPv4 loop request (kvSrvStation)
//   0x87              NAT age probe, answered after the delay it asks (kvSrvStation)
// Anything else is dropped.
// --detect opens a detection server (at most seven) on another address: it answers 0x8d with
// 0x8e, and the loop replies name it. --prober opens the socket full-cone probes come from.
// --age-unit sets the milliseconds of one second of NAT age delay (1000; tests shorten it).
//
// --control names a FIFO (made when missing) that takes one command per line:
//   tick N            run N one-second ticks now (ageing of holes and silent logins)
//   kick USER [PARAM] end USER's login with a kick-out
//   notify USER TEXT  send TEXT (the rest of the line) to USER as a server notification
//   tunnel USER TEXT  add the connection text TEXT ("(name){...}") to USER's tunnel list
//   untunnel USER NAME  take the connection NAME off USER's tunnel list
//   push USER ITEM TEXT push option ITEM with TEXT (the rest of the line) to USER
//   memreq USER IP:PORT ID VALUE CODE TIMEOUT HEXPAYLOAD
//                     ask USER's node to relay a memory request to IP:PORT (HEXPAYLOAD "-"
//                     for none); its reply is printed as "kvsrv: memreply ..."
//   quit              stop
// The server prints what it does on standard output, each line starting with "kvsrv: ";
// "kvsrv: ready" once it serves.
#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "kvSrvAccounts.h"
#include "kvSrvCarrier.h"
#include "kvSrvNode.h"
#include "kvSrvStation.h"
#include "kvSrvWire.h"
#include "qvLog.h"
#include "qvTimer.h"

using namespace kvsrv;

namespace {

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// Relay envelope: [4] the first sender's address record (16 bytes IP, u16 port, u16 extra).
const u32 kEnvelope = 24;
// UDP over IPv4 tunnel data header.
const u32 kTunnelHdr = 12;
// Head room kept in front of a received datagram for the socket layer.
const u32 kHead = 64;
const u32 kDgramMax = 2048;

int Usage(const char* why)
{
    fprintf(stderr, "kv_rendezvous: %s\n", why);
    fprintf(stderr,
            "usage: kv_rendezvous --addr IP:PORT [--name NAME] [--account USER:PASS[:TYPE[:PARAM]]]...\n"
            "       [--accounts FILE] [--expire SECONDS] [--param TEXT] [--redirect IP:PORT]...\n"
            "       [--table N] [--control FIFO] [--log DIR] [--mnguser NAME] [--passcode CODE:DOMAIN]...\n"
            "       [--nosess]\n");
    return 2;
}

bool Number(const char* s, u32 lo, u32 hi, u32* out)
{
    char* end = nullptr;
    errno = 0;
    unsigned long v = strtoul(s, &end, 10);
    if (errno || !end || *end || end == s || v < lo || v > hi)
        return false;
    *out = (u32)v;
    return true;
}

class Server {
public:
    Server(const NodeServer::Config& cfg, const Accounts& acc)
        : m_carrier([this](const QV_ADDR_S& to, const u8* d, u32 n) { return SendTo(to, d, n); }),
          m_station([this](const QV_ADDR_S& to, const u8* d, u32 n) { SendTo(to, d, n); }),
          m_node(cfg, acc, &m_station, &m_carrier)
    {
    }
    ~Server()
    {
        m_node.Stop();
        if (m_fd >= 0)
            close(m_fd);
        if (m_fd6 >= 0)
            close(m_fd6);
    }
    Station& GetStation() { return m_station; }
    NodeServer& Node() { return m_node; }

    // Serves on an IPv4 address, an IPv6 address or both (an empty one is left out).
    bool Open(const QV_ADDR_S& addr, const QV_ADDR_S& addr6)
    {
        if (addr.uPort && !Open4(addr))
            return false;
        if (addr6.uPort && !Open6(addr6))
            return false;
        return m_node.Start();
    }
    int Fd() const { return m_fd; }
    int Fd6() const { return m_fd6; }

    bool Open4(const QV_ADDR_S& addr)
    {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        if (m_fd < 0)
            return false;
        int one = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in sa;
        memset(&sa, 0, sizeof(sa));
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = addr.uAddr[3];
        sa.sin_port = htons(addr.uPort);
        return bind(m_fd, (sockaddr*)&sa, sizeof(sa)) == 0;
    }

    bool Open6(const QV_ADDR_S& addr)
    {
        m_fd6 = socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        if (m_fd6 < 0)
            return false;
        int one = 1;
        setsockopt(m_fd6, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        setsockopt(m_fd6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
        sockaddr_in6 sa;
        memset(&sa, 0, sizeof(sa));
        sa.sin6_family = AF_INET6;
        memcpy(&sa.sin6_addr, addr.uAddr, 16);
        sa.sin6_port = htons(addr.uPort);
        return bind(m_fd6, (sockaddr*)&sa, sizeof(sa)) == 0;
    }

    // Reads every waiting datagram of the IPv6 socket.
    void Receive6()
    {
        u8 raw[kHead + kDgramMax];
        for (;;) {
            sockaddr_in6 sa;
            socklen_t sl = sizeof(sa);
            ssize_t n = recvfrom(m_fd6, raw + kHead, kDgramMax, 0, (sockaddr*)&sa, &sl);
            if (n < 0)
                return;
            if (sa.sin6_family != AF_INET6)
                continue;
            QV_ADDR_S from;
            memset(&from, 0, sizeof(from));
            memcpy(from.uAddr, &sa.sin6_addr, 16);
            from.uPort = ntohs(sa.sin6_port);
            // A v4-compatible form is no IPv6 peer (the socket takes IPv6 only).
            if (qvAddrIPVer(&from) != QV_ADDR_VER_IPV6)
                continue;
            Dispatch(from, raw, kHead, (u32)n);
        }
    }

    // Reads every waiting datagram.
    void Receive()
    {
        u8 raw[kHead + kDgramMax];
        for (;;) {
            sockaddr_in sa;
            socklen_t sl = sizeof(sa);
            ssize_t n = recvfrom(m_fd, raw + kHead, kDgramMax, 0, (sockaddr*)&sa, &sl);
            if (n < 0)
                return;
            if (sa.sin_family != AF_INET)
                continue;
            QV_ADDR_S from;
            memset(&from, 0, sizeof(from));
            from.uAddr[3] = sa.sin_addr.s_addr;
            from.uPort = ntohs(sa.sin_port);
            Dispatch(from, raw, kHead, (u32)n);
        }
    }

private:
    void Dispatch(const QV_ADDR_S& from, u8* raw, u32 off, u32 len)
    {
        if (len < 2)
            return;
        const u8* p = raw + off;
        u8 act = p[1];
        if (act < 0x40) {
            m_node.OnSocketData(from, raw, off, len);
        } else if (act == 0x40) {
            if (len < kEnvelope + 2)
                return;
            QV_ADDR_S first = RdRec(p, 4);
            first.uExtra = 0;
            const u8* in = p + kEnvelope;
            // Socket packets belong to the first sender; a station message is answered
            // where it came from.
            if (in[1] < 0x40)
                m_node.OnSocketData(first, raw, off + kEnvelope, len - kEnvelope);
            else
                m_station.OnConnectControl(from, in, len - kEnvelope);
        } else if (act < 0x80) {
            m_station.OnConnectControl(from, p, len);
        } else if (act == 0x80) {
            if (len >= kTunnelHdr + 2 && p[kTunnelHdr + 1] < 0x40)
                m_node.OnSocketData(from, raw, off + kTunnelHdr, len - kTunnelHdr);
        } else if (act == kUdpLoopReq) {
            m_station.OnLoopRequest(from, p, len);
        } else if (act == kUdpNatAgeReq) {
            m_station.OnNatAgeRequest(from, p, len, GET_TIMESTAMP());
        }
    }

    s32 SendTo(const QV_ADDR_S& to, const u8* d, u32 n)
    {
        if (qvAddrIPVer(&to) == QV_ADDR_VER_IPV6)
            return SendTo6(to, d, n);
        if (qvAddrIPVer(&to) != QV_ADDR_VER_IPV4 || m_fd < 0)
            return -1;
        sockaddr_in sa;
        memset(&sa, 0, sizeof(sa));
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = to.uAddr[3];
        sa.sin_port = htons(to.uPort);
        ssize_t r = sendto(m_fd, d, n, 0, (sockaddr*)&sa, sizeof(sa));
        return r < 0 ? -1 : (s32)r;
    }

    s32 SendTo6(const QV_ADDR_S& to, const u8* d, u32 n)
    {
        if (m_fd6 < 0)
            return -1;
        sockaddr_in6 sa;
        memset(&sa, 0, sizeof(sa));
        sa.sin6_family = AF_INET6;
        memcpy(&sa.sin6_addr, to.uAddr, 16);
        sa.sin6_port = htons(to.uPort);
        ssize_t r = sendto(m_fd6, d, n, 0, (sockaddr*)&sa, sizeof(sa));
        return r < 0 ? -1 : (s32)r;
    }

public:
    // Another socket on addr (a detection server or the prober); -1 on failure.
    static int OpenUdp(const QV_ADDR_S& addr)
    {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return -1;
        sockaddr_in sa;
        memset(&sa, 0, sizeof(sa));
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = addr.uAddr[3];
        sa.sin_port = htons(addr.uPort);
        if (bind(fd, (sockaddr*)&sa, sizeof(sa)) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    static void SendFrom(int fd, const QV_ADDR_S& to, const u8* d, u32 n)
    {
        sockaddr_in sa;
        memset(&sa, 0, sizeof(sa));
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = to.uAddr[3];
        sa.sin_port = htons(to.uPort);
        sendto(fd, d, n, 0, (sockaddr*)&sa, sizeof(sa));
    }
    // A detection server's datagrams: 0x8d answered, everything else dropped.
    static void DetectReceive(int fd)
    {
        for (;;) {
            u8 buf[kDgramMax];
            sockaddr_in sa;
            socklen_t sl = sizeof(sa);
            ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, (sockaddr*)&sa, &sl);
            if (n < 0)
                return;
            if (sa.sin_family != AF_INET)
                continue;
            QV_ADDR_S from;
            memset(&from, 0, sizeof(from));
            from.uAddr[3] = sa.sin_addr.s_addr;
            from.uPort = ntohs(sa.sin_port);
            std::vector<u8> r;
            if (BuildExtLoopReply(buf, (u32)n, from, &r))
                SendFrom(fd, from, r.data(), (u32)r.size());
        }
    }

private:
    int m_fd = -1;
    int m_fd6 = -1;
    Carrier m_carrier;
    Station m_station;
    NodeServer m_node;
};

// Commands of the control FIFO; false on "quit".
bool Command(Server& srv, const std::string& line)
{
    // Commands whose last argument is the rest of the line.
    for (const char* verb : {"notify ", "tunnel "}) {
        size_t vl = strlen(verb);
        if (line.compare(0, vl, verb) != 0)
            continue;
        size_t sp = line.find(' ', vl);
        if (sp == std::string::npos || sp == vl) {
            Out("control: %s wants USER TEXT", verb);
            return true;
        }
        std::string user = line.substr(vl, sp - vl), text = line.substr(sp + 1);
        if (verb[0] == 'n')
            Out("notify user=%s %s", user.c_str(), srv.Node().Notify(user, text) ? "sent" : "not logged in");
        else
            Out("tunnel user=%s %s", user.c_str(), srv.Node().AddTunnel(user, text) ? "added" : "refused");
        return true;
    }
    if (line.compare(0, 5, "push ") == 0) {
        char user[128] = {0};
        unsigned item = 0;
        int used = 0;
        if (sscanf(line.c_str(), "push %127s %u %n", user, &item, &used) < 2 || !used) {
            Out("control: push wants USER ITEM TEXT");
            return true;
        }
        std::string text = line.substr((size_t)used);
        Out("push user=%s item=%u %s", user, item, srv.Node().Push(user, item, text) ? "sent" : "not logged in");
        return true;
    }
    if (line.compare(0, 7, "memreq ") == 0) {
        char user[128] = {0}, target[64] = {0}, hex[4200] = {0};
        unsigned id = 0, value = 0, code = 0, timeout = 0;
        QV_ADDR_S to;
        std::vector<u8> payload;
        bool ok = sscanf(line.c_str(), "memreq %127s %63s %u %u %u %u %4199s", user, target, &id, &value, &code,
                         &timeout, hex) == 7 &&
                  ParseIPv4Port(target, &to) && code < 256 && timeout < 256;
        std::string h = hex;
        if (ok && h != "-") {
            ok = h.size() % 2 == 0;
            for (size_t i = 0; ok && i < h.size(); i += 2) {
                char* end = nullptr;
                std::string byte = h.substr(i, 2);
                unsigned long b = strtoul(byte.c_str(), &end, 16);
                ok = end && !*end && isxdigit((unsigned char)byte[0]);
                payload.push_back((u8)b);
            }
        }
        if (!ok) {
            Out("control: memreq wants USER IP:PORT ID VALUE CODE TIMEOUT HEXPAYLOAD");
            return true;
        }
        Out("memreq user=%s id=%u %s", user, id,
            srv.Node().MemRequest(user, to, id, value, (u8)code, (u8)timeout, payload) ? "sent" : "not logged in");
        return true;
    }
    char word[16] = {0}, arg[256] = {0};
    unsigned long num = 0;
    int n = sscanf(line.c_str(), "%15s %255s %lu", word, arg, &num);
    if (n < 1)
        return true;
    std::string w = word;
    if (w == "quit")
        return false;
    if (w == "tick") {
        u32 count = 0;
        if (n < 2 || !Number(arg, 1, 100000, &count)) {
            Out("control: bad tick count");
            return true;
        }
        for (u32 i = 0; i < count; i++) {
            srv.GetStation().Tick();
            srv.Node().Tick();
        }
        Out("ticked %u", count);
    } else if (w == "untunnel" && n >= 2) {
        char name[256] = {0};
        if (sscanf(line.c_str(), "%*s %*s %255s", name) != 1) {
            Out("control: untunnel wants USER NAME");
            return true;
        }
        Out("untunnel user=%s name=%s %s", arg, name, srv.Node().RemoveTunnel(arg, name) ? "removed" : "absent");
    } else if (w == "kick" && n >= 2) {
        if (!srv.Node().Kick(arg, n >= 3 ? (u32)num : 0))
            Out("kick user=%s: not logged in", arg);
        else
            Out("kick user=%s reason=control", arg);
    } else {
        Out("control: unknown command %s", word);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    NodeServer::Config cfg;
    Accounts acc;
    QV_ADDR_S addr, addr6;
    memset(&addr, 0, sizeof(addr));
    memset(&addr6, 0, sizeof(addr6));
    std::vector<QV_ADDR_PAIR_S> redirect;
    std::vector<QV_ADDR_S> detect;
    QV_ADDR_S prober;
    memset(&prober, 0, sizeof(prober));
    u32 ageUnit = 1000;
    std::string control, logDir;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--nosess") {
            cfg.sessText = false;
            continue;
        }
        if (i + 1 >= argc)
            return Usage(("missing value after " + a).c_str());
        const char* v = argv[++i];
        std::string why;
        u32 num = 0;
        if (a == "--addr") {
            if (!ParseIPv4Port(v, &addr))
                return Usage("--addr wants IPv4:PORT");
        } else if (a == "--addr6") {
            if (!ParseIPv6Port(v, &addr6))
                return Usage("--addr6 wants [IPv6]:PORT");
        } else if (a == "--name") {
            cfg.name = v;
            if (cfg.name.empty() || cfg.name.size() > 127)
                return Usage("--name wants 1 to 127 characters");
        } else if (a == "--account") {
            if (!acc.Add(v, &why))
                return Usage(("--account: " + why).c_str());
        } else if (a == "--accounts") {
            if (!acc.Load(v, &why))
                return Usage(("--accounts: " + why).c_str());
        } else if (a == "--expire") {
            if (!Number(v, 1, 3600, &num))
                return Usage("--expire wants 1 to 3600 seconds");
            cfg.expire = (u16)num;
        } else if (a == "--param") {
            cfg.param = v;
            if (cfg.param.size() > 255)
                return Usage("--param longer than 255 characters");
        } else if (a == "--redirect") {
            QV_ADDR_PAIR_S pair;
            memset(&pair, 0, sizeof(pair));
            if (!ParseIPv4Port(v, &pair.Addr4))
                return Usage("--redirect wants IPv4:PORT");
            redirect.push_back(pair);
        } else if (a == "--detect") {
            QV_ADDR_S d;
            if (!ParseIPv4Port(v, &d))
                return Usage("--detect wants IPv4:PORT");
            if (detect.size() >= kLoopDetMax)
                return Usage("at most seven --detect");
            detect.push_back(d);
        } else if (a == "--prober") {
            if (!ParseIPv4Port(v, &prober))
                return Usage("--prober wants IPv4:PORT");
        } else if (a == "--age-unit") {
            if (!Number(v, 1, 1000, &ageUnit))
                return Usage("--age-unit wants 1 to 1000 milliseconds");
        } else if (a == "--table") {
            if (!Number(v, 2, 0xFFFE, &num))
                return Usage("--table wants 2 to 65534");
            cfg.table = (u16)num;
        } else if (a == "--mnguser") {
            cfg.mng = v;
        } else if (a == "--passcode") {
            std::string p = v;
            if (p.find(':') == std::string::npos || p.front() == ':' || p.back() == ':')
                return Usage("--passcode wants CODE:DOMAIN");
            cfg.passCodes.push_back(p);
        } else if (a == "--control") {
            control = v;
        } else if (a == "--log") {
            logDir = v;
        } else {
            return Usage(("unknown option " + a).c_str());
        }
    }
    if (!addr.uPort && !addr6.uPort)
        return Usage("--addr or --addr6 is required");
    if (addr.uPort)
        cfg.proxy = AddrText(addr);
    if (addr6.uPort)
        cfg.proxy6 = AddrText(addr6);
    char served[2 * QV_ADDR_STR_SIZE + 8];
    char text6[QV_ADDR_STR_SIZE];
    if (!qvAddrToReadable(&addr6, text6, sizeof(text6)))
        text6[0] = 0;
    snprintf(served, sizeof(served), "%s%s%s", addr.uPort ? AddrText(addr).c_str() : "",
             addr.uPort && addr6.uPort ? " " : "", addr6.uPort ? text6 : "");

    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, OnSignal);
    signal(SIGINT, OnSignal);
    if (!logDir.empty())
        qvLogInit(0xF, logDir.c_str(), "kvsrv", 0, 0);
    if (!qvTimerInit(64)) {
        fprintf(stderr, "kv_rendezvous: timer service failed\n");
        return 1;
    }
    int ctl = -1;
    if (!control.empty()) {
        if (mkfifo(control.c_str(), 0600) != 0 && errno != EEXIST) {
            fprintf(stderr, "kv_rendezvous: cannot make %s: %s\n", control.c_str(), strerror(errno));
            return 1;
        }
        // Opened for writing too, so that the FIFO never reads as ended between writers.
        ctl = open(control.c_str(), O_RDWR | O_NONBLOCK);
        if (ctl < 0) {
            fprintf(stderr, "kv_rendezvous: cannot open %s: %s\n", control.c_str(), strerror(errno));
            return 1;
        }
    }
    int rc = 0;
    {
        Server srv(cfg, acc);
        srv.GetStation().SetRedirect(redirect);
        srv.GetStation().SetDetectors(detect);
        srv.GetStation().SetAgeUnit(ageUnit);
        std::vector<int> detFds;
        int proberFd = -1;
        bool extraOk = true;
        for (const QV_ADDR_S& d : detect) {
            detFds.push_back(Server::OpenUdp(d));
            if (detFds.back() < 0) {
                fprintf(stderr, "kv_rendezvous: cannot serve detection on %s: %s\n", AddrText(d).c_str(), strerror(errno));
                extraOk = false;
            }
        }
        if (prober.uPort) {
            proberFd = Server::OpenUdp(prober);
            if (proberFd < 0) {
                fprintf(stderr, "kv_rendezvous: cannot probe from %s: %s\n", AddrText(prober).c_str(), strerror(errno));
                extraOk = false;
            } else {
                srv.GetStation().SetProber(prober, [proberFd](const QV_ADDR_S& to, const u8* d, u32 n) {
                    Out("full-cone probe to=%s", AddrText(to).c_str());
                    Server::SendFrom(proberFd, to, d, n);
                });
            }
        }
        if (!extraOk) {
            rc = 1;
        } else if (!srv.Open(addr, addr6)) {
            fprintf(stderr, "kv_rendezvous: cannot serve on %s: %s\n", served, strerror(errno));
            rc = 1;
        } else {
            Out("ready addr=%s name=%s accounts=%zu", served, cfg.name.c_str(), acc.Count());
            std::string pending;
            u32 nextTick = GET_TIMESTAMP() + 1000;
            while (!g_stop) {
                std::vector<pollfd> fds = {{srv.Fd(), POLLIN, 0}, {ctl, POLLIN, 0}, {srv.Fd6(), POLLIN, 0}};
                for (int fd : detFds)
                    fds.push_back({fd, POLLIN, 0});
                if (ctl < 0)
                    fds[1].fd = -1;
                int wait = (int)(nextTick - GET_TIMESTAMP());
                if (wait > 1000) {
                    // The clock went back: the next tick is a second from now.
                    nextTick = GET_TIMESTAMP() + 1000;
                    wait = 1000;
                } else if (wait < 0) {
                    wait = 0;
                }
                u32 ageNext = srv.GetStation().AgeDue(GET_TIMESTAMP());
                if (ageNext < (u32)wait)
                    wait = (int)ageNext;
                int r = poll(fds.data(), fds.size(), wait);
                if (r < 0 && errno != EINTR)
                    break;
                if (r > 0 && (fds[0].revents & POLLIN))
                    srv.Receive();
                if (r > 0 && (fds[2].revents & POLLIN))
                    srv.Receive6();
                for (size_t i = 3; r > 0 && i < fds.size(); i++)
                    if (fds[i].revents & POLLIN)
                        Server::DetectReceive(fds[i].fd);
                if (r > 0 && ctl >= 0 && (fds[1].revents & POLLIN)) {
                    char buf[512];
                    ssize_t n = read(ctl, buf, sizeof(buf));
                    if (n > 0)
                        pending.append(buf, (size_t)n);
                    size_t nl;
                    while ((nl = pending.find('\n')) != std::string::npos) {
                        std::string line = pending.substr(0, nl);
                        pending.erase(0, nl + 1);
                        if (!Command(srv, line))
                            g_stop = 1;
                    }
                    if (pending.size() > 4096)
                        pending.clear();
                }
                if ((s32)(GET_TIMESTAMP() - nextTick) >= 0) {
                    nextTick += 1000;
                    srv.GetStation().Tick();
                    srv.Node().Tick();
                }
            }
            Out("stopped");
        }
        for (int fd : detFds)
            if (fd >= 0)
                close(fd);
        if (proberFd >= 0)
            close(proberFd);
    }
    if (ctl >= 0)
        close(ctl);
    qvTimerClean();
    return rc;
}
