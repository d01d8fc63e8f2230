/*
 * Runs the circuit client against a scripted relay on a simulated network, with timers in real
 * time. The relay accepts a connection, records the registration, answers it and then plays one of
 * five endings, and the tests compare the client's failure text, log lines, peer list and
 * handed-over connections with that script. Some tests run a single round through register_once,
 * others start the endless registration task and let it run for a while. Coroutines advance only
 * while run_io drives their io_context, so a test has to keep driving it until the effects it
 * checks have happened.
 */
#include "daemon/p2p/circuit_client.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "daemon/logging/log_capture.h"
#include "daemon/node/app_state.h"
#include "daemon/node/test_node.h"
#include "daemon/node/wiring.h"
#include "daemon/p2p/frame.h"
#include "daemon/p2p/p2p_test_util.h"
#include "daemon/p2p/sim_network.h"
#include "testing/node_runtime.h"

namespace morvane::daemon::p2p {
namespace {

using namespace std::chrono_literals;
using core::P2pMessage;
using testing::run_io;
namespace msg = core::p2p;

const std::string kOwnId(64, 'a');
// Twenty characters long, so that the log line, which shows only the first 16, can be told apart
// from the full id.
const std::string kRequesterId = "bbbbbbbbbbbbbbbbcccc";
constexpr const char* kRelay = "198.51.100.7:7474";

awaitable<void> sleep_for(Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// A circuit relay on the simulated network. Each registration it accepts is
// answered with `on_register`; then, when `circuit` is set, it announces a
// requester and sends one Ping through, else it holds the connection
// without a word (a relay that died behind a NAT), or closes it.
struct FakeRelay {
  // What the relay does after a successful registration. Reject and Garbage send a frame that the
  // waiting client must treat as a failure, and Close ends the stream under it.
  enum class Then { Circuit, Silence, Close, Reject, Garbage };
  P2pMessage on_register = msg::CircuitRegistered{};
  Then then = Then::Circuit;
  std::string wait_reason = "Relay at capacity";  // of a rejection while registered
  std::vector<P2pMessage> registrations;
  std::vector<P2pMessage> replies;  // what came back through the circuit
  // Keeps a reference to the silent streams, so that the client's own read bound ends the wait.
  std::vector<StreamPtr> held;

  // The relay and its listener are passed by value into the coroutine, which keeps them alive
  // although the task is detached. Connections are served one after another: in the Circuit case
  // the next accept waits until the reply has come back.
  static awaitable<void> serve(std::shared_ptr<FakeRelay> self, std::unique_ptr<Listener> listener) {
    for (;;) {
      StreamPtr s = co_await listener->accept();
      self->registrations.push_back(co_await read_message(*s));
      co_await write_message(*s, self->on_register);
      // A refused registration ends here, so `then` has no effect unless on_register is
      // CircuitRegistered.
      if (!std::holds_alternative<msg::CircuitRegistered>(self->on_register)) continue;
      // The frames go out of named values: each is built before the switch.
      const P2pMessage connected = msg::CircuitConnected{kRequesterId};
      const P2pMessage ping = msg::Ping{kRequesterId, 7000};
      const P2pMessage rejected = msg::CircuitRejected{self->wait_reason};
      const P2pMessage garbage = msg::Ack{"?"};
      switch (self->then) {
        case Then::Circuit:
          co_await write_message(*s, connected);
          // Sent without waiting for the client, so the Ping may already have arrived when
          // CircuitConnected is read. The client must take one frame only and leave this one for
          // the handler.
          co_await write_message(*s, ping);
          self->replies.push_back(co_await read_message(*s));
          break;
        case Then::Silence:
          self->held.push_back(s);
          break;
        case Then::Close:
          s->close();
          break;
        case Then::Reject:
          co_await write_message(*s, rejected);
          break;
        case Then::Garbage:
          co_await write_message(*s, garbage);
          break;
      }
    }
  }
};

// The node's side of the simulated network, noting each connection that
// asked for TCP keep-alive.
class KeepAliveNoted : public Transport {
 public:
  explicit KeepAliveNoted(std::shared_ptr<Transport> inner) : inner_(std::move(inner)) {}
  awaitable<StreamPtr> connect(std::string addr, std::optional<Duration> bound) override {
    StreamPtr s = co_await inner_->connect(addr, bound);
    // The wrapper gets a pointer to the counter in this object, so the transport must still exist
    // whenever set_keep_alive is called on a stream.
    co_return std::make_shared<Noted>(std::move(s), &kept_alive);
  }
  // Accepted connections are not wrapped, so only the node's outgoing ones are counted.
  awaitable<std::unique_ptr<Listener>> listen(std::string addr) override { return inner_->listen(std::move(addr)); }
  Clock& clock() const override { return inner_->clock(); }

  int kept_alive = 0;

 private:
  struct Noted : Stream {
    Noted(StreamPtr s, int* count) : s(std::move(s)), count(count) {}
    awaitable<size_t> read_some(std::span<uint8_t> buf) override { return s->read_some(buf); }
    awaitable<void> write_all(std::span<const core::ByteView> parts) override { return s->write_all(parts); }
    void close() override { s->close(); }
    std::string remote_address() const override { return s->remote_address(); }
    std::string local_address() const override { return s->local_address(); }
    Clock& clock() const override { return s->clock(); }
    std::string remote_ip() const override { return s->remote_ip(); }
    uint16_t remote_port() const override { return s->remote_port(); }
    // Counts requests to switch keep-alive on and does not pass them to the inner stream.
    void set_keep_alive(bool on) override { *count += on ? 1 : 0; }
    StreamPtr s;
    int* count;
  };
  std::shared_ptr<Transport> inner_;
};

class CircuitClient : public ::testing::Test {
 protected:
  CircuitClient() : sim_(io_.get_executor(), real_clock()) {
    // With these values a silent relay costs 150 ms of waiting plus 50 ms before the next try,
    // about 200 ms a round. The timing test below counts on that sum.
    timings_.registration_connect = 100ms;
    timings_.handshake_reply = 100ms;
    timings_.registration_wait = 150ms;
    timings_.registration_retry = 50ms;
    transport_ = std::make_shared<KeepAliveNoted>(sim_.host("192.0.2.1"));
    daemon::testing::TestNodeOptions o = node_options(timings_);
    // One peer is present from the start, so a test can see whether the relay is added behind it
    // or not at all.
    o.live_peers = {"192.0.2.50:7474"};
    node_ = std::make_unique<daemon::testing::TestNode>(io_.get_executor(), morvane::testing::real_env(),
                                                        transport_, morvane::testing::test_node_runtime(),
                                                        std::move(o));
    state_ = node_->state();
  }

  std::shared_ptr<FakeRelay> relay(std::shared_ptr<FakeRelay> r = std::make_shared<FakeRelay>()) {
    // The listener exists before the accept loop is spawned, so a round started right after this
    // call finds the port open.
    auto listener = run_io(io_, sim_.host("198.51.100.7")->listen(kRelay));
    asio::co_spawn(io_, FakeRelay::serve(r, std::move(listener)), asio::detached);
    return r;
  }

  // The handler of handed-over connections: answers one request with Pong
  // and records the remote address it was given.
  ConnectionHandler handler() {
    // The lambda is not a coroutine itself; it only calls one that copies its arguments into its
    // own frame. In one_round the handler is a temporary that is gone once the round returns,
    // while the spawned connection may still be running, and a coroutine lambda would then read
    // its captured `this` from a destroyed object.
    return [this](StreamPtr s, std::string remote) -> awaitable<void> {
      return serve_one(s, remote, &handed_over_);
    };
  }
  static awaitable<void> serve_one(StreamPtr s, std::string remote, std::vector<std::string>* seen) {
    seen->push_back(remote);
    co_await read_message(*s);
    const P2pMessage pong = msg::Pong{"me", 7474, 180};
    co_await write_message(*s, pong);
  }

  // An empty result means that the handler was spawned, not that it has finished. A test that
  // checks what the handler did must drive io_ further.
  std::string one_round(const std::string& relay_addr = kRelay) {
    return run_io(io_, register_once(p2p_task_deps(state_), relay_addr, handler()));
  }
  void run_for(Duration d) {
    // The task never ends by itself; the sleep only limits how long it is driven. It stays
    // suspended in io_ afterwards.
    asio::co_spawn(io_, keep_circuit_registration(kRelay, p2p_task_deps(state_), handler()), asio::detached);
    run_io(io_, sleep_for(d));
  }

  static daemon::testing::TestNodeOptions node_options(const PeerTimings& timings) {
    daemon::testing::TestNodeOptions o;
    o.peer_id = kOwnId;
    o.services.timings = timings;
    return o;
  }

  // Declared first and so destroyed last: the network and the node below are built on its
  // executor.
  asio::io_context io_;
  SimNetwork sim_;
  PeerTimings timings_;
  std::shared_ptr<KeepAliveNoted> transport_;
  std::unique_ptr<daemon::testing::TestNode> node_;
  std::shared_ptr<AppState> state_;
  std::vector<std::string> handed_over_;
};

TEST_F(CircuitClient, RegistersAndHandsTheCircuitToTheConnectionHandler) {
  LogCapture logs;
  auto r = relay();
  EXPECT_EQ(one_round(), "");
  // Gives the spawned handler time to read the Ping and the relay time to read the Pong; without
  // it the checks on both could run too early.
  run_io(io_, sleep_for(20ms));
  ASSERT_EQ(r->registrations.size(), 1u);
  EXPECT_EQ(r->registrations[0], P2pMessage(msg::CircuitRegister{kOwnId, 7474}));
  EXPECT_EQ(handed_over_, std::vector<std::string>{kRelay});
  ASSERT_EQ(r->replies.size(), 1u);
  EXPECT_EQ(r->replies[0], P2pMessage(msg::Pong{"me", 7474, 180}));
  EXPECT_TRUE(logs.has("Circuit: registered with relay 198.51.100.7:7474"));
  EXPECT_TRUE(logs.has("Circuit: incoming from bbbbbbbbbbbbbbbb via 198.51.100.7:7474"));
  // A relay that vanishes without closing is noticed by the system too.
  EXPECT_EQ(transport_->kept_alive, 1);
  // The relay joins the live list once, after the peers it had.
  EXPECT_EQ(one_round(), "");
  // Two successful rounds add the same relay twice, yet it is listed once.
  EXPECT_EQ(state_->peers().list(), (std::vector<std::string>{"192.0.2.50:7474", kRelay}));
}

TEST_F(CircuitClient, ARelayThatFallsSilentCostsOneBoundedWaitThenItRegistersAgain) {
  LogCapture logs;
  auto r = std::make_shared<FakeRelay>();
  r->then = FakeRelay::Then::Silence;
  relay(r);
  // Wait 150 ms, retry 50 ms: registrations at about 0, 200, 400 ms.
  run_for(500ms);
  // Three registrations fit into 500 ms on schedule. Two are accepted as well, since a loaded
  // machine may run late, but a fourth would mean that the wait or the retry pause was cut short.
  EXPECT_GE(r->registrations.size(), 2u);
  EXPECT_LE(r->registrations.size(), 3u);
  EXPECT_TRUE(logs.has("Circuit client [198.51.100.7:7474]: read timed out")) << logs.text();
  EXPECT_TRUE(handed_over_.empty());
}

TEST_F(CircuitClient, EveryFailedRoundIsOneWarningAndTheTaskKeepsTrying) {
  struct Case {
    P2pMessage on_register;
    FakeRelay::Then then;
    std::string failure;
  };
  // The first two cases fail on the answer to the registration and never reach `then`. The other
  // three register successfully and fail during the wait, where a rejection gets the prefix
  // "circuit rejected: ".
  const Case cases[] = {
      {msg::CircuitRejected{"Circuit relay disabled on this node"}, FakeRelay::Then::Circuit,
       "Circuit relay disabled on this node"},
      {msg::Ack{"?"}, FakeRelay::Then::Circuit, "unexpected response to CircuitRegister"},
      {msg::CircuitRegistered{}, FakeRelay::Then::Reject, "circuit rejected: Relay at capacity"},
      {msg::CircuitRegistered{}, FakeRelay::Then::Garbage, "unexpected message while waiting for circuit"},
      {msg::CircuitRegistered{}, FakeRelay::Then::Close, "unexpected end of file"},
  };
  for (const auto& c : cases) {
    // Each case has its own context, network and node, so the endless task of one case cannot add
    // registrations or warnings to the counts of the next.
    asio::io_context io;
    auto r = std::make_shared<FakeRelay>();
    r->on_register = c.on_register;
    r->then = c.then;
    SimNetwork sim(io.get_executor(), real_clock());
    auto listener = run_io(io, sim.host("198.51.100.7")->listen(kRelay));
    asio::co_spawn(io, FakeRelay::serve(r, std::move(listener)), asio::detached);
    daemon::testing::TestNode node(io.get_executor(), morvane::testing::real_env(), sim.host("192.0.2.1"),
                                   morvane::testing::test_node_runtime(), node_options(timings_));
    auto state = node.state();
    // Capturing starts after the node is built, so the count of warnings covers the registration
    // task and not the node's construction.
    LogCapture logs;
    asio::co_spawn(io, keep_circuit_registration(kRelay, p2p_task_deps(state), handler()), asio::detached);
    // Rounds 50 ms apart, each failing at once, until the relay has seen
    // three. The last round may have reached the relay and not yet have come
    // back when the wait ends: every round but that one has logged exactly
    // one warning.
    for (int i = 0; i < 3000 && r->registrations.size() < 3; ++i) run_io(io, sleep_for(10ms));
    const size_t rounds = r->registrations.size();
    const size_t warned = logs.count("Circuit client [198.51.100.7:7474]: " + c.failure);
    EXPECT_GE(rounds, 2u) << c.failure;
    EXPECT_TRUE(warned == rounds || warned + 1 == rounds) << rounds << " rounds\n" << logs.text();
    EXPECT_GE(warned, 1u) << logs.text();
    // All captured warnings must be the expected one, so a round that also logged a different
    // warning fails here.
    EXPECT_EQ(logs.count("WARN"), warned) << logs.text();
  }
}

// A relay's reason is its own text: line breaks, CR and ESC in it reach the
// log escaped, on one line, and forge nothing.
TEST_F(CircuitClient, ARelaysRefusalReasonIsLoggedEscaped) {
  const std::string forged = "no\nINFO forged\r\x1b[2J";
  const std::string escaped = "no\\nINFO forged\\r\\u{1b}[2J";
  struct Case {
    P2pMessage on_register;
    FakeRelay::Then then;
    std::string failure;
  };
  const Case cases[] = {
      {msg::CircuitRejected{forged}, FakeRelay::Then::Circuit, escaped},
      {msg::CircuitRegistered{}, FakeRelay::Then::Reject, "circuit rejected: " + escaped},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto r = std::make_shared<FakeRelay>();
    r->on_register = c.on_register;
    r->then = c.then;
    r->wait_reason = forged;
    SimNetwork sim(io.get_executor(), real_clock());
    auto listener = run_io(io, sim.host("198.51.100.7")->listen(kRelay));
    asio::co_spawn(io, FakeRelay::serve(r, std::move(listener)), asio::detached);
    // Bounds no loaded machine runs into: the rounds fail on the relay's word.
    PeerTimings t = timings_;
    // Only the retry pause stays at 50 ms, so the task still repeats its rounds quickly.
    t.registration_connect = t.handshake_reply = t.registration_wait = 10s;
    daemon::testing::TestNode node(io.get_executor(), morvane::testing::real_env(), sim.host("192.0.2.1"),
                                   morvane::testing::test_node_runtime(), node_options(t));
    auto state = node.state();
    LogCapture logs;
    // Checks the returned text first, then runs the task to see the same text in its warning. Both
    // refusals, at registration and during the wait, have to be escaped.
    EXPECT_EQ(run_io(io, register_once(p2p_task_deps(state), kRelay, handler())), c.failure);
    asio::co_spawn(io, keep_circuit_registration(kRelay, p2p_task_deps(state), handler()), asio::detached);
    const std::string line = "Circuit client [198.51.100.7:7474]: " + c.failure;
    for (int i = 0; i < 500 && !logs.has(line); ++i) run_io(io, sleep_for(10ms));
    EXPECT_TRUE(logs.has(line)) << logs.text();
    // Looks for a real line break before the forged words. The escaped form has a backslash and an
    // n there and does not match.
    EXPECT_EQ(logs.text().find("\nINFO forged"), std::string::npos) << logs.text();
    EXPECT_EQ(logs.text().find('\x1b'), std::string::npos) << logs.text();
  }
}

TEST_F(CircuitClient, UnreachableRelays) {
  // The two hosts fail in different ways: one refuses at once and its error text is passed on, the
  // other never answers, so the 100 ms connect bound expires and is reported as "connect timeout".
  sim_.host("198.51.100.8");  // up, nothing listening
  sim_.blackhole("198.51.100.9");
  EXPECT_EQ(one_round("198.51.100.8:7474"), "Connection refused");
  EXPECT_EQ(one_round("198.51.100.9:7474"), "connect timeout");
  // A relay joins the peer list only after it has confirmed a registration, so failed connects
  // leave the list as it was.
  EXPECT_EQ(state_->peers().list(), std::vector<std::string>{"192.0.2.50:7474"});
}

TEST(CircuitRemoteAddr, NumericRelaysOnly) {
  EXPECT_EQ(circuit_remote_addr("198.51.100.7:7474"), "198.51.100.7:7474");
  // The address is parsed and printed again, which turns the upper-case hex digits into lower case
  // and keeps the brackets and port.
  EXPECT_EQ(circuit_remote_addr("[2001:DB8::1]:7474"), "[2001:db8::1]:7474");
  // A host name is not resolved, and an address without a port is not accepted; both give the
  // placeholder address.
  EXPECT_EQ(circuit_remote_addr("relay.example:7474"), "0.0.0.0:0");
  EXPECT_EQ(circuit_remote_addr("198.51.100.7"), "0.0.0.0:0");
}

}  // namespace
}  // namespace morvane::daemon::p2p
