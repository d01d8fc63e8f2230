#include "daemon/logging/logging.h"

#include <sqlcipher/sqlite3.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/check.h"
#include "core/db/sqlite_log.h"
#include "core/paths.h"

namespace morvane::daemon {
namespace {

std::unique_ptr<spdlog::formatter> make_formatter() { return core::make_log_formatter(); }

// daemon.log output: lines are formatted on the emitting thread and queued; a
// writer thread appends them, so a slow disk never stalls a task. A full
// queue drops the new line. The writer also rotates the file (LogRotation).
class QueuedFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit QueuedFileSink(std::unique_ptr<core::RotatingLogFile> file)
      : file_(std::move(file)), writer_([this] { run(); }) {}
  ~QueuedFileSink() override { stop(); }

  void stop() {
    {
      std::lock_guard<std::mutex> g(qm_);
      if (stopping_) return;
      stopping_ = true;
    }
    cv_.notify_one();
    if (writer_.joinable()) writer_.join();
    file_.reset();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::string line(buf.data(), buf.size());
    {
      std::lock_guard<std::mutex> g(qm_);
      if (stopping_ || queue_.size() >= kLogQueueLimit) return;
      queue_.push_back(std::move(line));
    }
    cv_.notify_one();
  }
  void flush_() override {}

 private:
  void run() {
    std::unique_lock<std::mutex> lk(qm_);
    for (;;) {
      cv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty() && stopping_) return;
      std::vector<std::string> batch;
      batch.swap(queue_);
      lk.unlock();
      file_->write(batch);
      lk.lock();
    }
  }

  std::unique_ptr<core::RotatingLogFile> file_;
  std::mutex qm_;
  std::condition_variable cv_;
  std::vector<std::string> queue_;
  bool stopping_ = false;
  std::thread writer_;
};

// Every logger writes to one fan-out sink that is never replaced; swapping
// the outputs swaps the fan-out's list under its own lock, so a line being
// written on another thread sees either the old outputs or the new ones.
struct Registry {
  std::mutex m;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> outputs;
  LogFilter filter = default_log_filter();
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::shared_ptr<QueuedFileSink> file_sink;
};

Registry& registry() {
  static Registry* r = [] {
    auto* reg = new Registry;  // lives for the whole process; loggers outlive statics
    auto term = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    term->set_formatter(make_formatter());
    reg->outputs = std::make_shared<spdlog::sinks::dist_sink_mt>(std::vector<spdlog::sink_ptr>{term});
    return reg;
  }();
  return *r;
}

}  // namespace

LogFilter default_log_filter() {
  LogFilter f;
  f.directives.emplace_back(std::string(kTargetMdnsResponder), spdlog::level::off);
  return f;
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  auto& r = registry();
  std::lock_guard<std::mutex> g(r.m);
  auto it = r.loggers.find(target);
  if (it != r.loggers.end()) return it->second;
  auto l = std::make_shared<spdlog::logger>(std::string(target), r.outputs);
  l->set_level(r.filter.level_for(target));
  r.loggers.emplace(std::string(target), l);
  // Also findable by name through spdlog::get, for modules that look it up.
  spdlog::drop(std::string(target));
  spdlog::register_logger(l);
  return l;
}

void set_log_outputs(std::vector<spdlog::sink_ptr> sinks, LogFilter filter) {
  for (auto& s : sinks) s->set_formatter(make_formatter());
  auto& r = registry();
  std::lock_guard<std::mutex> g(r.m);
  r.outputs->set_sinks(std::move(sinks));
  r.filter = std::move(filter);
  for (auto& [name, l] : r.loggers) l->set_level(r.filter.level_for(name));
}

namespace {

// The database engine's log, under the daemon's filter and outputs. Failed
// statements also reach their caller, which reports what matters; the lines
// here add the engine's detail.
void log_database_engine(int code, const char* message) {
  static const auto log = logger(kTargetDb);
  switch (code & 0xff) {
    case SQLITE_NOTICE:  // e.g. frames recovered from a write-ahead log
      log->info("{}", message);
      return;
    case SQLITE_WARNING:
      if (code == SQLITE_WARNING_AUTOINDEX) {
        log->debug("{}", message);  // a planner note, not a fault
      } else {
        log->warn("{}", message);
      }
      return;
    case SQLITE_SCHEMA:  // a statement prepared again: routine
      log->debug("{}", message);
      return;
    default:
      log->error("{}", message);
  }
}

}  // namespace

namespace {

// A broken invariant ends the process: its line goes to daemon.log first.
void report_broken_invariant(std::string_view message) {
  logger(kTargetDaemon)->critical("{}", message);
  shutdown_logging();
}

}  // namespace

void init_logging(const core::env::NodeLayout& layout, LogRotation rotation) {
  const auto dir = layout.logs_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // a failure shows in the probe below

  LogFilter filter = default_log_filter();
  if (const char* env = std::getenv("SPDLOG_LEVEL")) {
    if (auto parsed = parse_log_filter(env)) filter = std::move(*parsed);
  }

  const char* no_color = std::getenv("NO_COLOR");
  auto mode = (no_color != nullptr && *no_color != '\0') ? spdlog::color_mode::never
                                                         : spdlog::color_mode::always;
  std::vector<spdlog::sink_ptr> sinks;
  sinks.push_back(std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode));

  const auto file = dir / "daemon.log";
  std::unique_ptr<core::RotatingLogFile> log_file;
  try {
    log_file = std::make_unique<core::RotatingLogFile>(file, rotation);
  } catch (const std::system_error&) {
    std::fprintf(stderr,
                 "Warning: cannot write to %s/daemon.log (wrong ownership?) \xE2\x80\x94 logging "
                 "to stderr only.\nFix with: sudo chown -R $(stat -c '%%U' /var/lib/morvane) "
                 "/var/log/morvane/\n",
                 dir.c_str());
  }
  if (log_file) {
    auto sink = std::make_shared<QueuedFileSink>(std::move(log_file));
    {
      auto& r = registry();
      std::lock_guard<std::mutex> g(r.m);
      r.file_sink = sink;
    }
    sinks.push_back(sink);
  }
  set_log_outputs(std::move(sinks), std::move(filter));
  for (auto t : {kTargetDaemon, kTargetApi, kTargetP2p, kTargetKademlia, kTargetDiscovery, kTargetSync,
                 kTargetStore, kTargetChallenge, kTargetDb, kTargetMdnsResponder}) {
    logger(t);
  }
  core::sqlite::set_library_log(log_database_engine);
  core::set_check_reporter(report_broken_invariant);
}

void log_to_file_only(spdlog::level::level_enum level, std::string_view text) {
  std::shared_ptr<QueuedFileSink> sink;
  {
    auto& r = registry();
    std::lock_guard<std::mutex> g(r.m);
    sink = r.file_sink;
  }
  if (!sink) return;  // before logging was set up, or without daemon.log
  core::log_lines(*sink, kTargetDaemon, level, text);
}

void shutdown_logging() {
  std::shared_ptr<QueuedFileSink> sink;
  {
    auto& r = registry();
    std::lock_guard<std::mutex> g(r.m);
    sink = r.file_sink;
  }
  if (sink) sink->stop();
}

}  // namespace morvane::daemon
