/*
 * Keeps one process-wide registry of named loggers that all write through a single shared fan-out
 * sink. Start-up builds the terminal and file sinks first, then swaps them into that sink under
 * the registry's mutex, so loggers handed out earlier follow the change. Loggers are made on first
 * request and take their level from the current filter. File-only text bypasses the loggers and
 * goes straight to the file sink.
 */
#include "mount/log.h"

#include <unistd.h>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/log_filter.h"

namespace morvane::mount {
namespace {

// Every logger writes to one fan-out sink; init_logging fills its list.
struct Registry {
  // Guards the filter, the logger map and file_only; the fan-out sink has its own lock.
  std::mutex m;
  // Starts with standard error, so a logger used before init_logging still has an output.
  std::shared_ptr<spdlog::sinks::dist_sink_mt> outputs = std::make_shared<spdlog::sinks::dist_sink_mt>(
      std::vector<spdlog::sink_ptr>{std::make_shared<spdlog::sinks::stderr_color_sink_mt>()});
  core::LogFilter filter;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  // mount.log, when it is not standard error itself.
  std::shared_ptr<core::RotatingFileSink> file_only;
};

Registry& registry() {
  static auto* r = new Registry;  // loggers outlive static destruction
  return *r;
}

}  // namespace

std::filesystem::path mount_log_path(const core::env::NodeLayout& layout) {
  return layout.logs_dir() / "mount.log";
}

void init_logging(const core::env::NodeLayout& layout, core::LogRotation rotation) {
  core::LogFilter filter;
  if (const char* env = std::getenv("SPDLOG_LEVEL")) {
    // A value that does not parse leaves the default filter in place.
    if (auto parsed = core::parse_log_filter(env)) filter = std::move(*parsed);
  }
  const char* no_color = std::getenv("NO_COLOR");
  auto terminal = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(
      no_color != nullptr && *no_color != '\0' ? spdlog::color_mode::never : spdlog::color_mode::always);

  const auto path = mount_log_path(layout);
  std::unique_ptr<core::RotatingLogFile> file;
  std::optional<std::string> file_problem;
  try {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);  // a failure shows in the open
    // The log names the owner's files: for the owner only.
    file = std::make_unique<core::RotatingLogFile>(path, rotation, 0600);
  } catch (const std::system_error& e) {
    file_problem = e.code().message();
  }

  std::vector<spdlog::sink_ptr> sinks;
  std::shared_ptr<core::RotatingFileSink> file_only;
  if (file) {
    // Asked before `file` is moved into the sink below.
    const bool stderr_is_log = file->is_open_on(STDERR_FILENO);
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
      if (file->is_open_on(fd)) file->follow_with(fd);
    }
    auto sink = std::make_shared<core::RotatingFileSink>(std::move(file));
    sink->set_formatter(core::make_log_formatter());
    sinks.push_back(sink);
    if (!stderr_is_log) {
      sinks.push_back(terminal);
      file_only = sink;
    }
  } else {
    sinks.push_back(terminal);
  }

  auto& r = registry();
  {
    std::lock_guard g(r.m);
    r.outputs->set_sinks(std::move(sinks));
    r.filter = std::move(filter);
    r.file_only = std::move(file_only);
    // A logger keeps the level set at its creation, so existing ones need the new filter applied.
    for (auto& [name, l] : r.loggers) l->set_level(r.filter.level_for(name));
  }
  // Runs after the lock is released, because log() takes the same non-recursive mutex.
  if (file_problem)
    log(kTargetMount).warn("Cannot write {}: {} \u2014 logging to standard error only", path.string(),
                           *file_problem);
}

void reset_logging() {
  auto& r = registry();
  std::lock_guard g(r.m);
  // The filter and the loggers' levels stay as they were.
  r.outputs->set_sinks({std::make_shared<spdlog::sinks::stderr_color_sink_mt>()});
  r.file_only.reset();
}

spdlog::logger& log(std::string_view target) {
  auto& r = registry();
  std::lock_guard g(r.m);
  auto it = r.loggers.find(target);
  if (it == r.loggers.end()) {
    auto l = std::make_shared<spdlog::logger>(std::string(target), r.outputs);
    l->set_level(r.filter.level_for(target));
    it = r.loggers.emplace(std::string(target), std::move(l)).first;
  }
  // The reference stays valid after unlocking: entries are never erased and the registry is never
  // destroyed.
  return *it->second;
}

void log_to_file_only(spdlog::level::level_enum level, std::string_view text) {
  std::shared_ptr<core::RotatingFileSink> sink;
  {
    auto& r = registry();
    std::lock_guard g(r.m);
    // The copied pointer keeps the sink alive through a concurrent reset and lets the write happen
    // outside the lock.
    sink = r.file_only;
  }
  if (!sink) return;
  core::log_lines(*sink, kTargetMount, level, text);
}

}  // namespace morvane::mount
