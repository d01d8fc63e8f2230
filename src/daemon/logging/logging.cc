#include "daemon/logging/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/pattern_formatter.h>
#include <sqlcipher/sqlite3.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <spdlog/spdlog.h>

#include "core/check.h"
#include "core/db/sqlite_log.h"
#include "core/paths.h"

namespace morvane::daemon {
namespace {

constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v";

// Upper-case level names padded to five columns.
class LevelFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    static constexpr std::string_view names[] = {"TRACE", "DEBUG", " INFO", " WARN",
                                                 "ERROR", "ERROR", "  OFF"};
    auto name = names[static_cast<int>(msg.level)];
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  f->add_flag<LevelFlag>('*').set_pattern(kPattern);
  return f;
}

// daemon.log output: lines are formatted on the emitting thread and queued; a
// writer thread appends them, so a slow disk never stalls a task. A full
// queue drops the new line. The writer also rotates the file (LogRotation).
class QueuedFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  QueuedFileSink(std::filesystem::path file, int fd, LogRotation rotation)
      : file_(std::move(file)), fd_(fd), rotation_(rotation), size_(file_size(fd)),
        writer_([this] { run(); }) {}
  ~QueuedFileSink() override { stop(); }

  void stop() {
    {
      std::lock_guard<std::mutex> g(qm_);
      if (stopping_) return;
      stopping_ = true;
    }
    cv_.notify_one();
    if (writer_.joinable()) writer_.join();
    ::close(fd_);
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
  static uint64_t file_size(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }

  void run() {
    std::unique_lock<std::mutex> lk(qm_);
    for (;;) {
      cv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty() && stopping_) return;
      std::deque<std::string> batch;
      batch.swap(queue_);
      lk.unlock();
      write_batch(batch);
      lk.lock();
    }
  }

  // Appends the lines in one write per file: a line that would take the
  // file past the bound first rotates it.
  void write_batch(const std::deque<std::string>& batch) {
    std::string out;
    for (const auto& l : batch) {
      if (size_ + out.size() + l.size() > limit_ && size_ + out.size() > 0) {
        append(out);
        out.clear();
        rotate();
      }
      out += l;
    }
    append(out);
  }

  void append(const std::string& out) {
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::write(fd_, out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // a failing disk loses these lines, as a full queue would
      done += static_cast<size_t>(n);
    }
    size_ += done;
  }

  std::filesystem::path numbered(size_t n) const {
    return file_.string() + "." + std::to_string(n);
  }

  // daemon.log.(kept-1) -> daemon.log.kept, ..., daemon.log -> daemon.log.1,
  // then a fresh daemon.log. When the live file cannot be moved or reopened
  // the writer goes on appending to it (no line is lost) and tries again
  // once another bound's worth has been written.
  void rotate() {
    if (rotate_files()) {
      size_ = 0;
      limit_ = rotation_.max_file_bytes;
    } else {
      limit_ = size_ + rotation_.max_file_bytes;
    }
  }

  bool rotate_files() {
    if (rotation_.kept == 0) return ::ftruncate(fd_, 0) == 0;
    std::error_code ec;
    std::filesystem::remove(numbered(rotation_.kept), ec);
    for (size_t n = rotation_.kept; n > 1; --n) {
      std::filesystem::rename(numbered(n - 1), numbered(n), ec);  // a missing one is a gap, no more
    }
    std::filesystem::rename(file_, numbered(1), ec);
    if (ec) return false;
    const int fresh = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fresh < 0) {
      std::filesystem::rename(numbered(1), file_, ec);  // keep writing under the live name
      return false;
    }
    ::close(fd_);
    fd_ = fresh;
    return true;
  }

  const std::filesystem::path file_;
  int fd_;
  const LogRotation rotation_;
  uint64_t size_;  // of the live file, as this writer knows it
  uint64_t limit_ = rotation_.max_file_bytes;  // the size that starts a rotation
  std::mutex qm_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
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
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    std::fprintf(stderr,
                 "Warning: cannot write to %s/daemon.log (wrong ownership?) \xE2\x80\x94 logging "
                 "to stderr only.\nFix with: sudo chown -R $(stat -c '%%U' /var/lib/morvane) "
                 "/var/log/morvane/\n",
                 dir.c_str());
  } else {
    auto sink = std::make_shared<QueuedFileSink>(file, fd, rotation);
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
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    if (!line.empty()) sink->log(spdlog::details::log_msg(kTargetDaemon, level, line));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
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
