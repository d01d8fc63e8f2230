#include "daemon/p2p/transport.h"

#include <gtest/gtest.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <vector>

#include "daemon/p2p/bridge.h"
#include "daemon/p2p/requests.h"
#include "daemon/p2p/tcp_transport.h"

namespace morvane::daemon::p2p {
namespace {

using namespace std::chrono_literals;
using core::P2pMessage;
namespace msg = core::p2p;

// Answers each StoreShard with its data as ShardData; a fragment id that
// starts with "slow" is answered after a few milliseconds, so the
// requester's short reply bound and the reply arrive about together.
awaitable<void> echo(StreamPtr s, PeerTimings t) {
  const FrameRead how{kMaxFrameBody, 5s, 10s, t.per_mib};
  asio::steady_timer pause(co_await asio::this_coro::executor);
  try {
    for (;;) {
      P2pMessage m = co_await read_message(*s, how);
      auto& store = std::get<msg::StoreShard>(m);
      if (store.fragment_id.starts_with("slow")) {
        pause.expires_after(std::chrono::milliseconds(store.data.size() % 7));
        co_await pause.async_wait(asio::use_awaitable);
      }
      const P2pMessage reply = msg::ShardData{store.fragment_id, std::move(store.data)};
      co_await write_message(*s, reply, &t);
    }
  } catch (const std::exception&) {
    // the requester closed, or gave up waiting
  }
  s->close();
}

awaitable<void> serve(std::shared_ptr<Listener> listener, PeerTimings t) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) asio::co_spawn(ex, echo(co_await listener->accept(), t), asio::detached);
}

// Forwards every accepted connection to `target` through bridge_relay.
awaitable<void> relay(std::shared_ptr<Listener> listener, std::shared_ptr<Transport> tcp,
                      std::string target) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    StreamPtr in = co_await listener->accept();
    asio::co_spawn(
        ex,
        [](StreamPtr in, std::shared_ptr<Transport> tcp, std::string target) -> awaitable<void> {
          StreamPtr out = co_await tcp->connect(target, 5s);
          co_await bridge_relay(in, out, 5s);
        }(std::move(in), tcp, target),
        asio::detached);
  }
}

struct Tally {
  std::atomic<int> ok{0}, timed_out{0}, wrong{0};
  Guarded<std::vector<std::string>> failures;
};

// `rounds` exchanges one after another, each of a different size; the slow
// ones have bounds of a few milliseconds (write and reply) and may time out.
awaitable<void> requester(const Network* fast, const Network* slow, std::string addr, int who,
                          int rounds, Tally* tally) {
  for (int r = 0; r < rounds; ++r) {
    const bool is_slow = (who + r) % 3 == 0;
    core::Bytes data(static_cast<size_t>((who * 7919 + r * 104729) % (300 * 1024)));
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + who);
    const std::string id = (is_slow ? "slow_" : "fast_") + std::to_string(who) + "_" + std::to_string(r);
    const P2pMessage request = msg::StoreShard{id, "ab12", data};
    auto reply = co_await exchange_direct(is_slow ? *slow : *fast, addr, request, 5s);
    if (reply.ok()) {
      const auto* got = std::get_if<msg::ShardData>(&*reply.value);
      if (got && got->fragment_id == id && got->data == data) {
        ++tally->ok;
        continue;
      }
      ++tally->wrong;
    } else if (is_slow && (reply.failure == "read timed out" || reply.failure == "write timed out")) {
      ++tally->timed_out;
      continue;
    } else {
      ++tally->wrong;
    }
    tally->failures.with([&](auto& f) { f.push_back(id + ": " + reply.failure); });
  }
}

// Many exchanges at once, each read and write bounded, over loopback TCP on
// a runtime of several worker threads: each bounded operation races its
// timer while the socket completes on whichever thread is free, and some
// bounds run out just as the reply arrives. Half of the requesters go
// through a relay's bridge, whose copies share their streams.
TEST(TransportOnSeveralThreads, ConcurrentBoundedExchangesDirectAndThroughABridge) {
  Runtime rt(4, 1);
  auto tcp = std::make_shared<TcpTransport>(rt.io().get_executor(), real_clock(), rt.blocking());
  PeerTimings t;
  // The fast exchanges must never time out, also under ThreadSanitizer on a
  // loaded machine: their bound is far above what any of them takes.
  t.reply_base = 120s;
  PeerTimings short_bound = t;
  short_bound.reply_base = 3ms;
  short_bound.per_mib = 0ms;
  const Network fast(tcp, t), slow(tcp, short_bound);
  Tally tally;
  constexpr int kRequesters = 32, kRounds = 4;

  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Listener> server = co_await tcp->listen("127.0.0.1:0");
    std::shared_ptr<Listener> relay_listener = co_await tcp->listen("127.0.0.1:0");
    asio::co_spawn(ex, serve(server, t), asio::detached);
    asio::co_spawn(ex, relay(relay_listener, tcp, server->local_address()), asio::detached);

    std::vector<decltype(asio::co_spawn(ex, requester(nullptr, nullptr, {}, 0, 0, nullptr),
                                        asio::deferred))>
        ops;
    for (int who = 0; who < kRequesters; ++who) {
      const std::string addr = who % 2 ? server->local_address() : relay_listener->local_address();
      ops.push_back(asio::co_spawn(ex, requester(&fast, &slow, addr, who, kRounds, &tally), asio::deferred));
    }
    co_await asio::experimental::make_parallel_group(std::move(ops))
        .async_wait(asio::experimental::wait_for_all(), asio::deferred);
    server->close();
    relay_listener->close();
  }());

  EXPECT_EQ(tally.wrong, 0) << tally.failures.with([](auto& f) { return f.empty() ? "" : f.front(); });
  EXPECT_EQ(tally.ok + tally.timed_out, kRequesters * kRounds);
  EXPECT_GT(tally.ok, kRequesters * kRounds / 2);
}

}  // namespace
}  // namespace morvane::daemon::p2p
