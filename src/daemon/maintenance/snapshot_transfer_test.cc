#include "daemon/maintenance/snapshot_transfer.h"

#include "core/crypto/crypto.h"
#include "core/db/manifest_snapshot.h"
#include "core/keys/base64url.h"
#include "daemon/maintenance/replication.h"
#include "daemon/maintenance/sim_nodes_test_util.h"
#include "daemon/p2p/p2p_test_util.h"
#include "daemon/p2p/requests.h"
#include "daemon/p2p/snapshot_delta.h"
#include "daemon/p2p/snapshot_store.h"

namespace morvane::daemon::maintenance {
namespace {

namespace msg = core::p2p;
using namespace std::chrono_literals;

class SnapshotTransferTest : public testing::SimNodesTest {
 protected:
  SnapshotTransferTest()
      : owner(add_node("192.0.2.1", std::string(64, 'a'))), keeper(add_node("192.0.2.2", std::string(64, 'b'))) {
    lists(keeper, owner);
    lists(owner, keeper);
    session_key.fill(0x42);
    owner.state->session_key().set(session_key);
    owner.state->replication().set_timings({0s, 0s, 0s});
  }

  // `n` file rows in one statement.
  void add_files(int n, const std::string& prefix) {
    owner.manifest->execute_batch(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n - 1) +
        ") INSERT INTO files (virtual_path, real_size, blake3_hash, upload_date) "
        "SELECT '" + prefix + "' || i, 1, hex(randomblob(32)), 1 FROM n;");
  }
  core::Bytes kept(testing::SimNode& on) { return on.store().load_manifest_snapshot(owner.peer_id); }
  core::Bytes sealed() {
    const auto text = morvane::testing::real_env().read_file(sealed_snapshot_path(owner.node->layout()), 64 << 20);
    return core::Bytes(text.begin(), text.end());
  }
  core::Manifest open_snapshot(const core::Bytes& snapshot) {
    const auto plain = core::open_manifest_snapshot(snapshot, session_key);
    const auto file = owner.node->dir() / ("opened" + std::to_string(++opened_) + ".db");
    morvane::testing::real_env().write_new_file(file, std::string(plain.begin(), plain.end()), 0600);
    return core::open_manifest(file, std::string_view(kManifestKey));
  }
  std::vector<std::string> files_in(const core::Bytes& snapshot) { return open_snapshot(snapshot).list_file_paths(); }
  int64_t taken_at(const core::Bytes& snapshot) {
    auto m = open_snapshot(snapshot);
    return core::read_snapshot_info(m.connection()).value_or(core::SnapshotInfo{}).created_at;
  }
  // The bytes the latest push to `addr` wrote, from its log line.
  uint64_t last_push_bytes(const std::string& addr, bool& as_changes) {
    const std::string text = logs_.text();
    const std::string head = "[manifest] snapshot pushed to " + addr + " (";
    const size_t at = text.rfind(head);
    if (at == std::string::npos) return 0;
    const size_t end = text.find('\n', at);
    as_changes = text.substr(at, end - at).find("as changes") != std::string::npos;
    return std::stoull(text.substr(at + head.size()));
  }
  void replicate() { run(replicate_manifest(maintenance_deps(owner.state))); }

  testing::SimNode& owner;
  testing::SimNode& keeper;
  core::Key session_key{};
  int opened_ = 0;
};

// After the first whole snapshot, a small change travels as the blocks it
// touched; the peer's copy is the owner's snapshot byte for byte and opens
// to the changed manifest. A peer that joins later, holding nothing, gets
// the whole.
TEST_F(SnapshotTransferTest, ASmallChangeTravelsAsItsBlocksAndANewPeerGetsTheWhole) {
  add_files(3000, "f");
  replicate();
  bool as_changes = true;
  const uint64_t whole = last_push_bytes(keeper.addr, as_changes);
  EXPECT_FALSE(as_changes);
  const uint64_t size = sealed().size();
  EXPECT_GT(whole, size);  // base64 and the messages around it
  EXPECT_EQ(kept(keeper), sealed());

  add_files(1, "small");
  replicate();
  const uint64_t change = last_push_bytes(keeper.addr, as_changes);
  EXPECT_TRUE(as_changes) << logs_.text();
  EXPECT_LT(change * 10, size) << "a change of one file sent " << change << " of " << size << " bytes";
  EXPECT_EQ(kept(keeper), sealed());
  const auto names = files_in(kept(keeper));
  EXPECT_EQ(names.size(), 3001u);
  EXPECT_NE(std::find(names.begin(), names.end(), "small0"), names.end());

  auto& late = add_node("192.0.2.3", std::string(64, 'c'));
  lists(late, owner);
  owner.state->peers().add(late.addr, 64);
  add_files(1, "more");
  replicate();
  EXPECT_GT(last_push_bytes(late.addr, as_changes), size);
  EXPECT_FALSE(as_changes);
  EXPECT_LT(last_push_bytes(keeper.addr, as_changes), size / 10);
  EXPECT_TRUE(as_changes);
  EXPECT_EQ(kept(late), sealed());
  EXPECT_EQ(kept(keeper), sealed());
  EXPECT_EQ(files_in(kept(late)).size(), 3002u);
}

// A peer whose copy is not one the owner built (replaced, or of another
// era) refuses the changes and is sent the whole; so is one whose base the
// owner no longer keeps a map of.
TEST_F(SnapshotTransferTest, APeerWithoutAUsableBaseGetsTheWhole) {
  add_files(500, "f");
  replicate();
  const struct {
    const char* name;
    std::function<void()> spoil;
  } cases[] = {
      {"the peer's copy replaced",
       [&] {
         // What a snapshot sent whole by a single message leaves: no record.
         keeper.store().store_manifest_snapshot(owner.peer_id, core::Bytes(100, 1));
       }},
      {"the owner's maps gone",
       [&] {
         std::filesystem::remove_all(sealed_snapshot_path(owner.node->layout()).string() + ".maps");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    add_files(1, std::string("after ") + std::to_string(&c - cases));
    replicate();
    bool as_changes = true;
    EXPECT_GT(last_push_bytes(keeper.addr, as_changes), sealed().size());
    EXPECT_FALSE(as_changes);
    EXPECT_EQ(kept(keeper), sealed());
  }
}

// Changes that do not fit the base, lie outside the snapshot, are not well
// formed or do not add up to the announced digest are refused, and the
// copy kept before stays; a peer other than the owner may send none.
TEST_F(SnapshotTransferTest, BadOrForeignChangesAreRefusedAndTheKeptCopyStays) {
  add_files(20, "f");
  replicate();
  const core::Bytes before = kept(keeper);
  const std::string base = core::blake3_hex(before);
  const uint64_t size = before.size();
  auto ranges = [](std::initializer_list<std::pair<uint64_t, std::string>> rs) {
    core::Bytes raw;
    for (const auto& [offset, text] : rs) p2p::append_delta_range(raw, offset, core::as_bytes(text));
    return core::base64url_encode(raw);
  };
  core::Bytes changed = before;
  changed[10] ^= 1;
  const std::string good_digest = core::blake3_hex(changed);
  auto delta = [&](uint64_t seq, bool last, std::string data, std::string base_digest = {}, uint64_t total = 0,
                   std::string digest = {}) {
    return core::P2pMessage{msg::StoreManifestDelta{owner.peer_id, base_digest.empty() ? base : base_digest, 9,
                                                    1700000000, total ? total : size,
                                                    digest.empty() ? good_digest : digest, seq, last,
                                                    std::move(data)}};
  };
  const std::string flipped(1, static_cast<char>(changed[10]));
  struct Case {
    const char* name;
    std::vector<core::P2pMessage> messages;
    std::string refusal;  // of the last message
  };
  const Case cases[] = {
      {"another base", {delta(0, true, "", std::string(64, 'e'))}, std::string(p2p::kManifestBaseMismatch)},
      {"continues nothing", {delta(1, true, ranges({{10, flipped}}))}, "Manifest part out of order"},
      {"past the end", {delta(0, false, ""), delta(1, true, ranges({{size - 1, "ab"}}))},
       "Manifest part out of range"},
      {"not ranges", {delta(0, false, ""), delta(1, true, core::base64url_encode(core::Bytes{1, 2, 3}))},
       "Invalid manifest part"},
      {"too large", {delta(0, true, "", {}, uint64_t{1} << 31)},
       "Manifest snapshot too large: 2147483648 bytes (max 1073741824)"},
      {"a byte that does not add up", {delta(0, false, ""), delta(1, true, ranges({{11, "x"}}))},
       "Manifest snapshot does not match its digest"},
      {"grown past what it announced", {delta(0, false, "", {}, size + 5), delta(1, true, ranges({{10, flipped}}), {}, size + 5)},
       "Manifest snapshot does not match its digest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<core::P2pMessage> last;
    for (const auto& m : c.messages) {
      auto reply = run(p2p::exchange_direct(owner.state->network.get(), keeper.addr, m, 1s));
      ASSERT_TRUE(reply.ok()) << reply.failure;
      last = *reply.value;
    }
    auto* e = std::get_if<msg::Error>(&*last);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->message, c.refusal);
    EXPECT_EQ(kept(keeper), before);
  }

  // Another listed peer naming the owner may not touch its copy.
  auto& other = add_node("192.0.2.3", std::string(64, 'c'));
  lists(keeper, other);
  auto reply = run(p2p::exchange_direct(other.state->network.get(), keeper.addr, delta(0, true, ""), 1s));
  ASSERT_TRUE(reply.ok());
  auto* e = std::get_if<msg::Error>(&*reply.value);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->message, "Unauthorized");
  EXPECT_EQ(kept(keeper), before);

  // The owner's own well-formed change lands.
  for (const auto& m : {delta(0, false, ""), delta(1, true, ranges({{10, flipped}}))}) {
    auto ok = run(p2p::exchange_direct(owner.state->network.get(), keeper.addr, m, 1s));
    ASSERT_TRUE(ok.ok());
    EXPECT_TRUE(std::holds_alternative<msg::Ack>(*ok.value));
  }
  EXPECT_EQ(kept(keeper), changed);
}

// The copy a first message of changes makes takes room in the contributed
// space as the parts of a whole snapshot do: a keeper without room refuses
// it with the same answer, keeps its copy, and the owner's status says why.
TEST_F(SnapshotTransferTest, ChangesTakeRoomAsPartsDo) {
  add_files(20, "f");
  replicate();
  const core::Bytes before = kept(keeper);
  keeper.quota->set_contributed_bytes(0);
  keeper.state->hosted_space().forget();
  const core::P2pMessage first{msg::StoreManifestDelta{owner.peer_id, core::blake3_hex(before), 9, 1700000000,
                                                       before.size(), std::string(64, 'd'), 0, false, ""}};
  auto reply = run(p2p::exchange_direct(owner.state->network.get(), keeper.addr, first, 1s));
  ASSERT_TRUE(reply.ok()) << reply.failure;
  auto* e = std::get_if<msg::Error>(&*reply.value);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->message.starts_with("No space: ")) << e->message;
  EXPECT_FALSE(std::filesystem::exists(keeper.store().manifest_snapshot_path(owner.peer_id).string() + ".incoming"));

  add_files(1, "late");
  replicate();
  EXPECT_TRUE(logs_.has("[manifest] push to " + keeper.addr + " failed: No space: ")) << logs_.text();
  EXPECT_EQ(kept(keeper), before);
  const auto misses = owner.state->replication().failures(owner.state->peers().list());
  ASSERT_EQ(misses.size(), 1u);
  EXPECT_TRUE(misses[0].second.starts_with("No space: ")) << misses[0].second;
}

// Sent again after a restore, a manifest not changed since says how old its
// contents are, not when it was sent; the status says the same. A change
// made after the restore is new.
TEST_F(SnapshotTransferTest, ARestoredManifestSentAgainKeepsTheAgeOfItsContents) {
  add_files(10, "f");
  replicate();
  const core::Bytes first = kept(keeper);
  const int64_t taken = taken_at(first);
  EXPECT_EQ(owner.state->replication().state().last_reached_at, taken);
  clock_.advance(std::chrono::minutes(26));
  recover_manifest(owner, first, session_key);
  replicate();
  ASSERT_NE(kept(keeper), first) << logs_.text();
  EXPECT_EQ(taken_at(kept(keeper)), taken);
  EXPECT_EQ(owner.state->replication().state().last_reached_at, taken);

  add_files(1, "new");
  replicate();
  EXPECT_EQ(taken_at(kept(keeper)), clock_.unix_now());
  EXPECT_EQ(owner.state->replication().state().last_reached_at, clock_.unix_now());
}

// Changes above the bound go to a peer at most once per turn; the peer
// keeps its copy meanwhile, nothing counts as failed, and once the turn has
// passed they go.
TEST_F(SnapshotTransferTest, LargeChangesWaitForTheirTurn) {
  auto deps = maintenance_deps(owner.state);
  deps.maintenance_state.set_large_changes({1, std::chrono::hours(1)});
  const std::string pushed = "[manifest] snapshot pushed to " + keeper.addr;
  add_files(10, "f");
  replicate();  // the whole: no turn needed
  add_files(1, "g");
  replicate();  // the first large changes
  EXPECT_EQ(logs_.count(pushed), 2u);
  EXPECT_EQ(kept(keeper), sealed());

  add_files(1, "h");
  replicate();
  replicate();
  EXPECT_EQ(logs_.count(pushed), 2u);
  EXPECT_NE(kept(keeper), sealed());
  EXPECT_FALSE(logs_.has("push to " + keeper.addr + " failed"));
  EXPECT_TRUE(owner.state->replication().state().pending);

  deps.maintenance_state.set_large_changes({1, std::chrono::seconds(0)});
  replicate();
  EXPECT_EQ(logs_.count(pushed), 3u);
  EXPECT_EQ(kept(keeper), sealed());
}

// A peer of an earlier build closes the connection on a message it does
// not know: it gets the whole snapshot in parts, and is not sent changes
// again.
TEST_F(SnapshotTransferTest, APeerOfAnEarlierBuildGetsTheWholeSnapshot) {
  std::string held_digest;
  uint64_t held_size = 0;
  auto older = p2p::testing::FakePeer::start(
      io_, *sim_.host("192.0.2.4"), "192.0.2.4:7474",
      [&](const core::P2pMessage& m) -> std::optional<core::P2pMessage> {
        if (std::holds_alternative<msg::StoreManifestDelta>(m)) return std::nullopt;
        if (auto* part = std::get_if<msg::StoreManifestPart>(&m)) {
          held_digest = part->digest;
          held_size = part->total_size;
          return msg::Ack{part->owner_peer_id};
        }
        if (held_digest.empty()) return msg::ManifestNotFound{owner.peer_id};
        return msg::ManifestPart{owner.peer_id, 1, 1, held_size, held_digest, held_size, ""};
      });
  owner.state->peers().add(older->addr(), 64);
  auto deltas = [&] {
    return std::count_if(older->received().begin(), older->received().end(), [](const core::P2pMessage& m) {
      return std::holds_alternative<msg::StoreManifestDelta>(m);
    });
  };
  bool as_changes = true;
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    add_files(1, "f" + std::to_string(run));
    replicate();
    EXPECT_GT(last_push_bytes(older->addr(), as_changes), 0u);
    EXPECT_FALSE(as_changes);
    EXPECT_EQ(held_digest, core::blake3_hex(sealed()));
    EXPECT_EQ(deltas(), run == 0 ? 0 : 1);  // tried once, after the first whole
  }
  EXPECT_TRUE(last_push_bytes(keeper.addr, as_changes) > 0 && as_changes);
}

}  // namespace
}  // namespace morvane::daemon::maintenance
