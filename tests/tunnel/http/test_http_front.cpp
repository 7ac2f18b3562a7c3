// The local HTTP front end over loopback sockets: the tunnel (on its scripted node) listens with
// Base.MaxHttp set; raw clients send request texts and read the answers. Named requests, files
// and the built-in script, keep-alive and pipelining, what the front end refuses (foreign
// origins, state changes by GET, paths out of its directory, a foreign Host), bounded input,
// idle and dead clients, and the listener's start-up choices.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "kvHttpFront.h"

namespace {

using HttpFront = CHttpFrontFixture;

const std::string kStatus = "statusget:{\"result\":\"0\",\"status\":\"0\"}";

}  // namespace

TEST_F(HttpFront, NamedRequestsAreAnsweredOnAKeptAliveConnectionWithTheirLength)
{
    ASSERT_EQ(0, StartHttp());
    EXPECT_TRUE(HttpLog().Has("TunnelHttpReal::Initialize, listen address: 127.0.0.1:" + std::to_string(m_uPort)));
    CHttpConn c(m_uPort);
    ASSERT_TRUE(c.Send(Get("statusget?option=0")));
    HTTP_ANSWER_S a = c.Read();
    ASSERT_TRUE(a.bOk) << a.strHead;
    EXPECT_EQ(0u, a.strHead.find("HTTP/1.1 200 OK\r\nServer: doZiriza 1.0\r\nCache-Control: no-cache\r\n")) << a.strHead;
    EXPECT_EQ("application/json;charset=UTF-8", a.Header("Content-Type"));
    EXPECT_EQ(kStatus, a.strBody);
    bool bAcao = true;
    a.Header("Access-Control-Allow-Origin", &bAcao);
    EXPECT_FALSE(bAcao);
    // The same connection serves the next request; names ignore letter case, %41 is 'A'.
    ASSERT_TRUE(c.Send(Get("VERSIONGET")));
    EXPECT_EQ("versionget:{\"version\":\"2.9.5.115\"}", c.Read().strBody);
    ASSERT_TRUE(c.Send(Get("st%41tusget?option=0")));
    EXPECT_EQ(kStatus, c.Read().strBody);
    // A POST body is exactly its Content-Length, however it arrives.
    ASSERT_TRUE(c.Send("POST /statusget HTTP/1.1\r\nHost: " + Host() + "\r\nContent-Length: 8\r\n\r\nopti"));
    EXPECT_TRUE(c.Silent(200));
    ASSERT_TRUE(c.Send("on=0"));
    EXPECT_EQ(kStatus, c.Read().strBody);
    // Pipelined requests behind one another (the body of the first is not the rest of the
    // bytes) are answered in order.
    ASSERT_TRUE(c.Send(Post("statusget", "option=0") + Get("statusget") + Get("versionget")));
    EXPECT_EQ(kStatus, c.Read().strBody);
    EXPECT_EQ("statusget:{\"result\":\"2\"}", c.Read().strBody);
    EXPECT_EQ("versionget:{\"version\":\"2.9.5.115\"}", c.Read().strBody);
    // A name the tunnel does not know is answered at once, never left waiting.
    HTTP_ANSWER_S u = Ask(Get("statusgetx"));
    EXPECT_TRUE(u.bOk);
    EXPECT_EQ(404u, u.uStatus);
}

TEST_F(HttpFront, FilesTheScriptAndContentTypes)
{
    File("a/b.PNG", "png-bytes");
    File("x.json", "{}");
    File("empty.txt", "");
    std::string big(3000000, 'x');
    for (size_t i = 0; i < big.size(); i += 97)
        big[i] = (char)('a' + i % 26);
    File("big.txt", big);
    ASSERT_EQ(0, StartHttp());

    HTTP_ANSWER_S js = Ask(Get("DOZIRIZA.JS"));
    ASSERT_TRUE(js.bOk);
    EXPECT_EQ(200u, js.uStatus);
    EXPECT_EQ("application/x-javascript", js.Header("Content-Type"));
    EXPECT_EQ(2065u, js.strBody.size());
    EXPECT_NE(std::string::npos, js.strBody.find("function doZirizaRequest(sHost, sMeth, sURI, sData, fnOnCallback)"));

    HTTP_ANSWER_S png = Ask(Get("a/b.PNG"));
    EXPECT_EQ("image/png", png.Header("Content-Type"));
    EXPECT_EQ("png-bytes", png.strBody);
    EXPECT_EQ("application/octet-stream", Ask(Get("x.json")).Header("Content-Type"));

    // Missing and empty files: "404 OK" with a zero length and no type.
    for (const char* p : {"missing.txt", "empty.txt"})
    {
        HTTP_ANSWER_S a = Ask(Get(p));
        ASSERT_TRUE(a.bOk) << p;
        EXPECT_EQ(0u, a.strHead.find("HTTP/1.1 404 OK\r\n")) << p;
        EXPECT_EQ("0", a.Header("Content-Length")) << p;
        EXPECT_EQ("", a.Header("Content-Type")) << p;
    }

    // A file far larger than a connection's buffer arrives whole, to a client that reads late.
    CHttpConn c(m_uPort);
    ASSERT_TRUE(c.Send(Get("big.txt") + Get("versionget")));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    HTTP_ANSWER_S a = c.Read();
    ASSERT_TRUE(a.bOk);
    EXPECT_EQ(std::to_string(big.size()), a.Header("Content-Length"));
    EXPECT_TRUE(a.strBody == big);
    EXPECT_EQ("versionget:{\"version\":\"2.9.5.115\"}", c.Read().strBody);
}

TEST_F(HttpFront, PathsOutOfTheFileDirectoryAreRefused)
{
    File("ok.txt", "inside");
    dir.Write("secret.txt", "outside");
    ASSERT_EQ(0, symlink((dir.path + "/secret.txt").c_str(), (m_strFiles + "/link.txt").c_str()));
    mkdir((m_strFiles + "/d.txt").c_str(), 0755);
    ASSERT_EQ(0, StartHttp());
    EXPECT_EQ("inside", Ask(Get("ok.txt")).strBody);
    mkdir((m_strFiles + "/sub").c_str(), 0755);
    for (const std::string& target :
         {std::string("../secret.txt"), std::string("%2e%2e/secret.txt"), std::string("%2E%2E%2Fsecret.txt"),
          std::string("sub/../ok.txt"), "/" + dir.path + "/secret.txt", "%2f" + dir.path.substr(1) + "/secret.txt",
          std::string("..%5csecret.txt"), std::string("sub%5c..%5c..%5csecret.txt"), std::string("ok.txt%00.png"),
          std::string("ok%01.txt"), std::string("link.txt"), std::string("d.txt"), std::string("..")})
    {
        const std::string& p = target;
        HTTP_ANSWER_S a = Ask(Get(target));
        EXPECT_TRUE(a.bOk) << p;
        EXPECT_EQ(404u, a.uStatus) << p;
        EXPECT_EQ("", a.strBody) << p;
    }
}

TEST_F(HttpFront, PreflightsApproveOnlyOwnAndListedOrigins)
{
    ASSERT_EQ(0, StartHttp("(MaxHttp){8}(HttpAllowOrigin){http://app.test:8080, http://b.test}"));
    auto options = [&](const std::string& strOrigin, const std::string& strAcrh = "content-type,cache-control") {
        return "OPTIONS /cnntadd HTTP/1.1\r\nHost: " + Host() + "\r\nOrigin: " + strOrigin +
               "\r\nAccess-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: " + strAcrh +
               "\r\nAccess-Control-Request-Private-Network: true\r\n\r\n";
    };
    for (const std::string& o : {Own(), std::string("http://localhost:") + std::to_string(m_uPort),
                                 std::string("http://app.test:8080"), std::string("http://b.test")})
    {
        CHttpConn c(m_uPort);
        ASSERT_TRUE(c.Send(options(o)));
        HTTP_ANSWER_S a = c.Read();
        ASSERT_TRUE(a.bOk) << o;
        EXPECT_EQ(200u, a.uStatus) << o;
        EXPECT_EQ(o, a.Header("Access-Control-Allow-Origin")) << o;
        EXPECT_EQ("content-type,cache-control", a.Header("Access-Control-Allow-Headers")) << o;
        EXPECT_EQ("POST, GET, OPTIONS", a.Header("Access-Control-Allow-Methods")) << o;
        EXPECT_EQ("0", a.Header("Content-Length")) << o;
        EXPECT_EQ(std::string::npos, a.strHead.find("Allow-Credentials")) << o;
        EXPECT_EQ(std::string::npos, a.strHead.find("Private-Network")) << o;
        // The connection stays open for the request itself.
        ASSERT_TRUE(c.Send(Get("statusget?option=0", "Origin: " + o + "\r\n")));
        HTTP_ANSWER_S r = c.Read();
        EXPECT_EQ(kStatus, r.strBody) << o;
        EXPECT_EQ(o, r.Header("Access-Control-Allow-Origin")) << o;
    }
    for (const std::string& o : {std::string("http://evil.test"), std::string("null"),
                                 std::string("http://127.0.0.1:1"), std::string("http://app.test:8081"),
                                 std::string("http://app.test:8080.evil.test")})
    {
        HTTP_ANSWER_S a = Ask(options(o));
        ASSERT_TRUE(a.bOk) << o;
        EXPECT_EQ(403u, a.uStatus) << o;
        EXPECT_EQ(std::string::npos, a.strHead.find("Access-Control")) << o;
    }
    // A header list with a control character is never reflected.
    CHttpConn c(m_uPort);
    ASSERT_TRUE(c.Send(options(Own(), "x\x01y")));
    EXPECT_EQ(400u, c.Read().uStatus);
    EXPECT_TRUE(c.ClosedByServer());
}

TEST_F(HttpFront, StateChangesNeedAJsonPostFromAnAllowedOrigin)
{
    ASSERT_EQ(0, StartHttp());
    const std::string foreign = "Origin: http://evil.test\r\n";
    struct CASE_S
    {
        std::string request;
        u32 status;
    };
    const std::vector<CASE_S> cases = {
        {Get("exit?pass="), 405},
        {Get("exit?pass=", "Sec-Fetch-Site: same-site\r\n"), 403},
        {Get("cnntadd?peerid=p&type=1"), 405},
        {Post("exit", "pass=", "Content-Type: text/plain\r\n"), 415},
        {Post("exit", "pass=", "Content-Type: application/x-www-form-urlencoded\r\n"), 415},
        {Post("exit", "pass=", "Content-Type: text/json\r\n" + foreign), 403},
        {Get("statusget?option=0", foreign), 403},
        {Get("eventget", "Sec-Fetch-Site: cross-site\r\n"), 403},
        {Get("statusget?option=0", "Sec-Fetch-Site: same-origin\r\n"), 200},
        {Post("commentset", "comment=x", "Content-Type: text/json; charset=UTF-8\r\nOrigin: " + Own() + "\r\n"), 200},
    };
    for (const CASE_S& c : cases)
    {
        HTTP_ANSWER_S a = Ask(c.request);
        EXPECT_TRUE(a.bOk) << c.request;
        EXPECT_EQ(c.status, a.uStatus) << c.request;
    }
    EXPECT_EQ((u32)QV_TUNNEL_STA_LOGIN_SUCCESS, Sync());
    // A foreign Host (a name rebound to this address) is refused whatever it asks.
    CHttpConn h(m_uPort);
    ASSERT_TRUE(h.Send("GET /statusget?option=0 HTTP/1.1\r\nHost: evil.test:" + std::to_string(m_uPort) + "\r\n\r\n"));
    EXPECT_EQ(403u, h.Read().uStatus);
    EXPECT_TRUE(h.ClosedByServer());
    EXPECT_EQ(kStatus, Ask("GET /statusget?option=0 HTTP/1.1\r\nHost: localhost:" + std::to_string(m_uPort) + "\r\n\r\n").strBody);
    // The JSON POST from the own origin is served: "exit" ends the tunnel thread.
    HTTP_ANSWER_S e = Ask(Post("exit", "pass=", "Content-Type: text/json;\r\nOrigin: " + Own() + "\r\n"));
    EXPECT_EQ("exit:{\"result\":\"0\"}", e.strBody);
}

TEST_F(HttpFront, MalformedAndOversizedRequestsEndTheConnection)
{
    ASSERT_EQ(0, StartHttp());
    struct CASE_S
    {
        std::string request;
        u32 status;  // 0: closed without an answer
    };
    const std::vector<CASE_S> cases = {
        {"DELETE /statusget HTTP/1.1\r\n\r\n", 0},
        {"GET statusget HTTP/1.1\r\n\r\n", 0},
        {"GET /statusget\r\n\r\n", 0},
        {"\r\n\r\n", 0},
        {"POST /statusget HTTP/1.1\r\nContent-Length: 40000\r\n\r\n", 413},
        {"POST /statusget HTTP/1.1\r\nContent-Length: 12a\r\n\r\n", 400},
        {"POST /statusget HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
        {"POST /statusget HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"GET /" + std::string(2100, 'a') + " HTTP/1.1\r\n\r\n", 414},
        // Exactly a buffer's worth without the end of the head (more would be unread at the close).
        {"GET / HTTP/1.1\r\nX: " + std::string(CDOZirizaHttpReal::BUF_SIZE - 1 - 19, 'a'), 431},
    };
    for (const CASE_S& c : cases)
    {
        CHttpConn conn(m_uPort);
        conn.Send(c.request);
        if (c.status != 0)
        {
            HTTP_ANSWER_S a = conn.Read();
            EXPECT_TRUE(a.bOk) << c.request.substr(0, 60);
            EXPECT_EQ(c.status, a.uStatus) << c.request.substr(0, 60);
            EXPECT_EQ("0", a.Header("Content-Length"));
        }
        EXPECT_TRUE(conn.ClosedByServer()) << c.request.substr(0, 60);
    }
    EXPECT_TRUE(WaitFor([&] { return Http()->BusyCount() == 0; }));
}

TEST_F(HttpFront, IdleConnectionsCloseAndSlotsAreBounded)
{
    ASSERT_EQ(0, StartHttp("(MaxHttp){2}"));
    while (Tunnel()->EventApiCount() != 0)
        Ask(Get("eventget"));
    CHttpConn idle(m_uPort), parked(m_uPort);
    ASSERT_TRUE(idle.Send("GET /statusget HT"));
    ASSERT_TRUE(WaitFor([&] { return Http()->BusyCount() == 2; }));
    ASSERT_TRUE(parked.Send(Get("eventget")));
    ASSERT_TRUE(WaitFor([&] { return Tunnel()->HttpSessCount() == 1; }));
    // Both slots are taken: a third client is turned away at once.
    CHttpConn third(m_uPort);
    EXPECT_TRUE(third.ClosedByServer());
    EXPECT_TRUE(WaitFor([] { return HttpLog().Has("TunnelHttpReal: HttpAccept: No idle http connection !"); }));
    // 30 s without a byte end the half-sent request; the parked wait for an event stays.
    // (The thread's own ticks go on meanwhile: a few seconds of margin.)
    Http()->TickRun(CDOZirizaHttpReal::IDLE_CLOSE_SECONDS - 5);
    EXPECT_TRUE(idle.Silent(100));
    Http()->TickRun(5);
    EXPECT_TRUE(idle.ClosedByServer());
    Http()->TickRun(CDOZirizaHttpReal::IDLE_CLOSE_SECONDS * 2);
    EXPECT_TRUE(parked.Silent(100));
    Tunnel()->CallbackEventPost(QV_TUNNEL_EVENT_LOGIN, 13, "");
    EXPECT_EQ("eventget:{\"result\":\"0\",\"event\":\"2\",\"param\":\"{\\\"errcode\\\":13}\"}", parked.Read().strBody);
}

TEST_F(HttpFront, AnEventIsNotLostToAClientThatHasGone)
{
    ASSERT_EQ(0, StartHttp());
    while (Tunnel()->EventApiCount() != 0)
        Ask(Get("eventget"));
    // The client of a parked wait goes away: its wait is withdrawn.
    {
        CHttpConn c(m_uPort);
        ASSERT_TRUE(c.Send(Get("eventget")));
        ASSERT_TRUE(WaitFor([&] { return Tunnel()->HttpSessCount() == 1; }));
    }
    EXPECT_TRUE(WaitFor([&] { return Tunnel()->HttpSessCount() == 0 && Http()->BusyCount() == 0; }));
    // A wait whose client is gone but is still parked (its withdrawal not yet served) takes
    // nothing: the event is queued for the next "eventget".
    ASSERT_TRUE(Tunnel()->HttpSessPush((3u << 16) | 0x1234u, CDOZiriza::REQ_EVENTGET, 0));
    Tunnel()->CallbackEventPost(QV_TUNNEL_EVENT_LOGIN, 14, "");
    ASSERT_TRUE(WaitFor([&] { return Tunnel()->HttpSessCount() == 0; }));
    HTTP_ANSWER_S a = Ask(Get("eventget"));
    EXPECT_EQ("eventget:{\"result\":\"0\",\"event\":\"2\",\"param\":\"{\\\"errcode\\\":14}\"}", a.strBody);
}

TEST_F(HttpFront, ListenerStartUp)
{
    // Off: nothing listens and the tunnel starts.
    {
        u16 uPort = SessFreePort();
        ASSERT_EQ(0, StartHttp("(MaxHttp){0}", uPort));
        EXPECT_TRUE(HttpLog().Has("Tunnel::Initialize: Real http is disabled"));
        EXPECT_EQ(-1, SessConnect(uPort));
        doZirizaStop();
    }
    // The port taken: the next ones of the range are tried; with no range only the one.
    u16 uBusy = 0;
    int fdBusy = -1;
    for (int i = 0; i < 20 && fdBusy < 0; i++)
    {
        int fd = SessListen(&uBusy);
        int a = SessConnect(uBusy + 1), b = SessConnect(uBusy + 2);
        if (a < 0 && b < 0 && uBusy < 65000)
            fdBusy = fd;
        else
            close(fd);
        for (int x : {a, b})
            if (x >= 0)
                close(x);
    }
    ASSERT_GE(fdBusy, 0);
    ASSERT_EQ(0, StartHttp("(MaxHttp){4}(HttpPortRange){3}", uBusy));
    EXPECT_TRUE(HttpLog().Has("TunnelHttpReal::Initialize, open listen socket failed, address: 127.0.0.1:" +
                               std::to_string(uBusy)));
    EXPECT_EQ(uBusy + 1, m_uPort);
    EXPECT_EQ(kStatus, Ask(Get("statusget?option=0")).strBody);
    doZirizaStop();
    EXPECT_NE(0, StartHttp("(MaxHttp){4}(HttpPortRange){1}", uBusy));
    EXPECT_TRUE(HttpLog().Has("TunnelHttpReal::Initialize, open listen socket failed"));
    EXPECT_TRUE(HttpLog().Has("Tunnel::Initialize: Init real http failed"));
    close(fdBusy);

    // More slots than a handle can name are cut to 4096.
    ASSERT_EQ(0, StartHttp("(MaxHttp){100000}"));
    EXPECT_TRUE(HttpLog().Has("TunnelHttpReal::Initialize, MaxHttp 100000 is above 4096"));
    EXPECT_EQ(kStatus, Ask(Get("statusget?option=0")).strBody);
}

TEST(HttpFrontText, DecodingAndContentTypes)
{
    const std::vector<std::pair<std::string, std::string>> decode = {
        {"%41", "A"}, {"%4a%4A", "JJ"}, {"%4g", "%4g"}, {"%4", "%4"}, {"%", "%"}, {"a+b", "a+b"},
        {"%2e%2E/", "../"}, {"%00x", std::string("\0x", 2)}, {"%%41", "%A"},
    };
    for (auto& d : decode)
        EXPECT_EQ(d.second, CDOZirizaHttpReal::DecodeURI(d.first.c_str())) << d.first;
    const std::vector<std::pair<std::string, std::string>> types = {
        {"doZiriza.js", "application/x-javascript"}, {"a/b.PNG", "image/png"}, {"x.json", "application/octet-stream"},
        {"x.JPG", "image/jpeg"}, {"x.htm", "text/html"}, {"x.html", "text/html"}, {"x.ico", "image/x-icon"},
        {"x.svg", "text/xml"}, {"x.mp4", "video/mpeg4"}, {"x.exe", "application/x-msdownload"}, {"x.css", "text/css"},
        {"x.gif", "image/gif"}, {"x.txt", "text/plain"}, {"a.b/c", "application/octet-stream"}, {"noext", "application/octet-stream"},
        {"x.pdf", "application/pdf"}, {"x.xls", "application/vnd.ms-excel"},
    };
    for (auto& t : types)
        EXPECT_STREQ(t.second.c_str(), CDOZirizaHttpReal::ContentType(t.first.c_str())) << t.first;
}
