// CaptureSink is a log sink that keeps every line it is given, in order, for
// tests to inspect. Safe to use from any number of threads at once.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/sink.h"

namespace vantrel::test_support {

class CaptureSink final : public log::Sink {
 public:
  // Keeps `line`; never fails.
  std::optional<std::string> Write(std::string_view line) const override;

  // Returns a copy of the lines kept so far.
  std::vector<std::string> lines() const;

  // Forgets every line kept so far.
  void clear();

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::string> lines_;
};

}  // namespace vantrel::test_support
