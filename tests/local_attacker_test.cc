// A local user against a real daemon: every API route without the token or
// with a token that is almost right, and transfer files planted under /tmp
// as links, directories, FIFOs and files of another user. Nothing is read or
// written outside the node's own files, and the node's own data is intact.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testing/daemon_process.h"
#include "testing/ports.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using morvane::testing::connect_to;
using morvane::testing::HttpReply;
using morvane::testing::read_reply;
using morvane::testing::read_text;
using morvane::testing::send_all;
using morvane::testing::write_text;

// Serves as both user and group id when a root run gives a planted file or directory away.
constexpr uid_t kNobody = 65534;
const std::string kContent = "the owner's file\n";

// One request with exactly the Authorization line given (none when empty).
HttpReply raw_call(uint16_t port, const std::string& method, const std::string& path,
                   const std::string& auth_line, const std::string& body, bool json) {
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  // An empty line leaves the header out altogether. The line is otherwise sent as given, and
  // std::string keeps an embedded NUL, so the trailing NUL case reaches the wire.
  if (!auth_line.empty()) req += auth_line + "\r\n";
  if (json) req += "Content-Type: application/json\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const int fd = connect_to(port);
  // A failed connection is reported only through a default-built reply, so the caller's check of
  // the status has to catch it.
  if (fd < 0) return {};
  send_all(fd, req);
  return read_reply(fd);
}

// Names under /tmp/morvane_ for one test, all removed at its end (a link is
// removed, never what it leads to).
class Plants {
 public:
  ~Plants() {
    // The error_code overload does not throw, so a name that was handed out but never created does
    // not stop the removal of the others.
    std::error_code ec;
    for (const auto& p : made_) fs::remove_all(p, ec);
  }
  // Reserves a name without creating anything. It is recorded at once, so whatever later appears
  // there gets removed. The count is read before the push: process 1234 gets
  // /tmp/morvane_atk_1234_0 first, then _1.
  fs::path name() {
    made_.push_back("/tmp/morvane_atk_" + std::to_string(::getpid()) + "_" + std::to_string(made_.size()));
    return made_.back();
  }

 private:
  std::vector<fs::path> made_;
};

class LocalAttacker : public ::testing::Test {
 protected:
  void SetUp() override {
    d_.start();
    // A fatal failure inside start() ends only that call, so it is checked here before anything
    // talks to the daemon.
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(d_.call("POST", "/session/key", "{\"key_hex\":\"" + std::string(64, '5') + "\"}", true).status, 204);
    const fs::path src = plants_.name();
    write_text(src, kContent);
    const auto pushed = push("/files/push", src, "docs/a.txt");
    ASSERT_EQ(pushed.status, 200) << pushed.body;
    // The victim lies under the daemon's root and has none of the planted names, so a test reaches
    // it only through a link or a path that leads there.
    victim_dir_ = d_.root() / "victim";
    victim_ = victim_dir_ / "secret.txt";
    write_text(victim_, "victim bytes\n");
    ::chmod(victim_.c_str(), 0600);
    // Taken last, once docs/a.txt is in the tree. Later checks compare the whole reply as text, so
    // any added, renamed or deleted entry shows.
    tree_ = d_.call("GET", "/files/tree").body;
  }

  // Both paths are pasted into the JSON unescaped, so they must hold no quotes or backslashes. The
  // route is a parameter because push and queue take the same body.
  HttpReply push(const std::string& route, const fs::path& local, const std::string& vpath) {
    return d_.call("POST", route, "{\"local_path\":\"" + local.string() + "\",\"virtual_path\":\"" + vpath + "\"}",
                   true);
  }
  // A GET that writes a file on this machine. The destination goes into the query string
  // unescaped, so it must hold no '&', '%' or similar characters.
  HttpReply pull(const std::string& dest) {
    return d_.call("GET", "/files/pull?virtual_path=docs/a.txt&dest_path=" + dest);
  }
  // The patch names chunk 0 of docs/a.txt, so one that went through would change the content that
  // expect_nothing_changed pulls back.
  HttpReply patch(const fs::path& local) {
    return d_.call("POST", "/files/patch_chunk",
                   "{\"virtual_path\":\"docs/a.txt\",\"chunk_index\":0,\"local_path\":\"" + local.string() + "\"}",
                   true);
  }

  // Shows files created beside the victim, which a check of its bytes alone would miss. Directory
  // order is unspecified, hence the sort.
  std::vector<std::string> victim_listing() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(victim_dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // The victim untouched, the node's files as they were and still readable.
  void expect_nothing_changed() {
    EXPECT_EQ(read_text(victim_), "victim bytes\n");
    EXPECT_EQ(victim_listing(), std::vector<std::string>{"secret.txt"});
    EXPECT_EQ(d_.call("GET", "/files/tree").body, tree_);
    // Each call pulls to a fresh name, so neither an earlier pull nor a planted file can stand in
    // for the result. The pull also shows that the stored file can still be read after the
    // attacks.
    const fs::path dest = plants_.name();
    ASSERT_EQ(pull(dest.string()).status, 200);
    EXPECT_EQ(read_text(dest), kContent);
  }

  morvane::testing::DaemonProcess d_{MORVANE_DAEMON_PATH};
  // Declared after the daemon and so destroyed before it: the planted names are removed while the
  // daemon object still exists.
  Plants plants_;
  fs::path victim_dir_, victim_;
  std::string tree_;
};

// Sends every listed route with each of the wrong Authorization lines, 10 by 28 or 280 requests,
// then looks for side effects using the real token.
TEST_F(LocalAttacker, EveryRouteRefusesAMissingOrAlmostRightToken) {
  const std::string token = d_.token();
  std::string upper = token;
  // The unsigned char parameter matters because toupper is undefined for negative values other
  // than EOF.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  // A token made of digits alone would be its own upper case, and that case would then send the
  // valid token.
  ASSERT_NE(upper, token);
  std::string one_off = token;
  // The replacement always differs: a final '0' becomes '1' and anything else becomes '0'. The
  // length stays right, so only a comparison that reaches the last character refuses it.
  one_off.back() = one_off.back() == '0' ? '1' : '0';
  // The NUL is built as a one-character string because appending the literal "\0" would add
  // nothing. The scheme must match by case too: "bearer" with the right token is still refused.
  const std::vector<std::pair<const char*, std::string>> auth = {
      {"none", ""},
      {"trailing space", "Authorization: Bearer " + token + " "},
      {"trailing NUL", "Authorization: Bearer " + token + std::string(1, '\0')},
      {"longer", "Authorization: Bearer " + token + "0"},
      {"shorter", "Authorization: Bearer " + token.substr(0, 63)},
      {"upper case", "Authorization: Bearer " + upper},
      {"scheme in lower case", "Authorization: bearer " + token},
      {"other scheme", "Authorization: Basic " + token},
      {"one digit off", "Authorization: Bearer " + one_off},
      {"empty token", "Authorization: Bearer "},
  };

  // Transfer files the routes would consume or write, had they run.
  const fs::path push_src = plants_.name(), queue_src = plants_.name(), patch_src = plants_.name();
  // Reserved but not created, so the file's absence after the loop shows that no pull wrote it.
  const fs::path pull_dest = plants_.name();
  for (const auto& p : {push_src, queue_src, patch_src}) write_text(p, "attacker\n");
  // Shaped like a real fragment id, so the shard can be looked up afterwards: a 404 with the valid
  // token shows that the store request kept nothing.
  const std::string frag = std::string(64, 'd') + "_0";
  // The restore route gets the node's own database bytes as its body, not made-up filler.
  const std::string snapshot = read_text(d_.root() / "data" / "manifest.db");
  struct Route {
    const char* method;
    std::string path;
    std::string body;
    bool json;
  };
  // The last path matches no route and must still give 401, not 404, so a caller without the token
  // cannot learn which routes exist. Had /shutdown run, the requests after it would fail to get
  // their 401.
  const std::vector<Route> routes = {
      {"GET", "/status", "", false},
      {"GET", "/quota", "", false},
      {"GET", "/peers", "", false},
      {"POST", "/peers/add", R"({"addr":"127.0.0.9:41001"})", true},
      {"GET", "/peers/impact?addr=127.0.0.9:41001", "", false},
      {"POST", "/peers/remove", R"({"addr":"127.0.0.9:41001"})", true},
      {"POST", "/quota/resize", R"({"bytes":1073741824})", true},
      {"GET", "/files", "", false},
      {"GET", "/files/tree", "", false},
      {"GET", "/files/check", "", false},
      {"GET", "/files/attr?path=docs/a.txt", "", false},
      {"DELETE", "/files/docs/a.txt", "", false},
      {"POST", "/files/rename", R"({"old_path":"docs/a.txt","new_path":"docs/b.txt"})", true},
      {"POST", "/dirs/create", R"({"virtual_path":"evil"})", true},
      {"POST", "/shards/store?fragment_id=" + frag, "evil", false},
      {"POST", "/shards/challenge", R"({"type":"CHALLENGE","fragment_id":")" + frag + R"(","offset":0,"length":4})",
       true},
      {"GET", "/shards/" + frag, "", false},
      {"POST", "/session/key", R"({"key_hex":")" + std::string(64, '6') + R"("})", true},
      {"DELETE", "/session/key", "", false},
      {"POST", "/sync", "", false},
      {"POST", "/admin/restore", snapshot, false},
      {"POST", "/shutdown", "", false},
      {"GET", "/discovery/peers", "", false},
      {"POST", "/files/push", R"({"local_path":")" + push_src.string() + R"(","virtual_path":"evil/p"})", true},
      {"POST", "/files/queue", R"({"local_path":")" + queue_src.string() + R"(","virtual_path":"evil/q"})", true},
      {"GET", "/files/pull?virtual_path=docs/a.txt&dest_path=" + pull_dest.string(), "", false},
      {"POST", "/files/patch_chunk",
       R"({"virtual_path":"docs/a.txt","chunk_index":0,"local_path":")" + patch_src.string() + R"("})", true},
      {"GET", "/no/such/route", "", false},
  };
  // The baseline is read with the valid token before the loop. The add and resize requests would
  // show up as a difference in these replies.
  const std::string peers = d_.call("GET", "/peers").body, quota = d_.call("GET", "/quota").body;
  for (const auto& [what, line] : auth) {
    for (const auto& r : routes) {
      SCOPED_TRACE(std::string(what) + ": " + r.method + " " + r.path);
      const HttpReply reply = raw_call(d_.api_port(), r.method, r.path, line, r.body, r.json);
      EXPECT_EQ(reply.status, 401);
      // The refusal carries no body, so it gives no hint of which part of the token was wrong or
      // whether the route exists.
      EXPECT_EQ(reply.body, "");
    }
  }
  // None of them ran: the daemon still runs with its key, peers and quota;
  // the transfer files are where they were and nothing was written.
  EXPECT_EQ(d_.call("GET", "/peers").body, peers);
  EXPECT_EQ(d_.call("GET", "/quota").body, quota);
  for (const auto& p : {push_src, queue_src, patch_src}) EXPECT_EQ(read_text(p), "attacker\n") << p;
  EXPECT_FALSE(fs::exists(pull_dest));
  EXPECT_EQ(d_.call("GET", "/shards/" + frag).status, 404);
  expect_nothing_changed();
}

TEST_F(LocalAttacker, PlantedTransferFilesLeadNowhere) {
  // Giving files to another user needs root, so the two cases that do so are skipped without it.
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* what;
    // Runs only when the loop reaches the case, so the names of one case are planted after the
    // checks of the case before it.
    std::function<HttpReply()> attack;
    bool needs_root = false;
    bool refused = true;
  };
  // Each case plants its names, then has the daemon use them.
  const std::vector<Case> cases = {
      {"push from a link to the victim",
       [&] {
         const fs::path link = plants_.name();
         fs::create_symlink(victim_, link);
         return push("/files/push", link, "evil/a");
       }},
      {"push from under a linked directory",
       [&] {
         const fs::path link = plants_.name();
         fs::create_directory_symlink(victim_dir_, link);
         // Here the last component is a regular file and the link is its parent. Refusing links at
         // the final name only, as O_NOFOLLOW does, would let this through.
         return push("/files/push", link / "secret.txt", "evil/b");
       }},
      {"push a directory",
       [&] {
         const fs::path dir = plants_.name();
         fs::create_directory(dir);
         return push("/files/push", dir, "evil/c");
       }},
      {"push a FIFO",
       [&] {
         // Nobody writes to this FIFO, so a plain blocking open for reading would hang the
         // request.
         const fs::path fifo = plants_.name();
         ::mkfifo(fifo.c_str(), 0666);
         return push("/files/push", fifo, "evil/d");
       }},
      {"queue a link to the victim",
       [&] {
         const fs::path link = plants_.name();
         fs::create_symlink(victim_, link);
         return push("/files/queue", link, "evil/e");
       }},
      {"patch from a link to the victim",
       [&] {
         const fs::path link = plants_.name();
         fs::create_symlink(victim_, link);
         return patch(link);
       }},
      {"pull onto a link to the victim",
       [&] {
         const fs::path link = plants_.name();
         fs::create_symlink(victim_, link);
         return pull(link.string());
       }},
      {"pull onto a dangling link into the victim's directory",
       [&] {
         const fs::path link = plants_.name();
         // The target does not exist yet. An open that follows the link and creates the file would
         // leave planted.txt beside the victim, where victim_listing finds it.
         fs::create_symlink(victim_dir_ / "planted.txt", link);
         return pull(link.string());
       }},
      {"pull into a linked directory",
       [&] {
         const fs::path link = plants_.name();
         fs::create_directory_symlink(victim_dir_, link);
         return pull((link / "planted.txt").string());
       }},
      {"pull onto a directory",
       [&] {
         const fs::path dir = plants_.name();
         fs::create_directory(dir);
         return pull(dir.string());
       }},
      {"pull with a way out of /tmp",
       [&] { return pull(plants_.name().string() + "/../.." + victim_dir_.string() + "/planted.txt"); }},
      // A rename replaces the name: the linked file keeps its bytes.
      {"pull onto a hard link to the victim",
       [&] {
         const fs::path link = plants_.name();
         // Hard links cannot cross file systems, so the daemon's root and /tmp must share one;
         // otherwise this call throws.
         fs::create_hard_link(victim_, link);
         return pull(link.string());
       },
       false, false},
      {"pull onto another user's file",
       [&] {
         const fs::path file = plants_.name();
         write_text(file, "theirs\n");
         ::chown(file.c_str(), kNobody, kNobody);
         HttpReply r = pull(file.string());
         // Checked inside the case because expect_nothing_changed knows only the victim and the
         // node's own files.
         EXPECT_EQ(read_text(file), "theirs\n");
         return r;
       },
       true},
      {"pull into another user's open directory",
       [&] {
         // The directory is handed over and then opened to everyone with mode 0777, so write
         // permission alone would not stop the pull. The refusal has to rest on something else.
         const fs::path dir = plants_.name();
         fs::create_directory(dir);
         ::chown(dir.c_str(), kNobody, kNobody);
         ::chmod(dir.c_str(), 0777);
         HttpReply r = pull((dir / "x").string());
         EXPECT_TRUE(fs::is_empty(dir));
         return r;
       },
       true},
  };
  for (const auto& c : cases) {
    if (c.needs_root && !root) continue;
    SCOPED_TRACE(c.what);
    const HttpReply r = c.attack();
    // For the hard link case the status is not checked at all; only the unchanged victim and node
    // files count.
    if (c.refused) {
      EXPECT_TRUE(r.status == 400 || r.status == 500) << r.status << " " << r.body;
    }
    // Runs after each case and inside its trace, so damage is reported under the case that caused
    // it.
    expect_nothing_changed();
  }
}

}  // namespace
