// Peer connections behind one interface, so the same networking code runs
// over real TCP (tcp_transport.h) and over the in-process simulated network
// (sim_network.h) that multi-node tests use.
//
// A Transport opens streams (connect) and listeners (listen). A Stream is one
// ordered byte stream with async reads and writes; a Listener hands out the
// accepted streams. Every failure is an IoError with a kind and a display
// text; the request operations turn that text into their failure text.
//
// Ownership: streams are shared (a bridge copies both ways from two tasks);
// the last holder's drop closes the connection. close() may be called from
// any task of the same runtime and makes pending and later operations fail.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"
#include "daemon/runtime/clock.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon::p2p {

using Duration = std::chrono::steady_clock::duration;
using Deadline = std::chrono::steady_clock::time_point;

enum class IoErrorKind {
  UnexpectedEof,      // the peer closed before a whole frame arrived
  InvalidData,        // over-long frame, undecodable or unencodable message
  WriteZero,          // the socket accepted no bytes
  TimedOut,           // a bound ran out
  ConnectionRefused,  // nothing listens at the address
  ConnectionReset,    // the connection broke under an exchange
  NotResolved,        // the address resolves to nothing or does not parse
  // This machine ran short (no free local port, no descriptor, no buffer):
  // says nothing about the peer.
  LocalResource,
  Other,
};

// An I/O failure of a peer connection; what() is its display text.
class IoError : public core::Error {
 public:
  IoError(IoErrorKind kind, std::string text) : core::Error(std::move(text)), kind_(kind) {}
  IoErrorKind kind() const { return kind_; }

  static IoError unexpected_eof() { return {IoErrorKind::UnexpectedEof, "unexpected end of file"}; }
  static IoError write_zero() { return {IoErrorKind::WriteZero, "failed to write whole buffer"}; }
  static IoError timed_out(std::string text = "operation timed out") {
    return {IoErrorKind::TimedOut, std::move(text)};
  }
  static IoError not_resolved() {
    return {IoErrorKind::NotResolved, "could not resolve to any address"};
  }
  static IoError invalid_data(std::string text) { return {IoErrorKind::InvalidData, std::move(text)}; }

 private:
  IoErrorKind kind_;
};

class Stream {
 public:
  virtual ~Stream() = default;

  // Reads at least one byte into `buf` (which must not be empty) and returns
  // how many; 0 means the peer ended the stream in order. Throws IoError.
  virtual awaitable<size_t> read_some(std::span<uint8_t> buf) = 0;
  // Writes every byte of `parts`, in order, as one gathered write (looping as
  // the socket needs). A socket that accepts nothing fails with WriteZero.
  virtual awaitable<void> write_all(std::span<const core::ByteView> parts) = 0;
  // Ends the connection both ways; pending and later operations fail. Safe to
  // call twice and from another task of the same runtime.
  virtual void close() = 0;

  // "ip:port" of the two ends (IPv6 hosts in brackets).
  virtual std::string remote_address() const = 0;
  virtual std::string local_address() const = 0;
  // The remote IP address alone, in its standard text form (no brackets).
  virtual std::string remote_ip() const = 0;
  virtual uint16_t remote_port() const = 0;

  // TCP keep-alive on the socket; the simulated network ignores it.
  virtual void set_keep_alive(bool on) {}
  // The clock the stream's time bounds are measured on (its transport's).
  virtual Clock& clock() const = 0;
  // A hint that the next reads are after `bytes` more bytes that belong
  // together (a frame's body): a stream may wait until that many have
  // arrived (up to a limit of its own) before it wakes a read that finds
  // none, so a large frame arrives in a few large reads rather than in many
  // small ones. 0 ends the hint; it must end before any read that may wait
  // for fewer bytes. Streams without the means ignore it.
  virtual void expect_bytes(size_t bytes) {}
};
using StreamPtr = std::shared_ptr<Stream>;

class Listener {
 public:
  virtual ~Listener() = default;
  // The next incoming connection. Throws IoError (for example when the
  // process runs out of descriptors; the accept loop backs off and retries).
  virtual awaitable<StreamPtr> accept() = 0;
  // The bound address, "ip:port".
  virtual std::string local_address() const = 0;
  // Stops accepting; a pending accept fails.
  virtual void close() = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Connects to "host:port": the text is resolved (numeric addresses and host
  // names alike), each resolved address is tried in turn and the last error is
  // reported; an address that resolves to nothing fails with NotResolved.
  // With a bound, the whole attempt (resolution included) fails with TimedOut
  // when it runs out; without one only the system's own connect time-out
  // bounds a silent host.
  virtual awaitable<StreamPtr> connect(std::string addr, std::optional<Duration> bound) = 0;
  // Binds a listener on the first resolved address of "host:port" that binds;
  // else the error of the last one tried, or NotResolved.
  virtual awaitable<std::unique_ptr<Listener>> listen(std::string addr) = 0;
  // The clock of this transport's time bounds: real time over TCP, the
  // simulation's own over the simulated network.
  virtual Clock& clock() const = 0;
};

// Runs `op` and fails with IoError TimedOut (`text`) once `deadline` of
// `clock` passes; the operation is cancelled then. A stream whose read or
// write was cut off this way is left mid-frame: the caller closes it. Safe on a runtime of
// several threads (the race runs as run_on_own_strand does).
awaitable<void> run_until(Clock& clock, awaitable<void> op, Deadline deadline, std::string_view text = {});
awaitable<size_t> run_until(Clock& clock, awaitable<size_t> op, Deadline deadline,
                            std::string_view text = {});
awaitable<StreamPtr> run_until(Clock& clock, awaitable<StreamPtr> op, Deadline deadline,
                               std::string_view text = {});

// Runs `task` as a task of its own on a new strand and waits for it. A task
// that races operations against each other (a parallel group) must run this
// way when several threads run the runtime: the group cancels the losers
// from whichever thread the winner completed on, and cancellation slots must
// not be touched from two threads at once. Everything the task starts on its
// own executor shares the strand; a cancellation of the caller reaches the
// task through the strand as well.
awaitable<void> run_on_own_strand(awaitable<void> task);

// The display text of any exception (IoError, DecodeError, others).
std::string error_text(const std::exception& e);

// "host:port" split at the last colon; a bracketed IPv6 host loses its
// brackets. Nothing when there is no colon or the port is not a u16.
struct HostPort {
  std::string host;
  uint16_t port = 0;
};
std::optional<HostPort> split_host_port(std::string_view addr);
// "ip:port" with IPv6 hosts in brackets.
std::string join_host_port(std::string_view host, uint16_t port);

}  // namespace morvane::daemon::p2p
