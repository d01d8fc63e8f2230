/*
 * Answers a files check with a recovery report built from the manifest, then adds what peers,
 * settings and the quota database know. Query values are validated first; one manifest job then
 * builds the report and reads the change mark, and the rest is filled in after that job ends.
 * Machines are compared as text: peer hosts and this host's interface addresses are both brought
 * to the form inet_ntop writes, so equal strings mean one machine. The same test of what is local
 * serves the report's holder check and the count of peer machines.
 */
#include "daemon/routes/check_routes.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <set>

#include "core/db/manifest.h"
#include "core/db/quota_db.h"
#include "core/db/release_rule.h"
#include "daemon/api/extract.h"
#include "daemon/api/validation.h"
#include "daemon/config/config.h"
#include "daemon/maintenance/replication.h"
#include "daemon/pipeline/pipeline.h"

namespace morvane::daemon {
namespace {

// Files that can no longer be rebuilt named in the report, each with its holders.
constexpr size_t kLostFilesListed = 10;

// The standard text of the address the resolver makes of a numeric host
// (IPv4-mapped and IPv4-compatible IPv6 as their IPv4 form, any spelling of
// an IPv4 address as its dotted form), or nothing for a host name.
std::optional<std::string> canonical_ip(const std::string& host) {
  const auto ip = api::resolve_numeric_host(host);
  if (!ip) return std::nullopt;
  const auto& b = ip->bytes;
  const bool v4_inside = ip->v6 && std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; }) &&
                         ((b[10] == 0xFF && b[11] == 0xFF) || (b[10] == 0 && b[11] == 0));
  char text[INET6_ADDRSTRLEN] = {};
  const bool written = ip->v6 && !v4_inside ? inet_ntop(AF_INET6, b.data(), text, sizeof text) != nullptr
                                            : inet_ntop(AF_INET, b.data() + (ip->v6 ? 12 : 0), text,
                                                        sizeof text) != nullptr;
  return written ? std::optional<std::string>(text) : std::nullopt;
}

// Loopback, and the unspecified 0/8 a connection takes to this host too; ::
// and ::1 read as 0.0.0.0 and 0.0.0.1 here.
bool is_this_host_ip(const std::string& ip) { return ip.starts_with("127.") || ip.starts_with("0."); }

// The machine a peer address stands for: its canonical IP, or its host name.
std::string machine_of(std::string_view addr) {
  const std::string host = pipeline::address_host(addr);
  return canonical_ip(host).value_or(host);
}

bool is_this_machine(const std::string& machine, const std::vector<std::string>& own_ips) {
  return is_this_host_ip(machine) || machine == "localhost" ||
         std::find(own_ips.begin(), own_ips.end(), machine) != own_ips.end();
}

}  // namespace

// Duplicates may stay in the list, since callers only search it. The texts are copies, so they
// outlive the interface list freed at the end.
std::vector<std::string> this_machine_ips() {
  std::vector<std::string> ips;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return ips;  // loopback is still known as this machine
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const void* bytes = nullptr;
    if (a->ifa_addr->sa_family == AF_INET) {
      bytes = &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      bytes = &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
    } else {
      continue;
    }
    if (inet_ntop(a->ifa_addr->sa_family, bytes, text, sizeof text) != nullptr) ips.emplace_back(text);
  }
  ::freeifaddrs(list);
  return ips;
}

bool holder_on_this_machine(std::string_view holder, const std::vector<std::string>& own_ips) {
  return is_this_machine(machine_of(holder), own_ips);
}

uint64_t count_peer_machines(const std::vector<std::string>& peers, const std::vector<std::string>& own_ips) {
  std::set<std::string> machines;
  for (const auto& p : peers) {
    std::string m = machine_of(p);
    if (!is_this_machine(m, own_ips)) machines.insert(std::move(m));
  }
  return machines.size();
}

uint64_t machines_needed(uint64_t data_shards, uint64_t parity_shards) {
  // At least one, so that zero parity does not divide by zero; the result is then data_shards
  // itself. Otherwise the division rounds up: 10 data and 4 parity shards give (10 + 3) / 4 = 3.
  const uint64_t per_machine = std::max<uint64_t>(1, parity_shards);
  return (data_shards + per_machine - 1) / per_machine;
}

std::optional<size_t> parse_check_limit(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  size_t value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // The whole text must be one unsigned number: "", "-1", "+5", "10x" and a value too large for
  // size_t are all refused, while "0" passes. An absent limit stays unset and is no error.
  if (text->empty() || ec != std::errc() || end != text->data() + text->size())
    throw api::bad_request("Invalid limit: " + *text);
  return value;
}

core::ManifestReach manifest_reach(const maintenance::ManifestReplicationTracker& tracker,
                                   const std::vector<std::string>& peers, uint64_t change_mark, uint64_t files) {
  const auto s = tracker.state(peers, change_mark);
  return core::ManifestReach{s.last_reached_at, s.peers_reached, s.peers_total, s.pending, files,
                             s.unsent,          s.queued,        s.held};
}

awaitable<api::Response> handle_files_check(const routes::Deps& deps, const core::api::CheckQuery& query) {
  std::optional<std::string> path;
  if (query.path) path = api::sanitize_virtual_path(*query.path);
  core::RecoveryCheck check;
  check.limit = parse_check_limit(query.limit);
  check.manifest_files_upto = deps.sync.replication.reached_files_upto();
  const std::vector<std::string> own_ips = this_machine_ips();
  check.on_this_machine = [own_ips](std::string_view holder) { return holder_on_this_machine(holder, own_ips); };
  uint64_t change_mark = 0;
  // change_mark is written by reference into this coroutine's frame, so it may be read only after
  // the job has been awaited.
  auto job = [path, check = std::move(check), &change_mark](core::Manifest& m) {
    auto report = m.build_recovery_report(check, path);
    if (!path) report.placing_again_files = m.count_files_placed_again();
    // The search for lost files runs only for a check of everything, and only when some chunk is
    // reported with shards missing.
    if (!path && std::any_of(report.unrecoverable.begin(), report.unrecoverable.end(), [](const auto& c) {
          return c.reason == core::unrecoverable::kShardsMissing;
        })) {
      report.lost_files = m.files_no_longer_rebuildable(kLostFilesListed);
      report.lost_files_hold_removals = core::release_rule::restored_names_unrebuildable(m.connection());
    }
    // A placeholder that carries the file count out of the job; the real reach replaces it below
    // and keeps that count.
    report.manifest = core::ManifestReach{0, 0, 0, false, path ? m.count_files() : report.total_files};
    change_mark = maintenance::manifest_change_mark(m);
    return report;
  };
  core::CheckReport report;
  try {
    auto checking = deps.databases.with_manifest(std::move(job));
    report = co_await std::move(checking);
  } catch (const std::exception& e) {
    throw api::manifest_error_to_internal(e);
  }
  // Where the lost shards were, by the address the peer is known at.
  for (auto& f : report.lost_files) {
    for (auto& h : f.holders) {
      if (h.holder.empty()) continue;
      auto lookup = [id = h.holder](core::QuotaDb& q) { return q.addr_for_peer_id(id); };
      // A holder with no known address keeps its peer id in the report.
      if (auto addr = co_await deps.databases.with_quota(std::move(lookup))) h.holder = std::move(*addr);
    }
  }
  const auto peers = deps.peers.list();
  report.manifest =
      manifest_reach(deps.sync.replication, peers, change_mark, report.manifest ? report.manifest->files : 0);
  report.peer_machines = count_peer_machines(peers, own_ips);
  const auto erasure = deps.config.read([](const Config& c) { return c.erasure; });
  report.machines_needed = machines_needed(erasure.data_shards, erasure.parity_shards);
  co_return api::json_response(report);
}

}  // namespace morvane::daemon
