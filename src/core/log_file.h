// A program's log file, bounded by rotation, and the layout of its lines.
// The daemon writes daemon.log through it, the mount program mount.log.
#pragma once

#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::core {

// How far a log file grows before it is rotated: the live file is renamed
// <name>.1, older ones move up one number, and the oldest beyond `kept` is
// dropped. The logs then take at most (kept + 1) files of about
// `max_file_bytes` each (a line is never split, so a file may pass the bound
// by the one line that starts it).
//
// With `keep_first`, the first rotation of a writer moves the live file to
// <name>.first instead (replacing the one of an earlier run), so the lines
// a run began with, and with them the first lines of a failure at start-up
// or soon after, outlast any amount of logging that follows; one more file
// then counts towards the bound.
struct LogRotation {
  uint64_t max_file_bytes = 16 * 1024 * 1024;
  size_t kept = 4;
  bool keep_first = false;
};

// Time stamp (UTC), level in five columns, target, message.
std::unique_ptr<spdlog::formatter> make_log_formatter();

// Each non-empty line of `text` as a message of its own to `sink`.
void log_lines(spdlog::sinks::sink& sink, std::string_view target, spdlog::level::level_enum level,
               std::string_view text);

// The live file of a log and its rotation. Not thread-safe: one writer.
class RotatingLogFile {
 public:
  // Opens `file` for appending, creating it with `mode` (less the umask);
  // never through a symbolic link. Throws std::system_error.
  RotatingLogFile(std::filesystem::path file, LogRotation rotation, mode_t mode = 0666);
  ~RotatingLogFile();
  RotatingLogFile(const RotatingLogFile&) = delete;
  RotatingLogFile& operator=(const RotatingLogFile&) = delete;

  // Appends whole lines (each with its line end): a line that would take
  // the file past the bound first rotates it.
  void write(const std::vector<std::string>& lines);

  // True when `fd` is open on the live file itself (a standard stream that
  // was pointed at it).
  bool is_open_on(int fd) const;
  // After each rotation `fd` is pointed at the fresh live file too, so a
  // standard stream that wrote into the log goes on doing so.
  void follow_with(int fd) { followers_.push_back(fd); }

  const std::filesystem::path& path() const { return file_; }

 private:
  void append(const std::string& out);
  std::filesystem::path numbered(size_t n) const;
  void rotate();
  bool rotate_files();

  const std::filesystem::path file_;
  const LogRotation rotation_;
  const mode_t mode_;
  int fd_ = -1;
  uint64_t size_ = 0;  // of the live file, as this writer knows it
  uint64_t limit_ = 0;  // the size that starts a rotation
  std::vector<int> followers_;
  bool first_kept_ = false;  // this writer has set its first file aside
  bool wrote_ = false;       // this writer has appended to the live file
};

// A log output that writes each line to a RotatingLogFile as it comes, on
// the caller's thread: a program that may be ended by a signal at any time
// keeps every line it logged.
class RotatingFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RotatingFileSink(std::unique_ptr<RotatingLogFile> file) : file_(std::move(file)) {}
  RotatingLogFile& file() { return *file_; }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::unique_ptr<RotatingLogFile> file_;
};

}  // namespace morvane::core
