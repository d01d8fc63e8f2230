/*
 * Pins the JSON form of the records: the exact text written, what is accepted on reading, and the
 * errors for input that does not fit. Records go out through to_json_text and come back through
 * parse_json_value; a few checks use the document forms to_json and from_json directly. The
 * expected texts are literals, so a change in a field's name, place or default shows up here.
 */
#include "core/db/records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/api/json_record.h"

namespace morvane::core {
namespace {

using api::parse_json_value;
using api::RecordError;
using api::to_json_text;

// The comparison is of whole strings, so spacing and member order count as much as values. The
// records are filled by position: a field inserted in the middle of a struct shifts the values
// after it.
TEST(Records, WrittenCompactInDeclarationOrder) {
  EXPECT_EQ(to_json_text(FileEntry{"docs/a.txt", 12, 3, -5, false}),
            R"({"virtual_path":"docs/a.txt","size":12,"chunks_count":3,"upload_date":-5,"is_dir":false})");
  // The braces stop after `files`, so the later members keep their defaults and are written all
  // the same: an empty reason as "", an unset manifest as null, empty lists as [].
  EXPECT_EQ(to_json_text(CheckReport{1, 1, 10, 10, 100.0, {{"a", 10, true, 2, 2}}}),
            R"({"total_files":1,"recoverable_files":1,"total_bytes":10,"recoverable_bytes":10,)"
            R"("sync_pct":100.0,"files":[{"virtual_path":"a","size_bytes":10,"recoverable":true,)"
            R"("healthy_chunks":2,"total_chunks":2,"reason":""}],"machine_loss_files":0,"peer_machines":0,)"
            R"("machines_needed":0,"placing_again_files":0,"unrecoverable":[],"manifest":null,"lost_files":[],)"
            R"("lost_files_hold_removals":false})");
  // 9 surviving shards against 10 needed, hence not recoverable and one file at risk. The test
  // supplies these figures itself; writing only copies them.
  EXPECT_EQ(to_json_text(PeerRemoveImpact{"192.0.2.1:7474", 5, {{"f", 9, 5, 9, 10, false}}, 1}),
            R"({"peer_addr":"192.0.2.1:7474","total_shards":5,"affected_files":[)"
            R"({"virtual_path":"f","size_bytes":9,"shards_on_peer":5,"surviving_shards":9,)"
            R"("data_shards_needed":10,"recoverable":false}],"files_at_risk":1})");
  EXPECT_EQ(to_json_text(QuotaInfo{3, 1, 2}),
            R"({"contributed_bytes":3,"used_bytes":1,"available_bytes":2,"own_bytes":0})");
  // Here sync_pct shows the struct's own default, 100.0, not a computed share of zero files.
  EXPECT_EQ(to_json_text(CheckReport{}), R"({"total_files":0,"recoverable_files":0,"total_bytes":0,)"
                                         R"("recoverable_bytes":0,"sync_pct":100.0,"files":[],)"
                                         R"("machine_loss_files":0,"peer_machines":0,"machines_needed":0,)"
                                         R"("placing_again_files":0,"unrecoverable":[],"manifest":null,"lost_files":[],)"
                                         R"("lost_files_hold_removals":false})");
  // The ends of both integer ranges. A detour through double, exact only up to 2^53, would change
  // the digits, and a signed detour would turn the size into -1.
  EXPECT_EQ(to_json_text(FileEntry{"big", UINT64_MAX, 0, INT64_MIN, true}),
            R"({"virtual_path":"big","size":18446744073709551615,"chunks_count":0,)"
            R"("upload_date":-9223372036854775808,"is_dir":true})");
  // A listing is an array of entries in the order given.
  EXPECT_EQ(to_json_text(std::vector<FileEntry>{{"a", 1, 1, 1, false}, {"d", 0, 0, 2, true}}),
            R"([{"virtual_path":"a","size":1,"chunks_count":1,"upload_date":1,"is_dir":false},)"
            R"({"virtual_path":"d","size":0,"chunks_count":0,"upload_date":2,"is_dir":true}])");
  // An empty listing is an empty array, not null.
  EXPECT_EQ(to_json_text(std::vector<FileEntry>{}), "[]");
}

TEST(Records, NonFiniteSyncPercentIsNull) {
  for (double v : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    CheckReport r;
    r.sync_pct = v;
    EXPECT_TRUE(api::to_json(r)["sync_pct"].is_null());
    // Both infinities come back as NaN too, as null does not tell them apart. isnan is needed
    // because NaN equals nothing, itself included; comparing whole reports would fail here.
    EXPECT_TRUE(std::isnan(parse_json_value<CheckReport>(to_json_text(r)).sync_pct));
  }
  // Integers are numbers too.
  EXPECT_EQ(parse_json_value<CheckReport>(
                R"({"total_files":0,"recoverable_files":0,"total_bytes":0,"recoverable_bytes":0,)"
                R"("sync_pct":100,"files":[]})")
                .sync_pct,
            100.0);
}

TEST(Records, RoundTrip) {
  // One file that cannot be recovered and one that can, so both values of the flag make the trip
  // inside a nested list.
  const PeerRemoveImpact impact{"h:1", 7, {{"a", 1, 2, 3, 4, false}, {"b", 5, 5, 5, 5, true}}, 1};
  EXPECT_EQ(parse_json_value<PeerRemoveImpact>(to_json_text(impact)), impact);
  // File "a" leaves its reason empty and "b" gives one, covering both forms. 33.5 is exact in
  // binary, so plain equality can be used on the report.
  CheckReport report{2, 1, 30, 10, 33.5, {{"a", 10, true, 1, 1}, {"b", 20, false, 0, 3, "queued"}}};
  report.unrecoverable = {{"queued", 1}};
  // Sets five members; unsent, queued and held stay at their defaults and must come back equal as
  // well.
  report.manifest = ManifestReach{1700000000, 1, 2, true, 2};
  EXPECT_EQ(parse_json_value<CheckReport>(to_json_text(report)), report);
  const std::vector<FileEntry> list{{"a", 1, 1, 1, false}, {"d", 0, 0, 2, true}};
  EXPECT_EQ(parse_json_value<std::vector<FileEntry>>(to_json_text(list)), list);
  // Members that name no field are skipped, and order does not matter on
  // input; an older daemon's answer without own_bytes reads as 0.
  EXPECT_EQ(parse_json_value<QuotaInfo>(
                R"({"extra":[1],"available_bytes":2,"used_bytes":1,"contributed_bytes":3})"),
            (QuotaInfo{3, 1, 2}));
  // The client may read from a document it parsed itself.
  EXPECT_EQ(api::from_json<PeerRemoveImpact>(nlohmann::json::parse(to_json_text(impact))), impact);
}

TEST(Records, MalformedInputIsADataError) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Each object below has exactly one thing wrong, so the message can only come from that. The
  // large upload_date is one above the greatest int64_t, and the last case is no object at all.
  const Case cases[] = {
      {R"({"virtual_path":"a","size":1,"chunks_count":1,"upload_date":1})", "missing field `is_dir`"},
      {R"({"virtual_path":"a","size":-1,"chunks_count":1,"upload_date":1,"is_dir":true})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"virtual_path":"a","size":1.5,"chunks_count":1,"upload_date":1,"is_dir":true})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"virtual_path":null,"size":1,"chunks_count":1,"upload_date":1,"is_dir":true})",
       "invalid type: null, expected a string"},
      {R"({"virtual_path":"a","size":1,"chunks_count":1,"upload_date":9223372036854775808,"is_dir":true})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"virtual_path":"a","size":1,"chunks_count":1,"upload_date":1,"is_dir":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"([1,2])", "invalid type: sequence, expected struct FileEntry"},
  };
  for (const auto& c : cases) {
    try {
      parse_json_value<FileEntry>(c.text);
      // Reached only if parsing did not throw; without it, accepted bad input would pass
      // unnoticed. The failure is not fatal, so the remaining cases still run.
      ADD_FAILURE() << c.text;
    } catch (const RecordError& e) {
      // Data means the text was valid JSON that does not fit the record; the broken text further
      // down must give Syntax instead.
      EXPECT_EQ(e.kind(), RecordError::Kind::Data);
      // Made a std::string so that the characters are compared, not two pointers.
      EXPECT_EQ(std::string(e.what()), c.message) << c.text;
    }
  }
  try {
    parse_json_value<FileEntry>("{not json");
    ADD_FAILURE();
  } catch (const RecordError& e) {
    EXPECT_EQ(e.kind(), RecordError::Kind::Syntax);
  }
  // A valid object where a list is wanted is refused, not read as a list of one.
  EXPECT_THROW(parse_json_value<std::vector<FileEntry>>(R"({"a":1})"), RecordError);
}

// Only the type of the exception is checked here, not its message. In the first text the null
// sync_pct is allowed, so the throw comes from the size_bytes of -1 inside `files`.
TEST(Records, NestedRecordErrors) {
  // A bad element of a nested list fails the whole record.
  EXPECT_THROW(parse_json_value<CheckReport>(
                   R"({"total_files":1,"recoverable_files":1,"total_bytes":1,"recoverable_bytes":1,)"
                   R"("sync_pct":null,"files":[{"virtual_path":"a","size_bytes":-1,"recoverable":true,)"
                   R"("healthy_chunks":1,"total_chunks":1}]})"),
               RecordError);
  // An empty object does not pass for an empty list.
  EXPECT_THROW(parse_json_value<PeerRemoveImpact>(
                   R"({"peer_addr":"h","total_shards":0,"affected_files":{},"files_at_risk":0})"),
               RecordError);
  // A number in quotes is still a string: "100" is refused where a bare 100 is accepted.
  EXPECT_THROW(parse_json_value<CheckReport>(
                   R"({"total_files":0,"recoverable_files":0,"total_bytes":0,"recoverable_bytes":0,)"
                   R"("sync_pct":"100","files":[]})"),
               RecordError);
}

}  // namespace
}  // namespace morvane::core
