// peers list, add, remove and scan against a fake daemon.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>

#include "cli/app.h"
#include "cli/commands/command_test_fixture.h"
#include "cli/commands/commands.h"
#include "cli/helpers.h"
#include "cli/term_style.h"

namespace morvane::cli {
namespace {

using testing::FakeDaemon;
using testing::t;

class Peers : public testing::DaemonCommandTest {};

// The newline that ends the text does not yield an extra empty line, so a table of three peers
// counts 5: header, rule and rows.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The second peer has no shard counts, which read as 0, a last_seen too far out for a date and a
// null last_sync. Its last_seen is not 0, so its score is still shown, while the third peer's
// 100.0 is not.
TEST_F(Peers, ListPrintsTheTableWithOnlineCheckAndDefaults) {
  // The first peer is the fake daemon itself (reachable); the second is a
  // name, which is never looked up and shows offline.
  daemon_.route_json("GET", "/peers", fmt::format(R"([
    {{"peer_id":"{}","addr":"{}","reliability_score":80.04,"last_seen":60,
      "contributed_bytes":1,"used_bytes":2,"shard_count":0,"hosted_shard_count":3,
      "last_sync":1709647620,"threshold_days":7}},
    {{"peer_id":"short","addr":"node.example:7474","reliability_score":50.0,
      "last_seen":-99999999999999999,"contributed_bytes":0,"used_bytes":0,"last_sync":null}},
    {{"peer_id":"never.example:7474","addr":"never.example:7474","reliability_score":100.0,
      "last_seen":0,"contributed_bytes":0,"used_bytes":0,"last_sync":null}}])",
                                                std::string(64, 'a'), daemon_.addr()));
  const auto r = run({"peers", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[0],
            "| STATUS    | PEER ID            | ADDRESS               | RELIABILITY | SHARDS | "
            "HOSTED | LAST SEEN        | LAST SYNC        |");
  EXPECT_EQ(lines[1], repeat_text("\u2500", 126));
  EXPECT_EQ(lines[2], fmt::format("| \u25cf online  | {} | {:<21} |       80.0% |      0 |      3 | "
                                  "1970-01-01 00:01 | 2024-03-05 14:07 |",
                                  std::string(18, 'a'), daemon_.addr()));
  EXPECT_EQ(lines[3],
            "| \u25cb offline | short              | node.example:7474     |       50.0% |      0 |"
            "      0 | \u2500                | \u2500                |");
  // A peer never reached (last seen 0) shows neither a score nor a time;
  // one known only by its address (restored from the manifest) no id.
  EXPECT_EQ(lines[4],
            "| \u25cb offline | \u2500                  | never.example:7474    |           \u2500 |      0 |"
            "      0 | \u2500                | \u2500                |");
  // Characters, not bytes, as the status signs and dashes take several bytes each. The widths
  // 9+18+21+11+6+6+16+16 make 103; seven separators of 3 and the two edges of 2 add 25.
  for (size_t i : {0u, 2u, 3u, 4u}) EXPECT_EQ(char_count(lines[i]), 128u) << lines[i];
}

// 80.0 and 80.04 print the same text but differ in colour, since the colour follows the exact
// score; 50.0 falls on the red side of its bound.
TEST_F(Peers, ListColoursFollowTheThresholds) {
  daemon_.route_json("GET", "/peers", R"([
    {"peer_id":"a","addr":"x:1","reliability_score":80.0,"last_seen":1,"contributed_bytes":0,"used_bytes":0,"shard_count":4},
    {"peer_id":"b","addr":"x:2","reliability_score":80.04,"last_seen":1,"contributed_bytes":0,"used_bytes":0},
    {"peer_id":"c","addr":"x:3","reliability_score":50.0,"last_seen":1,"contributed_bytes":0,"used_bytes":0}])");
  ScopedColours colours(true);
  // run_main is called directly here and writes to two string streams with colours switched on, so
  // the escape codes are in the text.
  std::ostringstream out, err;
  ASSERT_EQ(run_main(morvane::testing::real_env(), {"morvane", "--api", daemon_.url(), "peers", "list"}, out, err), 0) << err.str();
  const auto lines = lines_of(out.str());
  ASSERT_EQ(lines.size(), 5u);
  // The padding lies inside the colour codes: 6 blanks and "80.0%" fill the 11 characters of the
  // RELIABILITY column.
  EXPECT_NE(lines[2].find("\x1b[33m      80.0%\x1b[0m"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("\x1b[32m      80.0%\x1b[0m"), std::string::npos) << lines[3];
  EXPECT_NE(lines[4].find("\x1b[31m      50.0%\x1b[0m"), std::string::npos) << lines[4];
  EXPECT_NE(lines[2].find("\x1b[36m     4\x1b[0m"), std::string::npos);  // shards: cyan
  EXPECT_NE(lines[2].find("\x1b[2m     0\x1b[0m"), std::string::npos);   // hosted 0: dimmed
  EXPECT_NE(lines[2].find("\x1b[31m\u25cb offline\x1b[0m"), std::string::npos);
}

TEST_F(Peers, ListFailures) {
  // No route is set yet, and the fake daemon answers an unknown path with 404.
  EXPECT_EQ(run({"peers", "list"}).err, error_only(t("api_error", {"404 Not Found"})));

  daemon_.route_json("GET", "/peers", "[]");
  auto r = run({"peers", "list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, t("peers_none") + "\n");

  // A missing required member, a wrong type, and no JSON at all.
  for (const char* body :
       {R"([{"peer_id":"a","addr":"x:1","reliability_score":1,"last_seen":0,"used_bytes":0}])",
        R"([{"peer_id":"a","addr":"x:1","reliability_score":"high","last_seen":0,"contributed_bytes":0,"used_bytes":0}])",
        R"({"peers":[]})", "<html>", ""}) {
    daemon_.route_json("GET", "/peers", body);
    r = run({"peers", "list"});
    EXPECT_EQ(r.status, 1) << body;
    // Parsing comes before the first output, so a bad reply leaves no half table.
    EXPECT_TRUE(r.out.empty());
    EXPECT_TRUE(r.err.starts_with(error_with_causes(t("ctx_parsing_peers")))) << r.err;
  }
  r = run_down({"peers", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with(not_responding(t("ctx_querying_peers")))) << r.err;
}

// Follows an address from the command line to the request body. A bare port number is taken as a
// host and gets the default port; an IPv6 address without brackets is sent as typed, since its
// last ':' cannot be told from one before a port.
TEST_F(Peers, AddPostsTheNormalisedAddress) {
  daemon_.route("POST", "/peers/add", FakeDaemon::Reply{200, "text/plain", "Peer added"});
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.10", "192.0.2.10:7474"}, {"7474", "7474:7474"}, {"::1", "::1"},
      {"[::1]", "[::1]:7474"},           {"host:9000", "host:9000"}, {"[2001:db8::1]:7000", "[2001:db8::1]:7000"},
      {"2001:db8::1", "2001:db8::1"},
  };
  for (const auto& [typed, sent] : cases) {
    const auto r = run({"peers", "add", typed});
    EXPECT_EQ(r.status, 0) << typed << r.err;
    EXPECT_EQ(r.out, t("peers_added", {sent}) + "\n");
    const auto reqs = daemon_.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().body, fmt::format(R"({{"addr":"{}"}})", sent));
    EXPECT_EQ(reqs.back().headers.at("content-type"), "application/json");
  }
}

// An address the daemon could only refuse in its own terms (a port that is
// no port, nothing at all) is refused here, saying what to type, and
// nothing is sent: with the default port appended, "10.1.1.1:abc" read as a
// host that cannot resolve.
TEST_F(Peers, AddressesThatNameNoPeerAreRefusedBeforeAsking) {
  // A '+' is allowed before a port, so "+70000" is refused for its value, not its sign; "host:" is
  // reported with an empty port, and 0 is below the range.
  const std::pair<std::string, std::string> cases[] = {
      {"10.1.1.1:abc", t("peers_addr_bad_port", {"10.1.1.1:abc", "abc"})},
      {"10.1.1.1:99999", t("peers_addr_bad_port", {"10.1.1.1:99999", "99999"})},
      {"10.1.1.1:-1", t("peers_addr_bad_port", {"10.1.1.1:-1", "-1"})},
      {"10.1.1.1:+70000", t("peers_addr_bad_port", {"10.1.1.1:+70000", "+70000"})},
      {"10.1.1.1:0", t("peers_addr_bad_port", {"10.1.1.1:0", "0"})},
      {"host:", t("peers_addr_bad_port", {"host:", ""})},
      {"[::1]:x", t("peers_addr_bad_port", {"[::1]:x", "x"})},
      {"", t("peers_addr_empty")},
      {"  ", t("peers_addr_empty")},
  };
  for (const auto& [typed, said] : cases) {
    for (const char* sub : {"add", "remove"}) {
      SCOPED_TRACE(std::string(sub) + " '" + typed + "'");
      const auto r = run({"peers", sub, typed});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, error_only(said));
    }
  }
  // Covers remove as well: not even the impact is asked for.
  EXPECT_TRUE(daemon_.requests().empty());
}

// An add passes the 400 on with the daemon's text, unlike a removal, which reads a 400 as "not a
// peer". An empty body leaves the status alone, without a colon.
TEST_F(Peers, AddFailures) {
  daemon_.route("POST", "/peers/add", FakeDaemon::Reply{400, "text/plain", "private address"});
  auto r = run({"peers", "add", "192.168.1.5"});
  EXPECT_EQ(r.status, 1);
  // The daemon's reason is shown with the status.
  EXPECT_EQ(r.err, error_only(t("peers_add_failed", {"400 Bad Request: private address"})));
  daemon_.route("POST", "/peers/add", FakeDaemon::Reply{400, "text/plain", ""});
  EXPECT_EQ(run({"peers", "add", "192.168.1.5"}).err, error_only(t("peers_add_failed", {"400 Bad Request"})));
  r = run_down({"peers", "add", "192.0.2.1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with(not_responding(t("ctx_adding_peer")))) << r.err;
}

// The reply of /peers/impact. files holds objects made by affected(), joined with commas, or
// nothing for an empty list. The two figures are not worked out from the list, so a test has to
// choose them. at_risk comes before files here but after it in the JSON.
std::string impact_json(uint64_t shards, uint64_t at_risk, const std::string& files) {
  return fmt::format(
      R"({{"peer_addr":"198.51.100.7:7474","total_shards":{},"affected_files":[{}],"files_at_risk":{}}})",
      shards, files, at_risk);
}

// One entry for impact_json, with 4 shards needed in each case. ok is sent as given and not worked
// out from surviving.
std::string affected(const std::string& path, int on_peer, int surviving, bool ok) {
  return fmt::format(
      R"({{"virtual_path":"{}","size_bytes":5,"shards_on_peer":{},"surviving_shards":{},"data_shards_needed":4,"recoverable":{}}})",
      path, on_peer, surviving, ok ? "true" : "false");
}

// Lets removals succeed unless a test sets another answer; the impact reply is left to each test.
class PeersRemove : public Peers {
 protected:
  void SetUp() override {
    daemon_.route("POST", "/peers/remove", FakeDaemon::Reply{200, "text/plain", "removed"});
  }
  size_t removals() { return daemon_.requests_to("POST", "/peers/remove").size(); }
};

// Compares the whole output. The lost file is second in the reply and first in the table. The path
// of 38 characters just fits; the one of 39 loses its q and one r and gets an ellipsis. The reply
// says 2 files at risk though one is marked lost, and the report shows that figure unchanged.
TEST_F(PeersRemove, ReportQuestionAndRemoval) {
  const std::string p38(38, 'p');
  const std::string p39 = "q" + std::string(38, 'r');
  daemon_.route_json("GET", "/peers/impact",
                     impact_json(5, 2,
                                 affected(p38, 3, 4, true) + "," + affected(p39, 2, 3, false)));
  // Blanks around the confirm word do not matter.
  const auto r = run({"peers", "remove", "198.51.100.7"}, "  yes \n");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string rule = repeat_text("\u2550", 70);
  const std::string thin = repeat_text("\u2500", 70);
  // The question ends without a newline, so the result line follows it directly in the captured
  // text.
  const std::string expected =
      "\n" + rule + "\n  Impact of removing peer: 198.51.100.7:7474\n" + rule +
      "\n  Hosted shards: 5\n  Affected files: 2\n  Files at risk: 2\n"
      "\n  FILE                                       SHARDS SURVIVORS       STATUS\n  " + thin +
      "\n  \u2026" + std::string(37, 'r') + "        2        3/4   \u2717 LOST\n"
      "  " + p38 + "        3        4/4   \u2713 recoverable\n" + rule +
      "\n\n\u26a0 WARNING: 2 file(s) will become UNRECOVERABLE after this removal.\n" +
      t("peers_confirm_remove", {"5"}) + t("peers_removed", {"198.51.100.7:7474", "5"}) + "\n";
  EXPECT_EQ(r.out, expected);
  const auto impact = daemon_.requests_to("GET", "/peers/impact");
  ASSERT_EQ(impact.size(), 1u);
  // The default port has been added and the ':' percent-encoded for the query; the body of the
  // removal below has it plain.
  EXPECT_EQ(impact[0].target, "/peers/impact?addr=198.51.100.7%3A7474");
  const auto removed = daemon_.requests_to("POST", "/peers/remove");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].body, R"({"addr":"198.51.100.7:7474"})");
}

// Thousands of affected files do not push the question off the screen: the
// ones that would be lost first, twenty rows in all, then a count of the rest.
TEST_F(PeersRemove, ALongImpactListIsCutAfterTheLostFiles) {
  std::string files;
  for (int i = 0; i < 30; ++i) {
    if (i > 0) files += ",";
    // Every tenth file keeps 3 of the 4 shards it needs and is lost; the others keep 5.
    files += affected(fmt::format("f{:02}", i), 1, i % 10 == 9 ? 3 : 5, /*ok=*/i % 10 != 9);  // 9, 19, 29 lost
  }
  daemon_.route_json("GET", "/peers/impact", impact_json(30, 3, files));
  const auto r = run({"peers", "remove", "198.51.100.7"}, "no\n");
  EXPECT_NE(r.out.find(t("cancelled")), std::string::npos) << r.out << r.err;
  std::vector<std::string> rows;
  for (size_t at = r.out.find("\n  f"); at != std::string::npos; at = r.out.find("\n  f", at + 1))
    rows.push_back(r.out.substr(at + 3, 3));
  ASSERT_EQ(rows.size(), 20u) << r.out;
  // The three lost files in the order of the reply, then the recoverable ones from the start.
  EXPECT_EQ((std::vector<std::string>(rows.begin(), rows.begin() + 5)),
            (std::vector<std::string>{"f09", "f19", "f29", "f00", "f01"}));
  // The 20 rows hold the 3 lost files and 17 others, so of the 10 left out none is lost.
  EXPECT_NE(r.out.find(t("peers_more_files", {"10", "0"}) + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(t("peers_confirm_remove", {"30"})), std::string::npos);
}

// The word has to match in case and in full; end of input and a very long line count as a no as
// well. The impact has 3 shards but no affected file, as the question depends on the shards. The
// count of removals at the end covers all five answers.
TEST_F(PeersRemove, OnlyTheConfirmWordRemoves) {
  daemon_.route_json("GET", "/peers/impact", impact_json(3, 0, ""));
  for (const std::string& answer :
       std::vector<std::string>{"Yes\n", "y\n", "", "no", std::string(100000, 'y') + "\n"}) {
    const auto r = run({"peers", "remove", "198.51.100.7"}, answer);
    EXPECT_EQ(r.status, 1);  // nothing was done, and a script can tell
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.ends_with(t("peers_confirm_remove", {"3"}) + t("cancelled") + "\n")) << r.out;
    // No files at risk: neither the report line nor the warning.
    EXPECT_EQ(r.out.find("WARNING"), std::string::npos);
    EXPECT_EQ(r.out.find("Files at risk"), std::string::npos);
    EXPECT_NE(r.out.find(t("peers_no_affected")), std::string::npos);  // still asked
  }
  EXPECT_EQ(removals(), 0u);
}

// Two ways past the question. With 0 shards it is left out by itself; with -f it is left out along
// with the warning, but the report with its line of files at risk stays.
TEST_F(PeersRemove, NoShardsOrForceRemoveWithoutAsking) {
  daemon_.route_json("GET", "/peers/impact", impact_json(0, 0, ""));
  auto r = run({"peers", "remove", "198.51.100.7:7000"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.ends_with(t("peers_silent_removed", {"198.51.100.7:7000"}) + "\n")) << r.out;
  EXPECT_EQ(r.out.find("Type"), std::string::npos);

  daemon_.route_json("GET", "/peers/impact", impact_json(4, 1, affected("a", 1, 1, false)));
  r = run({"peers", "remove", "-f", "198.51.100.7"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Files at risk: 1"), std::string::npos);
  EXPECT_EQ(r.out.find("WARNING"), std::string::npos);
  EXPECT_TRUE(r.out.ends_with(t("peers_removed", {"198.51.100.7:7474", "4"}) + "\n")) << r.out;
  EXPECT_EQ(removals(), 2u);
}

TEST_F(PeersRemove, Failures) {
  // The impact cannot be had: nothing is removed, also with --force.
  daemon_.route("GET", "/peers/impact", FakeDaemon::Reply{500, "text/plain", "db"});
  auto r = run({"peers", "remove", "-f", "198.51.100.7"});
  EXPECT_EQ(r.err, error_only(t("peers_impact_fetch_err", {"500 Internal Server Error"})));
  // A negative count and missing members make the reply unreadable. -f does not help: without an
  // impact there is no removal.
  daemon_.route_json("GET", "/peers/impact", R"({"peer_addr":"x","total_shards":-1})");
  r = run({"peers", "remove", "-f", "198.51.100.7"});
  EXPECT_TRUE(r.err.starts_with(error_with_causes(t("ctx_parsing_impact")))) << r.err;
  EXPECT_EQ(removals(), 0u);
  r = run_down({"peers", "remove", "x"});
  EXPECT_TRUE(r.err.starts_with(not_responding(t("ctx_peer_impact")))) << r.err;

  // A refused removal leaves the report and prints no result line.
  daemon_.route_json("GET", "/peers/impact", impact_json(0, 0, ""));
  daemon_.route("POST", "/peers/remove", FakeDaemon::Reply{500, "text/plain", "bad"});
  // With 0 shards the removal is sent without a question, so this run reaches the refused POST
  // directly.
  r = run({"peers", "remove", "198.51.100.7"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Hosted shards: 0"), std::string::npos);
  EXPECT_EQ(r.out.find("removed"), std::string::npos);
  EXPECT_EQ(r.err, error_only(t("peers_remove_failed", {"500 Internal Server Error"})));
}

// An address the daemon knows no peer at (404), or that no peer can have
// (400), is said to be none, whether the impact or the removal finds it out;
// nothing is reported as removed.
TEST_F(PeersRemove, NotAPeerIsSaidSoAndFails) {
  // The first half fails at the impact, before anything is printed. The second half gets an impact
  // and fails at the removal, as when the peer goes away between the two requests.
  for (const int status : {404, 400}) {
    daemon_.route("GET", "/peers/impact", FakeDaemon::Reply{status, "text/plain", "nothere:7474 is not a peer"});
    auto r = run({"peers", "remove", "nothere"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, error_only(t("peers_not_a_peer", {"nothere:7474"}))) << status;
    EXPECT_EQ(removals(), 0u);
  }

  daemon_.route_json("GET", "/peers/impact", impact_json(0, 0, ""));
  daemon_.route("POST", "/peers/remove", FakeDaemon::Reply{404, "text/plain", "nothere:7474 is not a peer"});
  auto r = run({"peers", "remove", "nothere"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("removed"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, error_only(t("peers_not_a_peer", {"nothere:7474"})));
}

// Accepting the connection is enough; no request is made. A closed port on loopback counts as
// offline for IPv4 and IPv6 alike.
TEST(ProbePeerAddr, OnlyLiteralAddressesThatAccept) {
  FakeDaemon listening;
  EXPECT_TRUE(probe_peer_addr(listening.addr()));
  const std::string closed = std::to_string(testing::closed_port());
  EXPECT_FALSE(probe_peer_addr("127.0.0.1:" + closed));
  EXPECT_FALSE(probe_peer_addr("[::1]:" + closed));
  for (const char* bad : {"localhost:80", "127.0.0.1", "127.0.0.1:+80", "127.0.0.1:99999",
                          "[::1]", ":80", "", "1.2.3:80"})
    EXPECT_FALSE(probe_peer_addr(bad)) << bad;
}

// ---- peers scan ----

std::string discovered(const std::string& addr, const std::string& host, const std::string& id) {
  // The arguments are address, host, id; the JSON has the id before the host.
  return fmt::format(R"({{"addr":"{}","peer_id":"{}","hostname":"{}"}})", addr, id, host);
}

// The second address has 30 characters for a column of 21: it is printed whole and pushes the rest
// of its row to the right. The ellipsis follows each id, also the one of 10 characters that is not
// cut.
TEST_F(Peers, ScanPrintsTheTableAndHint) {
  const std::string addr30 = "203.0.113.100:7474" + std::string(12, '0');
  daemon_.route_json("GET", "/discovery/peers",
                     "[" + discovered("203.0.113.5:7474", "alpha", std::string(64, 'f')) + "," +
                         discovered(addr30, "beta", "0123456789") + "]");
  const auto r = run({"peers", "scan"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "2 peer(s) discovered on the local network:\n"
            "  ADDRESS                HOSTNAME              PEER ID\n"
            "  ---------------------  --------------------  ------------------\n"
            "  203.0.113.5:7474       alpha                 ffffffffffffffffff\u2026\n"
            "  " + addr30 + "  beta                  0123456789\u2026\n" +
                t("peers_scan_hint") + "\n");
  EXPECT_TRUE(daemon_.requests_to("POST", "/peers/add").empty());
}

// A refused add neither stops the loop nor changes the exit status; failures go to err, the count
// of successes to out.
TEST_F(Peers, ScanAddAllReportsEachFailureAndGoesOn) {
  daemon_.route_json("GET", "/discovery/peers",
                     "[" + discovered("192.168.1.2:7474", "a", "1") + "," +
                         discovered("203.0.113.9:7474", "b", "2") + "," +
                         discovered("10.0.0.3:7474", "c", "3") + "]");
  // The fake daemon decides by the address in the body: only the middle one is accepted.
  daemon_.route("POST", "/peers/add", [](const FakeDaemon::Request& req) {
    const bool ok = req.body.find("203.0.113.9") != std::string::npos;
    return ok ? FakeDaemon::Reply{200, "text/plain", "Peer added"}
              : FakeDaemon::Reply{400, "text/plain", "private"};
  });
  const auto r = run({"peers", "scan", "--add-all"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, t("peers_add_failed", {"192.168.1.2:7474 (400 Bad Request: private)"}) + "\n" +
                       t("peers_add_failed", {"10.0.0.3:7474 (400 Bad Request: private)"}) + "\n");
  EXPECT_TRUE(r.out.ends_with(t("peers_scan_added", {"1"}) + "\n")) << r.out;
  EXPECT_EQ(r.out.find(t("peers_scan_hint")), std::string::npos);
  // The addresses go as discovery reported them, in its order.
  const auto adds = daemon_.requests_to("POST", "/peers/add");
  ASSERT_EQ(adds.size(), 3u);
  EXPECT_EQ(adds[2].body, R"({"addr":"10.0.0.3:7474"})");
}

// The first add is answered and the connection is lost for the other two. Their reason is the
// error text of the HTTP client in place of a status, each on one line.
TEST_F(Peers, ScanAddAllWhenTheDaemonGoesAway) {
  daemon_.route_json("GET", "/discovery/peers",
                     "[" + discovered("203.0.113.1:7474", "a", "1") + "," +
                         discovered("203.0.113.2:7474", "b", "2") + "," +
                         discovered("203.0.113.3:7474", "c", "3") + "]");
  daemon_.route("POST", "/peers/add", [this](const FakeDaemon::Request&) {
    daemon_.set_mode(FakeDaemon::Mode::Close);  // every later connection is dropped
    return FakeDaemon::Reply{200, "text/plain", "Peer added"};
  });
  const auto r = run({"peers", "scan", "--add-all"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.ends_with(t("peers_scan_added", {"1"}) + "\n")) << r.out;
  const auto failures = lines_of(r.err);
  ASSERT_EQ(failures.size(), 2u) << r.err;
  // The argument is left open after its first words, so the causes that follow are not fixed here.
  EXPECT_TRUE(failures[0].starts_with(t("peers_add_failed", {"203.0.113.2:7474 (error sending POST"})))
      << failures[0];
  EXPECT_TRUE(failures[1].starts_with(t("peers_add_failed", {"203.0.113.3:7474 (error sending POST"})));
}

TEST_F(Peers, ScanNothingFoundAndFailures) {
  daemon_.route_json("GET", "/discovery/peers", "[]");
  // An empty result ends the command before --add-all is looked at: no add and no count line.
  auto r = run({"peers", "scan", "--add-all"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, t("peers_scan_none") + "\n");
  EXPECT_TRUE(daemon_.requests_to("POST", "/peers/add").empty());

  // hostname is required in the reply; without it the whole reply is refused.
  daemon_.route_json("GET", "/discovery/peers", R"([{"addr":"x","peer_id":"y"}])");
  r = run({"peers", "scan"});
  EXPECT_TRUE(r.err.starts_with(error_with_causes(t("ctx_parsing_peers")))) << r.err;
  daemon_.route("GET", "/discovery/peers", FakeDaemon::Reply{401, "text/plain", ""});
  EXPECT_EQ(run({"peers", "scan"}).err, unauthorized(t("api_error", {"401 Unauthorized"})));
  EXPECT_TRUE(run_down({"peers", "scan"}).err.starts_with(not_responding(t("ctx_querying_peers"))));
}

}  // namespace
}  // namespace morvane::cli
