/*
 * Drives the file routes over HTTP against a served node and checks status, body, log lines and
 * what is left in the manifest and shard store. Tests fill the manifest directly, call `serve()`,
 * then send requests with `call()`; state the node's loop owns is read through `on_loop`. Many
 * checks are tables of cases run in order against one node, so a later case can depend on what an
 * earlier one changed or left alone. After refused requests the tests also look for side effects,
 * since a right status alone would not show that nothing moved. Deletion at peers goes on after
 * the answer, so those checks poll with `eventually`.
 */
#include "daemon/routes/file_routes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>

#include "daemon/routes/routes_test_util.h"

namespace morvane::daemon {
namespace {

using testing::file_record;

using core::P2pMessage;
namespace msg = core::p2p;

// gtest builds a new fixture for each test, so entries and holds made in one test are not there in
// the next.
class FileRoutesTest : public ::testing::Test, public testing::ServedNode {
 protected:
  // One entry of each sort the routes tell apart: stored files, a folder with its own row, a
  // folder known only through the file below it (docs/sub), and a file still queued, which has no
  // chunks yet.
  void add_tree() {
    manifest().insert_file(file_record("docs/a.txt", "aa01", {"local"}));
    manifest().create_dir_entry("docs");
    manifest().insert_file(file_record("docs/sub/b.txt", "bb01", {"local"}));
    manifest().queue_inbox_file("q.bin", 9, "/nowhere/q.inbox");
  }
  // Keeps the order of the listing, so comparing with a vector checks the order of the entries as
  // well as which are there.
  std::vector<std::string> paths_of(const std::string& listing_json) {
    std::vector<std::string> out;
    for (const auto& e : nlohmann::json::parse(listing_json)) out.push_back(e["virtual_path"]);
    return out;
  }
};

TEST_F(FileRoutesTest, ListingsAndAttributes) {
  // Served before `add_tree`, so the first calls see an empty manifest and the later ones see the
  // entries added while the node runs.
  serve();
  auto empty_check = call("GET", "/files/check");
  EXPECT_EQ(empty_check.status, 200);
  // Compared whole, so a new, renamed or reordered field in this answer fails here. With no files
  // the percentage reads 100, not 0.
  EXPECT_EQ(empty_check.body,
            "{\"total_files\":0,\"recoverable_files\":0,\"total_bytes\":0,\"recoverable_bytes\":0,"
            "\"sync_pct\":100.0,\"files\":[],\"machine_loss_files\":0,\"peer_machines\":0,"
            "\"machines_needed\":3,\"placing_again_files\":0,\"unrecoverable\":[],\"manifest\":{\"last_reached_at\":0,"
            "\"peers_reached\":0,\"peers_total\":0,\"pending\":true,\"files\":0,\"unsent\":true,\"queued\":0,"
            "\"held\":0},\"lost_files\":[],"
            "\"lost_files_hold_removals\":false}");
  EXPECT_EQ(call("GET", "/files").body, "[]");
  add_tree();

  const auto root = call("GET", "/files");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.content_type, "application/json");
  // Only direct children: docs stands once for the two files below it.
  EXPECT_EQ(paths_of(root.body), (std::vector<std::string>{"docs", "q.bin"}));
  // An empty `dir`, a lone slash, the tree route and an unknown query field must all mean the
  // root.
  for (const char* target : {"/files?dir=", "/files?dir=%2F", "/files/tree", "/files?other=1"})
    EXPECT_EQ(call("GET", target).body, root.body) << target;
  const auto docs = call("GET", "/files?dir=docs");
  // No call creates docs/sub. It is listed because docs/sub/b.txt lies below it, and that file
  // itself is left out as it is one level deeper.
  EXPECT_EQ(paths_of(docs.body), (std::vector<std::string>{"docs/a.txt", "docs/sub"}));
  // Trailing slashes are tolerated here, while a leading one is not: the listing handler passes
  // `dir` to the manifest without the path cleaning that the attribute route does.
  EXPECT_EQ(call("GET", "/files?dir=docs//").body, docs.body);
  EXPECT_EQ(call("GET", "/files?dir=%2Fdocs").body, "[]");  // stored paths never begin with '/'

  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // The 200 bodies may stop early, as the upload date of a queued file or a folder is not known to
  // the test. The first case is spelled out to its closing brace. Refusals cover each rule of path
  // cleaning: dot-dot components, null bytes, control characters (also the two-byte one, %C2%85),
  // a path of slashes alone, and one byte over the length limit.
  const Case cases[] = {
      {"/files/attr?path=%2F%2Fdocs%2Fa.txt", 200,
       "{\"virtual_path\":\"docs/a.txt\",\"size\":5,\"chunks_count\":1,\"upload_date\":1700000000,"
       "\"is_dir\":false,\"blake3_hash\":\"" + std::string(64, '0') + "\"}"},
      {"/files/attr?path=q.bin", 200,
       "{\"virtual_path\":\"q.bin\",\"size\":9,\"chunks_count\":0,\"upload_date\":"},
      {"/files/attr?path=docs", 200, "{\"virtual_path\":\"docs\",\"size\":0,\"chunks_count\":0,"},
      {"/files/attr?path=%2F%2Fmissing", 404, "Not found: missing"},
      {"/files/attr?path=docs%2F..%2Fa", 400, "Path traversal detected"},
      {"/files/attr?path=..", 400, "Path traversal detected"},
      {"/files/attr?path=a%00b", 400, "Path contains null byte"},
      {"/files/attr?path=a%09b", 400, "Path contains control characters"},
      {"/files/attr?path=a%C2%85b", 400, "Path contains control characters"},
      {"/files/attr?path=%2F%2F%2F", 400, "Empty virtual path"},
      {"/files/attr?path=" + std::string(4097, 'x'), 400, "Virtual path too long"},
      {"/files/attr", 400, "Failed to deserialize query string: missing field `path`"},
  };
  for (const auto& c : cases) {
    auto r = call("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    // Compares only as much as the case gives, so an expected body is a prefix of the real one.
    EXPECT_EQ(r.body.substr(0, c.body.size()), c.body) << c.target;
  }
  // 4096 bytes is within bounds: looked up, not refused.
  EXPECT_EQ(call("GET", "/files/attr?path=" + std::string(4096, 'x')).status, 404);
  // The case above stops before this field, so the folder flag is checked on its own.
  EXPECT_NE(call("GET", "/files/attr?path=docs").body.find("\"is_dir\":true"), std::string::npos);
  // A stored file carries its content's hash (above); a folder and a queued file have none.
  EXPECT_NE(call("GET", "/files/attr?path=docs").body.find("\"blake3_hash\":\"\"}"), std::string::npos);
  EXPECT_NE(call("GET", "/files/attr?path=q.bin").body.find("\"blake3_hash\":\"\"}"), std::string::npos);

  auto check = nlohmann::json::parse(call("GET", "/files/check").body);
  // docs/a.txt, docs/sub/b.txt and q.bin: the queued file counts, the folder docs does not.
  EXPECT_EQ(check["total_files"], 3);
  EXPECT_EQ(check["files"].size(), 3u);
}

// A hold answers each entry as /files/attr does (only a stored file's
// version is held). Releases go one by one (404 for one unknown) or several
// at once: every id checked before any goes, the unknown passed over, the
// count bounded.
TEST_F(FileRoutesTest, HoldsAnswerAsAttrAndGoOneByOneOrTogether) {
  add_tree();
  serve();
  auto hold = [&](const std::string& path) { return call("POST", "/files/hold", "{\"virtual_path\":\"" + path + "\"}"); };
  std::vector<std::string> taken;
  for (const char* path : {"docs/a.txt", "q.bin", "docs", "missing"}) {
    // Each path is asked of both routes, so the attribute answer is the expected value for the
    // hold, the 404 for "missing" included.
    const auto held = hold(path), attr = call("GET", std::string("/files/attr?path=") + path);
    ASSERT_EQ(held.status, attr.status) << path;
    if (attr.status != 200) {
      EXPECT_EQ(held.body, attr.body) << path;
      continue;
    }
    auto answer = nlohmann::json::parse(held.body);
    const std::string id = answer["hold"];
    // Only docs/a.txt gets an id. q.bin still has its inbox path and docs has no file record, so
    // the handler leaves `hold` empty for both; the field is present all the same.
    EXPECT_EQ(id.size(), path == std::string("docs/a.txt") ? 32u : 0u) << path;
    if (!id.empty()) taken.push_back(id);
    // The one field the attribute answer lacks; without it the two must be equal.
    answer.erase("hold");
    EXPECT_EQ(answer, nlohmann::json::parse(attr.body)) << path;
  }
  auto take = [&] { return nlohmann::json::parse(hold("docs/a.txt").body)["hold"].get<std::string>(); };
  // An assert, not an expectation, because `taken[0]` is read just below.
  ASSERT_EQ(taken.size(), 1u);
  // Holding the same version again gives a hold of its own, so these are four separate holds on
  // docs/a.txt, each to be released by itself.
  const std::string a = take(), b = take(), c = take(), d = taken[0];
  auto release = [&](const nlohmann::json& body) { return call("POST", "/files/release", body.dump()); };
  // Well formed, as "e" is a hexadecimal digit, so it passes the id check and reaches the lookup,
  // where it is not found.
  const std::string unknown(32, 'e');
  struct Case {
    nlohmann::json body;
    int status;
    std::string text;
  };
  // The order matters. The first two requests name a and b but are refused, and "Released 2 of 3"
  // then proves both were still held. The next two find a and b spent. The last sends d 1024
  // times, exactly the limit: the first release takes it and the other 1023 count as unknown,
  // hence 1 of 1024. One id more, as in the third case, is refused.
  const Case cases[] = {
      {{{"holds", {a, "../x"}}}, 400, "holds must each be 32 lowercase hexadecimal characters"},
      {{{"holds", {a}}, {"hold", b}}, 400, "give hold or holds, not both"},
      {{{"holds", std::vector<std::string>(core::api::kMaxReleasedAtOnce + 1, unknown)}}, 400, "at most 1024 holds at once"},
      {nlohmann::json::object(), 400, "hold must be 32 lowercase hexadecimal characters"},
      {{{"holds", {a, unknown, b}}}, 200, "Released 2 of 3"},
      {{{"holds", {a, b}}}, 200, "Released 0 of 2"},
      {{{"hold", a}}, 404, "No such hold"},
      {{{"hold", c}}, 200, "Released"},
      {{{"holds", std::vector<std::string>(core::api::kMaxReleasedAtOnce, d)}}, 200, "Released 1 of 1024"},
  };
  for (const auto& k : cases) {
    const auto r = release(k.body);
    EXPECT_EQ(r.status, k.status) << k.body;
    EXPECT_EQ(r.body, k.text) << k.body;
  }
  // a and b went together, c alone and d in the last case, so none of the four holds may remain.
  EXPECT_EQ(on_loop([&] { return deps().sync.holds->size(); }), 0u);
}

TEST_F(FileRoutesTest, RenameAndCreateDirectory) {
  add_tree();
  manifest().insert_file(file_record("other.txt", "cc01", {"local"}));
  serve();
  auto rename = [&](const std::string& from, const std::string& to) {
    return call("POST", "/files/rename",
                nlohmann::json({{"old_path", from}, {"new_path", to}}).dump());
  };
  struct Case {
    std::string from, to;
    int status;
    std::string body;
  };
  // A missing source gets past the reachability check, which swallows "not found", and is reported
  // by the rename itself. A taken target is refused by the database instead. The handler answers
  // both with 404, as it does any manifest failure, while a bad path stops at 400 before the
  // manifest is asked.
  const Case refused[] = {
      {"missing", "x", 404, "File not found: missing"},
      {"other.txt", "docs/a.txt", 404, "SQLite error: "},  // target taken
      {"../etc", "x", 400, "Path traversal detected"},
      {"other.txt", "a\x01", 400, "Path contains control characters"},
      {"a/./b", "c\x01", 400, "Path traversal detected"},  // the old path is judged first
      {"other.txt", "", 400, "Empty virtual path"},
  };
  for (const auto& c : refused) {
    auto r = rename(c.from, c.to);
    EXPECT_EQ(r.status, c.status) << c.from << " -> " << c.to;
    EXPECT_EQ(r.body.substr(0, c.body.size()), c.body) << c.from << " -> " << c.to;
  }
  // Neither the source of the refused renames nor the file at the taken target may have changed
  // its name.
  EXPECT_EQ(call("GET", "/files/attr?path=other.txt").status, 200);
  EXPECT_EQ(call("GET", "/files/attr?path=docs/a.txt").status, 200);
  // The handler logs a rename only once it has succeeded.
  EXPECT_FALSE(logged("FILE RENAME"));

  // Leading slashes are stripped from both paths, and the answer and the log show the cleaned
  // names.
  auto ok = rename("//other.txt", "/moved.txt");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "Renamed other.txt → moved.txt");
  EXPECT_TRUE(logged("FILE RENAME: 'other.txt' → 'moved.txt'"));
  EXPECT_EQ(call("GET", "/files/attr?path=other.txt").status, 404);
  EXPECT_EQ(call("GET", "/files/attr?path=moved.txt").status, 200);
  // A directory moves with everything below it.
  EXPECT_EQ(rename("docs", "papers").status, 200);
  // The file is two levels below the renamed folder, and docs/sub had no row of its own to move.
  EXPECT_EQ(call("GET", "/files/attr?path=papers/sub/b.txt").status, 200);
  // A folder that no longer exists lists as empty, not as an error.
  EXPECT_EQ(call("GET", "/files?dir=docs").body, "[]");

  auto mkdir = [&](const std::string& path) {
    return call("POST", "/dirs/create", nlohmann::json({{"virtual_path", path}}).dump());
  };
  auto made = mkdir("/new/deep");
  EXPECT_EQ(made.status, 200);
  EXPECT_EQ(made.body, "Directory created: new/deep");
  EXPECT_TRUE(logged("DIR CREATE: 'new/deep'"));
  EXPECT_EQ(call("GET", "/files/attr?path=new").status, 404);  // no parent row is made
  // Taken before the call, to show that creating a directory over an existing file answers 200 yet
  // leaves the file's attributes untouched.
  const auto before = call("GET", "/files/attr?path=moved.txt").body;
  EXPECT_EQ(mkdir("moved.txt").body, "Directory created: moved.txt");
  EXPECT_EQ(call("GET", "/files/attr?path=moved.txt").body, before);  // still the file
  // Creating the same directory again is a success too.
  EXPECT_EQ(mkdir("new/deep").status, 200);
  EXPECT_EQ(mkdir("a/../b").status, 400);
  // A field missing from a JSON body is 422, unlike one missing from a query string, which is 400.
  EXPECT_EQ(call("POST", "/dirs/create", "{}").status, 422);
  // The path a/../b was refused outright, not resolved to b and created.
  EXPECT_EQ(call("GET", "/files/attr?path=b").status, 404);
}

// A rename or new directory must land where the mount reaches it; entries
// stored under other names earlier can still be renamed to one or removed.
TEST_F(FileRoutesTest, NamesTheMountCannotReachAreRefused) {
  // These go straight into the manifest, past the name checks of the routes, which is how the
  // entries with an empty component or a trailing slash can exist at all.
  manifest().insert_file(file_record("n/x", "aa01", {"local"}));
  manifest().create_dir_entry("n/d");
  manifest().insert_file(file_record("n/i/f", "bb01", {"local"}));  // n/i: only by its entries
  manifest().insert_file(file_record("n//z", "cc01", {"local"}));   // stored earlier
  manifest().insert_file(file_record("n/t/", "dd01", {"local"}));
  serve();
  auto rename = [&](const std::string& from, const std::string& to) {
    return call("POST", "/files/rename",
                nlohmann::json({{"old_path", from}, {"new_path", to}}).dump());
  };
  auto mkdir = [&](const std::string& path) {
    return call("POST", "/dirs/create", nlohmann::json({{"virtual_path", path}}).dump());
  };
  // Kept to compare with after the refusals.
  const auto listing = call("GET", "/files?dir=n").body;
  // The requests are sent while this array is built, in the order written; the loop below only
  // checks the answers. They cover malformed names, a parent that is a file, and a file moved onto
  // a folder, even one known only by its entries (n/i). The 256-byte component is refused in the
  // middle of a path as well as at its end.
  const std::pair<morvane::testing::ClientResponse, std::string> refused[] = {
      {rename("n/x", "n//y"), "Path contains an empty component"},
      {rename("n/x", "n/y/"), "Path ends with a slash"},
      {rename("n/d", "n/x/d"), "Not a directory: n/x"},
      {rename("n/i/f", "n/x/f"), "Not a directory: n/x"},
      {rename("n/x", "n/i"), "Is a directory: n/i"},
      {mkdir("n/x/d"), "Not a directory: n/x"},
      {mkdir("a//b"), "Path contains an empty component"},
      {mkdir("a/"), "Path ends with a slash"},
      {rename("n/x", "n/" + std::string(256, 'l')), "Path component longer than 255 bytes"},
      {mkdir(std::string(256, 'l')), "Path component longer than 255 bytes"},
      {mkdir("n/" + std::string(256, 'l') + "/d"), "Path component longer than 255 bytes"},
  };
  for (const auto& [r, body] : refused) {
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, body);
  }
  // None of the refused calls may have added, moved or removed an entry under n.
  EXPECT_EQ(call("GET", "/files?dir=n").body, listing);
  EXPECT_EQ(call("GET", "/files/attr?path=a").status, 404);
  EXPECT_FALSE(logged("FILE RENAME"));
  EXPECT_FALSE(logged("DIR CREATE"));

  // Only the new name is held to the mount's rules; the old one is just cleaned, so n//z can be
  // moved to a reachable name.
  EXPECT_EQ(rename("n//z", "n/z").status, 200);
  // 255 bytes is the longest component allowed, one less than the refused ones above.
  EXPECT_EQ(mkdir("n/" + std::string(255, 'l')).status, 200);
  EXPECT_EQ(rename("n/x", "n/x/y").status, 200);  // the file leaves the name it would be below
  EXPECT_EQ(call("GET", "/files/attr?path=n/x/y").status, 200);
  // Deleting does not apply the rules for new names, and the trailing slash is kept, so the entry
  // is found under the name it was stored with.
  EXPECT_EQ(call("DELETE", "/files/n/t/").status, 200);
  // n/x is now a folder, listed because of n/x/y. n//z has become n/z, and n/t/ is gone.
  EXPECT_EQ(paths_of(call("GET", "/files?dir=n").body),
            (std::vector<std::string>{"n/d", "n/i", "n/" + std::string(255, 'l'), "n/x", "n/z"}));
}

// The copies here go before the answer (the file hosted for another node and
// the one another file uses stay); each holder is asked for its shard.
TEST_F(FileRoutesTest, DeleteRemovesLocalCopiesAndAsksEachHolder) {
  // Acknowledges with the fragment id it was asked to delete. `std::get` throws for any other kind
  // of message, so this peer can only answer a DeleteShard.
  auto ack = [](const P2pMessage& m) -> std::optional<P2pMessage> {
    return P2pMessage{msg::Ack{std::get<msg::DeleteShard>(m).fragment_id}};
  };
  auto peer_a = peer("192.0.2.1", ack);
  auto peer_b = peer("192.0.2.2", ack);
  // A known host with no peer started for it, so the request for its shard gets no answer.
  known_host("192.0.2.3");
  const std::string down = "192.0.2.3:7474";
  // A shard's place in the list is its number: aa01_0 and aa01_2 are here, aa01_1 is at peer_a,
  // aa01_3 at peer_b, aa01_4 at the host that is down, and aa01_5 is recorded as lost.
  manifest().insert_file(file_record(
      "docs/a.txt", "aa01", {"local", peer_a->addr(), "local", peer_b->addr(), down, "lost"}));
  manifest().insert_file(file_record("keep.txt", "bb01", {"local"}));
  auto store = deps().store;
  const core::Bytes shard(100, 7);
  for (const char* id : {"aa01_0", "aa01_2", "bb01_0", "ee99_0" /* hosted for another node */})
    store.store_shard(id, shard);
  // The whole chunk is stored beside its shards and has to go with them.
  store.store_local_chunk("aa01", shard);
  serve();

  auto r = call("DELETE", "/files/docs/a.txt");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.content_type, "application/json");
  auto ids = nlohmann::json::parse(r.body).get<std::vector<std::string>>();
  // Compared as a set, as the order is not part of the check. Every recorded shard is named, the
  // lost one too.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()),
            (std::set<std::string>{"aa01_0", "aa01_1", "aa01_2", "aa01_3", "aa01_4", "aa01_5"}));
  EXPECT_TRUE(logged("FILE DELETE: 'docs/a.txt'"));
  // Three copies are aa01_0, aa01_2 and the whole chunk aa01; six shards are those the record
  // lists, wherever they are.
  EXPECT_TRUE(logged("FILE DELETE OK: 'docs/a.txt' — 3 copies removed here, 6 shard(s) recorded"));
  // Checked without waiting, because the local copies must be gone by the time the answer arrives.
  EXPECT_FALSE(std::filesystem::exists(store.layout().chunks_dir() / "aa" / "aa01_0"));
  EXPECT_FALSE(std::filesystem::exists(store.layout().chunks_dir() / "aa" / "aa01_2"));
  EXPECT_THROW(store.load_local_chunk("aa01"), core::StoreError);
  // bb01_0 belongs to keep.txt, and ee99_0 is in no record of this manifest; removal must go by
  // what the deleted file used, not by what the manifest fails to list.
  EXPECT_EQ(store.load_shard("bb01_0"), shard);
  EXPECT_EQ(store.load_shard("ee99_0"), shard);
  EXPECT_EQ(call("GET", "/files/attr?path=docs/a.txt").status, 404);

  // One DeleteShard per remote shard, to its holder, naming this node.
  ASSERT_TRUE(eventually([&] {
    return peer_a->received().size() == 1 && peer_b->received().size() == 1;
  }));
  // The holder that does not answer is asked again later.
  ASSERT_TRUE(eventually([&] {
    // Two deleted are peer_a and peer_b, one to ask again is the host that is down. The lost shard
    // is in none of the counts, as it has no holder to ask.
    return logs_text().find("Released shards at holders: 2 deleted, 1 to ask again, 0 given up") !=
           std::string::npos;
  }));
  // Reading element 0 relies on the wait above having seen one message at each peer.
  auto sent = on_loop([&] {
    return std::make_pair(std::get<msg::DeleteShard>(peer_a->received()[0]),
                          std::get<msg::DeleteShard>(peer_b->received()[0]));
  });
  // Shard 1 went to peer_a and shard 3 to peer_b, matching their places in the record.
  EXPECT_EQ(sent.first.fragment_id, "aa01_1");
  EXPECT_EQ(sent.first.sender_peer_id, "node-a-peer-id");
  EXPECT_EQ(sent.second.fragment_id, "aa01_3");
}

TEST_F(FileRoutesTest, DeleteOfDirectoryQueuedOrMissingPath) {
  add_tree();
  serve();
  // A folder has no shards, so the list of fragment ids is empty.
  EXPECT_EQ(call("DELETE", "/files/docs").body, "[]");
  EXPECT_EQ(call("GET", "/files/attr?path=docs/a.txt").status, 200);  // rows below stay
  // A queued file has no shards yet either. Its staging path is one the test never creates, and
  // the removal must still answer normally.
  EXPECT_EQ(call("DELETE", "/files/q.bin").body, "[]");
  auto missing = call("DELETE", "/files/none");
  EXPECT_EQ(missing.status, 404);
  // The body is the manifest's own error text, not the "Not found:" wording of the attribute
  // route.
  EXPECT_EQ(missing.body, "File not found: none");
  EXPECT_TRUE(logged("FILE DELETE FAILED: 'none': File not found: none"));
}

TEST_F(FileRoutesTest, DeleteRefusesHostilePathsAndChangesNothing) {
  // Both names are the targets the refused paths below could reach if they were resolved or routed
  // wrongly.
  manifest().insert_file(file_record("a", "aa01", {"local"}));
  manifest().insert_file(file_record("check", "bb01", {"local"}));
  serve();
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // Escapes are decoded before the path is judged, so %2e%2e counts as dot-dot and %2f%2f as
  // slashes alone; a single dot component is refused as well. An empty expected body matches
  // whatever text comes back, leaving only the status checked.
  const Case cases[] = {
      {"/files/%2e%2e/a", 400, "Path traversal detected"},
      {"/files/x/%2E/a", 400, "Path traversal detected"},
      {"/files/a%00", 400, "Path contains null byte"},
      {"/files/a%1b", 400, "Path contains control characters"},
      {"/files/a%7f", 400, "Path contains control characters"},
      {"/files/%2f%2f", 400, "Empty virtual path"},
      {"/files/" + std::string(4097, 'a'), 400, "Virtual path too long"},
      {"/files/a%C3%28", 400, ""},  // not UTF-8 once decoded
      {"/files/check", 405, ""},    // the static route wins over the wildcard
  };
  for (const auto& c : cases) {
    auto r = call("DELETE", c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body.substr(0, c.body.size()), c.body) << c.path;
  }
  EXPECT_EQ(call("GET", "/files/attr?path=a").status, 200);
  EXPECT_EQ(call("GET", "/files/attr?path=check").status, 200);
  // The handler logs after cleaning the path, so a refused request leaves no line, not even a
  // failure.
  EXPECT_FALSE(logged("FILE DELETE"));
  // Percent-decoded by the router: this one is the file "check" at the root.
  EXPECT_EQ(call("DELETE", "/files/%63heck").status, 200);
  // The escape kept the request off the static route, and the file that the plain path could not
  // reach is now gone.
  EXPECT_EQ(call("GET", "/files/attr?path=check").status, 404);
}

}  // namespace
}  // namespace morvane::daemon
