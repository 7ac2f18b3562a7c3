// Name resolution: literal and internal address texts directly, host names through a cache
// whose pending entries are resolved by one short-lived worker thread each.
#include "qvDomain.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <new>

#include "qvLog.h"
#include "qvThread.h"
#include "qvTimer.h"
#include "qvUtilize.h"

namespace {

// Worker threads: real-time priority and stack size (bytes) of the resolver threads.
const u32 WORKER_PRIORITY = 50;
const u32 WORKER_STACK = 131072;
// Port part of 'host:port' texts, zero included.
const u32 PORT_TEXT_SIZE = 16;
// Buffer for gethostbyname_r's records (bytes).
const size_t HOSTENT_BUF_SIZE = 16384;

// Nonzero makes SelectList begin at a position taken from qvGetCookieShort instead of at the first
// address. It starts at 1, and qvDomainRandom sets it.
std::atomic<u32> g_uDomainRandom(1);
// The lookup the workers run (qvResolution unless replaced), and the polls callers slept
// through waiting for a pending name.
std::atomic<TfnQvResolver> g_lpfnResolver(nullptr);
std::atomic<u32> g_uDomainWaits(0);
// The process-wide IP version that IPVersionKey uses as the cache key when a caller asks for
// QV_ADDR_VER_NONE. Until qvDomainIPVersion sets it, it is QV_ADDR_VER_NONE, which admits both
// families.
std::atomic<u32> g_uDomainIPVersion(QV_ADDR_VER_NONE);

// Serialises a worker's report with the cleaning of its cache, which may disown it. A plain
// static mutex, never destroyed, so that a disowned worker can still take it after the cache
// is gone.
pthread_mutex_t g_MutexLife = PTHREAD_MUTEX_INITIALIZER;

// Copies the name with its terminating zero, or writes nothing and returns 0 when it would not
// fit. Resolution already refuses longer names, so the copies made through Attempt and
// RequestCheck fit.
u32 NameCopy(char* lpszDst, const char* lpszSrc)
{
    size_t uLen = strlen(lpszSrc);
    if (uLen >= QV_DOMAIN_NAME_SIZE)
        return 0;
    memcpy(lpszDst, lpszSrc, uLen + 1);
    return 1;
}

// Compares only the address words and ignores the port. Both callers clear the port first, so
// equal addresses count as repeats.
u32 SameAddr(const QV_ADDR_S* lpA, const QV_ADDR_S* lpB)
{
    return memcmp(lpA->uAddr, lpB->uAddr, sizeof(lpA->uAddr)) == 0 ? 1 : 0;
}

// Takes up to uMax of the n usable addresses, starting at a random one when the random
// setting is on, walking to the end and once more from the start, skipping repeats.
u32 SelectList(const QV_ADDR_S* lpList, u32 uCount, QV_ADDR_S* lpOut, u32 uMax, u32 uLog,
               const char* lpszTag)
{
    if (uLog) {
        qvLogOut(1, "%s: uIPCount=%u", lpszTag, uCount);
        qvPrintf("%s: uIPCount=%u", lpszTag, uCount);
    }
    // No usable address, or nowhere to put one: nothing is taken.
    if (uCount == 0 || !lpOut)
        return 0;
    // Example: uCount 5 and a cookie of 12 give a start of 2. With uMax 8 the limit is 5: the
    // first pass takes 2, 3 and 4, and the second takes 0 and 1 before the limit stops it.
    u32 uStart = g_uDomainRandom ? (u32)qvGetCookieShort(0) % uCount : 0;
    u32 uLimit = uMax < uCount ? uMax : uCount;
    u32 uTaken = 0;
    for (u32 uPass = 0; uPass < 2 && uTaken < uLimit; uPass++) {
        for (u32 i = (uPass == 0 ? uStart : 0); i < uCount && uTaken < uLimit; i++) {
            u32 uDup = 0;
            // This scan is quadratic but stays small, because the output is capped at uMax
            // (QV_DOMAIN_ADDR_MAX from the workers).
            for (u32 j = 0; j < uTaken && !uDup; j++)
                uDup = SameAddr(&lpOut[j], &lpList[i]);
            if (uDup)
                continue;
            lpOut[uTaken] = lpList[i];
            if (uLog) {
                char szAddr[QV_ADDR_STR_SIZE];
                qvAddrToReadable(&lpOut[uTaken], szAddr, sizeof(szAddr));
                qvLogOut(1, "%s: Addr[%u]=%s", lpszTag, uTaken, szAddr);
                qvPrintf("%s: Addr[%u]=%s", lpszTag, uTaken, szAddr);
            }
            uTaken++;
        }
    }
    // This can be below the limit when the list holds repeats, because repeats are skipped rather
    // than replaced.
    return uTaken;
}

// AF_INET answers are usable for an IPv4 or an either-family request, and AF_INET6 answers for an
// IPv6 or either-family one. Any other family is never usable.
u32 UsableFamily(int iFamily, u32 uIPVersion)
{
    if (iFamily == AF_INET)
        return uIPVersion == QV_ADDR_VER_IPV4 || uIPVersion == QV_ADDR_VER_NONE;
    if (iFamily == AF_INET6)
        return uIPVersion == QV_ADDR_VER_IPV6 || uIPVersion == QV_ADDR_VER_NONE;
    return 0;
}

// Makes two passes over getaddrinfo's list. The first counts the usable entries so that the copy
// can be sized exactly, and the second fills it.
u32 ResolveAddrInfo(const struct addrinfo* lpRes, u32 uIPVersion, QV_ADDR_S* lpOut, u32 uMax,
                    u32 uLog)
{
    u32 uCount = 0;
    for (const struct addrinfo* p = lpRes; p; p = p->ai_next)
        if (p->ai_addr && UsableFamily(p->ai_family, uIPVersion))
            uCount++;
    QV_ADDR_S* lpList = uCount ? new (std::nothrow) QV_ADDR_S[uCount] : nullptr;
    // An allocation failure gives 0, the same result as a name without usable addresses.
    if (uCount && !lpList)
        return 0;
    u32 i = 0;
    for (const struct addrinfo* p = lpRes; p; p = p->ai_next) {
        if (!p->ai_addr || !UsableFamily(p->ai_family, uIPVersion))
            continue;
        qvAddrFromSockAddr(p->ai_addr, &lpList[i]);
        // The port is cleared here because qvDomainToAddr sets the caller's port on every address
        // afterwards, and SameAddr must see equal addresses as repeats.
        lpList[i].uPort = 0;
        i++;
    }
    u32 uRet = SelectList(lpList, uCount, lpOut, uMax, uLog, "qvAddrListSelect");
    delete[] lpList;
    return uRet;
}

// gethostbyname's fallback: the answer as a list; 0 with *lpFailed set when the name is unknown.
u32 ResolveHostEnt(const char* lpszHost, u32 uIPVersion, QV_ADDR_S* lpOut, u32 uMax, u32 uLog,
                   u32* lpFailed)
{
    *lpFailed = 1;
    // The 16 KiB record buffer is taken from the heap rather than the stack, which keeps it off
    // the worker thread's 128 KiB stack. If it cannot be had, the call counts as failed.
    char* lpBuf = new (std::nothrow) char[HOSTENT_BUF_SIZE];
    if (!lpBuf)
        return 0;
    struct hostent Host, *lpHost = nullptr;
    int iErr = 0;
    // This is the reentrant form, since several worker threads may resolve at once. A nonzero
    // return or a null result leaves *lpFailed at 1.
    if (gethostbyname_r(lpszHost, &Host, lpBuf, HOSTENT_BUF_SIZE, &lpHost, &iErr) != 0 ||
        !lpHost) {
        delete[] lpBuf;
        return 0;
    }
    *lpFailed = 0;
    u32 uCount = 0;
    // A known name whose family the request does not admit gives a count of 0 with *lpFailed
    // cleared. qvResolution then returns 0 without calling res_init.
    if (UsableFamily(lpHost->h_addrtype, uIPVersion) && lpHost->h_addr_list)
        while (lpHost->h_addr_list[uCount])
            uCount++;
    QV_ADDR_S* lpList = uCount ? new (std::nothrow) QV_ADDR_S[uCount] : nullptr;
    if (uCount && !lpList) {
        delete[] lpBuf;
        return 0;
    }
    for (u32 i = 0; i < uCount; i++) {
        memset(&lpList[i], 0, sizeof(lpList[i]));
        // An IPv4 address goes into the last of the four address words, the same place
        // CQVSocketUDP::Config reads it from. Other families or lengths leave the entry all zero.
        if (lpHost->h_addrtype == AF_INET && lpHost->h_length == 4)
            memcpy(&lpList[i].uAddr[3], lpHost->h_addr_list[i], 4);
        else if (lpHost->h_addrtype == AF_INET6 && lpHost->h_length == 16)
            memcpy(lpList[i].uAddr, lpHost->h_addr_list[i], 16);
    }
    u32 uRet = SelectList(lpList, uCount, lpOut, uMax, uLog, "qvHostListSelect");
    delete[] lpList;
    delete[] lpBuf;
    return uRet;
}

} // namespace

// One pending resolution: its thread resolves the name and reports to the owning cache.
class CQVAsyncDomainThread : public CQVThread {
public:
    CQVAsyncDomainThread()
        : m_lpOwner(nullptr), m_lpNext(nullptr), m_uDone(0), m_uIPVerKey(0), m_uLog(0)
    {
        m_szName[0] = '\0';
    }

    // Runs on the request's own thread. The lookup happens outside every lock, so a slow resolver
    // holds up no caller.
    void Proc() override
    {
        QV_ADDR_S Addr[QV_DOMAIN_ADDR_MAX];
        memset(Addr, 0, sizeof(Addr));
        // The resolver is read on each run, so a qvDomainSetResolver call takes effect from the
        // next lookup that starts.
        TfnQvResolver lpfn = g_lpfnResolver.load();
        u32 uCount = (lpfn ? lpfn : qvResolution)(m_szName, m_uIPVerKey, Addr, QV_DOMAIN_ADDR_MAX, m_uLog);
        if (m_uLog)
            qvPrintf("CQVAsyncDomain::ThreadProc: resolution return. szDomain=%s, uRetSize=%u",
                     m_szName, uCount);
        // The answer is stored in the request before the report, and ThreadProc reads it from
        // there under its own locks.
        m_uResult = uCount;
        memcpy(m_Result, Addr, sizeof(Addr));

        // g_MutexLife is held from the owner check through the whole report. Clean cannot disown
        // this request or free the cache between the check and ThreadProc's use of it.
        pthread_mutex_lock(&g_MutexLife);
        CQVAsyncDomain* lpOwner = m_lpOwner;
        if (lpOwner) {
            lpOwner->ThreadProc(this);
            pthread_mutex_unlock(&g_MutexLife);
            return;
        }
        pthread_mutex_unlock(&g_MutexLife);
        // The cache was cleaned while this name was still being resolved: nobody else holds
        // this request any more.
        DestroyFlag(1);
        delete this;
    }

    // m_lpNext links the cache's request list, which m_MutexRequest guards. m_uDone is written by
    // ThreadProc under that lock and read by RequestCheck, Sweep and Clean.
    CQVAsyncDomain* m_lpOwner; // null once the cache has disowned a running request
    CQVAsyncDomainThread* m_lpNext;
    u32 m_uDone;               // 0 running, else the state it reported
    char m_szName[QV_DOMAIN_NAME_SIZE];
    u32 m_uIPVerKey;
    // m_uLog is atomic because RequestCheck can update it while this request's thread reads it.
    std::atomic<u32> m_uLog;
    u32 m_uResult;
    QV_ADDR_S m_Result[QV_DOMAIN_ADDR_MAX];
};

namespace {
// The one cache behind qvDomainToAddr, qvDomainDiscard and qvDomainPending. Its destructor runs
// Clean at exit.
CQVAsyncDomain g_AsyncDomain;
}

CQVAsyncDomain::CQVAsyncDomain() : m_lpEntry(nullptr), m_lpRequest(nullptr)
{
    pthread_mutex_init(&m_MutexEntry, nullptr);
    pthread_mutex_init(&m_MutexRequest, nullptr);
}

CQVAsyncDomain::~CQVAsyncDomain()
{
    // Clean runs before the mutexes are destroyed, so finished workers are joined and running ones
    // disowned while the locks still exist.
    Clean();
    pthread_mutex_destroy(&m_MutexEntry);
    pthread_mutex_destroy(&m_MutexRequest);
}

u32 CQVAsyncDomain::Now()
{
    // Ages are measured as unsigned differences of these stamps, so the 32-bit millisecond counter
    // may wrap between a stamp and a later check.
    return GET_TIMESTAMP();
}

CQVAsyncDomain::DOMAIN_S* CQVAsyncDomain::EntryFind(const char* lpszName, u32 uIPVerKey)
{
    // The caller holds m_MutexEntry. A match needs the same key and a byte-for-byte equal name, so
    // names differing only in letter case are separate entries.
    for (DOMAIN_S* e = m_lpEntry; e; e = e->lpNext)
        if (e->uIPVerKey == uIPVerKey && strcmp(e->szName, lpszName) == 0)
            return e;
    return nullptr;
}

void CQVAsyncDomain::ThreadProc(CQVAsyncDomainThread* lpReq)
{
    // An answer with no addresses counts as failed.
    u32 uState = lpReq->m_uResult ? QV_DOMAIN_RESOLVED : QV_DOMAIN_FAILED;
    pthread_mutex_lock(&m_MutexEntry);
    DOMAIN_S* e = EntryFind(lpReq->m_szName, lpReq->m_uIPVerKey);
    // The entry may have been removed by Discard or Sweep while the lookup ran. Then only the
    // request is marked done.
    if (e) {
        e->uState = uState;
        // The stamp becomes the time of the answer, so the reuse period of QV_DOMAIN_ENTRY_AGE
        // counts from the answer and not from the request.
        e->uStamp = Now();
        e->uAddrCount = lpReq->m_uResult;
        memcpy(e->Addr, lpReq->m_Result, sizeof(e->Addr));
    }
    pthread_mutex_unlock(&m_MutexEntry);

    pthread_mutex_lock(&m_MutexRequest);
    // m_uDone is set only after the entry holds the answer. Once RequestCheck or Sweep sees a
    // request done, the entry already reflects it.
    lpReq->m_uDone = uState;
    pthread_mutex_unlock(&m_MutexRequest);
}

u32 CQVAsyncDomain::Attempt(const char* lpszName, u32 uIPVerKey, QV_ADDR_S* lpOut, u32 uMax,
                            u32 uFirst, u32* lpState)
{
    u32 uCopied = 0;
    // The time is taken once, before the lock. Both the age test and any new or reset stamp use
    // the same value.
    u32 uNow = Now();
    pthread_mutex_lock(&m_MutexEntry);
    DOMAIN_S* e = EntryFind(lpszName, uIPVerKey);
    // An unknown name gets a new entry at the head of the list, pending and stamped now.
    // RequestCheck then starts its lookup.
    if (!e) {
        e = new (std::nothrow) DOMAIN_S;
        if (!e) {
            pthread_mutex_unlock(&m_MutexEntry);
            *lpState = QV_DOMAIN_FAILED;
            return 0;
        }
        memset(e, 0, sizeof(*e));
        NameCopy(e->szName, lpszName);
        e->uIPVerKey = uIPVerKey;
        e->uState = QV_DOMAIN_PENDING;
        e->uStamp = uNow;
        e->lpNext = m_lpEntry;
        m_lpEntry = e;
    } else if ((e->uState == QV_DOMAIN_RESOLVED && uNow - e->uStamp > QV_DOMAIN_ENTRY_AGE) ||
               (e->uState == QV_DOMAIN_FAILED && uFirst)) {
        e->uState = QV_DOMAIN_PENDING;
        e->uStamp = uNow;
        e->uAddrCount = 0;
        memset(e->Addr, 0, sizeof(e->Addr));
    }
    if (e->uState == QV_DOMAIN_RESOLVED) {
        // Copies at most uMax addresses. Without an output buffer, or when the count is 0, nothing
        // is copied and 0 is returned even though the entry is resolved.
        uCopied = e->uAddrCount < uMax ? e->uAddrCount : uMax;
        if (lpOut && uCopied)
            memcpy(lpOut, e->Addr, uCopied * sizeof(QV_ADDR_S));
        else
            uCopied = 0;
    }
    *lpState = e->uState;
    pthread_mutex_unlock(&m_MutexEntry);
    return uCopied;
}

// Starts, restarts or drops the request of (name, key) as the entry's state asks.
// Returns 0 when a needed request could not be allocated.
u32 CQVAsyncDomain::RequestCheck(const char* lpszName, u32 uIPVerKey, u32 uState, u32 uLog)
{
    CQVAsyncDomainThread* lpFree = nullptr;
    u32 uRet = 1;
    pthread_mutex_lock(&m_MutexRequest);
    CQVAsyncDomainThread** pp = &m_lpRequest;
    while (*pp && !((*pp)->m_uIPVerKey == uIPVerKey && strcmp((*pp)->m_szName, lpszName) == 0))
        pp = &(*pp)->m_lpNext;
    CQVAsyncDomainThread* r = *pp;
    if (r) {
        // The entry is resolved or failed. A finished request is unlinked and freed below. A
        // running one stays listed until a later call or Sweep finds it done.
        if (uState != QV_DOMAIN_PENDING) {
            if (r->m_uDone) {
                *pp = r->m_lpNext;
                lpFree = r;
            }
        } else {
            r->m_uLog = uLog;
            // The previous lookup for this name has finished, but the entry is pending again after
            // a reset. The same request object is joined and restarted rather than reallocated.
            if (r->m_uDone) {
                if (uLog)
                    qvPrintf("CQVAsyncDomain::RequestReuse: Thread wait terminate. Domain=%s",
                             r->m_szName);
                r->WaitForTermination();
                // The state goes back to pending before Start, so only the new run's report can
                // mark the request done.
                r->m_uDone = QV_DOMAIN_PENDING;
                if (!r->Start(WORKER_PRIORITY, WORKER_STACK)) {
                    qvLogOut(0, "AsyncDomain:RequestReuse, start thread failed!");
                    // Marked finished so that a later call tries again or frees it.
                    r->m_uDone = QV_DOMAIN_FAILED;
                }
            }
        }
    } else if (uState == QV_DOMAIN_PENDING) {
        r = new (std::nothrow) CQVAsyncDomainThread;
        if (r) {
            // m_lpOwner is what lets the worker report back. Clean clears it to disown a request
            // that is still running.
            r->m_lpOwner = this;
            NameCopy(r->m_szName, lpszName);
            r->m_uIPVerKey = uIPVerKey;
            r->m_uLog = uLog;
            r->SetTag("qvAsyncDomain");
            // The request is listed before its thread starts. The lock is held throughout, so when
            // Start fails it is still the head and can be unlinked directly.
            r->m_lpNext = m_lpRequest;
            m_lpRequest = r;
            if (!r->Start(WORKER_PRIORITY, WORKER_STACK)) {
                qvLogOut(0, "AsyncDomain:RequestAlloc, start thread failed!");
                m_lpRequest = r->m_lpNext;
                lpFree = r;
            }
        } else {
            // Only a failed allocation makes this 0. A thread that fails to start is not an error
            // here, and the entry just stays pending.
            uRet = 0;
        }
    }
    // The join and delete happen after the lock is released, so other callers of the cache are not
    // held up while the thread ends.
    pthread_mutex_unlock(&m_MutexRequest);
    if (lpFree) {
        // A request is freed only after its thread has ended: the worker still runs for a
        // moment after it reported.
        lpFree->WaitForTermination();
        delete lpFree;
    }
    return uRet;
}

// Frees every finished request of any name, then drops entries whose stamp is older than
// QV_DOMAIN_ENTRY_AGE in any state. Both lists are detached under their lock and freed outside it.
void CQVAsyncDomain::Sweep()
{
    CQVAsyncDomainThread* lpFree = nullptr;
    pthread_mutex_lock(&m_MutexRequest);
    for (CQVAsyncDomainThread** pp = &m_lpRequest; *pp;) {
        CQVAsyncDomainThread* r = *pp;
        if (r->m_uDone) {
            *pp = r->m_lpNext;
            r->m_lpNext = lpFree;
            lpFree = r;
        } else {
            pp = &r->m_lpNext;
        }
    }
    pthread_mutex_unlock(&m_MutexRequest);
    while (lpFree) {
        CQVAsyncDomainThread* r = lpFree;
        lpFree = r->m_lpNext;
        r->WaitForTermination();
        delete r;
    }

    u32 uNow = Now();
    DOMAIN_S* lpOld = nullptr;
    pthread_mutex_lock(&m_MutexEntry);
    for (DOMAIN_S** pp = &m_lpEntry; *pp;) {
        DOMAIN_S* e = *pp;
        // A pending entry whose lookup has run longer than the age is dropped as well. Its
        // worker's later report then finds no entry.
        if (uNow - e->uStamp > QV_DOMAIN_ENTRY_AGE) {
            *pp = e->lpNext;
            e->lpNext = lpOld;
            lpOld = e;
        } else {
            pp = &e->lpNext;
        }
    }
    pthread_mutex_unlock(&m_MutexEntry);
    while (lpOld) {
        DOMAIN_S* e = lpOld;
        lpOld = e->lpNext;
        delete e;
    }
}

u32 CQVAsyncDomain::Resolution(const char* lpszName, u32 uIPVerKey, QV_ADDR_S* lpOut, u32 uMax,
                               u32 uWaitMs, u32 uLog)
{
    // A null name or one that does not fit the cache is refused at once. This check is what lets
    // the NameCopy calls below skip their own.
    if (!lpszName || strlen(lpszName) >= QV_DOMAIN_NAME_SIZE)
        return 0;
    // Example: uWaitMs 350 gives 3 sleeps of QV_DOMAIN_POLL_MS, so up to 4 attempts. Anything
    // below 100 gives a single attempt that returns 0 while the name is pending.
    u32 uSleeps = uWaitMs / QV_DOMAIN_POLL_MS;
    u32 uCopied = 0;
    for (u32 uAttempt = 0;; uAttempt++) {
        u32 uState = QV_DOMAIN_FAILED;
        // Only the first attempt may restart a failed entry. Later polls then see the failure of
        // the lookup this call started and stop.
        uCopied = Attempt(lpszName, uIPVerKey, lpOut, uMax, uAttempt == 0, &uState);
        // A request that could not be made ends this call as failed.
        if (!RequestCheck(lpszName, uIPVerKey, uState, uLog))
            break;
        if (uState != QV_DOMAIN_PENDING || uAttempt >= uSleeps)
            break;
        g_uDomainWaits++;
        qvSleep(QV_DOMAIN_POLL_MS);
    }
    // Sweep runs once per call, whatever the outcome, and holds the only cleanup of finished
    // requests and old entries outside Clean.
    Sweep();
    // This is the result of the last attempt only, so it is 0 when the wait ran out while the name
    // was still pending.
    return uCopied;
}

// Removes only the entry. A lookup still running for the name keeps its request, and its report
// later finds no entry to fill.
void CQVAsyncDomain::Discard(const char* lpszName, u32 uIPVerKey)
{
    if (!lpszName)
        return;
    DOMAIN_S* lpOld = nullptr;
    pthread_mutex_lock(&m_MutexEntry);
    for (DOMAIN_S** pp = &m_lpEntry; *pp; pp = &(*pp)->lpNext) {
        if ((*pp)->uIPVerKey == uIPVerKey && strcmp((*pp)->szName, lpszName) == 0) {
            lpOld = *pp;
            *pp = lpOld->lpNext;
            break;
        }
    }
    pthread_mutex_unlock(&m_MutexEntry);
    // Deleting outside the lock. lpOld stays null when nothing matched.
    delete lpOld;
}

void CQVAsyncDomain::Clean()
{
    // The locks are taken in the same order as a reporting worker takes them, g_MutexLife before
    // m_MutexRequest, so the two cannot wait on each other.
    pthread_mutex_lock(&g_MutexLife);
    pthread_mutex_lock(&m_MutexRequest);
    CQVAsyncDomainThread* lpList = m_lpRequest;
    m_lpRequest = nullptr;
    pthread_mutex_unlock(&m_MutexRequest);
    while (lpList) {
        CQVAsyncDomainThread* r = lpList;
        lpList = r->m_lpNext;
        r->m_lpNext = nullptr;
        // A request that reported, or whose thread never started, can be joined and freed now. A
        // running one is disowned instead, and the thread itself deletes it after its lookup.
        if (r->m_uDone || !r->IsStarted()) {
            r->WaitForTermination();
            delete r;
        } else {
            // Still inside the system resolver: it frees itself when it returns (g_MutexLife
            // keeps it from reporting to this cache meanwhile).
            r->m_lpOwner = nullptr;
        }
    }
    pthread_mutex_unlock(&g_MutexLife);

    // The entries are freed after the requests. A worker that reports is inside the g_MutexLife
    // section that Clean has already passed.
    pthread_mutex_lock(&m_MutexEntry);
    DOMAIN_S* e = m_lpEntry;
    m_lpEntry = nullptr;
    pthread_mutex_unlock(&m_MutexEntry);
    while (e) {
        DOMAIN_S* lpNext = e->lpNext;
        delete e;
        e = lpNext;
    }
}

u32 CQVAsyncDomain::EntryState(const char* lpszName, u32 uIPVerKey)
{
    if (!lpszName)
        return QV_NOT_FOUND;
    pthread_mutex_lock(&m_MutexEntry);
    DOMAIN_S* e = EntryFind(lpszName, uIPVerKey);
    u32 uState = e ? e->uState : QV_NOT_FOUND;
    pthread_mutex_unlock(&m_MutexEntry);
    return uState;
}

// Counts every listed request, including finished ones that Sweep or RequestCheck has not yet
// freed.
u32 CQVAsyncDomain::RequestCount()
{
    u32 uCount = 0;
    pthread_mutex_lock(&m_MutexRequest);
    for (CQVAsyncDomainThread* r = m_lpRequest; r; r = r->m_lpNext)
        uCount++;
    pthread_mutex_unlock(&m_MutexRequest);
    return uCount;
}

// ---------------------------------------------------------------------------------------------

u32 qvResolution(const char* lpszHost, u32 uIPVersion, QV_ADDR_S* lpOut, u32 uMax, u32 uLog)
{
    // uIPVersion 0 is IPv4, 1 is IPv6, and 2 (QV_ADDR_VER_NONE) is either. Anything larger is
    // refused.
    if (!lpszHost || uIPVersion > QV_ADDR_VER_NONE)
        return 0;
    struct addrinfo Hints;
    memset(&Hints, 0, sizeof(Hints));
    Hints.ai_family = uIPVersion == QV_ADDR_VER_IPV4   ? AF_INET
                      : uIPVersion == QV_ADDR_VER_IPV6 ? AF_INET6
                                                       : AF_UNSPEC;
    // One answer per address instead of one per socket type.
    Hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo* lpRes = nullptr;
    int iRet = getaddrinfo(lpszHost, nullptr, &Hints, &lpRes);
    if (iRet == 0) {
        // The list from getaddrinfo is freed only after ResolveAddrInfo has copied what it needs.
        u32 uRet = ResolveAddrInfo(lpRes, uIPVersion, lpOut, uMax, uLog);
        freeaddrinfo(lpRes);
        return uRet;
    }
    if (uLog) {
        qvLogOut(1, "qvResolution: getaddrinfo failed, iRet=%d, Domain=%s", iRet, lpszHost);
        qvPrintf("qvResolution: getaddrinfo failed, iRet=%d, Domain=%s", iRet, lpszHost);
    }
    u32 uFailed = 1;
    // This fallback runs only when getaddrinfo fails. If gethostbyname_r knows the name, its
    // result is returned even when it is 0.
    u32 uRet = ResolveHostEnt(lpszHost, uIPVersion, lpOut, uMax, uLog, &uFailed);
    if (!uFailed)
        return uRet;
    if (uLog) {
        qvLogOut(1, "qvResolution: gethostbyname failed, Domain=%s", lpszHost);
        qvPrintf("qvResolution: gethostbyname failed, Domain=%s", lpszHost);
    }
    // The resolver configuration may have changed since it was loaded.
    res_init();
    return 0;
}

// Port of a 'host:port' text: digits only (checked by the parser), at most 65535; a long run
// of digits is refused rather than wrapped.
static u32 PortParse(const char* lpszPort, u16* lpPort)
{
    u32 uPort = 0;
    for (const char* p = lpszPort; *p; p++) {
        uPort = uPort * 10 + (u32)(*p - '0');
        if (uPort > 0xFFFF)
            return 0;
    }
    *lpPort = (u16)uPort;
    return 1;
}

static u32 IPVersionKey(u32 uIPVersion)
{
    // With QV_ADDR_VER_NONE the process-wide choice becomes the cache key. After a
    // qvDomainIPVersion change the same name is looked up again under a new key, while older
    // entries stay until Sweep ages them out.
    return uIPVersion == QV_ADDR_VER_NONE ? g_uDomainIPVersion.load() : uIPVersion;
}

u32 qvDomainToAddr(const char* lpszDomain, u32 uIPVersion, QV_ADDR_S* lpOut, u32 uMax,
                   u32* lpIsName, u32 uWaitMs, u32 uQuiet)
{
    if (!lpszDomain)
        return 0;
    if (!uQuiet) {
        qvPrintf("qvDomainToAddr: szDomain='%s'", lpszDomain);
        qvLogOut(1, "qvDomainToAddr: lpszDomain='%s'", lpszDomain);
    }
    // The text is logged before these checks, so even a refused call appears in the log.
    if (!lpOut || uMax == 0 || uIPVersion > QV_ADDR_VER_NONE)
        return 0;
    if (lpIsName)
        *lpIsName = 0;
    // An empty text yields one all-zero address.
    if (lpszDomain[0] == '\0') {
        memset(&lpOut[0], 0, sizeof(lpOut[0]));
        return 1;
    }
    // An internal address text is converted directly, without the port parsing or the resolver,
    // and its result is qvStrToAddr's.
    if (qvIsQuarlinAddr(lpszDomain))
        return qvStrToAddr(lpszDomain, &lpOut[0]);

    char szHost[QV_DOMAIN_NAME_SIZE], szPort[PORT_TEXT_SIZE];
    u16 uPort = 0;
    // The text splits into host and port. A malformed text or a port above 65535 fails the whole
    // call with 0.
    if (!qvParseDomainIPnPort(lpszDomain, szHost, sizeof(szHost), szPort, sizeof(szPort)) ||
        !PortParse(szPort, &uPort))
        return 0;

    u32 uCount;
    // IPv4 and IPv6 literals are converted at once through qvResolution, without the cache or a
    // worker thread. The caller's uIPVersion is passed unchanged, not the process-wide key.
    if (IsIPv4(szHost) || IsIPv6(szHost)) {
        uCount = qvResolution(szHost, uIPVersion, lpOut, uMax, uQuiet ? 0 : 1);
    } else {
        // Only texts that reach the cache count as names for *lpIsName.
        if (lpIsName)
            *lpIsName = 1;
        uCount = g_AsyncDomain.Resolution(szHost, IPVersionKey(uIPVersion), lpOut, uMax, uWaitMs,
                                          uQuiet ? 0 : 1);
    }
    // Every returned address gets the text's port, which is 0 when none was given.
    for (u32 i = 0; i < uCount; i++)
        lpOut[i].uPort = uPort;
    return uCount;
}

u32 qvDomainDiscard(const char* lpszDomain, u32 uIPVersion)
{
    if (!lpszDomain || qvIsQuarlinAddr(lpszDomain) || uIPVersion > QV_ADDR_VER_NONE)
        return 0;
    char szHost[QV_DOMAIN_NAME_SIZE], szPort[PORT_TEXT_SIZE];
    if (!qvParseDomainIPnPort(lpszDomain, szHost, sizeof(szHost), szPort, sizeof(szPort)))
        return 0;
    // Literals never enter the cache, so there is nothing to discard.
    if (IsIPv4(szHost) || IsIPv6(szHost))
        return 0;
    g_AsyncDomain.Discard(szHost, IPVersionKey(uIPVersion));
    return 1;
}

void qvDomainSetResolver(TfnQvResolver lpfnResolver)
{
    // Takes effect on the next worker run. A null resolver makes the workers use qvResolution
    // again.
    g_lpfnResolver = lpfnResolver;
}

u32 qvDomainWaits()
{
    return g_uDomainWaits.load();
}

u32 qvDomainPending(const char* lpszDomain, u32 uIPVersion)
{
    if (!lpszDomain || qvIsQuarlinAddr(lpszDomain) || uIPVersion > QV_ADDR_VER_NONE)
        return 0;
    char szHost[QV_DOMAIN_NAME_SIZE], szPort[PORT_TEXT_SIZE];
    if (!qvParseDomainIPnPort(lpszDomain, szHost, sizeof(szHost), szPort, sizeof(szPort)))
        return 0;
    if (IsIPv4(szHost) || IsIPv6(szHost))
        return 0;
    // True only for an entry that is pending right now. An unknown name gives QV_NOT_FOUND and so
    // 0.
    return g_AsyncDomain.EntryState(szHost, IPVersionKey(uIPVersion)) == QV_DOMAIN_PENDING ? 1 : 0;
}

void qvDomainRandom(u32 uRandom)
{
    g_uDomainRandom = uRandom;
}

void qvDomainIPVersion(u32 uIPVersion)
{
    // Values above QV_ADDR_VER_NONE are ignored, and the previous choice stays.
    if (uIPVersion <= QV_ADDR_VER_NONE)
        g_uDomainIPVersion = uIPVersion;
}
