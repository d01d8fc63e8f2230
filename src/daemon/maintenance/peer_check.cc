#include "daemon/maintenance/peer_check.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "core/env/clock.h"
#include "core/crypto/crypto.h"
#include "core/db/quota_db.h"
#include "core/protocol/checks.h"
#include "daemon/maintenance/shard_moves.h"
#include "daemon/logging/logging.h"
#include "daemon/maintenance/deps.h"
#include "daemon/p2p/peer_address.h"
#include "daemon/p2p/requests.h"
#include "daemon/p2p/challenge.h"

namespace morvane::daemon::maintenance {
namespace {

namespace msg = core::p2p;

std::shared_ptr<spdlog::logger> log() { return logger(kTargetDaemon); }

// NotBlamed: this machine could not make the exchange (no local port, no
// descriptor): nothing is known of the peer, which keeps its score.
enum class Verdict { Passed, Failed, Error, NotBlamed };

struct Outcome {
  Verdict verdict = Verdict::Error;
  std::string error;  // the ChallengeError's text when verdict is Error
};

Outcome errored(const p2p::ChallengeError& e) { return Outcome{Verdict::Error, e.what()}; }

awaitable<core::Result<bool>> check_membership(const Deps& deps, const std::string& addr) {
  const auto& net = deps.network.get();
  const core::P2pMessage request{msg::MembershipCheck{deps.p2p_port}};
  auto exchange = p2p::exchange_direct(net, addr, request, net.timings().connect);
  auto reply = co_await std::move(exchange);
  if (!reply.ok()) co_return core::failure_of<bool>(std::move(reply));
  co_return core::read_membership_reply(*reply.value);
}

// The bytes a holder must hold for the shard: re-encoded from the owner's
// verified cached chunk, else the copy in the local shard store; nothing when
// neither is there.
awaitable<std::optional<core::Bytes>> expected_shard(const Deps& deps, const core::PlacedShard& placed) {
  const auto& chunk = placed.chunk;
  if (placed.shard.shard_index < chunk.data_shards + chunk.parity_shards) {
    if (auto cached = co_await verified_cache(deps, chunk)) {
      auto encoding = encode_shards(deps, *cached, chunk.data_shards, chunk.parity_shards);
      auto shards = co_await std::move(encoding);
      if (shards.ok()) co_return std::move((*shards)[placed.shard.shard_index]);
    }
  }
  co_return co_await load_local_shard(deps, placed.shard.fragment_id);
}

// Sends the challenge as a peer request and judges the answer against
// `shard`, all of it within the challenge bound.
awaitable<Outcome> challenge_peer(const Deps& deps, const std::string& addr, const core::Challenge& challenge,
                                  const core::Bytes& shard, PeerCheckTimings timings) {
  const auto& net = deps.network.get();
  auto reply = std::make_shared<core::Result<core::P2pMessage>>();
  auto note = std::make_shared<p2p::ExchangeNote>();
  auto exchange = [](const p2p::Network& net, std::string addr, core::P2pMessage request,
                     std::shared_ptr<core::Result<core::P2pMessage>> out,
                     std::shared_ptr<p2p::ExchangeNote> note) -> awaitable<void> {
    auto exchanging =
        p2p::exchange_direct(net, addr, request, net.timings().connect, p2p::kMaxFrameBody, note.get());
    *out = co_await std::move(exchanging);
  };
  try {
    auto asking = exchange(net, addr, core::P2pMessage{msg::Challenge{challenge}}, reply, note);
    Clock& clock = deps.runtime.clock;
    auto bounded = p2p::run_until(clock, std::move(asking), clock.now() + timings.challenge);
    co_await std::move(bounded);
  } catch (const p2p::IoError&) {
    co_return errored(p2p::ChallengeError::timeout());
  }
  if (!reply->ok() && note->local_failure) co_return Outcome{Verdict::NotBlamed, reply->failure};
  if (!reply->ok()) co_return errored(p2p::ChallengeError::http(reply->failure));
  if (auto* refused = std::get_if<msg::Error>(&*reply->value)) {
    log()->warn("Challenge to {} failed: {}", addr, refused->message);
    co_return Outcome{Verdict::Failed, {}};
  }
  auto* answer = std::get_if<msg::ChallengeResp>(&*reply->value);
  if (!answer) co_return errored(p2p::ChallengeError::http("Unexpected response to Challenge"));
  const bool matches = p2p::challenge_answer_matches(challenge, answer->response, shard);
  co_return Outcome{matches ? Verdict::Passed : Verdict::Failed, {}};
}

uint64_t random_u64() {
  uint64_t v = 0;
  core::random_fill(reinterpret_cast<uint8_t*>(&v), sizeof v);
  return v;
}

awaitable<void> update_peer_row(const Deps& deps, std::string addr, Verdict verdict) {
  auto job = [addr = std::move(addr), verdict, now = core::env::unix_seconds(deps.env)](core::QuotaDb& q) {
    try {
      if (verdict == Verdict::Passed) q.set_last_seen(addr, now);
      else q.lower_reliability(addr, 5.0);
    } catch (const std::exception&) {
      // ignored: the row keeps its score or last_seen until the next cycle
    }
  };
  try {
    auto updating = deps.databases.with_quota(std::move(job));
    co_await std::move(updating);
  } catch (const std::exception&) {
    // the quota database is not open: nothing to update
  }
}

awaitable<void> check_peer(Deps deps, const std::string& addr, uint32_t threshold_days,
                           PeerCheckTimings timings) {
  if (!derive_peer_api_url(addr)) {
    log()->warn("Peer check: invalid address format for {} — skipping", addr);
    co_return;
  }
  log()->info("Peer check [{}]: checking membership", addr);
  auto asking = check_membership(deps, addr);
  auto membership = co_await std::move(asking);
  if (!membership.ok()) {
    log()->info("Peer check [{}]: unreachable ({}), skipping cycle", addr, membership.failure);
    co_return;
  }
  if (*membership.value) {
    log()->info("Peer check [{}]: admitted ✓", addr);
  } else {
    log()->info("Peer check [{}]: not in peer list — re-registering", addr);
    auto registering =
        p2p::send_add_peer(deps.network.get(), addr, deps.p2p_port, deps.peer_id, threshold_days);
    auto registered = co_await std::move(registering);
    if (registered.ok()) {
      log()->info("Peer check [{}]: re-registration succeeded", addr);
    } else {
      log()->warn("Peer check [{}]: re-registration failed: {}", addr, registered.failure);
    }
  }

  // Every file's shards at this peer, directories' files included: counted,
  // and one picked from a random row on and read alone (reading them all,
  // or skipping to the n-th, for every peer of every pass, cost as much as
  // the store is large).
  const uint64_t pick = random_u64();
  auto choosing = [addr, pick](core::Manifest& m) -> std::pair<uint64_t, std::optional<core::PlacedShard>> {
    const uint64_t count = m.count_shards_on_peer(addr);
    if (count == 0) return {0, std::nullopt};
    return {count, m.file_shard_on_peer_near(addr, pick)};
  };
  uint64_t assigned = 0;
  std::optional<core::PlacedShard> picked;
  try {
    auto reading = deps.databases.with_manifest(std::move(choosing));
    std::tie(assigned, picked) = co_await std::move(reading);
  } catch (const std::exception&) {
    co_return;  // no listing, no judgement of this peer
  }
  if (assigned == 0) {
    log()->info("Peer check [{}]: no shards assigned — skipping challenge", addr);
    co_return;
  }
  if (!picked) co_return;  // a row of no file: nothing to judge by this pass
  const core::PlacedShard chosen = std::move(*picked);
  log()->info("Peer check [{}]: challenging shard {:.16} ({} shard(s) assigned)", addr, chosen.shard.fragment_id,
              assigned);

  auto rebuilding = expected_shard(deps, chosen);
  const auto shard = co_await std::move(rebuilding);
  if (!shard) {
    // Nothing here to compare with: the peer is not to blame for that.
    log()->info("Peer check [{}]: no verified copy of shard {:.16} here — skipping challenge", addr,
                chosen.shard.fragment_id);
    co_return;
  }
  // A range wholly inside the shard: an answer for nothing would prove nothing.
  const core::Challenge challenge = p2p::new_challenge_within(chosen.shard.fragment_id, shard->size());
  auto asking_proof = challenge_peer(deps, addr, challenge, *shard, timings);
  const Outcome outcome = co_await std::move(asking_proof);
  switch (outcome.verdict) {
    case Verdict::Passed:
      log()->info("Peer check [{}]: challenge passed ✓", addr);
      break;
    case Verdict::Failed:
      log()->warn("Peer check [{}]: challenge FAILED — penalizing 5%", addr);
      break;
    case Verdict::Error:
      log()->warn("Peer check [{}]: challenge error: {} — penalizing 5%", addr, outcome.error);
      break;
    case Verdict::NotBlamed:
      log()->warn("Peer check [{}]: challenge not sent: {} — this node's own failure, no penalty", addr,
                  outcome.error);
      co_return;
  }
  auto updating = update_peer_row(deps, addr, outcome.verdict);
  co_await std::move(updating);
}

}  // namespace

awaitable<void> run_peer_check(Deps deps, PeerCheckTimings timings) {
  const auto peers = deps.peers.list();
  const uint32_t threshold_days = deps.config.read([](const Config& c) { return c.gc.threshold_days; });
  log()->info("Peer check: starting cycle ({} peer(s))", peers.size());
  if (peers.empty()) {
    log()->info("Peer check: no peers registered");
    co_return;
  }
  for (const auto& addr : peers) {
    try {
      auto checking = check_peer(deps, addr, threshold_days, timings);
      co_await std::move(checking);
    } catch (const std::exception& e) {
      log()->warn("Peer check [{}]: {}", addr, e.what());
    }
  }
  log()->info("Peer check: cycle complete");
}

}  // namespace morvane::daemon::maintenance
