// The local HTTP front end: a small HTTP/1.1 server on its own thread that lets a local program,
// typically a web page served from ResHttp/ beside the program, use the tunnel's named requests
// and read its events. Off unless Base.MaxHttp is non-zero.
//
// What it refuses, because any web page the user opens can reach a loopback port:
// - a Host that is not the listener's own name or address (DNS rebinding);
// - an Origin that is neither the front end's own nor on the configured allow-list (empty by
//   default): no preflight approval, no answer readable by the page, never credentials and no
//   private-network approval;
// - requests that change state unless sent by POST with Content-Type text/json (which forces a
//   browser to ask a preflight first) and an absent or allowed Origin;
// - file paths that could leave ResHttp/ ("..", a leading '/', '\', NUL or control characters
//   after decoding) and anything but regular files.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "doZirizaHttp.h"
#include "qvSocketUti.h"
#include "qvTable.h"
#include "qvThread.h"
#include "qvType.h"

class CDOZirizaHttpReal;

class CDOZirizaHttpRealThread : public CQVThread
{
public:
    void Attach(CDOZirizaHttpReal* pHttp) { m_pHttp = pHttp; }
    void Proc() override;

private:
    CDOZirizaHttpReal* m_pHttp = nullptr;
};

class CDOZirizaHttpReal : public IDOZirizaHttp
{
public:
    CDOZirizaHttpReal();
    ~CDOZirizaHttpReal() override;
    CDOZirizaHttpReal(const CDOZirizaHttpReal&) = delete;
    CDOZirizaHttpReal& operator=(const CDOZirizaHttpReal&) = delete;

    int Initialize(u32 uSlots, u32 uPortTries, QV_ADDR_S& addrListen) override;
    void Clean() override;
    int SendResponse(u32 uHandle, u32 uStatus, const char* lpszContentType, unsigned char* lpData,
                     u32 uLength) override;
    void Cancel() override;
    void Attach(CDOZiriza* pTunnel) override { m_pTunnel = pTunnel; }

    // Origins ("http://host:port") besides the front end's own that may use the requests,
    // separated by blanks or commas; set before Initialize.
    void SetAllowOrigin(const char* lpszList);
    // The directory the files are served from; qvDirSelf + "/ResHttp" unless set (before
    // Initialize).
    void SetFileDir(const char* lpszDir) { m_strFileDirSet = lpszDir ? lpszDir : ""; }

    void ThreadProc();
    // Runs the once-a-second work uSeconds times at once (the thread runs it every second).
    void TickRun(u32 uSeconds);
    // The listening port, 0 when not listening.
    u32 GetPort() const { return m_uPort; }
    u32 BusyCount();

    // The content type of a path by the text after its last '.', letter case ignored.
    static const char* ContentType(const char* lpszPath);
    // "%XX" (either case) becomes the byte; any other '%' stays as written; '+' is kept.
    static std::string DecodeURI(const char* lpszText);
    // 1 when the decoded path may name a file under the file directory.
    static u32 FilePathSafe(const std::string& strPath);

    // Handles carry the slot index in 12 bits.
    static const u32 SLOT_MAX = 4096;
    static const u32 BUF_SIZE = 0x8000;
    // A request line of this many characters or more is refused.
    static const u32 FIRST_LINE_MAX = 2048;
    // Seconds without a byte received or sent after which a connection that is reading a
    // request or sending an answer is closed, so that idle clients cannot hold every slot.
    static const u32 IDLE_CLOSE_SECONDS = 30;
    // Seconds after which a connection waiting for the tunnel is looked at again for a client
    // that has gone.
    static const u32 PEEK_SECONDS = 4;
    static const u32 PORT_DEFAULT = 17881;

private:
    enum { STATE_IDLE = 0, STATE_HEAD = 1, STATE_BODY = 2, STATE_TUNNEL = 3, STATE_SEND = 4 };
    enum { FLAG_READ = 0x2, FLAG_WRITE = 0x4 };
    enum { METHOD_NONE = 0, METHOD_GET = 1, METHOD_POST = 2, METHOD_OPTIONS = 3 };

    struct HEAD_S
    {
        std::string strFirst, strHost, strOrigin, strAcrh, strContentType, strFetchSite;
        u32 bHost = 0, bOrigin = 0, bContentLen = 0, bBadLen = 0, bChunked = 0;
        u32 uContentLen = 0;
    };

    struct SLOT_S
    {
        QV_LINK_S<SLOT_S> link;  // free or busy list
        u32 uIndex = 0;
        u16 uCookie = 0;
        u16 uState = STATE_IDLE;
        int hSocket = -1;
        u32 uFlags = 0;
        u32 uMethod = METHOD_NONE;
        u32 uContentLen = 0;
        u32 uActivity = 0;   // second of the last receive or send, or of the last look
        u32 uIdleStamp = 0;  // second of the last byte received or sent
        u32 uWatch = 0;      // epoll events registered
        std::string strPath;
        std::string strData;
        char* lpBuf = nullptr;  // received bytes, BUF_SIZE
        u32 uLen = 0;           // bytes in lpBuf
        u32 uScan = 0;          // head end searched up to here
        u32 uHeadLen = 0;       // bytes of the current request's head
        std::string strOut;     // the answer being sent
        u32 uOutPos = 0;
        int hFile = -1;         // a file streamed after strOut
        u64 uFileLeft = 0;
        u32 bCloseAfter = 0;    // close once the answer is out
        u32 bPending = 0;       // bytes of a next request wait in lpBuf
        std::string strAllowOrigin;  // Access-Control-Allow-Origin of the answer, empty none
        HEAD_S head;                 // the current request's head
    };
    typedef CQVList<SLOT_S> SLOT_LIST;


    static u32 MakeHandle(const SLOT_S* p) { return ((p->uIndex << 16) & 0x0FFFFFFF) | p->uCookie; }

    void HttpAccept();
    void SlotEvent(SLOT_S* p, u32 uEvents);
    // -1 close, otherwise 0.
    int SlotRead(SLOT_S* p);
    // Parses and serves what the buffer holds; -1 close.
    int SlotProcess(SLOT_S* p);
    // One complete head in the buffer: -1 close, 0 waits (body), 1 served or handed over.
    int HttpRecvHead(SLOT_S* p);
    // The request is complete: hand it over or serve it.
    int Dispatch(SLOT_S* p);
    int RecvRequest(SLOT_S* p);
    int ServeFile(SLOT_S* p);
    // Builds an answer and begins sending it; -1 close.
    int Answer(SLOT_S* p, u32 uStatus, const char* lpszType, const void* lpData, u32 uLen, u64 uFileLen = 0);
    int AnswerClose(SLOT_S* p, u32 uStatus);
    // -1 failed, 0 more to send, 1 all sent.
    int SendMore(SLOT_S* p);
    // After an answer: -1 close, otherwise 0.
    int SendDone(SLOT_S* p);
    void Consume(SLOT_S* p, u32 uBytes);
    void Watch(SLOT_S* p);
    void SlotClose(SLOT_S* p);
    void Tick();
    void Wake();

    u32 HostIsOwn(const std::string& strHost);
    u32 OriginAllowed(const std::string& strOrigin);
    u32 IsForeign(const HEAD_S& head);

    CDOZiriza* m_pTunnel;
    CDOZirizaHttpRealThread m_Thread;
    std::atomic<u32> m_uRun;
    u32 m_uSecond;
    SLOT_S* m_pSlot;
    u32 m_uSlotCount;
    SLOT_LIST m_ListFree;
    SLOT_LIST m_ListBusy;
    CQVCriticalSection m_Sect;
    class CListen : public CQVSocketListen
    {
    public:
        int Fd() const { return m_hSocket; }
    } m_Listen;
    int m_hListenWatched;
    int m_hEpoll;
    int m_hWake;
    QV_ADDR_S m_AddrListen;
    u32 m_uPort;
    std::string m_strFileDirSet;
    std::string m_strFileDir;
    std::vector<std::string> m_AllowOrigin;
};
