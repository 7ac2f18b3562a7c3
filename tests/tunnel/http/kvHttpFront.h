// Fixture of the local HTTP front end's tests: the tunnel on its scripted node, logged in, with
// the front end listening on a loopback port and serving files from a fresh directory.
#pragma once

#include <sys/stat.h>

#include <string>

#include "doZirizaHttpReal.h"
#include "kvHttpClient.h"
#include "kvLogLines.h"

// The tunnel's log lines, through the log callback of its start.
inline CLogLines& HttpLog()
{
    static CLogLines* s_p = new CLogLines;
    return *s_p;
}
inline void HttpLogOut(unsigned int, const char* lpszLine)
{
    HttpLog().LogPrint(0, lpszLine);
}

class CHttpFrontFixture : public SessFixture
{
protected:
    void SetUp() override
    {
        SessFixture::SetUp();
        m_strFiles = dir.path + "/ResHttp";
        mkdir(m_strFiles.c_str(), 0755);
        Tunnel()->GetHttpReal()->SetFileDir(m_strFiles.c_str());
    }
    void TearDown() override
    {
        SessFixture::TearDown();
        Tunnel()->GetHttpReal()->SetFileDir("");
    }
    // Starts the tunnel logged in, with the front end configured by strBase (Base keys).
    int StartHttp(const std::string& strBase = "(MaxHttp){8}", u16 uPort = 0, const std::string& strExtra = "")
    {
        m_uPort = uPort ? uPort : SessFreePort();
        std::string cfg = ClientCfg(dir.path, "(Base){(MaxSess){64}(MaxTunnel){16}(AddrHttpListen){127.0.0.1:" +
                                                  std::to_string(m_uPort) + "}" + strBase + "}" + strExtra);
        int r = doZirizaStart(dir.Write("kelvard.cfg", cfg).c_str(), SysInfo(), nullptr, &HttpLogOut);
        if (r != 0)
            return r;
        Sync();
        Node()->ReplyLogin(0, "(Direct){1}", "");
        EXPECT_EQ((u32)QV_TUNNEL_STA_LOGIN_SUCCESS, Sync());
        m_uPort = (u16)Tunnel()->GetHttpReal()->GetPort();
        return 0;
    }
    CDOZirizaHttpReal* Http() { return Tunnel()->GetHttpReal(); }
    std::string Host() { return "127.0.0.1:" + std::to_string(m_uPort); }
    std::string Own() { return "http://" + Host(); }
    std::string Get(const std::string& strTarget, const std::string& strHeaders = "")
    {
        return "GET /" + strTarget + " HTTP/1.1\r\nHost: " + Host() + "\r\n" + strHeaders + "\r\n";
    }
    std::string Post(const std::string& strTarget, const std::string& strBody,
                     const std::string& strHeaders = "Content-Type: text/json;\r\n")
    {
        return "POST /" + strTarget + " HTTP/1.1\r\nHost: " + Host() + "\r\n" + strHeaders +
               "Content-Length: " + std::to_string(strBody.size()) + "\r\n\r\n" + strBody;
    }
    HTTP_ANSWER_S Ask(const std::string& strRequest)
    {
        CHttpConn c(m_uPort);
        c.Send(strRequest);
        return c.Read();
    }
    void File(const std::string& strRel, const std::string& strText)
    {
        size_t p = strRel.rfind('/');
        if (p != std::string::npos)
            mkdir((m_strFiles + "/" + strRel.substr(0, p)).c_str(), 0755);
        dir.Write("ResHttp/" + strRel, strText);
    }

    u16 m_uPort = 0;
    std::string m_strFiles;
};

