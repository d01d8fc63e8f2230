// quota show and quota resize against a fake daemon; the size parser.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/commands/command_test_fixture.h"
#include "cli/helpers.h"
#include "cli/quota_size.h"
#include "core/api/quota_limits.h"
#include "core/error.h"

namespace morvane::cli {
namespace {

using testing::FakeDaemon;
using testing::t;

constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kMax = UINT64_MAX;
constexpr uint64_t kMaxQuota = core::api::kMaxQuotaBytes;

// A bare number counts in GiB, and units are powers of 1024 in either case, with an optional "i"
// or "iB". A leading sign makes the size relative to cur, 8 GiB here: "+4G" gives 12 GiB, "-2g"
// gives 6 GiB, and "-20G" stops at 0 instead of wrapping round. "++5" is read as plus 5.
TEST(ParseSize, Table) {
  const uint64_t cur = 8 * kGiB;
  const std::pair<const char*, uint64_t> cases[] = {
      {"12", 12 * kGiB},          {"+4G", 12 * kGiB},       {"-2g", 6 * kGiB},
      {"-20G", 0},                {"512M", 512ull << 20},    {"1.5T", 3ull << 39},
      {"2GiB", 2 * kGiB},         {"2gib", 2 * kGiB},        {"2Gi", 2 * kGiB},
      {"  10  ", 10 * kGiB},      {"10 ", 10 * kGiB},        {"+0", cur},
      {"-0", cur},                {"10", 10 * kGiB},         {"+5", 13 * kGiB},
      {"-1", 7 * kGiB},           {".5", kGiB / 2},          {"5.", 5 * kGiB},
      {"1k", 1024},               {"1P", 1ull << 50},        {"0.0000000001K", 0},
      {"+-0", cur},               {"++5", cur + 5 * kGiB},
      {"8589934591", 8589934591 * kGiB},  // the largest whole GiB a node records
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_size(text, cur), want) << text;
  // The limit itself is allowed: 1024 bytes below it, "+1K" lands exactly on it.
  EXPECT_EQ(parse_size("+1K", kMaxQuota - 1024), kMaxQuota);  // up to the top
  EXPECT_EQ(parse_size("-1K", 100), 0u);         // never below zero
  EXPECT_EQ(parse_size("+1", 0), kGiB);
}

// Said in the owner's language, as every other answer of the client.
TEST(ParseSize, Errors) {
  // The parser reports the unit in upper case, so "10gb" is refused as "GB". "1e3" is read as the
  // number 1 with the unit "E3", which means exponents are not understood. A message about the
  // number quotes the whole text, while one about the unit quotes the unit alone.
  const std::pair<const char*, std::string> cases[] = {
      {"", "Empty size: give a size such as 50G, 500M or +10G"},
      {"   ", "Empty size: give a size such as 50G, 500M or +10G"},
      {"5GB", "Unknown unit: \"GB\". Use K, M, G, T or P."},
      {"10gb", "Unknown unit: \"GB\". Use K, M, G, T or P."},
      {"1e3", "Unknown unit: \"E3\". Use K, M, G, T or P."},
      {"5 kib x", "Invalid number: \"5 kib x\" (give a size such as 50G, 500M or +10G)"},
      {"10 G", "Invalid number: \"10 G\" (give a size such as 50G, 500M or +10G)"},
      {"G", "Invalid number: \"G\" (give a size such as 50G, 500M or +10G)"},
      {"+", "Invalid number: \"+\" (give a size such as 50G, 500M or +10G)"},
      {".", "Invalid number: \".\" (give a size such as 50G, 500M or +10G)"},
      {"1.2.3", "Invalid number: \"1.2.3\" (give a size such as 50G, 500M or +10G)"},
      {"1,5G", "Invalid number: \"1,5G\" (give a size such as 50G, 500M or +10G)"},
      {"+++5", "Invalid number: \"+++5\" (give a size such as 50G, 500M or +10G)"},
      {"5€", "Invalid number: \"5€\" (give a size such as 50G, 500M or +10G)"},
      {"+-5", "The size cannot be negative"},
      {"--5", "The size cannot be negative"},
      {"inf", "Invalid number: \"inf\" (give a size such as 50G, 500M or +10G)"},
      {"5Q", "Unknown unit: \"Q\". Use K, M, G, T or P."},
      {"5KIBB", "Unknown unit: \"KIBB\". Use K, M, G, T or P."},
  };
  for (const auto& [text, message] : cases) {
    try {
      parse_size(text, kGiB);
      // An accepted size throws nothing, so without this line the case would pass unnoticed.
      // ADD_FAILURE does not end the test, and the remaining cases still run.
      ADD_FAILURE() << "accepted: " << text;
    } catch (const core::Error& e) {
      EXPECT_EQ(std::string(e.what()), message) << text;
    }
  }
}

// A size the node cannot record is refused, never held at the top or
// wrapped into another quota than the one asked for.
TEST(ParseSize, TooLargeIsRefused) {
  // The limit is one byte short of 2^63, which two decimals cannot show: it prints as 2^23 TB.
  const std::string top = format_quota_size(kMaxQuota);
  EXPECT_EQ(top, "8388608.00 TB");
  // The second value is the current size and matters to the signed cases alone. "8192P" is 2^13
  // times 2^50, so 2^63 bytes and one too many. "+1K" from 1023 bytes below the limit passes it by
  // a single byte, where the table above starts one byte lower and is accepted.
  const std::pair<const char*, uint64_t> cases[] = {
      {"99999999999999999999", kGiB},    // the owner's case: GiB by default
      {"99999999999999999999999", kGiB}, {"17179869184", kGiB},  // 2^64 bytes
      {"8589934592", kGiB},              // 2^63 bytes: one past the top
      {"8192P", kGiB},                   {" +1 ", kMaxQuota},
      {"+8589934592", 0},                {"+1K", kMaxQuota - 1023},
  };
  for (const auto& [text, current] : cases) {
    try {
      parse_size(text, current);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const core::Error& e) {
      // The message quotes the text without its outer spaces, so " +1 " is reported as "+1".
      EXPECT_EQ(std::string(e.what()),
                t("quota_size_too_large", {std::string(trim_whitespace(text)), top}))
          << text;
    }
  }
}

// KB and MB take one decimal, GB and TB two. The unit is chosen from the exact byte count before
// rounding, so one byte less than 1 TB stays in GB and prints as "1024.00 GB".
TEST(FormatQuotaSize, Table) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 B"},           {1536, "1.5 KB"},          {1ull << 20, "1.0 MB"},
      {1ull << 30, "1.00 GB"}, {(1ull << 40) - 1, "1024.00 GB"}, {1ull << 40, "1.00 TB"},
      {3ull << 39, "1.50 TB"}, {kMax, "16777216.00 TB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_quota_size(bytes), text) << bytes;
}

// `used`: bytes hosted for other nodes; `own`: the owner's own shards here.
std::string quota_json(uint64_t contributed, uint64_t used, uint64_t available, uint64_t own = 0) {
  // Literal braces are doubled because fmt reads single ones as placeholders.
  return fmt::format(R"({{"contributed_bytes":{},"used_bytes":{},"available_bytes":{},"own_bytes":{}}})",
                     contributed, used, available, own);
}

// Adds to the fake daemon the two things the resize tests share: a count of the posts and the text
// printed ahead of any decision.
class Quota : public testing::DaemonCommandTest {
 protected:
  // Counts the posts of the whole test so far, not those of the last run.
  size_t resizes() { return daemon_.requests_to("POST", "/quota/resize").size(); }
  // Follows the order of output in resize_quota. The current and wanted sizes come with their
  // unit, as "10.00 GB", while used and own are bare numbers of GiB, as "1.00".
  std::string preview(const std::string& current, const std::string& wanted, const std::string& used,
                      const std::string& own = "0.00") {
    const std::string rule = repeat_text("\u2550", 60);
    return "\n" + rule + "\n" + t("quota_resize_title") + "\n" + rule + "\n" +
           t("quota_current_gb", {current}) + "\n" + t("quota_new_gb", {wanted}) + "\n" +
           t("quota_used_gb", {used}) + "\n" + t("quota_own_gb", {own}) + "\n";
  }
};

TEST_F(Quota, ShowDrawsTheBar) {
  // The third value is the number of filled cells out of 40. 30 of 40 GiB is 0.75 and fills 30;
  // 1000 of 1536 bytes is about 0.651, so 26.04 is cut to 26; 5 of 1 GiB would need 200 and is
  // held at 40.
  const std::tuple<uint64_t, uint64_t, size_t, std::string> cases[] = {
      {0, 0, 0, "0 B / 0 B used \u2014 0 B available"},
      {40 * kGiB, 30 * kGiB, 30, "30.00 GB / 40.00 GB used \u2014 10.00 GB available"},
      {1536, 1000, 26, "1000 B / 1.5 KB used \u2014 536 B available"},
      {kGiB, 5 * kGiB, 40, "5.00 GB / 1.00 GB used \u2014 0 B available"},  // overfull
  };
  for (const auto& [contributed, used, filled, tail] : cases) {
    // The available bytes stop at 0 for the overfull case, since the unsigned subtraction would
    // wrap. The 2048 bytes of own data must leave the bar unchanged.
    daemon_.route_json("GET", "/quota",
                       quota_json(contributed, used, contributed > used ? contributed - used : 0, 2048));
    const auto r = run({"quota", "show"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The owner's own data on this disk on a line of its own, outside the bar.
    EXPECT_EQ(r.out, "[" + repeat_text("\u2588", filled) + repeat_text("\u2591", 40 - filled) + "] " + tail + "\n" +
                         t("quota_own", {"2.0 KB"}) + "\n");
  }
}

// The body leaves out own_bytes, which then reads as 0. The staging line comes last, and the bar
// test above shows that it is absent when the answer names no staged files.
TEST_F(Quota, ShowSaysWhatWaitsInStaging) {
  daemon_.route_json("GET", "/quota",
                     R"({"contributed_bytes":0,"used_bytes":0,"available_bytes":0,)"
                     R"("staging_files":2,"staging_bytes":1536})");
  const auto r = run({"quota", "show"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[" + repeat_text("\u2591", 40) + "] 0 B / 0 B used \u2014 0 B available\n" +
                       t("quota_own", {"0 B"}) + "\n" + t("status_staging", {"2", "1.5 KB"}) + "\n");
}

TEST_F(Quota, ShowFailures) {
  daemon_.route("GET", "/quota", FakeDaemon::Reply{401, "text/plain", ""});
  EXPECT_EQ(run({"quota", "show"}).err, unauthorized(t("api_error", {"401 Unauthorized"})));
  // The status is fine here, but available_bytes is missing, and unlike own_bytes it is required.
  daemon_.route_json("GET", "/quota", R"({"contributed_bytes":1,"used_bytes":2})");
  EXPECT_TRUE(run({"quota", "show"}).err.starts_with(error_with_causes(t("ctx_parsing_quota"))));
  EXPECT_TRUE(run_down({"quota", "show"}).err.starts_with(not_responding(t("ctx_querying_quota"))));
}

TEST_F(Quota, ResizeUnchangedSendsNothing) {
  daemon_.route_json("GET", "/quota", quota_json(10 * kGiB, kGiB, 9 * kGiB, 3 * kGiB));
  // Four spellings of the current size: 10240 times 2^20 bytes is the same 10 GiB, and a signed
  // zero moves nothing. The count after the loop covers all four runs.
  for (const char* size : {"10", "+0", "-0", "10240M"}) {
    const auto r = run({"quota", "resize", size});
    EXPECT_EQ(r.status, 0) << size;
    EXPECT_EQ(r.out, preview("10.00 GB", "10.00 GB", "1.00", "3.00") + t("quota_no_change", {"10.00 GB"}) + "\n");
  }
  EXPECT_EQ(resizes(), 0u);
}

// The owner's own data on this disk is shown beside the quota and is no
// part of it: a resize below it, down to 0, goes on (asked for, as any
// reduction, unless forced).
TEST_F(Quota, ResizeBelowTheOwnersDataGoesOn) {
  daemon_.route_json("GET", "/quota", quota_json(4 * kGiB, 0, 4 * kGiB, 3 * kGiB));
  daemon_.route_json("POST", "/quota/resize",
                     R"({"new_contributed_bytes":0,"peer_shards_evicted_bytes":0,"own_shards_removed_from_peers":0})");
  // A resize to 0 with 3 GiB of the owner's data present is an ordinary reduction: it asks, and
  // "yes" lets it through.
  auto r = run({"quota", "resize", "0"}, "yes\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("Cannot resize"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(t("quota_confirm_prompt")), std::string::npos) << r.out;
  // 3 GiB is 3145728K, so this size falls just below the owner's 3 GiB. The flag skips the
  // question.
  r = run({"quota", "resize", "-f", "3145727.999K"});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto sent = daemon_.requests_to("POST", "/quota/resize");
  // An assertion rather than an expectation, because sent[0] is read next and must exist.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, R"({"bytes":0})");
}

// What is hosted for other nodes stands in no resize's way: the daemon
// evicts it down to the new size.
TEST_F(Quota, ResizeBelowTheHostedBytesGoesOn) {
  // 3 GiB are hosted and 2 GiB wanted, so the daemon's answer speaks of 1 GiB evicted. No shards
  // were removed from peers, and the expected output has no line for them.
  daemon_.route_json("GET", "/quota", quota_json(10 * kGiB, 3 * kGiB, 7 * kGiB, kGiB));
  daemon_.route_json("POST", "/quota/resize",
                     R"({"new_contributed_bytes":2147483648,"peer_shards_evicted_bytes":1073741824,"own_shards_removed_from_peers":0})");
  const auto r = run({"quota", "resize", "-f", "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, preview("10.00 GB", "2.00 GB", "3.00", "1.00") + t("quota_resized", {"\u2713", "2.00 GB"}) +
                       "\n" + t("quota_evicted_local", {"1.00 GB"}) + "\n" + repeat_text("\u2550", 60) + "\n");
  EXPECT_EQ(resizes(), 1u);
}

TEST_F(Quota, ReductionAsksUnlessForced) {
  daemon_.route_json("GET", "/quota", quota_json(10 * kGiB, kGiB, 9 * kGiB));
  daemon_.route_json("POST", "/quota/resize",
                     R"({"new_contributed_bytes":6442450944,"peer_shards_evicted_bytes":1536,"own_shards_removed_from_peers":7})");
  // The prompt ends without a newline, so whatever is printed next, "cancelled" or the result,
  // follows on the same line.
  const std::string warning = t("quota_reduction_warning", {"\u26a0"}) + "\n" + t("quota_evict_peers") +
                              "\n" + t("quota_remove_own_shards") + "\n" + t("quota_peers_repair") +
                              "\n" + t("quota_confirm_prompt");
  // Only a lower-case "yes" agrees. A capital letter, the end of input and "no" all cancel, and
  // the count after the loop shows that none of them posted.
  for (const char* answer : {"Yes\n", "", "no\n"}) {
    const auto r = run({"quota", "resize", "6"}, answer);
    EXPECT_EQ(r.status, 1);  // nothing was done, and a script can tell
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, preview("10.00 GB", "6.00 GB", "1.00") + warning + t("cancelled") + "\n");
  }
  EXPECT_EQ(resizes(), 0u);

  const std::string done = t("quota_resized", {"\u2713", "6.00 GB"}) + "\n" +
                           t("quota_evicted_local", {"1.5 KB"}) + "\n" +
                           t("quota_own_removed", {"7"}) + "\n" + repeat_text("\u2550", 60) + "\n";
  // Spaces around the answer are ignored.
  auto r = run({"quota", "resize", "6"}, " yes\n");
  EXPECT_EQ(r.out, preview("10.00 GB", "6.00 GB", "1.00") + warning + done);
  // "-4G" from 10 GiB is the same 6 GiB, so both runs must post alike. It is taken as a size
  // although it begins with a dash, and -f drops the warning along with the question.
  r = run({"quota", "resize", "-f", "-4G"});
  EXPECT_EQ(r.out, preview("10.00 GB", "6.00 GB", "1.00") + done);
  const auto posts = daemon_.requests_to("POST", "/quota/resize");
  ASSERT_EQ(posts.size(), 2u);
  // The body carries the final size in bytes even when the size was typed as a difference.
  for (const auto& p : posts) {
    EXPECT_EQ(p.body, R"({"bytes":6442450944})");
    EXPECT_EQ(p.headers.at("content-type"), "application/json");
  }
}

// No answer is supplied on standard input, and the expected output has neither warning nor prompt.
// 2T is 2 times 2^40, or 2199023255552 bytes.
TEST_F(Quota, IncreaseGoesStraightOn) {
  daemon_.route_json("GET", "/quota", quota_json(kGiB, 0, kGiB));
  daemon_.route_json("POST", "/quota/resize",
                     R"({"new_contributed_bytes":2199023255552,"peer_shards_evicted_bytes":0,"own_shards_removed_from_peers":0})");
  const auto r = run({"quota", "resize", "2T"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, preview("1.00 GB", "2.00 TB", "0.00") + t("quota_resized", {"\u2713", "2.00 TB"}) +
                       "\n" + repeat_text("\u2550", 60) + "\n");
  EXPECT_EQ(daemon_.requests_to("POST", "/quota/resize").at(0).body, R"({"bytes":2199023255552})");
}

TEST_F(Quota, ResizeFailures) {
  // No status test on the quota read: a refusal shows as a body that is no quota.
  daemon_.route("GET", "/quota", FakeDaemon::Reply{500, "text/plain", "db locked"});
  auto r = run({"quota", "resize", "5"});
  EXPECT_TRUE(r.err.starts_with(error_with_causes(t("ctx_parsing_quota")))) << r.err;

  daemon_.route_json("GET", "/quota", quota_json(kGiB, 0, kGiB));
  // A size that does not fit is refused before anything is shown or sent.
  r = run({"quota", "resize", "99999999999999999999", "-f"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The message ends with the largest size allowed, so the owner learns what would fit.
  EXPECT_EQ(r.err, error_only(t("quota_size_too_large", {"99999999999999999999", "8388608.00 TB"})));
  EXPECT_TRUE(daemon_.requests_to("POST", "/quota/resize").empty());
  r = run({"quota", "resize", "5GB"});
  EXPECT_EQ(r.err, error_only("Unknown unit: \"GB\". Use K, M, G, T or P."));
  // With the daemon down, the request error comes before the size error.
  r = run_down({"quota", "resize", "5GB"});
  EXPECT_TRUE(r.err.starts_with(not_responding(t("ctx_querying_quota")))) << r.err;

  // The daemon's own words are passed on as the reason for a refusal.
  daemon_.route("POST", "/quota/resize", FakeDaemon::Reply{422, "text/plain", "Impossible : trop petit"});
  r = run({"quota", "resize", "5"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, error_only(t("quota_resize_failed", {"Impossible : trop petit"})));
  // A success status with fields missing is still an error. It names the resize answer, because
  // the post itself went through.
  daemon_.route_json("POST", "/quota/resize", R"({"new_contributed_bytes":5})");
  r = run({"quota", "resize", "5"});
  EXPECT_TRUE(r.err.starts_with(error_with_causes(t("ctx_parsing_resize")))) << r.err;
  // The connection is now closed on every request. The quota read comes first, so the error speaks
  // of that read and not of the resize.
  daemon_.set_mode(FakeDaemon::Mode::Close);
  r = run({"quota", "resize", "5"});
  EXPECT_TRUE(r.err.starts_with(not_responding(t("ctx_querying_quota")))) << r.err;
}

}  // namespace
}  // namespace morvane::cli
