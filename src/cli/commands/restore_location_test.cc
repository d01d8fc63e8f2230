#include "cli/commands/restore_location.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "cli/i18n/i18n.h"
#include "core/crypto/crypto.h"
#include "core/db/manifest.h"
#include "core/db/manifest_snapshot.h"
#include "core/db/shard_location.h"
#include "core/db/sqlite.h"
#include "testing/real_env.h"
#include "testing/temp_root.h"

namespace morvane::cli {
namespace {

using morvane::testing::TempDir;

const std::string kP = "198.51.100.1:7474", kQ = "198.51.100.2:7474", kR = "198.51.100.3:7474";

std::string frag(const std::string& path, int i) { return core::blake3_hex(std::string_view(path)) + "_" + std::to_string(i); }

core::FileRecord file_at(const std::string& path, const std::vector<std::string>& holders) {
  const std::string cid = core::blake3_hex(std::string_view(path));
  core::FileRecord r{path, 100, std::string(64, 'b'), 1000, std::nullopt, {}, {}};
  r.chunks.push_back({cid, 0, 100, false, std::string(24, 'f'), 116, 2, 1});
  for (size_t s = 0; s < holders.size(); ++s)
    r.shards.push_back({frag(path, static_cast<int>(s)), cid, static_cast<uint8_t>(s), holders[s], std::nullopt});
  return r;
}

// The fetched manifest of a lost machine: "a" keeps a local shard the new
// disk has, "b" one it lacks but P holds, "c" has lost two of its three
// shards, "d" lives on R, which does not answer. The recovery counts what
// the peers that answered can rebuild (not "d": nobody knows whether R still
// holds its shards), names what they cannot, and records in the manifest
// where the shards are.
TEST(RestoreLocation, CountsWhatThePeersCanRebuildAndRecordsWhereShardsAre) {
  TempDir dir;
  const auto node = core::env::NodeLayout::under(dir.path());
  const auto file = dir.path() / "fetched.db";
  {
    auto m = core::open_manifest(file, std::nullopt);
    core::write_snapshot_info(m.connection(), {7, 1700000000, true});  // the fetched copy's own record
    m.insert_file(file_at("a", {"local", kP, kQ}));
    m.insert_file(file_at("b", {"local", kQ, kQ}));
    m.insert_file(file_at("c", {"local", kQ, kP}));
    m.insert_file(file_at("d", {kR, kR, kR}));
    m.close();
  }
  std::filesystem::create_directories(node.shard_path(frag("a", 0)).parent_path());
  morvane::testing::real_env().write_new_file(node.shard_path(frag("a", 0)), "shard", 0600);
  const std::map<std::string, std::vector<std::string>> lists{
      {kP, {frag("a", 1), frag("b", 0)}}, {kQ, {frag("a", 2), frag("b", 1)}}};
  std::vector<std::string> asked;
  const HeldShardsLister lister = [&](std::string_view addr, std::string_view owner, const HeldShardsSink& sink,
                                      uint64_t) {
    EXPECT_EQ(owner, "owner-id");
    asked.emplace_back(addr);
    if (addr == kR) throw FetchError::unreachable("Connection refused");
    auto page = lists.at(std::string(addr));
    sink(std::move(page));
    return true;
  };
  // Which copy each keeps: P the one fetched, Q a newer one, R cannot say.
  const HeldSnapshotAsker asker = [&](std::string_view addr, std::string_view owner) -> std::optional<HeldSnapshot> {
    EXPECT_EQ(owner, "owner-id");
    if (addr == kP) return HeldSnapshot{7, 1700000000};
    if (addr == kQ) return HeldSnapshot{8, 1700000600};
    throw FetchError::unreachable("Connection refused");
  };
  std::ostringstream out;
  const auto count = locate_restored_manifest(morvane::testing::real_env(), node, file, std::nullopt, "owner-id", kP,
                                              out, lister, asker);
  ASSERT_TRUE(count);
  // The peer fetched from is one of them; one that cannot be reached is not
  // tried a second time for its list.
  EXPECT_EQ(asked, (std::vector<std::string>{kP, kQ}));
  EXPECT_EQ(count->files, 4u);
  EXPECT_EQ(count->rebuildable, 2u);
  EXPECT_EQ(count->unconfirmed_files, 1u);
  EXPECT_EQ(count->lost_paths, std::vector<std::string>{"c"});
  EXPECT_EQ(count->newer, (std::vector<std::pair<std::string, HeldSnapshot>>{{kQ, {8, 1700000600}}}));
  std::ostringstream newer;
  print_newer_copies(*count, 1700000600 + 120, newer);
  EXPECT_EQ(newer.str(), i18n::translate("recover_newer_copy", {kQ, i18n::translate("age_minutes", {"2"}),
                                                                "2023-11-14 22:23", kQ}) +
                             "\n");

  std::ostringstream printed;
  print_rebuild_count(*count, printed);
  const auto tr = [](const char* key, std::vector<std::string> args) { return i18n::translate(key, args); };
  EXPECT_EQ(printed.str(), tr("recover_peer_holds", {kP, "2"}) + "\n" + tr("recover_peer_holds", {kQ, "2"}) + "\n" +
                               tr("recover_peer_not_heard", {kR, "Connection refused"}) + "\n" +
                               tr("recover_rebuildable", {"2", "4"}) + "\n" + tr("recover_unconfirmed", {"1"}) + "\n" +
                               tr("recover_not_rebuildable", {"1"}) +
                               "\n    c\n");

  // The file as installed: rows where the shards are, marked for the daemon
  // to ask its peers again before it prunes.
  auto m = core::open_manifest(file, std::nullopt);
  std::map<std::string, std::string> holders;
  auto q = m.connection().prepare("SELECT fragment_id, peer_id FROM shards");
  while (q.step()) holders[q.column_text(0)] = q.column_text(1);
  q = core::sqlite::Statement();
  EXPECT_EQ(holders.at(frag("a", 0)), "local");
  EXPECT_EQ(holders.at(frag("b", 0)), kP);
  EXPECT_EQ(holders.at(frag("b", 2)), "lost");
  EXPECT_EQ(holders.at(frag("c", 1)), "lost");
  EXPECT_EQ(holders.at(frag("d", 0)), kR);
  EXPECT_EQ(core::location_phase(m.connection()), core::LocationPhase::Unlocated);
}

// Recovered in place, the node's own peer list is asked too: a peer added
// after the copy was taken (named nowhere in it) may keep a newer one.
TEST(RestoreLocation, APeerTheNodeListsIsAskedToo) {
  TempDir dir;
  const auto node = core::env::NodeLayout::under(dir.path());
  const auto file = dir.path() / "fetched.db";
  {
    auto m = core::open_manifest(file, std::nullopt);
    core::write_snapshot_info(m.connection(), {7, 1700000000, true});
    m.insert_file(file_at("a", {kP, kP, kP}));
    m.close();
  }
  std::filesystem::create_directories(node.quota_db_path().parent_path());
  {
    auto quota = core::sqlite::Connection::open(morvane::testing::real_env(), node.quota_db_path());
    quota.exec("CREATE TABLE peers (peer_id TEXT PRIMARY KEY, addr TEXT NOT NULL)");
    quota.execute("INSERT INTO peers (peer_id, addr) VALUES ('r', ?1), ('p', ?2)", {kR, kP});
  }
  std::vector<std::string> asked;
  const HeldShardsLister lister = [&](std::string_view addr, std::string_view, const HeldShardsSink&, uint64_t) {
    asked.emplace_back(addr);
    return true;
  };
  const HeldSnapshotAsker asker = [&](std::string_view addr, std::string_view) -> std::optional<HeldSnapshot> {
    if (addr == kR) return HeldSnapshot{8, 1700000600};
    return HeldSnapshot{7, 1700000000};
  };
  std::ostringstream out;
  const auto count = locate_restored_manifest(morvane::testing::real_env(), node, file, std::nullopt, "owner-id", kP,
                                              out, lister, asker);
  ASSERT_TRUE(count);
  EXPECT_EQ(asked, (std::vector<std::string>{kP, kR}));
  EXPECT_EQ(count->newer, (std::vector<std::pair<std::string, HeldSnapshot>>{{kR, {8, 1700000600}}}));
}

// Many files that cannot be rebuilt: all are counted, a bounded few named.
TEST(RestoreLocation, NamesABoundedListOfLostFiles) {
  RebuildCount count;
  count.files = 30;
  count.rebuildable = 5;
  count.lost_files = 25;
  for (size_t i = 0; i < kListedLostFiles; ++i) count.lost_paths.push_back("f" + std::to_string(i));
  std::ostringstream printed;
  print_rebuild_count(count, printed);
  EXPECT_NE(printed.str().find(i18n::translate("recover_more_files", {"5"})), std::string::npos) << printed.str();
}

// A manifest installed from a backup is marked for the daemon to locate its
// shards; a file that is no manifest is left as it is.
TEST(RestoreLocation, AnInstalledBackupIsMarkedForTheDaemon) {
  TempDir dir;
  const auto file = dir.path() / "manifest.db";
  {
    auto m = core::open_manifest(file, std::nullopt);
    core::write_snapshot_info(m.connection(), {7, 1700000000, true});  // the fetched copy's own record
    m.insert_file(file_at("a", {"local", kP, kQ}));
    m.close();
  }
  mark_manifest_unlocated(morvane::testing::real_env(), file, std::nullopt);
  auto m = core::open_manifest(file, std::nullopt);
  EXPECT_EQ(core::location_phase(m.connection()), core::LocationPhase::Unlocated);
  const auto other = dir.path() / "other.db";
  morvane::testing::real_env().write_new_file(other, "not a database", 0600);
  mark_manifest_unlocated(morvane::testing::real_env(), other, std::string(64, 'k'));
  EXPECT_EQ(morvane::testing::read_text(other), "not a database");
}

}  // namespace
}  // namespace morvane::cli
