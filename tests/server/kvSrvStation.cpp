/*
 * Implements the station: connect-control letters ('H', 'D', 'F'), the IPv4 loop request and the
 * NAT age request are each handled here, and all lookups and bookkeeping happen under the one
 * mutex m_mu. The remembered names, proxy holes, per-client NAT fields and waiting age answers are
 * bounded maps keyed by Key(). When a map is full, one linear scan evicts the entry with the
 * lowest sequence number or the oldest tick. Most sends through m_send or the prober's function
 * happen after the lock is released, with the data they need copied out first; only Forward in the
 * proxy path is called without ever taking the lock.
 */
#include "kvSrvStation.h"

#include <string.h>

#include <algorithm>

#include "qvSocketProc.h"   // CQVSocketProc::StrHashCode, the station's name hash

namespace kvsrv {

// The key is the raw uAddr bytes followed by the two in-memory bytes of uPort, so uExtra and any
// other field never affect a lookup.
std::string Station::Key(const QV_ADDR_S& a)
{
    return std::string((const char*)a.uAddr, sizeof(a.uAddr)) + std::string((const char*)&a.uPort, 2);
}

void Station::SetRedirect(const std::vector<QV_ADDR_PAIR_S>& pairs)
{
    std::lock_guard<std::mutex> lk(m_mu);
    m_redirect.clear();
    if (pairs.empty())
        return;
    // Entries repeat the pairs in order; with three pairs, entry 5 gets pairs[5 % 3] = pairs[2].
    m_redirect.resize(64);
    for (size_t i = 0; i < 64; i++)
        m_redirect[i] = pairs[i % pairs.size()];
}

void Station::OnConnectControl(const QV_ADDR_S& from, const u8* p, u32 len)
{
    CcMsg m;
    if (!CcParse(p, len, &m))
        return;
    switch (m.letter) {
    case 'H': OnMainRequest(from, m); break;
    case 'D': OnProxyRequest(from, m); break;
    case 'F': OnProxyReply(m); break;
    default: break;
    }
}

void Station::OnMainRequest(const QV_ADDR_S& from, const CcMsg& m)
{
    std::string name = CcMainName(m);
    std::vector<u8> reply;
    {
        std::lock_guard<std::mutex> lk(m_mu);
        const QV_ADDR_PAIR_S* redirect = nullptr;
        // Only a configured table of 64 entries gives a redirect, and the hash masked with 63
        // always lands inside it.
        if (!name.empty() && m_redirect.size() == 64)
            redirect = &m_redirect[CQVSocketProc::StrHashCode(name.c_str()) & 63];
        // The reply is built before the name is recorded, so it never depends on this request's
        // own entry.
        reply = BuildMainReply(m, from, redirect);
        if (!name.empty()) {
            auto it = m_names.find(name);
            // A known name is only refreshed; eviction happens only when a new name would push the
            // map past kNamesMax.
            if (it == m_names.end() && m_names.size() >= kNamesMax) {
                auto oldest = m_names.begin();
                for (auto i = m_names.begin(); i != m_names.end(); ++i)
                    if (i->second.seq < oldest->second.seq)
                        oldest = i;
                m_names.erase(oldest);
            }
            // m_seq is shared with the NAT records; what matters is only the relative order within
            // each map.
            m_names[name] = Named{from, ++m_seq};
        }
    }
    m_send(from, reply.data(), (u32)reply.size());
}

void Station::OnProxyRequest(const QV_ADDR_S& from, const CcMsg& m)
{
    std::vector<u8> e = CcPassOn(m, 'E');
    QV_ADDR_S main = RdRec(m.data, kRec0);
    main.uExtra = 0;
    // Requests that are not full and carry kCcRec1 leave the passed-on 'E' untouched and record
    // the real source under the named main address. Otherwise the real source is written into
    // record 1 of 'E'.
    if (!m.full && (m.flags & kCcRec1)) {
        // The request names the address it was sent from; where it really came from is kept
        // for the reply.
        std::lock_guard<std::mutex> lk(m_mu);
        std::string key = Key(main);
        auto it = m_holes.find(key);
        if (it == m_holes.end() && m_holes.size() >= kHolesMax) {
            auto oldest = m_holes.begin();
            for (auto i = m_holes.begin(); i != m_holes.end(); ++i)
                if (m_tick - i->second.tick > m_tick - oldest->second.tick)
                    oldest = i;
            m_holes.erase(oldest);
        }
        m_holes[key] = HoleRec{from, m_tick};
    } else {
        WrRec(e.data(), kRec1, from);
    }
    QV_ADDR_S dst = RdRec(m.data, kRec2);
    Forward(dst, e);
}

void Station::OnProxyReply(const CcMsg& m)
{
    std::vector<u8> g = CcPassOn(m, 'G');
    QV_ADDR_S main = RdRec(m.data, kRec0);
    main.uExtra = 0;
    QV_ADDR_S second;
    memset(&second, 0, sizeof(second));
    // The reply looks up the hole recorded by the matching request and stamps it with the current
    // tick, so it lives another kHoleAge ticks.
    if (!m.full && (m.flags & kCcRec1)) {
        std::lock_guard<std::mutex> lk(m_mu);
        auto it = m_holes.find(Key(main));
        if (it != m_holes.end()) {
            second = it->second.hole;
            it->second.tick = m_tick;
        }
    } else {
        second = RdRec(m.data, kRec1);
    }
    // The second address gets its copy first, and only when it is set and differs from main, so
    // the requester never receives 'G' twice.
    if (qvAddrIPVer(&second) != QV_ADDR_VER_NONE && !SameAddr(second, main))
        Forward(second, g);
    Forward(main, g);
}

void Station::Forward(const QV_ADDR_S& to, const std::vector<u8>& msg)
{
    // Empty addresses and port 0 are dropped; uExtra is cleared on a copy before sending.
    if (qvAddrIPVer(&to) == QV_ADDR_VER_NONE || to.uPort == 0)
        return;
    QV_ADDR_S plain = to;
    plain.uExtra = 0;
    m_send(plain, msg.data(), (u32)msg.size());
}

void Station::SetDetectors(const std::vector<QV_ADDR_S>& dets)
{
    std::lock_guard<std::mutex> lk(m_mu);
    m_dets = dets;
}

// Called with m_mu held. Only a flagged report (p[2] == 1) creates a record, so an unknown client
// that is not reporting gets all zeros; any request from a known client refreshes its seq.
void Station::LoopNatFields(const QV_ADDR_S& from, const u8* p, u8 out[kLoopNatLen])
{
    std::string key = Key(from);
    auto it = m_nat.find(key);
    if (it == m_nat.end() && p[2] == 1) {
        if (m_nat.size() >= kNatMax) {
            auto oldest = m_nat.begin();
            for (auto i = m_nat.begin(); i != m_nat.end(); ++i)
                if (i->second.seq < oldest->second.seq)
                    oldest = i;
            m_nat.erase(oldest);
        }
        it = m_nat.emplace(key, NatRec{}).first;
    }
    memset(out, 0, kLoopNatLen);
    if (it != m_nat.end()) {
        if (p[2] == 1)
            memcpy(it->second.fields, p + kLoopNat, kLoopNatLen);
        it->second.seq = ++m_seq;
        memcpy(out, it->second.fields, kLoopNatLen);
    }
    QV_ADDR_S local;
    memset(&local, 0, sizeof(local));
    memcpy(&local.uAddr[3], p + kLoopLocal, 4);
    local.uPort = (u16)Rd16(p + kLoopLocal + 4);
    // Public rule: the output becomes all zeros except the type word 1 and the kept byte 2.
    if (SameAddr(local, from)) {
        u8 keep = out[2];
        memset(out, 0, kLoopNatLen);
        Wr16(out, 1);
        out[2] = keep;
    }
}

void Station::OnLoopRequest(const QV_ADDR_S& from, const u8* p, u32 len)
{
    // Short, non-zero-led or mistyped datagrams are ignored without a reply.
    if (!p || len < kLoopMin || p[0] != 0 || p[1] != kUdpLoopReq)
        return;
    std::vector<u8> reply;
    bool probe = false;
    SendFn proberSend;
    QV_ADDR_S prober;
    {
        std::lock_guard<std::mutex> lk(m_mu);
        u8 nat[kLoopNatLen];
        LoopNatFields(from, p, nat);
        if (!BuildLoopReply(p, len, from, nat, m_dets, &reply))
            return;
        u32 word = Rd16(p + kLoopNat);
        // A probe needs a flagged report whose word at kLoopNat has low byte 2 and bit 0x100
        // clear, a configured prober, and a client the public rule did not mark.
        probe = p[2] == 1 && (word & 0xFF) == 2 && !(word & 0x100) && m_proberSend && Rd16(nat) != 1;
        // The prober's address and send function are copied together under the lock, so a
        // concurrent SetProber cannot mix them.
        proberSend = m_proberSend;
        prober = m_prober;
    }
    m_send(from, reply.data(), (u32)reply.size());
    if (probe) {
        // The 20 bytes are type at [1], then the prober's address at [4] and port at [8], then the
        // client's source at [12] and port at [16].
        std::vector<u8> m(20, 0);
        m[1] = kUdpFullConeNotify;
        memcpy(&m[4], &prober.uAddr[3], 4);
        Wr16(&m[8], prober.uPort);
        memcpy(&m[12], &from.uAddr[3], 4);
        Wr16(&m[16], from.uPort);
        proberSend(from, m.data(), (u32)m.size());
    }
}

void Station::SetProber(const QV_ADDR_S& addr, SendFn send)
{
    std::lock_guard<std::mutex> lk(m_mu);
    m_prober = addr;
    m_proberSend = std::move(send);
}

void Station::SetAgeUnit(u32 ms)
{
    std::lock_guard<std::mutex> lk(m_mu);
    m_ageUnit = ms;
}

void Station::OnNatAgeRequest(const QV_ADDR_S& from, const u8* p, u32 len, u32 nowMs)
{
    if (!p || len < kUdpCtlLen || p[0] != 0 || p[1] != kUdpNatAgeReq)
        return;
    u32 seq = Rd32(p + 4);
    u32 delay = Rd32(p + 8);
    // With the default unit of 1000 ms, a request for 90 s is clamped to 60 s.
    if (delay > kAgeDelayMax)
        delay = kAgeDelayMax;
    std::lock_guard<std::mutex> lk(m_mu);
    std::string key = Key(from) + std::string((const char*)&seq, 4);
    // Sequence is part of the key, so a repeat from the same source is dropped; so is any new
    // request while kAgeMax answers wait.
    if (m_age.count(key) || m_age.size() >= kAgeMax)
        return;
    // For example, delay 5 at nowMs 2000 with unit 1000 comes due at 7000; the u32 sum may wrap.
    m_age[key] = AgeRec{from, seq, nowMs + delay * m_ageUnit};
}

u32 Station::AgeDue(u32 nowMs)
{
    std::vector<AgeRec> due;
    u32 next = 0xFFFFFFFFu;
    {
        std::lock_guard<std::mutex> lk(m_mu);
        for (auto it = m_age.begin(); it != m_age.end();) {
            // The signed difference stays correct across a wrap of the millisecond clock; zero or
            // negative means due.
            s32 left = (s32)(it->second.due - nowMs);
            if (left <= 0) {
                due.push_back(it->second);
                it = m_age.erase(it);
            } else {
                next = std::min(next, (u32)left);
                ++it;
            }
        }
    }
    // Due answers were moved out of the map under the lock and are sent after it is released.
    for (const AgeRec& r : due) {
        std::vector<u8> m(kUdpCtlLen, 0);
        m[1] = kUdpNatAgeReply;
        Wr32(&m[4], r.seq);
        m_send(r.to, m.data(), (u32)m.size());
    }
    return next;
}

size_t Station::AgePending()
{
    std::lock_guard<std::mutex> lk(m_mu);
    return m_age.size();
}

bool Station::NatInfo(const QV_ADDR_S& client, u8 out[kLoopNatLen])
{
    std::lock_guard<std::mutex> lk(m_mu);
    auto it = m_nat.find(Key(client));
    if (it == m_nat.end())
        return false;
    memcpy(out, it->second.fields, kLoopNatLen);
    return true;
}

size_t Station::NatCount()
{
    std::lock_guard<std::mutex> lk(m_mu);
    return m_nat.size();
}

void Station::Tick()
{
    std::lock_guard<std::mutex> lk(m_mu);
    m_tick++;
    for (auto it = m_holes.begin(); it != m_holes.end();) {
        // A hole last used at tick 5 is removed at tick 16, since 16 - 5 = 11 > kHoleAge.
        if (m_tick - it->second.tick > kHoleAge)
            it = m_holes.erase(it);
        else
            ++it;
    }
}

bool Station::Seen(const std::string& name, QV_ADDR_S* addr)
{
    std::lock_guard<std::mutex> lk(m_mu);
    auto it = m_names.find(name);
    if (it == m_names.end())
        return false;
    *addr = it->second.addr;
    return true;
}

size_t Station::NameCount()
{
    std::lock_guard<std::mutex> lk(m_mu);
    return m_names.size();
}

size_t Station::HoleCount()
{
    std::lock_guard<std::mutex> lk(m_mu);
    return m_holes.size();
}

bool Station::Hole(const QV_ADDR_S& key, QV_ADDR_S* hole)
{
    std::lock_guard<std::mutex> lk(m_mu);
    QV_ADDR_S k = key;
    k.uExtra = 0;
    auto it = m_holes.find(Key(k));
    if (it == m_holes.end())
        return false;
    *hole = it->second.hole;
    return true;
}

}  // namespace kvsrv
