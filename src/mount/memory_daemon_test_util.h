// A daemon that keeps files in memory (the filesystem tests' FakeApi) and
// answers the routes the mount program uses over real HTTP as the daemon's
// routes do, so the built mount program can be mounted against it. Changes
// made "elsewhere" (a push from the client, a removal through the API, the
// sync pass storing queued files) go through `with_store`.
#pragma once

#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>

#include "core/api/json_record.h"
#include "core/api/query.h"
#include "core/api/records.h"
#include "mount/test_support.h"
#include "testing/fake_daemon.h"

namespace morvane::mount::testing {

inline std::string query_value(const std::string& target, const std::string& key) {
  const auto q = target.find('?');
  if (q == std::string::npos) return "";
  for (const auto& [k, v] : core::api::parse_query_pairs(target.substr(q + 1)))
    if (k == key) return v;
  return "";
}

class MemoryDaemon {
 public:
  using FakeDaemon = morvane::testing::FakeDaemon;
  using Reply = FakeDaemon::Reply;

  MemoryDaemon() {
    d.fallback([this](const FakeDaemon::Request& r) { return answer(r); });
  }
  std::string url() const { return d.url(); }

  // Runs `f` on the stored state, with the routes held off meanwhile.
  template <class F>
  auto with_store(F f) {
    std::lock_guard lock(mu_);
    return f(static_cast<FakeApi&>(api_));
  }

  // The run of the daemon /status names. A restart on the same address
  // gives a new one, and the daemon then refuses (412) every request that
  // names another run, as its router does.
  void restart_as(const std::string& instance_id) {
    std::lock_guard lock(mu_);
    instance_id_ = instance_id;
  }
  // Requests refused because they named another run.
  size_t refused_other_run() {
    std::lock_guard lock(mu_);
    return refused_other_run_;
  }
  size_t session_key_clears() {
    std::lock_guard lock(mu_);
    return session_key_clears_;
  }

  FakeDaemon d;

 private:
  Reply answer(const FakeDaemon::Request& r) {
    std::lock_guard lock(mu_);
    const std::string path = r.path();
    if (auto named = r.headers.find(lower(core::api::kInstanceHeader));
        named != r.headers.end() && !instance_id_.empty() && named->second != instance_id_) {
      ++refused_other_run_;
      return {412, "text/plain", "This daemon was restarted since the caller connected to it: nothing was done"};
    }
    if (r.method == "GET" && path == "/status")
      return {200, "application/json",
              R"j({"version":"0.1.0 (build 256)","peer_id":"p","peers_count":0,"quota_used":0,)j"
              R"j("quota_total":0,"uptime_secs":1,"mountpoint":"","mounted":false,"argon2_salt_hex":"",)j"
              R"j("argon2_memory_kb":8,"argon2_iterations":1,"argon2_parallelism":1,"instance_id":")j" +
                  instance_id_ + "\"}"};
    if (r.method == "GET" && path == "/quota")
      return {200, "application/json", R"({"contributed_bytes":1048576,"used_bytes":4096,"available_bytes":1044480})"};
    if (r.method == "DELETE" && path == "/session/key") {
      ++session_key_clears_;
      return {204, "", ""};
    }
    if (r.method == "GET" && path == "/files/attr") {
      auto e = api_.request_attr_or_null(query_value(r.target, "path"));
      if (!e) return {404, "text/plain", "Not found"};
      return {200, "application/json", core::api::to_json_text(*e)};
    }
    return call(r, path);
  }
  static std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  }
  Reply call(const FakeDaemon::Request& r, const std::string& path) {
    try {
      if (r.method == "GET" && path == "/files")
        return {200, "application/json", core::api::to_json_text(api_.request_list_files(query_value(r.target, "dir")))};
      if (r.method == "GET" && path == "/files/pull") {
        if (const std::string hold = query_value(r.target, "hold"); !hold.empty())
          api_.request_pull_held(query_value(r.target, "virtual_path"), hold, query_value(r.target, "dest_path"));
        else
          api_.request_pull(query_value(r.target, "virtual_path"), query_value(r.target, "dest_path"));
        return {200, "text/plain", "Downloaded"};
      }
      if (r.method == "POST" && path == "/files/hold") {
        const auto body = core::api::read_json_record<core::api::HoldRequest>(r.body);
        return {200, "application/json", core::api::to_json_text(api_.request_hold(body.virtual_path))};
      }
      if (r.method == "POST" && path == "/files/release") {
        const auto body = core::api::read_json_record<core::api::ReleaseRequest>(r.body);
        if (body.holds.empty()) api_.request_release(body.hold);
        else api_.request_release_all(body.holds);
        return {200, "text/plain", "Released"};
      }
      if (r.method == "POST" && path == "/files/queue") {
        const auto body = core::api::read_json_record<core::api::PushRequest>(r.body);
        api_.request_queue_file(body.local_path, body.virtual_path);
        return {200, "text/plain", "Queued"};
      }
      if (r.method == "POST" && path == "/files/patch_chunk") {
        const auto body = core::api::read_json_record<core::api::PatchChunkRequest>(r.body);
        const core::Bytes bytes = read_transfer_file(body.local_path);
        std::remove(body.local_path.c_str());
        const std::string base = body.base_hash.value_or("");
        const std::string hash = api_.request_patch_chunk(body.virtual_path, body.chunk_index, bytes, base);
        return {200, "text/plain", base.empty() ? std::string("ok") : hash};
      }
      if (r.method == "POST" && path == "/files/rename") {
        const auto body = core::api::read_json_record<core::api::RenameFileRequest>(r.body);
        api_.request_rename(body.old_path, body.new_path);
        return {200, "text/plain", "Renamed"};
      }
      if (r.method == "POST" && path == "/dirs/create") {
        api_.request_create_dir(core::api::read_json_record<core::api::CreateDirRequest>(r.body).virtual_path);
        return {200, "text/plain", "Directory created"};
      }
      if (r.method == "DELETE" && path.starts_with("/files/")) {
        api_.request_delete_file(core::api::percent_decode(path.substr(7), false));
        return {200, "application/json", "[]"};
      }
    } catch (const StatusError& e) {
      return {static_cast<int>(e.status()), "text/plain", e.what()};
    } catch (const std::exception& e) {
      return {500, "text/plain", e.what()};  // as the daemon answers what a route lets escape
    }
    return {404, "text/plain", "no route"};
  }

  // The in-memory store of the filesystem's own tests, reached over HTTP.
  struct Store : FakeApi {
    std::optional<core::api::FileAttr> request_attr_or_null(const std::string& path) {
      try {
        return request_attr(path);
      } catch (const StatusError&) {
        return std::nullopt;
      }
    }
  };
  std::mutex mu_;
  Store api_;
  std::string instance_id_ = "0000000000000000000000000000000a";
  size_t refused_other_run_ = 0;
  size_t session_key_clears_ = 0;
};

}  // namespace morvane::mount::testing
