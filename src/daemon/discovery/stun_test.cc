/*
 * Tests the STUN probe at two levels. The builders at the top put together answers byte by byte,
 * and the parser tests feed these to `parse_binding_answer` without a network. The probe tests run
 * the real socket code against `FakeStunServer` instances on loopback, whose replies use the same
 * builders but carry the id taken from the request. Time limits are kept to a few hundred
 * milliseconds because the silent and late cases really wait.
 */
#include "daemon/discovery/stun.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <sstream>
#include <thread>

#include "daemon/discovery/discovery.h"
#include "daemon/logging/log_capture.h"
#include "daemon/node/services.h"

namespace morvane::daemon::discovery {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;


// The id that crafted datagrams carry by default. `xor_mapped_v6` masks with it too, so its
// attributes decode correctly only when parsed with this id.
const TransactionId kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// One attribute with its padding.
Bytes attr(uint16_t type, Bytes value) {
  Bytes b;
  put16(b, type);
  // The length is written before padding and counts the value alone; a 5-byte value says 5 but
  // fills 8 bytes, which is what the parser's step has to reproduce.
  put16(b, static_cast<uint16_t>(value.size()));
  b.insert(b.end(), value.begin(), value.end());
  while (b.size() % 4) b.push_back(0);
  return b;
}

// The family is a parameter so that a test can label a four-byte value as IPv6 (2) and check that
// the parser passes over it.
Bytes mapped_v4(uint8_t family, std::array<uint8_t, 4> ip, uint16_t port) {
  Bytes v{0, family};
  put16(v, port);
  v.insert(v.end(), ip.begin(), ip.end());
  return attr(0x0001, v);
}

// Applies the same XOR that the parser undoes: port 54321 (0xD431) is stored as 0xF523. The IPv4
// mask is the cookie alone, so the result fits any transaction id.
Bytes xor_mapped_v4(std::array<uint8_t, 4> ip, uint16_t port) {
  Bytes v{0, 1};
  put16(v, port ^ 0x2112);
  const uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
  for (int i = 0; i < 4; ++i) v.push_back(ip[i] ^ cookie[i]);
  return attr(0x0020, v);
}

// `keep` cuts the finished value, whose full size is 20. With 8, the value still meets the
// parser's general minimum but is too short for an IPv6 address.
Bytes xor_mapped_v6(std::array<uint8_t, 16> ip, uint16_t port, size_t keep = 20) {
  Bytes v{0, 2};
  put16(v, port ^ 0x2112);
  uint8_t mask[16] = {0x21, 0x12, 0xA4, 0x42};
  std::copy(kId.begin(), kId.end(), mask + 4);
  for (int i = 0; i < 16; ++i) v.push_back(ip[i] ^ mask[i]);
  v.resize(keep);
  return attr(0x0020, v);
}

// A Binding answer around `attrs`; the declared length is their size unless given.
Bytes answer(const Bytes& attrs, TransactionId id = kId, std::optional<uint16_t> declared = {},
             uint8_t t0 = 0x01, uint8_t t1 = 0x01) {
  Bytes b{t0, t1};
  // A caller can declare a length that disagrees with the bytes that follow, which is how the
  // truncation cases are made.
  put16(b, declared.value_or(static_cast<uint16_t>(attrs.size())));
  b.insert(b.end(), {0x21, 0x12, 0xA4, 0x42});
  b.insert(b.end(), id.begin(), id.end());
  b.insert(b.end(), attrs.begin(), attrs.end());
  return b;
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(StunRequest, IsTheTwentyByteBindingRequest) {
  const auto r = build_binding_request(kId);
  EXPECT_EQ(Bytes(r.begin(), r.begin() + 8), (Bytes{0, 1, 0, 0, 0x21, 0x12, 0xA4, 0x42}));
  EXPECT_EQ(Bytes(r.begin() + 8, r.end()), Bytes(kId.begin(), kId.end()));
}

TEST(StunAnswerParser, CraftedDatagrams) {
  const std::array<uint8_t, 16> v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
  // With its 4-byte header this attribute takes 12 bytes. The last case declares exactly 12, so
  // the walk ends right after it and never reaches the address that follows.
  const Bytes unknown = attr(0x8022, {'a', 'b', 'c', 'd', 'e'});  // padded to 8
  const auto xor1 = xor_mapped_v4({203, 0, 113, 5}, 54321);
  using K = StunAnswer::Kind;
  struct Case {
    const char* what;
    Bytes datagram;
    K kind;
    std::string address;
  };
  // Each case breaks or bends one rule of the parser. The 19 bytes of value 1 would pass as type
  // 01 01, so only the header size can reject them. The attribute that runs past the datagram
  // claims 0x40 bytes: 20 + 4 + 64 is 88, while only 28 were received. The attribute with a length
  // of 4 stops the walk even though a good one follows it.
  const Case cases[] = {
      {"xor-mapped IPv4", answer(xor1), K::Address, "203.0.113.5:54321"},
      {"unknown attribute skipped with its padding", answer(cat(unknown, xor1)), K::Address,
       "203.0.113.5:54321"},
      {"mapped before xor-mapped wins", answer(cat(mapped_v4(1, {198, 51, 100, 7}, 9), xor1)),
       K::Address, "198.51.100.7:9"},
      {"mapped IPv6 skipped", answer(cat(mapped_v4(2, {1, 2, 3, 4}, 9), xor1)), K::Address,
       "203.0.113.5:54321"},
      {"xor-mapped IPv6", answer(xor_mapped_v6(v6, 443)), K::Address, "[2001:db8::1]:443"},
      {"xor-mapped IPv6 shorter than 20 skipped", answer(xor_mapped_v6(v6, 443, 8)), K::Nothing, ""},
      {"error response", answer(xor1, kId, {}, 0x01, 0x11), K::WrongType, ""},
      {"request echoed", answer(xor1, kId, {}, 0x00, 0x01), K::WrongType, ""},
      {"foreign transaction id", answer(xor1, {9, 9, 9}), K::Nothing, ""},
      {"zero length", answer({}), K::Nothing, ""},
      {"short header", Bytes(19, 1), K::Nothing, ""},
      {"declared length past the datagram", answer(xor1, kId, uint16_t(xor1.size() + 4)), K::Nothing, ""},
      {"attribute runs past the datagram",
       cat(answer({0x00, 0x20, 0x00, 0x40}, kId, 4), Bytes{0, 1, 0, 0}), K::Nothing, ""},
      {"address attribute shorter than 8 ends the walk",
       answer(cat(attr(0x0001, {0, 1, 0, 9}), xor1)), K::Nothing, ""},
      {"attributes beyond the declared length ignored", answer(cat(unknown, xor1), kId, 12), K::Nothing, ""},
  };
  for (const auto& c : cases) {
    const auto got = parse_binding_answer(c.datagram, kId);
    EXPECT_EQ(got.kind, c.kind) << c.what;
    EXPECT_EQ(got.address, c.address) << c.what;
  }
  // The table compares kind and address only, so the two type bytes kept for the log line are
  // checked here.
  const auto wrong = parse_binding_answer(answer(xor1, kId, {}, 0x01, 0x11), kId);
  EXPECT_EQ(wrong.type[0], 0x01);
  EXPECT_EQ(wrong.type[1], 0x11);
}

// A local UDP responder: answers each request with what `reply` makes of it
// (after `delay`), or stays silent when it makes nothing.
class FakeStunServer {
 public:
  using Reply = std::function<std::optional<Bytes>(const TransactionId&)>;
  FakeStunServer(Reply reply, std::chrono::milliseconds delay = 0ms) : reply_(std::move(reply)), delay_(delay) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one, and `getsockname` reads it back for
    // `addr()`. Since the socket is bound before the constructor returns, a request sent before
    // the thread runs waits in the socket's queue.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The 50 ms receive timeout lets `serve` wake up and look at `stop_` again; without it the
    // destructor's join could wait forever on an idle socket.
    timeval tv{0, 50'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeStunServer() {
    // The order matters: the thread uses the descriptor until it is joined, so closing comes last.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_; }

 private:
  void serve() {
    while (!stop_) {
      uint8_t buf[64];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Skips timeouts, which return -1, and whatever does not have the size of a Binding request.
      if (n != 20) continue;
      // Counted before the reply is made, so that a silent server's requests show up too.
      ++requests_;
      TransactionId id;
      std::copy(buf + 8, buf + 20, id.begin());
      auto out = reply_(id);
      if (!out) continue;
      std::this_thread::sleep_for(delay_);
      ::sendto(fd_, out->data(), out->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  Reply reply_;
  std::chrono::milliseconds delay_;
  int fd_ = -1;
  uint16_t port_ = 0;
  // Shared between the test's thread and the serving thread, hence atomic, as is the request
  // count.
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// Answers with the address it saw, as a Binding success with XOR-MAPPED-ADDRESS.
FakeStunServer::Reply mapping(std::array<uint8_t, 4> ip, uint16_t port) {
  // Captures by copy, because the reply runs on the server's thread after `mapping` has returned.
  return [=](const TransactionId& id) {
    return std::optional<Bytes>(answer(xor_mapped_v4(ip, port), id));
  };
}
const FakeStunServer::Reply kSilent = [](const TransactionId&) { return std::optional<Bytes>(); };

TEST(StunProbe, SilentFirstServerThenALateAnswer) {
  FakeStunServer silent(kSilent);
  FakeStunServer late(mapping({192, 0, 2, 44}, 40000), 150ms);
  const auto start = std::chrono::steady_clock::now();
  auto found = query_stun_external_addr({{silent.addr(), late.addr()}, 400ms});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(found, std::optional<std::string>("192.0.2.44:40000"));
  EXPECT_EQ(silent.requests(), 1);  // asked once, never again
  // The lower bound shows that the servers are asked one after the other: the full 400 ms on the
  // silent one, then 150 ms until the late answer, which is within its own 400 ms.
  EXPECT_GE(took, 400ms + 150ms);
}

TEST(StunProbe, AnswerAfterTheBoundIsNotAwaited) {
  FakeStunServer too_late(mapping({192, 0, 2, 44}, 40000), 300ms);
  // The answer would be valid, but it comes after 300 ms and the wait ends at 100 ms.
  EXPECT_EQ(query_stun_external_addr({{too_late.addr()}, 100ms}), std::nullopt);
}

TEST(StunProbe, WrongTypeIsLoggedAndUnusableServersAreSkipped) {
  LogCapture logs;
  // Sends a well-formed address under type 01 11, so only the message type can keep it from being
  // used.
  FakeStunServer error([](const TransactionId& id) {
    return std::optional<Bytes>(answer(xor_mapped_v4({1, 1, 1, 1}, 1), id, {}, 0x01, 0x11));
  });
  // The id {7} is filled up with zeros and does not match the random one in the request.
  FakeStunServer foreign([](const TransactionId&) {
    return std::optional<Bytes>(answer(xor_mapped_v4({1, 1, 1, 1}, 1), {7}));
  });
  FakeStunServer good(mapping({198, 51, 100, 9}, 3478));
  // The good server stands last, so getting its address proves that every entry before it was
  // passed over.
  auto found = query_stun_external_addr(
      {{"no-port", "localhost:1", error.addr(), foreign.addr(), good.addr()}, 300ms});
  EXPECT_EQ(found, std::optional<std::string>("198.51.100.9:3478"));
  EXPECT_NE(logs.text().find("STUN: unexpected message type 0111"), std::string::npos) << logs.text();
  // Shows that this server was reached, so its answer was refused and not merely left unasked.
  EXPECT_EQ(foreign.requests(), 1);
}

TEST(StunProbe, TaskKeepsTheAddressOrSaysItCouldNot) {
  // Each pass builds its own log capture, server and services, so nothing carries over from the
  // silent run to the answering one.
  for (bool answering : {false, true}) {
    LogCapture logs;
    FakeStunServer server(answering ? mapping({203, 0, 113, 1}, 5000) : kSilent);
    Config config;
    config.discovery.stun_servers = std::vector<std::string>{server.addr()};
    // The probe takes the two services it uses.
    ConfigStore config_store(std::move(config));
    Discovery discovery;
    // The short limit replaces the default of two seconds and keeps the silent pass quick.
    probe_external_address(config_store, discovery, 100ms);
    if (answering) {
      EXPECT_EQ(discovery.external_addr(), std::optional<std::string>("203.0.113.1:5000"));
      EXPECT_NE(logs.text().find("STUN: external address = 203.0.113.1:5000"), std::string::npos);
    } else {
      EXPECT_EQ(discovery.external_addr(), std::nullopt);
      EXPECT_NE(logs.text().find("STUN: could not determine external address (behind symmetric NAT "
                                 "or no connectivity)"),
                std::string::npos);
    }
  }
}

}  // namespace
}  // namespace morvane::daemon::discovery
