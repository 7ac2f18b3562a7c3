/*
 * Encodes and decodes the station's datagrams and the node-session payloads at explicit big-endian
 * offsets. Each reader checks the length before it touches a field and fills its output only on
 * success. Each writer starts from a zeroed buffer of the fixed header size and appends strings
 * after it. The record helpers serve the connect-control functions, and PopStr/PushStr serve every
 * payload that carries strings. CcParse yields a CcMsg that points into the caller's buffer, so
 * that buffer must outlive the CcMainName, BuildMainReply or CcPassOn calls made with it.
 */
#include "kvSrvWire.h"

#include <arpa/inet.h>
#include <string.h>

#include "qvUtilize.h"

namespace kvsrv {

std::string AddrText(const QV_ADDR_S& a)
{
    // On a qvAddrToReadable failure the caller gets an empty string rather than partial text.
    char sz[QV_ADDR_STR_SIZE];
    if (!qvAddrToReadable(&a, sz, sizeof(sz)))
        return "";
    return sz;
}

bool ParseIPv4Port(const std::string& text, QV_ADDR_S* out)
{
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 >= text.size() || colon + 6 < text.size())
        return false;
    QV_ADDR_S a;
    memset(&a, 0, sizeof(a));
    // The four IPv4 bytes go into uAddr[3]; the memset leaves the rest of the address zero.
    if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.uAddr[3]) != 1)
        return false;
    u32 port = 0;
    for (size_t i = colon + 1; i < text.size(); i++) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        port = port * 10 + (u32)(text[i] - '0');
    }
    if (port == 0 || port > 0xFFFF)
        return false;
    a.uPort = (u16)port;
    *out = a;
    return true;
}

bool ParseIPv6Port(const std::string& text, QV_ADDR_S* out)
{
    // For "[fd00::5]:80", close indexes "]:", the address is the text between the bracket and
    // close, and the port starts at close + 2; the length check allows 1 to 5 port characters.
    size_t close = text.rfind("]:");
    if (text.empty() || text[0] != '[' || close == std::string::npos || close + 2 >= text.size() ||
        close + 7 < text.size())
        return false;
    QV_ADDR_S a;
    memset(&a, 0, sizeof(a));
    // Beyond parsing, qvAddrIPVer must class the result as IPv6, or the text is refused.
    if (inet_pton(AF_INET6, text.substr(1, close - 1).c_str(), a.uAddr) != 1 ||
        qvAddrIPVer(&a) != QV_ADDR_VER_IPV6)
        return false;
    u32 port = 0;
    for (size_t i = close + 2; i < text.size(); i++) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        port = port * 10 + (u32)(text[i] - '0');
    }
    if (port == 0 || port > 0xFFFF)
        return false;
    a.uPort = (u16)port;
    *out = a;
    return true;
}

bool SameAddr(const QV_ADDR_S& a, const QV_ADDR_S& b)
{
    // uExtra is not compared, so two addresses that differ only there count as equal.
    return !memcmp(a.uAddr, b.uAddr, sizeof(a.uAddr)) && a.uPort == b.uPort;
}

// Connect-control messages.

QV_ADDR_S RdRec(const u8* m, u32 at)
{
    QV_ADDR_S a;
    // A record is 16 address bytes, the port at +16 and the flags at +18, which are read into
    // uExtra.
    memcpy(a.uAddr, m + at, 16);
    a.uPort = (u16)Rd16(m + at + 16);
    a.uExtra = (u16)Rd16(m + at + 18);
    return a;
}

void WrRec(u8* m, u32 at, const QV_ADDR_S& a, u16 flags)
{
    memcpy(m + at, a.uAddr, 16);
    Wr16(m + at + 16, a.uPort);
    // The record's flags come from the argument, not from a.uExtra, and default to 0.
    Wr16(m + at + 18, flags);
}

bool CcParse(const u8* p, u32 len, CcMsg* out)
{
    // Byte 0 must be zero, and 84 bytes is the least that any accepted letter needs.
    if (!p || len < kCcLen || p[0] != 0)
        return false;
    CcMsg m;
    m.letter = p[1];
    m.flags = p[2];
    // The bytes are not copied; data points at the caller's buffer.
    m.data = p;
    switch (m.letter) {
    case 'D':
    case 'F':
        // The two forms are told apart by length; the full one needs all of its bytes.
        if (len >= kCcLenFull) {
            m.full = true;
            m.len = kCcLenFull;
        } else if (len == kCcLen) {
            m.len = kCcLen;
        } else {
            return false;
        }
        break;
    case 'H':
        // An 'H' of 84..211 bytes is used in its short form: 211 yields len 84, and CcMainName
        // then returns "".
        m.len = len >= kCcLenMain ? kCcLenMain : kCcLen;
        break;
    default:
        return false;
    }
    *out = m;
    return true;
}

std::string CcMainName(const CcMsg& h)
{
    // A len of at least 212 puts all 128 name bytes at 84 inside the message, so memchr stays
    // within it.
    if (h.letter != 'H' || h.len < kCcLenMain)
        return "";
    const char* name = (const char*)h.data + kCcLen;
    if (!memchr(name, 0, kCcNameMax))
        return "";
    return name;
}

std::vector<u8> BuildMainReply(const CcMsg& h, const QV_ADDR_S& source, const QV_ADDR_PAIR_S* redirect)
{
    // Only the first 84 bytes are copied, so a long 'H' does not echo its name. Bytes 84..123
    // start at zero and stay so when redirect is null.
    std::vector<u8> r(h.len >= kCcLenMain ? kCcLenRedir : kCcLen, 0);
    memcpy(r.data(), h.data, kCcLen);
    r[1] = 'I';
    r[2] |= kCcRec1;
    // Record 1 is overwritten with the seen source and flags 0; record 0 and the other records
    // keep the request's values.
    WrRec(r.data(), kRec1, source);
    if (r.size() == kCcLenRedir && redirect) {
        WrRec(r.data(), kCcLen, redirect->Addr4);
        WrRec(r.data(), kCcLen + 20, redirect->Addr6);
    }
    return r;
}

std::vector<u8> CcPassOn(const CcMsg& m, u8 letter)
{
    // Only the m.len used bytes are copied, so bytes past the longest form are dropped.
    std::vector<u8> r(m.data, m.data + m.len);
    r[1] = letter;
    return r;
}

// UDP over IPv4 control.

bool BuildLoopReply(const u8* req, u32 len, const QV_ADDR_S& source, const u8* nat,
                    const std::vector<QV_ADDR_S>& dets, std::vector<u8>* out)
{
    // Besides the length, only bytes 0 and 1 are checked; byte 2 is only read to derive the
    // reply's bit.
    if (!req || len < kLoopMin || req[0] != 0 || req[1] != kUdpLoopReq)
        return false;
    std::vector<u8> r(kLoopLen, 0);
    r[1] = kUdpLoopReply;
    // Only a request byte 2 of exactly 1 sets the bit; any other value gives 0.
    r[2] = req[2] == 1 ? 1 : 0;
    memcpy(&r[4], &source.uAddr[3], 4);
    Wr16(&r[8], source.uPort);
    if (nat)
        memcpy(&r[kLoopNat], nat, kLoopNatLen);
    for (size_t i = 0; i < dets.size() && i < kLoopDetMax; i++) {
        // Servers 0..2 sit at 20, 28 and 36, ending where the NAT fields start at 44. Servers 3..6
        // go to 56 + 8 × (i − 3), so i = 4 lands at 64 and i = 6 at 80; entries past kLoopDetMax
        // are dropped.
        u32 at = i < 3 ? 20 + 8 * (u32)i : 56 + 8 * (u32)(i - 3);
        memcpy(&r[at], &dets[i].uAddr[3], 4);
        Wr16(&r[at + 4], dets[i].uPort);
    }
    *out = std::move(r);
    return true;
}

bool BuildExtLoopReply(const u8* req, u32 len, const QV_ADDR_S& source, std::vector<u8>* out)
{
    if (!req || len < kUdpCtlLen || req[0] != 0 || req[1] != kUdpExtLoopReq)
        return false;
    std::vector<u8> r(kUdpCtlLen, 0);
    r[1] = kUdpExtLoopReply;
    memcpy(&r[4], &source.uAddr[3], 4);
    Wr16(&r[8], source.uPort);
    *out = std::move(r);
    return true;
}

// Node session payloads.

namespace {

// Pops one string of at most maxLen characters; advances *at.
bool PopStr(const u8* p, u32 len, u32* at, u32 maxLen, std::string* out)
{
    // Keeps len − *at below from wrapping when the cursor is already past the end.
    if (*at > len)
        return false;
    u32 used = 0, slen = 0;
    const char* s = qvStrPop(p + *at, len - *at, &used, &slen);
    // A null result or a string longer than maxLen refuses the payload; *at advances only on
    // success.
    if (!s || slen > maxLen)
        return false;
    out->assign(s, slen);
    *at += used;
    return true;
}

void PushStr(std::vector<u8>* v, const std::string& s)
{
    size_t at = v->size();
    // Reserves a 4-byte prefix plus the string and its NUL, rounded up to 4: "alice" takes 4 + 8 =
    // 12 bytes. The added bytes are zero before qvStrPush fills them.
    v->resize(at + 4 + ((s.size() + 1 + 3) & ~(size_t)3));
    qvStrPush(v->data() + at, (u32)(v->size() - at), s.c_str());
}

}  // namespace

bool ParseSync(const u8* p, u32 len, Sync* out)
{
    // More than 36 bytes are required: the 32-byte header plus more than one string prefix. Bytes
    // 16..19 and 22..31 are never read.
    if (!p || len <= 36 || len > kPayloadMax)
        return false;
    Sync s;
    s.object = Rd32(p);
    s.time = Rd32(p + 4);
    s.time2 = Rd32(p + 8);
    s.cookie = Rd32(p + 12);
    s.flags = (u16)Rd16(p + 20);
    u32 at = 32;
    if (!PopStr(p, len, &at, 128, &s.name) || !PopStr(p, len, &at, 128, &s.group))
        return false;
    *out = std::move(s);
    return true;
}

std::vector<u8> BuildSync(const Sync& s)
{
    // The header bytes that are not written (16..19, 22..31) stay zero.
    std::vector<u8> v(32, 0);
    Wr32(&v[0], s.object);
    Wr32(&v[4], s.time);
    Wr32(&v[8], s.time2);
    Wr32(&v[12], s.cookie);
    Wr16(&v[20], s.flags);
    PushStr(&v, s.name);
    PushStr(&v, s.group);
    return v;
}

bool ParseLogin(const u8* p, u32 len, Login* out)
{
    if (!p || len < kLoginHeader || len > kPayloadMax)
        return false;
    Login l;
    l.self = Rd32(p);
    l.server = Rd32(p + 4);
    l.count = (u16)Rd16(p + 8);
    l.mode = (u16)Rd16(p + 10);
    l.cookie = Rd32(p + 12);
    u32 at = kLoginHeader;
    if (!PopStr(p, len, &at, 127, &l.user) || !PopStr(p, len, &at, 127, &l.pass) ||
        !PopStr(p, len, &at, 255, &l.param) || !PopStr(p, len, &at, kLoginStringsMax, &l.info))
        return false;
    // Each string may pass its own limit while the four together exceed 608 encoded bytes. "a",
    // "pw", and strings of 250 and 400 characters take 8 + 8 + 256 + 408 = 680 and are refused.
    if (at - kLoginHeader > kLoginStringsMax)
        return false;
    *out = std::move(l);
    return true;
}

std::vector<u8> BuildLoginReply(u16 expire, u32 type, const std::string& sess, const std::string& param,
                                const std::string& version)
{
    // Header bytes 2..3 and 8..15 stay zero.
    std::vector<u8> v(16, 0);
    Wr16(&v[0], expire);
    Wr32(&v[4], type);
    PushStr(&v, sess);
    PushStr(&v, param);
    PushStr(&v, "");
    PushStr(&v, version);
    return v;
}

std::vector<u8> BuildError(u32 code)
{
    std::vector<u8> v(4, 0);
    Wr32(&v[0], code);
    return v;
}

bool ParseStatusQuery(const u8* p, u32 len, StatusQuery* out)
{
    if (!p || len < 16 || len > kPayloadMax)
        return false;
    StatusQuery q;
    q.flags = (u16)Rd16(p);
    u32 at = 16;
    // The name must be present, non-empty and at most 127 characters; bytes 2..15 are not read.
    if (!PopStr(p, len, &at, 127, &q.name) || q.name.empty())
        return false;
    *out = std::move(q);
    return true;
}

std::vector<u8> BuildStatusReply(u32 type, const QV_ADDR_S& addr, const std::string& proxy,
                                 const std::string& agent, const std::string& proxy6)
{
    // Bytes 0..3 and 8..15 stay zero.
    std::vector<u8> v(36, 0);
    Wr32(&v[4], type);
    memcpy(&v[16], addr.uAddr, 16);
    Wr16(&v[32], addr.uPort);
    Wr16(&v[34], addr.uExtra);
    PushStr(&v, proxy);
    PushStr(&v, agent);
    PushStr(&v, proxy6);
    return v;
}

std::vector<u8> BuildKickOut(u32 param, const QV_ADDR_S* now)
{
    // The result is 4 bytes for the param alone, or 24 when an address follows at 4.
    std::vector<u8> v(now ? 24 : 4, 0);
    Wr32(&v[0], param);
    if (now) {
        memcpy(&v[4], now->uAddr, 16);
        Wr16(&v[20], now->uPort);
        Wr16(&v[22], now->uExtra);
    }
    return v;
}

bool BuildStampUpdate(const u8* p, u32 len, u32 now, std::vector<u8>* out)
{
    // Sixteen bytes are required although only the first four are echoed; reply bytes 8..15 are
    // zero.
    if (!p || len < 16)
        return false;
    std::vector<u8> v(16, 0);
    memcpy(&v[0], p, 4);
    Wr32(&v[4], now);
    *out = std::move(v);
    return true;
}

std::vector<u8> BuildText(const std::string& text)
{
    std::vector<u8> v(text.begin(), text.end());
    v.push_back(0);
    return v;
}

std::vector<u8> BuildPushOption(u32 item, const std::string& text)
{
    std::vector<u8> v(4, 0);
    Wr32(&v[0], item);
    size_t at = v.size();
    // Lays the string out by hand: a u32 count that includes the NUL, then the text, then zero
    // padding to a multiple of 4. The NUL comes from the zeroed resize. For "ab" the count is 3,
    // with 4 + 4 bytes after the item.
    v.resize(at + 4 + ((text.size() + 1 + 3) & ~(size_t)3), 0);
    Wr32(&v[at], (u32)text.size() + 1);
    memcpy(&v[at + 4], text.data(), text.size());
    return v;
}

std::vector<u8> BuildMemRequest(const QV_ADDR_S& target, u32 id, u32 value, u8 code, u8 timeout,
                                const std::vector<u8>& payload)
{
    // Bytes 30..47 stay zero, and the payload starts at 48.
    std::vector<u8> v(48, 0);
    memcpy(&v[0], target.uAddr, 16);
    Wr16(&v[16], target.uPort);
    Wr16(&v[18], target.uExtra);
    Wr32(&v[20], id);
    Wr32(&v[24], value);
    v[28] = code;
    v[29] = timeout;
    v.insert(v.end(), payload.begin(), payload.end());
    return v;
}

bool ParseMemReply(const u8* p, u32 len, MemReply* out)
{
    // Exactly 28 bytes yields an empty payload, and bytes 10..27 are skipped. *out is written only
    // after the size check passes.
    if (!p || len < 28)
        return false;
    out->id = Rd32(p);
    out->value = Rd32(p + 4);
    out->code = p[8];
    out->status = p[9];
    out->payload.assign(p + 28, p + len);
    return true;
}

}  // namespace kvsrv
