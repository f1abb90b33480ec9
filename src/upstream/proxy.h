// ProxySettings: which HTTP proxy, if any, a request toward Prometheus should
// go through, from the usual proxy environment variables. The one proxy
// serves http and https targets alike (an https target is tunnelled through
// it with CONNECT).
//
// Rules:
//  - The proxy is HTTP_PROXY, or http_proxy when HTTP_PROXY is unset or empty
//    (the upper-case form wins). An address without a scheme ("proxy:3128")
//    means http://. Only http:// proxies are supported.
//  - Exceptions come from NO_PROXY, or no_proxy when NO_PROXY is unset or
//    empty: a comma-separated list whose entries are trimmed and compared
//    without regard to letter case:
//      "*"                 every host goes direct;
//      "10.0.0.0/8"        a CIDR block of IPv4 or IPv6 addresses;
//      "10.1.2.3", "::1"   one IP address; "[::1]:9090", "10.1.2.3:9090" with
//                          a port, matching only that port;
//      "example.org"       that host and every subdomain of it;
//      ".example.org", "*.example.org"  subdomains only;
//      "example.org:9090"  as above, on that port only.
//  - "localhost" and loopback addresses (127.0.0.0/8, ::1) never use a proxy.
// The port of a target without one is 80, or 443 for https.
//
// Immutable after construction; safe for concurrent use.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "upstream/url.h"

namespace vantrel::upstream {

class ProxySettings {
 public:
  // No proxy at all.
  ProxySettings() = default;

  // Reads HTTP_PROXY/http_proxy and NO_PROXY/no_proxy from the environment.
  static ProxySettings FromEnvironment();

  // Builds the settings from the texts of the two variables.
  static ProxySettings Make(std::string_view http_proxy, std::string_view no_proxy);

  // The proxy to use for the http or https URL `target`, or nullopt for a direct
  // connection. When the configured proxy address is unusable and `target`
  // would go through it, returns nullopt and sets *error.
  std::optional<Url> ProxyFor(const Url& target, std::string* error) const;

  // Whether a request to `host` (a name or IP literal, without brackets) on
  // `port` goes through the proxy according to the exceptions alone.
  bool UseProxy(std::string_view host, std::string_view port) const;

 private:
  struct IpMatcher {
    std::array<std::uint8_t, 16> ip{};  // IPv4 as ::ffff:a.b.c.d
    std::string port;                   // empty: any port
  };
  struct CidrMatcher {
    std::array<std::uint8_t, 16> network{};
    int prefix_bits = 0;  // counted over the 16-byte form
    bool v4 = false;      // written as an IPv4 block
  };
  struct DomainMatcher {
    std::string suffix;       // ".example.org"
    bool match_host = false;  // also matches "example.org" itself
    std::string port;         // empty: any port
  };

  void ParseNoProxy(std::string_view no_proxy);

  bool configured_ = false;          // a proxy address was given
  std::optional<Url> proxy_;         // the parsed proxy, when usable
  std::string proxy_error_;          // why the given address is unusable
  bool match_all_ = false;           // NO_PROXY had "*"
  std::vector<IpMatcher> ips_;
  std::vector<CidrMatcher> cidrs_;
  std::vector<DomainMatcher> domains_;
};

}  // namespace vantrel::upstream
