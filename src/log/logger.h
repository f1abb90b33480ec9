// Logger: the process's structured logger. Every event becomes one logfmt
// line on standard error:
//   level=debug ts=2021-06-01T12:00:00.25Z caller=auth.cc:42 msg="Validate token"
// Each event passes three stages: the context stage adds `ts` (the time of
// the call) and `caller` (file base name and line of the logging statement);
// the level filter drops events whose level is not enabled; the line writer
// encodes the line in a buffer private to the calling thread and hands it to
// the sink in one write.
//
// A Logger is immutable after construction; copies share one sink. Any number
// of threads may log through the same Logger (or copies of it) at once.
//
// Use:
//   logger.Debug().Log("msg", "Validate token");
//   logger.Error().Log("err", log::Err(ec.message()));
//   logger.Info().Log("msg", log::Bytes(body));
#pragma once

#include <time.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>

#include "log/log_level.h"
#include "log/sink.h"
#include "log/value.h"

namespace vantrel {
struct Config;
}

namespace vantrel::log {

// Where `ts` comes from. Must be safe to call from any thread.
using Clock = std::function<struct timespec()>;

// The current wall-clock time (CLOCK_REALTIME).
struct timespec RealtimeNow();

class LevelView;

class Logger {
 public:
  // A logger that discards every event; useful where no output is wanted.
  Logger();

  // Writes the events that `filter` allows to `sink`, stamping them with
  // `clock`. A null sink discards; an empty clock means RealtimeNow.
  Logger(LevelFilter filter, std::shared_ptr<const Sink> sink,
         Clock clock = RealtimeNow);

  // Views that put `level`=debug, info or error in front of each event.
  // A view refers to this logger and must not outlive it.
  LevelView Debug() const;
  LevelView Info() const;
  LevelView Error() const;

  // Logs one event without a level, so the filter always lets it pass.
  // Returns nothing on success; otherwise why the event was not written
  // (a null key, a key with nothing left after cleaning, or a failed
  // write). An event dropped by the level filter is not a failure.
  std::optional<std::string> Log(
      Value key, Value value,
      std::source_location where = std::source_location::current()) const;
  // Same with any number of elements: key, value, key, value, ...; a last
  // key without a value gets "(MISSING)".
  std::optional<std::string> Log(
      std::initializer_list<Value> keyvals,
      std::source_location where = std::source_location::current()) const;

 private:
  friend class LevelView;
  struct Core;

  std::shared_ptr<const Core> core_;
};

// A level view of a Logger: a small object made for one logging call.
class LevelView {
 public:
  // As Logger::Log, with `level`=this view's level as the first pair.
  std::optional<std::string> Log(
      Value key, Value value,
      std::source_location where = std::source_location::current()) const;
  std::optional<std::string> Log(
      std::initializer_list<Value> keyvals,
      std::source_location where = std::source_location::current()) const;

 private:
  friend class Logger;
  LevelView(const Logger::Core* core, Level level) : core_(core), level_(level) {}

  const Logger::Core* core_;
  Level level_;
};

// The one logger of the process: writes to standard error (fd 2) with the
// filter of cfg.LogLevel. Requires that cfg.LogLevel.Set has succeeded; if it
// has not, the flag's default "info" is used. Cannot fail.
Logger NewLogger(const Config& cfg);

}  // namespace vantrel::log
