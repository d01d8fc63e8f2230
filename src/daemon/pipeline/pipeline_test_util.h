// A node for pipeline tests: a test node on the simulated network with a
// session key set, captured logs, storage peers that keep shards in memory,
// and transfer files under /tmp.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "core/db/manifest.h"
#include "core/db/manifest_snapshot.h"
#include "core/db/quota_db.h"
#include "daemon/logging/logging.h"
#include "daemon/node/app_state.h"
#include "daemon/node/test_node.h"
#include "daemon/p2p/p2p_test_util.h"
#include "daemon/p2p/sim_network.h"
#include "daemon/pipeline/pipeline.h"
#include "testing/random_data.h"
#include "testing/real_env.h"
#include "testing/temp_root.h"
#include "testing/node_runtime.h"

namespace morvane::daemon::pipeline::testing {

namespace msg = core::p2p;
using core::Bytes;
using p2p::testing::FakePeer;

// A storage peer that keeps what it is given.
struct MemoryPeer {
  std::map<std::string, Bytes> shards;
  std::shared_ptr<FakePeer> fake;
  std::function<void(const std::string&)> on_store;  // called with each fragment id kept
  std::string pong_id;  // answers Ping with this id when set
  size_t gets = 0;      // GetShard requests seen
  bool full = false;    // refuses every shard it is sent

  FakePeer::Script script() {
    return [this](const core::P2pMessage& m) -> std::optional<core::P2pMessage> {
      if (auto* s = std::get_if<msg::StoreShard>(&m); s && full) return msg::Error{"No space"};
      if (auto* s = std::get_if<msg::StoreShard>(&m)) {
        shards[s->fragment_id] = s->data;
        if (on_store) on_store(s->fragment_id);
        return msg::Ack{s->fragment_id};
      }
      if (!pong_id.empty() && std::holds_alternative<msg::Ping>(m)) return msg::Pong{pong_id, 7474, 180};
      if (auto* g = std::get_if<msg::GetShard>(&m)) {
        ++gets;
        auto it = shards.find(g->fragment_id);
        if (it == shards.end()) return msg::ShardNotFound{g->fragment_id};
        return msg::ShardData{g->fragment_id, it->second};
      }
      if (auto* d = std::get_if<msg::DeleteShard>(&m)) {
        shards.erase(d->fragment_id);
        return msg::Ack{d->fragment_id};
      }
      return msg::Error{"Unexpected message type"};
    };
  }
};

// The message of what f throws, or "no error".
inline std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// Compressible text.
inline Bytes text_bytes(size_t n) {
  static const std::string line = "the quick brown fox jumps over the lazy dog 0123456789\n";
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(line[i % line.size()]);
  return b;
}

class PipelineNode : public ::testing::Test {
 protected:
  static constexpr const char* kOwnAddr = "192.0.2.10";

  // `reply_base`: the wait for each reply; a test whose peer is slow on
  // purpose raises it, so the peer is not taken for a hung one.
  explicit PipelineNode(size_t chunk_size = 64 * 1024, size_t k = 2, size_t m = 1,
                        core::env::Env& env = morvane::testing::real_env(),
                        p2p::Duration reply_base = std::chrono::milliseconds(500))
      : sim_(io_.get_executor(), real_clock()) {
    // DEBUG too: the lines per shard and per file are at that level.
    set_log_outputs({std::make_shared<spdlog::sinks::ostream_sink_mt>(logs_)},
                    *parse_log_filter("debug"));
    daemon::testing::TestNodeOptions o;
    o.peer_id = own_id();
    o.config.network.chunk_size_bytes = chunk_size;
    o.config.erasure.data_shards = k;
    o.config.erasure.parity_shards = m;
    // Short bounds for hung peers, but a frame's share as the daemon has it:
    // a 4 MiB chunk's shards travel as frames of several MiB, which a busy
    // machine under the sanitizers may take seconds to write and read.
    o.services.timings.connect = std::chrono::milliseconds(300);
    o.services.timings.reply_base = reply_base;
    o.services.timings.per_mib = std::chrono::seconds(1);
    o.services.timings.handshake_reply = std::chrono::milliseconds(300);
    core::Key key{};
    key.fill(7);
    o.session_key = key;
    // The databases stay on the real system when the store's env fails writes.
    o.database_env = &morvane::testing::real_env();
    node_ = std::make_unique<daemon::testing::TestNode>(io_.get_executor(), env, sim_.host(kOwnAddr),
                                                        morvane::testing::test_node_runtime(), std::move(o));
    state_ = node_->state();
    quota_ = node_->quota();
  }
  ~PipelineNode() override {
    for (const auto& f : transfer_files_) std::filesystem::remove(f);
    set_log_outputs({}, default_log_filter());
  }

  static std::string own_id() { return std::string(64, 'e'); }

  template <class T>
  T run(awaitable<T> a) {
    return p2p::testing::run_io(io_, std::move(a));
  }

  // A storage peer at ip:port, live (and recorded with a peer id when
  // given); found in peers_ under its IP, or under ip:port for another port.
  MemoryPeer& add_peer(const std::string& ip, const std::string& peer_id = {}, uint16_t port = 7474) {
    auto& p = start_peer(ip, port);
    const std::string addr = ip + ":" + std::to_string(port);
    live_.push_back(addr);
    std::map<std::string, std::string> ids;
    if (!peer_id.empty()) {
      core::PeerRecord r;
      r.peer_id = peer_id;
      r.addr = addr;
      quota_->upsert_peer(r);
    }
    state_->peers().restore(live_, ids);
    return p;
  }

  // A storage peer at ip:port that this node does not list.
  MemoryPeer& start_peer(const std::string& ip, uint16_t port = 7474) {
    const std::string addr = ip + ":" + std::to_string(port);
    auto& p = peers_[port == 7474 ? ip : addr];
    p.fake = FakePeer::start(io_, *sim_.host(ip), addr, p.script());
    return p;
  }

  // A new transfer file with these bytes.
  std::string transfer_file(const Bytes& data) {
    static int counter = 0;
    std::string path = "/tmp/morvane_pipeline_test_" + std::to_string(::getpid()) + "_" +
                       std::to_string(counter++);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    transfer_files_.push_back(path);
    return path;
  }
  // A transfer-file name not yet used.
  std::string transfer_name() {
    auto p = transfer_file({});
    std::filesystem::remove(p);
    return p;
  }
  static Bytes read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::string push(const Bytes& data, const std::string& vpath) {
    return run(push_file(state_->pipeline.get(), transfer_file(data), vpath));
  }
  Bytes pull(const std::string& vpath) {
    const auto dest = transfer_name();
    run(pull_file(state_->pipeline.get(), vpath, dest));
    return read_bytes(dest);
  }
  // A snapshot of the manifest as it is now has reached every live peer:
  // what was released before it may go, and prunes may run. Returns its
  // generation.
  uint64_t peers_hold_manifest() {
    auto& tracker = state_->replication();
    const uint64_t generation = tracker.generation() + 1;
    auto mark = [generation](core::Manifest& m) {
      core::write_snapshot_info(m.connection(), {generation, 0, false});
    };
    run(state_->databases().with_manifest(std::move(mark)));
    tracker.begin_snapshot(generation, 0);
    for (const auto& addr : state_->peers().list()) tracker.pushed(addr, {}, 0);
    return generation;
  }

  core::FileRecord record(const std::string& vpath) {
    auto job = [vpath](core::Manifest& m) { return m.get_file(vpath); };
    return run(state_->databases().with_manifest(std::move(job)));
  }
  // Every shard file and cached chunk (*.enc) under the chunk store.
  std::vector<std::filesystem::path> stored_files() const {
    std::vector<std::filesystem::path> out;
    if (!std::filesystem::exists(layout().chunks_dir())) return out;
    for (auto& e : std::filesystem::recursive_directory_iterator(layout().chunks_dir())) {
      if (e.is_regular_file()) out.push_back(e.path());
    }
    return out;
  }
  // Every cached chunk (*.enc) under the chunk store.
  std::vector<std::filesystem::path> cached_chunks() const {
    std::vector<std::filesystem::path> out;
    if (!std::filesystem::exists(layout().chunks_dir())) return out;
    for (auto& e : std::filesystem::recursive_directory_iterator(layout().chunks_dir())) {
      if (e.path().extension() == ".enc") out.push_back(e.path());
    }
    return out;
  }
  void drop_cache() {
    for (const auto& p : cached_chunks()) std::filesystem::remove(p);
  }
  std::string logs() const { return logs_.str(); }
  const core::env::NodeLayout& layout() const { return node_->layout(); }

  std::ostringstream logs_;
  asio::io_context io_;
  p2p::SimNetwork sim_;
  std::unique_ptr<daemon::testing::TestNode> node_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<core::QuotaDb> quota_;
  std::map<std::string, MemoryPeer> peers_;
  std::vector<std::string> live_;
  std::vector<std::string> transfer_files_;
};

}  // namespace morvane::daemon::pipeline::testing
