// A blocking peer-protocol client for tests: frames of a 4-byte little-endian
// length and one message's JSON, every send and receive bounded. It speaks
// the frame format honestly (ask) or sends whatever bytes a test wants.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/protocol/codec.h"

namespace morvane::testing {

// The frame that carries `m`: its length, little-endian, then its JSON.
std::string peer_frame(const core::P2pMessage& m);
// A frame announcing `length` bytes whatever follows it.
std::string frame_head(uint32_t length);

class PeerClient {
 public:
  // Connects to ip:port over IPv4; from `source_ip` when it is not empty (on
  // loopback any 127.x address serves, so one test plays several peers).
  // Throws std::runtime_error when the connection cannot be made.
  PeerClient(const std::string& ip, uint16_t port, const std::string& source_ip = {},
             int bound_secs = 10);
  ~PeerClient();
  PeerClient(const PeerClient&) = delete;
  PeerClient& operator=(const PeerClient&) = delete;

  // Sends one request frame and reads one reply; throws when the connection
  // ends or stays silent past the bound.
  core::P2pMessage ask(const core::P2pMessage& request);
  // False when the other side closed before all was sent.
  bool send_raw(std::string_view bytes);
  // The next frame's message; nothing when the connection ended or stayed
  // silent past the bound, or the frame does not decode.
  std::optional<core::P2pMessage> read_reply();
  // Whether the other side closes the connection within the bound (bytes
  // it sends meanwhile are dropped).
  bool closed_by_peer();
  int fd() const { return fd_; }

 private:
  bool receive(uint8_t* out, size_t n);
  int fd_ = -1;
};

// A peer that answers: a blocking server on one IPv4 address, serving each
// connection on a thread of its own, one reply per request frame from
// `script` (nothing back when it gives none). Every request is recorded.
class PeerServer {
 public:
  using Script = std::function<std::optional<core::P2pMessage>(const core::P2pMessage&)>;
  // Listens on ip:port; throws std::runtime_error when it cannot. Call it
  // inside run_in_netns to listen in a namespace: the socket stays there.
  PeerServer(const std::string& ip, uint16_t port, Script script);
  ~PeerServer();
  PeerServer(const PeerServer&) = delete;
  PeerServer& operator=(const PeerServer&) = delete;

  std::vector<core::P2pMessage> received();

 private:
  void serve();
  void answer(int fd);
  int listen_fd_ = -1;
  Script script_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<core::P2pMessage> received_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace morvane::testing
