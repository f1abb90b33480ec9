/*
 * Names each severity for log lines, tells whether a filter passes a level, and turns the
 * --log-level text into a filter passing the chosen level and every level above it.
 */
#include "log/log_level.h"

namespace vantrel::log {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
  }
  // Reached only for a value outside the four enumerators, which has no name.
  return "";
}

bool LevelFilter::Allows(Level level) const {
  switch (level) {
    case Level::kDebug: return debug;
    case Level::kInfo: return info;
    case Level::kWarn: return warn;
    case Level::kError: return error;
  }
  return false;
}

std::optional<std::string> LogLevel::Set(std::string_view text) {
  LevelFilter f;
  if (text == "debug") {
    f = {true, true, true, true};
  } else if (text == "info") {
    f = {false, true, true, true};
  } else if (text == "warn") {
    f = {false, false, true, true};
  } else if (text == "error") {
    f = {false, false, false, true};
  } else {
    return "unrecognized log level: " + std::string(text);
  }
  // Both fields change only after the text matched, so a rejected text keeps the earlier setting.
  o_ = f;
  s_ = std::string(text);
  return std::nullopt;
}

}  // namespace vantrel::log
