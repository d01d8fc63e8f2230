#include "core/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/pattern_formatter.h>

#include <cerrno>
#include <string_view>
#include <system_error>

namespace morvane::core {

void log_lines(spdlog::sinks::sink& sink, std::string_view target, spdlog::level::level_enum level,
               std::string_view text) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    if (!line.empty()) sink.log(spdlog::details::log_msg(target, level, line));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

namespace {

constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v";

// Upper-case level names padded to five columns.
class LevelFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    static constexpr std::string_view names[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR", "ERROR", "  OFF"};
    auto name = names[static_cast<int>(msg.level)];
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

int open_log(const std::filesystem::path& file, mode_t mode) {
  return ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
}

}  // namespace

std::unique_ptr<spdlog::formatter> make_log_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  f->add_flag<LevelFlag>('*').set_pattern(kPattern);
  return f;
}

RotatingLogFile::RotatingLogFile(std::filesystem::path file, LogRotation rotation, mode_t mode)
    : file_(std::move(file)), rotation_(rotation), mode_(mode), limit_(rotation.max_file_bytes) {
  fd_ = open_log(file_, mode_);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), file_.string());
  struct stat st {};
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

RotatingLogFile::~RotatingLogFile() {
  if (fd_ >= 0) ::close(fd_);
}

void RotatingLogFile::write(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    if (size_ + out.size() + l.size() > limit_ && size_ + out.size() > 0) {
      append(out);
      out.clear();
      rotate();
    }
    out += l;
  }
  append(out);
}

bool RotatingLogFile::is_open_on(int fd) const {
  struct stat mine {}, theirs {};
  return ::fstat(fd_, &mine) == 0 && ::fstat(fd, &theirs) == 0 && mine.st_dev == theirs.st_dev &&
         mine.st_ino == theirs.st_ino;
}

void RotatingLogFile::append(const std::string& out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::write(fd_, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a failing disk loses these lines, as a full queue would
    done += static_cast<size_t>(n);
  }
  size_ += done;
  wrote_ = wrote_ || done > 0;
}

std::filesystem::path RotatingLogFile::numbered(size_t n) const {
  return file_.string() + "." + std::to_string(n);
}

// When the live file cannot be moved or reopened the writer goes on
// appending to it (no line is lost) and tries again once another bound's
// worth has been written.
void RotatingLogFile::rotate() {
  if (rotate_files()) {
    size_ = 0;
    limit_ = rotation_.max_file_bytes;
    for (const int fd : followers_) ::dup2(fd_, fd);
  } else {
    limit_ = size_ + rotation_.max_file_bytes;
  }
}

// <name>.(kept-1) -> <name>.kept, ..., <name> -> <name>.1, then a fresh <name>.
bool RotatingLogFile::rotate_files() {
  std::error_code ec;
  // An earlier run's file over the bound holds none of this run's lines:
  // it goes the usual way.
  if (rotation_.keep_first && !first_kept_ && wrote_) {
    const std::filesystem::path first = file_.string() + ".first";
    std::filesystem::rename(file_, first, ec);
    if (ec) return false;
    const int fresh = open_log(file_, mode_);
    if (fresh < 0) {
      std::filesystem::rename(first, file_, ec);  // keep writing under the live name
      return false;
    }
    ::close(fd_);
    fd_ = fresh;
    first_kept_ = true;
    return true;
  }
  if (rotation_.kept == 0) return ::ftruncate(fd_, 0) == 0;
  std::filesystem::remove(numbered(rotation_.kept), ec);
  for (size_t n = rotation_.kept; n > 1; --n) {
    std::filesystem::rename(numbered(n - 1), numbered(n), ec);  // a missing one is a gap, no more
  }
  std::filesystem::rename(file_, numbered(1), ec);
  if (ec) return false;
  const int fresh = open_log(file_, mode_);
  if (fresh < 0) {
    std::filesystem::rename(numbered(1), file_, ec);  // keep writing under the live name
    return false;
  }
  ::close(fd_);
  fd_ = fresh;
  return true;
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t buf;
  formatter_->format(msg, buf);
  file_->write({std::string(buf.data(), buf.size())});
}

}  // namespace morvane::core
