// The mount program's way to the daemon: one blocking HTTP request per
// operation, the bearer token from the node's api_token file.
#pragma once

#include <chrono>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/api/records.h"
#include "core/env/layout.h"
#include "core/http/http_client.h"
#include "mount/daemon_api.h"

namespace morvane::mount {

inline constexpr std::string_view kDefaultApiUrl = "http://127.0.0.1:7475";

class DaemonClient : public DaemonApi {
 public:
  // Reads the token once (a missing or unreadable file gives none). Throws
  // "Building Authorization header" for a token holding a control character,
  // "Building HTTP client" over the HTTP client's error.
  // `timeout` bounds each request (300 s: a pull of a large file may take
  // that long).
  DaemonClient(std::string_view api_url, const core::env::NodeLayout& layout,
               std::chrono::seconds timeout = std::chrono::seconds(300));

  // True for a 2xx answer to GET /status; false otherwise, also without one.
  bool daemon_reachable();
  // True when a connection to the API address is refused: no daemon runs
  // there any more.
  bool daemon_gone();
  core::api::NodeStatus request_status();
  // From now on every request names this run of the daemon: a daemon
  // started since refuses it (412), so this program never clears another
  // run's session key or stores into it. An empty id (an older daemon)
  // binds nothing.
  void bind_to_instance(const std::string& instance_id);
  const std::string& bound_instance() const { return instance_id_; }
  // Asked when the daemon answers that it is another run: true lets this
  // client bind itself to the new run and send the request again (the
  // daemon was restarted under a mount that still serves), false refuses.
  void set_rebind_check(std::function<bool()> still_serving) { still_serving_ = std::move(still_serving); }
  // The daemon refused a request because it is not the run this client was
  // bound to.
  static bool is_other_instance(const std::exception& e);
  void request_set_session_key(const core::Key& key, const std::string& verifier_hex);
  void request_clear_session_key();

  core::api::QuotaInfo request_quota() override;
  core::api::FileAttr request_attr(const std::string& path) override;
  std::vector<core::api::FileEntry> request_list_files(const std::string& dir) override;
  void request_pull(const std::string& virtual_path, const std::string& dest_path) override;
  core::api::HeldFileAttr request_hold(const std::string& path) override;
  void request_pull_held(const std::string& virtual_path, const std::string& hold,
                         const std::string& dest_path) override;
  void request_release(const std::string& hold) override;
  void request_release_all(const std::vector<std::string>& holds) override;
  void request_create_dir(const std::string& virtual_path) override;
  void request_queue_file(const std::string& local_path, const std::string& virtual_path) override;
  std::string request_patch_chunk(const std::string& virtual_path, uint64_t chunk_index, core::ByteView bytes,
                                  const std::string& base_hash) override;
  void request_rename(const std::string& old_path, const std::string& new_path) override;
  void request_delete_file(const std::string& path) override;

 private:
  // Sends; a request that cannot complete fails with `context` over the HTTP
  // client's error.
  core::HttpResponse send(std::string_view context, std::string_view method, const std::string& route,
                          const std::string* json_body);
  // As send, and a status outside 2xx fails with `status_context`, a space
  // and the status text (": " joins them in the texts below).
  core::HttpResponse call(std::string_view context, std::string_view method, const std::string& route,
                          const std::string* json_body, const std::string& status_context);

  std::string base_url_;
  std::unique_ptr<core::HttpClient> http_;
  std::vector<core::Header> instance_header_;
  std::string instance_id_;
  std::function<bool()> still_serving_;
};

}  // namespace morvane::mount
