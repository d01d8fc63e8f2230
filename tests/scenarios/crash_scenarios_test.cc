// The built daemon killed (SIGKILL) at random moments of its writes, then
// started again on the same root: the manifest opens, every acknowledged
// change is there, and the node serves each file either as it was before the
// cut or as the interrupted request would have left it, never anything in
// between. The moments are drawn from a seed printed with every failure
// (MORVANE_SEED replays one); MORVANE_HEAVY=1 tries more of them.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "core/bytes.h"
#include "core/crypto/crypto.h"
#include "core/db/manifest.h"
#include "core/keys/identity.h"
#include "core/keys/identity_toml.h"
#include "core/keys/passphrase_keys.h"
#include "testing/daemon_process.h"
#include "testing/node_files.h"
#include "testing/fake_daemon.h"
#include "testing/ports.h"
#include "testing/random_data.h"
#include "testing/run_program.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using morvane::testing::random_text;
using namespace std::chrono_literals;
using morvane::testing::AllowedStates;
using morvane::testing::DaemonProcess;
using morvane::testing::FileModel;
using morvane::testing::HttpReply;
using morvane::testing::NodeFiles;
using morvane::testing::read_text;
using morvane::testing::write_text;
using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = 4 << 20;  // chunk_size_bytes of the test config

uint32_t test_seed() {
  if (const char* s = std::getenv("MORVANE_SEED")) return static_cast<uint32_t>(std::strtoul(s, nullptr, 10));
  return std::random_device{}();
}

int kill_points() { return std::getenv("MORVANE_HEAVY") ? 30 : 6; }


// Every path either state names, allowed as it is in either.
AllowedStates either(const FileModel& before, const FileModel& after) {
  AllowedStates out;
  for (const auto* m : {&before, &after}) {
    for (const auto& [p, c] : *m) out[p];
  }
  for (auto& [p, states] : out) {
    for (const auto* m : {&before, &after}) {
      const auto it = m->find(p);
      states.push_back(it == m->end() ? std::nullopt : std::optional<std::string>(it->second));
    }
  }
  return out;
}

class CrashPoints : public ::testing::Test {
 protected:
  void SetUp() override {
    seed_ = test_seed();
    rng_.seed(seed_);
    std::cout << "[ seed ] MORVANE_SEED=" << seed_ << std::endl;
    // A restore or a multi-chunk push can take seconds on a busy machine.
    daemon_.reply_bound = std::chrono::seconds(60);
    start();
  }

  void start() {
    ASSERT_NO_FATAL_FAILURE(daemon_.start());
    ASSERT_EQ(files_.unlock().status, 204) << "session key refused after a start";
  }

  void push_all(const FileModel& m) {
    for (const auto& [p, c] : m) {
      const auto r = files_.push(p, c);
      ASSERT_EQ(r.status, 200) << p << ": " << r.body;
      model_[p] = c;
    }
  }

  // One interrupted change. `prepare` brings the node to the state the change
  // starts from (model_ then says what it holds); `change` sends the request;
  // `after` is what the node holds once it is acknowledged.
  struct Change {
    std::string name;
    std::function<void()> prepare;
    std::function<HttpReply()> change;
    std::function<FileModel(const FileModel&)> after;
    // More checks of the node after each restart.
    std::function<void()> also = [] {};
  };

  void kill_during(const Change& c) {
    SCOPED_TRACE(c.name + ", MORVANE_SEED=" + std::to_string(seed_));
    // One run to the end: it must succeed, and its length bounds the moments tried.
    ASSERT_NO_FATAL_FAILURE(c.prepare());
    const auto t0 = Clock::now();
    const HttpReply done = c.change();
    const auto span = Clock::now() - t0;
    ASSERT_EQ(done.status, 200) << done.body;
    model_ = c.after(model_);
    ASSERT_NO_FATAL_FAILURE(check_after_restart(model_, model_, true));

    const auto window = std::chrono::duration_cast<std::chrono::microseconds>(span) * 5 / 4;
    int acked = 0, done_unacked = 0, undone = 0;
    for (int i = 0; i < kill_points(); ++i) {
      ASSERT_NO_FATAL_FAILURE(c.prepare());
      const FileModel before = model_;
      const FileModel after = c.after(before);
      const auto delay = std::chrono::microseconds(
          std::uniform_int_distribution<int64_t>(0, window.count())(rng_));
      SCOPED_TRACE("kill " + std::to_string(i) + " after " + std::to_string(delay.count()) + " us");
      auto request = std::async(std::launch::async, c.change);
      std::this_thread::sleep_for(delay);
      daemon_.kill_now();
      const bool acknowledged = request.get().status == 200;
      ASSERT_NO_FATAL_FAILURE(check_after_restart(before, after, acknowledged));
      ASSERT_NO_FATAL_FAILURE(c.also());
      ++(acknowledged ? acked : model_ == after ? done_unacked : undone);
    }
    std::cout << "[ kills ] " << c.name << ": " << kill_points() << " within " << window.count() / 1000
              << " ms; " << acked << " acknowledged, " << done_unacked << " done but unacknowledged, "
              << undone << " not done" << std::endl;
  }

  // Starts the node again and checks it holds `before` or `after` as a
  // whole, `after` when the change was acknowledged; model_ becomes what it holds.
  void check_after_restart(const FileModel& before, const FileModel& after, bool acknowledged) {
    daemon_.kill_now();
    ASSERT_NO_FATAL_FAILURE(start());
    const auto seen = files_.observe();
    const std::string diff =
        mismatches(seen, acknowledged ? morvane::testing::exactly(after) : either(before, after));
    ASSERT_EQ(diff, "") << (acknowledged ? "acknowledged change" : "unacknowledged change");
    const bool whole = seen.files == before || seen.files == after;
    ASSERT_TRUE(whole) << "the node holds a mix of the states before and after the change";
    model_ = seen.files;
    last_dirs_ = seen.dirs;
  }

  uint32_t seed_ = 0;
  std::mt19937 rng_;
  DaemonProcess daemon_{MORVANE_DAEMON_PATH};
  NodeFiles files_{daemon_};
  FileModel model_;
  std::set<std::string> last_dirs_;
};

TEST_F(CrashPoints, PushOfNewAndOfExistingFiles) {
  ASSERT_NO_FATAL_FAILURE(push_all({{"kept.txt", "stays as it is\n"}}));
  // A new three-chunk file, and the same path pushed again with new bytes.
  const std::string first = random_text(2 * kChunk + 123457, 1);
  const std::string second = random_text(2 * kChunk + 99, 2);
  kill_during({"push of a new file",
               [&] {
                 if (model_.count("new.bin")) {
                   ASSERT_EQ(files_.remove("new.bin").status, 200);
                 }
                 model_.erase("new.bin");
               },
               [&] { return files_.push("new.bin", first); },
               [&](FileModel m) {
                 m["new.bin"] = first;
                 return m;
               }});
  kill_during({"push over an existing file",
               [&] {
                 if (!model_.count("over.bin")) {
                   ASSERT_NO_FATAL_FAILURE(push_all({{"over.bin", first}}));
                 }
               },
               [&] { return files_.push("over.bin", model_["over.bin"] == first ? second : first); },
               [&](FileModel m) {
                 m["over.bin"] = m["over.bin"] == first ? second : first;
                 return m;
               }});
}

TEST_F(CrashPoints, ChunkPatch) {
  const std::string base = random_text(2 * kChunk + 5000, 3);
  ASSERT_NO_FATAL_FAILURE(push_all({{"patched.bin", base}, {"kept.txt", "x"}}));
  uint32_t round = 100;
  std::string slice;
  kill_during({"patch of the middle chunk",
               [&] { slice = random_text(kChunk, round++); },
               [&] { return files_.patch("patched.bin", 1, slice); },
               [&](FileModel m) {
                 m["patched.bin"].replace(kChunk, kChunk, slice);
                 return m;
               }});
}

TEST_F(CrashPoints, RenameAndDelete) {
  const std::string body = random_text(kChunk + 77, 4);
  ASSERT_NO_FATAL_FAILURE(push_all({{"a.bin", body}, {"kept.txt", "x"}}));
  kill_during({"rename",
               [] {},
               [&] {
                 const bool at_a = model_.count("a.bin") > 0;
                 return files_.rename(at_a ? "a.bin" : "b.bin", at_a ? "b.bin" : "a.bin");
               },
               [](FileModel m) {
                 const bool at_a = m.count("a.bin") > 0;
                 m[at_a ? "b.bin" : "a.bin"] = m[at_a ? "a.bin" : "b.bin"];
                 m.erase(at_a ? "a.bin" : "b.bin");
                 return m;
               }});
  kill_during({"delete",
               [&] {
                 if (!model_.count("victim.bin")) {
                   ASSERT_NO_FATAL_FAILURE(push_all({{"victim.bin", body}}));
                 }
               },
               [&] { return files_.remove("victim.bin"); },
               [](FileModel m) {
                 m.erase("victim.bin");
                 return m;
               }});
}

// A manifest upload that holds directories only, in place of one that holds
// files: after a cut the node lists the one or the other, never a mix.
TEST_F(CrashPoints, ManifestRestore) {
  constexpr size_t kRestoredDirs = 300;
  morvane::testing::TempDir scratch;
  const fs::path upload = scratch.path() / "upload.db";
  {
    auto m = morvane::core::open_manifest(upload, std::nullopt);
    for (size_t i = 0; i < kRestoredDirs; ++i) m.create_dir_entry("restored-" + std::to_string(i));
    m.close();
  }
  const std::string body = read_text(upload);
  const FileModel files = {{"one.bin", random_text(kChunk + 1, 5)}, {"two.txt", "two\n"}};
  kill_during({"restore",
               [&] {
                 // Back to a manifest of files (the restored directories may stay).
                 if (model_ != files) {
                   ASSERT_NO_FATAL_FAILURE(push_all(files));
                 }
               },
               [&] { return daemon_.call("POST", "/admin/restore", body); },
               [](const FileModel&) { return FileModel{}; },
               [&] {
                 // The directories come with the restored manifest, all of them or none.
                 EXPECT_TRUE(last_dirs_.empty() || last_dirs_.size() == kRestoredDirs) << last_dirs_.size();
               }});
}

namespace core = morvane::core;

// An owner identity with cheap Argon2id numbers, its data key wrapped under
// the passphrase "pass-0".
struct OwnerIdentity {
  core::Key data = core::random_array<32>();
  core::Argon2Params params{1024, 1, 1};

  std::string text(const std::string& passphrase) const {
    const auto salt = core::random_array<core::kSaltSize>();
    const auto key = core::derive_key(passphrase, salt, params);
    return core::serialize_identity_toml(std::string(64, 'c'), core::to_hex(salt), params.memory_kb,
                                         params.iterations, params.parallelism,
                                         core::make_passphrase_verifier(key.get()),
                                         core::wrap_data_key(key.get(), data));
  }
  // True when `passphrase` passes the file's verifier and opens the data key.
  bool opens(const std::string& identity_text, const std::string& passphrase) const try {
    const auto t = core::parse_identity_toml(identity_text);
    const auto salt = core::from_hex(core::identity_string_field(t, "argon2_salt_hex"));
    if (!salt) return false;
    const auto key = core::derive_key(passphrase, *salt, params);
    if (!core::check_passphrase_verifier(key.get(), core::identity_string_field(t, "passphrase_verifier_hex")))
      return false;
    return core::unwrap_data_key(key.get(), core::identity_string_field(t, "wrapped_data_key_hex")).get() == data;
  } catch (const std::exception&) {
    return false;  // torn or unreadable: no passphrase opens it
  }
};

// passwd killed while it seals the data key anew and replaces identity.conf
// and session.key: exactly one of the two passphrases opens the same data key,
// the new one once the command said so, and session.key is the key or absent.
TEST(IdentityCrashPoints, PasswdKilledAtRandomMoments) {
  const uint32_t seed = test_seed();
  SCOPED_TRACE("MORVANE_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  morvane::testing::TempDir root;
  const fs::path identity = root.path() / "identity" / "identity.conf";
  const fs::path session = root.path() / "identity" / "session.key";
  fs::create_directories(identity.parent_path());
  OwnerIdentity owner;
  write_text(identity, owner.text("pass-0"));
  write_text(session, core::to_hex(owner.data));
  const std::string api = "http://127.0.0.1:" + std::to_string(morvane::testing::closed_port());

  int current = 0, killed_old = 0, killed_new = 0;
  auto run = [&](std::optional<std::chrono::microseconds> kill_after) {
    const std::string old_pass = "pass-" + std::to_string(current);
    const std::string new_pass = "pass-" + std::to_string(current + 1);
    const auto r = morvane::testing::run_program_tty(
        MORVANE_CLIENT_BINARY, {"--api", api, "passwd"},
        {{"MORVANE_ROOT", root.path().string()}, {"NO_COLOR", "1"}, {"LC_ALL", std::nullopt},
         {"LANG", std::nullopt}, {"LANGUAGE", std::nullopt}},
        {{"Current passphrase: ", old_pass + "\n"},
         {"New passphrase: ", new_pass + "\n"},
         {"Confirm new passphrase: ", new_pass + "\n"}},
        "", 60, kill_after);
    const std::string text = read_text(identity);
    const bool old_opens = owner.opens(text, old_pass), new_opens = owner.opens(text, new_pass);
    EXPECT_NE(old_opens, new_opens) << "exactly one passphrase must open the data key";
    if (r.status == 0) {
      EXPECT_TRUE(new_opens) << "passwd reported success: " << r.out;
    }
    if (fs::exists(session)) {
      EXPECT_EQ(read_text(session), core::to_hex(owner.data)) << "torn session.key";
    }
    if (r.status != 0) ++(new_opens ? killed_new : killed_old);
    if (new_opens) ++current;
    return r.status;
  };
  const auto t0 = Clock::now();
  ASSERT_EQ(run(std::nullopt), 0);
  ASSERT_TRUE(fs::exists(session));
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0);
  for (int i = 0; i < kill_points() * 2; ++i) {
    const auto delay = std::chrono::microseconds(
        std::uniform_int_distribution<int64_t>(0, span.count())(rng));
    SCOPED_TRACE("kill " + std::to_string(i) + " after " + std::to_string(delay.count()) + " us");
    run(delay);
    if (::testing::Test::HasFailure()) return;
  }
  std::cout << "[ kills ] passwd: " << killed_old << " left the old passphrase, " << killed_new
            << " the new one" << std::endl;
}

// The daemon adds a passphrase verifier to identity.conf when a session key
// comes with one: cut at any moment, the file is the old text or the new one.
TEST(IdentityCrashPoints, VerifierWriteKilledAtRandomMoments) {
  const uint32_t seed = test_seed();
  SCOPED_TRACE("MORVANE_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  DaemonProcess daemon(MORVANE_DAEMON_PATH);
  daemon.reply_bound = std::chrono::seconds(30);
  ASSERT_NO_FATAL_FAILURE(daemon.start());
  const fs::path identity = daemon.root() / "identity" / "identity.conf";
  const std::string old_text = read_text(identity);
  const std::string verifier = std::string(24, 'a') + ":" + std::string(60, 'b');
  const std::string new_text = old_text + "passphrase_verifier_hex = \"" + verifier + "\"\n";
  const std::string body = "{\"key_hex\":\"" + std::string(64, '7') + "\",\"verifier_hex\":\"" + verifier + "\"}";
  const auto t0 = Clock::now();
  ASSERT_EQ(daemon.call("POST", "/session/key", body, true).status, 204);
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0) * 2;
  ASSERT_EQ(read_text(identity), new_text);
  for (int i = 0; i < kill_points(); ++i) {
    write_text(identity, old_text);
    daemon.kill_now();
    ASSERT_NO_FATAL_FAILURE(daemon.start());
    const auto delay = std::chrono::microseconds(
        std::uniform_int_distribution<int64_t>(0, span.count())(rng));
    SCOPED_TRACE("kill " + std::to_string(i) + " after " + std::to_string(delay.count()) + " us");
    auto request = std::async(std::launch::async, [&] { return daemon.call("POST", "/session/key", body, true); });
    std::this_thread::sleep_for(delay);
    daemon.kill_now();
    const bool acknowledged = request.get().status == 204;
    const std::string now = read_text(identity);
    EXPECT_TRUE(now == new_text || (!acknowledged && now == old_text)) << now;
  }
}

}  // namespace
