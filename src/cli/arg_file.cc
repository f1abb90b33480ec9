#include "cli/arg_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "cli/text.h"

namespace vantrel::cli {
namespace {

// Closes the descriptor on every way out.
class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() { close(fd_); }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

// Finishes one line: drops a trailing carriage return, skips comments.
// Returns false when the line is too long.
bool FinishLine(std::string& line, std::vector<std::string>& out) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > kMaxArgumentLine) return false;
  if (line.empty() || line[0] != '#') out.push_back(std::move(line));
  line.clear();
  return true;
}

}  // namespace

std::optional<std::string> ReadArgumentFile(const std::string& path, std::vector<std::string>* words) {
  const auto read_failure = [&](std::string_view reason) {
    return "failed to read arguments from " + QuoteText(path) + ": " + std::string(reason);
  };
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return "failed to open arguments file " + QuoteText(path) + ": " + SystemReason(errno);
  }
  FileCloser closer(fd);

  constexpr std::string_view kTooLong = "line longer than 64 KiB";
  std::vector<std::string> lines;
  std::string line;
  size_t total = 0;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return read_failure(SystemReason(errno));
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
    if (total > kMaxArgumentFile) return read_failure("file larger than 16 MiB");
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] == '\n') {
        if (!FinishLine(line, lines)) return read_failure(kTooLong);
        continue;
      }
      line += buffer[i];
      // One byte of slack for a carriage return that may precede the line end.
      if (line.size() > kMaxArgumentLine + 1) return read_failure(kTooLong);
    }
  }
  if (!line.empty() && !FinishLine(line, lines)) return read_failure(kTooLong);

  for (std::string& word : lines) words->push_back(std::move(word));
  return std::nullopt;
}

}  // namespace vantrel::cli
