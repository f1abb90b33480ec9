#include "log/sink.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <system_error>

namespace vantrel::log {
namespace {

// Blocks SIGPIPE on the calling thread while a pipe is written, and swallows
// the SIGPIPE that a write to a pipe without readers raises on this thread.
// A SIGPIPE that was already pending before is left alone.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_mask_);
  }

  // Call after a write failed with EPIPE.
  void ConsumeRaised() {
    if (was_pending_) return;
    const int saved = errno;
    const struct timespec zero = {0, 0};
    while (sigtimedwait(&pipe_set_, nullptr, &zero) == -1 && errno == EINTR) {
    }
    errno = saved;
  }

  ~SigpipeGuard() { pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr); }

  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_set_;
  sigset_t old_mask_;
  bool was_pending_ = false;
};

std::string ErrnoMessage(int err) {
  return "write: " + std::generic_category().message(err);
}

}  // namespace

FdSink::FdSink(int fd)
    : fd_(fd), mode_([fd] {
        struct stat st;
        if (fstat(fd, &st) != 0) return Mode::kPlain;
        if (S_ISSOCK(st.st_mode)) return Mode::kSocket;
        if (S_ISFIFO(st.st_mode)) return Mode::kPipe;
        return Mode::kPlain;
      }()) {}

std::optional<std::string> FdSink::Write(std::string_view line) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (mode_ == Mode::kPipe) {
    SigpipeGuard guard;
    int failure = 0;
    auto err = WriteAllLocked(line, &failure);
    if (failure == EPIPE) guard.ConsumeRaised();
    return err;
  }
  int failure = 0;
  return WriteAllLocked(line, &failure);
}

// Normally a single write; loops only when the kernel takes part of the line
// or the call is interrupted, so the line still goes out whole and in order.
std::optional<std::string> FdSink::WriteAllLocked(std::string_view line,
                                                  int* failure) const {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = mode_ == Mode::kSocket ? send(fd_, p, left, MSG_NOSIGNAL)
                                             : write(fd_, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<size_t>(n);
      continue;
    }
    if (n == 0) {
      *failure = EIO;
      return "write: no progress";
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Someone made the descriptor non-blocking; wait until it drains.
      struct pollfd pfd = {fd_, POLLOUT, 0};
      while (poll(&pfd, 1, -1) < 0 && errno == EINTR) {
      }
      continue;
    }
    *failure = errno;
    return ErrnoMessage(*failure);
  }
  return std::nullopt;
}

}  // namespace vantrel::log
