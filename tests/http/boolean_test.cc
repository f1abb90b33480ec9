/*
 * Checks ParseBoolTrue against a table: only "1", "t", "T", "true", "TRUE" and "True" count as
 * true; other case mixes, blanks, other spellings and a trailing NUL byte all count as false.
 */
#include "http/boolean.h"

#include <string_view>

#include <gtest/gtest.h>

namespace vantrel::http {
namespace {

TEST(ParseBoolTrueTest, Table) {
  struct Case {
    std::string_view text;
    bool want;
  };
  const Case cases[] = {
      {"1", true},      {"t", true},       {"T", true},       {"true", true},
      {"TRUE", true},   {"True", true},    {"", false},       {"0", false},
      {"f", false},     {"false", false},  {"yes", false},    {"on", false},
      {"y", false},     {" true", false},  {"true ", false},  {"tRUE", false},
      {"TRue", false},  {"tru", false},    {"truee", false},  {"01", false},
      {"+1", false},    {"1.0", false},    {std::string_view("1\0", 2), false},
  };
  for (const Case& c : cases) {
    // The text is printed inside quotes so that an empty or padded case can be told apart in a
    // failure message.
    EXPECT_EQ(ParseBoolTrue(c.text), c.want) << "\"" << c.text << "\"";
  }
}

}  // namespace
}  // namespace vantrel::http
