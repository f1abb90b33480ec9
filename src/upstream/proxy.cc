#include "upstream/proxy.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

namespace vantrel::upstream {
namespace {

std::string_view Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : std::string_view();
}

// The first of the two variables that is set and not empty.
std::string_view GetenvAny(const char* first, const char* second) {
  std::string_view v = Getenv(first);
  return v.empty() ? Getenv(second) : v;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// An IP literal in 16-byte form (IPv4 as ::ffff:a.b.c.d).
struct Ip {
  std::array<std::uint8_t, 16> bytes{};
  bool v4 = false;  // IPv4, or IPv4-mapped IPv6
};

std::optional<Ip> ParseIp(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  Ip ip;
  in_addr v4;
  if (inet_pton(AF_INET, buf, &v4) == 1) {
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(&ip.bytes[12], &v4, 4);
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, buf, ip.bytes.data()) == 1) {
    static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ip.v4 = std::memcmp(ip.bytes.data(), kMappedPrefix, 12) == 0;
    return ip;
  }
  return std::nullopt;
}

bool IsLoopback(const Ip& ip) {
  if (ip.v4) return ip.bytes[12] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                                              0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == kLoopback6;
}

bool PrefixEqual(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b,
                 int bits) {
  int i = 0;
  for (; bits >= 8; bits -= 8, ++i) {
    if (a[i] != b[i]) return false;
  }
  if (bits == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - bits));
  return (a[i] & mask) == (b[i] & mask);
}

// Splits "host:port" or "[host]:port"; false when there is no port or the
// text is not of that shape (e.g. more than one ":" outside brackets).
bool SplitHostPort(std::string_view text, std::string_view* host, std::string_view* port) {
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return false;
    }
    *host = text.substr(1, close - 1);
    *port = text.substr(close + 2);
    return port->find(':') == std::string_view::npos;
  }
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (text.substr(0, colon).find(':') != std::string_view::npos) return false;
  *host = text.substr(0, colon);
  *port = text.substr(colon + 1);
  return true;
}

bool ParseCidr(std::string_view text, std::array<std::uint8_t, 16>* network, int* bits,
               bool* v4) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  auto ip = ParseIp(text.substr(0, slash));
  if (!ip) return false;
  const std::string_view len = text.substr(slash + 1);
  if (len.empty() || len.size() > 3) return false;
  int n = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  // The address family is the literal's as written: "::ffff:10.0.0.0/104"
  // counts as IPv6, "10.0.0.0/8" as IPv4.
  const bool written_v4 = text.substr(0, slash).find(':') == std::string_view::npos;
  if (n > (written_v4 ? 32 : 128)) return false;
  *network = ip->bytes;
  *bits = written_v4 ? n + 96 : n;
  *v4 = written_v4;
  return true;
}

}  // namespace

ProxySettings ProxySettings::FromEnvironment() {
  return Make(GetenvAny("HTTP_PROXY", "http_proxy"), GetenvAny("NO_PROXY", "no_proxy"));
}

ProxySettings ProxySettings::Make(std::string_view http_proxy, std::string_view no_proxy) {
  ProxySettings s;
  s.ParseNoProxy(no_proxy);
  if (http_proxy.empty()) return s;
  s.configured_ = true;

  // "proxy:3128" and "proxy" are read as http://proxy:3128 and http://proxy.
  std::string error;
  std::optional<Url> url = ParseUrl(http_proxy, &error);
  if ((!url || url->scheme.empty() || url->host.empty()) &&
      http_proxy.find("://") == std::string_view::npos) {
    std::string second_error;
    if (auto with_scheme = ParseUrl("http://" + std::string(http_proxy), &second_error)) {
      url = std::move(with_scheme);
    }
  }
  if (!url) {
    s.proxy_error_ = "invalid proxy address " + QuoteString(http_proxy) + ": " + error;
  } else if (url->scheme != "http") {
    s.proxy_error_ = "unsupported proxy scheme " + QuoteString(url->scheme) +
                     " in proxy address " + QuoteString(url->Redacted());
  } else if (url->Hostname().empty()) {
    s.proxy_error_ = "invalid proxy address " + QuoteString(http_proxy) + ": no host";
  } else {
    s.proxy_ = std::move(url);
  }
  return s;
}

void ProxySettings::ParseNoProxy(std::string_view no_proxy) {
  while (!no_proxy.empty()) {
    const std::size_t comma = no_proxy.find(',');
    const std::string entry = ToLower(TrimSpace(no_proxy.substr(0, comma)));
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      match_all_ = true;
      ips_.clear();
      cidrs_.clear();
      domains_.clear();
      return;
    }
    CidrMatcher cidr;
    if (ParseCidr(entry, &cidr.network, &cidr.prefix_bits, &cidr.v4)) {
      cidrs_.push_back(cidr);
      continue;
    }
    std::string_view host, port;
    if (SplitHostPort(entry, &host, &port)) {
      if (host.empty()) continue;
    } else {
      host = entry;
      port = {};
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
      }
    }
    if (auto ip = ParseIp(host)) {
      ips_.push_back({ip->bytes, std::string(port)});
      continue;
    }
    if (host.empty()) continue;
    if (host.size() >= 2 && host[0] == '*' && host[1] == '.') host.remove_prefix(1);
    DomainMatcher domain;
    domain.port = std::string(port);
    if (host[0] != '.') {
      domain.match_host = true;
      domain.suffix = "." + std::string(host);
    } else {
      domain.suffix = std::string(host);
    }
    domains_.push_back(std::move(domain));
  }
}

bool ProxySettings::UseProxy(std::string_view host_in, std::string_view port) const {
  const std::string host = ToLower(TrimSpace(host_in));
  if (host == "localhost") return false;
  const std::optional<Ip> ip = ParseIp(host);
  if (ip && IsLoopback(*ip)) return false;
  if (match_all_) return false;
  if (ip) {
    for (const IpMatcher& m : ips_) {
      if (m.ip == ip->bytes && (m.port.empty() || m.port == port)) return false;
    }
    for (const CidrMatcher& m : cidrs_) {
      // IPv4 blocks hold IPv4 addresses only, IPv6 blocks IPv6 ones only.
      if (m.v4 == ip->v4 && PrefixEqual(m.network, ip->bytes, m.prefix_bits)) return false;
    }
  }
  for (const DomainMatcher& m : domains_) {
    const bool suffix_match = host.size() >= m.suffix.size() &&
                              host.compare(host.size() - m.suffix.size(), m.suffix.size(),
                                           m.suffix) == 0;
    const bool host_match = m.match_host && std::string_view(m.suffix).substr(1) == host;
    if ((suffix_match || host_match) && (m.port.empty() || m.port == port)) return false;
  }
  return true;
}

std::optional<Url> ProxySettings::ProxyFor(const Url& target, std::string* error) const {
  if (!configured_) return std::nullopt;
  std::string_view port = target.Port();
  if (port.empty()) port = target.scheme == "https" ? "443" : "80";
  if (!UseProxy(target.Hostname(), port)) return std::nullopt;
  if (!proxy_) {
    if (error) *error = proxy_error_;
    return std::nullopt;
  }
  return proxy_;
}

}  // namespace vantrel::upstream
