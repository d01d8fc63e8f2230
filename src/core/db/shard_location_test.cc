#include "core/db/shard_location.h"

#include <gtest/gtest.h>

#include <map>

#include "core/crypto/crypto.h"
#include "core/db/manifest.h"
#include "core/db/manifest_snapshot.h"
#include "core/db/release_rule.h"
#include "testing/temp_root.h"

namespace morvane::core {
namespace {

using testing::TempDir;

const std::string kP = "198.51.100.1:7474";
const std::string kQ = "198.51.100.2:7474";

std::string chunk_of(const std::string& seed) { return blake3_hex(std::string_view(seed)); }

// One file of one chunk, 2 data + 1 parity, the shards at `holders`.
FileRecord one_chunk_file(const std::string& path, const std::vector<std::string>& holders) {
  FileRecord r;
  r.virtual_path = path;
  r.real_size = 100;
  r.blake3_hash = std::string(64, 'b');
  r.upload_date = 1000;
  const std::string cid = chunk_of(path);
  r.chunks.push_back({cid, 0, 100, false, std::string(24, 'f'), 116, 2, 1});
  for (size_t s = 0; s < holders.size(); ++s)
    r.shards.push_back({cid + "_" + std::to_string(s), cid, static_cast<uint8_t>(s), holders[s], "old-id"});
  return r;
}

std::string frag(const std::string& path, int index) { return chunk_of(path) + "_" + std::to_string(index); }

class ShardLocationTest : public ::testing::Test {
 protected:
  ShardLocationTest() : m(open_manifest(dir.path() / "manifest.db", std::nullopt)) {}

  std::map<std::string, std::string> holders() {
    std::map<std::string, std::string> out;
    auto q = m.connection().prepare("SELECT fragment_id, peer_id FROM shards");
    while (q.step()) out[q.column_text(0)] = q.column_text(1);
    return out;
  }
  // What a peer lists, applied as the node does it (it keeps no copy of
  // the manifest).
  HeardOutcome hear(const std::string& addr, const std::vector<std::string>& ids) {
    record_held_copy(m.connection(), addr, std::nullopt);
    begin_heard(m.connection(), addr);
    const uint64_t kept = add_heard(m.connection(), ids);
    return apply_heard(m.connection(), addr, "id-" + addr, kept);
  }

  TempDir dir;
  Manifest m;
};

// The copy placed a: {lost machine, P, Q} and b: {Q, Q, lost machine}. Since
// then a's shard 0 went to P, and b's shard 0 moved from Q to P (Q lost it
// and its shard 1). Whatever order the peers are heard in, each row ends
// where its shard is, and a shard no one holds is lost; what a peer lists
// beyond the manifest's chunks changes nothing.
TEST_F(ShardLocationTest, RowsEndWhereTheShardsAreInEitherOrder) {
  const std::map<std::string, std::string> want{
      {frag("a", 0), kP}, {frag("a", 1), kP},     {frag("a", 2), kQ},
      {frag("b", 0), kP}, {frag("b", 1), "lost"}, {frag("b", 2), "lost"}};
  const std::vector<std::string> p_lists{frag("a", 0), frag("a", 1), frag("b", 0), chunk_of("other") + "_0",
                                         "not-a-row"};
  const std::vector<std::string> q_lists{frag("a", 2)};
  for (const bool p_first : {true, false}) {
    SCOPED_TRACE(p_first ? "P first" : "Q first");
    m = open_manifest(dir.path() / (p_first ? "p.db" : "q.db"), std::nullopt);
    m.insert_file(one_chunk_file("a", {"local", kP, kQ}));
    m.insert_file(one_chunk_file("b", {kQ, kQ, "local"}));
    set_location_phase(m.connection(), LocationPhase::Unlocated);
    // The new machine's disk holds none of the local shards.
    const auto local = local_shards_after(m.connection(), 0, 10);
    EXPECT_EQ(local.fragment_ids.size(), 2u);
    EXPECT_TRUE(local_shards_after(m.connection(), local.last_row, 10).fragment_ids.empty());
    EXPECT_EQ(mark_local_lost(m.connection(), local.fragment_ids), 2u);
    ASSERT_TRUE(begin_locating(m.connection()));
    EXPECT_EQ(location_prune_hold(m.connection(), {kP, kQ}).all, true);

    if (p_first) {
      const auto p = hear(kP, p_lists);
      EXPECT_EQ(p.listed, 3u);
      EXPECT_EQ(p.found, 1u);  // a_0, from the lost machine
      const auto q = hear(kQ, q_lists);
      EXPECT_EQ(q.moved, 1u);  // b_0, seen at P
      EXPECT_EQ(q.gone, 1u);   // b_1
    } else {
      const auto q = hear(kQ, q_lists);
      EXPECT_EQ(q.gone, 2u);
      const auto p = hear(kP, p_lists);
      EXPECT_EQ(p.found, 2u);
    }
    EXPECT_EQ(holders(), want);
    // A row moved to a peer takes its id, as far as the node knows it.
    auto id = m.connection().prepare("SELECT crypto_peer_id FROM shards WHERE fragment_id = ?1");
    id.bind(1, frag("a", 0));
    ASSERT_TRUE(id.step());
    EXPECT_EQ(id.column_text(0), "id-" + kP);
    id = sqlite::Statement();
    EXPECT_FALSE(location_prune_hold(m.connection(), {kP, kQ}).all);
    finish_locating_round(m.connection(), {kP, kQ});
    auto sightings = m.connection().prepare("SELECT COUNT(*) FROM shard_sightings");
    ASSERT_TRUE(sightings.step());
    EXPECT_EQ(sightings.column_count(0), 0u);
  }
}

// Nothing is pruned until every listed peer is heard; a peer that cannot say
// what it holds is never pruned; a copy's marks start over.
TEST_F(ShardLocationTest, PruneHoldFollowsWhoWasHeard) {
  m.insert_file(one_chunk_file("a", {kP, kP, kQ}));
  const std::string r = "198.51.100.3:7474";
  EXPECT_FALSE(location_prune_hold(m.connection(), {kP, kQ}).all);  // never restored
  set_location_phase(m.connection(), LocationPhase::Unlocated);
  EXPECT_TRUE(location_prune_hold(m.connection(), {}).all);
  ASSERT_TRUE(begin_locating(m.connection()));
  EXPECT_FALSE(begin_locating(m.connection()));
  hear(kP, {frag("a", 0), frag("a", 1)});
  EXPECT_TRUE(location_prune_hold(m.connection(), {kP, kQ}).all);
  EXPECT_EQ(peers_to_locate(m.connection(), {kP, kQ, r}), (std::vector<std::string>{kQ, r}));
  record_held_copy(m.connection(), kQ, std::nullopt);  // it says which copy it keeps, not which shards
  mark_blind(m.connection(), kQ);
  const auto hold = location_prune_hold(m.connection(), {kP, kQ});
  EXPECT_FALSE(hold.all);
  EXPECT_EQ(hold.peers, (std::set<std::string>{kQ}));
  EXPECT_EQ(peers_to_locate(m.connection(), {kP, kQ}), (std::vector<std::string>{kQ}));  // asked again
  // A peer added later holds everything back until it is heard.
  EXPECT_TRUE(location_prune_hold(m.connection(), {kP, kQ, r}).all);
  // A blind peer's rows stay as recorded.
  EXPECT_EQ(holders().at(frag("a", 2)), kQ);

  // Restored again: what was heard before counts no more.
  set_location_phase(m.connection(), LocationPhase::Unlocated);
  ASSERT_TRUE(begin_locating(m.connection()));
  EXPECT_EQ(peers_to_locate(m.connection(), {kP, kQ}), (std::vector<std::string>{kP, kQ}));
}

// The location ends once every listed peer is heard, none blind, and every
// file the copy names can be rebuilt; a file that cannot keeps it going
// until it is removed. After that the restored checks cost nothing.
TEST_F(ShardLocationTest, TheLocationEndsOnceEveryPeerIsHeardAndEveryFileRebuilds) {
  m.insert_file(one_chunk_file("a", {kP, kP, kQ}));
  m.insert_file(one_chunk_file("b", {"local", "local", kQ}));
  EXPECT_FALSE(end_location_when_done(m.connection(), {kP, kQ})) << "never restored";
  set_location_phase(m.connection(), LocationPhase::Unlocated);
  EXPECT_FALSE(end_location_when_done(m.connection(), {})) << "not begun";
  ASSERT_TRUE(begin_locating(m.connection()));
  mark_local_lost(m.connection(), {frag("b", 0), frag("b", 1)});  // b went with the machine
  hear(kP, {frag("a", 0), frag("a", 1)});
  EXPECT_FALSE(end_location_when_done(m.connection(), {kP, kQ})) << "Q not heard";
  mark_blind(m.connection(), kQ);
  EXPECT_FALSE(end_location_when_done(m.connection(), {kP, kQ})) << "Q cannot say";
  hear(kQ, {frag("a", 2), frag("b", 2)});
  EXPECT_FALSE(end_location_when_done(m.connection(), {kP, kQ})) << "b cannot be rebuilt";
  EXPECT_EQ(location_phase(m.connection()), LocationPhase::Locating);
  m.delete_file("b");
  EXPECT_TRUE(end_location_when_done(m.connection(), {kP, kQ}));
  EXPECT_EQ(location_phase(m.connection()), LocationPhase::Located);
  EXPECT_FALSE(end_location_when_done(m.connection(), {kP, kQ})) << "ended once";
  EXPECT_FALSE(location_prune_hold(m.connection(), {kP, kQ}).all);
  EXPECT_FALSE(release_rule::restored_names_unrebuildable(m.connection()));
}

// Each peer's copy of the manifest is judged against the restored copy's
// own record. A newer one holds everything, and still does after the
// location ended and when its peer is listed later, until it is given up
// (a peer saying the same again keeps that); a peer listed after the end is
// not heard until asked. Restored again, nothing heard counts.
TEST_F(ShardLocationTest, ANewerCopyHoldsEverythingUntilGivenUp) {
  m.insert_file(one_chunk_file("a", {kP, kP, kQ}));
  write_snapshot_info(m.connection(), SnapshotInfo{5, 5000, true});
  set_location_phase(m.connection(), LocationPhase::Unlocated);
  EXPECT_EQ(record_held_copy(m.connection(), kP, std::nullopt), std::nullopt) << "not begun";
  ASSERT_TRUE(begin_locating(m.connection()));
  EXPECT_EQ(restored_copy_mark(m.connection()), (CopyMark{5, 5000}));
  const struct {
    std::optional<CopyMark> held;
    bool newer;
  } cases[] = {{std::nullopt, false}, {CopyMark{0, 9000}, false}, {CopyMark{4, 9000}, false},
               {CopyMark{5, 5000}, false}, {CopyMark{5, 5001}, true}, {CopyMark{6, 100}, true}};
  for (const auto& c : cases) EXPECT_EQ(record_held_copy(m.connection(), kQ, c.held), c.newer);
  hear(kP, {frag("a", 0), frag("a", 1)});
  begin_heard(m.connection(), kQ);
  apply_heard(m.connection(), kQ, "", add_heard(m.connection(), {frag("a", 2)}));
  ASSERT_TRUE(end_location_when_done(m.connection(), {kP, kQ}));
  auto hold = location_prune_hold(m.connection(), {kP, kQ});
  EXPECT_TRUE(hold.all);
  EXPECT_EQ(hold.newer, std::vector<std::string>{kQ});
  EXPECT_FALSE(location_prune_hold(m.connection(), {kP}).all) << "not listed, nothing held";

  // Listed later: not heard, then heard.
  const std::string r = "198.51.100.3:7474";
  hold = location_prune_hold(m.connection(), {kP, r});
  EXPECT_TRUE(hold.all);
  EXPECT_EQ(hold.unheard, std::vector<std::string>{r});
  EXPECT_EQ(peers_to_locate(m.connection(), {kP, kQ, r}), std::vector<std::string>{r});
  hear(r, {});
  EXPECT_FALSE(location_prune_hold(m.connection(), {kP, r}).all);

  // Removed: given up, and its shards asked for again should it come back.
  EXPECT_TRUE(forget_removed_peer(m.connection(), kQ));
  EXPECT_FALSE(forget_removed_peer(m.connection(), kQ));
  EXPECT_EQ(peers_to_locate(m.connection(), {kP, kQ, r}), std::vector<std::string>{kQ});
  EXPECT_TRUE(location_prune_hold(m.connection(), {kP, kQ, r}).all);
  record_held_copy(m.connection(), kQ, CopyMark{6, 100});
  EXPECT_TRUE(held_copies(m.connection()).at(kQ).given_up) << "the same copy stays given up";
  begin_heard(m.connection(), kQ);
  apply_heard(m.connection(), kQ, "", add_heard(m.connection(), {frag("a", 2)}));
  EXPECT_FALSE(location_prune_hold(m.connection(), {kP, kQ, r}).all);
  record_held_copy(m.connection(), kQ, CopyMark{7, 100});
  EXPECT_TRUE(location_prune_hold(m.connection(), {kP, kQ}).all) << "another copy is judged afresh";

  set_location_phase(m.connection(), LocationPhase::Unlocated);
  ASSERT_TRUE(begin_locating(m.connection()));
  EXPECT_TRUE(held_copies(m.connection()).empty());
}

// A list that was not kept whole (the connection changed under it) applies
// nothing; rows placed at the peer after its list was asked are not judged
// by that list.
TEST_F(ShardLocationTest, ApplyingGuardsItsList) {
  m.insert_file(one_chunk_file("a", {kP, kP, kP}));
  set_location_phase(m.connection(), LocationPhase::Unlocated);
  ASSERT_TRUE(begin_locating(m.connection()));
  begin_heard(m.connection(), kP);
  const uint64_t kept = add_heard(m.connection(), {frag("a", 0)});
  EXPECT_THROW(apply_heard(m.connection(), kP, "", kept + 1), Error);
  EXPECT_EQ(holders().at(frag("a", 1)), kP);

  m.insert_file(one_chunk_file("b", {kP, kP, kP}));  // sent while the list was read
  const auto out = apply_heard(m.connection(), kP, "", kept);
  EXPECT_EQ(out.gone, 2u);  // a_1, a_2
  EXPECT_EQ(holders().at(frag("b", 0)), kP);
  EXPECT_EQ(holders().at(frag("a", 1)), "lost");
}

}  // namespace
}  // namespace morvane::core
