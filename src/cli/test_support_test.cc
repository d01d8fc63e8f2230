// The fake daemon and the shims are what every command test stands on.
#include "cli/test_support.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>

#include "cli/http_client.h"

namespace morvane::cli::testing {
namespace {

TEST(FakeDaemon, RoutesQueriesHandlersAndRecords) {
  FakeDaemon d;
  d.route_json("GET", "/status", R"({"a":1})");
  // Both routes match /files?dir=x; the one that names the query must answer it, and the bare path
  // takes other queries.
  d.route("GET", "/files?dir=x", FakeDaemon::Reply{200, "text/plain", "exact"});
  d.route("GET", "/files", FakeDaemon::Reply{200, "text/plain", "any"});
  d.route("POST", "/echo", [](const FakeDaemon::Request& r) {
    // The client sends X-T, yet the handler finds it as x-t. Without that header at() throws,
    // which the later post_body call relies on.
    return FakeDaemon::Reply{201, "text/plain", r.body + r.headers.at("x-t")};
  });
  HttpClient c({std::chrono::seconds(5), {}});
  EXPECT_EQ(c.get(d.url() + "/status").body, R"({"a":1})");
  EXPECT_EQ(c.get(d.url() + "/files?dir=x").body, "exact");
  EXPECT_EQ(c.get(d.url() + "/files?dir=y").body, "any");
  const std::string_view body = "hi";
  const auto echo = c.send("POST", d.url() + "/echo", {{"X-T", "!"}}, &body);
  EXPECT_EQ(echo.status, 201);
  EXPECT_EQ(echo.body, "hi!");
  EXPECT_EQ(c.post_body(d.url() + "/echo", "hi", "text/plain").status, 500);  // handler threw
  EXPECT_EQ(c.get(d.url() + "/nope").status, 404);
  EXPECT_EQ(c.post(d.url() + "/status").status, 404);  // the method is part of the route
  // Unmatched requests count too: one status, two files, two echo, the unknown path and the POST
  // to /status.
  EXPECT_EQ(d.requests().size(), 7u);
  ASSERT_EQ(d.requests_to("GET", "/files").size(), 2u);
  EXPECT_EQ(d.requests_to("GET", "/files")[1].target, "/files?dir=y");
}

TEST(FakeDaemon, SilentAndClosingConnectionsFailTheRequest) {
  FakeDaemon d;
  d.route_json("GET", "/status", "{}");
  // The short timeout bounds the wait in Silent mode, where no answer comes.
  HttpClient c({std::chrono::milliseconds(500), {}});
  d.set_mode(FakeDaemon::Mode::Close);
  EXPECT_THROW(c.get(d.url() + "/status"), HttpError);
  d.set_mode(FakeDaemon::Mode::Silent);
  EXPECT_THROW(c.get(d.url() + "/status"), HttpError);
  d.set_mode(FakeDaemon::Mode::Answer);
  EXPECT_EQ(c.get(d.url() + "/status").status, 200);
}

TEST(ShimDir, LogsArgumentsAndAnswers) {
  ShimDir shims;
  // The apostrophe checks that the shim's output text survives shell quoting.
  shims.add("fusermount3", 3, "it's out\n");
  shims.add_script("pkill", "exit 1\n");
  const auto run = [&](const std::string& cmd) {
    // std::system returns a wait status, so the exit code has to be extracted before comparing.
    return WEXITSTATUS(std::system(("PATH=" + shims.path_env(true) + " " + cmd).c_str()));
  };
  EXPECT_EQ(run("fusermount3 -u '/mnt/a b' >/dev/null"), 3);
  EXPECT_EQ(run("pkill -TERM x"), 1);
  EXPECT_NE(run("fusermount -u /x 2>/dev/null"), 0);  // not shimmed: missing
  // Arguments are logged joined by spaces, without their quotes, and the missing fusermount leaves
  // no entry.
  EXPECT_EQ(shims.calls(), (std::vector<std::string>{"fusermount3 -u /mnt/a b", "pkill -TERM x"}));
}

}  // namespace
}  // namespace morvane::cli::testing
