#include "core/db/release_rule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/crypto/crypto.h"
#include "core/db/manifest.h"
#include "core/db/manifest_snapshot.h"
#include "core/db/shard_location.h"
#include "core/db/sqlite.h"
#include "testing/temp_root.h"

namespace morvane::core {
namespace {

using testing::TempDir;

constexpr const char* kHolder = "192.0.2.1:7474";

std::string cid(const std::string& seed) { return blake3_hex(std::string_view(seed)); }

// A one-chunk file (1 data + 1 parity shard) named by its seed: one shard
// here, the other at `holder` ("local" when its send was refused).
FileRecord version(const std::string& seed, const std::string& holder = kHolder) {
  FileRecord r;
  r.virtual_path = "f";
  r.blake3_hash = cid("file " + seed);
  r.real_size = 100;
  const std::string id = cid(seed);
  r.chunks.push_back({id, 0, 100, false, std::string(24, 'f'), 116, 1, 1});
  r.shards.push_back({id + "_0", id, 0, "local", std::nullopt});
  r.shards.push_back({id + "_1", id, 1, holder, holder == "local" ? std::nullopt : std::optional<std::string>("p")});
  return r;
}

// The version `seed` under another name, as a program writes it before
// renaming it onto "f".
FileRecord version_at(const std::string& path, const std::string& seed, const std::string& holder = kHolder) {
  FileRecord r = version(seed, holder);
  r.virtual_path = path;
  return r;
}

// Every copy of the version `seed`, as the checks below list them.
std::vector<std::string> copies_of(const std::string& seed) {
  const std::string id = cid(seed);
  return {"chunk:" + id, "shard:" + id + "_0@local", "shard:" + id + "_1@" + kHolder};
}

struct Case {
  const char* name;
  std::function<void(Manifest&)> steps;  // after "old" was stored and snapshot 3 built
  int64_t acked;                         // the generation every peer acknowledged
  bool old_goes;                         // the old version's copies may go
  const char* cut_names;                 // the version a copy of the manifest names at "f"; "" none
};

class ReleaseRule : public ::testing::TestWithParam<Case> {
 protected:
  ReleaseRule() : m(open_manifest(dir.path() / "manifest.db", std::nullopt)) {}

  // The old version's copies the reclaim may give back now, and those a
  // prune keeps at the holder.
  std::vector<std::string> releasable(int64_t acked) {
    std::vector<std::string> out;
    for (const auto& c : m.list_released_here(100, acked))
      out.push_back(c.chunk ? "chunk:" + c.name : "shard:" + c.name + "@" + c.holder);
    for (const auto& c : m.take_released_remote(0, 0, 100, acked)) out.push_back("shard:" + c.name + "@" + c.holder);
    std::sort(out.begin(), out.end());
    return out;
  }
  bool prune_keeps_old(int64_t acked) {
    const auto kept = m.list_held_released_remote(acked).copies;
    return std::find(kept.begin(), kept.end(), std::pair<std::string, std::string>{cid("old") + "_1", kHolder}) !=
           kept.end();
  }
  std::string hash_at(std::string_view path) {
    sqlite::Statement q = m.connection().prepare("SELECT blake3_hash FROM files WHERE virtual_path = ?1");
    q.bind(1, path);
    return q.step() ? q.column_text(0) : "";
  }

  TempDir dir;
  Manifest m;
};

TEST_P(ReleaseRule, OldVersionGoesOnlyOnceItsSuccessorCanBeRebuiltElsewhere) {
  const Case& c = GetParam();
  m.insert_file(version("old"));
  write_snapshot_info(m.connection(), {3, 1000, false});
  c.steps(m);
  auto old_copies = copies_of("old");
  std::sort(old_copies.begin(), old_copies.end());
  const auto now = releasable(c.acked);
  const bool goes = std::includes(now.begin(), now.end(), old_copies.begin(), old_copies.end());
  const bool any = std::any_of(old_copies.begin(), old_copies.end(),
                               [&](const auto& n) { return std::find(now.begin(), now.end(), n) != now.end(); });
  EXPECT_EQ(goes, c.old_goes);
  EXPECT_EQ(any, c.old_goes) << "part of a version given out";
  EXPECT_EQ(prune_keeps_old(c.acked), !c.old_goes);

  // What a copy cut now names at the file's place (a rename took it to "g").
  const uint64_t notes = m.count_released();
  release_rule::cut_to_rebuildable(m.connection());
  const std::string named = hash_at("f").empty() ? hash_at("g") : hash_at("f");
  EXPECT_EQ(named, *c.cut_names ? cid(std::string("file ") + c.cut_names) : "");
  EXPECT_LE(m.count_released(), notes) << "the cut notes nothing itself";
}

const Case kCases[] = {
    {"replaced_by_a_version_on_the_peers",
     [](Manifest& m) { m.insert_file(version("new")); }, 4, true, "new"},
    {"not_before_every_peer_holds_a_later_snapshot",
     [](Manifest& m) { m.insert_file(version("new")); }, 3, false, "new"},
    {"queued_replacement",  // the mount's write-back
     [](Manifest& m) { m.queue_inbox_file("f", 100, "/inbox/1"); }, 99, false, "old"},
    {"queued_then_stored_with_sends_refused",
     [](Manifest& m) {
       m.queue_inbox_file("f", 100, "/inbox/1");
       m.insert_file(version("new", "local"));
     },
     99, false, "old"},
    {"queued_twice_then_stored_elsewhere",
     [](Manifest& m) {
       m.queue_inbox_file("f", 100, "/inbox/1");
       m.queue_inbox_file("f", 100, "/inbox/2");
       m.insert_file(version("new"));
     },
     4, true, "new"},
    {"placed_elsewhere_later_waits_for_the_next_snapshot",
     [](Manifest& m) {
       m.insert_file(version("new", "local"));
       write_snapshot_info(m.connection(), {4, 1010, false});
       m.set_shard_holder(cid("new") + "_1", kHolder, "p");
       release_rule::settle_holds(m.connection(), false);
     },
     4, false, "new"},
    {"placed_elsewhere_later_then_acknowledged",
     [](Manifest& m) {
       m.insert_file(version("new", "local"));
       write_snapshot_info(m.connection(), {4, 1010, false});
       m.set_shard_holder(cid("new") + "_1", kHolder, "p");
       release_rule::settle_holds(m.connection(), false);
     },
     5, true, "new"},
    {"a_later_unrebuildable_version_keeps_the_first_held",
     [](Manifest& m) {
       m.insert_file(version("mid", "local"));
       m.insert_file(version("new", "local"));
     },
     99, false, "old"},
    {"successor_renamed",
     [](Manifest& m) {
       m.queue_inbox_file("f", 100, "/inbox/1");
       m.rename_file("f", "g");
     },
     99, false, "old"},
    {"successor_removed_goes_as_a_removal",
     [](Manifest& m) {
       m.queue_inbox_file("f", 100, "/inbox/1");
       write_snapshot_info(m.connection(), {4, 1010, false});
       m.delete_file("f");
       release_rule::settle_holds(m.connection(), false);
     },
     5, true, ""},
    // A program that saves by deleting the name first: the removal is a
    // replacement when a new version comes to the name before it is released.
    {"removed_then_written_anew",
     [](Manifest& m) {
       m.delete_file("f");
       m.queue_inbox_file("f", 100, "/inbox/1");
     },
     99, false, "old"},
    {"removed_then_a_new_file_renamed_onto_it",
     [](Manifest& m) {
       m.insert_file(version_at("tmp", "new", "local"));
       m.delete_file("f");
       m.rename_file("tmp", "f");
     },
     99, false, "old"},
    {"removed_then_a_queued_file_renamed_onto_it_after_a_snapshot",
     [](Manifest& m) {
       m.queue_inbox_file("tmp", 100, "/inbox/1");
       m.delete_file("f");
       write_snapshot_info(m.connection(), {4, 1010, false});  // it names no "f"
       m.rename_file("tmp", "f");
     },
     99, false, "old"},
    {"removed_then_replaced_by_a_version_on_the_peers",
     [](Manifest& m) {
       m.insert_file(version_at("tmp", "new"));
       m.delete_file("f");
       m.rename_file("tmp", "f");
     },
     4, true, "new"},
    {"removed_replacement_held_then_written_anew",
     [](Manifest& m) {
       m.queue_inbox_file("f", 100, "/inbox/1");
       m.delete_file("f");
       m.queue_inbox_file("f", 100, "/inbox/2");
     },
     99, false, "old"},
    {"removal_released_before_the_name_comes_back_stays_a_removal",
     [](Manifest& m) {
       m.delete_file("f");
       write_snapshot_info(m.connection(), {4, 1010, false});
       (void)m.list_released_here(100, 4);  // a reclaim after every peer acknowledged 4
       m.queue_inbox_file("f", 100, "/inbox/1");
     },
     4, true, ""},
    {"removed_elsewhere_then_another_name_written",
     [](Manifest& m) {
       m.delete_file("f");
       m.queue_inbox_file("g", 100, "/inbox/1");
     },
     4, true, ""},
    // A rename over a file done as: move it aside, rename the new one onto
    // the name, delete the one aside.
    {"moved_aside_then_a_new_file_renamed_onto_its_name",
     [](Manifest& m) {
       m.insert_file(version_at("tmp", "new", "local"));
       m.rename_file("f", "f.aside");
       m.rename_file("tmp", "f");
       m.delete_file("f.aside");
     },
     99, false, "old"},
    {"moved_aside_and_replaced_by_a_version_on_the_peers",
     [](Manifest& m) {
       m.insert_file(version_at("tmp", "new"));
       m.rename_file("f", "f.aside");
       m.rename_file("tmp", "f");
       m.delete_file("f.aside");
     },
     4, true, "new"},
    {"renamed_before_a_snapshot_then_its_old_name_reused_goes_as_a_removal",
     [](Manifest& m) {
       m.rename_file("f", "g");
       write_snapshot_info(m.connection(), {4, 1010, false});  // it names "g"
       m.queue_inbox_file("f", 100, "/inbox/1");
       m.delete_file("g");
     },
     5, true, ""},
    {"no_peers_nothing_to_hold_for",
     [](Manifest& m) {
       m.queue_inbox_file("f", 100, "/inbox/1");
       release_rule::settle_holds(m.connection(), true);
     },
     INT64_MAX, true, ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReleaseRule, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// With too few peers no version can be rebuilt without this machine: one
// that could not be is not kept for a successor that cannot be either, once
// that one is stored (a queued one still keeps it named).
TEST(ReleaseRuleFewPeers, AVersionNoPeerCouldRebuildGoesOnceItsSuccessorIsStored) {
  TempDir dir;
  Manifest m = open_manifest(dir.path() / "manifest.db", std::nullopt);
  m.insert_file(version("old", "local"));
  m.queue_inbox_file("f", 100, "/inbox/1");
  EXPECT_TRUE(m.list_released_here(100, INT64_MAX).empty());
  m.insert_file(version("new", "local"));
  EXPECT_EQ(m.list_released_here(100, INT64_MAX).size(), 3u);  // the chunk and both shards
}

// Back from a copy that names a version whose shards were not all found, the
// holders' shards stay (no delete, a prune keeps them); once every version it
// names can be rebuilt, the rule is the usual one.
TEST(ReleaseRuleRestored, HoldersKeepEverythingWhileARestoredVersionCannotBeRebuilt) {
  TempDir dir;
  Manifest m = open_manifest(dir.path() / "manifest.db", std::nullopt);
  FileRecord gone = version("named", "local");
  gone.virtual_path = "named";
  m.insert_file(gone);
  FileRecord other = version("other");
  other.virtual_path = "other";
  m.insert_file(other);
  m.delete_file("other");  // a note at the holder
  EXPECT_FALSE(release_rule::restored_names_unrebuildable(m.connection())) << "the node's own manifest";

  set_location_phase(m.connection(), LocationPhase::Locating);
  EXPECT_FALSE(release_rule::restored_names_unrebuildable(m.connection()));
  EXPECT_EQ(m.take_released_remote(0, 0, 10, 0).size(), 0u);  // not acknowledged yet
  m.set_shard_holder(cid("named") + "_0", "lost", std::nullopt);
  m.set_shard_holder(cid("named") + "_1", "lost", std::nullopt);
  EXPECT_TRUE(release_rule::restored_names_unrebuildable(m.connection()));
  EXPECT_TRUE(m.take_released_remote(0, 0, 10, INT64_MAX).empty());
  EXPECT_EQ(m.list_held_released_remote(INT64_MAX).copies,
            (std::vector<std::pair<std::string, std::string>>{{cid("other") + "_1", kHolder}}));

  m.set_shard_holder(cid("named") + "_1", kHolder, "p");  // found after all
  EXPECT_FALSE(release_rule::restored_names_unrebuildable(m.connection()));
  EXPECT_EQ(m.take_released_remote(0, 0, 10, INT64_MAX).size(), 1u);
}

// What else keeps copies, beyond a version's own story: an open reader's
// hold on it, and the state of a manifest back from a copy. Each case asks
// the one rule the way every path does, and reads what may go here, what
// may be deleted at its holder, and what a prune keeps or whether it runs.
struct Outer {
  const char* name;
  std::function<void(Manifest&)> steps;  // after "old" was replaced by "new" (on the peers) past snapshot 3
  std::vector<std::string> readers;      // seeds of the versions open readers hold
  bool here_goes;                        // the old version's copies here
  bool holder_deletes;                   // its shard at its holder is deleted
  bool prunes;                           // a prune runs at all
  bool prune_keeps;                      // and keeps that shard
  std::vector<std::string> blind{};      // peers a prune leaves alone
};

class ReleaseRuleOuter : public ::testing::TestWithParam<Outer> {
 protected:
  ReleaseRuleOuter() : m(open_manifest(dir.path() / "manifest.db", std::nullopt)) {}
  TempDir dir;
  Manifest m;
};

// The peers listed when the rule is asked.
const std::vector<std::string> kListed = {kHolder, "192.0.2.2:7474"};

// A restored manifest whose shards were located: every listed peer heard,
// `blind` too old to say what it holds.
void located(Manifest& m, const std::vector<std::string>& blind = {}) {
  set_location_phase(m.connection(), LocationPhase::Locating);
  for (const auto& p : kListed) {
    const bool is_blind = std::find(blind.begin(), blind.end(), p) != blind.end();
    m.connection().execute("INSERT INTO shard_location_peers (addr, blind) VALUES (?1, ?2)",
                           {p, int64_t{is_blind ? 1 : 0}});
    // Asked which copy it keeps: none.
    record_held_copy(m.connection(), p, std::nullopt);
  }
}

TEST_P(ReleaseRuleOuter, ReadersAndRestoresHoldOnlyWhatTheyMayNeed) {
  const Outer& c = GetParam();
  m.insert_file(version("old"));
  write_snapshot_info(m.connection(), {3, 1000, false});
  m.insert_file(version("new"));
  c.steps(m);
  release_rule::Outside outside(4);
  outside.peers = kListed;
  for (const auto& seed : c.readers) outside.reader_chunks.push_back(cid(seed));

  const std::string old = cid("old");
  std::vector<std::string> here, taken;
  for (const auto& r : m.list_released_here(100, outside))
    if (r.name.starts_with(old)) here.push_back(r.name);
  std::sort(here.begin(), here.end());
  const std::vector<std::string> old_here = {old, old + "_0"};
  EXPECT_EQ(here, c.here_goes ? old_here : std::vector<std::string>());
  for (const auto& r : m.take_released_remote(0, 0, 100, outside))
    if (r.name.starts_with(old)) taken.push_back(r.name + "@" + r.holder);
  const std::vector<std::string> deleted_at_holder = {old + "_1@" + kHolder};
  EXPECT_EQ(taken, c.holder_deletes ? deleted_at_holder : std::vector<std::string>());
  const KeptAtHolders kept = m.list_held_released_remote(outside);
  EXPECT_EQ(kept.answer.prunes(), c.prunes);
  const bool keeps = std::find(kept.copies.begin(), kept.copies.end(),
                               std::pair<std::string, std::string>{old + "_1", kHolder}) != kept.copies.end();
  EXPECT_EQ(keeps, c.prune_keeps);
  EXPECT_EQ(kept.answer.blind_peers, std::set<std::string>(c.blind.begin(), c.blind.end()));
}

const Outer kOuter[] = {
    {"nothing_else", [](Manifest&) {}, {}, true, true, true, false},
    {"an_open_reader_of_the_old_version", [](Manifest&) {}, {"old"}, false, false, true, true},
    {"an_open_reader_of_another_version", [](Manifest&) {}, {"new", "other"}, true, true, true, false},
    {"restore_not_settled",  // a peer may keep a newer copy: nothing at any holder
     [](Manifest& m) { write_snapshot_info(m.connection(), {3, 1000, true}); }, {}, true, false, false, false},
    {"restored_copy_not_located_yet",
     [](Manifest& m) { set_location_phase(m.connection(), LocationPhase::Unlocated); }, {}, true, true, false, false},
    {"restored_copy_located_but_a_listed_peer_not_heard",
     [](Manifest& m) {
       set_location_phase(m.connection(), LocationPhase::Locating);
       m.connection().execute("INSERT INTO shard_location_peers (addr, blind) VALUES (?1, 0)", {kHolder});
     },
     {}, true, true, false, false},
    {"restored_copy_located_but_a_listed_peer_keeps_a_newer_copy",  // nothing at any holder until settled
     [](Manifest& m) {
       located(m);
       record_held_copy(m.connection(), "192.0.2.2:7474", CopyMark{4, 2000});
     },
     {}, true, false, false, false},
    {"restored_copy_located_with_a_peer_too_old_to_answer",
     [](Manifest& m) { located(m, {"192.0.2.2:7474"}); }, {}, true, true, true, false, {"192.0.2.2:7474"}},
    // Another file it names lost its shards: the old version's shard may be
    // what an older version of that one rebuilds from. It stays at its
    // holder; the prune of what nothing notes goes on.
    {"restored_copy_names_a_version_that_cannot_be_rebuilt",
     [](Manifest& m) {
       FileRecord gone = version("gone", "local");
       gone.virtual_path = "gone";
       m.insert_file(gone);
       located(m);
       m.set_shard_holder(cid("gone") + "_0", "lost", std::nullopt);
       m.set_shard_holder(cid("gone") + "_1", "lost", std::nullopt);
     },
     {}, true, false, true, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReleaseRuleOuter, ::testing::ValuesIn(kOuter),
                         [](const auto& info) { return std::string(info.param.name); });

// A reader's hold is passed over inside the listing: a batch full of its
// copies does not keep the copies after them from going.
TEST(ReleaseRuleReaders, HeldCopiesDoNotFillTheBatch) {
  TempDir dir;
  Manifest m = open_manifest(dir.path() / "manifest.db", std::nullopt);
  release_rule::Outside outside(INT64_MAX);
  for (int i = 0; i < 4; ++i) {
    FileRecord r = version_at("held" + std::to_string(i), "held" + std::to_string(i), "local");
    m.insert_file(r);
    outside.reader_chunks.push_back(cid("held" + std::to_string(i)));
  }
  m.insert_file(version_at("free", "free", "local"));
  for (int i = 0; i < 4; ++i) m.delete_file("held" + std::to_string(i));
  m.delete_file("free");
  const auto listed = m.list_released_here(3, outside);
  std::vector<std::string> names;
  for (const auto& c : listed) names.push_back(c.name);
  std::sort(names.begin(), names.end());
  const std::string free = cid("free");
  EXPECT_EQ(names, (std::vector<std::string>{free, free + "_0", free + "_1"}));
  // The removal's own notes only: none of them before `after_note`.
  EXPECT_TRUE(m.list_released_here(100, INT64_MAX, m.last_released_note()).empty());
}

}  // namespace
}  // namespace morvane::core
