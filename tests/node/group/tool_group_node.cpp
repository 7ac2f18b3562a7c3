// One node of the group test: it adds every other node as a static peer at its address, lets
// its LAN driver find them, and holds a group object "grp":
//   --role ref     the reference copy (flags 0x4 | 0x10 | 0x1 | 0x2 | 0x40), itself a member;
//   --role member  a copy whose group is the reference peer (--ref NAME; flags 0x1 | 0x2 |
//                  0x40 | 0x100000);
//   --role rogue   a reference copy of its own (0x4 | 0x10 | 0x2) that, on "rogue", claims
//                  the given victim and a made-up "ghost" as members and itself as master.
// It prints what it sees, one line each: "ORDER a,b,c" (members without itself, in list order)
// and "MASTER name" when they change, "EXT<method> <text>" for the group's requests to the
// owner. Commands are lines of DIR/<id>.cmd: "master NAME", "leave" (the group object is
// deleted), "rogue VICTIM", "drop NAME" (the peer's socket gives up after its shortest limit,
// with the socket passes driven here, once the master sent again finds no answer; the peer
// is then deleted).
//
//   tool_group_node --id A --dir DIR --role member --ref R --peer B=IP:PORT ...
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "qvLog.h"
#include "qvNode.h"
#include "qvSockDriv.h"
#include "qvTimer.h"

namespace {

std::mutex g_Out;

void Say(const char* lpszFormat, ...)
{
    std::lock_guard<std::mutex> lk(g_Out);
    va_list ap;
    va_start(ap, lpszFormat);
    vprintf(lpszFormat, ap);
    va_end(ap);
    printf("\n");
    fflush(stdout);
}

bool Until(u32 uMs, const std::function<bool()>& f)
{
    for (u32 t = 0; t < uMs; t += 20) {
        if (f())
            return true;
        usleep(20 * 1000);
    }
    return f();
}

class ToolOwner : public IQVNodeProc {
public:
    void OnReply(u32, u32, const void*, u32, u32) override {}
    int OnExtRequest(u32 uObject, u32 uMethod, const void* lpData, u32, u32, u32) override
    {
        std::string t = lpData ? (const char*)lpData : "";
        while (!t.empty() && (t.back() == '\n' || t.back() == '\r'))
            t.pop_back();
        if (uMethod == 31 || uMethod == 33 || uMethod == 34)
            Say("EXT%u %s", uMethod, t.c_str());
        if (uMethod == 1 && t.find("(Error){11}") != std::string::npos)
            dropped = uObject;   // the peer's socket gave up
        return 0;
    }
    std::atomic<u32> dropped{0};
};

}  // namespace

// The group's members and master, read under the node lock (the node declares this a friend).
class CQVNodeTestProbe {
public:
    static std::string Order(CQVNode& n, u32 uGroup, std::string* pMaster)
    {
        std::lock_guard<std::mutex> lk(n.m_SectDisp);
        u32 peers[300];
        u32 c = 300;
        std::string s;
        u32 uInst = 0;
        if (!n.m_ClassProc.ObjGetInfo(uGroup, nullptr, nullptr, &uInst, nullptr))
            return "-";
        n.m_ClassGroup.GetPeer(uInst, peers, &c);
        for (u32 i = 0; i < c; i++) {
            char sz[128] = {};
            n.m_ClassProc.ObjGetName(peers[i], sz, sizeof(sz));
            s += (i ? "," : "") + std::string(sz);
        }
        char sz[128] = {};
        u32 m = n.m_ClassGroup.GetMaster(uInst);
        if (m)
            n.m_ClassProc.ObjGetName(m, sz, sizeof(sz));
        *pMaster = sz;
        return s;
    }
    static u32 PeerSocket(CQVNode& n, u32 uPeer)
    {
        std::lock_guard<std::mutex> lk(n.m_SectDisp);
        CQVNode::OBJ_S* o = n.ObjGet(uPeer);
        const CQVClassPeer::PEER_S* p = o ? n.m_ClassPeer.PeerAt(o->uInst) : nullptr;
        return p ? p->uSockID : 0;
    }
};

int main(int argc, char** argv)
{
    std::string id, dir, role = "member", ref;
    std::vector<std::pair<std::string, std::string>> peers;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--id")
            id = v;
        else if (k == "--dir")
            dir = v;
        else if (k == "--role")
            role = v;
        else if (k == "--ref")
            ref = v;
        else if (k == "--peer" && v.find('=') != std::string::npos)
            peers.emplace_back(v.substr(0, v.find('=')), v.substr(v.find('=') + 1));
    }
    if (id.empty() || dir.empty() || peers.empty())
        return 2;
    if (!qvTimerInit(64))
        return 3;
    ToolOwner owner;
    CQVNode* node = static_cast<CQVNode*>(qvNewNode());
    QV_CFG_S cfg;
    std::memset(&cfg, 0, sizeof(cfg));
    cfg.uPeerMax = 16;
    cfg.uGroupMax = 4;
    cfg.uClassOption = 1;
    if (!node->Initialize(nullptr, &owner, &cfg))
        return 4;
    if (!node->ObjectAdd(id.c_str(), QV_CLASS_PEER, 0, QV_PEER_FLAG_SELF))
        return 5;
    auto* lan = static_cast<IQVSocketLANPriv*>(node->GetSocketPrivate(3));
    if (!lan || !lan->Enable(1, 0, id.c_str(), "kvnode"))
        return 6;
    std::map<std::string, u32> peerObj;
    for (auto& p : peers) {
        char rec[384];
        std::memset(rec, 0, sizeof(rec));
        std::strncpy(rec, p.second.c_str(), 127);
        u32 o = node->ObjectAdd(p.first.c_str(), QV_CLASS_PEER, 0,
                                QV_PEER_FLAG_STATIC | QV_PEER_FLAG_INFO | QV_PEER_FLAG_ADDED);
        if (!o || node->ObjectRequest(o, 37, rec, sizeof(rec), 0) != 0)
            return 7;
        peerObj[p.first] = o;
    }
    // The LAN driver carries datagrams only to peers its scan found (one sweep every 3 s).
    std::map<std::string, bool> found;
    u32 uPolls = 0;
    bool all = Until(40000, [&] {
        if (uPolls++ % 30 == 0)
            lan->ScanLaunch(0);
        usleep(80 * 1000);
        QV_SKT_LAN_PEER_S res[16];
        u32 n = lan->ScanGetResult(res, 16);
        for (u32 i = 0; i < n; i++)
            found[res[i].szPeerID] = true;
        for (auto& p : peers)
            if (!found[p.first])
                return false;
        return true;
    });
    if (!all) {
        Say("NOT FOUND");
        return 8;
    }
    Say("FOUND ALL");
    u32 uFlags = 0;
    u32 uRefObj = 0;
    if (role == "ref")
        uFlags = 0x4 | 0x10 | 0x1 | 0x2 | 0x40 | 0x100000;
    else if (role == "rogue")
        uFlags = 0x4 | 0x10 | 0x2;
    else {
        uFlags = 0x1 | 0x2 | 0x40 | 0x100000;
        uRefObj = peerObj[ref];
        if (!uRefObj)
            return 9;
    }
    u32 grp = node->ObjectAdd("grp", QV_CLASS_GROUP, uRefObj, uFlags);
    if (!grp)
        return 10;
    if (role == "ref") {
        std::string t = "(Action){1}(PeerList){(" + id + "){0}}";
        Say("SELF %d", node->ObjectRequest(grp, 32, t.c_str(), 0, 0));
    }
    Say("GROUP");
    std::string lastOrder = "?", lastMaster = "?";
    size_t uDone = 0;
    std::string dropName;
    u32 uDropSock = 0;
    for (;;) {
        usleep(50 * 1000);
        if (grp) {
            std::string master;
            std::string order = CQVNodeTestProbe::Order(*node, grp, &master);
            if (order != lastOrder)
                Say("ORDER %s", order.c_str());
            if (master != lastMaster)
                Say("MASTER %s", master.c_str());
            lastOrder = order;
            lastMaster = master;
        }
        if (uDropSock)
            for (int k = 0; k < 16; k++)
                node->GetSocket()->TimerPass();
        // A peer whose socket gave up is deleted, as a host does with a peer it lost.
        if (u32 d = owner.dropped.exchange(0)) {
            node->ObjectDelete(d);
            uDropSock = 0;
            Say("PEER DELETED");
        }
        std::ifstream f(dir + "/" + id + ".cmd");
        std::vector<std::string> lines;
        for (std::string l; std::getline(f, l);)
            lines.push_back(l);
        for (; uDone < lines.size(); uDone++) {
            const std::string& l = lines[uDone];
            std::string arg = l.find(' ') != std::string::npos ? l.substr(l.find(' ') + 1) : "";
            if (l.rfind("master ", 0) == 0) {
                std::string t = "(Peer){" + arg + "}";
                Say("SETMASTER %d", node->ObjectRequest(grp, 34, t.c_str(), 0, 0));
            } else if (l == "leave") {
                node->ObjectDelete(grp);
                grp = 0;
                Say("LEFT");
            } else if (l.rfind("rogue ", 0) == 0) {
                std::string t = "(Action){1}(PeerList){(" + arg + "){0}(ghost){0}}";
                Say("ROGUE MEMBERS %d", node->ObjectRequest(grp, 32, t.c_str(), 0, 0));
                Say("ROGUE MASTER %d", node->ObjectRequest(grp, 34, ("(Peer){" + id + "}").c_str(), 0, 0));
            } else if (l.rfind("drop ", 0) == 0) {
                uDropSock = CQVNodeTestProbe::PeerSocket(*node, peerObj[arg]);
                Say("DROP WAIT sock=%u limit=%d", uDropSock, node->GetSocket()->SetDropTimeout(uDropSock, 0));
                // Something unanswered must be on the way for the socket to give up: the
                // master again (unchanged for every member that still hears).
                std::string t = "(Peer){" + lastMaster + "}";
                Say("RESEND MASTER %d", node->ObjectRequest(grp, 34, t.c_str(), 0, 0));
            }
        }
    }
}
