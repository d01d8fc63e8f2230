/*
 * Turns the filesystem's calls into blocking HTTP requests to the daemon, and the replies into
 * records or exceptions. Requests other than the status probes go through call(), which lets
 * send() do the exchange, throws StatusError for a refusal and can repeat a request once after a
 * daemon restart; decode() then parses the body. The header set by bind_to_instance() is shared
 * state that send() adds to each request. File contents travel through files under /tmp, and the
 * requests carry just their paths.
 */
#include "mount/daemon_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>

#include "core/api/json_record.h"
#include "core/api/query.h"
#include "core/text_file.h"

namespace morvane::mount {
namespace {

using core::api::FileEntry;

// What a daemon answers a request bound to another run of it.
constexpr long kOtherInstanceStatus = 412;

// Tells whether text is unfit for a header value; tab is the one control character let through.
// The cast to unsigned keeps bytes of non-ASCII text legal: 0xC3 in a signed char is -61, which
// would otherwise count as below 0x20.
bool has_control_byte(std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c == 0x7F)) return true;
  }
  return false;
}

template <class T>
T decode(std::string_view context, const core::HttpResponse& response) {
  return core::with_context(context, [&] { return core::api::parse_json_value<T>(response.body); });
}

[[noreturn]] void throw_errno(int err) { throw std::system_error(err, std::generic_category()); }

}  // namespace

// Walks the chain of nested exceptions from the outside in, and the first StatusError met decides.
// rethrow_if_nested does nothing when no exception is nested, so the walk ends at the false below;
// a nested object that is not a std::exception ends it there too.
bool is_not_found(const std::exception& e) {
  if (const auto* s = dynamic_cast<const StatusError*>(&e)) return s->status() == 404;
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    return is_not_found(inner);
  } catch (...) {
  }
  return false;
}

std::string random_transfer_name(std::string_view prefix) {
  uint64_t n = 0;
  core::random_fill(reinterpret_cast<uint8_t*>(&n), sizeof n);
  // Zero padding keeps the length fixed: n = 255 gives 00000000000000ff.
  return fmt::format("/tmp/morvane_{}{:016x}", prefix, n);
}

void write_private_file(const std::string& path, core::ByteView bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw_errno(errno);
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  // write() may take fewer bytes than asked, so the loop goes on from where it stopped: of 10
  // bytes with 4 taken, the next call offers the 6 from offset 4. Empty input skips the loop and
  // leaves an empty file.
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno);
    }
    done += static_cast<size_t>(n);
  }
  // Disarmed before the explicit close, so the destructor cannot close the same number again after
  // another thread may have been given it. The explicit close is there because its error, unlike
  // one in the destructor, can be reported.
  closer.fd = -1;
  if (::close(fd) != 0) throw_errno(errno);
}

HeldFile pull_to_temp_and_read(DaemonApi& api, const std::string& virtual_path, uint64_t max_bytes) {
  const std::string dest = random_transfer_name("pull_");
  // Throws when the pull is refused, so the file is read only after the daemon has answered with
  // success.
  api.request_pull(virtual_path, dest);
  return core::with_context("Reading pulled file", [&] { return HeldFile::take(dest, max_bytes); });
}

DaemonClient::DaemonClient(std::string_view api_url, const core::env::NodeLayout& layout,
                           std::chrono::seconds timeout) {
  base_url_ = std::string(api_url);
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  std::string token = core::read_api_token(layout);
  // Zeroes the local token when the constructor is left, also by an exception. Declared after the
  // token, it is destroyed first, while the string still exists.
  struct Wipe {
    std::string& s;
    ~Wipe() { core::secure_zero(s); }
  } wipe{token};
  core::HttpClient::Options options;
  options.timeout = timeout;
  // An empty token is no error: the client is then built without an Authorization header. A token
  // with a control byte is refused, since a line break in it would end the header early.
  if (!token.empty()) {
    if (has_control_byte(token)) throw core::Error("Building Authorization header");
    options.default_headers.emplace_back("Authorization", "Bearer " + token);
  }
  http_ = core::with_context("Building HTTP client",
                             [&] { return std::make_unique<core::HttpClient>(std::move(options)); });
}

// Replaces any earlier binding. An empty id, or one that cannot stand in a header, leaves the
// client unbound: requests then carry no instance header, and call() treats a 412 like any other
// refusal. The old id is cleared before the argument is read, so the argument must not be
// instance_id_ itself.
void DaemonClient::bind_to_instance(const std::string& instance_id) {
  instance_header_.clear();
  instance_id_.clear();
  if (instance_id.empty() || has_control_byte(instance_id)) return;
  instance_id_ = instance_id;
  instance_header_.emplace_back(std::string(core::api::kInstanceHeader), instance_id);
}

// Same walk as is_not_found(), looking for the 412 that call() throws when the daemon is another
// run than the bound one.
bool DaemonClient::is_other_instance(const std::exception& e) {
  if (const auto* s = dynamic_cast<const StatusError*>(&e)) return s->status() == kOtherInstanceStatus;
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    return is_other_instance(inner);
  } catch (...) {
  }
  return false;
}

// Does one exchange and returns the reply whatever its status; judging the status is left to the
// caller. A null json_body sends neither a body nor a Content-Type. The headers are copied per
// request, so Content-Type does not pile up in instance_header_.
core::HttpResponse DaemonClient::send(std::string_view context, std::string_view method,
                                      const std::string& route, const std::string* json_body) {
  return core::with_context(context, [&] {
    const std::string url = base_url_ + route;
    std::vector<core::Header> headers = instance_header_;
    if (json_body == nullptr) return http_->send(method, url, headers, nullptr);
    const std::string_view body = *json_body;
    headers.emplace_back("Content-Type", "application/json");
    return http_->send(method, url, headers, &body);
  });
}

// The two texts serve different failures: `context` wraps an exception from the exchange itself,
// `status_context` begins the message of a refusal.
core::HttpResponse DaemonClient::call(std::string_view context, std::string_view method,
                                      const std::string& route, const std::string* json_body,
                                      const std::string& status_context) {
  core::HttpResponse response = send(context, method, route, json_body);
  // Example: bound to run A while run B answers. The first send gets 412, the unbound status
  // request tells B, the client binds to B and the second send carries B. This happens at most
  // once per call, and only if still_serving_ is set and returns true; otherwise the 412 goes to
  // the caller.
  if (!instance_header_.empty() && response.status == kOtherInstanceStatus && still_serving_ && still_serving_()) {
    // Restarted under a mount that still serves: the new run is this
    // mount's daemon now.
    instance_header_.clear();
    std::string now;
    try {
      now = request_status().instance_id;
    } catch (const std::exception&) {
      // dropped: the request below is refused again and says so
    }
    // A copy, because bind_to_instance() clears instance_id_ before reading its argument. Falling
    // back to the old id restores the binding when the new one could not be learned, so the
    // request is not repeated unbound.
    const std::string run = now.empty() ? instance_id_ : now;
    bind_to_instance(run);
    response = send(context, method, route, json_body);
  }
  if (!instance_header_.empty() && response.status == kOtherInstanceStatus)
    throw StatusError(fmt::format("{}: {} (the daemon at {} was restarted since this mount began; it is "
                                  "not the one this mount was started with)",
                                  status_context, core::status_text(response.status), base_url_),
                      response.status);
  if (!response.ok())
    throw StatusError(status_context + ": " + core::status_text(response.status), response.status);
  return response;
}

// True only for a success status. It asks without the instance header, so another run of the
// daemon counts as reachable too.
bool DaemonClient::daemon_reachable() {
  try {
    return http_->get(base_url_ + "/status").ok();
  } catch (const std::exception&) {
    return false;  // no answer at all: not reachable
  }
}

// Not the opposite of daemon_reachable(): only a refused connection counts as gone. A timeout or a
// 500 reply makes both functions return false.
bool DaemonClient::daemon_gone() {
  try {
    http_->get(base_url_ + "/status");
    return false;
  } catch (const core::HttpRefused&) {
    return true;
  } catch (const std::exception&) {
    return false;  // something answers there, or may: not gone
  }
}

core::api::NodeStatus DaemonClient::request_status() {
  // Uses send() rather than call(), because call() itself asks for the status while rebinding and
  // would otherwise re-enter its own restart handling.
  const auto response = send("GET /status", "GET", "/status", nullptr);
  return decode<core::api::NodeStatus>("Parsing /status response", response);
}

void DaemonClient::request_set_session_key(const core::Key& key, const std::string& verifier_hex) {
  core::api::SetSessionKeyBody body(core::to_hex(key), verifier_hex);
  std::string json = core::api::to_json_text(body);
  // The serialized body holds the key in hex, so it is zeroed on the way out, whether the call
  // returns or throws.
  struct Wipe {
    std::string& s;
    ~Wipe() { core::secure_zero(s); }
  } wipe{json};
  call("POST /session/key", "POST", "/session/key", &json, "set_session_key failed");
}

void DaemonClient::request_clear_session_key() {
  // Kept by the daemon until what this mount queued is stored: without the
  // key those files would stay on this machine alone.
  call("DELETE /session/key", "DELETE", "/session/key?when=stored", nullptr, "clear_session_key failed");
}

core::api::QuotaInfo DaemonClient::request_quota() {
  // The call is an argument of decode(), so a refusal throws before any parsing and the parser
  // sees only success bodies.
  return decode<core::api::QuotaInfo>("Parsing /quota response",
                                      call("GET /quota", "GET", "/quota", nullptr, "get_quota"));
}

core::api::FileAttr DaemonClient::request_attr(const std::string& path) {
  const auto response = call("GET /files/attr", "GET", "/files/attr?" + core::api::build_query({{"path", path}}),
                             nullptr, fmt::format("get_attr '{}'", path));
  return decode<core::api::FileAttr>("Parsing /files/attr response", response);
}

std::vector<FileEntry> DaemonClient::request_list_files(const std::string& dir) {
  const auto response = call("GET /files", "GET", "/files?" + core::api::build_query({{"dir", dir}}), nullptr,
                             fmt::format("list_files '{}'", dir));
  return decode<std::vector<FileEntry>>("Parsing /files response", response);
}

void DaemonClient::request_pull(const std::string& virtual_path, const std::string& dest_path) {
  // The reply's body is ignored: the content arrives in the file at dest_path, and a normal return
  // means the daemon reported success.
  call("GET /files/pull", "GET",
       "/files/pull?" + core::api::build_query({{"virtual_path", virtual_path}, {"dest_path", dest_path}}),
       nullptr, fmt::format("pull_file '{}'", virtual_path));
}

core::api::HeldFileAttr DaemonClient::request_hold(const std::string& path) {
  const std::string body = core::api::to_json_text(core::api::HoldRequest{path});
  const auto response = call("POST /files/hold", "POST", "/files/hold", &body, fmt::format("hold_file '{}'", path));
  return decode<core::api::HeldFileAttr>("Parsing /files/hold response", response);
}

void DaemonClient::request_pull_held(const std::string& virtual_path, const std::string& hold,
                                     const std::string& dest_path) {
  // Same route as request_pull(); the added hold parameter selects the held version. An unknown
  // hold surfaces as a StatusError that is_not_found() recognises.
  call("GET /files/pull", "GET",
       "/files/pull?" + core::api::build_query(
                            {{"virtual_path", virtual_path}, {"dest_path", dest_path}, {"hold", hold}}),
       nullptr, fmt::format("pull_file '{}' (held)", virtual_path));
}

void DaemonClient::request_release(const std::string& hold) {
  // The request type has a field for one hold and one for a list; this fills the first and leaves
  // the list empty, request_release_all() does the reverse.
  const std::string body = core::api::to_json_text(core::api::ReleaseRequest{hold, {}});
  call("POST /files/release", "POST", "/files/release", &body, "release_hold");
}

void DaemonClient::request_release_all(const std::vector<std::string>& holds) {
  const std::string body = core::api::to_json_text(core::api::ReleaseRequest{{}, holds});
  call("POST /files/release", "POST", "/files/release", &body, fmt::format("release_holds ({})", holds.size()));
}

void DaemonClient::request_create_dir(const std::string& virtual_path) {
  const std::string body = core::api::to_json_text(core::api::CreateDirRequest{virtual_path});
  call("POST /dirs/create", "POST", "/dirs/create", &body, fmt::format("create_dir '{}'", virtual_path));
}

void DaemonClient::request_queue_file(const std::string& local_path, const std::string& virtual_path) {
  const std::string body = core::api::to_json_text(core::api::PushRequest{local_path, virtual_path});
  call("POST /files/queue", "POST", "/files/queue", &body, fmt::format("queue_file '{}'", virtual_path));
}

std::string DaemonClient::request_patch_chunk(const std::string& virtual_path, uint64_t chunk_index,
                                              core::ByteView bytes, const std::string& base_hash) {
  const std::string local = random_transfer_name("chunk_");
  core::with_context("Writing chunk temp file", [&] { write_private_file(local, bytes); });
  const std::string body =
      core::api::to_json_text(core::api::PatchChunkRequest{
          virtual_path, chunk_index, local, base_hash.empty() ? std::nullopt : std::optional<std::string>(base_hash)});
  try {
    const auto response = call("POST /files/patch_chunk", "POST", "/files/patch_chunk", &body,
                               fmt::format("patch_chunk '{}' chunk {}", virtual_path, chunk_index));
    // The new content hash: 64 hex digits, anything else tells nothing.
    std::string hash = response.body;
    while (!hash.empty() && std::isspace(static_cast<unsigned char>(hash.back()))) hash.pop_back();
    // Example: 64 lowercase digits and a newline make 65 bytes, trimmed to 64 and accepted.
    // Uppercase digits or another length give an empty result, though the patch itself succeeded.
    const bool is_hash = hash.size() == 64 && std::all_of(hash.begin(), hash.end(), [](char c) {
                           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                         });
    return is_hash ? hash : std::string();
  } catch (const StatusError&) {
    // The daemon answered and refused: it is done with the file, and a
    // caller that falls back to the whole file must not leave a 4 MiB copy
    // behind for every refused slice. (Without an answer the daemon may
    // still be reading it, so it stays.)
    ::unlink(local.c_str());
    // Rethrown unchanged, so the caller can still read the status, such as the 409 for a base hash
    // that no longer matches.
    throw;
  }
}

void DaemonClient::request_rename(const std::string& old_path, const std::string& new_path) {
  const std::string body = core::api::to_json_text(core::api::RenameFileRequest{old_path, new_path});
  call("POST /files/rename", "POST", "/files/rename", &body,
       fmt::format("rename_file '{}' \u2192 '{}'", old_path, new_path));
}

void DaemonClient::request_delete_file(const std::string& path) {
  // The path is part of the URL here, not a query value or JSON field, hence the separate path
  // encoder.
  call("DELETE /files/{path}", "DELETE", "/files/" + core::api::percent_encode_path(path), nullptr,
       fmt::format("delete_file '{}'", path));
}

}  // namespace morvane::mount
