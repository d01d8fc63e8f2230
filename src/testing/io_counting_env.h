// An Env that counts the bytes written and read through it, per folder, for
// tests and benchmarks that judge what a step costs the disk (independent
// of timing).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/env/env.h"

namespace morvane::testing {

// Forwards each call to a base Env and wraps every file it opens, so that finished reads and
// writes add their byte counts to per-path totals. Totals are keyed by the path text given to
// open(), so bytes written before a rename stay under the old name. One mutex guards the totals
// and the set of atime reads, which lets files on several threads report at once. The base must
// outlive this object, and this object must outlive the files it hands out, since both are held by
// reference.
class IoCountingEnv final : public core::env::Env {
 public:
  explicit IoCountingEnv(core::env::Env& base) : base_(base) {}

  // Bytes written (read) so far to files whose path begins with `dir`.
  uint64_t written_under(const std::filesystem::path& dir) const { return under(written_, dir); }
  uint64_t read_under(const std::filesystem::path& dir) const { return under(read_, dir); }
  // The same per file, for a failure's message.
  std::map<std::string, uint64_t> written_files() const {
    // The copy is made before the guard unlocks, so the caller gets a consistent snapshot.
    std::lock_guard g(m_);
    return written_;
  }

  // Files under `dir` opened for reading without O_NOATIME so far.
  std::vector<std::string> read_with_atime_under(const std::filesystem::path& dir) const {
    std::lock_guard g(m_);
    std::vector<std::string> out;
    for (const auto& name : atime_reads_) {
      // rfind from position 0 can match only at the start, so this is a prefix test.
      if (name.rfind(dir.string(), 0) == 0) out.push_back(name);
    }
    return out;
  }

  std::unique_ptr<core::env::File> open(const core::env::path& p, const core::env::OpenOptions& o) override {
    // Noted before the base opens the file, so the path is listed even if that open throws. The
    // set keeps one entry however often a path is opened.
    if (o.access == core::env::OpenOptions::Access::Read && !o.no_atime) {
      std::lock_guard g(m_);
      atime_reads_.insert(p.string());
    }
    return std::make_unique<Counted>(*this, p.string(), base_.open(p, o));
  }
  void rename(const core::env::path& from, const core::env::path& to) override { base_.rename(from, to); }
  bool remove(const core::env::path& p) override { return base_.remove(p); }
  bool create_dir(const core::env::path& p, mode_t mode) override { return base_.create_dir(p, mode); }
  void sync_dir(const core::env::path& dir) override { base_.sync_dir(dir); }
  std::unique_ptr<core::env::SyncGroup> begin_sync_group(const core::env::path& within) override {
    return base_.begin_sync_group(within);
  }
  std::vector<std::string> list_dir(const core::env::path& dir) override { return base_.list_dir(dir); }
  std::optional<core::env::FileInfo> stat(const core::env::path& p, bool follow_links) override {
    return base_.stat(p, follow_links);
  }
  void chmod(const core::env::path& p, mode_t mode) override { base_.chmod(p, mode); }
  void random_bytes(std::span<uint8_t> out) override { base_.random_bytes(out); }
  std::chrono::system_clock::time_point now() override { return base_.now(); }
  pid_t spawn(const core::env::SpawnOptions& options) override { return base_.spawn(options); }

 private:
  class Counted final : public core::env::File {
   public:
    Counted(IoCountingEnv& env, std::string name, std::unique_ptr<core::env::File> f)
        : env_(env), name_(std::move(name)), f_(std::move(f)) {}
    using core::env::File::write_all;
    // count_read hands the byte count back, so a short read reaches the caller unchanged.
    size_t read(std::span<uint8_t> buf) override { return env_.count_read(name_, f_->read(buf)); }
    size_t read_at(uint64_t offset, std::span<uint8_t> buf) override {
      return env_.count_read(name_, f_->read_at(offset, buf));
    }
    void write_all(std::span<const uint8_t> data) override {
      // The write comes first: if it throws, nothing is counted.
      f_->write_all(data);
      env_.count(name_, data.size());
    }
    void write_at(uint64_t offset, std::span<const uint8_t> data) override {
      f_->write_at(offset, data);
      env_.count(name_, data.size());
    }
    void truncate(uint64_t size) override { f_->truncate(size); }
    uint64_t size() override { return f_->size(); }
    std::optional<uint64_t> size_at_open() const override { return f_->size_at_open(); }
    void sync() override { f_->sync(); }
    void chmod(mode_t mode) override { f_->chmod(mode); }
    void close() override { f_->close(); }
    // Bytes moved directly through this descriptor bypass the counters.
    int fd() const override { return f_->fd(); }

   private:
    IoCountingEnv& env_;
    std::string name_;
    std::unique_ptr<core::env::File> f_;
  };

  void count(const std::string& name, uint64_t bytes) {
    std::lock_guard g(m_);
    written_[name] += bytes;
  }
  size_t count_read(const std::string& name, size_t bytes) {
    std::lock_guard g(m_);
    read_[name] += bytes;
    return bytes;
  }
  // Takes the lock itself, so callers must not hold m_: a std::mutex cannot be locked twice by one
  // thread.
  uint64_t under(const std::map<std::string, uint64_t>& counts, const std::filesystem::path& dir) const {
    const std::string prefix = dir.string();
    std::lock_guard g(m_);
    uint64_t total = 0;
    for (const auto& [file, bytes] : counts) {
      // Plain text comparison: "/n/data" takes in "/n/data/x" and "/n/data2/x" alike, while
      // "/n/data/" takes in only the first.
      if (file.compare(0, prefix.size(), prefix) == 0) total += bytes;
    }
    return total;
  }

  core::env::Env& base_;
  // Mutable so that the const queries can lock it.
  mutable std::mutex m_;
  std::map<std::string, uint64_t> written_;
  std::map<std::string, uint64_t> read_;
  std::set<std::string> atime_reads_;
};

}  // namespace morvane::testing
