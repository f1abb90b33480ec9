// Sink: where finished log lines go. A Sink is shared by every thread that
// logs, so Write must be safe to call concurrently and must deliver each line
// whole, never mixed with another.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::log {

class Sink {
 public:
  virtual ~Sink() = default;

  // Delivers one complete line (line feed included). Returns nothing on
  // success, otherwise the reason it failed; a failure is not retried.
  virtual std::optional<std::string> Write(std::string_view line) const = 0;
};

// FdSink writes each line to a file descriptor it does not own, with one
// write under one lock per line, so that concurrent lines never interleave
// even when a line is longer than what the kernel writes atomically. Short
// writes, EINTR and a non-blocking descriptor are handled inside the same
// locked section. A reader that has gone away (EPIPE) is reported as an
// error and never raises SIGPIPE, so logging cannot end the process.
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd);

  FdSink(const FdSink&) = delete;
  FdSink& operator=(const FdSink&) = delete;

  std::optional<std::string> Write(std::string_view line) const override;

 private:
  // How the descriptor is written without risking SIGPIPE.
  enum class Mode { kPlain, kSocket, kPipe };

  // Writes the whole line; on failure also stores errno in *failure.
  std::optional<std::string> WriteAllLocked(std::string_view line,
                                            int* failure) const;

  const int fd_;
  const Mode mode_;
  mutable std::mutex mu_;
};

// A sink that accepts and discards every line.
class DiscardSink final : public Sink {
 public:
  std::optional<std::string> Write(std::string_view) const override {
    return std::nullopt;
  }
};

}  // namespace vantrel::log
