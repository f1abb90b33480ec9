/*
 * Table tests fix the exact output of the path helpers. CleanPath makes any input absolute and
 * drops empty, "." and ".." segments and trailing slashes. CleanRelativePath keeps a relative
 * input relative. JoinPath cleans base plus path. UnescapePath and EscapePath percent-decode and
 * percent-encode. Each case pairs an input with the expected string, and a failure prints the
 * input.
 */
#include "http/path.h"

#include <gtest/gtest.h>

namespace vantrel::http {
namespace {

// The views point at string literals, so they stay valid for the whole table loop.
struct Case {
  std::string_view in;
  std::string_view want;
};

// A ".." removes the segment before it, so "/abc/def/../ghi/./x" gives "/abc/ghi/x". A ".." at the
// root stays at "/". Segments that only contain dots, such as "..." or "..a", are ordinary names.
TEST(CleanPathTest, Table) {
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"abc", "/abc"},
      {"/abc/", "/abc"},
      {"//abc//def//", "/abc/def"},
      {"/./abc/.", "/abc"},
      {"/abc/..", "/"},
      {"/abc/../..", "/"},
      {"/../../abc", "/abc"},
      {"/abc/def/../ghi/./x", "/abc/ghi/x"},
      {"/api//v1/query", "/api/v1/query"},
      {"/api/v1/query/", "/api/v1/query"},
      {"/...", "/..."},
      {"/..a/b..", "/..a/b.."},
      {"a/../../b", "/b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.want) << "input " << c.in;
  }
}

// A ".." that climbs above a relative start is kept ("../a/../.." gives "../.."). Under an
// absolute root it is dropped ("/a/../.." gives "/"). An empty result becomes ".".
TEST(CleanRelativePathTest, Table) {
  const Case cases[] = {
      {"", "."},
      {"a/b/", "a/b"},
      {"../a/../..", "../.."},
      {"a/..", "."},
      {"/a/../..", "/"},
      {"./", "."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanRelativePath(c.in), c.want) << "input " << c.in;
  }
}

// Two empty inputs give "" rather than "/". Any other join is cleaned, so ".." in the path can
// climb out of the base ("/prom" and "/../x" give "/x").
TEST(JoinPathTest, Table) {
  struct JoinCase {
    std::string_view base, path, want;
  };
  const JoinCase cases[] = {
      {"", "", ""},
      {"", "/api/v1/query", "/api/v1/query"},
      {"/", "/api/v1/query", "/api/v1/query"},
      {"/prom", "/api/v1/query", "/prom/api/v1/query"},
      {"/prom/", "/api/v1/query/", "/prom/api/v1/query"},
      {"/prom", "/../x", "/x"},
      {"/prom", "", "/prom"},
      {"/a//b", "c/./d", "/a/b/c/d"},
  };
  for (const JoinCase& c : cases) {
    EXPECT_EQ(JoinPath(c.base, c.path), c.want)
        << "base " << c.base << " path " << c.path;
  }
}

// std::nullopt is expected when a "%" is not followed by two hex digits. "+" stays literal,
// encoded slashes become real slashes and hex digits may be either case.
TEST(UnescapePathTest, Table) {
  struct UnescapeCase {
    std::string_view in;
    std::optional<std::string> want;
  };
  const UnescapeCase cases[] = {
      {"/api/v1/query", "/api/v1/query"},
      {"/a%20b", "/a b"},
      {"/a+b", "/a+b"},
      {"/%2F%2f", "///"},
      {"/%41%c3%a9", "/A\xc3\xa9"},
      {"/%00", std::string("/\0", 2)},
      {"/%", std::nullopt},
      {"/%4", std::nullopt},
      {"/%zz", std::nullopt},
      {"/%4g", std::nullopt},
  };
  for (const UnescapeCase& c : cases) {
    EXPECT_EQ(UnescapePath(c.in), c.want) << "input " << c.in;
  }
}

TEST(EscapePathTest, KeepsPathCharactersAndEncodesTheRest) {
  EXPECT_EQ(EscapePath("/api/v1/query"), "/api/v1/query");
  // Space, "?", "#" and "%" are encoded with upper-case hex, while "/" and the sub-delimiters on
  // the next line pass unchanged.
  EXPECT_EQ(EscapePath("/a b?c#d%e"), "/a%20b%3Fc%23d%25e");
  EXPECT_EQ(EscapePath("/$&+,:;=@-_.~"), "/$&+,:;=@-_.~");
  EXPECT_EQ(EscapePath("/\xc3\xa9"), "/%C3%A9");
  // Round trip through the decoder.
  const std::string raw = "/x y/\x01\xff!*'()";
  // The raw string holds a control byte and a 0xff byte, so the round trip covers bytes outside
  // printable ASCII.
  EXPECT_EQ(UnescapePath(EscapePath(raw)), raw);
}

}  // namespace
}  // namespace vantrel::http
