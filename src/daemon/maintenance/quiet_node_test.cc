// What a node sends when nothing changed: its passes keep their books (a
// released copy asked for again, a chunk that waits for room tried later),
// which is no change of the manifest; a restart is none either; one change
// makes one snapshot.
#include <gtest/gtest.h>

#include <iostream>
#include <regex>

#include "core/crypto/crypto.h"
#include "core/erasure/erasure.h"
#include "daemon/maintenance/replication.h"
#include "daemon/maintenance/sim_nodes_test_util.h"
#include "daemon/maintenance/sync_pass.h"

namespace morvane::daemon::maintenance {
namespace {

using namespace std::chrono_literals;

// What the owner's snapshots cost on the wire: the "snapshot pushed" lines
// logged after the first `from` characters.
struct Pushes {
  uint64_t bytes = 0;
  size_t count = 0;
};
Pushes pushes_logged(const std::string& log, size_t from) {
  static const std::regex line(R"(snapshot pushed to \S+ \(([0-9]+) bytes sent)");
  Pushes out;
  for (std::sregex_iterator it(log.begin() + static_cast<std::ptrdiff_t>(from), log.end(), line), end; it != end;
       ++it) {
    out.bytes += std::stoull((*it)[1].str());
    ++out.count;
  }
  return out;
}

class QuietNode : public testing::SimNodesTest {
 protected:
  QuietNode() : owner(add_node("192.0.2.1", std::string(64, 'a'))), keeper(add_node("192.0.2.2", std::string(64, 'b'))) {
    lists(keeper, owner);
    lists(owner, keeper);
    core::Key key;
    key.fill(0x42);
    owner.state->session_key().set(key);
    owner.state->replication().set_timings({0s, 0s, 0s});
    // The checks of the passes are not what is watched here: one file each.
    owner.state->maintenance_state().set_check_budget(1);
  }

  // `count` files of one chunk in 4 + 2 shards recorded in one transaction:
  // the data shards kept here, the parity shards at the keeper (one machine
  // takes at most the parity count), as a node with one peer stores them.
  // Each chunk is noted for placement and waits for room (a second peer).
  void place_files(int count, const std::string& prefix) {
    auto& m = owner.manifest->connection();
    std::vector<std::pair<std::string, std::string>> hosted;
    m.exec("BEGIN IMMEDIATE;");
    for (int i = 0; i < count; ++i) {
      const std::string text = prefix + " number " + std::to_string(i) + " of a quiet node\n";
      const core::Bytes plain(text.begin(), text.end());
      const auto sealed = core::encrypt_data(plain, core::Key{});
      const std::string chunk_id = core::blake3_hex(sealed.data);
      owner.store().store_local_chunk(chunk_id, sealed.data, core::env::Durability::Deferred);
      m.execute("INSERT INTO files (virtual_path, real_size, blake3_hash, upload_date) VALUES (?1, ?2, ?3, ?4)",
                {"/" + prefix + "/d" + std::to_string(i / 100) + "/f" + std::to_string(i),
                 static_cast<int64_t>(plain.size()), core::blake3_hex(plain), int64_t{1700000000}});
      const int64_t file_id = m.last_insert_rowid();
      m.execute(
          "INSERT INTO chunks (chunk_id, file_id, chunk_offset, original_size, is_compressed, nonce_hex, "
          "ciphertext_size, data_shards, parity_shards) VALUES (?1, ?2, 0, ?3, 0, ?4, ?5, 4, 2)",
          {chunk_id, file_id, static_cast<int64_t>(plain.size()), core::to_hex(sealed.nonce),
           static_cast<int64_t>(sealed.data.size())});
      const auto shards = core::erasure_encode(sealed.data, 4, 2);
      for (size_t s = 0; s < shards.size(); ++s) {
        const std::string id = chunk_id + "_" + std::to_string(s);
        const bool here = s < 4;
        if (here) {
          owner.store().store_shard(id, shards[s], core::env::Durability::Deferred);
        } else {
          keeper.store().store_shard(id, shards[s], core::env::Durability::Deferred, core::ShardOwner::Hosted);
          hosted.emplace_back(id, owner.peer_id);
        }
        m.execute("INSERT INTO shards (fragment_id, chunk_id, shard_index, peer_id) VALUES (?1, ?2, ?3, ?4)",
                  {id, chunk_id, static_cast<int64_t>(s), here ? std::string("local") : keeper.addr});
      }
    }
    m.exec("COMMIT;");
    keeper.quota->record_hosted_shards(hosted);
  }

  // One timed pass of the background cycle, `after` after the last.
  void timed_pass(std::chrono::seconds after) {
    clock_.advance(after);
    const auto deps = maintenance_deps(owner.state);
    run(run_sync_pass(deps));
    run(replicate_manifest(deps));
  }

  // The daemon stops and starts again: its manifest opened anew, what it
  // kept in memory about replication and placement gone.
  void restart(ManifestReplicationTracker& fresh) {
    const auto path = owner.node->layout().manifest_db_path();
    owner.manifest->close();
    owner.manifest = std::make_shared<core::Manifest>(core::open_manifest(path, std::string_view(kManifestKey)));
    owner.state->databases().install_manifest(owner.manifest);
    owner.state->maintenance_state().set_placement_hosts(0);
    fresh.set_timings({0s, 0s, 0s});
  }

  Pushes pushed_since(size_t from) { return pushes_logged(logs_.text(), from); }

  testing::SimNode& owner;
  testing::SimNode& keeper;
};

// An idle node whose chunks wait for room keeps trying them later, and a
// replaced version whose successor is not yet stored elsewhere keeps its
// copies noted and asked for again: neither builds a snapshot. One change
// afterwards makes one snapshot, and the passes after it none.
TEST_F(QuietNode, BookkeepingSendsNothingAndOneChangeMakesOneSnapshot) {
  place_files(20, "set");
  // The version at "f" replaced by one kept here only: held, its copies
  // noted and asked for again by every reclaim.
  place_file(owner, "f", {&keeper}, 1, 1);
  // A removed file whose holder is out of reach: the reclaim asks it to
  // delete the copies again and again, each time a little later.
  const std::string chunk = core::blake3_hex(std::string_view("gone"));
  core::FileRecord gone{"gone", 100, std::string(64, '0'), 1700000000, std::nullopt, {}, {}};
  gone.chunks.push_back({chunk, 0, 100, false, std::string(24, '0'), 116, 1, 1});
  for (uint8_t i = 0; i < 2; ++i) gone.shards.push_back({chunk + "_" + std::to_string(i), chunk, i, "192.0.2.9:7474", std::nullopt});
  owner.manifest->insert_file(gone);
  timed_pass(0s);
  owner.manifest->delete_file("gone");
  place_file(owner, "f", {&owner}, 4, 2);
  for (int settle = 0; settle < 2; ++settle) timed_pass(30s);
  ASSERT_GE(pushed_since(0).count, 2u) << logs_.text();
  EXPECT_TRUE(logs_.has("snapshot names the version before of 1 file(s)"));

  ASSERT_GT(owner.manifest->count_released(), 0u);
  const size_t idle_from = logs_.text().size();
  const auto hosted = keeper.quota->list_hosted_shards(owner.peer_id).size();
  // Two idle minutes of passes, past every retry time the books set.
  for (int pass = 0; pass < 4; ++pass) timed_pass(61s);
  const Pushes idle = pushed_since(idle_from);
  EXPECT_EQ(idle.count, 0u) << logs_.text().substr(idle_from);
  EXPECT_EQ(keeper.quota->list_hosted_shards(owner.peer_id).size(), hosted);
  // No change waits for a copy; the replaced file's new version lives
  // only here, so the copy is not current all the same.
  EXPECT_FALSE(reach(owner).unsent);
  EXPECT_EQ(reach(owner).held, 1u);
  EXPECT_TRUE(reach(owner).pending);
  EXPECT_GE(logs_.count("Released shards at holders: 0 deleted, 2 to ask again"), 2u) << "the books were kept";

  const size_t change_from = logs_.text().size();
  place_file(owner, "g", {&keeper}, 1, 1);
  for (int pass = 0; pass < 4; ++pass) timed_pass(31s);
  EXPECT_EQ(pushed_since(change_from).count, 1u) << logs_.text().substr(change_from);
}

// A restart with nothing changed sends each peer a few blocks (the
// snapshot's own record), however large the manifest: the placement notes
// that wait for room are not all made due and written again.
TEST_F(QuietNode, ARestartWithNothingChangedSendsAFewBlocks) {
  place_files(600, "set");
  timed_pass(0s);
  timed_pass(31s);
  const auto first = pushed_since(0);
  ASSERT_GE(first.count, 1u);

  ManifestReplicationTracker fresh;
  restart(fresh);
  const size_t from = logs_.text().size();
  clock_.advance(31s);
  const auto deps = maintenance_deps(owner.state);
  Deps restarted{deps.peer_id,     deps.p2p_port,      deps.env,        deps.layout,       deps.store,
                 deps.databases,   deps.config,        deps.peers,      deps.session_keys, deps.hosted_space,
                 deps.sync_notify, deps.sync_passes,   fresh,           deps.manifest_key, deps.maintenance_state,
                 deps.network,     deps.pipeline,      deps.runtime,    deps.owner};
  run(run_sync_pass(restarted));
  run(replicate_manifest(restarted));
  const Pushes sent = pushed_since(from);
  std::cout << "[ measure  ] a restart with nothing changed sent " << sent.bytes << " bytes in " << sent.count
            << " push(es); the first push of the manifest sent " << first.bytes << "\n";
  EXPECT_LE(sent.count, 1u);
  EXPECT_LT(sent.bytes, 40u * 1024) << logs_.text().substr(from);
}

}  // namespace
}  // namespace morvane::daemon::maintenance
