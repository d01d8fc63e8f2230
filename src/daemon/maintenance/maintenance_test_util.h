// A node for synchronisation tests: the pipeline test node with storage
// peers that keep shards and answer challenges and prunes as daemons do, and
// count the bytes of every frame they exchange.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <set>

#include "core/protocol/codec.h"
#include "daemon/maintenance/sync_pass.h"
#include "daemon/p2p/challenge.h"
#include "daemon/pipeline/pipeline_test_util.h"

namespace morvane::daemon::maintenance::testing {

namespace msg = core::p2p;
using core::Bytes;
using p2p::testing::FakePeer;

struct StoragePeer {
  std::map<std::string, Bytes> shards;
  uint64_t traffic = 0;  // bytes of every frame read and written
  std::vector<std::vector<std::string>> prune_lists;
  std::shared_ptr<FakePeer> fake;
  // Runs on the first StoreShard (once).
  std::function<void()> on_first_store;
  // Runs on every StoreShard, before the shard is kept.
  std::function<void()> on_store;
  // Refuses every shard for room, as a peer whose contributed space is used.
  bool full = false;
  size_t stores = 0;  // StoreShard requests seen
  // Answers ListHeldShards and DeleteShard (else as unknown messages).
  bool lists_held = false;
  size_t deletes = 0;  // DeleteShard requests answered

  std::optional<core::P2pMessage> answer(const core::P2pMessage& m) {
    if (auto* s = std::get_if<msg::StoreShard>(&m)) {
      ++stores;
      if (full) return msg::Error{"No space: 1.0 MB / 1.0 MB used — 0 B available, 12.5 KB asked"};
      if (on_first_store) std::exchange(on_first_store, nullptr)();
      if (on_store) on_store();
      shards[s->fragment_id] = s->data;
      return msg::Ack{s->fragment_id};
    }
    if (auto* g = std::get_if<msg::GetShard>(&m)) {
      auto it = shards.find(g->fragment_id);
      if (it == shards.end()) return msg::ShardNotFound{g->fragment_id};
      return msg::ShardData{g->fragment_id, it->second};
    }
    if (auto* c = std::get_if<msg::Challenge>(&m)) {
      auto it = shards.find(c->challenge.fragment_id);
      if (it == shards.end()) return msg::Error{"Shard not found"};
      const auto& b = it->second;
      const size_t from = std::min<size_t>(c->challenge.offset, b.size());
      const size_t to = std::min<size_t>(from + c->challenge.length, b.size());
      return msg::ChallengeResp{
          {"CHALLENGE_RESP", c->challenge.fragment_id,
           core::to_hex(core::ByteView(b.data() + from, to - from))}};
    }
    if (auto* p = std::get_if<msg::PruneShards>(&m)) {
      prune_lists.push_back(p->active_fragment_ids);
      const std::set<std::string> keep(p->active_fragment_ids.begin(), p->active_fragment_ids.end());
      uint32_t deleted = 0;
      for (auto it = shards.begin(); it != shards.end();) {
        if (keep.contains(it->first)) {
          ++it;
        } else {
          it = shards.erase(it);
          ++deleted;
        }
      }
      return msg::PruneAck{deleted};
    }
    if (auto* l = std::get_if<msg::ListHeldShards>(&m); l && lists_held) {
      msg::HeldShards page{l->owner_peer_id, {}, true};
      for (auto it = shards.upper_bound(l->after); it != shards.end(); ++it) {
        if (page.fragment_ids.size() == core::kHeldShardsPage) {
          page.complete = false;
          break;
        }
        page.fragment_ids.push_back(it->first);
      }
      return page;
    }
    if (auto* d = std::get_if<msg::DeleteShard>(&m); d && lists_held) {
      ++deletes;
      shards.erase(d->fragment_id);
      return msg::Ack{d->fragment_id};
    }
    return msg::Error{"Unexpected message type"};
  }

  FakePeer::Script script() {
    return [this](const core::P2pMessage& m) -> std::optional<core::P2pMessage> {
      traffic += core::serialize_p2p_message(m).size() + 4;
      auto reply = answer(m);
      if (reply) traffic += core::serialize_p2p_message(*reply).size() + 4;
      return reply;
    };
  }
};

class SyncNode : public pipeline::testing::PipelineNode {
 protected:
  explicit SyncNode(size_t chunk_size = 64 * 1024, size_t k = 2, size_t m = 1,
                    core::env::Env& env = morvane::testing::real_env())
      : PipelineNode(chunk_size, k, m, env) {}

  // A storage peer at ip:port, live and recorded (so scored) with a peer id;
  // found in storage_ under its IP, or under ip:port for another port.
  StoragePeer& add_storage_peer(const std::string& ip, uint16_t port = 7474) {
    const std::string addr = ip + ":" + std::to_string(port);
    auto& p = storage_[port == 7474 ? ip : addr];
    p.fake = FakePeer::start(io_, *sim_.host(ip), addr, p.script());
    live_.push_back(addr);
    core::PeerRecord r;
    r.peer_id = std::string(63, 'a') + static_cast<char>('0' + storage_.size());
    r.addr = addr;
    r.reliability_score = 100.0 - static_cast<double>(storage_.size());  // first added scores best
    quota_->upsert_peer(r);
    state_->peers().restore(live_, {});
    return p;
  }

  // Runs one pass, then lets the detached prune tasks finish.
  void sync() {
    run(run_sync_pass(node_->maintenance_deps()));
    settle();
  }
  void settle(std::chrono::milliseconds d = std::chrono::milliseconds(100)) {
    auto pause = [d]() -> awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, d);
      co_await t.async_wait(asio::use_awaitable);
    };
    run(pause());
  }

  // The holder of every shard row of the file, in row order.
  std::vector<std::string> holders(const std::string& vpath) {
    std::vector<std::string> out;
    for (const auto& s : record(vpath).shards) out.push_back(s.peer_id);
    return out;
  }
  size_t count_of(const std::string& text) const {
    const std::string all = logs();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  uint64_t total_traffic() const {
    uint64_t t = 0;
    for (const auto& [ip, p] : storage_) t += p.traffic;
    return t;
  }

  std::map<std::string, StoragePeer> storage_;
};

}  // namespace morvane::daemon::maintenance::testing
