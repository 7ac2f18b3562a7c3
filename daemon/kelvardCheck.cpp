/*
 * Checks user-typed texts and ports before they reach the tunnel or a stored record. Each check
 * returns an empty string for a good value, otherwise the message for the user. kelvard_check_name
 * tests length, then UTF-8, then forbidden bytes, so the first rule that fails picks the message.
 * The two host checks share the local IP-literal and host-name parsers.
 */
#include "kelvardCheck.h"

#include <arpa/inet.h>

#include <cstring>

bool kelvard_utf8_valid(const std::string& str)
{
    const unsigned char* p = (const unsigned char*)str.data();
    size_t n = str.size();
    for (size_t i = 0; i < n;)
    {
        unsigned c = p[i];
        size_t len;
        unsigned min;
        if (c < 0x80)
        {
            i++;
            continue;
        }
        // The lead byte fixes the sequence length, the smallest code point that length may encode
        // (anything lower is an overlong form) and the payload bits kept in c. A stray
        // continuation byte 0x80-0xBF or a byte 0xF8 and above is refused.
        if ((c & 0xE0) == 0xC0)
            len = 2, min = 0x80, c &= 0x1F;
        else if ((c & 0xF0) == 0xE0)
            len = 3, min = 0x800, c &= 0x0F;
        else if ((c & 0xF8) == 0xF0)
            len = 4, min = 0x10000, c &= 0x07;
        else
            return false;
        // A sequence cut off by the end of the string is invalid.
        if (i + len > n)
            return false;
        for (size_t k = 1; k < len; k++)
        {
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
            c = (c << 6) | (p[i + k] & 0x3F);
        }
        // E.g. C0 80 decodes to 0, below the minimum 0x80, so it is refused as overlong; ED A0 80
        // decodes to 0xD800, a surrogate.
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

std::string kelvard_check_name(const std::string& str, size_t uMax, const char* lpszWhat)
{
    std::string strBad = std::string("无效的") + lpszWhat;
    if (str.empty())
        return strBad;
    if (str.size() > uMax)
        return strBad + ": 过长(最多" + std::to_string(uMax) + "字节)";
    if (!kelvard_utf8_valid(str))
        return strBad + ": 不是UTF-8文本";
    for (unsigned char c : str)
    {
        // Bytes at or below space cover every ASCII control and white space, so the NUL that
        // strchr would also match is already refused here.
        if (c <= ' ' || c == 0x7F || strchr("()@}&=", c))
            return strBad + ": 不能包含空白、控制字符或'(',')','@','}','&','='";
    }
    return std::string();
}

std::string kelvard_check_remote(const std::string& str)
{
    return kelvard_check_name(str, KELVARD_REMOTE_MAX, "远程服务ID");
}

namespace
{
bool IsIpLiteral(const std::string& str)
{
    unsigned char buf[16];
    if (inet_pton(AF_INET, str.c_str(), buf) == 1)
        return true;
    // An IPv6 address counts only inside brackets, which are stripped before parsing; "[]" is too
    // short to pass.
    return str.size() > 2 && str.front() == '[' && str.back() == ']' &&
           inet_pton(AF_INET6, str.substr(1, str.size() - 2).c_str(), buf) == 1;
}

bool IsHostName(const std::string& str)
{
    // Labels of letters, digits and '-', not starting or ending with '-', joined by '.'; a
    // name of digits and dots only would be a malformed IPv4 address.
    size_t label = 0;
    bool bAlpha = false;
    for (size_t i = 0; i < str.size(); i++)
    {
        char c = str[i];
        if (c == '.')
        {
            if (label == 0 || str[i - 1] == '-')
                return false;
            label = 0;
            continue;
        }
        bool bLetter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!bLetter && !(c >= '0' && c <= '9') && c != '-')
            return false;
        if (c == '-' && label == 0)
            return false;
        bAlpha = bAlpha || bLetter || c == '-';
        if (++label > 63)
            return false;
    }
    // An empty name, a trailing dot (label back to 0) or a trailing '-' is refused.
    return label > 0 && str.back() != '-' && bAlpha;
}
}  // namespace

std::string kelvard_check_srvhost(const std::string& str)
{
    if (str.empty() || str.size() > KELVARD_HOST_MAX || !(IsIpLiteral(str) || IsHostName(str)))
        return "无效的服务端地址: 应为IPv4地址、[IPv6地址]或主机名";
    return std::string();
}

std::string kelvard_check_clihost(const std::string& str)
{
    if (str.empty() || str.size() > KELVARD_HOST_MAX || !IsIpLiteral(str))
        return "无效的客户端地址: 应为本机的IPv4地址或[IPv6地址]";
    return std::string();
}

std::string kelvard_check_srvport(long long llPort)
{
    return llPort >= 1 && llPort <= 65535 ? std::string() : "无效的服务端端口: 应为1-65535";
}

std::string kelvard_check_cliport(long long llPort)
{
    return llPort >= 1 && llPort <= 65535 ? std::string() : "无效的客户端端口: 应为1-65535";
}

long kelvard_port_of(const char* lpszText)
{
    long l = 0;
    size_t n = 0;
    // The scan stops as soon as the value passes 65535, so a long run of digits cannot overflow.
    for (; lpszText[n] >= '0' && lpszText[n] <= '9'; n++)
    {
        l = l * 10 + (lpszText[n] - '0');
        if (l > 65535)
            return -1;
    }
    // No digits, anything after the digits, or the value 0 all give -1; e.g. "080" gives 80, while
    // "8a" gives -1.
    if (n == 0 || lpszText[n] != 0 || l == 0)
        return -1;
    return l;
}
