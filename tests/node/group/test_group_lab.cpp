// Four nodes in four processes on one lab LAN, static peers of each other, hold one group
// through a reference peer: they agree on the member order, see joins, a master set by a member
// and passed on by the reference, a leave and a killed member dropped; a fifth node that is no
// member claims members and the master of one of them and is refused.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "kvLab.h"

namespace {

size_t Count(const std::string& s, const std::string& what)
{
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1))
        n++;
    return n;
}

// The text after the last line that starts with the prefix ("" when there is none).
std::string Last(const std::string& out, const std::string& prefix)
{
    std::string last;
    size_t p = 0;
    while ((p = out.find("\n" + prefix, p)) != std::string::npos) {
        size_t e = out.find('\n', p + 1);
        last = out.substr(p + 1 + prefix.size(), e == std::string::npos ? std::string::npos : e - p - 1 - prefix.size());
        p = e == std::string::npos ? out.size() : e;
    }
    return last;
}

TEST(GroupLab, MembersAgreeAndFollowJoinsMasterLeavesAndDrops)
{
    KV_LAB_REQUIRE();
    kvlab::Lab lab;
    kvlab::Segment seg = lab.AddSegment("lan");
    // Created in address order: the members' list order is this order.
    const std::vector<std::string> ids = {"nodeR", "nodeA", "nodeB", "nodeC", "nodeX"};
    std::map<std::string, kvlab::Host> host;
    std::vector<kvlab::Host> hosts;
    for (const std::string& id : ids) {
        host[id] = lab.AddHost(seg, id.substr(4));
        hosts.push_back(host[id]);
    }
    ASSERT_TRUE(lab.QuietScans(hosts));
    kvlab::TempDir dir;
    kvlab::RunOptions opt;
    opt.tmpfs = {"/var"};
    std::map<std::string, kvlab::Process> p;
    for (const std::string& id : ids) {
        std::vector<std::string> argv = {KV_TOOL_DIR "/tool_group_node", "--id", id, "--dir", dir.Path()};
        argv.insert(argv.end(), {"--role", id == "nodeR" ? "ref" : id == "nodeX" ? "rogue" : "member"});
        argv.insert(argv.end(), {"--ref", "nodeR"});
        for (const std::string& o : ids)
            if (o != id)
                argv.insert(argv.end(), {"--peer", o + "=" + host[o].ip4 + ":7654"});
        p[id] = lab.SpawnIn(host[id], argv, opt);
    }
    auto all = [&]() {
        std::string s;
        for (auto& e : p)
            s += "\n-- " + e.first + ":\n" + e.second.Output();
        return s;
    };
    // Waits until the node's latest line with the prefix reads `want`.
    auto last = [&](const std::string& id, const std::string& prefix, const std::string& want, int ms) {
        return kvlab::WaitUntil([&] { return Last(p[id].Output(), prefix) == want; }, ms);
    };
    auto cmd = [&](const std::string& id, const std::string& line) {
        std::ofstream(dir.Path() + "/" + id + ".cmd", std::ios::app) << line << "\n";
    };
    for (const std::string& id : ids)
        ASSERT_TRUE(p[id].WaitOutput("GROUP", 90000)) << all();

    // Joins: every member holds the same list (without itself), in address order.
    const std::map<std::string, std::string> order = {{"nodeR", "nodeA,nodeB,nodeC"},
                                                      {"nodeA", "nodeR,nodeB,nodeC"},
                                                      {"nodeB", "nodeR,nodeA,nodeC"},
                                                      {"nodeC", "nodeR,nodeA,nodeB"}};
    for (auto& e : order)
        ASSERT_TRUE(last(e.first, "ORDER ", e.second, 60000)) << all();
    for (const char* m : {"(nodeA){0}", "(nodeB){0}", "(nodeC){0}"})
        EXPECT_NE(std::string::npos, p["nodeR"].Output().find(m)) << "the reference tells its owner of each join";
    EXPECT_NE(std::string::npos, p["nodeA"].Output().find("(Action){1}(PeerList){")) << p["nodeA"].Output();

    // A master set by a member reaches the reference, which passes it on once; the others
    // refuse it straight from a member that is not their reference.
    cmd("nodeA", "master nodeB");
    for (const char* id : {"nodeR", "nodeA", "nodeB", "nodeC"})
        ASSERT_TRUE(last(id, "MASTER ", "nodeB", 30000)) << all();
    EXPECT_TRUE(p["nodeB"].WaitOutput("EXT34 (Peer){nodeB}", 10000)) << all();
    EXPECT_TRUE(p["nodeC"].WaitOutput("EXT34 (Peer){nodeB}", 10000)) << all();
    EXPECT_TRUE(p["nodeC"].WaitOutput("Master refused: nodeA is not the reference peer", 10000)) << all();
    EXPECT_EQ(1u, Count(p["nodeR"].Output(), "EXT34 ")) << all();

    // A node that is no member claims members and the master of nodeA: refused.
    cmd("nodeX", "rogue nodeA");
    ASSERT_TRUE(p["nodeA"].WaitOutput("RefUpdate refused: nodeX is neither the reference peer nor a member", 30000))
        << all();
    ASSERT_TRUE(p["nodeA"].WaitOutput("Master refused: nodeX is not the reference peer", 30000)) << all();
    EXPECT_EQ("nodeB", Last(p["nodeA"].Output(), "MASTER "));
    EXPECT_EQ(std::string::npos, p["nodeA"].Output().find("ghost")) << p["nodeA"].Output();

    // nodeB leaves: the reference drops it and tells the others.
    cmd("nodeB", "leave");
    ASSERT_TRUE(last("nodeR", "ORDER ", "nodeA,nodeC", 30000)) << all();
    ASSERT_TRUE(last("nodeA", "ORDER ", "nodeR,nodeC", 30000)) << all();
    ASSERT_TRUE(last("nodeC", "ORDER ", "nodeR,nodeA", 30000)) << all();
    // Told to the owner, at once or after the 2-second gap since that member's last notice.
    EXPECT_TRUE(p["nodeR"].WaitOutput("(Action){0}(PeerList){(nodeB){0}}", 30000)) << all();

    // nodeC is killed: once its peer gives up, the reference drops it and tells nodeA.
    p["nodeC"].Kill();
    cmd("nodeR", "drop nodeC");
    ASSERT_TRUE(last("nodeR", "ORDER ", "nodeA", 60000)) << all();
    ASSERT_TRUE(last("nodeA", "ORDER ", "nodeR", 60000)) << all();
    EXPECT_TRUE(p["nodeR"].WaitOutput("(Action){0}(PeerList){(nodeC){0}}", 30000)) << all();
    for (auto& e : p)
        kvlab::ExpectNoSanitizerReport(e.second);
}

}  // namespace
