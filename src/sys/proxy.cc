/*
 * Decides whether a request goes through a proxy: ProxySettingsFromEnv reads the variables, and
 * ProxyFor picks the one for the scheme and drops it for loopback hosts and NO_PROXY matches.
 * Hosts and list entries are parsed as addresses with inet_pton, IPv4-mapped IPv6 folded to IPv4,
 * so address comparisons do not depend on how an address was written; names are compared as text
 * and never resolved.
 */
#include "sys/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace ulvane::sys {
namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// An upper-case variable that is set but empty falls through to the lower-case one.
std::string EnvEither(const char* upper, const char* lower) {
  std::string value = Env(upper);
  return value.empty() ? Env(lower) : value;
}

struct IpAddress {
  int family = 0;  // AF_INET or AF_INET6, 0 when the text is no address
  unsigned char bytes[16] = {};
};

IpAddress ParseIp(const std::string& text) {
  IpAddress ip;
  if (inet_pton(AF_INET, text.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET;
  } else if (inet_pton(AF_INET6, text.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET6;
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.bytes, kMapped, sizeof kMapped) == 0) {
      std::memmove(ip.bytes, ip.bytes + 12, 4);
      std::memset(ip.bytes + 4, 0, 12);
      ip.family = AF_INET;
    }
  }
  return ip;
}

bool SameIp(const IpAddress& a, const IpAddress& b) {
  const size_t size = a.family == AF_INET ? 4 : 16;
  // Two texts that are not addresses never match, since family 0 is refused before any bytes are
  // compared.
  return a.family != 0 && a.family == b.family && std::memcmp(a.bytes, b.bytes, size) == 0;
}

bool InCidr(const IpAddress& ip, std::string_view cidr) {
  const size_t slash = cidr.find('/');
  const IpAddress net = ParseIp(std::string(cidr.substr(0, slash)));
  if (net.family == 0 || net.family != ip.family) return false;
  // The prefix length must be one to three digits and at most 32 or 128 for the family, so "/abc",
  // "/1000" or "/129" match nothing.
  const std::string_view bits_text = cidr.substr(slash + 1);
  const int max_bits = ip.family == AF_INET ? 32 : 128;
  int bits = 0;
  if (bits_text.empty() || bits_text.size() > 3) return false;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + (c - '0');
  }
  if (bits > max_bits) return false;
  // Compares the prefix bit by bit from the high bit of each byte: with /12, all of byte 0 and the
  // top four bits of byte 1 (masks 0x80 to 0x10).
  for (int i = 0; i < bits; ++i) {
    const unsigned char mask = static_cast<unsigned char>(0x80 >> (i % 8));
    if ((ip.bytes[i / 8] & mask) != (net.bytes[i / 8] & mask)) return false;
  }
  return true;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  const IpAddress ip = ParseIp(std::string(host));
  if (ip.family == AF_INET) return ip.bytes[0] == 127;
  if (ip.family == AF_INET6) {
    static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(ip.bytes, kLoopback, 16) == 0;
  }
  return false;
}

bool NoProxyMatches(std::string_view list, const UrlParts& target) {
  const IpAddress target_ip = ParseIp(target.host);
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string entry = ToLowerAscii(Trim(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (target_ip.family != 0 && InCidr(target_ip, entry)) return true;
      continue;
    }
    std::string host = entry;
    std::string port;
    if (entry.front() == '[') {
      const size_t close = entry.find(']');
      if (close == std::string::npos) continue;
      host = entry.substr(1, close - 1);
      if (entry.size() > close + 2 && entry[close + 1] == ':') port = entry.substr(close + 2);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      const size_t colon = entry.find(':');
      host = entry.substr(0, colon);
      port = entry.substr(colon + 1);
    }
    // A port given in the entry must equal the target's port as text; an entry without one matches
    // any port.
    if (host.empty() || (!port.empty() && port != target.port)) continue;
    const IpAddress entry_ip = ParseIp(host);
    if (entry_ip.family != 0) {
      if (SameIp(entry_ip, target_ip)) return true;
      continue;
    }
    // Turns "*.example.com" into ".example.com", which then matches by suffix only and so leaves
    // example.com itself out.
    if (host.starts_with("*.")) host.erase(0, 1);
    if (host.front() == '.') {
      if (target.host.ends_with(host)) return true;
    } else if (target.host == host || target.host.ends_with("." + host)) {
      return true;
    }
  }
  return false;
}

ProxySettings ProxySettingsFromEnv() {
  return {.http_proxy = EnvEither("HTTP_PROXY", "http_proxy"),
          .https_proxy = EnvEither("HTTPS_PROXY", "https_proxy"),
          .no_proxy = EnvEither("NO_PROXY", "no_proxy")};
}

std::string ProxyFor(const UrlParts& target, const ProxySettings& settings) {
  // Any scheme other than https uses the http proxy.
  const std::string& proxy = target.scheme == "https" ? settings.https_proxy : settings.http_proxy;
  if (proxy.empty() || IsLoopbackHost(target.host) || NoProxyMatches(settings.no_proxy, target)) {
    return "";
  }
  return proxy;
}

std::string ProxyFor(const UrlParts& target) {
  return ProxyFor(target, ProxySettingsFromEnv());
}

}  // namespace ulvane::sys
