/*
 * Pins the wire format of the API records: the exact JSON text written, the kinds of value each
 * reader refuses, and the wording of the errors. Expected texts are compared whole where possible,
 * so a renamed, reordered or dropped member fails here. Responses go through from_json or
 * parse_json_value, request bodies through read_json_record, and query strings through read_query
 * and build_query. Each failure arrives as a RecordError, whose kind separates malformed text from
 * well-formed JSON of the wrong shape.
 */
#include "core/api/records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/api/query.h"

namespace morvane::core::api {
namespace {

// The fields left unset show their defaults in the expected text: absent optionals appear as null
// and empty lists as [], so no member is left out of the output.
TEST(ApiRecords, NodeStatusMembersInOrder) {
  NodeStatus s;
  s.version = "0.1.0 (build 256)";
  s.peer_id = "p";
  s.peers_count = 2;
  // This needs more than 32 bits: cut to 32 it would come out as 2147483648.
  s.quota_total = 10737418240ull;
  s.mountpoint = "/mnt/morvane";
  // The largest 32-bit unsigned value; passing through a signed 32-bit integer would turn it into
  // -1.
  s.argon2_iterations = 4294967295u;
  EXPECT_EQ(to_json_text(s),
            R"j({"version":"0.1.0 (build 256)","peer_id":"p","peers_count":2,"quota_used":0,)j"
            R"j("quota_total":10737418240,"uptime_secs":0,"mountpoint":"/mnt/morvane","mounted":false,)j"
            R"j("argon2_salt_hex":"","argon2_memory_kb":65536,"argon2_iterations":4294967295,)j"
            R"j("argon2_parallelism":4,"passphrase_verifier_hex":"","wrapped_data_key_hex":"",)j"
            R"j("session_key_loaded":null,"staging_files":0,"staging_bytes":0,"staging_blocked":null,)j" R"j("session_key_until_stored":null,"quota_own":0,"p2p_addr":"","api_addr":"",)j"
            R"j("instance_id":"","manifest":null,"cache_bytes":0,"cache_limit_bytes":0,"disk_bytes":0,)j"
            R"j("manifest_misses":[],"pending_removals":0,"pending_removal_bytes":0,)j"
            R"j("disk_free_bytes":null,"disk_size_bytes":null,"newer_copies":[],"set_aside_dir":""})j");
  EXPECT_EQ(from_json<NodeStatus>(nlohmann::json::parse(to_json_text(s))).argon2_iterations, 4294967295u);
  // Each peer the manifest's copy missed, with its answer, reads back.
  s.manifest_misses = {{"192.0.2.7:7474", "No space"}};
  EXPECT_EQ(from_json<NodeStatus>(nlohmann::json::parse(to_json_text(s))).manifest_misses, s.manifest_misses);
  s.newer_copies = {{"192.0.2.8:7474", 12, 1700000000}};
  EXPECT_EQ(from_json<NodeStatus>(nlohmann::json::parse(to_json_text(s))).newer_copies, s.newer_copies);
}

TEST(ApiRecords, PeerInfoNullsAndNumberKinds) {
  // Initialised by position, so this line also depends on member order. NaN has no JSON form and
  // must come out as null, just like the empty last_sync.
  PeerInfo p{"id", "h:7474", std::nan(""), -5, 1, 2, 0, 3, std::nullopt, 180};
  EXPECT_EQ(to_json_text(p),
            R"({"peer_id":"id","addr":"h:7474","reliability_score":null,"last_seen":-5,"contributed_bytes":1,)"
            R"("used_bytes":2,"shard_count":0,"hosted_shard_count":3,"last_sync":null,"threshold_days":180})");
  // A whole-number double has to keep its ".0", so that the member still reads as floating point
  // in the text.
  p.reliability_score = 100.0;
  p.last_sync = 1700000000;
  // Taken before the score becomes infinite below, so the read-back at the end parses a finite
  // score and a set last_sync.
  std::string text = to_json_text(p);
  EXPECT_NE(text.find(R"("reliability_score":100.0,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("last_sync":1700000000,)"), std::string::npos) << text;
  p.reliability_score = std::numeric_limits<double>::infinity();
  EXPECT_NE(to_json_text(p).find(R"("reliability_score":null)"), std::string::npos);

  auto back = parse_json_value<std::vector<PeerInfo>>("[" + text + "]");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].last_sync, 1700000000);
  EXPECT_EQ(back[0].reliability_score, 100.0);
}

TEST(ApiRecords, SmallRecords) {
  // One QuotaInfo serves the quota database and the API.
  static_assert(std::is_same_v<QuotaInfo, core::QuotaInfo>);
  // The numbers are deliberately inconsistent, 11 used of 10 contributed, and are still written as
  // given.
  EXPECT_EQ(to_json_text(QuotaInfo{10, 11, 0, 4}),
            R"({"contributed_bytes":10,"used_bytes":11,"available_bytes":0,"own_bytes":4})");
  // Inside the raw literal the backslash is a real character, so the expected text holds the JSON
  // escape for the quote in the hostname.
  EXPECT_EQ(to_json_text(DiscoveredPeer{"192.0.2.1:7474", "pid", "nas\"1"}),
            R"({"addr":"192.0.2.1:7474","peer_id":"pid","hostname":"nas\"1"})");
  EXPECT_EQ(to_json_text(ResizeResponse{1, 2, 3}),
            R"({"new_contributed_bytes":1,"peer_shards_evicted_bytes":2,"own_shards_removed_from_peers":3})");
  EXPECT_EQ(to_json_text(std::vector<std::string>{"a_0", "b_1"}), R"(["a_0","b_1"])");
  EXPECT_EQ(to_json_text(StatusReply{"ok"}), R"({"status":"ok"})");
}

TEST(ApiRecords, ResponseReaderRefusesWrongKinds) {
  // An incomplete object is refused rather than having its missing members filled with zeros.
  EXPECT_THROW(from_json<QuotaInfo>(nlohmann::json::parse(R"({"contributed_bytes":1,"used_bytes":2})")),
               RecordError);
  EXPECT_THROW(from_json<QuotaInfo>(nlohmann::json::parse(
                   R"({"contributed_bytes":-1,"used_bytes":2,"available_bytes":0})")),
               RecordError);
  try {
    parse_json_value<QuotaInfo>("{");
    FAIL();
  } catch (const RecordError& e) {
    EXPECT_EQ(e.kind(), RecordError::Kind::Syntax);
  }
}

// One request body with the error it must give.
struct BodyCase {
  std::string text;
  bool syntax;  // else data error
  // Compared whole with what() for data errors; syntax errors leave it empty because only their
  // kind is tested.
  std::string description;
};

TEST(ApiRecords, StrictBodyErrors) {
  // A number counts as an integer by how it is written and whether it fits: 1e9 is whole but has
  // an exponent, and 18446744073709551616 is 2^64, one past the u64 maximum, so both are reported
  // as floating point. Field names are case-sensitive, which makes "Bytes" an unknown key and
  // leaves `bytes` missing.
  std::vector<BodyCase> cases = {
      {R"({"bytes":-1})", false, "invalid value: integer `-1`, expected u64"},
      {R"({"bytes":1.5})", false, "invalid type: floating point `1.5`, expected u64"},
      {R"({"bytes":1e9})", false, "invalid type: floating point `1e9`, expected u64"},
      {R"({"bytes":18446744073709551616})", false, "invalid type: floating point `18446744073709551616`, expected u64"},
      {R"({"bytes":null})", false, "invalid type: null, expected u64"},
      {R"({"bytes":true})", false, "invalid type: boolean `true`, expected u64"},
      {R"({"bytes":{}})", false, "invalid type: map, expected u64"},
      {R"({"bytes":[1]})", false, "invalid type: sequence, expected u64"},
      {R"({"bytes":1,"bytes":2})", false, "duplicate field `bytes`"},
      {R"({"Bytes":1})", false, "missing field `bytes`"},
      {R"("x")", false, "invalid type: string \"x\", expected struct ResizeQuotaRequest"},
      {R"({"bytes":1,"bytes":2)", true, ""},  // not well-formed wins over the duplicate
      {R"({"bytes":1} {})", true, ""},
      {"", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      read_json_record<ResizeQuotaRequest>(c.text);
      // Records the failure without leaving the test, so the remaining bodies still run.
      ADD_FAILURE() << "accepted";
    } catch (const RecordError& e) {
      EXPECT_EQ(e.kind(), c.syntax ? RecordError::Kind::Syntax : RecordError::Kind::Data);
      if (!c.syntax) {
        EXPECT_EQ(std::string(e.what()), c.description);
      }
    }
  }
}

TEST(ApiRecords, StrictBodiesAccepted) {
  // 2^64 - 1, the largest value accepted; one more is refused in StrictBodyErrors.
  EXPECT_EQ(read_json_record<ResizeQuotaRequest>(R"({"bytes":18446744073709551615})").bytes,
            18446744073709551615ull);
  // Whitespace around the object is fine, while a second value after it is a syntax error.
  EXPECT_EQ(read_json_record<ResizeQuotaRequest>(" {\"bytes\":0}\n ").bytes, 0u);
  auto p = read_json_record<PatchChunkRequest>(
      R"({"local_path":"/tmp/morvane_\u00e9\n","junk":{"a":[null,{"b":1}]},"chunk_index":7,"virtual_path":"d/f"})");
  EXPECT_EQ(p.virtual_path, "d/f");
  EXPECT_EQ(p.chunk_index, 7u);
  EXPECT_EQ(p.local_path, "/tmp/morvane_\xc3\xa9\n");
  // An absent verifier_hex reads as empty, but an explicit null is a wrong type and is refused
  // below.
  auto k = read_json_record<SetSessionKeyBody>(R"({"key_hex":"ab"})");
  EXPECT_EQ(k.key_hex, "ab");
  EXPECT_EQ(k.verifier_hex, "");
  EXPECT_THROW(read_json_record<SetSessionKeyBody>(R"({"key_hex":"ab","verifier_hex":null})"), RecordError);
  // Junk keys may repeat; only the record's own fields may not.
  EXPECT_NO_THROW(read_json_record<AddPeerRequest>(R"({"x":1,"x":2,"addr":"a"})"));
  // Request bodies round-trip through the writer the client uses.
  RenameFileRequest r{"a", "b"};
  EXPECT_EQ(read_json_record<RenameFileRequest>(to_json_text(r)).new_path, "b");
}

TEST(ApiQueries, Decoding) {
  // "+" becomes a space and %2F a slash; the empty piece between the two ampersands and the bare
  // "z" are ignored.
  auto pull = read_query<PullQuery>("virtual_path=a+b%2Fc&dest_path=%2Ftmp%2Fmorvane_x&&z");
  EXPECT_EQ(pull.virtual_path, "a b/c");
  EXPECT_EQ(pull.dest_path, "/tmp/morvane_x");
  // An absent parameter and an empty one must stay distinguishable.
  EXPECT_FALSE(read_query<DirQuery>("").dir.has_value());
  EXPECT_EQ(read_query<DirQuery>("dir=").dir, std::optional<std::string>(""));
  EXPECT_EQ(read_query<PathQuery>("path=%zz%4").path, "%zz%4");  // invalid escapes stay

  struct Bad {
    std::string query;
    std::string description;
  };
  // %FF decodes to a byte that cannot occur in UTF-8, so the check has to follow percent-decoding.
  std::vector<Bad> bad = {
      {"virtual_path=v&dest_path=a&dest_path=b", "duplicate field `dest_path`"},
      {"virtual_path=v", "missing field `dest_path`"},
      {"dest_path=d", "missing field `virtual_path`"},
      {"virtual_path=%FF&dest_path=d", "invalid UTF-8 in field `virtual_path`"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.query);
    try {
      read_query<PullQuery>(b.query);
      ADD_FAILURE() << "accepted";
    } catch (const RecordError& e) {
      EXPECT_EQ(std::string(e.what()), b.description);
    }
  }
  // The builder writes a space as %20, not "+", and escapes é as its two UTF-8 bytes.
  EXPECT_EQ(build_query({{"path", "a b/é"}}), "path=a%20b%2F%C3%A9");
  // Unescaped, the "+" would read back as a space and the "&" would end the value early.
  EXPECT_EQ(read_query<PathQuery>(build_query({{"path", "a+b &c"}})).path, "a+b &c");
}

}  // namespace
}  // namespace morvane::core::api
