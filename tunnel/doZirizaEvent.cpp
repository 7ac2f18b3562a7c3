// Tunnel events: their texts, delivery to the callback thread and to waiting "eventget"
// requests, the event API queue and the push queue.
#include <cstdio>
#include <cstring>
#include <new>

#include "doZiriza.h"
#include "qvLog.h"

// "%s" texts of events are built dynamically: a peer or server text has no fixed bound here.
void CDOZiriza::CallbackEventPost(u32 uEvent, u32 uValue, const char* lpszText)
{
    // A null text is treated as empty, so the JSON texts and match keys below are never built from
    // a null pointer.
    const char* lpszIn = lpszText ? lpszText : "";
    switch (uEvent)
    {
    case QV_TUNNEL_EVENT_NET_ERROR:
    case QV_TUNNEL_EVENT_LOGIN:
        // These two events carry only the code; for example, uValue 11 gives {"errcode":11}, with
        // an empty match key.
        CallbackEventPush(uEvent, qvStringFormat("{\"errcode\":%u}", uValue).c_str(), "");
        break;
    case QV_TUNNEL_EVENT_LOGOUT:
        CallbackEventPush(uEvent, "", "");
        break;
    case QV_TUNNEL_EVENT_KICK_OUT:
        CallbackEventPush(uEvent, qvStringFormat("{\"param\":%u,\"addrnow\":\"%s\"}", uValue, qvJsonConvert(lpszIn).c_str()).c_str(),
                          "");
        break;
    case QV_TUNNEL_EVENT_PEER_ONLINE:
    case QV_TUNNEL_EVENT_PEER_OFFLINE:
    case QV_TUNNEL_EVENT_PEER_ERROR:
    {
        // The JSON carries the trimmed, escaped peer id, but the match key is the untrimmed text
        // as it came in.
        QV_STRING strPeer = qvJsonConvert(PeerIDTrim(lpszIn).c_str());
        CallbackEventPush(uEvent, qvStringFormat("{\"peerid\":\"%s\",\"count\":%u}", strPeer.c_str(), uValue).c_str(), lpszIn);
        break;
    }
    case QV_TUNNEL_EVENT_CONNECT_CHECK:
    case QV_TUNNEL_EVENT_CONNECT_FREE:
    case QV_TUNNEL_EVENT_CONNECT_ONLINE:
    case QV_TUNNEL_EVENT_CONNECT_OFFLINE:
    case QV_TUNNEL_EVENT_LISTEN_FAIL:
        CallbackEventPush(uEvent, qvStringFormat("{\"clientaddr\":\"%s\"}", qvJsonConvert(lpszIn).c_str()).c_str(), lpszIn);
        break;
    // Any other event number is dropped here; peer info and user extend events are built by
    // CallbackEventPeerInfo and UserExtendNotify, which call CallbackEventPush directly.
    default:
        break;
    }
}

void CDOZiriza::CallbackEventPeerInfo(const char* lpszPeer, u32 uType, const char* lpszAddr, const char* lpszIPVer)
{
    // Every text is escaped before it goes between quotation marks, so a peer or server address
    // cannot break the object.
    QV_STRING strPeer = qvJsonConvert(PeerIDTrim(lpszPeer).c_str());
    QV_STRING strText = qvStringFormat("{\"peerid\":\"%s\",\"type\":%u,\"addr\":\"%s\",\"ipver\":\"%s\"}", strPeer.c_str(),
                               uType, qvJsonConvert(lpszAddr).c_str(), qvJsonConvert(lpszIPVer).c_str());
    CallbackEventPush(QV_TUNNEL_EVENT_PEER_INFO, strText.c_str(), "");
}

void CDOZiriza::PeerEventCallback(const char* lpszPeer, u32 uEvent, u32 uCount)
{
    CallbackEventPost(uEvent, uCount, lpszPeer);
    // The connections to that peer follow it on line and off line.
    if (lpszPeer == nullptr || *lpszPeer == 0 || m_LoginInfo.strUser == lpszPeer)
        return;
    // The codes are QV_TUNNEL_EVENT_CONNECT_ONLINE and CONNECT_OFFLINE; any event other than
    // PEER_ONLINE (offline or error) becomes 11.
    const u32 uCode = uEvent == QV_TUNNEL_EVENT_PEER_ONLINE ? 10 : 11;
    // Each busy tunnel whose outgoing peer equals the text gets the event under its index in
    // m_Tunnel.
    for (TUNNEL_S* p = m_ListTunnelBusy.Head(); p != nullptr; p = CQVList<TUNNEL_S>::Next(p))
        if (p->strPeerOut == lpszPeer)
            TunnelEventCallback(m_Tunnel.IndexOf(p), uCode);
}

void CDOZiriza::CallbackEventPush(u32 uEvent, const char* lpszParam, const char* lpszMatch)
{
    const char* lpszText = lpszParam ? lpszParam : "";
    const char* lpszKey = lpszMatch ? lpszMatch : "";
    qvLogOut(2, "Tunnel: CallbackEventPush, uEvent=%u, lpszParam=%s, lpszMatch=%s", uEvent, lpszText, lpszKey);
    u32 uAnswered = 0;
    u32 uFlag = 0;
    // Only an answer a waiting client took counts: a handle whose client has gone (its abort
    // not yet served) takes nothing, and the event is queued for the next "eventget".
    while (u32 uHandle = HttpSessPop(REQ_EVENTGET, &uFlag))
        uAnswered += OnHttpEventGet(0, uHandle, uEvent, lpszText);
    if (uAnswered == 0)
        EventApiPush(uEvent, lpszText, lpszKey);
    // The callback thread gets every event, whether or not a waiting client took it.
    m_Callback.PostEvent(uEvent, lpszText, lpszKey);
}

u32 CDOZiriza::EventApiPush(u32 uEvent, const char* lpszParam, const char* lpszMatch)
{
    if (!m_SectEventApi.Lock())
        return 0;
    DOZIRIZA_EVENT_S* pEvent = nullptr;
    // At EVENT_API_MAX the oldest entry is taken off and reused, so the queue never grows past the
    // bound and the newest event wins.
    if (m_ListEventApi.Count() >= EVENT_API_MAX)
        pEvent = m_ListEventApi.PopHead();
    else
        pEvent = new (std::nothrow) DOZIRIZA_EVENT_S;
    if (pEvent == nullptr)
    {
        m_SectEventApi.Unlock();
        return 0;
    }
    // The reused entry is already off the list, so coalescing cannot touch the entry about to be
    // filled.
    doZirizaEventCoalesce(m_ListEventApi, uEvent, lpszMatch);
    pEvent->uEvent = uEvent;
    pEvent->strParam = lpszParam ? lpszParam : "";
    pEvent->strMatch = lpszMatch ? lpszMatch : "";
    m_ListEventApi.PushTail(pEvent);
    m_SectEventApi.Unlock();
    return 1;
}

u32 CDOZiriza::EventApiPop(u32* lpuEvent, QV_STRING& strParam)
{
    if (!m_SectEventApi.Lock())
        return 0;
    // Only the unlink happens under the lock; the move and delete run after it, keeping the
    // section short.
    DOZIRIZA_EVENT_S* pEvent = m_ListEventApi.PopHead();
    m_SectEventApi.Unlock();
    if (pEvent == nullptr)
        return 0;
    *lpuEvent = pEvent->uEvent;
    // The text is moved out because the entry is deleted on the next line.
    strParam = static_cast<QV_STRING&&>(pEvent->strParam);
    delete pEvent;
    return 1;
}

void CDOZiriza::EventApiDrop(u32 uEvent, const char* lpszMatch)
{
    if (!m_SectEventApi.Lock())
        return;
    DOZIRIZA_EVENT_S* p = m_ListEventApi.Head();
    while (p != nullptr)
    {
        // The next entry is read before a match is deleted.
        DOZIRIZA_EVENT_S* pNext = DOZIRIZA_EVENT_LIST::Next(p);
        // A null match is compared as empty, the same way EventApiPush stores it.
        if (p->uEvent == uEvent && p->strMatch == (lpszMatch ? lpszMatch : ""))
        {
            m_ListEventApi.Remove(p);
            delete p;
        }
        p = pNext;
    }
    m_SectEventApi.Unlock();
}

void CDOZiriza::EventApiClean()
{
    if (!m_SectEventApi.Lock())
        return;
    doZirizaEventFreeAll(m_ListEventApi);
    m_SectEventApi.Unlock();
}

u32 CDOZiriza::EventApiCount()
{
    if (!m_SectEventApi.Lock())
        return 0;
    u32 uCount = m_ListEventApi.Count();
    m_SectEventApi.Unlock();
    return uCount;
}

u32 CDOZiriza::NotifyPush(const char* lpszText)
{
    if (!m_SectNotify.Lock())
        return 0;
    // This is the same bounded queue as the event queue: at NOTIFY_MAX the oldest text is
    // recycled; the result is 0 only when the lock or the allocation fails.
    NOTIFY_S* p = m_ListNotify.Count() >= NOTIFY_MAX ? m_ListNotify.PopHead() : new (std::nothrow) NOTIFY_S;
    if (p != nullptr)
    {
        p->strText = lpszText ? lpszText : "";
        m_ListNotify.PushTail(p);
    }
    m_SectNotify.Unlock();
    return p != nullptr;
}

u32 CDOZiriza::NotifyPop(QV_STRING& strText)
{
    if (!m_SectNotify.Lock())
        return 0;
    NOTIFY_S* p = m_ListNotify.PopHead();
    m_SectNotify.Unlock();
    if (p == nullptr)
        return 0;
    strText = static_cast<QV_STRING&&>(p->strText);
    delete p;
    return 1;
}

void CDOZiriza::NotifyClean()
{
    if (!m_SectNotify.Lock())
        return;
    while (NOTIFY_S* p = m_ListNotify.PopHead())
        delete p;
    m_SectNotify.Unlock();
}

void CDOZiriza::UserExtendNotify(const char* lpszText)
{
    const char* lpszData = lpszText ? lpszText : "";
    u32 uAnswered = 0;
    u32 uFlag = 0;
    // Unlike CallbackEventPush, every popped pushget handle counts as answered whatever
    // OnHttpPushGet does, so the text is queued only when no request was waiting.
    while (u32 uHandle = HttpSessPop(REQ_PUSHGET, &uFlag))
    {
        OnHttpPushGet(0, uHandle, lpszData, uFlag);
        uAnswered++;
    }
    if (uAnswered == 0)
        NotifyPush(lpszData);
    // The same text also reaches "eventget" requests and the callback thread as a user extend
    // event.
    CallbackEventPush(QV_TUNNEL_EVENT_USER_EXTEND, lpszData, "");
}
