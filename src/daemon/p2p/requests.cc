/*
 * Sends requests to peers and turns each outcome into a Result, over two roads. The direct road
 * opens a stream, writes, reads one reply and closes; the shard road borrows a stream from the
 * pool and loops when a dropped connection is worth replacing. Exceptions from the reads and
 * writes are caught right beside them and become failure text, so the layers above only test ok().
 * The senders at the end build a message, pick a road and map the reply to a typed result. These
 * coroutines take arguments by reference, so a caller must keep them alive until the awaited
 * result is in.
 */
#include "daemon/p2p/requests.h"

#include <fmt/format.h>

#include "daemon/p2p/relay_connect.h"

namespace morvane::daemon::p2p {
// Failure comes back as text prefixed with the address. The note is only ever raised here, never
// cleared, so a caller that reuses one across calls sees the flags of earlier failures too.
awaitable<Result<StreamPtr>> connect_direct(const Network& net, const std::string& addr,
                                            std::optional<Duration> bound, ExchangeNote* note) {
  try {
    co_return core::success(co_await net.transport().connect(addr, bound));
  } catch (const IoError& e) {
    // Only IoError carries a kind, so this handler has to stand before the general one, which
    // would otherwise catch the same error and lose the local-resource distinction.
    if (note && e.kind() == IoErrorKind::LocalResource) note->local_failure = true;
    co_return core::failure<StreamPtr>(fmt::format("Connect to {}: {}", addr, e.what()));
  } catch (const std::exception& e) {
    co_return core::failure<StreamPtr>(fmt::format("Connect to {}: {}", addr, e.what()));
  }
}

// Leaves the stream open on failure as well, and after a failed exchange a late reply may still be
// on its way, so the stream should then be closed and not used for another request.
awaitable<Result<core::P2pMessage>> exchange_on(const Network& net, Stream& stream,
                                                const core::P2pMessage& request,
                                                uint32_t max_reply) {
  try {
    // The timings bound the write, so a peer that stops reading cannot hold the caller here
    // indefinitely.
    co_await write_message(stream, request, &net.timings());
    co_return core::success(co_await read_message(stream, reply_read(net.timings(), max_reply)));
  } catch (const std::exception& e) {
    co_return core::failure<core::P2pMessage>(e.what());
  }
}

awaitable<Result<core::P2pMessage>> exchange_direct(const Network& net, const std::string& addr,
                                                    const core::P2pMessage& request,
                                                    std::optional<Duration> connect_bound,
                                                    uint32_t max_reply, ExchangeNote* note) {
  auto conn = co_await connect_direct(net, addr, connect_bound, note);
  if (!conn.ok()) co_return core::failure<core::P2pMessage>(std::move(conn.failure));
  StreamPtr stream = std::move(*conn.value);
  auto reply = co_await exchange_on(net, *stream, request, max_reply);
  // A completed connect does not count as an answer; the flag needs a whole message read back,
  // though that message may be a refusal.
  if (note && reply.ok()) note->answered = true;
  // Reached after a failed exchange too, because exchange_on hands I/O errors back as a result and
  // does not throw them.
  stream->close();
  co_return reply;
}

// Success means only that the write finished; whether the peer read or accepted the message stays
// unknown.
awaitable<Result<Done>> send_without_reply(const Network& net, const std::string& addr,
                                           const core::P2pMessage& message,
                                           std::optional<Duration> connect_bound) {
  auto conn = co_await connect_direct(net, addr, connect_bound);
  if (!conn.ok()) co_return core::failure<Done>(std::move(conn.failure));
  StreamPtr stream = std::move(*conn.value);
  // The text is carried out of the handler so that a single close below serves both outcomes.
  std::string failure;
  try {
    co_await write_message(*stream, message, &net.timings());
  } catch (const std::exception& e) {
    failure = e.what();
  }
  stream->close();
  if (!failure.empty()) co_return core::failure<Done>(std::move(failure));
  co_return core::done();
}

namespace {

// Pairs the reply with the one fact the retry loop needs and the failure text cannot give
// reliably: whether another connection could help.
struct PooledOutcome {
  Result<core::P2pMessage> reply;
  // The write or read broke off on a connection the peer had closed: a kept
  // one may have been dropped by the peer just before it was reused.
  bool broken = false;
};

awaitable<PooledOutcome> exchange_once(const Network& net, Stream& stream,
                                       const core::P2pMessage& request) {
  PooledOutcome out;
  try {
    co_await write_message(stream, request, &net.timings());
    out.reply = core::success(co_await read_message(stream, reply_read(net.timings(), kMaxFrameBody)));
  } catch (const IoError& e) {
    out.reply.failure = e.what();
    // End of file, a reset and a write that took no bytes all mean the connection is gone. Other
    // kinds, such as TimedOut, leave the flag false, so a peer that is merely silent is not asked
    // again and the caller does not wait out the bound twice.
    out.broken = e.kind() == IoErrorKind::UnexpectedEof || e.kind() == IoErrorKind::ConnectionReset ||
                 e.kind() == IoErrorKind::WriteZero;
  } catch (const std::exception& e) {
    out.reply.failure = e.what();
  }
  co_return out;
}

// One exchange on the relay road, on a kept connection to the target when
// there is one; a connection whose exchange ended cleanly is kept for the
// next.
awaitable<Result<core::P2pMessage>> exchange_via_relay(
    const Network& net, const std::string& target_addr, const std::string& target_peer_id,
    const std::string& own_peer_id, const std::vector<std::string>& relay_candidates,
    const core::P2pMessage& request, ExchangeNote* note) {
  ExchangeNote ignored;
  if (!note) note = &ignored;
  auto leasing = net.pool().acquire(target_addr);
  // The lease lives until the coroutine returns, so all attempts of one exchange run under it and
  // none has to acquire again.
  ConnectionPool::Lease lease = co_await std::move(leasing);
  // A new connection the peer dropped mid-exchange (its listener at its
  // bound, a frame it gave up on under load) gets one more new connection:
  // a shard send that failed there was kept on this machine instead.
  bool fresh_again = true;
  // A broken kept connection does not use up the extra try. For example, a kept stream breaks, a
  // new one breaks, and a second new one may still carry the request; if that breaks as well, its
  // failure is returned.
  for (;;) {
    StreamPtr stream = lease.take_idle();
    const bool reused = stream != nullptr;
    if (!reused) {
      auto road = co_await connect_peer_via_relay(net, target_addr, target_peer_id, own_peer_id,
                                                  relay_candidates, &note->local_failure);
      if (!road.ok()) co_return core::failure<core::P2pMessage>(std::move(road.failure));
      stream = std::move(*road.value);
    }
    auto out = co_await exchange_once(net, *stream, request);
    if (out.reply.ok()) {
      note->answered = true;
      // Only a stream whose reply was fully read goes back, so the next exchange starts at a
      // message boundary.
      lease.give_back(std::move(stream));
      co_return std::move(out.reply);
    }
    // A failed stream never returns to the pool: replies are matched to requests by order alone,
    // so a late one would be taken as the answer to the next request.
    stream->close();
    if (!out.broken) co_return std::move(out.reply);
    // Every pooled request may be repeated safely.
    if (reused) {
      // The peer dropped what we kept for it.
      lease.drop_idle();
    } else if (fresh_again) {
      // Spends the single extra try; the next new connection that breaks ends the loop.
      fresh_again = false;
    } else {
      co_return std::move(out.reply);
    }
  }
}

}  // namespace

awaitable<Result<Done>> send_store_shard(const Network& net, core::ByteView shard,
                                         const std::string& target_addr,
                                         const std::string& fragment_id,
                                         const std::string& own_peer_id,
                                         const std::string& target_peer_id,
                                         const std::vector<std::string>& relay_candidates,
                                         ExchangeNote* note) {
  // The shard bytes are copied into the request, which stays unchanged in this frame so that a
  // retry sends the same message again.
  const core::P2pMessage request =
      core::p2p::StoreShard{fragment_id, own_peer_id, core::Bytes(shard.begin(), shard.end())};
  auto reply = co_await exchange_via_relay(net, target_addr, target_peer_id, own_peer_id,
                                           relay_candidates, request, note);
  // Catches only exchanges that brought no reply. A peer's Error passes this test and becomes a
  // failure in the reader below, with note->answered already set, which is how a caller tells a
  // refusal from an unreachable peer.
  if (!reply.ok()) co_return core::failure<Done>(std::move(reply.failure));
  co_return core::read_store_shard_reply(*reply.value);
}

awaitable<Result<core::Bytes>> fetch_shard(const Network& net, const std::string& holder_addr,
                                           const std::string& fragment_id,
                                           const std::string& own_peer_id,
                                           const std::string& holder_peer_id,
                                           const std::vector<std::string>& relay_candidates,
                                           ExchangeNote* note) {
  const core::P2pMessage request = core::p2p::GetShard{fragment_id};
  auto reply = co_await exchange_via_relay(net, holder_addr, holder_peer_id, own_peer_id,
                                           relay_candidates, request, note);
  if (!reply.ok()) co_return core::failure<core::Bytes>(std::move(reply.failure));
  // The reply is handed over as an rvalue so the reader can take the shard's bytes out of it; the
  // fragment id serves the not-found text.
  co_return core::read_get_shard_reply(std::move(*reply.value), fragment_id);
}

awaitable<Result<core::ChallengeResponse>> send_challenge(
    const Network& net, const std::string& holder_addr, const core::Challenge& challenge,
    const std::string& own_peer_id, const std::string& holder_peer_id,
    const std::vector<std::string>& relay_candidates, ExchangeNote* note) {
  const core::P2pMessage request = core::p2p::Challenge{challenge};
  auto reply = co_await exchange_via_relay(net, holder_addr, holder_peer_id, own_peer_id,
                                           relay_candidates, request, note);
  if (!reply.ok()) co_return core::failure<core::ChallengeResponse>(std::move(reply.failure));
  // get_if yields null when the reply holds another alternative, so the checks fall through in
  // turn: the answer, then the peer's Error, then a fixed text for anything else, such as an Ack.
  if (auto* answer = std::get_if<core::p2p::ChallengeResp>(&*reply.value)) {
    co_return core::success(std::move(answer->response));
  }
  if (auto* error = std::get_if<core::p2p::Error>(&*reply.value)) {
    co_return core::failure<core::ChallengeResponse>(error->message);
  }
  co_return core::failure<core::ChallengeResponse>("Unexpected response to Challenge");
}

// Uses the direct road, so there is no relay to fall back on and no second try: a peer that cannot
// be reached directly fails with the connect text.
awaitable<Result<Done>> send_add_peer(const Network& net, const std::string& peer_addr,
                                      uint16_t p2p_port, const std::string& peer_id,
                                      uint32_t threshold_days) {
  const core::P2pMessage request = core::p2p::AddPeer{p2p_port, peer_id, threshold_days};
  auto reply = co_await exchange_direct(net, peer_addr, request, net.timings().direct_connect);
  if (!reply.ok()) co_return core::failure<Done>(std::move(reply.failure));
  co_return core::read_add_peer_reply(*reply.value);
}

// Takes a connection of its own even when the pool holds one to the same peer, and a dropped
// connection fails the request at once.
awaitable<Result<Done>> send_delete_shard(const Network& net, const std::string& peer_addr,
                                          const std::string& fragment_id,
                                          const std::string& sender_peer_id) {
  const core::P2pMessage request = core::p2p::DeleteShard{fragment_id, sender_peer_id};
  auto reply = co_await exchange_direct(net, peer_addr, request, net.timings().direct_connect);
  if (!reply.ok()) co_return core::failure<Done>(std::move(reply.failure));
  co_return core::read_delete_shard_reply(*reply.value);
}

}  // namespace morvane::daemon::p2p
