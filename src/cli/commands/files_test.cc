// push, pull, ls, rm and sync against a fake daemon.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/app.h"
#include "cli/commands/command_test_fixture.h"
#include "cli/term_style.h"
#include "core/api/query.h"

namespace morvane::cli {
namespace {

namespace fs = std::filesystem;
using testing::FakeDaemon;
using testing::t;

// Reads in binary mode so that comparisons see the exact bytes. A file that cannot be opened
// yields "", so a comparison with non-empty content also fails when the file is missing.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Throws when the body is not JSON, lacks the member or holds something other than a string there,
// so a malformed request cannot pass as an empty value.
std::string json_member(const std::string& body, const std::string& name) {
  const auto j = nlohmann::json::parse(body);
  return j.at(name).get<std::string>();
}

// Returns the decoded value of the first parameter with that name. Without a '?', find gives npos,
// npos + 1 wraps to 0 and the whole target is parsed as a query.
std::string query_member(const std::string& target, const std::string& name) {
  const auto q = target.substr(target.find('?') + 1);
  for (const auto& [k, v] : core::api::parse_query_pairs(q))
    if (k == name) return v;
  // A marker rather than "", so that a parameter that was not sent differs from one sent empty.
  return "<absent>";
}

// A directory under /tmp/morvane_, as a user of the plain transfer form makes.
class TransferDirForTest {
 public:
  TransferDirForTest() {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable string.
    // The morvane_test_ part keeps this directory out of the count in staging_dirs_left, while the
    // path still begins with /tmp/morvane_.
    std::string templ = "/tmp/morvane_test_XXXXXX";
    path_ = ::mkdtemp(templ.data());
  }
  // Removes the directory with whatever the test or the fake daemon wrote into it, even when an
  // ASSERT leaves the test early.
  ~TransferDirForTest() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Transfer directories of the client's own making left in /tmp.
size_t staging_dirs_left() {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator("/tmp")) {
    const auto name = e.path().filename().string();
    // An "upload" entry inside marks a directory the client made for a push. Directories of
    // TransferDirForTest are skipped by name.
    if (name.starts_with("morvane_") && !name.starts_with("morvane_test_") && e.is_directory() &&
        fs::exists(e.path() / "upload"))
      ++n;
  }
  return n;
}

// googletest builds a new fixture object per test, so routes, recorded requests and the node root
// do not carry over from one test to the next.
class Files : public testing::DaemonCommandTest {};

TEST_F(Files, PushStagesAPlainFileAndRemovesTheStagedName) {
  root_.write("photos/cat.jpg", "meow bytes");
  const std::string local = (root_.path() / "photos/cat.jpg").string();
  std::string seen_content, seen_path;
  // The staged path has to be read inside the handler: the client removes it once the push is
  // over, so looking after run() would find nothing.
  daemon_.route("POST", "/files/push", [&](const FakeDaemon::Request& req) {
    seen_path = json_member(req.body, "local_path");
    seen_content = read_text(seen_path);  // the daemon reads the file in place
    return FakeDaemon::Reply{200, "text/plain", "Uploaded"};
  });
  const auto r = run({"push", local});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, t("file_uploaded", {local, "cat.jpg"}) + "\n");
  EXPECT_TRUE(seen_path.starts_with("/tmp/morvane_")) << seen_path;
  EXPECT_EQ(seen_content, "meow bytes");
  // Checks the parent directory, not just the staged file, so an empty staging directory left
  // behind fails the test too.
  EXPECT_FALSE(fs::exists(fs::path(seen_path).parent_path()));
  EXPECT_EQ(read_text(local), "meow bytes");  // the staged name went, the file stays
  const auto req = daemon_.requests_to("POST", "/files/push").at(0);
  EXPECT_EQ(json_member(req.body, "virtual_path"), "cat.jpg");
  EXPECT_EQ(req.headers.at("content-type"), "application/json");
}

// A file already under /tmp/morvane_ is not staged: local_path in the request has to be the path
// as typed.
TEST_F(Files, PushSendsTransferPathsAsTyped) {
  daemon_.route("POST", "/files/push", FakeDaemon::Reply{200, "text/plain", "ok"});
  TransferDirForTest transfer;
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the client runs.
  std::ofstream(transfer.path() / "b.txt") << "b";
  const std::string typed = (transfer.path() / "b.txt").string();
  // Pairs the arguments with the expected local_path and virtual_path. Without --path the stored
  // name is the file name, here b.txt.
  const std::pair<std::vector<std::string>, std::pair<std::string, std::string>> cases[] = {
      {{"push", typed}, {typed, "b.txt"}},
      {{"push", typed, "--path", "docs/b2.txt"}, {typed, "docs/b2.txt"}},
      // Stored without its leading slashes, and reported under that name.
      {{"push", typed, "--path", "/abs/x.txt"}, {typed, "abs/x.txt"}},
      {{"push", typed, "--path", "//two/x.txt"}, {typed, "two/x.txt"}},
  };
  for (const auto& [args, sent] : cases) {
    const auto r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, t("file_uploaded", {typed, sent.second}) + "\n");
    // Requests pile up over the loop, so back() picks the push of the current round.
    const auto body = daemon_.requests_to("POST", "/files/push").back().body;
    // Compares the body as text, which also fixes the member order and the absence of spaces. The
    // doubled braces are fmt's escape for literal ones.
    EXPECT_EQ(body, fmt::format(R"({{"local_path":"{}","virtual_path":"{}"}})", sent.first,
                                sent.second));
  }
}

// After storing a file, push asks whether it would outlive this machine and
// says so once when not; a daemon that cannot tell leaves the push as it was.
TEST_F(Files, PushWarnsWhenTheFileWouldBeLostWithThisMachine) {
  daemon_.route("POST", "/files/push", FakeDaemon::Reply{200, "text/plain", "ok"});
  TransferDirForTest transfer;
  std::ofstream(transfer.path() / "b.txt") << "b";
  const std::string local = (transfer.path() / "b.txt").string();
  // Left without its closing brace so that the cases can append their own members, or just "}", to
  // the same report.
  const std::string report =
      R"({"total_files":1,"recoverable_files":1,"total_bytes":1,"recoverable_bytes":1,"sync_pct":100.0,)"
      R"("files":[{"virtual_path":"docs/b 1.txt","size_bytes":1,"recoverable":true,"healthy_chunks":1,)"
      R"("total_chunks":1}])";
  const std::string warning = t("file_machine_loss", {"docs/b 1.txt"}) + "\n";
  // Pairs the daemon's answer to the check with the warning expected on standard error. The
  // warning is due when machine_loss_files is 1, and not when it is 0, absent or the check fails
  // with 500.
  const struct {
    FakeDaemon::Reply check;
    std::string err;
  } cases[] = {
      {{200, "application/json", report + R"(,"machine_loss_files":1,"peer_machines":0,"machines_needed":2})"},
       warning},
      {{200, "application/json", report + R"(,"machine_loss_files":0})"}, ""},
      {{200, "application/json", report + "}"}, ""},  // an older daemon
      {{500, "text/plain", "db"}, ""},
  };
  for (const auto& c : cases) {
    // The loop relies on a route registered again for the same method and path taking over from
    // the earlier one.
    daemon_.route("GET", "/files/check", c.check);
    const auto r = run({"push", local, "--path", "docs/b 1.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, t("file_uploaded", {local, "docs/b 1.txt"}) + "\n");
    // Turns standard error into either the warning or "", the two values c.err can have, so other
    // text there does not decide the case.
    EXPECT_EQ(r.err.find(warning) == std::string::npos ? "" : warning, c.err) << r.err;
  }
  const auto asked = daemon_.requests_to("GET", "/files/check");
  // Four pushes make four checks: the one answered with 500 is not repeated.
  ASSERT_EQ(asked.size(), 4u);
  // The query names the stored path, not the local one. '/' is sent as %2F and the space as %20,
  // not as '+'.
  EXPECT_EQ(asked[0].target, "/files/check?path=docs%2Fb%201.txt");
}

// Goes from local refusals, which must not reach the daemon, to refusals by the daemon and finally
// to no answer at all.
TEST_F(Files, PushFailures) {
  auto r = run({"push", "no/such/file.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, error_only(t("file_not_found", {"no/such/file.txt"})));
  EXPECT_TRUE(daemon_.requests().empty());
  // A directory is refused as one, before the daemon is asked.
  const std::string dir = root_.path().string() + "/";
  // Both paths end in '/', so their file name part is empty. They still have to be reported as
  // directories, with the path as typed.
  for (const std::string& d : {dir, std::string("/")}) {
    r = run({"push", d});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, error_only(t("file_is_directory", {d})));
  }
  // So is what has no contents to keep.
  r = run({"push", "/dev/null"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, error_only(t("file_not_regular", {"/dev/null"})));
  EXPECT_TRUE(daemon_.requests().empty());

  root_.write("a.txt", "a");
  const std::string local = (root_.path() / "a.txt").string();
  daemon_.route("POST", "/files/push", FakeDaemon::Reply{500, "text/plain", "No session key set"});
  r = run({"push", local});
  EXPECT_EQ(r.status, 1);
  // The report carries the status line as well as the daemon's own text.
  EXPECT_EQ(r.err, error_only(t("file_upload_failed", {"500 Internal Server Error", "No session key set"})));
  // A runaway error body is cut.
  daemon_.route("POST", "/files/push", FakeDaemon::Reply{400, "text/plain", std::string(100000, 'x')});
  r = run({"push", local});
  // Of the 100000 bytes, the first 4096 are kept and an ellipsis is added to show the cut.
  EXPECT_EQ(r.err, error_only(t("file_upload_failed", {"400 Bad Request", std::string(4096, 'x') + "\u2026"})));

  r = run_down({"push", local});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with(not_responding(t("ctx_push_request")))) << r.err;
  // Counted after an answer of 500, one of 400 and no answer, so none of these failures may leave
  // a staging directory behind.
  EXPECT_EQ(staging_dirs_left(), 0u);
}

// A /files/attr answer for a plain file. Routing it tells the client that the path exists and is
// no folder, so the error of the pull or delete itself is what gets reported.
constexpr const char* kStoredFile =
    R"({"virtual_path":"x.bin","size":3,"chunks_count":1,"upload_date":0,"is_dir":false})";

// The daemon's side of a pull: the file written at dest_path, mode 0600.
FakeDaemon::Reply write_pulled(const FakeDaemon::Request& req, const std::string& content) {
  const auto dest = query_member(req.target, "dest_path");
  // The stream closes at the end of this statement, so the content is complete before the
  // permissions change and the reply goes out.
  std::ofstream(dest, std::ios::binary) << content;
  fs::permissions(dest, fs::perms::owner_read | fs::perms::owner_write);
  return {200, "text/plain", "Downloaded to " + dest};
}

// The daemon writes to a transfer path of the client's choosing, and the client then puts the file
// at the destination. The handler records that path because it is gone by the time run() returns.
TEST_F(Files, PullMovesTheFileToTheDestination) {
  std::string sent_dest;
  daemon_.route("GET", "/files/pull", [&](const FakeDaemon::Request& req) {
    sent_dest = query_member(req.target, "dest_path");
    return write_pulled(req, "report body");
  });
  const std::string dest = (root_.path() / "out.pdf").string();
  // The destination exists beforehand with longer content, so leftovers of the old file would show
  // in the comparison below.
  std::ofstream(dest) << "old content, replaced";
  auto r = run({"pull", "docs/report.pdf", "--dest", dest});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, t("file_downloaded", {"docs/report.pdf", dest}) + "\n");
  EXPECT_EQ(read_text(dest), "report body");
  EXPECT_TRUE(sent_dest.starts_with("/tmp/morvane_")) << sent_dest;
  EXPECT_FALSE(fs::exists(fs::path(sent_dest).parent_path()));
  const auto target = daemon_.requests_to("GET", "/files/pull").at(0).target;
  EXPECT_EQ(query_member(target, "virtual_path"), "docs/report.pdf");
  // Fixes the parameter order in the query: virtual_path before dest_path.
  EXPECT_LT(target.find("virtual_path="), target.find("dest_path="));

  // Without --dest: the file name, relative to the working directory.
  const fs::path before = fs::current_path();
  // The working directory belongs to the whole process, so it is put back right after the run and
  // before the checks.
  fs::current_path(root_.path());
  r = run({"pull", "docs/report.pdf"});
  fs::current_path(before);
  EXPECT_EQ(r.status, 0) << r.err;
  // The default destination is the last component of the stored path: docs/report.pdf becomes
  // report.pdf, and is reported in that relative form.
  EXPECT_EQ(r.out, t("file_downloaded", {"docs/report.pdf", "report.pdf"}) + "\n");
  EXPECT_EQ(read_text(root_.path() / "report.pdf"), "report body");
}

// For a destination already under /tmp/morvane_, dest_path is the user's own path and no transfer
// path comes between.
TEST_F(Files, PullToATransferPathIsLeftToTheDaemon) {
  daemon_.route("GET", "/files/pull", [](const FakeDaemon::Request& req) { return write_pulled(req, "x"); });
  TransferDirForTest transfer;
  const std::string dest = (transfer.path() / "got").string();
  // The stored path contains the characters that structure a query. Sent unescaped, it would be
  // split at '&' and virtual_path would arrive as "a?b" beside a separate c=d.
  const auto r = run({"pull", "a?b&c=d", "--dest", dest});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto target = daemon_.requests_to("GET", "/files/pull").at(0).target;
  EXPECT_EQ(query_member(target, "dest_path"), dest);
  EXPECT_EQ(query_member(target, "virtual_path"), "a?b&c=d");
  EXPECT_EQ(read_text(dest), "x");
}

TEST_F(Files, PullFailuresLeaveNoFile) {
  daemon_.route("GET", "/files/pull", FakeDaemon::Reply{500, "text/plain", "No session key set"});
  // With the path known as a stored file, the 500 is reported as a failed download. Without this
  // answer the client could say instead that the path is not stored.
  daemon_.route_json("GET", "/files/attr", kStoredFile);
  const std::string dest = (root_.path() / "x.bin").string();
  auto r = run({"pull", "x.bin", "--dest", dest});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, error_only(t("file_download_failed", {"500 Internal Server Error", "No session key set"})));
  EXPECT_FALSE(fs::exists(dest));
  // A 2xx without the file written: the move fails and says where.
  daemon_.route("GET", "/files/pull", FakeDaemon::Reply{200, "text/plain", "ok"});
  // The reply claims success but nothing was written, so a 2xx status alone must not count as a
  // finished pull.
  r = run({"pull", "x.bin", "--dest", dest});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with(t("error_label") + ": Copying /tmp/morvane_")) << r.err;
  EXPECT_FALSE(fs::exists(dest));
  r = run_down({"pull", "x.bin"});
  EXPECT_TRUE(r.err.starts_with(not_responding(t("ctx_pull_request")))) << r.err;
  // When no answer came, the report leaves out the private transfer path, which would mean nothing
  // to the user.
  EXPECT_EQ(r.err.find("/tmp/morvane_"), std::string::npos) << r.err;
}

// The destination is checked before the daemon is asked; an existing
// directory receives the file under its own name, as cp does.
TEST_F(Files, PullChecksTheDestinationFirst) {
  daemon_.route("GET", "/files/pull", [](const FakeDaemon::Request& req) { return write_pulled(req, "pdf"); });
  // A path that names no file, or an empty destination, is said as such.
  for (const char* path : {"", "/"}) {
    const auto r = run({"pull", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, error_only(t("file_pull_no_path", {path})));
  }
  EXPECT_EQ(run({"pull", "docs/report.pdf", "--dest", ""}).err, error_only(t("file_dest_empty")));
  EXPECT_TRUE(daemon_.requests().empty());
  const std::string missing = (root_.path() / "no/such/folder").string();
  // The message names the missing folder, not the whole destination: for
  // .../no/such/folder/copy.pdf it says .../no/such/folder.
  auto r = run({"pull", "docs/report.pdf", "--dest", missing + "/copy.pdf"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, error_only(t("file_dest_missing", {missing})));
  root_.write("a-file", "x");
  r = run({"pull", "docs/report.pdf", "--dest", (root_.path() / "a-file/copy.pdf").string()});
  // A parent that exists but is a plain file gets the same message as a missing one.
  EXPECT_EQ(r.err, error_only(t("file_dest_missing", {(root_.path() / "a-file").string()})));
  // No pull was sent for any of the refused destinations above.
  EXPECT_TRUE(daemon_.requests().empty());

  fs::create_directories(root_.path() / "inbox");
  for (const std::string& into : {(root_.path() / "inbox").string(), (root_.path() / "inbox/").string()}) {
    r = run({"pull", "docs/report.pdf", "--dest", into});
    ASSERT_EQ(r.status, 0) << r.err;
    // Joining adds a separator only where one is lacking, so inbox and inbox/ give the same
    // expected path.
    const std::string placed = (fs::path(into) / "report.pdf").string();
    EXPECT_EQ(r.out, t("file_downloaded", {"docs/report.pdf", placed}) + "\n");
    EXPECT_EQ(read_text(root_.path() / "inbox/report.pdf"), "pdf");
  }
}

// A path the store does not hold (or holds as a directory) is said in those
// words, not as the daemon's failure; the daemon's text never shows the
// client's private transfer path.
constexpr const char* kFolderContents =
    R"([{"virtual_path":"docs/a.txt","size":2,"chunks_count":1,"upload_date":0,"is_dir":false}])";

// The failed pull alone does not tell why it failed, so the expected words follow from what
// /files/attr and the /files listing answer. The steps below change these answers one at a time.
TEST_F(Files, PullOfWhatTheStoreDoesNotHold) {
  std::string sent_dest;
  daemon_.route("GET", "/files/pull", [&](const FakeDaemon::Request& req) {
    sent_dest = query_member(req.target, "dest_path");
    return FakeDaemon::Reply{500, "text/plain", "File not found in manifest: nope.txt"};
  });
  daemon_.route("GET", "/files/attr", FakeDaemon::Reply{404, "text/plain", "Not found: nope.txt"});
  daemon_.route_json("GET", "/files", "[]");
  const std::string dest = (root_.path() / "n.txt").string();
  auto r = run({"pull", "nope.txt", "--dest", dest});
  EXPECT_EQ(r.status, 1);
  // Attr says 404 and the listing is empty, so the path is neither a file nor a folder. The
  // daemon's own wording is dropped.
  EXPECT_EQ(r.err, error_only(t("file_not_stored", {"nope.txt"})));
  EXPECT_EQ(query_member(daemon_.requests_to("GET", "/files/attr").at(0).target, "path"), "nope.txt");

  // A folder that has no entry of its own, only files below it.
  daemon_.route_json("GET", "/files", kFolderContents);
  // Attr still answers 404 here. The non-empty listing alone makes docs a folder.
  r = run({"pull", "docs", "--dest", dest});
  EXPECT_EQ(r.err, error_only(t("file_is_directory", {"docs"})));
  const auto listed = daemon_.requests_to("GET", "/files");
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(query_member(listed.back().target, "dir"), "docs");

  // Now the entry itself says is_dir, the other way for a path to count as a folder.
  daemon_.route_json("GET", "/files/attr",
                     R"({"virtual_path":"docs","size":0,"chunks_count":0,"upload_date":0,"is_dir":true})");
  r = run({"pull", "docs", "--dest", dest});
  EXPECT_EQ(r.err, error_only(t("file_is_directory", {"docs"})));

  daemon_.route_json("GET", "/files/attr", kStoredFile);
  // Quotes the dest_path it was sent, as a daemon error could. The report has to show the user's
  // destination in place of that transfer path.
  daemon_.route("GET", "/files/pull", [](const FakeDaemon::Request& req) {
    return FakeDaemon::Reply{500, "text/plain", "Writing to " + query_member(req.target, "dest_path") + ": full"};
  });
  r = run({"pull", "x.bin", "--dest", dest});
  EXPECT_EQ(r.err, error_only(t("file_download_failed", {"500 Internal Server Error", "Writing to " + dest + ": full"})));
  EXPECT_FALSE(fs::exists(dest));
}

// The root listing. The size of docs is the sum of its contents used below: 2048 + 3 + 1048576 =
// 1050627. The last date is close to the lowest 64-bit value, to check that formatting copes with
// it.
constexpr const char* kListing = R"([
  {"virtual_path":"docs","size":1050627,"chunks_count":0,"upload_date":0,"is_dir":true},
  {"virtual_path":"docs2.txt","size":1536,"chunks_count":1,"upload_date":1709647620,"is_dir":false},
  {"virtual_path":"notes.txt","size":5,"chunks_count":1,"upload_date":-9223372036854775807,"is_dir":false}])";

// Builds the full target with its query, so that a route can answer for one folder while the plain
// /files route serves the root listing.
std::string dir_query(const std::string& dir) { return "/files?" + core::api::build_query({{"dir", dir}}); }

// A path that names a directory lists what it holds; any other path keeps
// the entries of its folder that begin with it.
TEST_F(Files, LsListsDirectoriesAndFiltersByPrefix) {
  daemon_.route_json("GET", "/files", kListing);
  daemon_.route_json("GET", dir_query("docs"), R"([
    {"virtual_path":"docs/a.txt","size":2048,"chunks_count":1,"upload_date":0,"is_dir":false},
    {"virtual_path":"docs/ab","size":3,"chunks_count":1,"upload_date":0,"is_dir":false},
    {"virtual_path":"docs/sub","size":1048576,"chunks_count":0,"upload_date":0,"is_dir":true}])");
  daemon_.route_json("GET", dir_query("docs/sub"), "[]");
  // Sizes are right-aligned in ten columns and count in steps of 1024: 1536 bytes are 1.5 KB and
  // 1050627 are 1.0 MB. 1709647620 is 2024-03-05 14:07 in UTC, and the extreme negative date is
  // shown as the epoch.
  const std::string docs = "    1.0 MB  1970-01-01 00:00  docs\n";
  const std::string docs2 = "    1.5 KB  2024-03-05 14:07  docs2.txt\n";
  const std::string notes = "       5 B  1970-01-01 00:00  notes.txt\n";
  const std::string a = "    2.0 KB  1970-01-01 00:00  docs/a.txt\n";
  const std::string ab = "       3 B  1970-01-01 00:00  docs/ab\n";
  const std::string sub = "    1.0 MB  1970-01-01 00:00  docs/sub\n";
  // "docs" names a folder and lists its contents, so docs2.txt does not appear. "doc" names none
  // and filters the root by prefix, giving docs and docs2.txt. An existing but empty folder,
  // docs/sub, is a success with its own message.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"ls"}, docs + docs2 + notes},     {{"ls", "/"}, docs + docs2 + notes},
      {{"ls", ""}, docs + docs2 + notes}, {{"ls", "docs"}, a + ab + sub},
      {{"ls", "/docs/"}, a + ab + sub},   {{"ls", "notes.txt"}, notes},
      {{"ls", "doc"}, docs + docs2},      {{"ls", "docs/a"}, a + ab},
      {{"ls", "docs/sub"}, t("ls_empty") + "\n"},
  };
  for (const auto& [args, out] : cases) {
    const auto r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, out) << args.back();
  }
  // A path that names nothing is not an empty folder.
  for (const char* path : {"zzz", "docs/zzz"}) {
    const auto r = run({"ls", path});
    EXPECT_EQ(r.status, 1) << path;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, error_only(t("file_not_stored", {path})));
  }
}

TEST_F(Files, LsFailures) {
  daemon_.route_json("GET", "/files", "[]");
  EXPECT_EQ(run({"ls"}).out, t("ls_empty") + "\n");
  // In turn: a negative size, a fractional size, a missing is_dir, an is_dir of the wrong type,
  // cut-off JSON and a null in place of the array. One bad entry fails the command rather than
  // being skipped.
  for (const char* body : {
           R"([{"virtual_path":"a","size":-1,"chunks_count":0,"upload_date":0,"is_dir":false}])",
           R"([{"virtual_path":"a","size":1.5,"chunks_count":0,"upload_date":0,"is_dir":false}])",
           R"([{"virtual_path":"a","size":1,"chunks_count":0,"upload_date":0}])",
           R"([{"virtual_path":"a","size":1,"chunks_count":0,"upload_date":0,"is_dir":"no"}])",
           "[1,2", "null"}) {
    daemon_.route_json("GET", "/files", body);
    const auto r = run({"ls"});
    EXPECT_EQ(r.status, 1) << body;
    EXPECT_TRUE(r.err.starts_with(error_with_causes(t("ctx_parsing_files")))) << r.err;
  }
  daemon_.route("GET", "/files", FakeDaemon::Reply{401, "text/plain", ""});
  // The root holds no token file yet, so the report is the one for a missing token. The empty body
  // leaves just the status line to show.
  EXPECT_EQ(run({"ls"}).err, unauthorized(t("api_error", {"401 Unauthorized"})));
  // With a token that the daemon refuses: the file it came from.
  root_.write("identity/api_token", std::string(64, 'a') + "\n");
  const std::string token_file = (root_.path() / "identity/api_token").string();
  EXPECT_EQ(run({"ls"}).err, error_with_causes(t("api_token_refused", {token_file})) +
                                 t("api_error", {"401 Unauthorized"}) + "\n");
  // The file ends in a newline and the header does not: the token is stripped before it is sent.
  EXPECT_EQ(daemon_.requests().back().headers.at("authorization"), "Bearer " + std::string(64, 'a'));
  EXPECT_TRUE(run_down({"ls"}).err.starts_with(not_responding(t("ctx_querying_files"))));
}

TEST_F(Files, RmEncodesThePath) {
  // Answers what has no route of its own, here the DELETE requests, whose targets differ from case
  // to case.
  daemon_.fallback([](const FakeDaemon::Request&) { return FakeDaemon::Reply{200, "application/json", "[]"}; });
  daemon_.route_json("GET", "/files/attr", kStoredFile);
  const std::pair<const char*, const char*> cases[] = {
      {"a?b.txt", "/files/a%3Fb.txt"},
      {"docs/My File#1.txt", "/files/docs/My%20File%231.txt"},
      {"/x/\u00e9~-._", "/files//x/%C3%A9~-._"},
      {"100%", "/files/100%25"},
  };
  for (const auto& [path, target] : cases) {
    const auto r = run({"rm", path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, t("file_deleted", {path}) + "\n");
    // The delete is the last request of the run, so the look-up of the path comes before it.
    EXPECT_EQ(daemon_.requests().back().method, "DELETE");
    EXPECT_EQ(daemon_.requests().back().target, target);
  }
}

TEST_F(Files, RmFailures) {
  // With this fallback a path is unknown to /files/attr, and the DELETE of one that is known fails
  // too.
  daemon_.fallback([](const FakeDaemon::Request&) { return FakeDaemon::Reply{404, "text/plain", "no such file"}; });
  daemon_.route_json("GET", "/files", "[]");
  EXPECT_EQ(run({"rm", "gone.txt"}).err, error_only(t("file_not_stored", {"gone.txt"})));
  // Gone between the look-up and the delete.
  daemon_.route_json("GET", "/files/attr", kStoredFile);
  // Attr finds the file and the DELETE then meets the 404 fallback. The report carries the status
  // line without the daemon's "no such file".
  EXPECT_EQ(run({"rm", "x.bin"}).err, error_only(t("file_delete_failed", {"404 Not Found"})));
  EXPECT_TRUE(run_down({"rm", "x"}).err.starts_with(not_responding(t("ctx_delete_request"))));
}

// A path that names no file, or one the daemon cannot take, says what is
// wrong with it rather than a bare status.
TEST_F(Files, RmOfAPathThatNamesNoFile) {
  daemon_.route("GET", "/files/attr", FakeDaemon::Reply{400, "text/plain", "Path traversal detected"});
  // Paths made of nothing but slashes count as empty and are refused before a request is made.
  for (const char* path : {"", "/", "///"}) {
    const auto r = run({"rm", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, error_only(t("file_rm_no_path", {path})));
  }
  EXPECT_TRUE(daemon_.requests().empty());  // nothing asked of the daemon
  auto r = run({"rm", "a/../b"});
  EXPECT_EQ(r.err, error_only(t("file_bad_path", {"a/../b", "Path traversal detected"})));
  daemon_.route("GET", "/files/attr", FakeDaemon::Reply{400, "text/plain", ""});
  r = run({"rm", "a/../b"});
  // With an empty body the status line stands in for the daemon's explanation.
  EXPECT_EQ(r.err, error_only(t("file_bad_path", {"a/../b", "400 Bad Request"})));
  EXPECT_TRUE(daemon_.requests_to("DELETE", "/files/a/../b").empty());
}

// A folder is never reported deleted: the daemon's delete would drop the
// folder's entry and leave the files below it.
TEST_F(Files, RmRefusesFolders) {
  // Pairs the attr answer with the listing below the folder. A null attr stands for a 404, so that
  // case can be recognised from the listing alone.
  const std::pair<const char*, const char*> folders[] = {
      // an explicit folder entry
      {R"({"virtual_path":"docs","size":0,"chunks_count":0,"upload_date":0,"is_dir":true})", "[]"},
      // a folder known only from the files below it
      {nullptr, kFolderContents},
  };
  for (const auto& [attr, below] : folders) {
    if (attr) daemon_.route_json("GET", "/files/attr", attr);
    else daemon_.route("GET", "/files/attr", FakeDaemon::Reply{404, "text/plain", "Not found: docs"});
    daemon_.route_json("GET", "/files", below);
    const auto r = run({"rm", "docs"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, error_only(t("file_rm_is_folder", {"docs"})));
  }
  // Checked after both cases: refusing in words is not enough, the DELETE must not have been sent.
  EXPECT_TRUE(daemon_.requests_to("DELETE", "/files/docs").empty());
}

// Calls run_main directly with string streams, because run() passes NO_COLOR to the client and
// would suppress the sequences checked here.
TEST_F(Files, DirectoriesAndSyncOutcomesAreColouredOnATerminal) {
  daemon_.route_json("GET", "/files", kListing);
  daemon_.route("POST", "/sync", FakeDaemon::Reply{202, "application/json", R"({"status":"running"})"});
  ScopedColours colours(true);
  std::ostringstream out, err;
  ASSERT_EQ(run_main(morvane::testing::real_env(), {"morvane", "--api", daemon_.url(), "ls"}, out, err), 0) << err.str();
  // Bold blue wraps the folder's name alone, with the reset before the newline. The plain file in
  // the next check has no sequence around its name.
  EXPECT_NE(out.str().find("  \x1b[1;34mdocs\x1b[0m\n"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("  docs2.txt\n"), std::string::npos);
  // Empties the stream so that the exact comparison below sees the output of sync without that of
  // ls.
  out.str("");
  ASSERT_EQ(run_main(morvane::testing::real_env(), {"morvane", "--api", daemon_.url(), "sync"}, out, err), 0) << err.str();
  EXPECT_EQ(out.str(), t("sync_starting") + " \x1b[33m" + t("sync_running") + "\x1b[0m\n");
}

TEST_F(Files, Sync) {
  // Holds the daemon's status, the exit code, standard output and standard error. Success is
  // limited to 200 (done) and 202 (still running): 201 is reported as an error although it is a
  // 2xx status.
  const std::tuple<int, int, std::string, std::string> cases[] = {
      {200, 0, t("sync_starting") + " " + t("sync_done") + "\n", ""},
      {202, 0, t("sync_starting") + " " + t("sync_running") + "\n", ""},
      // A failure ends the "Synchronizing…" line before the report.
      {500, 1, t("sync_starting") + "\n", error_only(t("api_error", {"500"}))},
      {201, 1, t("sync_starting") + "\n", error_only(t("api_error", {"201"}))},
  };
  for (const auto& [status, exit_code, out, err] : cases) {
    daemon_.route("POST", "/sync", FakeDaemon::Reply{status, "application/json", R"({"status":"ok"})"});
    const auto r = run({"sync"});
    EXPECT_EQ(r.status, exit_code) << status;
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, err);
  }
  // The sync request is a POST without a body.
  EXPECT_TRUE(daemon_.requests().back().body.empty());
  const auto r = run_down({"sync"});
  // The starting line is printed before the request, so it appears even when nothing answers, and
  // it is ended before the report follows on standard error.
  EXPECT_EQ(r.out, t("sync_starting") + "\n");
  EXPECT_TRUE(r.err.starts_with(error_with_causes(t("daemon_not_responding")))) << r.err;
}

}  // namespace
}  // namespace morvane::cli
