// Test rendezvous server: the station. Tells every client the address it is seen from ('H'
// answered with 'I', optionally naming a redirect pair), passes proxy requests and replies
// between clients ('D' on as 'E' to the destination, 'F' on as 'G' to the requester) keeping a
// proxy hole for requests that name the address they were sent from, and answers the UDP over
// IPv4 loop request (0x81 with 0x82).
//
// Choices where the client side leaves the station open, written down here:
//   - Either IP version: the server listens on an IPv4 socket, an IPv6 socket or both, and
//     passes messages on to destinations of either version (one the server does not serve is
//     dropped by its send). A NAT64 client is an IPv4 client here: the translator in front of
//     the station gives it an IPv4 source.
//   - No budgets: every 'H', 'D' and 'F' is answered or passed on (no main speed, no
//     forwarding byte budget).
//   - The redirect table has 64 entries filled cyclically from the configured pairs; an 'H'
//     of 212 bytes with a name picks entry StrHashCode(name) & 63, any other gets zero
//     redirect records. Without configured pairs there is no redirect.
//   - Names seen in 'H' (the client's own peer name at [84]) are kept with the address they
//     came from, at most kNamesMax of them, the least recently seen making room; the node
//     session answers status queries from them (a client that has its station sends no more
//     'H', so names do not age).
//   - A proxy hole lives kHoleAge ticks after its last use, at most kHolesMax of them, the
//     oldest making room.
//   - NAT information: the loop reply takes the client's report whenever one is flagged and
//     keeps its NAT fields [44..55] per client (by the source the station sees), at most
//     kNatMax clients, the least recently heard making room; every reply carries the fields
//     kept for its client (zeros for a client that never reported), so that a client that is
//     not reporting, which adopts them, keeps its type.
//   - A client whose request names as its local address [12] exactly the source the station
//     sees has no NAT: its replies carry type word 1 (public), rule 0, whatever it reported
//     (the client's own analysis cannot tell a public host from a full cone).
//   - The detection servers set with SetDetectors are named in every reply ([20..43] and
//     [56..87], at most seven, in the order given). They answer 0x8d with 0x8e naming the
//     source they saw (kv_rendezvous --detect, see DetectReply).
//   - Full-cone test: when a client reports a cone word without the full-cone flag, the
//     prober (SetProber; an address the client never sent to, not the station's nor a
//     detection server's) sends it one 0x8c naming the source the station saw. One per such
//     report, so a client that is not a full cone, or a public one, is never asked again.
//   - NAT age: 0x87 is answered with 0x88 (the same sequence) from the station's socket after
//     the asked delay, at most kAgeDelayMax seconds (times the unit set with SetAgeUnit, one
//     second by default, so that tests may run the ladder faster); the second copy of a
//     probe (same source and sequence) is dropped; at most kAgeMax answers wait, further
//     probes are dropped until there is room.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kvSrvWire.h"

namespace kvsrv {

class Station {
public:
    using SendFn = std::function<void(const QV_ADDR_S& to, const u8* data, u32 len)>;
    static constexpr u32 kNamesMax = 4096;
    static constexpr u32 kHolesMax = 4096;
    static constexpr u32 kHoleAge = 10;   // ticks

    explicit Station(SendFn send) : m_send(std::move(send)) {}

    // Redirect pairs for 'H' (IPv4 station, IPv6 station); an empty list switches it off.
    void SetRedirect(const std::vector<QV_ADDR_PAIR_S>& pairs);

    // A datagram whose byte 1 is a connect-control letter.
    void OnConnectControl(const QV_ADDR_S& from, const u8* p, u32 len);
    static constexpr u32 kNatMax = 4096;
    static constexpr u32 kAgeMax = 1024;
    static constexpr u32 kAgeDelayMax = 60;  // seconds

    // Where full-cone probes come from, and how to send from there.
    void SetProber(const QV_ADDR_S& addr, SendFn send);
    // Milliseconds per second of NAT age delay.
    void SetAgeUnit(u32 ms);
    // A datagram whose byte 1 is 0x87, at nowMs (the caller's millisecond clock).
    void OnNatAgeRequest(const QV_ADDR_S& from, const u8* p, u32 len, u32 nowMs);
    // Sends the NAT age answers due at nowMs; gives the milliseconds until the next one
    // (0xFFFFFFFF when none waits).
    u32 AgeDue(u32 nowMs);
    size_t AgePending();

    // Detection servers named in loop replies (at most kLoopDetMax are sent).
    void SetDetectors(const std::vector<QV_ADDR_S>& dets);
    // A datagram whose byte 1 is 0x81.
    void OnLoopRequest(const QV_ADDR_S& from, const u8* p, u32 len);
    // The NAT fields [44..55] the station keeps for a client (false: none).
    bool NatInfo(const QV_ADDR_S& client, u8 out[kLoopNatLen]);
    size_t NatCount();
    // One second: ages the proxy holes.
    void Tick();

    // The address the named client sent its last 'H' from.
    bool Seen(const std::string& name, QV_ADDR_S* addr);
    size_t NameCount();
    size_t HoleCount();
    bool Hole(const QV_ADDR_S& key, QV_ADDR_S* hole);

private:
    struct Named {
        QV_ADDR_S addr;
        u64 seq;           // order of the last 'H' (least recent makes room)
    };
    struct HoleRec {
        QV_ADDR_S hole;
        u32 tick;          // last use
    };
    static std::string Key(const QV_ADDR_S& a);
    void OnMainRequest(const QV_ADDR_S& from, const CcMsg& m);
    void OnProxyRequest(const QV_ADDR_S& from, const CcMsg& m);
    void OnProxyReply(const CcMsg& m);
    void Forward(const QV_ADDR_S& to, const std::vector<u8>& msg);
    // The NAT fields for a loop request's reply: takes a report, applies the public rule.
    void LoopNatFields(const QV_ADDR_S& from, const u8* p, u8 out[kLoopNatLen]);

    SendFn m_send;
    std::mutex m_mu;
    std::vector<QV_ADDR_PAIR_S> m_redirect;   // 64 entries or none
    std::map<std::string, Named> m_names;
    u64 m_seq = 0;
    std::map<std::string, HoleRec> m_holes;   // by the client's main address
    struct NatRec {
        u8 fields[kLoopNatLen];
        u64 seq;           // order of the last request (least recent makes room)
    };
    std::map<std::string, NatRec> m_nat;      // by the source the station sees
    std::vector<QV_ADDR_S> m_dets;
    QV_ADDR_S m_prober{};
    SendFn m_proberSend;
    u32 m_ageUnit = 1000;
    struct AgeRec {
        QV_ADDR_S to;
        u32 seq;
        u32 due;           // milliseconds
    };
    std::map<std::string, AgeRec> m_age;      // by source and sequence
    u32 m_tick = 0;
};

}  // namespace kvsrv
