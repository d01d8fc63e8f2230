// The arms of handle_message, grouped by what they serve: shards, manifest
// snapshots and challenges (handler_shards.cc), membership and routing
// (handler_membership.cc). handler.cc dispatches to them.
#pragma once

#include <memory>
#include <string>

#include "core/protocol/messages.h"
#include "daemon/p2p/serve_deps.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon::p2p::arms {

using core::P2pMessage;

// One request as the arms see it.
struct Request {
  std::string remote_addr;  // "ip:port", IPv6 in brackets
  std::string remote_ip;    // the IP alone, IPv6 without brackets
  ServeDepsPtr deps;
  bool known_peer = false;
};

// The IP part of a socket address text: "192.0.2.1:7474" -> "192.0.2.1",
// "[fe80::1]:7474" -> "fe80::1".
std::string ip_of_socket_address(std::string_view addr);

// Shards, snapshots, challenges.
awaitable<P2pMessage> store_shard(const Request& r, core::p2p::StoreShard m);
awaitable<P2pMessage> get_shard(const Request& r, core::p2p::GetShard m);
awaitable<P2pMessage> delete_shard(const Request& r, core::p2p::DeleteShard m);
awaitable<P2pMessage> prune_shards(const Request& r, core::p2p::PruneShards m);
awaitable<P2pMessage> store_manifest(const Request& r, core::p2p::StoreManifest m);
awaitable<P2pMessage> fetch_manifest(const Request& r, core::p2p::FetchManifest m);
awaitable<P2pMessage> store_manifest_part(const Request& r, core::p2p::StoreManifestPart m);
awaitable<P2pMessage> fetch_manifest_part(const Request& r, core::p2p::FetchManifestPart m);
awaitable<P2pMessage> store_manifest_delta(const Request& r, core::p2p::StoreManifestDelta m);
awaitable<P2pMessage> challenge(const Request& r, core::p2p::Challenge m);
awaitable<P2pMessage> list_held_shards(const Request& r, core::p2p::ListHeldShards m);

// Membership and routing.
awaitable<P2pMessage> ping(const Request& r, core::p2p::Ping m);
awaitable<P2pMessage> add_peer(const Request& r, core::p2p::AddPeer m);
awaitable<P2pMessage> remove_peer(const Request& r, core::p2p::RemovePeer m);
awaitable<P2pMessage> membership_check(const Request& r, core::p2p::MembershipCheck m);
awaitable<P2pMessage> find_node(const Request& r, core::p2p::FindNode m);
awaitable<P2pMessage> put_value(const Request& r, core::p2p::PutValue m);
awaitable<P2pMessage> get_value(const Request& r, core::p2p::GetValue m);

}  // namespace morvane::daemon::p2p::arms
