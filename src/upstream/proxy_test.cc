#include "upstream/proxy.h"

#include <gtest/gtest.h>

namespace vantrel::upstream {
namespace {

Url MustParse(const std::string& text) {
  std::string error;
  std::optional<Url> url = ParseUrl(text, &error);
  EXPECT_TRUE(url) << error;
  return url.value_or(Url{});
}

struct NoProxyCase {
  std::string no_proxy;
  std::string host;
  std::string port;
  bool use_proxy;
};

class NoProxyMatching : public testing::TestWithParam<NoProxyCase> {};

TEST_P(NoProxyMatching, DecidesDirectOrProxy) {
  const NoProxyCase& c = GetParam();
  const ProxySettings settings = ProxySettings::Make("http://proxy:3128", c.no_proxy);
  EXPECT_EQ(settings.UseProxy(c.host, c.port), c.use_proxy)
      << "NO_PROXY=" << c.no_proxy << " host=" << c.host << " port=" << c.port;
}

INSTANTIATE_TEST_SUITE_P(
    Proxy, NoProxyMatching,
    testing::Values(
        NoProxyCase{"", "example.org", "80", true},
        NoProxyCase{",, ,", "example.org", "80", true},
        NoProxyCase{"*", "example.org", "80", false},
        NoProxyCase{"*", "10.1.2.3", "9090", false},
        // A bare domain matches itself and its subdomains, nothing else.
        NoProxyCase{"example.org", "example.org", "80", false},
        NoProxyCase{"example.org", "prom.example.org", "80", false},
        NoProxyCase{"example.org", "badexample.org", "80", true},
        // A leading "." or "*." matches subdomains only.
        NoProxyCase{".example.org", "example.org", "80", true},
        NoProxyCase{".example.org", "prom.example.org", "80", false},
        NoProxyCase{"*.example.org", "example.org", "80", true},
        NoProxyCase{"*.example.org", "a.b.example.org", "80", false},
        // Entries are trimmed and compared without regard to letter case.
        NoProxyCase{" other.net , Example.ORG ", "PROM.example.org", "80", false},
        // host:port entries match that port only.
        NoProxyCase{"example.org:9090", "example.org", "9090", false},
        NoProxyCase{"example.org:9090", "example.org", "80", true},
        // IP addresses, with and without port.
        NoProxyCase{"192.168.1.1", "192.168.1.1", "9090", false},
        NoProxyCase{"192.168.1.1", "192.168.1.2", "9090", true},
        NoProxyCase{"192.168.1.1:8080", "192.168.1.1", "8080", false},
        NoProxyCase{"192.168.1.1:8080", "192.168.1.1", "80", true},
        NoProxyCase{"2001:db8::1", "2001:db8::1", "80", false},
        NoProxyCase{"[2001:db8::1]", "2001:db8::1", "80", false},
        NoProxyCase{"[2001:db8::1]:8080", "2001:db8::1", "8080", false},
        NoProxyCase{"[2001:db8::1]:8080", "2001:db8::1", "80", true},
        // CIDR blocks; an IPv4 block never holds an IPv6 address and back.
        NoProxyCase{"10.0.0.0/8", "10.200.3.4", "80", false},
        NoProxyCase{"10.0.0.0/8", "11.0.0.1", "80", true},
        NoProxyCase{"10.0.0.0/8", "example.org", "80", true},
        NoProxyCase{"192.168.4.0/22", "192.168.7.255", "80", false},
        NoProxyCase{"192.168.4.0/22", "192.168.8.0", "80", true},
        NoProxyCase{"fd00::/8", "fd12::1", "80", false},
        NoProxyCase{"fd00::/8", "fe80::1", "80", true},
        NoProxyCase{"0.0.0.0/0", "2001:db8::1", "80", true},
        NoProxyCase{"::/0", "10.0.0.1", "80", true},
        NoProxyCase{"::/0", "2001:db8::1", "80", false},
        // Loopback and localhost never go through a proxy.
        NoProxyCase{"", "localhost", "9090", false},
        NoProxyCase{"", "LocalHost", "9090", false},
        NoProxyCase{"", "127.0.0.1", "9090", false},
        NoProxyCase{"", "127.8.9.10", "9090", false},
        NoProxyCase{"", "::1", "9090", false}));

TEST(ProxySettings, ProxyForTarget) {
  const ProxySettings settings = ProxySettings::Make("http://proxy.internal:3128", "skip.me");
  std::string error;
  std::optional<Url> proxy = settings.ProxyFor(MustParse("http://prom.example.org/x"), &error);
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->host, "proxy.internal:3128");
  EXPECT_TRUE(error.empty());

  // The scheme's default port (80, or 443 for https) counts for NO_PROXY ports.
  const ProxySettings by_port = ProxySettings::Make("http://p:3128", "prom.example.org:80");
  EXPECT_FALSE(by_port.ProxyFor(MustParse("http://prom.example.org/x"), &error));
  EXPECT_TRUE(by_port.ProxyFor(MustParse("http://prom.example.org:9090/x"), &error));
  EXPECT_TRUE(by_port.ProxyFor(MustParse("https://prom.example.org/x"), &error));
  const ProxySettings by_tls_port = ProxySettings::Make("http://p:3128", "prom.example.org:443");
  EXPECT_FALSE(by_tls_port.ProxyFor(MustParse("https://prom.example.org/x"), &error));
  EXPECT_TRUE(by_tls_port.ProxyFor(MustParse("http://prom.example.org/x"), &error));

  EXPECT_FALSE(settings.ProxyFor(MustParse("http://skip.me:9090/x"), &error));
  EXPECT_FALSE(settings.ProxyFor(MustParse("http://127.0.0.1:9090/x"), &error));
  EXPECT_FALSE(settings.ProxyFor(MustParse("http://[::1]:9090/x"), &error));
  EXPECT_TRUE(error.empty());
}

TEST(ProxySettings, ProxyAddressForms) {
  std::string error;
  const Url target = MustParse("http://prom.example.org:9090/x");

  EXPECT_FALSE(ProxySettings().ProxyFor(target, &error));
  EXPECT_FALSE(ProxySettings::Make("", "").ProxyFor(target, &error));

  // Without a scheme the address means http://.
  std::optional<Url> proxy = ProxySettings::Make("proxy:3128", "").ProxyFor(target, &error);
  ASSERT_TRUE(proxy) << error;
  EXPECT_EQ(proxy->scheme, "http");
  EXPECT_EQ(proxy->host, "proxy:3128");

  proxy = ProxySettings::Make("http://user:secret@proxy:3128/", "").ProxyFor(target, &error);
  ASSERT_TRUE(proxy && proxy->user);
  EXPECT_EQ(proxy->user->username, "user");
  EXPECT_EQ(proxy->user->password, "secret");
}

TEST(ProxySettings, UnusableProxyFailsOnlyTargetsThatWouldUseIt) {
  std::string error;
  const ProxySettings bad_port = ProxySettings::Make("http://proxy:abc", "direct.example.org");
  EXPECT_FALSE(bad_port.ProxyFor(MustParse("http://prom.example.org/x"), &error));
  EXPECT_NE(error.find("invalid proxy address"), std::string::npos) << error;

  error.clear();
  EXPECT_FALSE(bad_port.ProxyFor(MustParse("http://direct.example.org/x"), &error));
  EXPECT_TRUE(error.empty());
  EXPECT_FALSE(bad_port.ProxyFor(MustParse("http://127.0.0.1:9090/x"), &error));
  EXPECT_TRUE(error.empty());

  const ProxySettings socks = ProxySettings::Make("socks5://user:pw@proxy:1080", "");
  EXPECT_FALSE(socks.ProxyFor(MustParse("http://prom.example.org/x"), &error));
  EXPECT_NE(error.find("unsupported proxy scheme \"socks5\""), std::string::npos) << error;
  EXPECT_EQ(error.find("pw"), std::string::npos) << "password leaked: " << error;
}

TEST(ProxySettings, UpperCaseEnvironmentWins) {
  setenv("HTTP_PROXY", "http://upper:1", 1);
  setenv("http_proxy", "http://lower:2", 1);
  setenv("NO_PROXY", "", 1);
  setenv("no_proxy", "prom.example.org", 1);
  const Url target = MustParse("http://prom.example.org/x");
  const Url other = MustParse("http://other.example.org/x");
  std::string error;
  ProxySettings settings = ProxySettings::FromEnvironment();
  // An empty NO_PROXY falls back to no_proxy.
  EXPECT_FALSE(settings.ProxyFor(target, &error));
  std::optional<Url> proxy = settings.ProxyFor(other, &error);
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->host, "upper:1");

  unsetenv("HTTP_PROXY");
  proxy = ProxySettings::FromEnvironment().ProxyFor(other, &error);
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->host, "lower:2");

  unsetenv("http_proxy");
  unsetenv("NO_PROXY");
  unsetenv("no_proxy");
  EXPECT_FALSE(ProxySettings::FromEnvironment().ProxyFor(other, &error));
}

}  // namespace
}  // namespace vantrel::upstream
