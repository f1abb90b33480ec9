/*
 * Table-driven gtest checks of ParseUrl and the Url methods. Each ParseCase is parsed, and every
 * field plus Hostname, Port and String is compared with its expectation. Each ErrorCase must fail
 * with the exact message, in which the input is quoted by QuoteString. RequestUri,
 * ResolveReference, QuoteString and EscapeUrlPath have tests of their own. No test shares state;
 * each one parses its own input.
 */
#include "upstream/url.h"

#include <gtest/gtest.h>

namespace vantrel::upstream {
namespace {

// Expected values for one successful parse; an empty string expects an empty field. User info,
// opaque and force_query are not listed here, so the later tests and the String() form cover them.
struct ParseCase {
  std::string input;
  std::string scheme;
  std::string host;
  std::string hostname;
  std::string port;
  std::string path;
  std::string raw_path;
  std::string raw_query;
  std::string fragment;
  std::string string_form;  // String() of the result
};

class ParseOk : public testing::TestWithParam<ParseCase> {};

// ASSERT_TRUE stops the case on a failed parse before url is dereferenced, and streams the
// parser's message as the failure text.
TEST_P(ParseOk, FieldsAndTextForm) {
  const ParseCase& c = GetParam();
  std::string error;
  std::optional<Url> url = ParseUrl(c.input, &error);
  ASSERT_TRUE(url) << error;
  EXPECT_EQ(url->scheme, c.scheme);
  EXPECT_EQ(url->host, c.host);
  EXPECT_EQ(url->Hostname(), c.hostname);
  EXPECT_EQ(url->Port(), c.port);
  EXPECT_EQ(url->path, c.path);
  EXPECT_EQ(url->raw_path, c.raw_path);
  EXPECT_EQ(url->raw_query, c.raw_query);
  EXPECT_EQ(url->fragment, c.fragment);
  EXPECT_EQ(url->String(), c.string_form);
}

INSTANTIATE_TEST_SUITE_P(
    Url, ParseOk,
    testing::Values(
        // The default Prometheus endpoint and an empty address.
        ParseCase{"http://127.0.0.1:9090", "http", "127.0.0.1:9090", "127.0.0.1", "9090", "", "",
                  "", "", "http://127.0.0.1:9090"},
        ParseCase{"http://", "http", "", "", "", "", "", "", "", "http:"},
        ParseCase{"http://127.0.0.1:9090/prom/", "http", "127.0.0.1:9090", "127.0.0.1", "9090",
                  "/prom/", "", "", "", "http://127.0.0.1:9090/prom/"},
        // Scheme is lower-cased; host keeps its case; escapes are decoded.
        ParseCase{"HTTP://Example.ORG/a%20b?x=1&y=%2F#frag", "http", "Example.ORG", "Example.ORG",
                  "", "/a b", "", "x=1&y=%2F", "frag",
                  "http://Example.ORG/a%20b?x=1&y=%2F#frag"},
        // An escaped "/" is kept in raw_path so the text form is unchanged.
        ParseCase{"http://h/a%2Fb", "http", "h", "h", "", "/a/b", "/a%2Fb", "", "", "http://h/a%2Fb"},
        ParseCase{"http://[::1]:9090/x", "http", "[::1]:9090", "::1", "9090", "/x", "", "", "",
                  "http://[::1]:9090/x"},
        // An empty port after ":" is allowed; the last ":" splits.
        ParseCase{"http://h:/x", "http", "h:", "h", "", "/x", "", "", "", "http://h:/x"},
        ParseCase{"https://127.0.0.1:5000:/v3/auth/tokens", "https", "127.0.0.1:5000:",
                  "127.0.0.1:5000", "", "/v3/auth/tokens", "", "", "",
                  "https://127.0.0.1:5000:/v3/auth/tokens"},
        ParseCase{"http:///x", "http", "", "", "", "/x", "", "", "", "http:///x"},
        ParseCase{"http:/x", "http", "", "", "", "/x", "", "", "", "http:/x"},
        ParseCase{"http://h?", "http", "h", "h", "", "", "", "", "", "http://h?"},
        ParseCase{"/relative/p?q=1", "", "", "", "", "/relative/p", "", "q=1", "", "/relative/p?q=1"},
        ParseCase{"../x", "", "", "", "", "../x", "", "", "", "../x"},
        // A fragment alone is fine, and an empty one vanishes.
        ParseCase{"http://h/#", "http", "h", "h", "", "/", "", "", "", "http://h/"},
        // A UTF-8 host name is kept and escaped in the text form.
        ParseCase{"http://b\xc3\xbcro/", "http", "b\xc3\xbcro", "b\xc3\xbcro", "", "/", "", "", "",
                  "http://b%C3%BCro/"}));

// The password is decoded from "p%40ss" to "p@ss" and re-encoded by String(). Redacted() replaces
// only the password, so host, port and path are unchanged.
TEST(ParseUrl, UserInfoAndOpaque) {
  std::optional<Url> url = ParseUrl("http://user:p%40ss@h:80/x", nullptr);
  ASSERT_TRUE(url);
  ASSERT_TRUE(url->user);
  EXPECT_EQ(url->user->username, "user");
  EXPECT_EQ(url->user->password, "p@ss");
  EXPECT_TRUE(url->user->has_password);
  EXPECT_EQ(url->host, "h:80");
  EXPECT_EQ(url->String(), "http://user:p%40ss@h:80/x");
  EXPECT_EQ(url->Redacted(), "http://user:xxxxx@h:80/x");

  // Without a ":" in the user information has_password stays false, and Redacted() leaves the text
  // as written.
  url = ParseUrl("http://user@h/", nullptr);
  ASSERT_TRUE(url && url->user);
  EXPECT_FALSE(url->user->has_password);
  EXPECT_EQ(url->Redacted(), "http://user@h/");

  // No "/" follows "mailto:", so the whole remainder lands in opaque and String() writes it back
  // unchanged.
  url = ParseUrl("mailto:someone@example.org", nullptr);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "mailto");
  EXPECT_EQ(url->opaque, "someone@example.org");
  EXPECT_EQ(url->String(), "mailto:someone@example.org");
}

struct ErrorCase {
  std::string input;
  std::string error;
};

class ParseError : public testing::TestWithParam<ErrorCase> {};

// The message must match exactly: parse, the quoted input, a colon, then the reason.
TEST_P(ParseError, ReportsQuotedTextAndReason) {
  std::string error;
  EXPECT_FALSE(ParseUrl(GetParam().input, &error));
  EXPECT_EQ(error, GetParam().error);
}

// Raw strings keep QuoteString's backslash escapes literal: the input byte 0x7F is expected as the
// four characters \x7f. A port error quotes the text from the ":" on, but after "]" it quotes the
// bytes that follow ("x"). A truncated escape such as "%4" is quoted as far as it goes.
INSTANTIATE_TEST_SUITE_P(
    Url, ParseError,
    testing::Values(
        ErrorCase{"http://127.0.0.1:abc",
                  R"(parse "http://127.0.0.1:abc": invalid port ":abc" after host)"},
        ErrorCase{"http://127.0.0.1:9090x/",
                  R"(parse "http://127.0.0.1:9090x/": invalid port ":9090x" after host)"},
        ErrorCase{"http://[::1]x", R"(parse "http://[::1]x": invalid port "x" after host)"},
        ErrorCase{"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
        ErrorCase{"http://a\x7f", R"(parse "http://a\x7f": invalid control character in URL)"},
        ErrorCase{"http://a/\nb", R"(parse "http://a/\nb": invalid control character in URL)"},
        ErrorCase{"http://a/#x\x01", R"(parse "http://a/#x\x01": invalid control character in URL)"},
        ErrorCase{":9090", R"(parse ":9090": missing protocol scheme)"},
        ErrorCase{"1a:b/c", R"(parse "1a:b/c": first path segment in URL cannot contain colon)"},
        ErrorCase{"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
        ErrorCase{"http://h/a%4", R"(parse "http://h/a%4": invalid URL escape "%4")"},
        ErrorCase{"http://h/#%g1", R"(parse "http://h/#%g1": invalid URL escape "%g1")"},
        ErrorCase{"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
        ErrorCase{"http://a{b}/", R"(parse "http://a{b}/": invalid character "{" in host name)"},
        // In a host, escapes are only for non-ASCII bytes.
        ErrorCase{"http://h%41/", R"(parse "http://h%41/": invalid URL escape "%41")"},
        ErrorCase{"http://us{er@h/", R"(parse "http://us{er@h/": invalid userinfo)"}));

// A null error pointer still yields nullopt; only the message is skipped.
TEST(ParseUrl, NullErrorPointerIsAllowed) { EXPECT_FALSE(ParseUrl("http://h:x", nullptr)); }

// An empty path becomes "/". A bare "?" survives as "/x?", and a fragment never reaches the
// request target.
TEST(Url, RequestUri) {
  EXPECT_EQ(ParseUrl("http://h", nullptr)->RequestUri(), "/");
  EXPECT_EQ(ParseUrl("http://h/a%20b?x=1", nullptr)->RequestUri(), "/a%20b?x=1");
  EXPECT_EQ(ParseUrl("http://h/a%2Fb", nullptr)->RequestUri(), "/a%2Fb");
  EXPECT_EQ(ParseUrl("http://h/x?", nullptr)->RequestUri(), "/x?");
  EXPECT_EQ(ParseUrl("http://h/x#frag", nullptr)->RequestUri(), "/x");

  // A path set after parsing is escaped as needed; raw_path no longer counts.
  Url url = *ParseUrl("http://h/a%2Fb", nullptr);
  // SetPath drops raw_path "/a%2Fb", so the path is re-escaped from its decoded form. The space
  // becomes %20 and "?" becomes %3F, because neither is in EscapeUrlPath's kept set, while "/"
  // stays.
  url.SetPath("/p q/?");
  url.raw_query = "a=1";
  EXPECT_EQ(url.RequestUri(), "/p%20q/%3F?a=1");
  EXPECT_EQ(url.String(), "http://h/p%20q/%3F?a=1");
}

// Each pair is a reference's text and the expected String() of resolving it against the fixed
// base.
class ResolveReference : public testing::TestWithParam<std::pair<std::string, std::string>> {};

TEST_P(ResolveReference, AgainstBase) {
  // The base is the one used by the RFC 3986 resolution examples; it is dereferenced unchecked
  // because it always parses.
  const Url base = *ParseUrl("http://a/b/c/d;p?q", nullptr);
  std::optional<Url> ref = ParseUrl(GetParam().first, nullptr);
  ASSERT_TRUE(ref);
  EXPECT_EQ(base.ResolveReference(*ref).String(), GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(
    Url, ResolveReference,
    testing::Values(std::pair<std::string, std::string>{"g", "http://a/b/c/g"},
                    std::pair<std::string, std::string>{"./g", "http://a/b/c/g"},
                    std::pair<std::string, std::string>{"g/", "http://a/b/c/g/"},
                    std::pair<std::string, std::string>{"/g", "http://a/g"},
                    std::pair<std::string, std::string>{"//g", "http://g"},
                    std::pair<std::string, std::string>{"?y", "http://a/b/c/d;p?y"},
                    std::pair<std::string, std::string>{"#s", "http://a/b/c/d;p?q#s"},
                    std::pair<std::string, std::string>{"", "http://a/b/c/d;p?q"},
                    std::pair<std::string, std::string>{".", "http://a/b/c/"},
                    std::pair<std::string, std::string>{"..", "http://a/b/"},
                    std::pair<std::string, std::string>{"../g", "http://a/b/g"},
                    std::pair<std::string, std::string>{"../../../g", "http://a/g"},
                    std::pair<std::string, std::string>{"http://other:1/x/../y?z",
                                                        "http://other:1/y?z"}));

// The output is wrapped in double quotes. Valid UTF-8 passes through unchanged, while stray bytes
// and control bytes become lower-case \x escapes or the short forms \t \n \r.
TEST(QuoteString, EscapesLikeAGoQuotedString) {
  EXPECT_EQ(QuoteString(""), R"("")");
  EXPECT_EQ(QuoteString("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(QuoteString("\t\n\r\x01\x7f"), R"("\t\n\r\x01\x7f")");
  EXPECT_EQ(QuoteString("caf\xc3\xa9"), "\"caf\xc3\xa9\"");  // valid UTF-8 stays
  EXPECT_EQ(QuoteString("\xff\xc3"), R"("\xff\xc3")");        // invalid bytes escaped
}

// "%" itself becomes %25, so text that is already escaped is escaped again. The third case shows
// that the whole kept punctuation set passes unchanged.
TEST(EscapeUrlPath, KeepsPathCharacters) {
  EXPECT_EQ(EscapeUrlPath("/api/v1/query"), "/api/v1/query");
  EXPECT_EQ(EscapeUrlPath("/a b?#%"), "/a%20b%3F%23%25");
  EXPECT_EQ(EscapeUrlPath("$&+,/:;=@-_.~"), "$&+,/:;=@-_.~");
}

}  // namespace
}  // namespace vantrel::upstream
