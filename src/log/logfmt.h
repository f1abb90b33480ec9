// The logfmt encoder: turns an ordered list of keys and values into the text
// of one log line (without its line feed). Pure functions over caller-owned
// buffers; safe to call from any number of threads at once.
#pragma once

#include <time.h>

#include <optional>
#include <span>
#include <string>

#include "log/value.h"

namespace vantrel::log {

// Appends the pairs of `keyvals` (key, value, key, value, ...) to *line as
// key=value pairs separated by single blanks. A trailing key without a value
// gets the value "(MISSING)". A pair whose key has no text form is skipped.
//
// Returns nothing on success. If a key is absent or nothing is left of it
// after cleaning, returns an error and leaves *line as it was, so that no
// part of the event is ever written.
std::optional<std::string> AppendLogfmt(std::string* line,
                                        std::span<const Value> keyvals);

// Appends `t` in UTC as RFC 3339 with the nanosecond fraction trimmed of
// trailing zeros and no point at all when the fraction is zero, e.g.
// 2021-06-01T12:00:00.25Z. Does not touch the C library's time-zone state
// (no lock), so it is cheap on every thread.
void AppendTimestamp(std::string* line, const struct timespec& t);

}  // namespace vantrel::log
