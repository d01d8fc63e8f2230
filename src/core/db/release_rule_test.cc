#include "core/db/release_rule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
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
    const auto kept = m.list_held_released_remote(acked);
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
  EXPECT_EQ(m.list_held_released_remote(INT64_MAX),
            (std::vector<std::pair<std::string, std::string>>{{cid("other") + "_1", kHolder}}));

  m.set_shard_holder(cid("named") + "_1", kHolder, "p");  // found after all
  EXPECT_FALSE(release_rule::restored_names_unrebuildable(m.connection()));
  EXPECT_EQ(m.take_released_remote(0, 0, 10, INT64_MAX).size(), 1u);
}

}  // namespace
}  // namespace morvane::core
