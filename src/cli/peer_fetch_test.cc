// The client's snapshot fetch against a stand-in peer that keeps a snapshot
// too large for one reply: it says so, then serves it in parts.
#include "cli/peer_fetch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "cli/commands/recovery_test_util.h"
#include "core/crypto/crypto.h"
#include "core/keys/base64url.h"
#include "core/protocol/codec.h"
#include "core/protocol/frame.h"

namespace morvane::cli {
namespace {

namespace msg = core::p2p;

// Stands in for a peer on a thread of its own. A FetchManifestPart request is answered with a
// slice of the snapshot, and other requests with the "too large" error. The digest is passed in
// rather than computed, so a test can hand over one that does not match.
class PartsPeer {
 public:
  PartsPeer(core::Bytes snapshot, std::string digest, size_t part)
      : snapshot_(std::move(snapshot)), digest_(std::move(digest)), part_(part) {
    // The socket listens before the thread starts and before addr() can be called, so a client
    // that connects at once is queued, not refused.
    fd_ = testing::listen_on_loopback(&port_);
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown wakes a serve() that still waits for a connection, which then returns instead of
  // sitting out its 20 seconds. The descriptor is closed only after the join, so the thread cannot
  // use a number that has been given away again.
  ~PartsPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    // One connection for the request that gets the error and one for the parts.
    for (int conn = 0; conn < 2; ++conn) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0 || !(p.revents & POLLIN)) return;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      while (auto request = read_frame(c)) {
        const auto m = core::deserialize_p2p_message(std::string_view(*request));
        core::P2pMessage reply = msg::Error{"Manifest snapshot too large for one message (9 bytes): fetch it in parts"};
        if (auto* ask = std::get_if<msg::FetchManifestPart>(&m)) {
          // The offset is clamped, so a request past the end yields an empty part instead of
          // reading outside the snapshot. With 10000 bytes and parts of 4096, offsets 0, 4096 and
          // 8192 give 4096, 4096 and 1808 bytes.
          const size_t at = std::min<uint64_t>(ask->offset, snapshot_.size());
          const size_t n = std::min(part_, snapshot_.size() - at);
          reply = msg::ManifestPart{ask->owner_peer_id, 3, 1700000000, snapshot_.size(), digest_, at,
                                    core::base64url_encode(core::ByteView(snapshot_.data() + at, n))};
        }
        const core::Bytes body = core::serialize_p2p_message(reply);
        const auto h = core::frame_header(static_cast<uint32_t>(body.size()));
        ::send(c, h.data(), h.size(), MSG_NOSIGNAL);
        ::send(c, body.data(), body.size(), MSG_NOSIGNAL);
        // Leaving the loop closes the connection after an error, so the client has to connect
        // again for the parts.
        if (std::holds_alternative<msg::Error>(reply)) break;
      }
      ::close(c);
    }
  }
  static std::optional<std::string> read_frame(int c) {
    std::array<uint8_t, 4> h{};
    if (!read_all(c, h.data(), h.size())) return std::nullopt;
    std::string body(core::frame_length(h), '\0');
    if (!read_all(c, reinterpret_cast<uint8_t*>(body.data()), body.size())) return std::nullopt;
    return body;
  }
  // A read may bring fewer bytes than asked for, so it repeats until `n` are there. End of stream
  // or an error gives false, even in the middle of a frame.
  static bool read_all(int fd, uint8_t* out, size_t n) {
    for (size_t done = 0; done < n;) {
      const ssize_t r = ::read(fd, out + done, n - done);
      if (r <= 0) return false;
      done += static_cast<size_t>(r);
    }
    return true;
  }

  core::Bytes snapshot_;
  std::string digest_;
  size_t part_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST(PeerFetch, ASnapshotTooLargeForOneReplyComesInPartsWithProgress) {
  core::Bytes snapshot(10000);
  // i * 13 alone repeats every 256 bytes, which would make the parts at 0 and 4096 identical and
  // hide a mix-up. The second term shifts the pattern: byte 0 is 0, byte 4096 is 16.
  for (size_t i = 0; i < snapshot.size(); ++i) snapshot[i] = static_cast<uint8_t>(i * 13 + i / 251);
  const std::string owner(64, 'a');
  {
    PartsPeer peer(snapshot, core::blake3_hex(snapshot), 4096);
    std::vector<std::pair<uint64_t, uint64_t>> seen;
    const auto got = fetch_manifest_snapshot(peer.addr(), owner, {},
                                             [&](uint64_t done, uint64_t total) { seen.emplace_back(done, total); });
    EXPECT_EQ(got, snapshot);
    EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, uint64_t>>{{4096, 10000}, {8192, 10000}, {10000, 10000}}));
  }
  // Parts that do not add up to what the peer said it keeps are refused.
  PartsPeer liar(snapshot, std::string(64, '0'), 4096);
  try {
    fetch_manifest_snapshot(liar.addr(), owner);
    ADD_FAILURE() << "a snapshot that does not match its digest was taken";
  } catch (const FetchError& e) {
    EXPECT_STREQ(e.what(), "Manifest snapshot does not match its digest");
  }
}

}  // namespace
}  // namespace morvane::cli
