// The proxy decision for one request, from the environment as curl-using tools read it.
#pragma once

#include <string>
#include <string_view>

#include "sys/url.h"

namespace ulvane::sys {

// localhost, names under .localhost (which libcurl itself resolves to loopback), 127.0.0.0/8 and
// ::1, also written as ::ffff:127.x.y.z; a trailing dot is ignored. A proxy would reach a
// different machine under these names.
bool IsLoopbackHost(std::string_view host);

// Whether a NO_PROXY list exempts `target`. Comma-separated entries, trimmed of spaces and tabs,
// compared without case:
//   "*": every target;
//   "10.0.0.0/8", "fd00::/8": a CIDR range, matching a target address inside it;
//   "10.1.2.3", "2001:db8::1": that address (::ffff:a.b.c.d is the IPv4 address a.b.c.d);
//   "example.com": that name and its subdomains, but not "badexample.com";
//   ".example.com", "*.example.com": the subdomains only;
// and an entry with ":port" (an IPv6 address needs brackets for it) matches only that port. An
// address or a range matches only a target given as an address, never a name: nothing is resolved.
bool NoProxyMatches(std::string_view list, const UrlParts& target);

// The proxy variables of the environment, each upper case before lower case, an empty one
// counting as unset.
struct ProxySettings {
  std::string http_proxy;   // HTTP_PROXY, else http_proxy
  std::string https_proxy;  // HTTPS_PROXY, else https_proxy
  std::string no_proxy;     // NO_PROXY, else no_proxy
  friend bool operator==(const ProxySettings&, const ProxySettings&) = default;
};

// The variables as the process environment holds them now.
ProxySettings ProxySettingsFromEnv();

// The proxy URL for a request to `target`, or "" for a direct connection: https_proxy for https
// and http_proxy for http, unless the target is a loopback host or no_proxy exempts it.
std::string ProxyFor(const UrlParts& target, const ProxySettings& settings);

// The same with the variables of the process environment as they are now.
std::string ProxyFor(const UrlParts& target);

}  // namespace ulvane::sys
