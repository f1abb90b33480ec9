/*
 * Checks CookieValue, which picks a named value out of Cookie header lines, first through a table
 * of lines, names and expected results, then through its overload that reads the lines from a
 * request. The table pins the parsing rules: pairs are split at semicolons, blanks around a pair
 * are trimmed and the name must then match exactly, the first match across all lines wins, one
 * pair of surrounding quotes is stripped, and a value holding a quote, backslash, tab, control,
 * DEL or non-ASCII byte disqualifies its pair so that a later valid pair can still be found.
 */
#include "http/cookie.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace vantrel::http {
namespace {

using Lines = std::vector<std::string_view>;

TEST(CookieValueTest, Table) {
  struct Case {
    std::string_view what;
    Lines lines;
    std::string_view name;
    // nullopt means that no usable pair was found, which is distinct from a pair with an empty
    // value such as "session=" or a bare "session".
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"no lines", {}, "session", std::nullopt},
      {"only pair", {"session=abc"}, "session", "abc"},
      {"among others", {"a=1; session=abc; b=2"}, "session", "abc"},
      {"absent", {"a=1; b=2"}, "session", std::nullopt},
      {"name is case-sensitive", {"Session=abc"}, "session", std::nullopt},
      {"no prefix match", {"session1=abc"}, "session", std::nullopt},
      {"first of two wins", {"session=first; session=second"}, "session", "first"},
      {"first line wins", {"a=1; session=first", "session=second"}, "session", "first"},
      {"found in a later line", {"a=1", "b=2;session=x"}, "session", "x"},
      {"blanks and tabs around pairs", {" \t session=abc \t ;b=2"}, "session", "abc"},
      {"blanks around the name", {"  session  =abc"}, "session", "abc"},
      {"tab before the equals sign is part of the name", {"session\t=abc"}, "session",
       std::nullopt},
      {"blank after the equals sign stays in the value", {"session= abc"}, "session",
       " abc"},
      {"blank and comma inside the value", {"session=a b,c"}, "session", "a b,c"},
      {"value cut at the first equals sign", {"session=a=b=="}, "session", "a=b=="},
      {"no equals sign", {"session"}, "session", ""},
      {"empty value", {"session="}, "session", ""},
      {"quoted value", {"session=\"abc\""}, "session", "abc"},
      {"quoted empty value", {"session=\"\""}, "session", ""},
      {"only one pair of quotes removed", {"session=\"\"abc\"\""}, "session",
       std::nullopt},
      {"lone quote", {"session=\""}, "session", std::nullopt},
      {"quote inside", {"session=a\"b"}, "session", std::nullopt},
      {"backslash", {"session=a\\b"}, "session", std::nullopt},
      {"control byte", {"session=a\x01" "b"}, "session", std::nullopt},
      {"DEL byte", {"session=a\x7f"}, "session", std::nullopt},
      {"non-ASCII byte", {"session=\xC3\xA9"}, "session", std::nullopt},
      {"tab inside the value", {"session=a\tb"}, "session", std::nullopt},
      {"invalid pair passed over, later one used",
       {"session=bad\\; session=good"}, "session", "good"},
      {"name not a token", {"se(ssion=x; ses@sion=y; =z"}, "ses@sion", std::nullopt},
      {"empty name", {"=abc"}, "", std::nullopt},
      {"empty pairs skipped", {";;  ; session=abc;;"}, "session", "abc"},
      {"every token character allowed in a name", {"!#$%&'*+-.^_`|~09AZaz=v"},
       "!#$%&'*+-.^_`|~09AZaz", "v"},
      {"suffixed name", {"session=a; session7=b"}, "session7", "b"},
  };
  // The case description labels each failure, since many cases differ only in bytes that print
  // alike.
  for (const Case& c : cases) {
    EXPECT_EQ(CookieValue(c.lines, c.name), c.want) << c.what;
  }
}

// A stand-in with the request's header lookup, so that the overload for
// requests is exercised without the server's types.
struct FakeRequest {
  Lines cookieLines;
  // Answers only for the exact name "Cookie", so the test below passes only if the request
  // overload asks for that header name.
  std::vector<std::string_view> HeaderValues(std::string_view name) const {
    return name == "Cookie" ? cookieLines : Lines{};
  }
};

TEST(CookieValueTest, ReadsTheRequestsCookieHeaders) {
  const FakeRequest r{{"a=1", "session=abc"}};
  // The value sits on the second header line, so this also shows that every line is searched; an
  // absent name gives nullopt rather than an empty string.
  EXPECT_EQ(CookieValue(r, "session"), "abc");
  EXPECT_EQ(CookieValue(r, "b"), std::nullopt);
}

}  // namespace
}  // namespace vantrel::http
