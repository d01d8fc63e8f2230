/*
 * Connects simulated hosts in memory, with the shared state in one Impl that transports, listeners
 * and streams keep alive. SimHost::connect resolves the target, sleeps one latency, then builds a
 * Conn with two SimStream ends: side 0 for the caller, side 1 queued for accept() or parked for a
 * hung listener. Writers append time-stamped chunks to a Pipe, and readers take them once due and
 * not held by a partition. Blocked coroutines sleep on a Waker and recheck in a loop, so code must
 * change state first and wake afterwards.
 */
#include "daemon/p2p/sim_network.h"


#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <vector>

namespace morvane::daemon::p2p {
namespace {

IoError reset_error() { return IoError(IoErrorKind::ConnectionReset, "Connection reset by peer"); }
// Shares the kind ConnectionReset with reset_error(), so only the text tells a write to a closed
// connection from a reset one.
IoError broken_pipe() { return IoError(IoErrorKind::ConnectionReset, "Broken pipe"); }

// A timer used as a wake-up: wait() sleeps until `until` or a wake(); a
// cancellation of the waiting operation itself ends it with operation_aborted.
class Waker {
 public:
  Waker(Clock& clock, const asio::any_io_executor& ex) : timer_(clock.timer(ex)) {}
  awaitable<void> wait(Deadline until) {
    timer_->expires_at(until);
    try {
      co_await timer_->wait();
    } catch (const boost::system::system_error& e) {
      // wake() cancels the timer, which also arrives as operation_aborted, so that code is
      // swallowed here and the coroutine's own cancellation state below tells a real cancellation
      // from a wake-up.
      if (e.code() != asio::error::operation_aborted) throw;
    }
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
  // Leaves no flag for a later wait(), so waiters must test their condition before each wait.
  void wake() { timer_->cancel(); }

 private:
  std::unique_ptr<Timer> timer_;
};

// offset counts the bytes already read, so a short read leaves the rest in place; ready is the
// earliest time the reader may take any.
struct Chunk {
  core::Bytes data;
  size_t offset = 0;
  Deadline ready;
};

// One direction of a connection.
struct Pipe {
  Pipe(Clock& clock, const asio::any_io_executor& ex) : reader(clock, ex), writer(clock, ex) {}
  std::deque<Chunk> chunks;
  size_t unread = 0;
  bool eof = false;  // the writer closed its end
  Waker reader;
  Waker writer;
};

// State both ends share. Index 0 is the side that connected and index 1 the side that was
// accepted, so side i reads from pipes[1 - i]. A reset covers both directions and is never undone.
struct Conn {
  Conn(Clock& clock, const asio::any_io_executor& ex) : pipes{Pipe(clock, ex), Pipe(clock, ex)} {}
  std::string ip[2];
  std::string addr[2];
  Pipe pipes[2];  // pipes[i] carries what side i writes
  Duration latency[2] = {};  // of what side i writes
  bool closed[2] = {false, false};
  bool reset = false;

  void wake_all() {
    for (auto& p : pipes) {
      p.reader.wake();
      p.writer.wake();
    }
  }
};

struct ListenerState {
  ListenerState(Clock& clock, const asio::any_io_executor& ex) : waker(clock, ex) {}
  std::string addr;
  std::deque<StreamPtr> pending;
  Waker waker;
  bool closed = false;
  bool hung = false;
};

}  // namespace

struct SimNetwork::Impl : std::enable_shared_from_this<SimNetwork::Impl> {
  Impl(asio::any_io_executor ex, Clock& clock, Options o)
      : ex(std::move(ex)), clock(clock), options(o), rng(o.seed) {}

  asio::any_io_executor ex;
  Clock& clock;
  Options options;
  // The order of draws is part of what a seed fixes: one draw more or less shifts all later
  // results.
  std::mt19937_64 rng;
  std::set<std::string> hosts;
  std::map<std::string, std::string> names;
  std::set<std::string> blackholed;
  std::set<std::string> starved;  // hosts whose own connects fail for want of a local port
  std::set<std::pair<std::string, std::string>> partitions;
  std::map<std::string, std::weak_ptr<ListenerState>> listeners;
  std::vector<std::weak_ptr<Conn>> conns;
  std::vector<std::shared_ptr<ListenerState>> hung_listeners;
  std::vector<StreamPtr> hung_streams;
  std::map<std::string, uint16_t> next_port;
  size_t connect_count = 0;

  // A rate of zero draws nothing and so leaves later draws unchanged.
  bool chance(double rate) {
    if (rate <= 0) return false;
    return std::uniform_real_distribution<double>(0.0, 1.0)(rng) < rate;
  }
  Duration latency() {
    const auto lo = options.min_latency.count(), hi = options.max_latency.count();
    if (hi <= lo) return options.min_latency;
    return Duration(std::uniform_int_distribution<Duration::rep>(lo, hi)(rng));
  }
  // std::minmax sorts the two texts, so (b, a) finds what (a, b) stored and a partition cuts both
  // directions.
  bool partitioned(const std::string& a, const std::string& b) const {
    return partitions.count(std::minmax(a, b)) > 0;
  }
  // Ports count up per IP: the first call gives 40000, the next 40001. After 65535 the uint16_t
  // wraps to 0, which reads as unset and starts again at 40000. Listens on port 0 and outgoing
  // connects share the counter.
  uint16_t ephemeral_port(const std::string& ip) {
    auto& p = next_port[ip];
    if (p == 0) p = 40000;
    return p++;
  }
  void for_each_conn(const std::function<void(Conn&)>& f) {
    std::erase_if(conns, [](const auto& w) { return w.expired(); });
    for (auto& w : conns)
      if (auto c = w.lock()) f(*c);
  }
};

namespace {

using Impl = SimNetwork::Impl;

class SimStream final : public Stream {
 public:
  SimStream(std::shared_ptr<Impl> net, std::shared_ptr<Conn> conn, int side)
      : net_(std::move(net)), conn_(std::move(conn)), side_(side) {}
  ~SimStream() override { close(); }

  // Returns at most the rest of one chunk. Nothing suspends between taking bytes and returning
  // them, so a read cancelled while it waits has consumed nothing and can be repeated.
  awaitable<size_t> read_some(std::span<uint8_t> buf) override {
    Conn& c = *conn_;
    Pipe& in = c.pipes[1 - side_];
    for (;;) {
      // Tested before the queue, so a reset discards bytes that were queued but not yet read.
      if (c.reset) throw reset_error();
      if (c.closed[side_]) co_return 0;
      const bool held = net_->partitioned(c.ip[0], c.ip[1]);
      const auto now = net_->clock.now();
      if (!held && !in.chunks.empty() && in.chunks.front().ready <= now) {
        Chunk& front = in.chunks.front();
        const size_t n = std::min(buf.size(), front.data.size() - front.offset);
        std::copy_n(front.data.begin() + front.offset, n, buf.begin());
        front.offset += n;
        in.unread -= n;
        if (front.offset == front.data.size()) in.chunks.pop_front();
        in.writer.wake();
        co_return n;
      }
      if (in.chunks.empty() && in.eof) co_return 0;
      // A chunk that is merely not due yet sets the alarm. With an empty queue or a partition no
      // point in time helps, so the read sleeps until a write, close, reset or heal wakes it.
      const Deadline until = (!held && !in.chunks.empty()) ? in.chunks.front().ready : Deadline::max();
      co_await in.reader.wait(until);
    }
  }

  awaitable<void> write_all(std::span<const core::ByteView> parts) override {
    Conn& c = *conn_;
    Pipe& out = c.pipes[side_];
    auto check = [&] {
      if (c.reset) throw reset_error();
      if (c.closed[side_] || c.closed[1 - side_]) throw broken_pipe();
    };
    check();
    // One draw per call, however many parts it has.
    if (net_->chance(net_->options.drop_rate)) {
      c.reset = true;
      c.wake_all();
      throw reset_error();
    }
    for (core::ByteView part : parts) {
      size_t done = 0;
      while (done < part.size()) {
        // Repeated after each wait, since the connection may have been reset or closed meanwhile.
        check();
        if (out.unread >= net_->options.window) {
          co_await out.writer.wait(Deadline::max());
          continue;
        }
        // Fills the room that is left: with window 10, unread 7 and an 8-byte part, 3 bytes go in
        // and the writer waits; a read of 4 then lets 4 more through.
        const size_t n = std::min(part.size() - done, net_->options.window - out.unread);
        Deadline ready = net_->clock.now() + c.latency[side_];
        // Ready times never decrease along the queue, which lets read_some() look at the front
        // chunk alone.
        if (!out.chunks.empty()) ready = std::max(ready, out.chunks.back().ready);
        out.chunks.push_back(Chunk{core::Bytes(part.begin() + done, part.begin() + done + n), 0, ready});
        out.unread += n;
        done += n;
        out.reader.wake();
      }
    }
  }

  // Bytes already queued stay readable for the peer before it sees the end. This side's own
  // waiting read returns 0, and a peer blocked on a full window fails with a broken pipe.
  void close() override {
    Conn& c = *conn_;
    if (c.closed[side_]) return;
    c.closed[side_] = true;
    c.pipes[side_].eof = true;
    c.wake_all();
  }

  std::string remote_address() const override { return conn_->addr[1 - side_]; }
  std::string local_address() const override { return conn_->addr[side_]; }
  std::string remote_ip() const override { return conn_->ip[1 - side_]; }
  uint16_t remote_port() const override {
    auto hp = split_host_port(conn_->addr[1 - side_]);
    return hp ? hp->port : 0;
  }
  Clock& clock() const override { return net_->clock; }

 private:
  std::shared_ptr<Impl> net_;
  std::shared_ptr<Conn> conn_;
  int side_;
};

class SimListener final : public Listener {
 public:
  SimListener(std::shared_ptr<Impl> net, std::shared_ptr<ListenerState> state)
      : net_(std::move(net)), state_(std::move(state)) {}
  ~SimListener() override {
    close();
    auto it = net_->listeners.find(state_->addr);
    // Once closed, the address may be bound again, so the entry goes only while it still points at
    // this listener's state.
    if (it != net_->listeners.end() && it->second.lock() == state_) net_->listeners.erase(it);
  }

  awaitable<StreamPtr> accept() override {
    for (;;) {
      if (state_->closed) throw IoError(IoErrorKind::Other, "listener closed");
      if (!state_->pending.empty()) {
        StreamPtr s = std::move(state_->pending.front());
        state_->pending.pop_front();
        co_return s;
      }
      co_await state_->waker.wait(Deadline::max());
    }
  }
  std::string local_address() const override { return state_->addr; }
  void close() override {
    state_->closed = true;
    state_->waker.wake();
  }

 private:
  std::shared_ptr<Impl> net_;
  std::shared_ptr<ListenerState> state_;
};

// An address literal (v4 or v6) rather than a name to resolve.
bool looks_like_ip(const std::string& host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char ch) {
    return core::is_hex_digit(ch) || ch == '.' || ch == ':';
  });
}

class SimHost final : public Transport {
 public:
  SimHost(std::shared_ptr<Impl> net, std::string ip) : net_(std::move(net)), ip_(std::move(ip)) {}

  awaitable<StreamPtr> connect(std::string addr, std::optional<Duration> bound) override {
    auto op = connect_unbounded(std::move(addr));
    if (!bound) co_return co_await std::move(op);
    // This text starts in lower case, unlike the silent-host timeout in connect_unbounded(), so
    // callers can tell which limit struck.
    co_return co_await run_until(net_->clock, std::move(op), net_->clock.now() + *bound,
                                 "connection timed out");
  }

  awaitable<std::unique_ptr<Listener>> listen(std::string addr) override {
    auto hp = split_host_port(addr);
    if (!hp) throw IoError(IoErrorKind::NotResolved, "invalid socket address");
    std::string host = hp->host;
    if (host == "0.0.0.0" || host == "::") host = ip_;
    if (host != ip_) throw IoError(IoErrorKind::Other, "Cannot assign requested address");
    const uint16_t port = hp->port ? hp->port : net_->ephemeral_port(ip_);
    const std::string bound = join_host_port(host, port);
    if (auto it = net_->listeners.find(bound); it != net_->listeners.end()) {
      auto held = it->second.lock();
      if (held && !held->closed) throw IoError(IoErrorKind::Other, "Address already in use");
    }
    auto state = std::make_shared<ListenerState>(net_->clock, net_->ex);
    state->addr = bound;
    net_->listeners[bound] = state;
    co_return std::make_unique<SimListener>(net_, std::move(state));
  }
  Clock& clock() const override { return net_->clock; }

 private:
  // Nobody else can reach this local Waker, so only the deadline or a cancellation ends the sleep.
  awaitable<void> sleep(Duration d) {
    Waker w(net_->clock, net_->ex);
    co_await w.wait(net_->clock.now() + d);
  }

  awaitable<StreamPtr> connect_unbounded(std::string addr) {
    // Comes before the counter and the random draws, so a starved host's attempts change neither.
    if (net_->starved.count(ip_)) {
      throw IoError(IoErrorKind::LocalResource, "Cannot assign requested address");
    }
    ++net_->connect_count;
    auto hp = split_host_port(addr);
    if (!hp) throw IoError(IoErrorKind::NotResolved, "invalid socket address");
    std::string target = hp->host;
    if (auto it = net_->names.find(target); it != net_->names.end()) target = it->second;
    if (!net_->hosts.count(target) && !looks_like_ip(target)) throw IoError::not_resolved();
    if (net_->chance(net_->options.connect_failure_rate)) throw reset_error();
    if (!net_->hosts.count(target) || net_->blackholed.count(target) ||
        net_->partitioned(ip_, target)) {
      // The outcome is settled before the sleep: a heal during it does not save this attempt.
      co_await sleep(net_->options.silent_connect_timeout);
      throw IoError(IoErrorKind::TimedOut, "Connection timed out");
    }
    co_await sleep(net_->latency());
    const std::string server_addr = join_host_port(target, hp->port);
    // Looked up after the latency, so what counts is the listener present when the handshake
    // arrives.
    auto it = net_->listeners.find(server_addr);
    std::shared_ptr<ListenerState> listener = it == net_->listeners.end() ? nullptr : it->second.lock();
    if (!listener || listener->closed) {
      throw IoError(IoErrorKind::ConnectionRefused, "Connection refused");
    }
    auto conn = std::make_shared<Conn>(net_->clock, net_->ex);
    conn->latency[0] = net_->latency();
    conn->latency[1] = net_->latency();
    conn->ip[0] = ip_;
    conn->addr[0] = join_host_port(ip_, net_->ephemeral_port(ip_));
    conn->ip[1] = target;
    conn->addr[1] = server_addr;
    net_->conns.push_back(conn);
    auto server = std::make_shared<SimStream>(net_, conn, 1);
    if (listener->hung) {
      // Parked because destroying the stream would close it, and the client would see an end
      // instead of silence.
      net_->hung_streams.push_back(std::move(server));
    } else {
      listener->pending.push_back(std::move(server));
      listener->waker.wake();
    }
    co_return std::make_shared<SimStream>(net_, conn, 0);
  }

  std::shared_ptr<Impl> net_;
  std::string ip_;
};

}  // namespace

SimNetwork::SimNetwork(asio::any_io_executor ex, Clock& clock, Options options)
    : impl_(std::make_shared<Impl>(std::move(ex), clock, options)) {}

// Streams and transports may outlive this object through their share of Impl; the reset makes
// their pending reads and writes fail instead of waiting on.
SimNetwork::~SimNetwork() {
  impl_->for_each_conn([](Conn& c) {
    c.reset = true;
    c.wake_all();
  });
  // These streams own the Impl that holds them, so the cycle must be broken by hand.
  impl_->hung_streams.clear();
}

std::shared_ptr<Transport> SimNetwork::host(const std::string& ip) {
  impl_->hosts.insert(ip);
  return std::make_shared<SimHost>(impl_, ip);
}

void SimNetwork::add_name(const std::string& name, const std::string& ip) { impl_->names[name] = ip; }

void SimNetwork::blackhole(const std::string& ip, bool on) {
  if (on) {
    impl_->blackholed.insert(ip);
  } else {
    impl_->blackholed.erase(ip);
  }
}

void SimNetwork::starve_local_ports(const std::string& ip, bool on) {
  if (on) {
    impl_->starved.insert(ip);
  } else {
    impl_->starved.erase(ip);
  }
}

void SimNetwork::listen_hung(const std::string& addr) {
  auto state = std::make_shared<ListenerState>(impl_->clock, impl_->ex);
  state->addr = addr;
  state->hung = true;
  // Makes the host known; otherwise connects to it would time out as silent.
  if (auto hp = split_host_port(addr)) impl_->hosts.insert(hp->host);
  // Kept alive by the network itself: nobody owns a hung listener.
  impl_->listeners[addr] = state;
  impl_->hung_listeners.push_back(std::move(state));
}

void SimNetwork::partition(const std::string& a, const std::string& b) {
  impl_->partitions.insert(std::minmax(a, b));
}

void SimNetwork::heal(const std::string& a, const std::string& b) {
  impl_->partitions.erase(std::minmax(a, b));
  // Reads held by a partition sleep without a deadline, so they need this wake to look again.
  impl_->for_each_conn([](Conn& c) { c.wake_all(); });
}

void SimNetwork::heal_all() {
  impl_->partitions.clear();
  impl_->for_each_conn([](Conn& c) { c.wake_all(); });
}

void SimNetwork::reset_connections(const std::string& ip) {
  impl_->for_each_conn([&](Conn& c) {
    if (c.ip[0] == ip || c.ip[1] == ip) {
      c.reset = true;
      c.wake_all();
    }
  });
}

// Counts attempts, including those that end refused, unresolved or timed out, but not those of a
// starved host.
size_t SimNetwork::connects() const { return impl_->connect_count; }
size_t SimNetwork::hung_connections() const { return impl_->hung_streams.size(); }

}  // namespace morvane::daemon::p2p
