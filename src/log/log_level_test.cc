/*
 * Checks that LogLevel takes only the four exact names, keeps its earlier setting after any other
 * text, starts with no text and no filter, and passes exactly the levels at or above the chosen
 * one.
 */
#include "log/log_level.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::log {
namespace {

TEST(LogLevelTest, AcceptsExactlyTheFourNames) {
  for (const char* text : {"debug", "info", "warn", "error"}) {
    LogLevel level;
    EXPECT_EQ(level.Set(text), std::nullopt) << text;
    EXPECT_EQ(level.String(), text);
    EXPECT_TRUE(level.filter().has_value());
  }
}

TEST(LogLevelTest, RejectsOtherTextsAndKeepsTheOldValue) {
  // Other letter case, surrounding blanks, the empty text, prefixes and longer words must all be
  // rejected.
  for (const char* text : {"INFO", "Warn", " info", "info ", "", "inf", "warning", "Debug"}) {
    LogLevel level;
    // A known earlier value whose filter passes only errors, so the checks below can see it
    // survive the rejected text.
    ASSERT_EQ(level.Set("error"), std::nullopt);
    EXPECT_EQ(level.Set(text), "unrecognized log level: " + std::string(text));
    EXPECT_EQ(level.String(), "error") << '"' << text << '"';
    EXPECT_TRUE(level.filter()->Allows(Level::kError));
    EXPECT_FALSE(level.filter()->Allows(Level::kWarn));
  }
}

TEST(LogLevelTest, StartsEmptyAndUnset) {
  LogLevel level;
  EXPECT_EQ(level.String(), "");
  EXPECT_FALSE(level.filter().has_value());
}

TEST(LogLevelTest, FilterPerSetting) {
  struct Case {
    const char* setting;
    bool debug, info, warn, error;
  };
  // Each row gives a setting and the expected answers for debug, info, warn and error.
  const Case cases[] = {
      {"debug", true, true, true, true},
      {"info", false, true, true, true},
      {"warn", false, false, true, true},
      {"error", false, false, false, true},
  };
  for (const Case& c : cases) {
    LogLevel level;
    ASSERT_EQ(level.Set(c.setting), std::nullopt);
    const LevelFilter& f = *level.filter();
    EXPECT_EQ(f.Allows(Level::kDebug), c.debug) << c.setting;
    EXPECT_EQ(f.Allows(Level::kInfo), c.info) << c.setting;
    EXPECT_EQ(f.Allows(Level::kWarn), c.warn) << c.setting;
    EXPECT_EQ(f.Allows(Level::kError), c.error) << c.setting;
  }
}

TEST(LogLevelTest, LevelNames) {
  EXPECT_EQ(LevelName(Level::kDebug), "debug");
  EXPECT_EQ(LevelName(Level::kInfo), "info");
  EXPECT_EQ(LevelName(Level::kWarn), "warn");
  EXPECT_EQ(LevelName(Level::kError), "error");
}

}  // namespace
}  // namespace vantrel::log
