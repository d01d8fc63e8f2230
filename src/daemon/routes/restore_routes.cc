#include "daemon/routes/restore_routes.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <system_error>

#include "core/api/records.h"
#include "core/db/manifest.h"
#include "daemon/api/extract.h"
#include "daemon/api/validation.h"
#include "daemon/logging/logging.h"
#include "daemon/maintenance/manifest_restore.h"
#include "daemon/maintenance/replication.h"

namespace morvane::daemon {

namespace {

// The upload as it arrives: a new owner-only file beside the manifest, removed
// again unless the swap took it over.
class UploadFile {
 public:
  UploadFile(core::env::Env& env, std::filesystem::path path)
      : env_(env), path_(std::move(path)), file_(env.open(path_, core::env::OpenOptions::create_new(0600))) {}
  ~UploadFile() {
    if (!handed_over_) {
      try {
        env_.remove(path_);
      } catch (const std::exception&) {
        // dropped: a leftover upload holds nothing the node needs
      }
    }
  }
  UploadFile(const UploadFile&) = delete;
  UploadFile& operator=(const UploadFile&) = delete;

  void write(std::string_view piece) {
    file_->write_all(std::span(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()));
  }
  void finish() {
    file_->sync();
    file_->close();
  }
  const std::filesystem::path& path() const { return path_; }
  void handed_over() { handed_over_ = true; }

 private:
  core::env::Env& env_;
  std::filesystem::path path_;
  std::unique_ptr<core::env::File> file_;
  bool handed_over_ = false;
};

}  // namespace

awaitable<api::Response> handle_restore_manifest(const routes::Deps& deps, api::Request& req) {
  // A manifest of many files is far larger than any other body: it goes to a
  // file as it arrives, and only the piece in hand is held.
  const auto manifest_path = deps.layout.manifest_db_path();
  std::optional<UploadFile> upload;
  try {
    upload.emplace(deps.env, maintenance::restore_upload_path(deps.env, manifest_path));
  } catch (const std::system_error& e) {
    throw api::ApiFailure(500, fmt::format("Writing temp manifest: {}", e.code().message()));
  }
  uint64_t size = 0;
  try {
    size = co_await req.stream_body(kRestoreBodyLimit, [&upload](std::string_view piece) { upload->write(piece); });
    if (size > 0) upload->finish();
  } catch (const std::system_error& e) {
    throw api::ApiFailure(500, fmt::format("Writing temp manifest: {}", e.code().message()));
  }
  if (size == 0) throw api::bad_request("Empty manifest body");

  // The whole swap runs as one job of the manifest's executor: every other
  // user of the manifest waits for it, and restores follow one another.
  upload->handed_over();
  std::optional<maintenance::RestoredCopy> copy;
  auto swap = [&deps, &copy, manifest_path, file = upload->path()](core::Manifest& current) {
    auto install = [&deps, &copy](std::shared_ptr<core::Manifest> m) {
      try {
        copy = maintenance::installed_copy(*m);
      } catch (const std::exception&) {
        copy.reset();  // the peers holding it are then counted only once sent a copy
      }
      deps.databases.install_manifest(std::move(m));
    };
    return maintenance::restore_manifest_file(deps.env, manifest_path, deps.identity.manifest_key, current, file,
                                              install);
  };
  auto swapping = deps.databases.with_manifest(std::move(swap));
  const auto outcome = co_await std::move(swapping);
  if (!outcome.ok()) throw api::ApiFailure(outcome.status, outcome.text);

  // Pruning waits until the peers' snapshots are known to be no newer.
  const core::SnapshotInfo info = outcome.info.value_or(core::SnapshotInfo{});
  // A failed swap reinstalls the old file: that is no restored copy.
  deps.sync.replication.restored({info.generation, info.created_at}, copy);
  deps.sync_notify.notify_one();
  logger(kTargetApi)->info("Manifest hot-restored via /admin/restore");
  nlohmann::ordered_json answer;
  answer["status"] = "restored";
  answer["files"] = outcome.files;
  answer["snapshot_time"] = info.created_at;  // 0: the snapshot did not say
  co_return api::Response::json(answer);
}

}  // namespace morvane::daemon
