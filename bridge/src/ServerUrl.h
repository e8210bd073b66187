// Server URLs as users write them: taken apart into the address the client
// gets and the credentials they carry, split from comma-separated lists, and
// redacted for log lines. Pure functions, safe from any thread; internal to
// the bridge library.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tamberline::nats_wire {

// One server URL taken apart: the address the client is given, which holds no
// user information, and the credentials the URL carried, percent-decoded. The
// user information runs from after "://" (or the start) to the last '@', so a
// password may hold '/', '@' and ':' unencoded; a '%' not followed by two hex
// digits stays as it is.
struct ServerUrl {
    std::string address;  // "[scheme://]host[:port]"
    std::string shown;    // the address with "user:***@" or "***@" where credentials were
    std::string user;
    std::string password;
    std::string token;  // user information without a ':'
    bool tls = false;   // the scheme is "tls"
};
ServerUrl parseServerUrl(std::string_view url);

// The URLs of comma-separated lists, trimmed, empty ones left out. A comma inside
// a password is kept when the URL's list entry names its scheme and the next
// piece has the '@' but no scheme of its own; "%2C" works everywhere.
std::vector<std::string> splitServerList(const std::vector<std::string>& entries);

std::string percentDecode(std::string_view text);

// The URL with its password, token or user-info part replaced by "***" (user
// names stay): "nats://bob:secret@host:4222" -> "nats://bob:***@host:4222".
std::string redactUrl(const std::string& url);
std::string redactUrls(const std::vector<std::string>& urls);

}  // namespace tamberline::nats_wire
