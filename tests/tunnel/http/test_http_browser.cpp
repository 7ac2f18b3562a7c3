// The local HTTP front end in a real browser: headless Chromium, driven through ChromeDriver,
// loads ResHttp/test.html from the front end; the page loads /doZiriza.js, reads "statusget",
// adds a connection by POST and receives a long-polled "eventget" answer that a real tunnel
// event triggers. A page of another local origin is refused: its preflight fails, its plain GET
// cannot be read and an <img> GET of "exit" does nothing. The whole program runs in a network
// namespace of its own that holds only its loopback interface.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sched.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "kvHttpFront.h"
#include "kvLab.h"

namespace {

const char* const kPeer = "_DEV_p2@grp";
const char* const kLanAddr = "10.250.0.1";
bool s_bOwnNet = false;

std::string Base64Decode(const std::string& s)
{
    std::string out;
    u32 uBits = 0, uCount = 0;
    for (char c : s)
    {
        const char* t = strchr("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", c);
        if (c == 0 || t == nullptr)
            continue;
        uBits = (uBits << 6) | (u32)(t - "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
        if ((uCount += 6) >= 8)
        {
            uCount -= 8;
            out.push_back((char)((uBits >> uCount) & 0xFF));
        }
    }
    return out;
}

std::string JsonText(const Json::Value& v)
{
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    return Json::writeString(w, v);
}

Json::Value JsonParse(const std::string& s)
{
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string err;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    r->parse(s.data(), s.data() + s.size(), &v, &err);
    return v;
}

// ChromeDriver (it starts Chromium) with one browser session.
class CBrowser
{
public:
    CBrowser(const std::string& strLog, const std::string& strProfile) : m_strLog(strLog)
    {
        m_uPort = SessFreePort();
        // The driver is the first process of a pid namespace that dies with this program (even
        // by a crash), and every browser process in it with it.
        m_Driver = kvlab::SpawnChild({}, {"setpriv", "--pdeathsig", "KILL", "unshare", "--pid", "--kill-child=SIGKILL",
                                          "--mount-proc", "chromedriver", "--port=" + std::to_string(m_uPort)});
        if (!WaitFor([&] {
                int fd = SessConnect(m_uPort);
                if (fd >= 0)
                    close(fd);
                return fd >= 0;
            }, 20000))
            return;
        Json::Value args(Json::arrayValue);
        for (const char* a : {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                              "--disable-background-networking", "--disable-component-update", "--disable-sync",
                              "--disable-dev-shm-usage", "--window-size=900,500"})
            args.append(a);
        args.append("--user-data-dir=" + strProfile);
        Json::Value caps;
        caps["capabilities"]["alwaysMatch"]["goog:chromeOptions"]["args"] = args;
        caps["capabilities"]["alwaysMatch"]["goog:chromeOptions"]["binary"] = "/usr/bin/chromium";
        Json::Value r = Call("POST", "/session", JsonText(caps), 60000);
        m_strSession = r["value"]["sessionId"].asString();
        if (m_strSession.empty())
            m_strError = JsonText(r);
    }
    ~CBrowser()
    {
        if (!m_strSession.empty())
            Call("DELETE", "/session/" + m_strSession, "", 10000);
        m_Driver.Kill();
        std::ofstream(m_strLog) << m_Driver.Output();
    }
    bool Ready() const { return !m_strSession.empty(); }
    const std::string& Error() const { return m_strError; }

    bool Open(const std::string& strUrl)
    {
        Json::Value v;
        v["url"] = strUrl;
        return Call("POST", Path("/url"), JsonText(v), 30000)["value"].isNull();
    }
    std::string Text(const std::string& strId)
    {
        Json::Value v;
        v["script"] = "var e = document.getElementById('" + strId + "'); return e ? e.textContent : '';";
        v["args"] = Json::Value(Json::arrayValue);
        return Call("POST", Path("/execute/sync"), JsonText(v), 10000)["value"].asString();
    }
    bool WaitText(const std::string& strId, const std::string& strNot, std::string* pText, int iMs = 20000)
    {
        return WaitFor([&] { return (*pText = Text(strId)) != strNot; }, iMs);
    }
    std::string Screenshot() { return Base64Decode(Call("GET", Path("/screenshot"), "", 20000)["value"].asString()); }

private:
    std::string Path(const std::string& s) { return "/session/" + m_strSession + s; }
    Json::Value Call(const std::string& strMethod, const std::string& strPath, const std::string& strBody, int iMs)
    {
        CHttpConn c(m_uPort);
        std::string req = strMethod + " " + strPath + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_uPort) +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(strBody.size()) +
                          "\r\nConnection: close\r\n\r\n" + strBody;
        if (!c.Send(req))
            return Json::Value();
        return JsonParse(c.Read(iMs).strBody);
    }

    u16 m_uPort = 0;
    kvlab::Process m_Driver;
    std::string m_strLog;
    std::string m_strSession;
    std::string m_strError;
};

// A page server of another local origin: every request gets the one page.
class CPageServer
{
public:
    explicit CPageServer(const std::string& strPage) : m_strPage(strPage)
    {
        m_fd = SessListen(&m_uPort);
        m_Thread = std::thread([this] {
            while (m_bRun)
            {
                for (int fd : SessAcceptAll(m_fd, 1, 100))
                {
                    char buf[4096];
                    ssize_t n = recv(fd, buf, sizeof(buf), 0);
                    (void)n;
                    std::string a = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                    std::to_string(m_strPage.size()) + "\r\nConnection: close\r\n\r\n" + m_strPage;
                    send(fd, a.data(), a.size(), MSG_NOSIGNAL);
                    close(fd);
                }
            }
        });
    }
    ~CPageServer()
    {
        m_bRun = false;
        m_Thread.join();
        close(m_fd);
    }
    u16 Port() const { return m_uPort; }

private:
    std::string m_strPage;
    int m_fd = -1;
    u16 m_uPort = 0;
    std::atomic<bool> m_bRun{true};
    std::thread m_Thread;
};

class HttpBrowser : public CHttpFrontFixture
{
protected:
    static void SetUpTestSuite()
    {
        CHttpFrontFixture::SetUpTestSuite();
        // Everything below (the tunnel, the driver, the browser) shares a loopback of its own.
        // A second address on it stands for a network interface.
        if (unshare(CLONE_NEWNET) == 0)
            s_bOwnNet = kvlab::Sh("ip link set lo up && ip addr add " + std::string(kLanAddr) + "/32 dev lo") == 0;
    }
    std::string Artifact(const std::string& strName)
    {
        std::string d = std::string(KV_TOOL_DIR) + "/artifacts";
        mkdir(d.c_str(), 0755);
        return d + "/" + strName;
    }
    void DrainEvents()
    {
        while (Tunnel()->EventApiCount() != 0)
            Ask(Get("eventget"));
    }
    std::vector<CFakeNode::REQ_S> SvrCalls(const std::string& strPrefix)
    {
        std::vector<CFakeNode::REQ_S> v;
        for (auto& r : Node()->ByMethod(35))
            if (r.uObject == Node()->Svr() && r.strData.compare(0, strPrefix.size(), strPrefix) == 0)
                v.push_back(r);
        return v;
    }
};

}  // namespace

TEST_F(HttpBrowser, APageOfTheFrontEndUsesTheRequestsAndAForeignPageIsRefused)
{
    std::string strRes = __FILE__;
    strRes = strRes.substr(0, strRes.rfind('/')) + "/ResHttp";
    Http()->SetFileDir(strRes.c_str());
    ASSERT_EQ(0, StartHttp("(MaxHttp){16}", 0, "(Utilize){(DirectTunnelEnable){0}}"));
    DrainEvents();
    PeerObj(kPeer);
    const std::string cli = "127.0.0.1:" + std::to_string(SessFreePort());

    kvlab::TempDir profile;
    CBrowser b(Artifact("http_front_chromedriver.log"), profile.Path());
    ASSERT_TRUE(b.Ready()) << "chromedriver/chromium did not start a session: " << b.Error();

    ASSERT_TRUE(b.Open(Own() + "/test.html?peer=" + kPeer + "&cli=" + cli));
    std::string strStatus, strAdd, strEvent;
    ASSERT_TRUE(b.WaitText("status", "waiting", &strStatus));
    EXPECT_EQ("200 statusget:{\"result\":\"0\",\"status\":\"0\"}", strStatus);
    // The POST reaches the tunnel (a server call for the connection); the server's answer goes
    // back to the page.
    ASSERT_TRUE(WaitFor([&] { return SvrCalls("42:").size() == 1; }, 20000));
    EXPECT_NE(std::string::npos, SvrCalls("42:")[0].strData.find("(PeerID){_DEV_p2@grp}"));
    const std::string reply = "(ClientAddr){" + cli + "}";
    Node()->Proc()->OnReply(Node()->Svr(), 0, reply.c_str(), (u32)reply.size() + 1, SvrCalls("42:")[0].uParam);
    ASSERT_TRUE(b.WaitText("add", "waiting", &strAdd));
    EXPECT_EQ("200 cnntadd:{\"result\":\"0\",\"clientaddr\":\"" + cli + "\"}", strAdd);
    // The page's wait for an event is parked until the server kicks this login out.
    ASSERT_TRUE(WaitFor([&] { return Tunnel()->HttpSessCount() == 1; }, 20000));
    EXPECT_EQ("waiting", b.Text("event"));
    u8 rec[4] = {0};
    Node()->Proc()->OnExtRequest(Node()->Obj("_DEV_c1@grp"), 47, rec, sizeof(rec), 0, Node()->Svr());
    ASSERT_TRUE(b.WaitText("event", "waiting", &strEvent));
    EXPECT_EQ(0u, strEvent.find("200 eventget:{\"result\":\"0\",\"event\":\"")) << strEvent;

    std::string png = b.Screenshot();
    EXPECT_EQ(0u, png.find("\x89PNG\r\n\x1a\n")) << png.size();
    std::ofstream(Artifact("http_front_browser.png"), std::ios::binary) << png;

    // Another local origin: its preflighted POST and its GET are refused, and its image of
    // "exit" leaves the tunnel running.
    const std::string fe = Own();
    CPageServer evil("<html><body><p>post: <span id='post'>waiting</span></p><p>get: <span id='get'>waiting</span></p>"
                     "<p>img: <span id='img'>waiting</span></p>"
                     "<img src='" + fe + "/exit?pass=' onload=\"img.textContent='loaded'\" onerror=\"img.textContent='error'\">"
                     "<script>"
                     "fetch('" + fe + "/cnntadd', {method: 'POST', headers: {'Content-Type': 'text/json'}, "
                     "body: 'peerid=" + kPeer + "&type=1&clientaddr=127.0.0.1:1'})"
                     ".then(r => r.text()).then(t => { post.textContent = 'read ' + t; }, e => { post.textContent = 'refused'; });"
                     "fetch('" + fe + "/statusget?option=0')"
                     ".then(r => r.text()).then(t => { get.textContent = 'read ' + t; }, e => { get.textContent = 'refused'; });"
                     "</script></body></html>");
    ASSERT_TRUE(b.Open("http://127.0.0.1:" + std::to_string(evil.Port()) + "/evil.html"));
    std::string strPost, strGet, strImg;
    ASSERT_TRUE(b.WaitText("post", "waiting", &strPost));
    ASSERT_TRUE(b.WaitText("get", "waiting", &strGet));
    ASSERT_TRUE(b.WaitText("img", "waiting", &strImg));
    EXPECT_EQ("refused", strPost);
    EXPECT_EQ("refused", strGet);
    EXPECT_EQ("error", strImg);
    // The tunnel thread still answers.
    EXPECT_EQ("versionget:{\"version\":\"2.9.5.115\"}", Ask(Get("versionget")).strBody);
}

TEST_F(HttpBrowser, AListenerOffLoopbackIsWarnedOf)
{
    ASSERT_TRUE(s_bOwnNet) << "no network namespace of its own";
    std::string cfg = ClientCfg(dir.path, "(Base){(MaxHttp){2}(AddrHttpListen){" + std::string(kLanAddr) + ":" +
                                              std::to_string(SessFreePort(kLanAddr)) + "}}");
    ASSERT_EQ(0, doZirizaStart(dir.Write("kelvard.cfg", cfg).c_str(), SysInfo(), nullptr, &HttpLogOut));
    EXPECT_TRUE(WaitFor([] {
        return HttpLog().Has("TunnelHttpReal::Initialize, warning: the request interface is reachable from the network",
                             kLanAddr);
    }));
}
