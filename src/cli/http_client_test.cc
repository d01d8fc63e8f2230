/*
 * Exercises the client's HTTP layer, from status phrases up to the error reports of a command.
 * Where a daemon is needed, a FakeServer gives a canned answer and records what it received, while
 * closed_port supplies an address where nothing answers. Requests run directly on an HttpClient or
 * inside call_daemon, send_request or send_status_probe, so failures are seen both as exceptions
 * and as the chain of messages built around them. Translated expectations go through
 * i18n::translate, which aborts the process unless i18n::init has run before.
 */
#include "cli/http_client.h"

#include <gtest/gtest.h>

#include "cli/helpers.h"
#include "cli/test_support.h"

namespace morvane::cli {
namespace {

using testing::FakeServer;

// A code without a known phrase, such as 599, still gives a complete text with a fixed placeholder
// after the number.
TEST(StatusText, ReasonPhrases) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(413), "413 Payload Too Large");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

// Tab and bytes from 0x80 up are allowed, while CR, LF, NUL and DEL are refused; a line break in a
// value would let it start a header of its own.
TEST(HeaderValue, ByteCheck) {
  EXPECT_TRUE(is_valid_header_value("Bearer abc\tdef ~"));
  EXPECT_TRUE(is_valid_header_value("Bearer \x80\xff"));
  EXPECT_FALSE(is_valid_header_value("Bearer a\rb"));
  EXPECT_FALSE(is_valid_header_value("Bearer a\nb"));
  // The explicit length of 10 keeps the NUL and the "b" after it; built from the bare literal, the
  // string would end at "Bearer a".
  EXPECT_FALSE(is_valid_header_value(std::string("Bearer a\0b", 10)));
  EXPECT_FALSE(is_valid_header_value("Bearer \x7f"));
}

TEST(HttpClient, SendsDefaultHeadersMethodsAndBodies) {
  FakeServer server(200, "[]");
  HttpClient client({std::chrono::seconds(10), {{"Authorization", "Bearer tok"}}});
  EXPECT_EQ(client.get(server.url() + "/status").body, "[]");
  client.post_json(server.url() + "/peers/add", R"({"addr":"x"})");
  client.post(server.url() + "/shutdown");
  client.del(server.url() + "/files/a%20b");
  client.send("POST", server.url() + "/shutdown", {}, nullptr);  // no body: still a POST
  const auto reqs = server.requests();
  // The checks below index the recorded requests in sending order, so a wrong count has to end the
  // test here.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/status");
  for (const auto& r : reqs) EXPECT_EQ(r.headers.at("authorization"), "Bearer tok");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].headers.at("content-type"), "application/json");
  EXPECT_EQ(reqs[1].body, R"({"addr":"x"})");
  EXPECT_EQ(reqs[2].method, "POST");
  // A POST without a body must not claim a content type, unlike post_json above.
  EXPECT_EQ(reqs[2].headers.count("content-type"), 0u);
  EXPECT_EQ(reqs[2].body, "");
  EXPECT_EQ(reqs[3].method, "DELETE");
  EXPECT_EQ(reqs[3].target, "/files/a%20b");
  EXPECT_EQ(reqs[4].method, "POST");
  EXPECT_EQ(reqs[4].target, "/shutdown");
  EXPECT_EQ(reqs[4].headers.at("content-length"), "0");
}

// The client returns a 401 as an ordinary response; only call_daemon turns it into an error. That
// chain has exactly one entry, so the context "ctx" is not part of it.
TEST(HttpClient, NonSuccessStatusIsAResponseAndRequireSuccessNamesIt) {
  FakeServer server(401);
  HttpClient client({});
  const auto r = client.get(server.url() + "/status");
  EXPECT_EQ(r.status, 401);
  EXPECT_FALSE(r.ok());
  try {
    call_daemon("ctx", [&] { return client.get(server.url() + "/status"); });
    FAIL();
  } catch (const core::Error& e) {
    EXPECT_EQ(core::error_chain(e),
              std::vector<std::string>{i18n::translate("api_error", {"401 Unauthorized"})});
  }
}

// No answer at all: the daemon is not there, and the report says so first
// (with how to start it), over the command's context and the client's error.
// The query is not shown: it may name private transfer files.
TEST(HttpClient, UnreachableDaemonIsSaidFirstOverContextAndClientErrors) {
  HttpClient client({std::chrono::seconds(10), {}});
  const std::string base = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/files/pull";
  try {
    call_daemon("Sending pull request", [&] { return client.get(base + "?dest_path=%2Ftmp%2Fmorvane_x"); });
    FAIL();
  } catch (const std::exception& e) {
    const auto chain = core::error_chain(e);
    ASSERT_EQ(chain.size(), 4u);
    EXPECT_EQ(chain[0], i18n::translate("daemon_not_responding"));
    EXPECT_EQ(chain[1], "Sending pull request");
    EXPECT_EQ(chain[2], "error sending GET request to " + base);
    // The innermost text describes the connection failure itself, so only its presence is checked,
    // not its wording.
    EXPECT_FALSE(chain[3].empty());
  }
  // A context that already says it is not doubled.
  try {
    call_daemon(i18n::translate("daemon_not_responding"), [&] { return client.get(base); });
    FAIL();
  } catch (const std::exception& e) {
    // Three entries instead of four: the context equals the leading message, so it appears once.
    EXPECT_EQ(core::error_chain(e).size(), 3u);
  }
}

// The silent server never answers, so the 300 ms limit has to end the call, and it counts as no
// answer.
TEST(HttpClient, TimeOutEndsTheRequest) {
  FakeServer server(200, "", /*silent=*/true);
  HttpClient client({std::chrono::milliseconds(300), {}});
  EXPECT_THROW(client.get(server.url() + "/status"), HttpNoAnswer);
}

// An answer that is not one (too long) is an error of the client, not a
// daemon that is away.
TEST(HttpClient, AnOverlongAnswerIsNotTakenForNoAnswer) {
  FakeServer server(200, std::string(2000, 'x'));
  HttpClient::Options options;
  options.max_body_bytes = 100;
  HttpClient client(std::move(options));
  try {
    send_request("Querying", [&] { return client.get(server.url() + "/status"); });
    FAIL();
  } catch (const std::exception& e) {
    // With the 2000-byte body over the limit of 100, the command's context comes first, not the
    // message that the daemon is not responding.
    EXPECT_EQ(core::error_chain(e).at(0), "Querying");
  }
}

TEST(HttpClient, RefusesOtherSchemesAndBadHeaders) {
  HttpClient client({});
  EXPECT_THROW(client.get("file:///etc/hostname"), HttpError);
  EXPECT_THROW(client.get("http://127.0.0.1:1/", {{"X", "a\r\nInjected: 1"}}), HttpError);
  // Default headers are checked on construction, before any request exists.
  EXPECT_THROW(HttpClient({std::chrono::seconds(1), {{"Authorization", "Bearer \n"}}}), HttpError);
}

// The limit is inclusive: a body of 5000 bytes fails at 4999 and passes at 5000.
TEST(HttpClient, RunawayBodiesAreRefused) {
  FakeServer server(200, std::string(5000, 'x'));
  HttpClient::Options options{std::chrono::seconds(10), {}};
  options.max_body_bytes = 4999;
  HttpClient small(options);
  try {
    small.get(server.url() + "/peers");
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(core::error_chain(e).back(), "response body larger than 4999 bytes");
  }
  options.max_body_bytes = 5000;
  HttpClient enough(options);
  EXPECT_EQ(enough.get(server.url() + "/peers").body.size(), 5000u);
}

// The probe has three outcomes: 1 for a success status, 0 for an answer with another status, 2
// when there is no answer or no client. An empty token still sends the header, as "Bearer " with
// nothing after it.
TEST(StatusProbe, OutcomesAndHeader) {
  FakeServer ok(200), refused(500);
  HttpClient client({std::chrono::seconds(10), {}});
  EXPECT_EQ(is_success_status(send_status_probe(&client, ok.url(), "")), 1);
  EXPECT_EQ(ok.requests().at(0).headers.at("authorization"), "Bearer ");
  EXPECT_EQ(is_success_status(send_status_probe(&client, refused.url(), "t")), 0);
  EXPECT_EQ(refused.requests().at(0).target, "/status");
  const std::string down = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  EXPECT_EQ(is_success_status(send_status_probe(&client, down, "t")), 2);
  EXPECT_EQ(is_success_status(send_status_probe(nullptr, ok.url(), "t")), 2);
}

}  // namespace
}  // namespace morvane::cli
