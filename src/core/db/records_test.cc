#include "core/db/records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/db/manifest.h"

namespace morvane::core {
namespace {

using nlohmann::ordered_json;

template <class T>
std::string dump(const T& v) {
  return ordered_json(v).dump();
}

TEST(Records, WrittenCompactInDeclarationOrder) {
  EXPECT_EQ(dump(FileEntry{"docs/a.txt", 12, 3, -5, false}),
            R"({"virtual_path":"docs/a.txt","size":12,"chunks_count":3,"upload_date":-5,"is_dir":false})");
  EXPECT_EQ(dump(CheckReport{1, 1, 10, 10, 100.0, {{"a", 10, true, 2, 2}}}),
            R"({"total_files":1,"recoverable_files":1,"total_bytes":10,"recoverable_bytes":10,)"
            R"("sync_pct":100.0,"files":[{"virtual_path":"a","size_bytes":10,"recoverable":true,)"
            R"("healthy_chunks":2,"total_chunks":2}]})");
  EXPECT_EQ(dump(PeerRemoveImpact{"192.0.2.1:7474", 5, {{"f", 9, 5, 9, 10, false}}, 1}),
            R"({"peer_addr":"192.0.2.1:7474","total_shards":5,"affected_files":[)"
            R"({"virtual_path":"f","size_bytes":9,"shards_on_peer":5,"surviving_shards":9,)"
            R"("data_shards_needed":10,"recoverable":false}],"files_at_risk":1})");
  EXPECT_EQ(dump(QuotaInfo{3, 1, 2}), R"({"contributed_bytes":3,"used_bytes":1,"available_bytes":2})");
  EXPECT_EQ(dump(CheckReport{}), R"({"total_files":0,"recoverable_files":0,"total_bytes":0,)"
                                 R"("recoverable_bytes":0,"sync_pct":100.0,"files":[]})");
  EXPECT_EQ(dump(FileEntry{"big", UINT64_MAX, 0, INT64_MIN, true}),
            R"({"virtual_path":"big","size":18446744073709551615,"chunks_count":0,)"
            R"("upload_date":-9223372036854775808,"is_dir":true})");
}

TEST(Records, NonFiniteSyncPercentIsNull) {
  for (double v : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    CheckReport r;
    r.sync_pct = v;
    EXPECT_TRUE(ordered_json(r)["sync_pct"].is_null());
    EXPECT_TRUE(std::isnan(parse_record<CheckReport>(ordered_json(r).dump()).sync_pct));
  }
}

TEST(Records, RoundTrip) {
  const PeerRemoveImpact impact{"h:1", 7, {{"a", 1, 2, 3, 4, false}, {"b", 5, 5, 5, 5, true}}, 1};
  EXPECT_EQ(parse_record<PeerRemoveImpact>(dump(impact)), impact);
  const CheckReport report{2, 1, 30, 10, 33.5, {{"a", 10, true, 1, 1}, {"b", 20, false, 0, 3}}};
  EXPECT_EQ(parse_record<CheckReport>(dump(report)), report);
  const std::vector<FileEntry> list{{"a", 1, 1, 1, false}, {"d", 0, 0, 2, true}};
  EXPECT_EQ(parse_record<std::vector<FileEntry>>(ordered_json(list).dump()), list);
  // Members that name no field are skipped, and order does not matter on input.
  EXPECT_EQ(parse_record<QuotaInfo>(
                R"({"extra":[1],"available_bytes":2,"used_bytes":1,"contributed_bytes":3})"),
            (QuotaInfo{3, 1, 2}));
  // The client may read with plain json as well.
  EXPECT_EQ(nlohmann::json::parse(dump(impact)).get<PeerRemoveImpact>(), impact);
}

TEST(Records, MalformedInputIsASerdeError) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"virtual_path":"a","size":1,"chunks_count":1,"upload_date":1})", "missing field `is_dir`"},
      {R"({"virtual_path":"a","size":-1,"chunks_count":1,"upload_date":1,"is_dir":true})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"virtual_path":"a","size":1.5,"chunks_count":1,"upload_date":1,"is_dir":true})",
       "invalid type: number, expected u64"},
      {R"({"virtual_path":null,"size":1,"chunks_count":1,"upload_date":1,"is_dir":true})",
       "invalid type: null, expected a string"},
      {R"({"virtual_path":"a","size":1,"chunks_count":1,"upload_date":9223372036854775808,"is_dir":true})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"virtual_path":"a","size":1,"chunks_count":1,"upload_date":1,"is_dir":1})",
       "invalid type: number, expected a boolean"},
      {R"([1,2])", "invalid type: array, expected struct FileEntry"},
  };
  for (const auto& c : cases) {
    try {
      parse_record<FileEntry>(c.text);
      ADD_FAILURE() << c.text;
    } catch (const ManifestError& e) {
      EXPECT_EQ(e.kind(), ManifestError::Kind::Serde);
      EXPECT_EQ(std::string(e.what()), std::string("Serialization error: ") + c.message) << c.text;
    }
  }
  EXPECT_THROW(parse_record<FileEntry>("{not json"), ManifestError);
  EXPECT_THROW(parse_record<std::vector<FileEntry>>(R"({"a":1})"), ManifestError);
}

}  // namespace
}  // namespace morvane::core
