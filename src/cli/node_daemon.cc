#include "cli/node_daemon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <toml++/toml.h>

#include "core/mount_table.h"
#include "core/paths.h"
#include "core/text_file.h"

namespace morvane::cli {
namespace {

constexpr size_t kMaxConfigFile = 1024 * 1024;

std::optional<toml::table> read_toml(const std::filesystem::path& file) {
  try {
    const std::string text = core::read_file_limited(file, kMaxConfigFile);
    if (!core::is_valid_utf8(text)) return std::nullopt;
    return toml::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;  // missing or unreadable: the caller's default
  }
}

}  // namespace

std::optional<std::string> node_mountpoint(const core::env::NodeLayout& layout) {
  const auto config = read_toml(layout.config_path());
  if (!config) return std::nullopt;
  if (auto mp = (*config)["mount"]["mountpoint"].value_exact<std::string>(); mp && !mp->empty())
    return *mp;
  return std::string(kNodeDefaultMountpoint);
}

bool own_mount_present(const std::string& mountpoint, const std::filesystem::path& table) {
  const auto entries = core::read_mount_table(table);
  if (!entries) return false;
  const core::MountEntry* entry = core::find_mount(*entries, mountpoint);
  // The mount program names its filesystem "morvane".
  return entry != nullptr && entry->type.starts_with("fuse") && entry->source == "morvane";
}

std::optional<core::NodeDaemon> find_own_daemon(const core::env::NodeLayout& layout) {
  return core::find_node_daemon(layout.daemon_pid_path());
}

StopResult stop_node_daemon(const core::env::NodeLayout& layout,
                            const std::function<std::optional<int>()>& post_shutdown,
                            std::chrono::milliseconds wait) {
  const auto daemon = find_own_daemon(layout);
  StopResult result;
  if (daemon) result.pid = daemon->pid();
  const std::optional<int> status = post_shutdown();
  if (status && (*status < 200 || *status > 299)) {
    result.kind = StopResult::Kind::Refused;
    result.status = *status;
    return result;
  }
  if (!daemon) {
    // Answered without a pid file (a daemon of an older build): it was asked.
    result.kind = status ? StopResult::Kind::Stopped : StopResult::Kind::NotRunning;
    return result;
  }
  // Not reachable over its API (hung, or listening elsewhere): the signal
  // goes to this node's daemon only.
  if (!status && !daemon->signal(SIGTERM)) {
    result.kind = StopResult::Kind::Stopped;  // it ended meanwhile
    return result;
  }
  result.kind = daemon->wait_exit(wait) ? StopResult::Kind::Stopped : StopResult::Kind::StillRunning;
  return result;
}

uint64_t file_size_or_zero(const std::filesystem::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

std::vector<std::string> tail_lines(const std::filesystem::path& file, uint64_t offset,
                                    size_t max_lines) {
  constexpr uint64_t kMaxRead = 64 * 1024;
  std::vector<std::string> lines;
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return lines;
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    uint64_t start = size > offset ? offset : size;
    if (size - start > kMaxRead) start = size - kMaxRead;
    text.resize(size - start);
    const ssize_t n = ::pread(fd, text.data(), text.size(), static_cast<off_t>(start));
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  ::close(fd);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!core::trim_whitespace(line).empty()) lines.push_back(std::move(line));
    pos = nl + 1;
  }
  if (lines.size() > max_lines) lines.erase(lines.begin(), lines.end() - static_cast<long>(max_lines));
  return lines;
}

}  // namespace morvane::cli
