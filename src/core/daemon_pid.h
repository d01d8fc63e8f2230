// The daemon's pid file. The running daemon holds an exclusive lock on it
// for its whole life and removes it at exit, so the file names a live
// daemon of this node exactly while the lock is held. The client finds its
// node's daemon through it, and never by a program name.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace morvane::core {

inline constexpr const char* kDaemonProgramName = "morvane-daemon";

// Held by the daemon: created (owner-only), locked and filled with the pid;
// removed and unlocked by release() or the destructor.
class DaemonPidFile {
 public:
  // Throws core::Error "morvane-daemon already runs for this node (PID {})"
  // when another live process holds the lock, or one with context
  // "Writing {}" when the file cannot be made.
  static DaemonPidFile acquire(const std::filesystem::path& file);
  DaemonPidFile(DaemonPidFile&& other) noexcept;
  DaemonPidFile& operator=(DaemonPidFile&&) = delete;
  ~DaemonPidFile();
  void release();

 private:
  DaemonPidFile(std::filesystem::path file, int fd) : file_(std::move(file)), fd_(fd) {}
  std::filesystem::path file_;
  int fd_ = -1;
};

// A live daemon of this node, held by a process descriptor so that a pid
// reused after it ended is never signalled.
class NodeDaemon {
 public:
  NodeDaemon(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  NodeDaemon(NodeDaemon&& other) noexcept;
  NodeDaemon& operator=(NodeDaemon&&) = delete;
  ~NodeDaemon();

  pid_t pid() const { return pid_; }
  // False when the process has ended meanwhile.
  bool signal(int sig) const;
  // True once the process has ended; waits at most `limit`.
  bool wait_exit(std::chrono::milliseconds limit) const;

 private:
  pid_t pid_;
  int pidfd_;
};

// A descriptor of the process (for NodeDaemon), or -1 when it is gone.
int open_process_fd(pid_t pid);

// The daemon named by the pid file, when all of these hold: a process holds
// the file's lock, the file names its pid, that process runs a program
// called `program` and holds this very file open. Anything else (no file, a
// stale file, a pid reused by another program) is nothing.
std::optional<NodeDaemon> find_node_daemon(const std::filesystem::path& file,
                                           const std::string& program = kDaemonProgramName);

}  // namespace morvane::core
