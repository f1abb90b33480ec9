/*
 * Tests the logger end to end by driving Logger, LevelView and FdSink and checking the exact bytes
 * written. Most tests log into a CaptureSink with FixedClock, so each line can be compared whole.
 * The expected caller comes from __LINE__ on the same line as the logging call, because the
 * default source_location is taken at the call site. The FdSink tests write through real pipes
 * while a reader thread drains them, and the NewLogger test points descriptor 2 at a pipe.
 */
#include "log/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "vantrel/config.h"

namespace vantrel::log {
namespace {

constexpr struct timespec kFixedTime = {1622548800, 250000000};  // 2021-06-01T12:00:00.25Z
const char kTs[] = "ts=2021-06-01T12:00:00.25Z";

struct timespec FixedClock() { return kFixedTime; }

using test_support::CaptureSink;

// Fails the test if Set rejects the setting, then dereferences the filter that a successful Set
// yields.
LevelFilter FilterFor(const char* setting) {
  LogLevel level;
  EXPECT_EQ(level.Set(setting), std::nullopt);
  return *level.filter();
}

// The logger keeps only the base name of the source path, so the expected caller has no directory.
std::string Caller(int line) { return "caller=logger_test.cc:" + std::to_string(line); }

// Reads everything from fd until end of file.
std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  // Retries only on EINTR; end of file or any other read error returns what was read so far.
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return out;
    }
  }
}

TEST(LoggerTest, WholeLineFormat) {
  auto sink = std::make_shared<CaptureSink>();
  Logger logger(FilterFor("debug"), sink, FixedClock);
  // The call sits on the same line as __LINE__, so the default source_location matches
  // Caller(line).
  const int line = __LINE__; logger.Debug().Log("msg", "Validate token");
  ASSERT_EQ(sink->lines().size(), 1u);
  EXPECT_EQ(sink->lines()[0], "level=debug " + std::string(kTs) + " " + Caller(line) +
                                  " msg=\"Validate token\"\n");
}

TEST(LoggerTest, CallShapesOfTheSystem) {
  auto sink = std::make_shared<CaptureSink>();
  Logger logger(FilterFor("debug"), sink, FixedClock);
  const std::string message = "dial tcp 127.0.0.1:5000: connection refused";
  const std::string body = "{\"token\": {\n\"x\": 1}}";
  const std::string url = "http://127.0.0.1:9090/api/v1/query?query=up";
  const int l1 = __LINE__; logger.Error().Log("err", log::Err(message));
  const int l2 = __LINE__; logger.Info().Log("msg", log::Bytes(body));
  const int l3 = __LINE__; logger.Debug().Log("msg", url);
  const int l4 = __LINE__; logger.Log("msg", "no level");
  const int l5 = __LINE__; logger.Info().Log({"msg"});
  const std::string ts = kTs;
  // The event with no level gets no level pair. {"msg"} has an odd count, so Emit pads it with
  // (MISSING). The body's quotes and line feed come out escaped as \" and \n, keeping the event on
  // one line.
  const std::vector<std::string> want = {
      "level=error " + ts + " " + Caller(l1) + " err=\"" + message + "\"\n",
      "level=info " + ts + " " + Caller(l2) + R"( msg="{\"token\": {\n\"x\": 1}}")" + "\n",
      "level=debug " + ts + " " + Caller(l3) + " msg=\"" + url + "\"\n",
      ts + " " + Caller(l4) + " msg=\"no level\"\n",
      "level=info " + ts + " " + Caller(l5) + " msg=(MISSING)\n",
  };
  EXPECT_EQ(sink->lines(), want);
}

TEST(LoggerTest, LevelFilterPerSetting) {
  struct Case {
    const char* setting;
    std::vector<std::string> want;  // levels of the lines written, in order
  };
  const Case cases[] = {
      {"debug", {"debug", "info", "error", "none"}},
      {"info", {"info", "error", "none"}},
      {"warn", {"error", "none"}},
      {"error", {"error", "none"}},
  };
  for (const Case& c : cases) {
    auto sink = std::make_shared<CaptureSink>();
    Logger logger(FilterFor(c.setting), sink, FixedClock);
    EXPECT_EQ(logger.Debug().Log("msg", "x"), std::nullopt);  // dropping is no failure
    logger.Info().Log("msg", "x");
    logger.Error().Log("msg", "x");
    logger.Log("msg", "x");  // no level: always passes
    std::vector<std::string> got;
    for (const std::string& line : sink->lines()) {
      // For "level=info ts=..." the first space is at 10, so substr(6, 4) yields "info". A line
      // without a level pair records "none".
      got.push_back(line.starts_with("level=") ? line.substr(6, line.find(' ') - 6) : "none");
    }
    EXPECT_EQ(got, c.want) << c.setting;
  }
}

TEST(LoggerTest, FirstLevelValueDecides) {
  auto sink = std::make_shared<CaptureSink>();
  Logger logger(FilterFor("info"), sink, FixedClock);
  // The filter looks only at values, at odd positions, and stops at the first Level value; debug
  // under info drops this event.
  logger.Log({"lvl", Level::kDebug, "msg", "dropped"});
  // kInfo comes first, so the later kDebug is never checked and the line is kept.
  logger.Log({"a", Level::kInfo, "b", Level::kDebug, "msg", "kept"});
  // The text "debug" is kText, not kLevel, so this event has no level and passes.
  logger.Log({"level", "debug", "msg", "text is not a level"});
  // The view puts level=error ahead of the event's pairs, so it decides before the later kDebug.
  logger.Error().Log({"also", Level::kDebug, "msg", "view level comes first"});
  const auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("msg=kept"), std::string::npos);
  EXPECT_NE(lines[1].find("text is not a level"), std::string::npos);
  EXPECT_NE(lines[2].find("view level comes first"), std::string::npos);
}

TEST(LoggerTest, ContextIsComputedEvenForDroppedEvents) {
  // A static counter lets the lambda count without capturing. The clock runs before the filter, so
  // the dropped debug event calls it too.
  static std::atomic<int> calls{0};
  auto sink = std::make_shared<CaptureSink>();
  Logger logger(FilterFor("error"), sink, [] {
    calls++;
    return kFixedTime;
  });
  logger.Debug().Log("msg", "x");
  logger.Error().Log("msg", "x");
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(sink->lines().size(), 1u);
}

TEST(LoggerTest, BadKeyDropsEventWithError) {
  auto sink = std::make_shared<CaptureSink>();
  Logger logger(FilterFor("debug"), sink, FixedClock);
  // A null key fails the whole event with a message, and nothing reaches the sink.
  EXPECT_EQ(logger.Error().Log(nullptr, "x"), "log: null key");
  // The key " =" has nothing left after cleaning, so this event fails as well.
  EXPECT_TRUE(logger.Info().Log({"msg", "x", " =", "y"}).has_value());
  EXPECT_TRUE(sink->lines().empty());
  // A null value is written bare as null, while the text "null" is quoted, so the two stay
  // distinguishable.
  EXPECT_EQ(logger.Info().Log({"msg", nullptr, "n", "null"}), std::nullopt);
  ASSERT_EQ(sink->lines().size(), 1u);
  EXPECT_TRUE(sink->lines()[0].ends_with(" msg=null n=\"null\"\n")) << sink->lines()[0];
}

TEST(LoggerTest, DefaultLoggerDiscards) {
  Logger logger;
  // With no sink given, the default constructor uses a DiscardSink, so even an error event
  // succeeds.
  EXPECT_EQ(logger.Error().Log("err", Err("x")), std::nullopt);
}

// A sink that logs while it writes must not corrupt the line being written.
TEST(LoggerTest, SinkThatLogsDoesNotClobberTheLine) {
  auto inner = std::make_shared<CaptureSink>();
  Logger inner_logger(FilterFor("debug"), inner, FixedClock);
  class LoggingSink : public Sink {
   public:
    LoggingSink(const Logger* l, std::shared_ptr<CaptureSink> c) : logger_(l), capture_(std::move(c)) {}
    std::optional<std::string> Write(std::string_view line) const override {
      // The outer event still holds this thread's scratch buffers while Write runs. Emit sees them
      // busy and encodes this inner event in a temporary Scratch, so `line` is not overwritten
      // before it is captured.
      logger_->Info().Log("msg", "inner");
      return capture_->Write(line);
    }

   private:
    const Logger* logger_;
    std::shared_ptr<CaptureSink> capture_;
  };
  auto outer = std::make_shared<CaptureSink>();
  Logger inner_via_outer(FilterFor("debug"),
                         std::make_shared<LoggingSink>(&inner_logger, outer), FixedClock);
  inner_via_outer.Info().Log("msg", "outer");
  ASSERT_EQ(outer->lines().size(), 1u);
  EXPECT_TRUE(outer->lines()[0].ends_with(" msg=outer\n"));
  ASSERT_EQ(inner->lines().size(), 1u);
  EXPECT_TRUE(inner->lines()[0].ends_with(" msg=inner\n"));
}

// Many threads writing long lines (longer than the kernel writes to a pipe
// atomically) through one FdSink: every line read back is whole.
TEST(FdSinkTest, ConcurrentLinesNeverInterleave) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string received;
  // The reader drains the pipe while the writers run; without it they would block once the pipe
  // buffer fills.
  std::thread reader([&] { received = ReadAll(fds[0]); });
  // Each 9000-byte payload is longer than a pipe write is guaranteed to be atomic for, so only
  // FdSink's per-line lock keeps lines whole. 4 threads times 150 lines gives 600 distinct ids.
  constexpr int kThreads = 4, kLines = 150, kPayload = 9000;
  std::atomic<int> line_no{0};
  {
    Logger logger(FilterFor("info"), std::make_shared<FdSink>(fds[1]), FixedClock);
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        const std::string payload(kPayload, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) {
          const std::string id = std::to_string(t) + "-" + std::to_string(i);
          // Every writer stores the same line number; the parser uses it to build the expected
          // caller.
          line_no.store(__LINE__); if (logger.Info().Log({"id", id, "msg", payload})) failures++;
        }
      });
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(failures.load(), 0);
  }
  // The logger is destroyed by now, and FdSink does not own the descriptor. Closing the write end
  // here is what lets ReadAll reach end of file.
  close(fds[1]);
  reader.join();
  close(fds[0]);

  std::set<std::string> seen;
  size_t start = 0;
  while (start < received.size()) {
    const size_t end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "last line cut short";
    const std::string line = received.substr(start, end - start);
    start = end + 1;
    const std::string prefix = "level=info " + std::string(kTs) + " " + Caller(line_no.load()) + " id=";
    ASSERT_TRUE(line.starts_with(prefix)) << line.substr(0, 120);
    const std::string id = line.substr(prefix.size(), line.find(' ', prefix.size()) - prefix.size());
    // The id's first digit is the thread index. For example, "2-17" comes from thread 2 with fill
    // 'c'; this holds only while kThreads stays below 10.
    const char fill = static_cast<char>('a' + (id[0] - '0'));
    ASSERT_EQ(line, prefix + id + " msg=" + std::string(kPayload, fill));
    // A repeated id would mean the same event was written twice.
    EXPECT_TRUE(seen.insert(id).second) << "duplicate " << id;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

// A line larger than the pipe's buffer on a non-blocking descriptor goes
// out whole, through partial writes and waits.
TEST(FdSinkTest, PartialWritesOnNonBlockingPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Non-blocking makes write fail with EAGAIN once the pipe is full, so FdSink must poll and
  // resume.
  ASSERT_EQ(fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
  std::string received;
  std::thread reader([&] { received = ReadAll(fds[0]); });
  // 300000 bytes exceed the pipe's buffer, forcing several partial writes.
  const std::string line = std::string(300000, 'x') + "\n";
  {
    FdSink sink(fds[1]);
    EXPECT_EQ(sink.Write(line), std::nullopt);
  }
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(received, line);
}

// A pipe whose reader is gone yields an error, not a SIGPIPE that would end
// the process.
TEST(FdSinkTest, ClosedPipeIsAnErrorNotASignal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // With the read end closed first, any write fails with EPIPE.
  close(fds[0]);
  Logger logger(FilterFor("info"), std::make_shared<FdSink>(fds[1]), FixedClock);
  EXPECT_EQ(logger.Error().Log("err", Err("x")), "write: Broken pipe");
  // FdSink blocked SIGPIPE during the write and consumed the one raised, so none should remain
  // pending on this thread.
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  close(fds[1]);
}

// NewLogger writes to standard error with the configured filter, or with
// "info" when the level was never set.
TEST(NewLoggerTest, WritesToStandardError) {
  Config with_error = DefaultConfig;
  ASSERT_EQ(with_error.LogLevel.Set("error"), std::nullopt);
  Config unset = DefaultConfig;

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // NewLogger's sink writes to descriptor 2, so pointing descriptor 2 at the pipe captures its
  // output; the saved copy restores stderr afterwards.
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(fds[1], STDERR_FILENO), STDERR_FILENO);
  const Logger a = NewLogger(with_error);
  a.Info().Log("msg", "dropped");
  const int la = __LINE__; a.Error().Log("err", Err("x"));
  const Logger b = NewLogger(unset);
  b.Debug().Log("msg", "dropped");
  const int lb = __LINE__; b.Info().Log("msg", "kept");
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fds[1]);
  // The pipe is read only after all writes, so these few lines must fit in its buffer or the
  // writes would block.
  const std::string out = ReadAll(fds[0]);
  close(fds[0]);

  // The real clock: check the shape of ts, then the rest exactly.
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = out.substr(start, end - start);
    // Cuts out " ts=...". For example, "level=error ts=X caller=..." loses everything from index
    // 11 up to the space before caller, leaving "level=error caller=...".
    const size_t ts = line.find(" ts=");
    ASSERT_NE(ts, std::string::npos) << line;
    const size_t after = line.find(' ', ts + 1);
    const std::string stamp = line.substr(ts + 4, after - ts - 4);
    EXPECT_TRUE(stamp.size() >= 20 && stamp[4] == '-' && stamp[10] == 'T' && stamp.back() == 'Z')
        << stamp;
    lines.push_back(line.erase(ts, after - ts));
  }
  const std::vector<std::string> want = {
      "level=error " + Caller(la) + " err=x",
      "level=info " + Caller(lb) + " msg=kept",
  };
  EXPECT_EQ(lines, want);
}

}  // namespace
}  // namespace vantrel::log
