// Network interface service: proxy settings from http_proxy, the interface name filter, the
// default interface, and the interface / address lists inside a namespace whose interfaces
// and addresses the test made itself.
#include <arpa/inet.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kvLab.h"
#include "qvSysNet.h"

using namespace kvlab;

namespace {

// The host's parameter callback, which the node normally registers. Item 1 asks for the IPv6
// addresses of the interfaces; g_strParamText empty means "no callback text". A text that
// fills the whole buffer is handed over without a terminator.
std::string g_strParamText;
int ParamCallback(u32 uItem, void* pParam, u32 uSize)
{
    if (uItem != 1 || g_strParamText.empty())
        return -1;
    size_t uLen = std::min<size_t>(g_strParamText.size() + 1, uSize);
    memcpy(pParam, g_strParamText.c_str(), uLen);
    return 0;
}

std::string Ip(const QV_ADDR_S& a, bool v6)
{
    char sz[INET6_ADDRSTRLEN] = "";
    if (v6)
        inet_ntop(AF_INET6, a.uAddr, sz, sizeof(sz));
    else
        inet_ntop(AF_INET, &a.uAddr[3], sz, sizeof(sz));
    return sz;
}

std::vector<std::string> Ips(CQVSysNet& net, u32 uVer, u32 uSize = 32)
{
    std::vector<QV_ADDR_S> list(uSize);
    u32 n = net.ListIPAddr(list.data(), uSize, uVer);
    // The record cannot tell "::1" from an IPv4 address: the family follows the list order.
    u32 uFirst6 = uVer == 1 ? 0 : uVer == 0 ? n : net.ListIPAddr(list.data(), uSize, 0);
    n = net.ListIPAddr(list.data(), uSize, uVer);
    std::vector<std::string> r;
    for (u32 i = 0; i < n; ++i)
        r.push_back(Ip(list[i], i >= uFirst6));
    return r;
}

std::set<std::string> Cards(CQVSysNet& net)
{
    QV_SYS_NET_CARD_INFO_S list[32];
    u32 n = net.ListNetCardInfo(list, 32);
    std::set<std::string> r;
    for (u32 i = 0; i < n; ++i)
        r.insert(list[i].szName);
    EXPECT_EQ(r.size(), n) << "a name listed twice";
    return r;
}

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : m_name(name)
    {
        const char* old = getenv(name);
        m_had = old != nullptr;
        if (old)
            m_old = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (m_had)
            setenv(m_name.c_str(), m_old.c_str(), 1);
        else
            unsetenv(m_name.c_str());
    }

private:
    std::string m_name, m_old;
    bool m_had = false;
};

struct Proxy {
    u32 uRes;
    char szHost[64], szUser[32], szPass[32];
};

Proxy GetProxy(CQVSysNet& net)
{
    Proxy p;
    // Stale content shows that every output is written, also the parts a value lacks.
    strcpy(p.szHost, "stale");
    strcpy(p.szUser, "stale");
    strcpy(p.szPass, "stale");
    p.uRes = net.NetGetProxy(0, p.szHost, sizeof(p.szHost), p.szUser, sizeof(p.szUser),
                             p.szPass, sizeof(p.szPass));
    return p;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Proxy

TEST(SysNetProxy, ParsesHttpProxyValues)
{
    const std::string longHost(56, 'h');
    struct Case {
        std::string value;
        u32 uRes;
        const char *host, *user, *pass;
    };
    const Case cases[] = {
        {"http://alice:s3cret@proxy.lan:3128", 1, "proxy.lan:3128", "alice", "s3cret"},
        {"http://proxy.lan:3128", 1, "proxy.lan:3128", "", ""},
        // A trailing path, query or fragment is not part of the host.
        {"http://proxy.lan:3128/", 1, "proxy.lan:3128", "", ""},
        {"http://bob@proxy.lan:8080/path@odd?q=1", 1, "proxy.lan:8080", "bob", ""},
        {"http://bob:@proxy.lan", 1, "proxy.lan", "bob", ""},
        {"http://u:p:q@h:1", 1, "h:1", "u", "p:q"},
        {"http://", 1, "", "", ""},
        {"proxy.lan:3128", 1, "", "", ""},  // no scheme: no proxy
        {"", 1, "", "", ""},
        // Parts that do not fit their output fail the call.
        {"http://" + longHost + "longer-than-64-characters", 0, nullptr, nullptr, nullptr},
        {"http://" + std::string(40, 'u') + "@h", 0, nullptr, nullptr, nullptr},
        // Values of 256 characters and more are refused whole.
        {"http://" + std::string(249, 'x'), 0, "", "", ""},
    };
    CQVSysNet net;
    ASSERT_EQ(net.NetSetProxy(0, 1, "ignored", "ignored", "ignored"), 1u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ScopedEnv env("http_proxy", c.value.c_str());
        for (int round = 0; round < 2; ++round) {  // a second call gives the same again
            Proxy p = GetProxy(net);
            EXPECT_EQ(p.uRes, c.uRes);
            if (c.host) {
                EXPECT_STREQ(p.szHost, c.host);
                EXPECT_STREQ(p.szUser, c.user);
                EXPECT_STREQ(p.szPass, c.pass);
            }
        }
        EXPECT_EQ(c.value, getenv("http_proxy"));  // the environment stays as it was
    }
}

TEST(SysNetProxy, DisabledUnsetAndBadOutputs)
{
    CQVSysNet net;
    ScopedEnv env("http_proxy", "http://u:p@proxy.lan:3128");
    // Off by default: the variable alone does not turn proxy use on.
    Proxy p = GetProxy(net);
    EXPECT_EQ(p.uRes, 1u);
    EXPECT_STREQ(p.szHost, "");
    EXPECT_STREQ(p.szUser, "");
    EXPECT_STREQ(p.szPass, "");

    ASSERT_EQ(net.NetSetProxy(0, 1, nullptr, nullptr, nullptr), 1u);
    EXPECT_STREQ(GetProxy(net).szHost, "proxy.lan:3128");
    {
        ScopedEnv unset("http_proxy", nullptr);
        p = GetProxy(net);
        EXPECT_EQ(p.uRes, 1u);
        EXPECT_STREQ(p.szHost, "");
    }
    char a[8], b[8];
    EXPECT_EQ(net.NetGetProxy(0, nullptr, 8, a, 8, b, 8), 0u);
    EXPECT_EQ(net.NetGetProxy(0, a, 8, nullptr, 8, b, 8), 0u);
    EXPECT_EQ(net.NetGetProxy(0, a, 8, b, 8, nullptr, 8), 0u);
    // A zero-sized output is never written to.
    char host[32], user[1] = {'x'}, pass[32];
    EXPECT_EQ(net.NetGetProxy(0, host, sizeof(host), user, 0, pass, sizeof(pass)), 0u);
    EXPECT_EQ(user[0], 'x');

    ASSERT_EQ(net.NetSetProxy(0, 0, "h", "u", "p"), 1u);
    EXPECT_STREQ(GetProxy(net).szHost, "");
}

// ---------------------------------------------------------------------------------------------
// Filter and default interface

TEST(SysNetFilter, PatternsAndModes)
{
    CQVSysNet net;
    EXPECT_TRUE(net.NetCardFilterCheck("anything"));  // off at first

    struct Case {
        u32 uMode;
        const char* list;
        std::vector<const char*> pass, reject;
    };
    const Case cases[] = {
        // Prefix, suffix and contains patterns, blanks around them, ',' and ';'.
        {1, " eth* ,\t*0 ; *vpn*\r\n", {"eth1", "wlan0", "eth00", "myvpn3"}, {"wlan1", "xeth1"}},
        {2, " eth* ,\t*0 ; *vpn*\r\n", {"wlan1", "xeth1"}, {"eth1", "wlan0", "eth00", "myvpn3"}},
        // The suffix must end the name, wherever else the text occurs in it.
        {1, "*10", {"eth10", "eth1010", "wlan110"}, {"eth101", "eth1"}},
        {1, "br0", {"br0"}, {"br01", "xbr0", "br"}},
        // Stars alone are dropped: nothing is left to match.
        {1, "*,**,***, ,;", {}, {"eth0", "*"}},
        {2, "*,**", {"eth0"}, {}},
        {0, "eth0", {"eth0", "wlan0"}, {}},
        {3, "", {}, {"eth0"}},  // unknown mode: nothing passes
        {1, nullptr, {}, {"eth0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list ? c.list : "(null)");
        SCOPED_TRACE(c.uMode);
        ASSERT_EQ(net.NetCardFilter(c.uMode, c.list), 1u);
        for (const char* name : c.pass)
            EXPECT_TRUE(net.NetCardFilterCheck(name)) << name;
        for (const char* name : c.reject)
            EXPECT_FALSE(net.NetCardFilterCheck(name)) << name;
    }

    // At most 32 patterns are kept.
    std::string list;
    for (int i = 0; i < 32; ++i)
        list += "if" + std::to_string(i) + ",";
    list += "late";
    ASSERT_EQ(net.NetCardFilter(1, list.c_str()), 1u);
    EXPECT_TRUE(net.NetCardFilterCheck("if31"));
    EXPECT_FALSE(net.NetCardFilterCheck("late"));
}

namespace {
// Reaches the lock so that a test can make it fail.
class LockableSysNet : public CQVSysNet {
public:
    CQVCriticalSection& Lock() { return m_Lock; }
};
}  // namespace

TEST(SysNetDefault, NameRulesAndLockFailure)
{
    LockableSysNet net;
    QV_ADDR_S a;
    EXPECT_EQ(net.DefNetCardSet(nullptr), 0u);
    EXPECT_EQ(net.DefNetCardSet("abcdefghijklmnop"), 0u);  // 16 characters
    EXPECT_EQ(net.DefNetCardGetIPAddr(&a, 0), 0u);          // none set
    ASSERT_EQ(net.DefNetCardSet("lo"), 1u);
    ASSERT_EQ(net.DefNetCardGetIPAddr(&a, 0), 1u);
    EXPECT_EQ(Ip(a, false), "127.0.0.1");
    EXPECT_EQ(a.uPort, 0u);
    EXPECT_EQ(net.DefNetCardGetIPAddr(&a, 1), 0u);  // IPv4 only
    EXPECT_EQ(net.DefNetCardSet("abcdefghijklmno"), 1u);  // 15 characters
    EXPECT_EQ(net.DefNetCardGetIPAddr(&a, 0), 0u);        // no such interface

    // A lock that cannot be taken must not look like success.
    pthread_mutex_t* m = net.Lock().Get();
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_destroy(m);
    pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
    ASSERT_EQ(pthread_mutex_lock(m), 0);  // held by this thread: a second lock fails
    EXPECT_EQ(net.DefNetCardSet("lo"), 0u);
    EXPECT_EQ(net.NetCardFilter(1, "eth*"), 0u);
    EXPECT_EQ(net.DefNetCardGetIPAddr(&a, 0), 0u);
    EXPECT_FALSE(net.NetCardFilterCheck("eth0"));
    pthread_mutex_unlock(m);
    ASSERT_EQ(net.DefNetCardGetIPAddr(&a, 0), 0u);  // still the 15-character name
}

TEST(SysNetCard, AddressQueryArguments)
{
    CQVSysNet net;
    QV_ADDR_S a;
    memset(&a, 0xEE, sizeof(a));
    ASSERT_EQ(net.NetCardGetIPAddr("lo", &a, 0), 1u);
    EXPECT_EQ(Ip(a, false), "127.0.0.1");
    EXPECT_EQ(a.uAddr[0] | a.uAddr[1] | a.uAddr[2], 0u);
    EXPECT_EQ(a.uPort, 0u);
    EXPECT_EQ(a.uExtra, 0u);
    EXPECT_EQ(net.NetCardGetIPAddr("lo", &a, 1), 0u);
    EXPECT_EQ(net.NetCardGetIPAddr("", &a, 0), 0u);
    EXPECT_EQ(net.NetCardGetIPAddr(nullptr, &a, 0), 0u);
    // Longer than any interface name: not cut down to "lo" plus whatever follows.
    EXPECT_EQ(net.NetCardGetIPAddr("lo-and-much-longer-than-15", &a, 0), 0u);

    QV_ADDR_S list[4];
    EXPECT_EQ(net.ListIPAddr(list, 4, 3), 0u);
    EXPECT_EQ(net.ListIPAddr(nullptr, 4, 0), 0u);
    EXPECT_EQ(net.ListIPAddr(list, 0, 2), 0u);
    EXPECT_EQ(net.ListNetCardInfo(nullptr, 4), 0u);
    EXPECT_EQ(net.ListMacInfo(nullptr, 4), 0u);
}

TEST(SysNet, SingletonStaysTheSame)
{
    IQVSysNet* a = qvGetSysNet();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, qvGetSysNet());
}

// ---------------------------------------------------------------------------------------------
// Lists inside a namespace with known interfaces

class SysNetLab : public ::testing::Test {
protected:
    void SetUp() override
    {
        KV_LAB_REQUIRE();
        m_lab.reset(new Lab);
        Segment lan = m_lab->AddSegment("lan");
        m_host = m_lab->AddHost(lan, "h", 2);  // a second address on eth0 repeats its name
        // eth00 / wlan7: a veth pair inside the host; down0 has an address but is down.
        std::string out;
        ASSERT_EQ(m_lab->Exec(m_host,
                              "ip link add eth00 type veth peer name wlan7 &&"
                              " ip link add down0 type veth peer name down1 &&"
                              " ip link set eth0 address 02:11:22:33:44:55 &&"
                              " ip link set eth00 address 02:aa:bb:cc:dd:01 &&"
                              " ip link set wlan7 address 02:aa:bb:cc:dd:02 &&"
                              " ip addr add 10.50.0.1/24 dev eth00 &&"
                              " ip addr add 10.51.0.1/24 dev wlan7 &&"
                              " ip addr add 10.52.0.1/24 dev down0 &&"
                              " ip addr add fd00:51::1/64 dev wlan7 nodad &&"
                              " ip link set eth00 up && ip link set wlan7 up",
                              &out),
                  0)
            << out;
    }
    std::unique_ptr<Lab> m_lab;
    Host m_host;
};

TEST_F(SysNetLab, ListsInterfacesAndAddresses)
{
    // The test thread is the main thread, so /proc/net follows it into the namespace too.
    NetnsGuard inside(m_host.ns);
    ASSERT_TRUE(inside.Ok());
    CQVSysNet net;
    const std::set<std::string> all = {"eth0", "eth00", "wlan7"};
    EXPECT_EQ(Cards(net), all);

    struct FilterCase {
        u32 uMode;
        const char* list;
        std::set<std::string> cards;
    };
    const FilterCase filters[] = {
        {1, "eth*", {"eth0", "eth00"}},
        {1, "*0", {"eth0", "eth00"}},
        {2, "*0", {"wlan7"}},
        {1, "*lan*", {"wlan7"}},
        {1, "**", {}},
        {0, "", all},
    };
    for (const FilterCase& f : filters) {
        SCOPED_TRACE(f.list);
        ASSERT_EQ(net.NetCardFilter(f.uMode, f.list), 1u);
        EXPECT_EQ(Cards(net), f.cards);
    }

    // IPv4: one address per listed interface, the loopback address last.
    std::vector<std::string> v4 = Ips(net, 0);
    ASSERT_EQ(v4.size(), 4u);
    EXPECT_EQ(v4.back(), "127.0.0.1");
    EXPECT_EQ(std::set<std::string>(v4.begin(), v4.end() - 1),
              (std::set<std::string>{m_host.ip4, "10.50.0.1", "10.51.0.1"}));
    EXPECT_EQ(Ips(net, 0, 2).size(), 2u);

    // IPv6 from the kernel's table, the loopback address always included.
    std::vector<std::string> v6 = Ips(net, 1);
    std::set<std::string> v6set(v6.begin(), v6.end());
    for (const char* want : {"::1", "fd00:51::1"})
        EXPECT_TRUE(v6set.count(want)) << want;
    EXPECT_TRUE(v6set.count(m_host.ip6)) << m_host.ip6;
    ASSERT_EQ(net.NetCardFilter(1, "wlan*"), 1u);
    v6 = Ips(net, 1);
    v6set = std::set<std::string>(v6.begin(), v6.end());
    EXPECT_TRUE(v6set.count("::1"));
    EXPECT_TRUE(v6set.count("fd00:51::1"));
    EXPECT_FALSE(v6set.count(m_host.ip6));
    ASSERT_EQ(net.NetCardFilter(0, ""), 1u);

    // Both: IPv4 first, IPv6 in the room that is left.
    std::vector<std::string> both = Ips(net, 2, 6);
    ASSERT_EQ(both.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(both.begin(), both.begin() + 4), Ips(net, 0));
    EXPECT_NE(both[4].find(':'), std::string::npos);

    // Hardware addresses of the listed interfaces, upper-case hexadecimal.
    QV_SYS_MAC_INFO_S macs[8];
    u32 n = net.ListMacInfo(macs, 8);
    std::set<std::string> macset;
    for (u32 i = 0; i < n; ++i)
        macset.insert(macs[i].szText);
    EXPECT_EQ(macset, (std::set<std::string>{"021122334455", "02AABBCCDD01", "02AABBCCDD02"}));
    EXPECT_EQ(net.ListMacInfo(macs, 1), 1u);

    QV_ADDR_S a;
    ASSERT_EQ(net.DefNetCardSet("wlan7"), 1u);
    ASSERT_EQ(net.DefNetCardGetIPAddr(&a, 0), 1u);
    EXPECT_EQ(Ip(a, false), "10.51.0.1");
    EXPECT_EQ(net.NetCardGetIPAddr("down0", &a, 0), 1u);  // listed or not, it has an address

    // The source address toward a peer is the process-wide default interface's, when one is
    // set, else the one the route to the peer uses.
    QV_ADDR_S toward;
    memset(&toward, 0, sizeof(toward));
    inet_pton(AF_INET, "10.50.0.2", &toward.uAddr[3]);
    toward.uPort = 9;
    ASSERT_EQ(qvGetSysNet()->DefNetCardSet("wlan7"), 1u);
    ASSERT_EQ(qvSelectAddr(&a, &toward, 1), 1u);
    EXPECT_EQ(Ip(a, false), "10.51.0.1");
    ASSERT_EQ(qvGetSysNet()->DefNetCardSet(""), 1u);
    ASSERT_EQ(qvSelectAddr(&a, &toward, 1), 1u);
    EXPECT_EQ(Ip(a, false), "10.50.0.1");
    EXPECT_EQ(a.uPort, 0u);
}

namespace {

// Runs fn in a child whose /proc is a private tmpfs (holding only what fn writes there), in
// the given namespace; the child reports through its exit code and output.
void RunWithPrivateProc(const std::string& ns, const std::function<int()>& fn)
{
    RunOptions opt;
    opt.ns = ns;
    opt.tmpfs = {"/proc"};
    Process p = RunChild(opt, fn);
    int rc = -1;
    ASSERT_TRUE(p.Wait(30000, &rc));
    EXPECT_EQ(rc, 0) << p.Output();
}

std::string Joined(const std::vector<std::string>& v)
{
    std::string r;
    for (auto& s : v)
        r += s + " ";
    return r;
}

}  // namespace

// The kernel's IPv6 table read from a crafted file: bad lines are skipped, never misread.
TEST(SysNetInet6File, HostileLines)
{
    KV_LAB_REQUIRE();
    RunWithPrivateProc("", [] {
        mkdir("/proc/net", 0755);
        std::ofstream f("/proc/net/if_inet6");
        const std::string zeros(28, '0');
        // A line of exactly n characters (line end excluded), padded before the name.
        auto Padded = [](const std::string& head, size_t n) {
            return head + std::string(n - head.size() - 5, ' ') + " eth0";
        };
        f << "20010DB8" << zeros.substr(0, 23) << "1 02 40 00 80 eth0\n"     // upper case
          << "fd00" << zeros.substr(0, 27) << "2 03 40 00 80 vpn0\n"                      // filtered out
          << "0000" << zeros.substr(0, 27) << "1 01 80 10 80       lo\n"                  // lo always
          << "2001zzb8" << zeros.substr(0, 23) << "3 02 40 00 80 eth0\n"   // not hexadecimal
          << "20010db8" << zeros.substr(0, 22) << "4 02 40 00 80 eth0\n"   // 31 digits
          << "20010db8" << zeros.substr(0, 23) << "5 02 40 00 eth0\n"      // 5 fields
          << "\n"
          << "20010db8" << zeros.substr(0, 23) << "6ffff 02 40 00 80 eth0 extra\n"
          << std::string(600, 'f') << " 02 40 00 80 eth0\n"              // over-long line
          << Padded("20010db8" + zeros.substr(0, 23) + "8 02 40 00 80", 255) << "\n"  // longest
          << Padded("20010db8" + zeros.substr(0, 23) + "9 02 40 00 80", 256) << "\n"  // too long
          << "20010db8" << zeros.substr(0, 23) << "7 02 40 00 80 eth0";   // no newline
        f.close();
        CQVSysNet net;
        net.NetCardFilter(2, "vpn*");
        std::vector<std::string> got = Ips(net, 1);
        std::vector<std::string> want = {"2001:db8::1", "::1", "2001:db8::6", "2001:db8::8",
                                         "2001:db8::7"};
        // Over-long lines are skipped whole; none of their pieces may yield an address.
        if (got != want) {
            printf("got: %s\nwant: %s\n", Joined(got).c_str(), Joined(want).c_str());
            return 1;
        }
        return Ips(net, 1, 2).size() == 2 ? 0 : 2;
    });
}

// Without the kernel's table the host's parameter callback, once registered, names the
// addresses.
TEST_F(SysNetLab, MissingFileUsesTheParameterCallback)
{
    // Inside the lab: without a hook the list falls back to probing routes.
    RunWithPrivateProc(m_host.ns, [] {
        g_strParamText = "eth0#2001:db8::1\r\n lo # ::1 \r\nvpn0#fd00::2\r\neth1#not-an-address\r\n"
                         "eth1#2001:db8::1\r\nno-separator\r\neth2#2001:db8::3";
        CQVSysNet net;
        net.NetCardFilter(2, "vpn*");
        // No hook yet: the callback is never asked.
        std::vector<std::string> got = Ips(net, 1);
        if (std::find(got.begin(), got.end(), "2001:db8::3") != got.end()) {
            printf("asked without a hook: %s\n", Joined(got).c_str());
            return 1;
        }
        qvParamCallbackProcSet(ParamCallback);
        got = Ips(net, 1);
        std::vector<std::string> want = {"2001:db8::1", "::1", "2001:db8::3"};
        if (got != want) {
            printf("got: %s\n", Joined(got).c_str());
            return 2;
        }
        // A text that fills the whole buffer without a terminator ends inside the buffer.
        g_strParamText.clear();
        while (g_strParamText.size() < 4096)
            g_strParamText += "eth0#2001:db8::1\r\n";
        got = Ips(net, 1);
        if (got != std::vector<std::string>{"2001:db8::1"}) {
            printf("got: %s\n", Joined(got).c_str());
            return 3;
        }
        return 0;
    });
}

// Neither table nor callback: the addresses routes would use, then link-local addresses
// made from the hardware addresses.
TEST_F(SysNetLab, MissingFileAndCallbackProbesRoutes)
{
    std::string hostNs = m_host.ns;
    RunWithPrivateProc(hostNs, [] {
        g_strParamText.clear();  // a callback that gives nothing
        qvParamCallbackProcSet(ParamCallback);
        CQVSysNet net;
        std::vector<std::string> got = Ips(net, 1);
        std::set<std::string> s(got.begin(), got.end());
        for (const char* want : {"::1", "fe80::11:22ff:fe33:4455", "fe80::aa:bbff:fecc:dd01",
                                 "fe80::aa:bbff:fecc:dd02"}) {
            if (!s.count(want)) {
                printf("missing %s in %s\n", want, Joined(got).c_str());
                return 1;
            }
        }
        return got.size() == s.size() ? 0 : 2;  // nothing twice
    });
}
