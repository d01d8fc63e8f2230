// status and status sync: the reports' layout in-process, the exit codes and
// error lines through the program against the fake daemon.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "cli/commands/commands.h"
#include "cli/helpers.h"
#include "cli/i18n/i18n.h"
#include "cli/quota_size.h"
#include "cli/term_style.h"
#include "cli/test_support.h"

namespace morvane::cli {
namespace {

using namespace testing;

std::string tr(const char* key, std::vector<std::string> args = {}) {
  return i18n::translate(key, std::move(args));
}

std::string cells(size_t full, size_t light) {
  return repeat_text("\u2588", full) + repeat_text("\u2591", light);
}

TEST(StatusReport, Lines) {
  ScopedColours plain(false);
  core::api::NodeStatus s;
  s.version = "0.1.0 (build 256)";
  s.peer_id = std::string(32, 'a') + std::string(32, 'b');
  s.peers_count = 3;
  s.quota_used = 1536;
  s.quota_total = 1073741824;
  s.quota_own = 3 << 20;
  s.uptime_secs = 90061;
  s.mountpoint = "/mnt/morvane";
  s.p2p_addr = "0.0.0.0:7476";
  s.api_addr = "127.0.0.1:7477";
  std::ostringstream out;
  print_status(s, out);
  const std::string rule = repeat_text("\u2550", 60);
  // The quota figures are those of `quota show`; the owner's own data on
  // this disk has its own line; the addresses tell two nodes apart.
  EXPECT_EQ(out.str(), rule + "\n  morvane v0.1.0 (build 256)\n" + rule + "\n" +
                           tr("status_peer_id", {std::string(32, 'a')}) + "\n" +
                           tr("status_p2p", {"0.0.0.0:7476"}) + "\n" +
                           tr("status_api", {"127.0.0.1:7477"}) + "\n" +
                           tr("status_peers", {"3"}) + "\n" +
                           tr("status_quota", {"1.5 KB", "1.00 GB", "1024.0 MB"}) + "\n" +
                           tr("status_own", {"3.0 MB"}) + "\n" +
                           tr("status_uptime", {"90061"}) + "\n" +
                           tr("status_mount", {"/mnt/morvane", tr("status_not_mounted")}) + "\n" +
                           rule + "\n");
}

// A daemon that says whether it holds the key gets a line for it, with the
// way to unlock when it does not; an older daemon's status gets none.
TEST(StatusReport, KeyLine) {
  ScopedColours plain(false);
  core::api::NodeStatus s;
  s.peer_id = "p";
  const auto report = [&] {
    std::ostringstream out;
    print_status(s, out);
    return out.str();
  };
  const std::string before =
      tr("status_quota", {"0 B", "0 B", "0 B"}) + "\n" + tr("status_own", {"0 B"}) + "\n";
  const std::string after = tr("status_uptime", {"0"}) + "\n";
  EXPECT_NE(report().find(before + after), std::string::npos);
  s.session_key_loaded = false;
  EXPECT_NE(report().find(before + tr("status_key", {tr("status_key_missing")}) + "\n" + after), std::string::npos)
      << report();
  s.session_key_loaded = true;
  EXPECT_NE(report().find(before + tr("status_key", {tr("status_key_loaded")}) + "\n" + after), std::string::npos);
}

// What the node's folder takes and the cache against its bound get a line
// after the owner's own data; an older daemon's status gets none.
TEST(StatusReport, SpaceLine) {
  ScopedColours plain(false);
  core::api::NodeStatus s;
  s.peer_id = "p";
  s.disk_bytes = 3ull << 30;
  s.cache_bytes = 512ull << 20;
  s.cache_limit_bytes = 2ull << 30;
  std::ostringstream out;
  print_status(s, out);
  EXPECT_NE(out.str().find(tr("status_own", {"0 B"}) + "\n" +
                           tr("status_space", {"3.00 GB", "512.0 MB", "2.00 GB"}) + "\n"),
            std::string::npos)
      << out.str();
}

// A disk with less free than a twentieth of it (at most 1 GiB) is said to be
// full; more free, or an older daemon that does not tell, gets no line.
TEST(StatusReport, DiskFullLine) {
  ScopedColours plain(false);
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  const struct {
    std::optional<uint64_t> free, size;
    bool told;
  } cases[] = {
      {120 * kMiB, 20480 * kMiB, true},   // 120 MB left of 20 GB
      {2048 * kMiB, 20480 * kMiB, false},  // 2 GB left
      {900 * kMiB, 10 * 1024 * 1024 * kMiB, true},  // under 1 GiB of a 10 TB disk
      {0, 24 * kMiB, true},
      {20 * kMiB, 24 * kMiB, false},
      {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    core::api::NodeStatus s;
    s.disk_free_bytes = c.free;
    s.disk_size_bytes = c.size;
    std::ostringstream out;
    print_status(s, out);
    // Without figures, the line's words before the first figure.
    const std::string any = tr("status_disk_full", {"\x01", "\x01"});
    const std::string line = c.free ? tr("status_disk_full", {format_quota_size(*c.free), format_quota_size(*c.size)})
                                    : any.substr(0, any.find('\x01'));
    EXPECT_EQ(out.str().find(line) != std::string::npos, c.told) << out.str();
  }
}

// Where the manifest's copies stand: red while none has reached a peer and
// files exist, yellow (saying what waits, never "current") while some peers
// lack the newest copy or some change or version is only here, green only
// when all hold everything; an older daemon says nothing and gets no line.
TEST(StatusReport, ManifestReach) {
  const int64_t now = 1'700'000'000;
  const struct {
    core::api::ManifestReach reach;
    std::string text;
    Style style;
  } cases[] = {
      {{0, 0, 2, true, 3}, tr("manifest_reach_none"), kRed},
      {{0, 0, 0, true, 3}, tr("manifest_reach_none"), kRed},  // no peers at all
      {{0, 0, 2, true, 0}, tr("manifest_reach_empty"), kDimmed},
      {{now - 90, 1, 3, true, 3}, tr("manifest_reach_some", {"1", "3", tr("age_minutes", {"1"})}), kYellow},
      {{now - 7200, 0, 2, true, 3}, tr("manifest_reach_some", {"0", "2", tr("age_hours", {"2"})}), kYellow},
      {{now - 5, 2, 2, false, 3}, tr("manifest_reach_all", {"2", "2", tr("age_seconds", {"5"})}), kGreen},
      // Every peer holds the newest copy, yet a replaced file's new version
      // and a queued file are only here, and a change is in no copy yet.
      {{now - 30, 2, 2, true, 3, false, 0, 1},
       tr("manifest_reach_some", {"2", "2", tr("age_seconds", {"30"})}) + "; " +
           tr("manifest_waits", {tr("manifest_wait_held", {"1"})}),
       kYellow},
      {{now - 30, 1, 1, true, 3, true, 2, 1},
       tr("manifest_reach_some", {"1", "1", tr("age_seconds", {"30"})}) + "; " +
           tr("manifest_waits", {tr("manifest_wait_change") + ", " + tr("manifest_wait_held", {"1"}) + ", " +
                                 tr("manifest_wait_queued", {"2"})}),
       kYellow},
  };
  ScopedColours colours(true);
  EXPECT_EQ(tr("manifest_reach_some", {"1", "2", "3"}).find("current"), std::string::npos);
  for (const auto& c : cases) {
    core::api::NodeStatus s;
    s.manifest = c.reach;
    std::ostringstream out;
    print_status(s, out, now);
    EXPECT_NE(out.str().find(tr("status_manifest", {paint(c.text, c.style)}) + "\n"), std::string::npos)
        << out.str();
  }
  // A peer that refused the latest copy is named with its answer.
  core::api::NodeStatus missed;
  missed.manifest = cases[3].reach;
  missed.manifest_misses = {{"192.0.2.7:7474", "No space: 0 B / 0 B used — 0 B available, 4 MiB asked"}};
  std::ostringstream with_miss;
  print_status(missed, with_miss, now);
  EXPECT_NE(with_miss.str().find(
                paint(tr("status_manifest_miss", {"192.0.2.7:7474", missed.manifest_misses[0].reason}), kYellow) +
                "\n"),
            std::string::npos)
      << with_miss.str();
  // One that has no room for it is named in red with its figures: no change
  // reaches it until it has.
  missed.manifest_misses[0].no_room = true;
  std::ostringstream no_room;
  print_status(missed, no_room, now);
  EXPECT_NE(no_room.str().find(
                paint(tr("status_manifest_no_room", {"192.0.2.7:7474", missed.manifest_misses[0].reason}), kRed) +
                "\n"),
            std::string::npos)
      << no_room.str();
  // After a restore, a peer keeping a newer copy is named with the command
  // that recovers from it.
  missed.newer_copies = {{"192.0.2.8:7474", 9, now - 120}};
  std::ostringstream with_newer;
  print_status(missed, with_newer, now);
  EXPECT_NE(with_newer.str().find(paint(tr("status_newer_copy", {"192.0.2.8:7474", tr("age_minutes", {"2"}),
                                                                 "192.0.2.8:7474"}),
                                        kYellow) +
                                  "\n"),
            std::string::npos)
      << with_newer.str();
  // Files set aside from the mount point: the folder that keeps them.
  missed.set_aside_dir = "/home/u/.morvane/set-aside";
  std::ostringstream with_aside;
  print_status(missed, with_aside, now);
  EXPECT_NE(with_aside.str().find(paint(tr("status_set_aside", {missed.set_aside_dir}), kYellow) + "\n"),
            std::string::npos)
      << with_aside.str();
  std::ostringstream older;
  print_status(core::api::NodeStatus{}, older, now);
  EXPECT_EQ(older.str().find(tr("status_manifest", {""})), std::string::npos);
  EXPECT_EQ(older.str().find(tr("status_set_aside", {""})), std::string::npos);
  EXPECT_EQ(format_age(3 * 86400 + 5), tr("age_days", {"3"}));
  EXPECT_EQ(format_age(-4), tr("age_seconds", {"0"}));
}

// Files at risk are counted per reason and named at most ten at a time,
// whatever the daemon sends, with the rest counted.
TEST(CheckReport, BoundedListWithReasons) {
  ScopedColours plain(false);
  core::api::CheckReport r;
  r.total_files = 30;
  r.recoverable_files = 5;
  r.total_bytes = r.recoverable_bytes = 0;
  r.unrecoverable = {{"queued", 1}, {"this_machine", 2}, {"manifest_not_on_peer", 22}};
  r.manifest = core::api::ManifestReach{0, 0, 1, true, 30};
  r.files.push_back({"queued.txt", 1, false, 0, 0, "queued"});
  r.files.push_back({"here.txt", 1, false, 1, 1, "this_machine"});
  for (int i = 0; i < 12; ++i) r.files.push_back({"m" + std::to_string(i), 1, false, 1, 1, "manifest_not_on_peer"});
  std::ostringstream out;
  print_check_report(r, out);
  const std::string text = out.str();
  EXPECT_NE(text.find(tr("check_manifest", {tr("manifest_reach_none")}) + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find(tr("check_reason_count", {"1", tr("check_reason_queued")}) + "\n" +
                      tr("check_reason_count", {"2", tr("check_reason_this_machine")}) + "\n" +
                      tr("check_reason_count", {"22", tr("check_reason_manifest")}) + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  queued.txt                1 B      0/0     " + tr("check_status_queued") + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  here.txt                  1 B      1/1     " + tr("check_status_this_machine") + "\n"),
            std::string::npos);
  EXPECT_NE(text.find("  m7 "), std::string::npos);
  EXPECT_EQ(text.find("  m8 "), std::string::npos);  // ten names shown
  EXPECT_NE(text.find(tr("check_more", {"15"}) + "\n"), std::string::npos) << text;
}

// A file that can no longer be rebuilt is said so, with where its missing
// shards were and what helps; whether it keeps removals at the peers waiting
// is said only when it does. Nothing for an older daemon.
TEST(CheckReport, FilesThatCanNoLongerBeRebuilt) {
  ScopedColours plain(false);
  core::api::CheckReport r;
  r.total_files = 3;
  r.recoverable_files = 1;
  r.unrecoverable = {{"shards_missing", 2}};
  r.files = {{"a.txt", 10, false, 0, 1, "shards_missing"}, {"b.txt", 10, false, 0, 1, "shards_missing"}};
  const std::string hint = "  " + tr("check_lost_hint") + "\n";
  const std::string holds = "  " + tr("check_lost_holds") + "\n";
  {
    std::ostringstream out;
    print_check_report(r, out);
    EXPECT_EQ(out.str().find(tr("check_lost", {"2"})), std::string::npos) << "an older daemon's report";
  }
  r.lost_files = {{"a.txt", {{"192.0.2.5:7474", 2}, {"", 1}}}};
  r.lost_files_hold_removals = true;
  std::ostringstream out;
  print_check_report(r, out);
  const std::string text = out.str();
  EXPECT_NE(text.find("  " + tr("check_lost", {"2"}) + "\n" +
                      tr("check_lost_file", {"a.txt", tr("check_lost_at", {"2", "192.0.2.5:7474"}) + "; " +
                                                          tr("check_lost_unrecorded", {"1"})}) +
                      "\n" + tr("check_more", {"1"}) + "\n" + holds + hint),
            std::string::npos)
      << text;
  r.lost_files_hold_removals = false;
  std::ostringstream quiet;
  print_check_report(r, quiet);
  EXPECT_EQ(quiet.str().find(holds), std::string::npos);
  EXPECT_NE(quiet.str().find(hint), std::string::npos);
}

TEST(CheckReport, BarCellsAndColours) {
  ScopedColours colours(true);
  struct Case {
    double pct;
    size_t full;
    const char* colour;
  } cases[] = {{100, 40, "32"}, {0, 0, "31"},    {80, 32, "33"},  {79.99, 32, "31"},
               {98.75, 40, "33"}, {1.25, 1, "31"}, {-5, 0, "31"}, {std::nan(""), 0, "31"}};
  for (const auto& c : cases) {
    EXPECT_EQ(sync_bar(c.pct), std::string("\x1b[") + c.colour + "m" + cells(c.full, 40 - c.full) + "\x1b[0m")
        << c.pct;
  }
}

TEST(CheckReport, TableOfFilesAtRisk) {
  ScopedColours plain(false);
  core::api::CheckReport r;
  r.total_files = 3;
  r.recoverable_files = 1;
  r.total_bytes = 3072;
  r.recoverable_bytes = 1024;
  r.sync_pct = 100.0 / 3;
  r.files = {{"ok.txt", 1024, true, 1, 1}, {"a.txt", 1024, false, 2, 3}, {"new.bin", 1024, false, 0, 0}};
  std::ostringstream out;
  print_check_report(r, out);
  const std::string text = out.str();
  const std::string sep = "  " + repeat_text("\u2500", 52);
  EXPECT_NE(text.find("  [" + cells(13, 27) + "] 33.3%\n"), std::string::npos);
  EXPECT_NE(text.find(tr("check_data", {"1.0 KB", "3.0 KB", "33.3"})), std::string::npos);
  EXPECT_NE(text.find("  FILE                     SIZE      CHUNKS  STATUS\n" + sep + "\n"), std::string::npos);
  EXPECT_NE(text.find("  a.txt                  1.0 KB      2/3     " + tr("check_status_partial", {"2", "3"}) + "\n"),
            std::string::npos);
  EXPECT_NE(text.find("  new.bin                1.0 KB      0/0     " + tr("check_status_distributing") + "\n"),
            std::string::npos);
  EXPECT_EQ(text.find("ok.txt"), std::string::npos);

  r.files[1].virtual_path = std::string(35, 'p');
  std::ostringstream wide;
  print_check_report(r, wide);
  const std::string wide_sep = "  " + repeat_text("\u2500", 67);
  EXPECT_NE(wide.str().find(wide_sep + "\n"), std::string::npos);
}

TEST(CheckReport, Verdicts) {
  ScopedColours plain(false);
  core::api::CheckReport none;
  std::ostringstream out;
  print_check_report(none, out);
  EXPECT_NE(out.str().find(tr("check_total_files", {"0", "0"})), std::string::npos);
  EXPECT_NE(out.str().find(tr("check_data", {"0 B", "0 B", "100.0"})), std::string::npos);
  EXPECT_NE(out.str().find("  " + tr("check_no_files") + "\n"), std::string::npos);
  core::api::CheckReport all;
  all.total_files = all.recoverable_files = 2;
  std::ostringstream out2;
  print_check_report(all, out2);
  EXPECT_NE(out2.str().find("  " + tr("check_all_ok") + "\n"), std::string::npos);
}

// Beside the rebuild figures: how many files this machine's loss would take
// with it, and the one thing that helps in the node's situation.
TEST(CheckReport, FilesLostWithThisMachine) {
  ScopedColours plain(false);
  const std::string lost = "  " + tr("check_machine_loss", {"2"}) + "\n";
  const struct {
    uint64_t lost, machines, needed;
    std::string hint;  // empty: no lines at all
    uint64_t placing = 0;
  } cases[] = {
      {0, 0, 0, ""},  // also an older daemon's answer
      {0, 0, 2, ""},
      {2, 0, 2, tr("check_hint_no_peer_machines")},
      {2, 1, 2, tr("check_hint_few_peer_machines", {"1", "2"})},  // 4 + 2 on one peer machine
      {2, 2, 2, tr("check_hint_push_again")},
      // A send failed: the daemon places the shards again, no push asked for.
      {2, 2, 2, tr("check_hint_placing_again", {"2"}), 2},
      {2, 2, 2, tr("check_hint_placing_again", {"1"}) + "\n  " + tr("check_hint_push_again"), 1},
  };
  for (const auto& c : cases) {
    core::api::CheckReport r;
    r.total_files = r.recoverable_files = 3;  // every file still rebuilds from what is here
    r.machine_loss_files = c.lost;
    r.peer_machines = c.machines;
    r.machines_needed = c.needed;
    r.placing_again_files = c.placing;
    std::ostringstream out;
    print_check_report(r, out);
    // The all-clear only when no file would go with this machine.
    const std::string verdict = c.lost == 0 ? "  " + tr("check_all_ok") + "\n" : "";
    const std::string tail = c.hint.empty() ? "" : lost + "  " + c.hint + "\n";
    EXPECT_NE(out.str().find("\n\n" + verdict + tail + repeat_text("\u2550", 60) + "\n"), std::string::npos)
        << out.str();
    EXPECT_EQ(out.str().find(tr("check_all_ok")) != std::string::npos, c.lost == 0) << out.str();
  }
}

TEST(StatusCommands, AgainstTheFakeDaemon) {
  TempDir root;
  root.write("identity/api_token", "tok");
  FakeDaemon d;
  const EnvOverrides env = {{"MORVANE_ROOT", root.path().string()}};
  const auto run = [&](const char* cmd, const char* sub = nullptr) {
    std::vector<std::string> args = {"--api", d.url() + "///", cmd};
    if (sub) args.push_back(sub);
    return run_client(args, env);
  };
  d.route_json("GET", "/status",
               R"({"version":"v","peer_id":"p","peers_count":0,"quota_used":0,"quota_total":0,)"
               R"("uptime_secs":1,"mountpoint":"/m","mounted":true,"argon2_salt_hex":"",)"
               R"("argon2_memory_kb":1,"argon2_iterations":1,"argon2_parallelism":1})");
  auto r = run("status");
  EXPECT_EQ(r.status, 0) << r.err;
  // The daemon sees a mount on /m, but none of node p's is there.
  EXPECT_NE(r.out.find(tr("status_mount", {"/m", tr("status_not_mounted")})), std::string::npos);
  for (const char* state : {"status_key_loaded", "status_key_missing"})
    EXPECT_EQ(r.out.find(tr("status_key", {tr(state)})), std::string::npos);
  EXPECT_EQ(d.requests().at(0).target, "/status");
  EXPECT_EQ(d.requests().at(0).headers.at("authorization"), "Bearer tok");

  d.route_json("GET", "/status",
               R"({"version":"v","peer_id":"p","peers_count":0,"quota_used":0,"quota_total":0,)"
               R"("uptime_secs":1,"mountpoint":"/m","mounted":false,"argon2_salt_hex":"",)"
               R"("argon2_memory_kb":1,"argon2_iterations":1,"argon2_parallelism":1,"session_key_loaded":false})");
  r = run("status");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(tr("status_key", {tr("status_key_missing")}) + "\n"), std::string::npos) << r.out;
  // An older daemon names no addresses: no lines for them.
  EXPECT_EQ(r.out.find(tr("status_p2p", {""})), std::string::npos) << r.out;

  d.route_json("GET", "/status",
               R"({"version":"v","peer_id":"p","peers_count":1,"quota_used":2048,"quota_total":10240,)"
               R"("quota_own":5120,"p2p_addr":"0.0.0.0:7476","api_addr":"127.0.0.1:7477",)"
               R"("uptime_secs":1,"mountpoint":"/m","mounted":false,"argon2_salt_hex":"",)"
               R"("argon2_memory_kb":1,"argon2_iterations":1,"argon2_parallelism":1,)"
               R"("manifest":{"last_reached_at":0,"peers_reached":0,"peers_total":1,"pending":true,"files":2}})");
  r = run("status");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(tr("status_manifest", {tr("manifest_reach_none")}) + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(tr("status_p2p", {"0.0.0.0:7476"}) + "\n" + tr("status_api", {"127.0.0.1:7477"}) + "\n" +
                       tr("status_peers", {"1"}) + "\n" + tr("status_quota", {"2.0 KB", "10.0 KB", "8.0 KB"}) +
                       "\n" + tr("status_own", {"5.0 KB"}) + "\n"),
            std::string::npos)
      << r.out;

  // What waits in staging shows while anything does (older daemons say nothing).
  EXPECT_EQ(r.out.find(tr("status_staging", {"0", "0 B"})), std::string::npos);
  d.route_json("GET", "/status",
               R"({"version":"v","peer_id":"p","peers_count":0,"quota_used":0,"quota_total":0,)"
               R"("uptime_secs":1,"mountpoint":"/m","mounted":false,"argon2_salt_hex":"",)"
               R"("argon2_memory_kb":1,"argon2_iterations":1,"argon2_parallelism":1,)"
               R"("staging_files":3,"staging_bytes":2048})");
  r = run("status");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(tr("status_quota", {"0 B", "0 B", "0 B"}) + "\n" + tr("status_own", {"0 B"}) + "\n" +
                       tr("status_staging", {"3", "2.0 KB"}) + "\n"),
            std::string::npos)
      << r.out;

  // Stuck files say why, whatever the disk's figures; a key kept only until
  // they are stored says so.
  d.route_json("GET", "/status",
               R"({"version":"v","peer_id":"p","peers_count":0,"quota_used":0,"quota_total":0,)"
               R"("uptime_secs":1,"mountpoint":"/m","mounted":false,"argon2_salt_hex":"",)"
               R"("argon2_memory_kb":1,"argon2_iterations":1,"argon2_parallelism":1,"session_key_loaded":true,)"
               R"("session_key_until_stored":true,"staging_files":4,"staging_bytes":4096,)"
               R"("staging_blocked":"Local shard store: No space left on device"})");
  r = run("status");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(tr("status_staging", {"4", "4.0 KB"}) + "\n" +
                       tr("status_staging_blocked", {"Local shard store: No space left on device"}) + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(tr("status_key", {tr("status_key_until_stored")})), std::string::npos) << r.out;

  d.route_json("GET", "/files/check",
               R"({"total_files":1,"recoverable_files":1,"total_bytes":1,"recoverable_bytes":1,"sync_pct":100.0,)"
               R"("files":[],"machine_loss_files":1,"peer_machines":0,"machines_needed":2})");
  r = run("status", "sync");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(tr("check_machine_loss", {"1"}) + "\n  " + tr("check_hint_no_peer_machines") + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find(tr("check_all_ok")), std::string::npos) << r.out;
  // A bounded list: the counts say the rest.
  EXPECT_EQ(d.requests().back().target, "/files/check?limit=10");

  d.route_json("GET", "/status", R"({"version":"v"})");
  r = run("status");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "Error: " + tr("ctx_parsing_status"));

  d.route("GET", "/files/check", FakeDaemon::Reply{500, "text/plain", "db"});
  r = run("status", "sync");
  EXPECT_EQ(r.err, "Error: " + tr("api_error", {"500 Internal Server Error"}) + "\n");
  d.route_json("GET", "/files/check", "[]");
  r = run("status", "sync");
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "Error: Parsing check response");

  d.set_mode(FakeDaemon::Mode::Close);
  r = run("status");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "Error: " + tr("daemon_not_responding"));
  EXPECT_NE(r.err.find("Caused by:\n    0: "), std::string::npos);
  EXPECT_TRUE(r.out.empty());
}

}  // namespace
}  // namespace morvane::cli
