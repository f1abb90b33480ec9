/*
 * Keeps every written line in a mutex-guarded vector, so test threads can write, copy out and
 * clear at the same time; Write never reports an error.
 */
#include "tests/support/log_capture.h"

namespace vantrel::test_support {

std::optional<std::string> CaptureSink::Write(std::string_view line) const {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.emplace_back(line);
  return std::nullopt;
}

std::vector<std::string> CaptureSink::lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

void CaptureSink::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.clear();
}

}  // namespace vantrel::test_support
