#include "log/logger.h"

#include <unistd.h>

#include <charconv>
#include <string_view>
#include <utility>
#include <vector>

#include "log/logfmt.h"
#include "vantrel/config.h"

namespace vantrel::log {

struct Logger::Core {
  LevelFilter filter;
  std::shared_ptr<const Sink> sink;
  Clock clock;

  std::optional<std::string> Emit(const Level* level,
                                  std::span<const Value> event,
                                  const std::source_location& where) const;
};

namespace {

// Per-thread working memory, so that a steady stream of events allocates
// nothing. Not shared: a thread encodes only its own event.
struct Scratch {
  std::vector<Value> elements;
  std::string caller;
  std::string line;
  bool busy = false;
};

// Lines longer than this do not keep their buffer afterwards, so one huge
// event does not pin its memory to the thread for good.
constexpr size_t kMaxKeptLine = 64 * 1024;

thread_local Scratch tls_scratch;

std::string_view BaseName(const char* path) {
  std::string_view p(path);
  const size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

}  // namespace

std::optional<std::string> Logger::Core::Emit(
    const Level* level, std::span<const Value> event,
    const std::source_location& where) const {
  // A sink that logs from inside Write would find the buffers in use.
  Scratch fallback;
  Scratch& s = tls_scratch.busy ? fallback : tls_scratch;
  s.busy = true;
  struct Release {
    Scratch& s;
    ~Release() {
      s.busy = false;
      if (s.line.capacity() > kMaxKeptLine) std::string().swap(s.line);
    }
  } release{s};

  // The pair list: level, then the context pairs, then the event.
  s.elements.clear();
  if (level != nullptr) {
    s.elements.emplace_back("level");
    s.elements.emplace_back(*level);
  }
  // The context values are computed for every event, before the filter.
  s.caller.assign(BaseName(where.file_name()));
  s.caller.push_back(':');
  char digits[16];
  const auto conv = std::to_chars(digits, digits + sizeof digits, where.line());
  s.caller.append(digits, conv.ptr);
  s.elements.emplace_back("ts");
  s.elements.push_back(Time(clock()));
  s.elements.emplace_back("caller");
  s.elements.emplace_back(std::string_view(s.caller));
  s.elements.insert(s.elements.end(), event.begin(), event.end());
  if (s.elements.size() % 2 != 0) s.elements.emplace_back("(MISSING)");

  // The first level among the values decides; no level means pass.
  for (size_t i = 1; i < s.elements.size(); i += 2) {
    if (s.elements[i].kind() != Value::Kind::kLevel) continue;
    if (!filter.Allows(s.elements[i].level())) return std::nullopt;
    break;
  }

  s.line.clear();
  if (auto err = AppendLogfmt(&s.line, s.elements)) return err;
  s.line.push_back('\n');
  return sink->Write(s.line);
}

struct timespec RealtimeNow() {
  struct timespec t = {0, 0};
  clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

Logger::Logger() : Logger(LevelFilter{}, nullptr) {}

Logger::Logger(LevelFilter filter, std::shared_ptr<const Sink> sink, Clock clock)
    : core_(std::make_shared<const Core>(Core{
          filter,
          sink ? std::move(sink) : std::make_shared<const DiscardSink>(),
          clock ? std::move(clock) : Clock(RealtimeNow),
      })) {}

LevelView Logger::Debug() const { return LevelView(core_.get(), Level::kDebug); }
LevelView Logger::Info() const { return LevelView(core_.get(), Level::kInfo); }
LevelView Logger::Error() const { return LevelView(core_.get(), Level::kError); }

std::optional<std::string> Logger::Log(Value key, Value value,
                                       std::source_location where) const {
  const Value pair[] = {key, value};
  return core_->Emit(nullptr, pair, where);
}

std::optional<std::string> Logger::Log(std::initializer_list<Value> keyvals,
                                       std::source_location where) const {
  return core_->Emit(nullptr, std::span<const Value>(keyvals.begin(), keyvals.size()),
                     where);
}

std::optional<std::string> LevelView::Log(Value key, Value value,
                                          std::source_location where) const {
  const Value pair[] = {key, value};
  return core_->Emit(&level_, pair, where);
}

std::optional<std::string> LevelView::Log(std::initializer_list<Value> keyvals,
                                          std::source_location where) const {
  return core_->Emit(&level_,
                     std::span<const Value>(keyvals.begin(), keyvals.size()), where);
}

Logger NewLogger(const Config& cfg) {
  std::optional<LevelFilter> filter = cfg.LogLevel.filter();
  if (!filter) {
    LogLevel fallback;
    fallback.Set("info");
    filter = fallback.filter();
  }
  static const auto stderr_sink = std::make_shared<const FdSink>(STDERR_FILENO);
  return Logger(*filter, stderr_sink);
}

}  // namespace vantrel::log
