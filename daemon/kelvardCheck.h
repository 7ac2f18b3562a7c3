// Checks of what a user types, made by the client before it sends and by the daemon before it
// calls the tunnel or stores anything: the account's names, the remote client ID, the two
// hosts and the two ports of a connection. Each check answers an empty text for a good value,
// otherwise the message shown to the user.
#pragma once

#include <string>

// Longest texts of a stored connection: the peer "_DEV_<ID>@<group>" must fit the tunnel's
// 128-byte fields, "host:65535" its 64-byte ones.
enum
{
    KELVARD_REMOTE_MAX = 100,
    KELVARD_HOST_MAX = 57,
};

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool kelvard_utf8_valid(const std::string& str);

// A name in a peer ID (group, client ID, remote client ID): 1 to uMax bytes of UTF-8 without
// white space, control characters or any of ()@}&= (the login's rule for the account's names,
// and '&' and '=', which would add parameters to the tunnel's request texts). lpszWhat names
// the field in the message.
std::string kelvard_check_name(const std::string& str, size_t uMax, const char* lpszWhat);
std::string kelvard_check_remote(const std::string& str);
// The host of the service address, resolved on the far side: an IPv4 address, an IPv6
// address in brackets, or a host name (letters, digits, '-' and '.').
std::string kelvard_check_srvhost(const std::string& str);
// The host of the local client address, listened on here: an IPv4 address or an IPv6 address
// in brackets.
std::string kelvard_check_clihost(const std::string& str);
// Ports are 1 to 65535.
std::string kelvard_check_srvport(long long llPort);
std::string kelvard_check_cliport(long long llPort);

// Reads a port typed as text: decimal digits only, 1 to 65535. -1 for anything else.
long kelvard_port_of(const char* lpszText);
