// LogLevel: the value of the --log-level flag, filled once by the command line
// before the logger is built and read-only afterwards.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantrel::log {

// The four severities, in ascending order.
enum class Level { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

// Name of a level as it appears in log lines: "debug", "info", "warn", "error".
std::string_view LevelName(Level level);

// The set of levels whose events pass the filter.
struct LevelFilter {
  bool debug = false, info = false, warn = false, error = false;
  bool Allows(Level level) const;
};

class LogLevel {
 public:
  // Accepts exactly "debug", "info", "warn" or "error" (byte for byte). On
  // success sets the filter, then the text, and returns nothing; otherwise
  // changes nothing and returns "unrecognized log level: " + text.
  std::optional<std::string> Set(std::string_view text);

  // The accepted text; empty until the first successful Set.
  const std::string& String() const { return s_; }

  // The filter; unset (nullopt) until the first successful Set.
  const std::optional<LevelFilter>& filter() const { return o_; }

 private:
  std::string s_;
  std::optional<LevelFilter> o_;
};

}  // namespace vantrel::log
