/*
 * Tests the logfmt encoder through a helper that appends to a line already holding a prefix, so
 * every case checks both the added text and that a failed event leaves the line untouched. Cases
 * cover value quoting and escaping, key cleaning, keys that fail the event, lone and skipped keys,
 * and timestamps, including a sweep against the C library.
 */
#include "log/logfmt.h"

#include <gtest/gtest.h>
#include <time.h>

#include <string>
#include <vector>

namespace vantrel::log {
namespace {

// The encoded pairs, or "ERROR: " and the reason.
std::string Encode(std::initializer_list<Value> keyvals) {
  // The seven-byte prefix stands for earlier text on the line; substr(7) strips it again.
  std::string line = "PREFIX|";
  auto err = AppendLogfmt(&line, std::vector<Value>(keyvals));
  if (err) {
    // This is how the all-or-nothing rule is tested: after an error only the prefix may remain.
    EXPECT_EQ(line, "PREFIX|") << "a failed event must leave no trace";
    return "ERROR: " + *err;
  }
  return line.substr(7);
}

TEST(LogfmtTest, ValueQuotingAndEscaping) {
  struct Case {
    Value value;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "k=plain"},
      {"Validate token", R"(k="Validate token")"},
      {"http://127.0.0.1:9090/api/v1/query?query=up", R"(k="http://127.0.0.1:9090/api/v1/query?query=up")"},
      {"auth.cc:42", "k=auth.cc:42"},
      {R"(a\b)", R"(k=a\b)"},  // bare values are never escaped
      {R"(a b\c)", R"(k="a b\\c")"},
      {R"(say "hi")", R"(k="say \"hi\"")"},
      {"x\"", R"(k="x\"")"},
      {"l1\nl2\r\tx", R"(k="l1\nl2\r\tx")"},
      {"\x01\x0b\x1b\x1f", R"(k="\u0001\u000b\u001b\u001f")"},
      {std::string_view("a\0b", 3), R"(k="a\u0000b")"},
      {"\x7f", "k=\x7f"},
      {"a\x7f b", "k=\"a\x7f b\""},
      {"=", R"(k="=")"},
      {" ", R"(k=" ")"},
      {"", "k="},
      {"h\xC3\xA9llo", "k=h\xC3\xA9llo"},
      {"\xF0\x9F\x98\x80", "k=\xF0\x9F\x98\x80"},
      {"a\xC3\xA9 b", "k=\"a\xC3\xA9 b\""},
      {"\xff", R"(k="\ufffd")"},
      {"a\xEF\xBF\xBD", R"(k="a\ufffd")"},
      {"\xE2\x82", R"(k="\ufffd\ufffd")"},            // cut short
      {"\xE2\x82x", R"(k="\ufffd\ufffdx")"},
      {"\xC0\xAF", R"(k="\ufffd\ufffd")"},            // overlong
      {"\xED\xA0\x80", R"(k="\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xF4\x90\x80\x80", R"(k="\ufffd\ufffd\ufffd\ufffd")"},  // > U+10FFFF
      {"null", R"(k="null")"},
      {"nul", "k=nul"},
      {nullptr, "k=null"},
      {static_cast<const char*>(nullptr), "k=null"},
      {Bytes("null"), "k=null"},
      {Bytes(""), "k="},
      {Bytes("{\"a\":\n 1}"), R"(k="{\"a\":\n 1}")"},
      {Bytes("{}"), "k={}"},
      {Err("boom"), "k=boom"},
      {Err("connection refused"), R"(k="connection refused")"},
      {Err("null"), R"(k="null")"},
      {Level::kWarn, "k=warn"},
      {Time({1622548800, 250000000}), "k=2021-06-01T12:00:00.25Z"},
      {Opaque(), "k=(UNSUPPORTED)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Encode({"k", c.value}), c.want) << c.want;
  }
}

TEST(LogfmtTest, KeyCleaning) {
  struct Case {
    Value key;
    std::string want;
  };
  // Cleaning drops blanks, "=", quotes, control bytes, invalid UTF-8 and U+FFFD, but keeps DEL,
  // backslash and valid multibyte text.
  const Case cases[] = {
      {"msg", "msg=v"},
      {"m sg", "msg=v"},
      {"a=b", "ab=v"},
      {"\"q\"", "q=v"},
      {"k\n\t\x01", "k=v"},
      {"k\xff", "k=v"},
      {"k\xEF\xBF\xBD", "k=v"},
      {"k\xC3\xA9", "k\xC3\xA9=v"},
      {"k\x7f", "k\x7f=v"},
      {"a\\b", "a\\b=v"},
      {Bytes("by tes"), "bytes=v"},
      {Err("e rr"), "err=v"},
      {Level::kError, "error=v"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Encode({c.key, "v"}), c.want) << c.want;
  }
}

TEST(LogfmtTest, BadKeyFailsTheWholeEvent) {
  const std::string empty = "ERROR: log: key is empty after removing invalid characters";
  // Every one of these keys is empty after cleaning, and the valid pairs before and after it must
  // vanish too.
  for (Value key : {Value(""), Value(" "), Value("=\""), Value("\xff\xEF\xBF\xBD"), Bytes("")}) {
    EXPECT_EQ(Encode({"a", "1", key, "v", "b", "2"}), empty);
  }
  EXPECT_EQ(Encode({"a", "1", nullptr, "v"}), "ERROR: log: null key");
}

TEST(LogfmtTest, PairsAndSkips) {
  EXPECT_EQ(Encode({}), "");
  EXPECT_EQ(Encode({"a", "1", "b", "2"}), "a=1 b=2");
  // A key left without a value gets (MISSING), whether it follows other pairs or stands alone.
  EXPECT_EQ(Encode({"a", "1", "b"}), "a=1 b=(MISSING)");
  EXPECT_EQ(Encode({"a"}), "a=(MISSING)");
  // A key with no text form is dropped with its value, separators intact.
  EXPECT_EQ(Encode({"a", "1", Opaque(), "x", "b", "2"}), "a=1 b=2");
  EXPECT_EQ(Encode({Opaque(), "x", "b", "2"}), "b=2");
  EXPECT_EQ(Encode({"a", "1", Opaque(), "x"}), "a=1");
  EXPECT_EQ(Encode({Opaque()}), "");
}

TEST(LogfmtTest, Timestamps) {
  struct Case {
    struct timespec t;
    std::string want;
  };
  // Covers fractions trimmed down to one nanosecond, none at zero, a negative second with a
  // positive fraction, leap day 2000, non-leap 2100 and the last second of 9999.
  const Case cases[] = {
      {{1622548800, 250000000}, "2021-06-01T12:00:00.25Z"},
      {{1622548800, 1}, "2021-06-01T12:00:00.000000001Z"},
      {{1622548800, 0}, "2021-06-01T12:00:00Z"},
      {{1622548800, 123456780}, "2021-06-01T12:00:00.12345678Z"},
      {{1622548800, 999999999}, "2021-06-01T12:00:00.999999999Z"},
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{-1, 500000000}, "1969-12-31T23:59:59.5Z"},
      {{951782400, 0}, "2000-02-29T00:00:00Z"},
      {{4107542399, 0}, "2100-02-28T23:59:59Z"},
      {{253402300799, 100}, "9999-12-31T23:59:59.0000001Z"},
  };
  for (const Case& c : cases) {
    std::string got;
    AppendTimestamp(&got, c.t);
    EXPECT_EQ(got, c.want);
  }
}

// The date arithmetic agrees with the C library over 1900-2100.
TEST(LogfmtTest, TimestampsAgreeWithGmtime) {
  // From 1900-01-01 up to 2100-01-01, stepping 13 days plus 3607 seconds so the time of day shifts
  // between samples.
  for (int64_t sec = -2208988800; sec < 4102444800; sec += 86400 * 13 + 3607) {
    const time_t t = static_cast<time_t>(sec);
    struct tm tm;
    ASSERT_NE(gmtime_r(&t, &tm), nullptr);
    char want[32];
    strftime(want, sizeof want, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::string got;
    // Zero nanoseconds, so no fraction is written, as in the strftime pattern.
    AppendTimestamp(&got, {t, 0});
    ASSERT_EQ(got, want) << sec;
  }
}

}  // namespace
}  // namespace vantrel::log
