// Beast's response parser trips a false maybe-uninitialized warning under -O2.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "daemon/api/http_server.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "core/api/records.h"
#include "daemon/runtime/blocking.h"
#include "daemon/api/extract.h"
#include "daemon/runtime/sockets.h"
#include "testing/http_test_client.h"

namespace morvane::daemon::api {
namespace {

using namespace core::api;
using testing::ClientResponse;
using testing::raw_request;
using testing::RunningServer;
using testing::TestClient;

// The token is 64 identical letters, so tests can cut it at fixed offsets. `kAuth` is 86
// characters long: 22 for "Authorization: Bearer " and 64 for the token.
const std::string kToken(64, 'a');
const std::string kAuth = "Authorization: Bearer " + kToken;

// Makes a handler that answers 200 with its own name, so a test can tell from the body which route
// was matched. The name lives in the lambda object, not in the coroutine's frame, so the stored
// handler has to outlive a request that is running in it.
Handler named(std::string name) {
  return [name](Request&) -> asio::awaitable<Response> { co_return Response::text(name); };
}

// Sends the parsed body back as JSON. A response therefore shows what the parser kept, which keys
// it dropped and which defaults it filled in, and a body it rejects never gets as far as this
// handler.
template <class T>
Handler json_echo() {
  return json_route<T>([](Request&, T body) -> asio::awaitable<Response> { co_return json_response(body); });
}

// The query-string counterpart of `json_echo`: the decoded values come back as JSON, so
// percent-decoding and absent fields can be read off the response.
template <class T>
Handler query_echo() {
  return query_route<T>([](Request&, T q) -> asio::awaitable<Response> { co_return json_response(q); });
}

// Answers with the name and the number of bytes read instead of the bytes themselves, so the 32
// MiB tests compare a short string. `read_body` is the buffered read, the one bound by
// `kApiBodyLimit`.
Handler raw_body_size(std::string name) {
  return [name](Request& req) -> asio::awaitable<Response> {
    std::string body = co_await req.read_body();
    co_return Response::text(name + " " + std::to_string(body.size()));
  };
}

// The API's route table, in registration order, with stub handlers.
std::shared_ptr<Router> api_router() {
  auto r = std::make_shared<Router>(kToken);
  r->add(Method::Get, "/status", named("handle_status"));
  r->add(Method::Get, "/peers", named("handle_list_peers"));
  r->add(Method::Post, "/peers/add", json_echo<AddPeerRequest>());
  r->add(Method::Get, "/peers/impact", query_echo<AddrQuery>());
  r->add(Method::Post, "/peers/remove", json_echo<RemovePeerRequest>());
  r->add(Method::Get, "/quota", named("handle_quota"));
  r->add(Method::Post, "/quota/resize", json_echo<ResizeQuotaRequest>());
  r->add(Method::Get, "/files", query_echo<DirQuery>());
  r->add(Method::Get, "/files/tree", named("handle_files_tree"));
  r->add(Method::Post, "/files/push", json_echo<PushRequest>());
  r->add(Method::Post, "/files/queue", json_echo<PushRequest>());
  r->add(Method::Get, "/files/check", named("handle_files_check"));
  r->add(Method::Get, "/files/pull", query_echo<PullQuery>());
  r->add(Method::Get, "/files/attr", query_echo<PathQuery>());
  // `*path` takes the rest of the path, slashes included, and the handler sees it decoded:
  // /files/my%20dir/a+b.txt gives "my dir/a+b.txt", with the plus left alone. It needs at least
  // one character, so /files/ is a 404.
  r->add(Method::Delete, "/files/*path", [](Request& req) -> asio::awaitable<Response> {
    co_return Response::text("handle_delete_file " + std::string(req.param("path")));
  });
  r->add(Method::Post, "/files/rename", json_echo<RenameFileRequest>());
  r->add(Method::Post, "/files/patch_chunk", json_echo<PatchChunkRequest>());
  r->add(Method::Post, "/dirs/create", json_echo<CreateDirRequest>());
  r->add(Method::Post, "/shards/store", raw_body_size("handle_store_shard"));
  r->add(Method::Post, "/shards/challenge", named("handle_challenge"));
  // `:fragment_id` takes exactly one segment: /shards/ab_1 matches with "ab_1", while /shards/ab/1
  // matches nothing and gives 404.
  r->add(Method::Get, "/shards/:fragment_id", [](Request& req) -> asio::awaitable<Response> {
    co_return Response::text("handle_get_shard " + std::string(req.param("fragment_id")));
  });
  r->add(Method::Post, "/session/key", json_echo<SetSessionKeyBody>());
  r->add(Method::Delete, "/session/key", named("handle_clear_session_key"));
  r->add(Method::Post, "/sync", named("handle_sync"));
  r->add(Method::Post, "/shutdown", named("handle_shutdown"));
  r->add(Method::Post, "/admin/restore", raw_body_size("handle_restore_manifest"));
  r->add(Method::Get, "/discovery/peers", named("handle_discovered_peers"));
  return r;
}

// GoogleTest builds a new fixture for each test, so each one gets its own server over the full
// stub route table, and nothing a test does to a connection reaches the next test.
class ApiServerTest : public ::testing::Test {
 protected:
  ApiServerTest() : server_(api_router()) {}

  // Opens a new connection for each request, so a response that closes its connection cannot
  // disturb the next row of a table. Pass `head` as true for a HEAD request: its response
  // announces a length but carries no body, which the reader cannot tell from the response alone.
  ClientResponse call(const std::string& raw, bool head = false) {
    TestClient c(server_.port());
    c.send_lenient(raw);
    return c.read(head);
  }

  RunningServer server_;
};

// One row of a request table: the raw bytes to send and the exact status and body expected back.
struct Case {
  std::string name;
  std::string request;
  int status;
  std::string body;  // expected body ("" also checks emptiness)
};

// Fixes the order of the checks: token first, then path, then method. /nowhere gives 401 without a
// token and 404 with one, and a known path with the wrong method gives 405. A caller without the
// token therefore can't find out which routes exist. When a request has two Authorization headers,
// the first one decides.
TEST_F(ApiServerTest, RoutingAndTokenTable) {
  const std::string json = "Content-Type: application/json";
  // Some rows cut `kAuth` by offset. The 0x00 row keeps 30 characters (the 22-character prefix and
  // 8 of the token), puts a NUL in place of the ninth and appends the other 55, so the length
  // stays the same. The NUL is built with `std::string(1, '\0')` because a "\0" literal would be
  // appended as an empty string. In the tab row, `substr(15)` drops "Authorization: " and leaves
  // "Bearer " and the token.
  std::vector<Case> cases = {
      {"no token", raw_request("GET", "/status", {}), 401, ""},
      {"right token", raw_request("GET", "/status", {kAuth}), 200, "handle_status"},
      {"lower-case scheme", raw_request("GET", "/status", {"Authorization: bearer " + kToken}), 401, ""},
      {"two spaces", raw_request("GET", "/status", {"Authorization: Bearer  " + kToken}), 401, ""},
      {"trailing space", raw_request("GET", "/status", {kAuth + " "}), 401, ""},
      {"wrong token", raw_request("GET", "/status", {"Authorization: Bearer " + std::string(64, 'b')}), 401, ""},
      {"short token", raw_request("GET", "/status", {"Authorization: Bearer aaaa"}), 401, ""},
      {"wrong first header", raw_request("GET", "/status", {"Authorization: Bearer x", kAuth}), 401, ""},
      {"right first header", raw_request("GET", "/status", {kAuth, "Authorization: Bearer x"}), 200, "handle_status"},
      {"byte above 0x7e", raw_request("GET", "/status", {kAuth + "\x80"}), 401, ""},
      // Control bytes void the token: refused by the token check, not by the parser.
      {"byte 0x01", raw_request("GET", "/status", {kAuth + "\x01"}), 401, ""},
      {"byte 0x7f", raw_request("GET", "/status", {"Authorization: Bearer \x7f" + kToken}), 401, ""},
      {"byte 0x00", raw_request("GET", "/status", {kAuth.substr(0, 30) + std::string(1, '\0') + kAuth.substr(31)}), 401, ""},
      {"bare carriage return", raw_request("GET", "/status", {kAuth + "\r"}), 401, ""},
      {"bare line feed", raw_request("GET", "/status", {kAuth + "\nX: y"}), 401, ""},
      {"control byte on unrouted path", raw_request("GET", "/nowhere", {kAuth + "\x1b"}), 401, ""},
      {"control byte in a later header", raw_request("GET", "/status", {kAuth, "Authorization: \x01"}), 200,
       "handle_status"},
      {"folded value", raw_request("GET", "/status", {kAuth, " \x01"}), 401, ""},
      {"control byte in another header", raw_request("GET", "/status", {kAuth, "X-Note: \x01"}), 400, ""},
      {"tab is allowed", raw_request("GET", "/status", {"Authorization:\t" + kAuth.substr(15)}), 200,
       "handle_status"},
      {"unrouted without token", raw_request("GET", "/nowhere", {}), 401, ""},
      {"unrouted", raw_request("GET", "/nowhere", {kAuth}), 404, ""},
      {"trailing slash", raw_request("GET", "/status/", {kAuth}), 404, ""},
      {"case differs", raw_request("GET", "/Status", {kAuth}), 404, ""},
      {"query not part of match", raw_request("GET", "/status?x=1", {kAuth}), 200, "handle_status"},
      {"GET session key", raw_request("GET", "/session/key", {kAuth}), 405, ""},
      {"DELETE session key", raw_request("DELETE", "/session/key", {kAuth}), 200, "handle_clear_session_key"},
      {"GET shards store", raw_request("GET", "/shards/store", {kAuth}), 405, ""},
      {"GET shards challenge", raw_request("GET", "/shards/challenge", {kAuth}), 405, ""},
      {"GET shard", raw_request("GET", "/shards/ab_1", {kAuth}), 200, "handle_get_shard ab_1"},
      {"shard needs one segment", raw_request("GET", "/shards/ab/1", {kAuth}), 404, ""},
      {"DELETE files check", raw_request("DELETE", "/files/check", {kAuth}), 405, ""},
      {"DELETE files tree", raw_request("DELETE", "/files/tree", {kAuth}), 405, ""},
      {"DELETE files patch_chunk", raw_request("DELETE", "/files/patch_chunk", {kAuth}), 405, ""},
      {"DELETE nested check", raw_request("DELETE", "/files/a/check", {kAuth}), 200, "handle_delete_file a/check"},
      {"DELETE decoded", raw_request("DELETE", "/files/my%20dir/a+b.txt", {kAuth}), 200,
       "handle_delete_file my dir/a+b.txt"},
      {"DELETE not UTF-8", raw_request("DELETE", "/files/%FF", {kAuth}), 400,
       "Invalid URL: path parameter `path` is not valid UTF-8"},
      {"DELETE files root", raw_request("DELETE", "/files/", {kAuth}), 404, ""},
      {"GET files/x", raw_request("GET", "/files/x", {kAuth}), 405, ""},
      {"challenge without token", raw_request("POST", "/shards/challenge", {json}, "{}"), 401, ""},
      {"shutdown wrong token", raw_request("POST", "/shutdown", {"Authorization: Bearer nope"}), 401, ""},
      {"unknown method", raw_request("BREW", "/status", {kAuth}), 405, ""},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message, since the assertions below share the same lines
    // for the whole table.
    SCOPED_TRACE(c.name);
    auto r = call(c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // These refusals have no body and so must not announce a content type. The 400 rows are left
    // out, as one of them does carry a text.
    if (c.status == 401 || c.status == 404 || c.status == 405) {
      EXPECT_EQ(r.content_type, "");
    }
    if (c.status == 200) {
      EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
    }
  }
}

// A caller that names the run of the daemon it was started with (a mount
// program) reaches only that run: after a restart the new run refuses it
// before the route does anything, even a DELETE of the session key.
TEST(ApiServerInstance, ARequestNamingAnotherRunIsRefusedBeforeItsRouteRuns) {
  // The handler is copied into a new router for each row. The count sits behind a shared pointer
  // so that those copies add to the same number.
  auto calls = std::make_shared<int>(0);
  auto counted = [calls](Request&) -> asio::awaitable<Response> {
    ++*calls;
    co_return Response::empty(204);
  };
  // One row below spells this header by hand in lower case to show that its name is matched
  // without regard to case. If the constant is renamed, that row has to follow.
  const std::string header(core::api::kInstanceHeader);
  struct InstanceCase {
    const char* name;
    std::string router_run;  // empty: a router that checks no run
    std::vector<std::string> headers;
    int status;
  };
  // A missing header passes, but a header with an empty value is compared like any other and gives
  // 412. The token row sends an outdated run as well and still gets 401, which shows that the
  // token is checked before the run.
  const std::vector<InstanceCase> cases = {
      {"names no run", "run-2", {kAuth}, 204},
      {"names this run", "run-2", {kAuth, header + ": run-2"}, 204},
      {"names an earlier run", "run-2", {kAuth, header + ": run-1"}, 412},
      {"names an empty run", "run-2", {kAuth, header + ":"}, 412},
      {"header name in lower case", "run-2", {kAuth, "x-morvane-instance: run-1"}, 412},
      {"token still checked first", "run-2", {header + ": run-1"}, 401},
      {"router without a run", "", {kAuth, header + ": run-1"}, 204},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The run is fixed when the router is built, so each row needs its own router and server.
    auto router = std::make_shared<Router>(kToken, c.router_run);
    router->add(Method::Delete, "/session/key", counted);
    RunningServer server(router);
    *calls = 0;
    TestClient client(server.port());
    client.send_lenient(raw_request("DELETE", "/session/key", c.headers));
    const auto r = client.read(false);
    EXPECT_EQ(r.status, c.status);
    // The status alone would not show that the handler was skipped. The counter does: it must be 1
    // for a 204 and 0 for both 401 and 412.
    EXPECT_EQ(*calls, c.status == 204 ? 1 : 0);
    if (c.status == 412) { EXPECT_NE(r.body.find("restarted"), std::string::npos) << r.body; }
  }
}

// A client (or a slow network) may deliver the head in several pieces; the
// parser takes whole lines as they come, and the token check must still see
// the whole Authorization value. Each piece is sent after a pause, so the
// server reads it on its own.
TEST_F(ApiServerTest, TokenCheckSeesAHeadSentInPieces) {
  const std::string request = raw_request("GET", "/status", {kAuth, "X-Other: 1"});
  const std::string bearer = "Bearer ";
  // Offset of the token's first character. Starting the next search from here finds the end of the
  // Authorization line and not that of an earlier line.
  const size_t after_bearer = request.find(bearer) + bearer.size();
  // The 2 steps over the "\r\n", so the first piece ends with a complete line and the second
  // starts with a new header.
  const size_t after_auth_line = request.find("\r\n", after_bearer) + 2;
  // An empty `pieces` stands for sending the whole request one byte at a time; the loop fills it
  // in.
  struct Split {
    std::string name;
    std::vector<std::string> pieces;
    int status;
  };
  // The three-piece row cuts after the request line and again ten characters into the token. Its
  // middle length is the second cut minus the first, because `substr` takes a length and not an
  // end position. The last three rows write their heads by hand, since they place a bad byte, a
  // folded line or a wrong token right at a cut.
  const std::vector<Split> splits = {
      {"after Bearer", {request.substr(0, after_bearer), request.substr(after_bearer)}, 200},
      {"after the Authorization line",
       {request.substr(0, after_auth_line), request.substr(after_auth_line)}, 200},
      {"before the final line end",
       {request.substr(0, request.size() - 2), request.substr(request.size() - 2)}, 200},
      {"in the token and after the request line",
       {request.substr(0, request.find("\r\n") + 2),
        request.substr(request.find("\r\n") + 2, after_bearer + 10 - request.find("\r\n") - 2),
        request.substr(after_bearer + 10)},
       200},
      {"one byte at a time", {}, 200},
      // A control byte of the value, arriving after its line's start, is
      // still the token check's to refuse (not the parser's).
      {"control byte in a later piece",
       {"GET /status HTTP/1.1\r\nHost: x\r\n" + kAuth.substr(0, 30), kAuth.substr(30) + "\x01\r\n\r\n"}, 401},
      {"folded value in a later piece",
       {"GET /status HTTP/1.1\r\nHost: x\r\n" + kAuth + "\r\n", " more\r\n\r\n"}, 401},
      {"wrong token in pieces",
       {"GET /status HTTP/1.1\r\nAuthorization: Bearer ", std::string(64, 'b') + "\r\n\r\n"}, 401},
  };
  // Taken by value because the byte-by-byte row fills its own `pieces`.
  for (auto split : splits) {
    SCOPED_TRACE(split.name);
    if (split.pieces.empty()) {
      for (char c : request) split.pieces.emplace_back(1, c);
    }
    TestClient c(server_.port());
    for (const auto& piece : split.pieces) {
      c.send(piece);
      // The request is over a hundred bytes long, so a pause of 30 ms after each byte would take
      // more than three seconds. Rows with many pieces pause for 1 ms instead.
      std::this_thread::sleep_for(std::chrono::milliseconds(split.pieces.size() > 10 ? 1 : 30));
    }
    auto r = c.read();
    EXPECT_EQ(r.status, split.status);
    EXPECT_EQ(r.body, split.status == 200 ? "handle_status" : "");
  }
}

// HEAD is served by the GET route: the headers are those of the GET response, with the body left
// out. A path that has only a POST route gives 405, and the token is required as for other
// methods.
TEST_F(ApiServerTest, HeadRunsGetWithoutBody) {
  auto r = call(raw_request("HEAD", "/status", {kAuth}), true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  // The length is the one a GET would announce, 13 for "handle_status", although no body follows.
  EXPECT_EQ(r.content_length, std::to_string(std::string("handle_status").size()));
  EXPECT_EQ(call(raw_request("HEAD", "/shutdown", {kAuth}), true).status, 405);
  EXPECT_EQ(call(raw_request("HEAD", "/status", {}), true).status, 401);
}

TEST_F(ApiServerTest, BodyLimit) {
  // The limit is inclusive: exactly `kApiBodyLimit` bytes, 33554432 or 32 MiB, are accepted, and
  // the single byte added below turns the answer into a 413.
  std::string body(kApiBodyLimit, 'x');
  auto ok = call(raw_request("POST", "/admin/restore", {kAuth}, body));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "handle_restore_manifest 33554432");

  body.push_back('x');
  auto big = call(raw_request("POST", "/admin/restore", {kAuth}, body));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "Failed to buffer the request body: length limit exceeded");

  // Chunked bodies are counted as they arrive.
  std::string chunked = "POST /shards/store?fragment_id=ab HTTP/1.1\r\nHost: x\r\n" + kAuth +
                        "\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 1 << 20 is 0x100000, which is why the chunk size line below reads "100000": chunk sizes are
  // written in hexadecimal.
  std::string chunk(1 << 20, 'y');
  // 33 chunks of 1 MiB come to one more than the limit allows. No length is announced up front, so
  // the excess shows only once the data has arrived.
  for (int i = 0; i < 33; ++i) chunked += "100000\r\n" + chunk + "\r\n";
  chunked += "0\r\n\r\n";
  auto r = call(chunked);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
}

TEST_F(ApiServerTest, ExpectContinueIsAnsweredBeforeTheBodyIsRead) {
  TestClient c(server_.port());
  // Only the head is sent. The client holds its five bytes back until it has seen the 100, so a
  // server that waited for the body first would leave both sides waiting.
  c.send("POST /admin/restore HTTP/1.1\r\nHost: x\r\n" + kAuth +
         "\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(c.read().status, 100);
  c.send("hello");
  // The second read on the same connection gets the final response; the 100 before it was only an
  // interim one.
  auto r = c.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "handle_restore_manifest 5");
}

// A route that streams its body: what it saw, answered as "<bytes> <largest
// piece> <sum of the bytes mod 2^32>".
Handler streamed_body(std::uint64_t limit) {
  // `limit` belongs to the route and is passed with the call, so two routes on one server can
  // accept different sizes. The callback refers to locals of this coroutine, which stay alive
  // while `stream_body` is awaited.
  return [limit](Request& req) -> asio::awaitable<Response> {
    std::uint64_t largest = 0;
    std::uint32_t sum = 0;
    const std::uint64_t n = co_await req.stream_body(limit, [&](std::string_view piece) {
      largest = std::max<std::uint64_t>(largest, piece.size());
      // Read as `unsigned char` so that bytes above 0x7f add 128 to 255 and not a negative number;
      // `seen` has to add them the same way for the sums to agree.
      for (unsigned char c : piece) sum += c;
    });
    co_return Response::text(fmt::format("{} {} {}", n, largest, sum));
  };
}

// A streamed body may be far larger than the buffered limit and reaches the
// route in bounded pieces, Content-Length and chunked alike; above the
// route's own limit it is refused, and the connection serves on afterwards.
TEST(ApiStreamedBody, LargeBodiesArriveInBoundedPieces) {
  auto router = std::make_shared<Router>(kToken, "");
  // /stream accepts 40 MiB, above the 32 MiB limit for buffered bodies, and /small accepts 3 MiB,
  // below it. The route's own limit is the one that counts in both directions.
  router->add(Method::Post, "/stream", streamed_body(kApiBodyLimit + (8u << 20)));
  router->add(Method::Post, "/small", streamed_body(3u << 20));
  router->add(Method::Get, "/status", named("handle_status"));
  RunningServer server(router);

  // Fills a body with changing bytes: 7 is odd, so i * 7 runs through all 256 values, and i / 4099
  // shifts the pattern by one more every 4099 bytes. Index 1 gives 7, index 4099 gives 28694 &
  // 0xFF = 22.
  auto pattern = [](size_t size) {
    std::string body(size, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7 + i / 4099) & 0xFF);
    return body;
  };
  // Builds the text `streamed_body` should answer. For a body longer than `kBodyPieceBytes` the
  // largest piece must be exactly that size: a bigger one breaks the bound, and a smaller one
  // means that pieces were never filled.
  auto seen = [](const std::string& body) {
    std::uint32_t sum = 0;
    for (unsigned char c : body) sum += c;
    // Only a piece at a time is held.
    return fmt::format("{} {} {}", body.size(), std::min<size_t>(body.size(), kBodyPieceBytes), sum);
  };
  auto chunked = [](const std::string& target, const std::string& body) {
    // Chunks of 1.5 MiB: each one larger than a piece.
    std::string raw = "POST " + target + " HTTP/1.1\r\nHost: x\r\n" + kAuth + "\r\nTransfer-Encoding: chunked\r\n\r\n";
    // 3 << 19 is 1572864 bytes, written as "180000" in the size line. A 3 MiB body makes two such
    // chunks; with one byte more there is a third chunk of size 1. The `min` cuts the last chunk
    // to what is left.
    for (size_t at = 0; at < body.size(); at += 3u << 19) {
      const size_t len = std::min<size_t>(3u << 19, body.size() - at);
      raw += fmt::format("{:x}\r\n", len) + body.substr(at, len) + "\r\n";
    }
    return raw + "0\r\n\r\n";
  };
  // 36 MiB: too much for a buffered read, yet within the 40 MiB of /stream.
  const std::string large = pattern(kApiBodyLimit + (4u << 20));
  // Exactly the limit of /small, so the same data serves for the accepted row and, with one "x"
  // added, for the refused ones.
  const std::string three_mib = pattern(3u << 20);
  const struct {
    const char* name;
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"above the buffered limit", raw_request("POST", "/stream", {kAuth}, large), 200, seen(large)},
      {"chunked", chunked("/stream", three_mib), 200, seen(three_mib)},
      {"at the route's limit", raw_request("POST", "/small", {kAuth}, three_mib), 200, seen(three_mib)},
      {"over the route's limit", raw_request("POST", "/small", {kAuth}, three_mib + "x"), 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"chunked over the route's limit", chunked("/small", three_mib + "x"), 413,
       "Failed to buffer the request body: length limit exceeded"},
  };
  for (const auto& c : cases) {
    TestClient client(server.port());
    client.send_lenient(c.request);
    auto r = client.read();
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    // Only an accepted body is followed by a second request on the same connection. That request
    // succeeds only if the stream was read to its exact end, because bytes left over would be
    // taken for the start of the next head.
    if (c.status != 200) continue;
    client.send(raw_request("GET", "/status", {kAuth}));
    EXPECT_EQ(client.read().body, "handle_status") << c.name;
  }
}

TEST_F(ApiServerTest, ContentTypeCheckedBeforeBodyLimit) {
  // Announces a body over the limit but sends none: the 415 needs no body.
  TestClient c(server_.port());
  c.send("POST /files/push HTTP/1.1\r\nHost: x\r\n" + kAuth +
         "\r\nContent-Type: text/plain\r\nContent-Length: 40000000\r\n\r\n");
  auto r = c.read();
  EXPECT_EQ(r.status, 415);
  EXPECT_EQ(r.body, "Expected request with `Content-Type: application/json`");

  // The same announced length with the right content type gets as far as the size check. 40000000
  // is above 33554432, so the 413 comes from the Content-Length alone, without a byte of the body.
  TestClient d(server_.port());
  d.send("POST /files/push HTTP/1.1\r\nHost: x\r\n" + kAuth +
         "\r\nContent-Type: application/json\r\nContent-Length: 40000000\r\n\r\n");
  EXPECT_EQ(d.read().status, 413);
}

// A wrong or missing content type gives 415, text that is not JSON gives 400, and valid JSON that
// does not fit the target type gives 422 with the field or value named. Clients may depend on
// these texts, so they are compared in full.
TEST_F(ApiServerTest, JsonBodyTexts) {
  const std::string json = "Content-Type: application/json";
  const std::string data_prefix = "Failed to deserialize the JSON body into the target type: ";
  // A number is judged by how it is written: 1e9 is a whole number but is refused as floating
  // point, while 18446744073709551615, the largest u64, comes back unchanged. Null is not the same
  // as absent: `verifier_hex` may be left out and becomes "", but null is an error. For an empty
  // object the error names one missing field, `virtual_path`, and not the whole list.
  std::vector<Case> cases = {
      {"valid", raw_request("POST", "/files/push", {kAuth, json}, R"({"local_path":"/tmp/morvane_a","virtual_path":"v"})"),
       200, R"({"local_path":"/tmp/morvane_a","virtual_path":"v"})"},
      {"charset allowed",
       raw_request("POST", "/files/push", {kAuth, "Content-Type: application/json; charset=utf-8"},
                   R"({"local_path":"a","virtual_path":"b"})"),
       200, R"({"local_path":"a","virtual_path":"b"})"},
      {"+json suffix",
       raw_request("POST", "/peers/add", {kAuth, "Content-Type: application/vnd.x+json"}, R"({"addr":"a"})"), 200,
       R"({"addr":"a"})"},
      {"extra key ignored",
       raw_request("POST", "/files/push", {kAuth, json}, R"({"x":[1,{"y":2}],"local_path":"a","virtual_path":"b"})"),
       200, R"({"local_path":"a","virtual_path":"b"})"},
      {"text/plain", raw_request("POST", "/files/push", {kAuth, "Content-Type: text/plain"}, "{}"), 415,
       "Expected request with `Content-Type: application/json`"},
      {"no content type", raw_request("POST", "/peers/add", {kAuth}, R"({"addr":"a"})"), 415,
       "Expected request with `Content-Type: application/json`"},
      {"missing field", raw_request("POST", "/files/patch_chunk", {kAuth, json}, R"({"virtual_path":"v","local_path":"l"})"),
       422, data_prefix + "missing field `chunk_index`"},
      {"first missing named", raw_request("POST", "/files/patch_chunk", {kAuth, json}, "{}"), 422,
       data_prefix + "missing field `virtual_path`"},
      {"duplicate", raw_request("POST", "/peers/add", {kAuth, json}, R"({"addr":"a","addr":"b"})"), 422,
       data_prefix + "duplicate field `addr`"},
      {"negative", raw_request("POST", "/quota/resize", {kAuth, json}, R"({"bytes":-1})"), 422,
       data_prefix + "invalid value: integer `-1`, expected u64"},
      {"fraction", raw_request("POST", "/quota/resize", {kAuth, json}, R"({"bytes":1.5})"), 422,
       data_prefix + "invalid type: floating point `1.5`, expected u64"},
      {"exponent", raw_request("POST", "/quota/resize", {kAuth, json}, R"({"bytes":1e9})"), 422,
       data_prefix + "invalid type: floating point `1e9`, expected u64"},
      {"u64 max", raw_request("POST", "/quota/resize", {kAuth, json}, R"({"bytes":18446744073709551615})"), 200,
       R"({"bytes":18446744073709551615})"},
      {"string for number", raw_request("POST", "/quota/resize", {kAuth, json}, R"({"bytes":"5"})"), 422,
       data_prefix + "invalid type: string \"5\", expected u64"},
      {"null verifier", raw_request("POST", "/session/key", {kAuth, json}, R"({"key_hex":"ab","verifier_hex":null})"),
       422, data_prefix + "invalid type: null, expected a string"},
      {"absent verifier", raw_request("POST", "/session/key", {kAuth, json}, R"({"key_hex":"ab"})"), 200,
       R"({"key_hex":"ab","verifier_hex":""})"},
      {"array body", raw_request("POST", "/peers/add", {kAuth, json}, R"(["a"])"), 422,
       data_prefix + "invalid type: sequence, expected struct AddPeerRequest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // Syntax errors answer 400 with the reader's description after the prefix.
  for (std::string bad : {"", "{", R"({"addr":"a"} x)", R"({"addr":"a",})", "{\"addr\":\"\xff\"}"}) {
    // The five texts are an empty body, an unclosed object, extra text after the object, a
    // trailing comma and a string with a byte that is not valid UTF-8.
    SCOPED_TRACE(bad);
    auto r = call(raw_request("POST", "/peers/add", {kAuth, json}, bad));
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(r.body.starts_with("Failed to parse the request body as JSON: ")) << r.body;
    // Something must follow the prefix, but its wording is left open, as it comes from the JSON
    // reader.
    EXPECT_GT(r.body.size(), std::string("Failed to parse the request body as JSON: ").size());
  }
  auto ok = call(raw_request("POST", "/peers/add", {kAuth, json}, R"({"addr":"a"})"));
  EXPECT_EQ(ok.content_type, "application/json");
}

TEST_F(ApiServerTest, QueryTexts) {
  // In a query a plus means a space, so a%2Fb+c becomes "a/b c", whereas the path of a route keeps
  // its plus. An absent `dir` comes back as null and an absent `hold` as "", but a missing `path`
  // is an error. Query errors give 400, not the 422 of a JSON body, and unknown keys are ignored.
  std::vector<Case> cases = {
      {"dir absent", raw_request("GET", "/files", {kAuth}), 200, R"({"dir":null})"},
      {"dir given", raw_request("GET", "/files?dir=a%2Fb+c", {kAuth}), 200, R"({"dir":"a/b c"})"},
      {"pull", raw_request("GET", "/files/pull?virtual_path=v&dest_path=/tmp/morvane_x&other=1", {kAuth}), 200,
       R"({"virtual_path":"v","dest_path":"/tmp/morvane_x","hold":""})"},
      {"pull duplicate", raw_request("GET", "/files/pull?virtual_path=v&dest_path=a&dest_path=b", {kAuth}), 400,
       "Failed to deserialize query string: duplicate field `dest_path`"},
      {"attr without query", raw_request("GET", "/files/attr", {kAuth}), 400,
       "Failed to deserialize query string: missing field `path`"},
      {"impact", raw_request("GET", "/peers/impact?addr=h%3A1", {kAuth}), 200, R"({"addr":"h:1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

// Handlers that take their input by value and suspend before using it: the
// input's heap-owned strings must survive the wait and be freed once (ASan).
TEST(RouteAdaptors, ByValueInputsOutliveSuspension) {
  // Hands a trivial job to `run_on` and waits for it, which puts a wait between the handler's
  // start and its first use of the input.
  auto suspend = []() -> asio::awaitable<void> {
    auto job = [] { return 0; };
    co_await run_on(co_await asio::this_coro::executor, std::move(job));
  };
  auto r = std::make_shared<Router>(kToken);
  r->add(Method::Post, "/files/push",
         json_route<PushRequest>([suspend](Request&, PushRequest body) -> asio::awaitable<Response> {
           // `body` is first read after this wait. By then it must live in the handler's own
           // frame, not in a temporary of the adaptor that called it.
           co_await suspend();
           co_return Response::text(body.local_path + "|" + body.virtual_path);
         }));
  r->add(Method::Get, "/files/pull",
         query_route<PullQuery>([suspend](Request&, PullQuery q) -> asio::awaitable<Response> {
           co_await suspend();
           co_return Response::text(q.virtual_path + "|" + q.dest_path);
         }));
  RunningServer server(r);
  // At 300 and 200 characters the strings are too long for the small-string buffers of the common
  // standard libraries, so their text is on the heap, where a use after free or a double free can
  // be detected.
  const std::string a(300, 'a'), b(200, 'b');
  auto call = [&](const std::string& raw) {
    TestClient c(server.port());
    c.send(raw);
    return c.read();
  };
  for (int round = 0; round < 3; ++round) {
    // The raw literals end just after an opening quote and resume with the closing one, so the
    // pieces join into {"local_path":"aaa...","virtual_path":"bbb..."}.
    auto pushed = call(raw_request("POST", "/files/push", {kAuth, "Content-Type: application/json"},
                                   R"({"local_path":")" + a + R"(","virtual_path":")" + b + R"("})"));
    EXPECT_EQ(pushed.status, 200);
    EXPECT_EQ(pushed.body, a + "|" + b);
    auto pulled = call(raw_request("GET", "/files/pull?virtual_path=" + a + "&dest_path=" + b, {kAuth}));
    EXPECT_EQ(pulled.status, 200);
    EXPECT_EQ(pulled.body, a + "|" + b);
  }
}

// Bodies that came in one piece with their heads, two requests in one
// send: each request takes its own body and no byte of the next.
TEST_F(ApiServerTest, BodiesThatCameWithTheHeadEndWhereTheirLengthSays) {
  TestClient c(server_.port());
  // The bodies are 5 and 8 bytes long. If the first read took more than its 5 bytes, the second
  // request's head would be damaged and the second response would not come out as expected.
  c.send(raw_request("POST", "/admin/restore", {kAuth}, "hello") +
         raw_request("POST", "/admin/restore", {kAuth}, "hi there"));
  for (const char* expected : {"handle_restore_manifest 5", "handle_restore_manifest 8"}) {
    auto r = c.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, expected);
  }
}

TEST_F(ApiServerTest, KeepAliveServesSeveralRequests) {
  TestClient c(server_.port());
  for (int i = 0; i < 3; ++i) {
    // All three requests use one connection, and the server has to say each time that it will stay
    // open.
    c.send(raw_request("GET", "/quota", {kAuth}));
    auto r = c.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "handle_quota");
    EXPECT_TRUE(r.keep_alive);
  }
  // A refused request's body is never read; the connection closes after it.
  c.send(raw_request("POST", "/admin/restore", {}, "some body"));
  auto r = c.read();
  EXPECT_EQ(r.status, 401);
  // The unread body still lies in the stream, where it would be taken for the next request, so the
  // connection cannot be kept. The response has to announce the close before it happens.
  EXPECT_FALSE(r.keep_alive);
  EXPECT_TRUE(c.closed_by_server());
}

TEST(ApiServerLifecycle, ShutdownLetsRequestInFlightFinish) {
  auto router = std::make_shared<Router>(kToken);
  // Fulfilled when the handler starts. A promise can be set only once, so this route may be
  // requested only once per test.
  auto entered = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::atomic<bool>>(false);
  router->add(Method::Get, "/slow", [entered, release](Request&) -> asio::awaitable<Response> {
    entered->set_value();
    asio::steady_timer t(co_await asio::this_coro::executor);
    // Polls with a timer instead of blocking, so the executor stays free to carry out the shutdown
    // while this request is in progress.
    while (!release->load()) {
      t.expires_after(std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return Response::text("done");
  });
  router->add(Method::Post, "/shutdown", named("handle_shutdown"));
  RunningServer server(router);

  TestClient idle(server.port());  // connected, no request: closed by the shutdown
  TestClient busy(server.port());
  busy.send(raw_request("GET", "/slow", {kAuth}));
  // Without this wait the shutdown could come before the request had reached its handler, and the
  // connection would then count as idle.
  entered->get_future().wait();

  auto trigger = server.server.shutdown_trigger();
  trigger();
  trigger();  // one-shot: a second firing changes nothing
  EXPECT_TRUE(idle.closed_by_server());
  // A wait of zero only asks for the current state: `serve()` must not have returned, because the
  // slow request still holds it.
  EXPECT_FALSE(server.wait_finished(std::chrono::seconds(0)));

  // This has to happen before `drain_timeout` runs out; after that the connection would be closed
  // without an answer.
  release->store(true);
  auto r = busy.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "done");
  // The connection was a keep-alive one, but a response sent during shutdown tells the client not
  // to use it again.
  EXPECT_FALSE(r.keep_alive);
  EXPECT_TRUE(server.wait_finished());
  // With the listener closed a new connection is refused, which the client's constructor reports
  // by throwing.
  EXPECT_THROW(TestClient late(server.port()), boost::system::system_error);
}

// A request that would outlast the drain bound (a handler waiting on a peer
// that never answers) does not hold the stop: serve() returns once the bound
// has passed, and the request's caller is told at once by its connection's end.
TEST(ApiServerLifecycle, ShutdownWaitsForARequestInFlightOnlyUpToTheDrainBound) {
  auto router = std::make_shared<Router>(kToken);
  auto entered = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::atomic<bool>>(false);
  router->add(Method::Get, "/stuck", [entered, release](Request&) -> asio::awaitable<Response> {
    entered->set_value();
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (!release->load()) {
      t.expires_after(std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return Response::text("too late");
  });
  ServerOptions options;
  // Shorter than the default of 5 s to keep the test quick, yet long enough to be told apart from
  // an immediate stop.
  options.drain_timeout = std::chrono::milliseconds(200);
  RunningServer server(router, options);
  TestClient stuck(server.port());
  stuck.send(raw_request("GET", "/stuck", {kAuth}));
  entered->get_future().wait();

  // Taken before the shutdown is asked for, so the measured time includes the whole drain and
  // can't come out shorter than the bound.
  const auto asked = std::chrono::steady_clock::now();
  server.server.shutdown();
  // The handler has not been released, so only the drain bound can end `serve()`. The 10 s merely
  // keep a hanging server from blocking the test run.
  ASSERT_TRUE(server.wait_finished(std::chrono::seconds(10)));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, options.drain_timeout);
  EXPECT_TRUE(stuck.closed_by_server());
  release->store(true);  // the handler's own end, long after, changes nothing
}

TEST(ApiServerLifecycle, BindResolvesHostNames) {
  // This context is never run: `bind` does its resolving and listening before it returns, and
  // reports failure by throwing.
  asio::io_context ioc;
  auto router = std::make_shared<Router>(kToken);
  HttpServer named_host(ioc.get_executor(), router);
  EXPECT_NO_THROW(named_host.bind("localhost:0"));
  EXPECT_NE(named_host.port(), 0);

  // The last address's failure is reported when none binds.
  HttpServer first(ioc.get_executor(), router);
  // Port 0 lets the system choose a free port. `first` stays alive and so keeps that port busy for
  // the attempt below.
  first.bind("127.0.0.1:0");
  HttpServer taken(ioc.get_executor(), router);
  try {
    taken.bind("127.0.0.1:" + std::to_string(first.port()));
    ADD_FAILURE() << "bound a busy port";
  } catch (const SocketError& e) {
    EXPECT_STREQ(e.what(), "Address already in use");  // no library source location
  }
  HttpServer bad(ioc.get_executor(), router);
  EXPECT_THROW(bad.bind("127.0.0.1:port"), std::invalid_argument);
}

// The server's own descriptors: sockets of this process whose local port is
// the server's (the test client's sockets have it as their peer port).
std::vector<int> server_descriptors(std::uint16_t port) {
  std::vector<int> out;
  // Linux lists the open descriptors of this process here, one entry per number. The descriptor
  // used to read the directory can show up too; like other files it is dropped by the
  // `getsockname` check.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    // `getsockname` fails for a descriptor that is not a socket, which filters out files and
    // pipes. Only IPv4 sockets are kept, so the cast to `sockaddr_in` below fits the address.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.ss_family != AF_INET) continue;
    // The port is stored in network byte order and has to be converted before it is compared.
    if (ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port) == port) out.push_back(fd);
  }
  return out;
}

// A child program started by the daemon must not inherit its sockets.
TEST(ApiServerLifecycle, ListeningAndAcceptedSocketsAreCloseOnExec) {
  RunningServer server(api_router());
  TestClient client(server.port());
  client.send(raw_request("GET", "/status", {kAuth}));
  ASSERT_EQ(client.read().status, 200);  // the connection is accepted and stays open
  auto fds = server_descriptors(server.port());
  // Stops the test on any other count; with an empty list the loop below would pass without having
  // checked anything.
  ASSERT_EQ(fds.size(), 2u);  // the listener and the accepted connection
  for (int fd : fds) EXPECT_TRUE(is_close_on_exec(fd)) << fd;
}

TEST(ApiServerLifecycle, IdleConnectionIsClosedAfterHeaderTimeout) {
  ServerOptions options;
  // Short, so that both waits below end quickly. The router has no routes, as neither client gets
  // as far as sending a complete request.
  options.header_timeout = std::chrono::milliseconds(100);
  RunningServer server(std::make_shared<Router>(kToken), options);
  TestClient silent(server.port());
  EXPECT_TRUE(silent.closed_by_server());

  // A client that starts a head and never finishes it is cut off as well.
  TestClient slow(server.port());
  // The blank line that ends a head is missing. The timeout therefore has to cover a head that has
  // begun, not just silence.
  slow.send("GET /status HTTP/1.1\r\nHost: x\r\n");
  EXPECT_TRUE(slow.closed_by_server());
}

TEST(ApiServerLifecycle, HandlerAnswersAndFailures) {
  auto router = std::make_shared<Router>(kToken);
  router->add(Method::Delete, "/key", [](Request&) -> asio::awaitable<Response> { co_return Response::empty(204); });
  router->add(Method::Get, "/fail", [](Request&) -> asio::awaitable<Response> {
    // The exception sets the status and the text of the response. The `co_return` after it is
    // never reached, but without it the lambda would not be a coroutine.
    throw ApiFailure(404, "Not found: x");
    co_return Response::empty(200);
  });
  router->add(Method::Get, "/boom", [](Request&) -> asio::awaitable<Response> {
    // An exception without a status of its own becomes a 500 with its message as the body.
    throw std::runtime_error("SQLite error: disk I/O error");
    co_return Response::empty(200);
  });
  router->add(Method::Get, "/socket", [](Request&) -> asio::awaitable<Response> {
    // A socket call's own exception: its text carries Boost's source location.
    asio::io_context ioc;
    asio::ip::tcp::socket s(ioc);
    // Nothing can listen on port 0, so this connect fails at once with "Connection refused". The
    // response must carry just that text, without the source location that Boost adds to it.
    s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    co_return Response::empty(200);
  });
  RunningServer server(router);
  // All four requests share this connection, so the test also shows that a handler which throws
  // does not cost the client its connection.
  TestClient c(server.port());
  c.send(raw_request("DELETE", "/key", {kAuth}));
  auto r = c.read();
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(r.keep_alive);
  c.send(raw_request("GET", "/fail", {kAuth}));
  r = c.read();
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "Not found: x");
  EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
  c.send(raw_request("GET", "/boom", {kAuth}));
  r = c.read();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "SQLite error: disk I/O error");
  c.send(raw_request("GET", "/socket", {kAuth}));
  r = c.read();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Connection refused");
}

}  // namespace
}  // namespace morvane::daemon::api
