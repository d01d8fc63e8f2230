/*
 * Pins the limits and exact texts of the peer message checks, mostly by testing the last accepted
 * value beside the first refused one. Requests are built in place and passed straight to the
 * checks, with a fixed number as the current time, so nothing depends on a clock or a network. The
 * reply readers are fed the right answer, a refusal and an unrelated message in turn. Since the
 * failure texts are compared literally, rewording one in the code breaks a test here.
 */
#include "core/protocol/checks.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "core/protocol/codec.h"

namespace morvane::core {
namespace {

TEST(PeerChecks, PeerIdFormat) {
  EXPECT_FALSE(is_valid_peer_id(std::string(15, 'a')));
  EXPECT_TRUE(is_valid_peer_id(std::string(16, 'a')));
  EXPECT_TRUE(is_valid_peer_id(std::string(128, 'F')));
  EXPECT_FALSE(is_valid_peer_id(std::string(129, 'f')));
  EXPECT_TRUE(is_valid_peer_id("0123456789abcdefABCDEF"));
  // Sixteen characters, so the length is fine and only the final 'g' causes the refusal.
  EXPECT_FALSE(is_valid_peer_id("0123456789abcdeg"));
  EXPECT_FALSE(is_valid_peer_id(""));
  EXPECT_TRUE(is_hex_text(""));
  EXPECT_FALSE(is_hex_text("0x"));
}

TEST(PeerChecks, NodeIds) {
  // 64 digits in both letter cases; the first pair gives byte 0 and the last pair byte 31.
  const std::string id = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
  const auto parsed = parse_node_id(id);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)[0], 0x00);
  EXPECT_EQ((*parsed)[31], 0xff);
  // The three refusals are 63 digits, 66 digits, and the right length with one character that is
  // not hex.
  EXPECT_FALSE(parse_node_id(id.substr(1)));
  EXPECT_FALSE(parse_node_id(id + "00"));
  EXPECT_FALSE(parse_node_id(std::string(63, 'a') + "g"));
}

TEST(PeerChecks, RequestRefusals) {
  // These checks return an optional refusal, so EXPECT_FALSE means the request was accepted.
  EXPECT_FALSE(check_store_shard({"f", "", {}}));
  EXPECT_FALSE(check_store_shard({"f", std::string(16, 'A'), {}}));
  EXPECT_EQ(check_store_shard({"f", std::string(15, 'a'), {}}), kInvalidSenderPeerId);
  EXPECT_EQ(check_store_shard({"f", std::string(16, 'z'), {}}), kInvalidSenderPeerId);
  EXPECT_EQ(check_prune_shards({"", {}}), kInvalidOwnerPeerId);
  EXPECT_FALSE(check_prune_shards({std::string(64, 'a'), {}}));
  EXPECT_EQ(check_add_peer({1023, "0123456789abcdef", 0}), kInvalidP2pPort);
  // Port and id are both bad here; the port text shows which check comes first. With port 1024 the
  // same id gets its own refusal.
  EXPECT_EQ(check_add_peer({1023, "bad", 0}), kInvalidP2pPort);
  EXPECT_EQ(check_add_peer({1024, "bad", 0}), kInvalidPeerIdFormat);
  EXPECT_FALSE(check_add_peer({1024, "0123456789abcdef", 0}));
  EXPECT_EQ(recorded_threshold_days(0), 180u);
  EXPECT_EQ(recorded_threshold_days(7), 7u);
  EXPECT_EQ(announced_address("192.0.2.7", 9000), "192.0.2.7:9000");
  EXPECT_EQ(value_too_large_text(4097), "Value too large: 4097 bytes (max 4096)");
  EXPECT_EQ(cannot_reach_text("192.0.2.1:7474"), "Cannot reach 192.0.2.1:7474");
}

TEST(PeerChecks, RequestsAndAnswers) {
  size_t requests = 0, guarded = 0;
  for (size_t tag = 0; tag < kP2pVariantCount; ++tag) {
    // The tag is known only at run time but emplace needs a constant index, so the fold compares
    // the tag with each index and emplaces just the matching one. The comma with 0 gives both
    // branches of the conditional the type int.
    P2pMessage m;
    // Default-construct the alternative at this tag.
    [&]<size_t... Is>(std::index_sequence<Is...>) {
      ((tag == Is ? (m.emplace<Is>(), 0) : 0), ...);
    }(std::make_index_sequence<kP2pVariantCount>{});
    requests += is_p2p_request(m);
    guarded += needs_storage_peer(m);
    // A guarded type missing from the request list would be treated as an answer, so the storage
    // list must stay within the request list.
    if (needs_storage_peer(m)) {
      EXPECT_TRUE(is_p2p_request(m));
    }
  }
  // The totals match the type lists in the two functions, so adding or removing an entry there
  // means updating these numbers. A new variant left out of both lists does not change them.
  EXPECT_EQ(requests, 21u);
  EXPECT_EQ(guarded, 10u);
  EXPECT_FALSE(is_p2p_request(p2p::Ack{}));
  EXPECT_FALSE(is_p2p_request(p2p::FindNodeResponse{}));
  EXPECT_TRUE(is_p2p_request(p2p::Challenge{}));
}

// Key and announcement are separate arguments so that a test can make them disagree.
p2p::PutValue put(const std::string& key, const NodeAnnouncement& a, uint64_t ttl) {
  return {key, serialize_node_announcement(a), ttl};
}

TEST(PeerChecks, PutValue) {
  const int64_t now = 1700000000;
  const std::string key(64, 'a');
  const NodeAnnouncement a{key, {"192.0.2.1:7474"}, {}, now};

  auto accepted = check_put_value(put(key, a, 600), now);
  // Stops the test here on failure, since the next lines dereference the accepted value.
  ASSERT_TRUE(accepted.ok());
  EXPECT_EQ(accepted->announcement, a);
  EXPECT_EQ(accepted->ttl_secs, 600u);
  EXPECT_EQ(check_put_value(put(key, a, UINT64_MAX), now)->ttl_secs, 1200u);

  // Yields the failure text, which is empty when the value was accepted; the comparisons with ""
  // below rely on that.
  auto refused = [&](const p2p::PutValue& m) { return check_put_value(m, now).failure; };
  // The shortened key also differs from the announcement's peer_id, yet the format text is
  // expected because the key's form is checked first.
  EXPECT_EQ(refused(put(key.substr(1), a, 600)), kInvalidDhtKeyFormat);
  EXPECT_EQ(refused(put(std::string(63, 'a') + "x", a, 600)), kInvalidDhtKeyFormat);
  // 4097 spaces are not an announcement either; getting the size text shows that the limit is
  // applied before parsing.
  EXPECT_EQ(refused({key, Bytes(4097, ' '), 600}), "Value too large: 4097 bytes (max 4096)");
  EXPECT_EQ(refused({key, Bytes{}, 600}), kInvalidNodeAnnouncement);
  EXPECT_EQ(refused({key, Bytes{'{', '}'}, 600}), kInvalidNodeAnnouncement);
  EXPECT_EQ(refused(put(key, {std::string(64, 'b'), {}, {}, now}, 600)), kAnnouncementKeyMismatch);
  EXPECT_EQ(refused(put(key, {key, {}, {}, now - 1201}, 600)), kAnnouncementTimestampOutOfRange);
  EXPECT_EQ(refused(put(key, {key, {}, {}, now + 1201}, 600)), kAnnouncementTimestampOutOfRange);
  // Subtracting INT64_MIN from `now` does not fit in 64 bits, so this case depends on the 128-bit
  // difference.
  EXPECT_EQ(refused(put(key, {key, {}, {}, INT64_MIN}, 600)), kAnnouncementTimestampOutOfRange);
  EXPECT_EQ(refused(put(key, {key, {}, {}, now - 1200}, 600)), "");
  // An uppercase key passes; the announcement must then carry the same text.
  const std::string upper(64, 'A');
  EXPECT_EQ(refused(put(upper, {upper, {}, {}, now}, 600)), "");
  EXPECT_EQ(refused(put(upper, a, 600)), kAnnouncementKeyMismatch);

  // The window runs from the stamp itself to 1200 seconds later. One second before the stamp is
  // already outside, although check_put_value would accept such a value.
  EXPECT_TRUE(announcement_usable(a, now + 1200));
  EXPECT_FALSE(announcement_usable(a, now + 1201));
  EXPECT_FALSE(announcement_usable(a, now - 1));
}

// A reader must succeed only on its own answer type. An Error's text is passed on by most readers,
// while a valid message of the wrong type yields the reader's fixed text.
TEST(PeerChecks, SenderReadsAnswers) {
  EXPECT_TRUE(read_store_shard_reply(p2p::Ack{"anything"}).ok());
  EXPECT_EQ(read_store_shard_reply(p2p::Error{"disk full"}).failure, "disk full");
  EXPECT_EQ(read_store_shard_reply(p2p::Pong{}).failure, "Unexpected response");
  EXPECT_EQ(read_delete_shard_reply(p2p::PruneAck{}).failure, "Unexpected response to DeleteShard");
  EXPECT_EQ(read_store_manifest_reply(p2p::PruneAck{}).failure, "Unexpected response to StoreManifest");
  EXPECT_EQ(read_add_peer_reply(p2p::Error{"Peer list full"}).failure, "Peer list full");
  EXPECT_EQ(read_add_peer_reply(p2p::PruneAck{}).failure, "Unexpected response to AddPeer");
  EXPECT_EQ(read_remove_peer_reply(p2p::PruneAck{}).failure, "Unexpected response to RemovePeer");

  // The reply names another fragment than the one asked for and its bytes are still returned,
  // which fixes that the reader does not compare ids.
  EXPECT_EQ(read_get_shard_reply(p2p::ShardData{"other", Bytes{1, 2}}, "f").value, Bytes({1, 2}));
  EXPECT_EQ(read_get_shard_reply(p2p::ShardNotFound{"f"}, "f").failure, "Shard not found: f");
  EXPECT_EQ(read_get_shard_reply(p2p::Error{"Unauthorized"}, "f").failure, "Unauthorized");
  EXPECT_EQ(read_get_shard_reply(p2p::Ack{}, "f").failure, "Unexpected response");

  EXPECT_EQ(read_prune_reply(p2p::PruneAck{2}).value, 2u);
  EXPECT_EQ(read_prune_reply(p2p::Ack{}).failure, "Unexpected response to PruneShards");
  // A refused membership is read as the value false, not as a failure.
  EXPECT_EQ(read_membership_reply(p2p::MembershipResult{false}).value, false);
  EXPECT_EQ(read_membership_reply(p2p::Ack{}).failure, "Unexpected response to MembershipCheck");
  EXPECT_EQ(read_ping_reply(p2p::Pong{"p", 1, 2}).value->threshold_days, 2u);
  EXPECT_EQ(read_ping_reply(p2p::Ack{}).failure, "Unexpected response to Ping");
  EXPECT_EQ(read_get_value_reply(p2p::ValueFound{"k", Bytes{1}}).value, std::optional<Bytes>(Bytes{1}));
  // A missing value is a success whose inner optional is empty, so both levels are checked.
  EXPECT_TRUE(read_get_value_reply(p2p::ValueNotFound{"k"}).ok());
  EXPECT_FALSE(read_get_value_reply(p2p::ValueNotFound{"k"}).value->has_value());
  EXPECT_EQ(read_get_value_reply(p2p::Ack{}).failure, "Unexpected response to GetValue");

  EXPECT_TRUE(read_relay_reply(p2p::RelayAccepted{}).ok());
  EXPECT_EQ(read_relay_reply(p2p::RelayRejected{"Relay at capacity"}).failure, "Relay at capacity");
  // The handshake readers do not pass on an Error's message: "x" is lost and the fixed text is
  // reported.
  EXPECT_EQ(read_relay_reply(p2p::Error{"x"}).failure, "Unexpected relay response");
  EXPECT_TRUE(read_circuit_connect_reply(p2p::CircuitAccepted{}).ok());
  EXPECT_EQ(read_circuit_connect_reply(p2p::CircuitRejected{"no"}).failure, "no");
  EXPECT_EQ(read_circuit_connect_reply(p2p::Ack{}).failure, "Unexpected response to CircuitConnect");
  EXPECT_TRUE(read_circuit_register_reply(p2p::CircuitRegistered{}).ok());
  EXPECT_EQ(read_circuit_register_reply(p2p::Ack{}).failure, "unexpected response to CircuitRegister");
  EXPECT_EQ(read_circuit_wait_message(p2p::CircuitConnected{"from"}).value, "from");
  EXPECT_EQ(read_circuit_wait_message(p2p::CircuitRejected{"gone"}).failure, "gone");
  EXPECT_EQ(read_circuit_wait_message(p2p::Ack{}).failure, "unexpected message while waiting for circuit");
}

// A peer's page of held shards is taken only when it cannot mislead the
// asker: its owner, its size, ids made of fragment-id characters, strictly
// ascending past the asked id (so the next page always moves on).
TEST(PeerChecks, HeldShardsPagesFromAHostilePeer) {
  const std::string owner(64, 'a');
  std::vector<std::string> full(kHeldShardsPage, "");
  // Padding to eight hex digits makes text order follow number order, for example "00000009_0"
  // before "0000000a_0", so the page is ascending as the reader demands.
  for (size_t i = 0; i < full.size(); ++i) full[i] = fmt::format("{:08x}_0", i);
  struct Case {
    const char* name;
    P2pMessage reply;
    std::string after;
    std::string failure;  // empty: taken
  };
  // Each refused page breaks one rule and is otherwise well formed. The id added for "too many"
  // sorts after the generated ones, so only the count is wrong, and 16385 in the text puts the
  // limit at 16384. The 201-character id is one past the longest allowed. The "ab_0" page is
  // refused only because the asker had already reached that id.
  const std::vector<Case> cases{
      {"a whole last page", p2p::HeldShards{owner, {"ab_0", "ab_1"}, true}, "", ""},
      {"a full page with more", p2p::HeldShards{owner, full, false}, "", ""},
      {"nothing held", p2p::HeldShards{owner, {}, true}, "", ""},
      {"another owner", p2p::HeldShards{std::string(64, 'b'), {"ab_0"}, true}, "", "HeldShards for another owner"},
      {"too many", p2p::HeldShards{owner, [&] { auto v = full; v.push_back("ffffffff_9"); return v; }(), true}, "",
       "HeldShards page of 16385 ids"},
      {"a path", p2p::HeldShards{owner, {"../x"}, true}, "", "HeldShards names an invalid fragment id"},
      {"an empty id", p2p::HeldShards{owner, {""}, true}, "", "HeldShards names an invalid fragment id"},
      {"too long", p2p::HeldShards{owner, {std::string(201, 'a')}, true}, "", "HeldShards names an invalid fragment id"},
      {"repeated", p2p::HeldShards{owner, {"ab_0", "ab_0"}, true}, "", "HeldShards ids out of order"},
      {"not past the asked id", p2p::HeldShards{owner, {"ab_0"}, true}, "ab_0", "HeldShards ids out of order"},
      {"empty yet more to come", p2p::HeldShards{owner, {}, false}, "ab_0", "HeldShards page empty but not complete"},
      {"a refusal", p2p::Error{"Unauthorized"}, "", "Unauthorized"},
      {"another answer", p2p::Ack{}, "", "Unexpected response to ListHeldShards"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reader consumes its argument and the table is const, so each case hands over a copy.
    P2pMessage reply = c.reply;
    const auto read = read_held_shards_reply(std::move(reply), owner, c.after);
    EXPECT_EQ(read.ok() ? std::string() : read.failure, c.failure);
  }
}

}  // namespace
}  // namespace morvane::core
