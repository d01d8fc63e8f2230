/*
 * Turns one peer message into one reply. handle_message gathers the sender's address, its IP, the
 * shared services and the known-sender flag into a Request, then dispatch picks the arm from the
 * message's variant type and awaits it. The arms only borrow that Request, so it stays in
 * handle_message's frame until the reply is ready. A standard exception escaping an arm is logged
 * there and becomes an Error reply.
 */
#include "daemon/p2p/handler.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <type_traits>

#include "core/protocol/checks.h"
#include "daemon/logging/logging.h"
#include "daemon/p2p/handler_arms.h"
#include "daemon/p2p/transport.h"

namespace morvane::daemon::p2p {

namespace arms {

// Text that does not split into host and port gives an empty IP instead of an exception, so the
// request still reaches its arm.
std::string ip_of_socket_address(std::string_view addr) {
  auto hp = split_host_port(addr);
  return hp ? hp->host : std::string();
}

}  // namespace arms

namespace {

using namespace core::p2p;
using core::P2pMessage;

// A coroutine although it awaits nothing: the visitor in dispatch needs the same return type from
// every branch.
awaitable<P2pMessage> unexpected_type() {
  co_return P2pMessage{Error{std::string(core::kUnexpectedMessageType)}};
}

// The arm that serves a message, as a coroutine not yet started.
awaitable<P2pMessage> dispatch(const arms::Request& r, P2pMessage message) {
  auto arm = std::visit(
      [&r](auto&& m) -> awaitable<P2pMessage> {
        using T = std::decay_t<decltype(m)>;
        // The chain must be `if constexpr`: with a plain `if`, each branch would be compiled for
        // every message type, and handing a GetShard to store_shard does not compile.
        if constexpr (std::is_same_v<T, StoreShard>) return arms::store_shard(r, std::move(m));
        else if constexpr (std::is_same_v<T, GetShard>) return arms::get_shard(r, std::move(m));
        else if constexpr (std::is_same_v<T, DeleteShard>) return arms::delete_shard(r, std::move(m));
        else if constexpr (std::is_same_v<T, PruneShards>) return arms::prune_shards(r, std::move(m));
        else if constexpr (std::is_same_v<T, StoreManifest>) return arms::store_manifest(r, std::move(m));
        else if constexpr (std::is_same_v<T, FetchManifest>) return arms::fetch_manifest(r, std::move(m));
        else if constexpr (std::is_same_v<T, StoreManifestPart>) return arms::store_manifest_part(r, std::move(m));
        else if constexpr (std::is_same_v<T, FetchManifestPart>) return arms::fetch_manifest_part(r, std::move(m));
        else if constexpr (std::is_same_v<T, StoreManifestDelta>) return arms::store_manifest_delta(r, std::move(m));
        else if constexpr (std::is_same_v<T, Challenge>) return arms::challenge(r, std::move(m));
        else if constexpr (std::is_same_v<T, ListHeldShards>) return arms::list_held_shards(r, std::move(m));
        else if constexpr (std::is_same_v<T, Ping>) return arms::ping(r, std::move(m));
        else if constexpr (std::is_same_v<T, AddPeer>) return arms::add_peer(r, std::move(m));
        else if constexpr (std::is_same_v<T, RemovePeer>) return arms::remove_peer(r, std::move(m));
        else if constexpr (std::is_same_v<T, MembershipCheck>) return arms::membership_check(r, std::move(m));
        else if constexpr (std::is_same_v<T, FindNode>) return arms::find_node(r, std::move(m));
        else if constexpr (std::is_same_v<T, PutValue>) return arms::put_value(r, std::move(m));
        else if constexpr (std::is_same_v<T, GetValue>) return arms::get_value(r, std::move(m));
        // Answers, and the relay and circuit requests the connection handler
        // serves itself.
        else return unexpected_type();
      },
      std::move(message));
  co_return co_await std::move(arm);
}

}  // namespace

awaitable<core::P2pMessage> handle_message(core::P2pMessage message, std::string remote_addr,
                                           ServeDepsPtr deps, bool known_peer) {
  // Read before the message is moved into dispatch, since the catch below still needs it.
  const std::string_view tag = core::p2p_variant_name(message);
  // remote_addr is copied, not moved: braced initialisers run left to right, and the next one
  // still reads it.
  arms::Request r{remote_addr, arms::ip_of_socket_address(remote_addr), std::move(deps), known_peer};
  try {
    // Inside the try as well, so a failure to allocate the coroutine's frame is also answered.
    auto arm = dispatch(r, std::move(message));
    co_return co_await std::move(arm);
  } catch (const std::exception& e) {
    // The arms answer their own failures; this is what none of them expects
    // (a service missing, memory exhausted). The peer still gets one reply.
    logger(kTargetP2p)->warn("P2P: {} from {} failed: {}", tag, r.remote_addr, e.what());
    co_return P2pMessage{Error{e.what()}};
  }
}

}  // namespace morvane::daemon::p2p
