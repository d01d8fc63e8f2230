// Random frames into a live daemon: the codec's fuzz corpus and one honest
// message of every type, mutated byte-wise and framed with true or lying
// lengths, sent from listed and unlisted loopback addresses for a fixed
// budget (MORVANE_NET_FUZZ_SECS, 20 s by default). The daemon must keep
// answering its API and its peers throughout, within bounded memory.
// MORVANE_NET_FUZZ_SEED replays a run; the seed is printed on failure.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/protocol/codec.h"
#include "testing/daemon_process.h"
#include "testing/peer_client.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using morvane::core::Bytes;
using morvane::core::P2pMessage;
using morvane::testing::frame_head;
using morvane::testing::peer_frame;
using morvane::testing::PeerClient;
using morvane::testing::proc_status_kib;
namespace msg = morvane::core::p2p;

constexpr const char* kHost = "127.0.0.1";
// Two listed peers and one that no list names.
const char* const kSources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.5"};
const std::string kIdListed(64, 'a');

uint64_t env_number(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

std::string body_of(const P2pMessage& m) { return peer_frame(m).substr(4); }

// The corpus files, and an honest message of every type with fields that
// reach past the first checks (valid ids, the listed peer's id).
std::vector<std::string> seeds() {
  std::vector<std::string> out;
  const char* src = std::getenv("MORVANE_SOURCE_DIR");
  const fs::path corpus = fs::path(src ? src : ".") / "fuzz" / "corpus" / "fuzz_p2p_message";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(corpus, ec)) out.push_back(morvane::testing::read_text(e.path()));
  const std::string frag = std::string(64, 'c') + "_1";
  const Bytes data(300, 7);
  const std::string announcement =
      R"({"peer_id":")" + kIdListed + R"(","addrs":["127.0.0.2:41001"],"circuit_relays":[],"timestamp":)" +
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count()) + "}";
  for (const P2pMessage& m : std::vector<P2pMessage>{
           msg::StoreShard{frag, kIdListed, data}, msg::GetShard{frag}, msg::DeleteShard{frag, kIdListed},
           msg::PruneShards{kIdListed, {frag}}, msg::StoreManifest{kIdListed, data},
           msg::FetchManifest{kIdListed}, msg::Challenge{morvane::core::Challenge{"CHALLENGE", frag, 3, 40}},
           msg::Ping{kIdListed, 41001}, msg::AddPeer{41001, kIdListed, 30}, msg::RemovePeer{41009},
           msg::MembershipCheck{41001}, msg::FindNode{kIdListed, 41001, std::string(64, 'b')},
           msg::PutValue{kIdListed, Bytes(announcement.begin(), announcement.end()), 600},
           msg::GetValue{kIdListed}, msg::RelayRequest{kIdListed, "127.0.0.2:41001"},
           msg::CircuitRegister{kIdListed, 41001}, msg::CircuitConnect{kIdListed, std::string(64, 'b')},
           msg::ShardData{frag, data}, msg::FindNodeResponse{{{kIdListed, "127.0.0.2:1"}}}}) {
    out.push_back(body_of(m));
  }
  return out;
}

class Mutator {
 public:
  Mutator(uint64_t seed, std::vector<std::string> seeds) : rng_(seed), seeds_(std::move(seeds)) {}

  size_t below(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  std::string next() {
    std::string s = seeds_[below(seeds_.size())];
    const size_t rounds = below(4);  // some go out whole, to reach the arms behind the decoder
    for (size_t i = 0; i < rounds; ++i) mutate(s);
    return s;
  }

  // The frame for `body`: mostly its true length, sometimes a lie.
  std::string frame(const std::string& body) {
    switch (below(20)) {
      case 0: return frame_head(static_cast<uint32_t>(body.size() + 1 + below(64))) + body;
      case 1: return frame_head(static_cast<uint32_t>(body.size() - std::min(body.size(), 1 + below(8)))) + body;
      case 2: return frame_head((32u << 20) + static_cast<uint32_t>(below(1000))) + body;
      case 3: return frame_head(static_cast<uint32_t>(body.size())) + body.substr(0, below(body.size() + 1));
      default: return frame_head(static_cast<uint32_t>(body.size())) + body;
    }
  }

 private:
  void mutate(std::string& s) {
    static const char* const kTokens[] = {"\"", "[", "]", "{", "}", ",", ":", "-1", "1e999", "\\u0000",
                                          "\\ud800", "\xff", "null", "true", "18446744073709551616",
                                          "\"type\"", "\"\"", "[[[[[[[[", "0.5", " "};
    const size_t at = below(s.size() + 1);
    switch (below(7)) {
      case 0:
        if (!s.empty()) s[at % s.size()] ^= static_cast<char>(1u << below(8));
        break;
      case 1:
        if (!s.empty()) s[at % s.size()] = static_cast<char>(below(256));
        break;
      case 2: s.insert(at, kTokens[below(std::size(kTokens))]); break;
      case 3: s.erase(at, below(16)); break;
      case 4: {  // a piece of the string again, somewhere else
        const size_t from = below(s.size() + 1), n = below(32);
        s.insert(at, s.substr(from, n));
        break;
      }
      case 5: {  // splice: the head of this one, the tail of another
        const std::string& other = seeds_[below(seeds_.size())];
        s = s.substr(0, at) + other.substr(below(other.size() + 1));
        break;
      }
      default: {  // a long run of one element, as in a list of bytes
        const std::string unit = below(2) ? "255," : "\"a\",";
        std::string run;
        for (size_t i = 0, n = below(4096); i < n; ++i) run += unit;
        s.insert(at, run);
        break;
      }
    }
  }

  std::mt19937_64 rng_;
  std::vector<std::string> seeds_;
};

TEST(NetworkFuzz, RandomFramesNeverStopTheDaemon) {
  const uint64_t seed = env_number("MORVANE_NET_FUZZ_SEED", std::random_device{}());
  const auto budget = std::chrono::seconds(env_number("MORVANE_NET_FUZZ_SECS", 20));
  SCOPED_TRACE("MORVANE_NET_FUZZ_SEED=" + std::to_string(seed));
  RecordProperty("seed", std::to_string(seed));

  morvane::testing::DaemonProcess d(MORVANE_DAEMON_PATH);
  d.start();
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  for (int i = 0; i < 2; ++i) {
    PeerClient c(kHost, d.p2p_port(), kSources[i]);
    ASSERT_TRUE(std::holds_alternative<msg::Ack>(c.ask(msg::AddPeer{static_cast<uint16_t>(41001 + i), kIdListed, 30})));
  }
  const uint64_t peak_before = proc_status_kib(d.pid(), "VmHWM");

  Mutator mutator(seed, seeds());
  const auto end = std::chrono::steady_clock::now() + budget;
  uint64_t sent = 0, answered = 0;
  std::string last;
  while (std::chrono::steady_clock::now() < end) {
    std::string frames;
    for (size_t i = 0, n = 1 + mutator.below(3); i < n; ++i) frames += mutator.frame(mutator.next());
    last = frames;
    try {
      PeerClient c(kHost, d.p2p_port(), kSources[mutator.below(std::size(kSources))], 5);
      c.send_raw(frames);
      ::shutdown(c.fd(), SHUT_WR);  // the daemon sees the end of what was sent
      while (c.read_reply()) ++answered;
    } catch (const std::exception&) {
      // a connection refused for the per-address share; the checks below tell
    }
    ++sent;
    if (sent % 200 == 0) {
      ASSERT_EQ(d.call("GET", "/status").status, 200) << "after " << sent << " inputs; last was "
                                                      << testing::PrintToString(last.substr(0, 512));
    }
  }
  ASSERT_EQ(d.call("GET", "/status").status, 200) << testing::PrintToString(last.substr(0, 512));
  PeerClient c(kHost, d.p2p_port(), "127.0.0.9");
  EXPECT_TRUE(std::holds_alternative<msg::Pong>(c.ask(msg::Ping{kIdListed, 1})));
  const uint64_t peak_after = proc_status_kib(d.pid(), "VmHWM");
  EXPECT_LT(peak_after - peak_before, 512u * 1024) << "peak before " << peak_before << " KiB, after " << peak_after;
  std::printf("network fuzz: %llu inputs, %llu replies, seed %llu\n", static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(answered), static_cast<unsigned long long>(seed));
}

}  // namespace
