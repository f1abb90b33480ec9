// Value: one element of a log event (a key or a value), as a small tagged
// view. A Value does not own the bytes it refers to; it is made for one
// logging call and must not outlive the full expression that made it, e.g.
//   logger.Error().Log("err", log::Err(ec.message()));
// Values are trivially copyable and immutable, so any thread may read them.
#pragma once

#include <time.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "log/log_level.h"

namespace vantrel::log {

class Value {
 public:
  enum class Kind {
    kNull,    // absent; written as null
    kText,    // text; the text "null" is written quoted
    kBytes,   // raw bytes, e.g. a reply body; no special case for "null"
    kError,   // an error, written as its message
    kLevel,   // a severity, written as its name; seen by the level filter
    kTime,    // a wall-clock time, written in UTC as RFC 3339
    kOpaque,  // something with no text form (list, map, record, function)
  };

  // Absent value.
  constexpr Value(std::nullptr_t) : kind_(Kind::kNull) {}
  // Text; a null pointer counts as absent.
  constexpr Value(const char* text)
      : kind_(text ? Kind::kText : Kind::kNull),
        text_(text ? std::string_view(text) : std::string_view()) {}
  constexpr Value(std::string_view text) : kind_(Kind::kText), text_(text) {}
  Value(const std::string& text) : kind_(Kind::kText), text_(text) {}
  constexpr Value(Level level) : kind_(Kind::kLevel), level_(level) {}

  static constexpr Value OfBytes(std::string_view bytes) {
    return Value(Kind::kBytes, bytes);
  }
  static constexpr Value OfError(std::string_view message) {
    return Value(Kind::kError, message);
  }
  static Value OfTime(const struct timespec& t) {
    Value v(Kind::kTime, {});
    v.time_ = t;
    return v;
  }
  static constexpr Value OfOpaque() { return Value(Kind::kOpaque, {}); }

  Kind kind() const { return kind_; }
  // Text, bytes or error message; empty for the other kinds.
  std::string_view text() const { return text_; }
  // Meaningful only for kLevel.
  Level level() const { return level_; }
  // Meaningful only for kTime.
  const struct timespec& time() const { return time_; }

 private:
  constexpr Value(Kind kind, std::string_view text) : kind_(kind), text_(text) {}

  Kind kind_;
  std::string_view text_;
  Level level_ = Level::kDebug;
  struct timespec time_ = {};
};

// A byte string, e.g. the raw body of a reply.
constexpr Value Bytes(std::string_view bytes) { return Value::OfBytes(bytes); }
// An error, written as its message.
constexpr Value Err(std::string_view message) { return Value::OfError(message); }
// A wall-clock time (seconds and nanoseconds since the Unix epoch).
inline Value Time(const struct timespec& t) { return Value::OfTime(t); }
// Stands for a value with no text form. As a key it makes the encoder skip
// the pair; as a value it is written as (UNSUPPORTED).
constexpr Value Opaque() { return Value::OfOpaque(); }

}  // namespace vantrel::log
