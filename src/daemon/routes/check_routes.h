// GET /files/check: which stored files can be rebuilt from the shards the
// manifest knows of, and how many would be lost with this machine.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/records.h"
#include "daemon/api/http_types.h"
#include "daemon/routes/deps.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon {

// GET /files/check: the recovery report of every stored file, or of the
// file `path` names, listing at most `limit` files; 400 for a bad path or
// limit, 500 with the manifest error's text.
awaitable<api::Response> handle_files_check(const routes::Deps& deps, const core::api::CheckQuery& query);

// The manifest's reach as the status tells it, with the manifest's file
// count: how far the manifest has travelled to the listed `peers`, for the
// manifest at `change_mark` (maintenance::manifest_change_mark).
core::ManifestReach manifest_reach(const maintenance::ManifestReplicationTracker& tracker,
                                   const std::vector<std::string>& peers, uint64_t change_mark, uint64_t files);

// The addresses of this machine's network interfaces, in standard text form.
std::vector<std::string> this_machine_ips();

// Whether a shard holder's peer address ("ip:port", "[v6]:port") is on this
// machine: a loopback address or one of `own_ips`. A host name is taken as
// another machine.
bool holder_on_this_machine(std::string_view holder, const std::vector<std::string>& own_ips);

// The distinct machines (hosts) among the peer addresses, this one excluded.
uint64_t count_peer_machines(const std::vector<std::string>& peers, const std::vector<std::string>& own_ips);

// How many peer machines a chunk of `data_shards` + `parity_shards` needs to
// outlive this one: placement gives one machine at most the parity count of
// a chunk's shards (at least one), and the data count must be elsewhere.
uint64_t machines_needed(uint64_t data_shards, uint64_t parity_shards);

}  // namespace morvane::daemon
