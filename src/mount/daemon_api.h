// The daemon routes the filesystem calls, behind an interface: the real
// client (daemon_client.h) speaks HTTP, tests hand the filesystem a fake.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/api/records.h"
#include "core/bytes.h"
#include "core/error.h"
#include "mount/held_file.h"

namespace morvane::mount {

// A reply outside 200-299. The status lets callers tell a path the daemon
// does not know (404) from a failure.
class StatusError : public core::Error {
 public:
  StatusError(std::string message, long status) : Error(std::move(message)), status_(status) {}
  long status() const { return status_; }

 private:
  long status_;
};

// True when the error (or the status error nested anywhere in it) is the
// daemon's 404.
bool is_not_found(const std::exception& e);

// One blocking request per call; every failure is thrown (StatusError for a
// refusal, the request's context over the transport error otherwise).
class DaemonApi {
 public:
  virtual ~DaemonApi() = default;

  virtual core::api::QuotaInfo request_quota() = 0;
  virtual core::api::FileAttr request_attr(const std::string& path) = 0;
  virtual std::vector<core::api::FileEntry> request_list_files(const std::string& dir) = 0;
  // The daemon writes the whole file to `dest_path` (a /tmp/morvane_ name).
  virtual void request_pull(const std::string& virtual_path, const std::string& dest_path) = 0;
  // The file's attributes, as request_attr gives them, and a hold on its
  // version (empty when the daemon took none): request_pull_held reads that
  // version whatever the name holds by then.
  virtual core::api::HeldFileAttr request_hold(const std::string& path) = 0;
  // Writes the held version to `dest_path` and spends the hold; the daemon's
  // 404 when it does not know the hold (spent, expired, or restarted).
  virtual void request_pull_held(const std::string& virtual_path, const std::string& hold,
                                 const std::string& dest_path) = 0;
  virtual void request_release(const std::string& hold) = 0;
  // Lets up to core::api::kMaxReleasedAtOnce holds go in one request; those
  // the daemon does not know are passed over.
  virtual void request_release_all(const std::vector<std::string>& holds) = 0;
  virtual void request_create_dir(const std::string& virtual_path) = 0;
  // After a success the file at `local_path` is the daemon's.
  virtual void request_queue_file(const std::string& local_path, const std::string& virtual_path) = 0;
  // Replaces chunk `chunk_index` of the stored file, only while the file's
  // content hash is `base_hash` (the daemon answers 409 otherwise). Answers
  // the file's new content hash; empty from a daemon that does not tell it.
  virtual std::string request_patch_chunk(const std::string& virtual_path, uint64_t chunk_index,
                                          core::ByteView bytes, const std::string& base_hash) = 0;
  virtual void request_rename(const std::string& old_path, const std::string& new_path) = 0;
  virtual void request_delete_file(const std::string& path) = 0;
};

// "/tmp/morvane_{prefix}" followed by 16 lowercase hex digits of a fresh
// random number.
std::string random_transfer_name(std::string_view prefix);

// Creates a transfer file owner-only (0600) and writes the bytes. The name is
// fresh, so an existing file or link of that name is refused, never written
// through. Throws std::system_error.
void write_private_file(const std::string& path, core::ByteView bytes);

// Pulls the file into a new "/tmp/morvane_pull_" name and takes it
// (HeldFile::take). Errors: the pull's, or "Reading pulled file" over the
// system's.
HeldFile pull_to_temp_and_read(DaemonApi& api, const std::string& virtual_path, uint64_t max_bytes);

}  // namespace morvane::mount
