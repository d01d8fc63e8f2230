#include "daemon/api/http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <spdlog/spdlog.h>

#include <atomic>
#include <mutex>
#include <vector>
#include <stdexcept>
#include <unordered_map>

#include "core/api/query.h"
#include "core/api/records.h"
#include "core/bytes.h"
#include "core/paths.h"
#include "daemon/api/log.h"
#include "daemon/runtime/sockets.h"

namespace morvane::daemon::api {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kBufferPrefix = "Failed to buffer the request body: ";

Method to_method(http::verb v) {
  switch (v) {
    case http::verb::get: return Method::Get;
    case http::verb::head: return Method::Head;
    case http::verb::post: return Method::Post;
    case http::verb::put: return Method::Put;
    case http::verb::delete_: return Method::Delete;
    case http::verb::patch: return Method::Patch;
    case http::verb::options: return Method::Options;
    default: return Method::Other;
  }
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Calls fn(line, offset) for each line of a request head (split at CRLF, the
// only line end the parser knows), up to the blank line that ends it.
template <class Fn>
void for_each_head_line(std::string_view head, Fn&& fn) {
  size_t start = 0;
  while (start < head.size()) {
    size_t end = head.find("\r\n", start);
    std::string_view line = head.substr(start, end == std::string_view::npos ? end : end - start);
    if (line.empty() && end != std::string_view::npos) return;
    if (!fn(line, start)) return;
    if (end == std::string_view::npos) return;
    start = end + 2;
  }
}

bool is_authorization_line(std::string_view line) {
  size_t colon = line.find(':');
  return colon != std::string_view::npos && iequals(line.substr(0, colon), "authorization");
}

// The first Authorization header exactly as sent: the parser trims trailing
// white space from values, but the token check must see it. A folded value
// is returned with its line break, which voids it.
std::optional<std::string> raw_authorization(std::string_view head) {
  std::optional<std::string> out;
  bool first_line = true;  // the request line
  bool in_value = false;
  for_each_head_line(head, [&](std::string_view line, size_t) {
    if (first_line) {
      first_line = false;
      return true;
    }
    if (in_value) {
      if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) *out += "\r\n";
      return false;
    }
    if (!is_authorization_line(line)) return true;
    std::string_view value = line.substr(line.find(':') + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    out.emplace(value);
    in_value = true;
    return true;
  });
  return out;
}

// The parser answers a control byte in any header value with an error, but
// the token check must see such an Authorization value (and refuse it, 401).
// `head` is the part of the request head the parser has already taken,
// `data` the buffered bytes that follow it. Returns a copy of `data` in which
// control bytes of every Authorization value (continuation lines included)
// are replaced by a byte the parser accepts; nothing when there is none. The
// raw bytes stay what the token check reads.
std::optional<std::string> mask_authorization_controls(std::string_view head, std::string_view data) {
  // Lines are judged over the whole head so far: the parser may have taken
  // the request line, or the start of a value, in an earlier read.
  std::string whole;
  whole.reserve(head.size() + data.size());
  whole.append(head).append(data);
  std::optional<std::string> masked;
  bool first_line = true;
  bool in_authorization = false;
  for_each_head_line(whole, [&](std::string_view line, size_t offset) {
    bool continued = !line.empty() && (line.front() == ' ' || line.front() == '\t');
    in_authorization = !first_line && (continued ? in_authorization : is_authorization_line(line));
    first_line = false;
    if (!in_authorization) return true;
    for (size_t i = continued ? 0 : line.find(':') + 1; i < line.size(); ++i) {
      auto c = static_cast<unsigned char>(line[i]);
      if (offset + i < head.size() || ((c >= 0x20 || c == '\t') && c != 0x7F)) continue;
      if (!masked) masked.emplace(data);
      (*masked)[offset + i - head.size()] = static_cast<char>(0x80);
    }
    return true;
  });
  core::secure_zero(whole);  // may hold a session key's bytes
  return masked;
}

}  // namespace

std::string ApiFailure::debug() const {
  return "ApiFailure(" + std::to_string(status_) + ", " + what() + ")";
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::string_view Request::param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

asio::awaitable<std::string> Request::read_body() {
  if (!body_reader_) co_return std::string();
  auto reader = std::move(body_reader_);
  body_reader_ = nullptr;
  body_streamer_ = nullptr;
  co_return co_await reader();
}

asio::awaitable<std::uint64_t> Request::stream_body(std::uint64_t limit, const BodySink& sink) {
  if (!body_streamer_) co_return 0;
  auto streamer = std::move(body_streamer_);
  body_streamer_ = nullptr;
  body_reader_ = nullptr;
  co_return co_await streamer(limit, sink);
}

struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  // Touched only on the connection's strand.
  bool idle = false;
  // The current request's body was read through a parser of its own (a
  // streamed body), which the connection's parser does not know about.
  bool body_streamed = false;
};

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(asio::any_io_executor ex, std::shared_ptr<const Router> r, ServerOptions o)
      : executor(ex),
        strand(asio::make_strand(ex)),
        acceptor(strand),
        drained(strand),
        router(std::move(r)),
        options(o) {}

  asio::any_io_executor executor;
  asio::strand<asio::any_io_executor> strand;  // acceptor and `drained`
  tcp::acceptor acceptor;
  asio::steady_timer drained;
  std::shared_ptr<const Router> router;
  ServerOptions options;
  std::atomic<bool> stopping{false};
  bool served = false;

  std::mutex mu;
  std::unordered_map<std::uint64_t, std::shared_ptr<Connection>> connections;
  std::uint64_t next_id = 0;

  void shutdown();
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> run_connection(std::uint64_t id, std::shared_ptr<Connection> conn);
  asio::awaitable<error_code> read_head(Connection& conn, beast::flat_buffer& buffer,
                                        http::request_parser<http::string_body>& parser,
                                        std::string& head);
  asio::awaitable<Response> dispatch(Connection& conn, beast::flat_buffer& buffer,
                                     http::request_parser<http::string_body>& parser,
                                     const std::string& head, Method method);
  asio::awaitable<std::string> read_body(Connection& conn, beast::flat_buffer& buffer,
                                         http::request_parser<http::string_body>& parser);
  asio::awaitable<std::uint64_t> stream_body(Connection& conn, beast::flat_buffer& buffer,
                                             http::request_parser<http::string_body>& parser,
                                             std::uint64_t limit, const Request::BodySink& sink);
  asio::awaitable<void> answer_expect(Connection& conn, const http::request<http::string_body>& req);
  asio::awaitable<bool> write_response(Connection& conn, Response res, bool head_only,
                                       unsigned version, bool keep_alive);
  asio::awaitable<void> linger(Connection& conn, beast::flat_buffer& buffer);
};

HttpServer::HttpServer(asio::any_io_executor executor, std::shared_ptr<const Router> router,
                       ServerOptions options)
    : impl_(std::make_shared<Impl>(executor, std::move(router), options)) {}

HttpServer::~HttpServer() { impl_->shutdown(); }

void HttpServer::bind(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    throw std::invalid_argument("address must be host:port: " + std::string(address));
  }
  std::string host(address.substr(0, colon));
  std::string port_text(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned long port = 0;
  try {
    size_t used = 0;
    port = std::stoul(port_text, &used);
    if (used != port_text.size() || port > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    throw std::invalid_argument("invalid port in address: " + std::string(address));
  }
  // A host name ("localhost:7475") is resolved; each address is tried in
  // turn and the first that binds wins.
  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(ip, static_cast<std::uint16_t>(port));
  } else {
    tcp::resolver resolver(impl_->executor);
    auto results = resolver.resolve(host, port_text, tcp::resolver::numeric_service, ec);
    if (!ec) {
      for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }
  }
  if (endpoints.empty()) {
    throw std::invalid_argument("could not resolve to any address: " + std::string(address));
  }
  auto& acc = impl_->acceptor;
  error_code last;
  for (const auto& ep : endpoints) {
    error_code ignored;
    if (acc.is_open()) acc.close(ignored);
    open_close_on_exec(acc, ep.protocol(), last);
    if (last) continue;
    acc.set_option(asio::socket_base::reuse_address(true), ignored);
    if (ep.address().is_v6()) acc.set_option(asio::ip::v6_only(true), last);
    if (!last) acc.bind(ep, last);
    if (!last) acc.listen(asio::socket_base::max_listen_connections, last);
    if (!last) return;
  }
  error_code ignored;
  acc.close(ignored);
  throw SocketError(last);
}

std::uint16_t HttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

asio::awaitable<void> HttpServer::serve() {
  auto impl = impl_;
  if (impl->served) throw std::logic_error("HttpServer::serve called twice");
  impl->served = true;
  co_await asio::co_spawn(impl->strand, impl->accept_loop(), asio::use_awaitable);
}

void HttpServer::shutdown() { impl_->shutdown(); }

std::function<void()> HttpServer::shutdown_trigger() {
  std::weak_ptr<Impl> weak = impl_;
  return [weak] {
    if (auto impl = weak.lock()) impl->shutdown();
  };
}

void HttpServer::Impl::shutdown() {
  if (stopping.exchange(true)) return;
  auto self = shared_from_this();
  asio::post(strand, [self] {
    error_code ec;
    self->acceptor.close(ec);
    self->drained.cancel();
  });
  std::lock_guard lock(mu);
  for (auto& [id, conn] : connections) {
    asio::post(conn->stream.get_executor(), [conn] {
      if (conn->idle) conn->stream.cancel();
    });
  }
}

asio::awaitable<void> HttpServer::Impl::accept_loop() {
  auto self = shared_from_this();
  while (!stopping) {
    auto [ec, socket] = co_await accept_close_on_exec(acceptor, asio::make_strand(executor));
    if (ec) {
      if (stopping || ec == asio::error::operation_aborted || !acceptor.is_open()) break;
      // Out of descriptors and the like: wait a little instead of spinning.
      api_log()->warn("API accept failed: {}", ec.message());
      asio::steady_timer pause(strand, std::chrono::milliseconds(100));
      co_await pause.async_wait(kTuple);
      continue;
    }
    auto conn = std::make_shared<Connection>(std::move(socket));
    std::uint64_t id;
    {
      std::lock_guard lock(mu);
      id = next_id++;
      connections.emplace(id, conn);
    }
    asio::co_spawn(conn->stream.get_executor(), run_connection(id, conn), asio::detached);
  }
  error_code ignored;
  acceptor.close(ignored);
  // Wait for the connections still open, drain_timeout at most; the last one
  // to end cancels the timer.
  const auto deadline = asio::steady_timer::clock_type::now() + options.drain_timeout;
  while (true) {
    std::vector<std::shared_ptr<Connection>> left;
    {
      std::lock_guard lock(mu);
      if (connections.empty()) break;
      if (asio::steady_timer::clock_type::now() >= deadline) {
        for (auto& [id, conn] : connections) left.push_back(conn);
      }
    }
    if (!left.empty()) {
      api_log()->warn("API: stopping with {} request(s) still in progress after {} ms", left.size(),
                      options.drain_timeout.count());
      // Their callers learn at once; what the handlers still wait on is left
      // with the rest of the daemon's work.
      for (auto& conn : left) {
        asio::post(conn->stream.get_executor(), [conn] {
          error_code ec;
          conn->stream.socket().close(ec);
        });
      }
      break;
    }
    drained.expires_at(deadline);
    co_await drained.async_wait(kTuple);
  }
}

asio::awaitable<error_code> HttpServer::Impl::read_head(
    Connection& conn, beast::flat_buffer& buffer, http::request_parser<http::string_body>& parser,
    std::string& head) {
  // Feeds the parser by hand so the head's raw bytes can be kept for the token
  // check. The parser takes the request line and each whole header line as
  // soon as they arrive, so a head sent in pieces is taken over several reads:
  // every taken byte is kept.
  head.clear();
  for (;;) {
    if (buffer.size() > 0) {
      error_code ec;
      auto data = buffer.data();
      std::string_view raw(static_cast<const char*>(data.data()), data.size());
      auto masked = mask_authorization_controls(head, raw);
      size_t used = masked ? parser.put(asio::buffer(*masked), ec) : parser.put(data, ec);
      if (masked) core::secure_zero(*masked);  // may hold a session key's bytes
      head.append(raw.data(), used);
      buffer.consume(used);
      if (parser.is_header_done()) co_return error_code{};
      if (ec && ec != http::error::need_more) co_return ec;
      if (buffer.size() > options.header_limit) co_return error_code(http::error::header_limit);
    }
    auto [ec, n] = co_await conn.stream.async_read_some(buffer.prepare(16384), kTuple);
    if (ec) co_return ec;
    buffer.commit(n);
  }
}

asio::awaitable<std::string> HttpServer::Impl::read_body(
    Connection& conn, beast::flat_buffer& buffer, http::request_parser<http::string_body>& parser) {
  if (parser.is_done()) co_return std::string();
  auto length = parser.content_length();
  if (length && *length > kApiBodyLimit) {
    throw ApiFailure(413, std::string(kBufferPrefix) + "length limit exceeded");
  }
  parser.body_limit(kApiBodyLimit);
  auto& req = parser.get();
  // A small body mostly came with the head: taken here, it needs no read of
  // its own (a timer armed and an operation run through the executor).
  if (buffer.size() > 0) {
    error_code ec;
    buffer.consume(parser.put(buffer.data(), ec));
    if (ec == http::error::body_limit) {
      throw ApiFailure(413, std::string(kBufferPrefix) + "length limit exceeded");
    }
    if (ec && ec != http::error::need_more) throw ApiFailure(400, std::string(kBufferPrefix) + ec.message());
    if (parser.is_done()) co_return std::move(req.body());
  }
  co_await answer_expect(conn, req);
  conn.stream.expires_after(options.body_timeout);
  auto [ec, n] = co_await http::async_read(conn.stream, buffer, parser, kTuple);
  conn.stream.expires_never();
  if (ec == http::error::body_limit) {
    throw ApiFailure(413, std::string(kBufferPrefix) + "length limit exceeded");
  }
  if (ec) throw ApiFailure(400, std::string(kBufferPrefix) + ec.message());
  co_return std::move(req.body());
}

asio::awaitable<void> HttpServer::Impl::answer_expect(Connection& conn,
                                                      const http::request<http::string_body>& req) {
  auto expect = req.find(http::field::expect);
  if (expect == req.end() || req.version() < 11 || !iequals(expect->value(), "100-continue")) co_return;
  http::response<http::empty_body> cont{http::status::continue_, req.version()};
  conn.stream.expires_after(options.write_timeout);
  auto [wec, wn] = co_await http::async_write(conn.stream, cont, kTuple);
  conn.stream.expires_never();
  if (wec) throw ApiFailure(400, std::string(kBufferPrefix) + wec.message());
}

asio::awaitable<std::uint64_t> HttpServer::Impl::stream_body(
    Connection& conn, beast::flat_buffer& buffer, http::request_parser<http::string_body>& parser,
    std::uint64_t limit, const Request::BodySink& sink) {
  if (parser.is_done()) co_return 0;
  auto length = parser.content_length();
  if (length && *length > limit) {
    throw ApiFailure(413, std::string(kBufferPrefix) + "length limit exceeded");
  }
  co_await answer_expect(conn, parser.get());
  // The head is taken and no body byte yet, so the parser can move to a body
  // type that hands over each piece instead of keeping the whole.
  http::request_parser<http::buffer_body> pieces(std::move(parser));
  pieces.body_limit(limit);
  std::vector<char> piece(kBodyPieceBytes);
  std::uint64_t total = 0;
  while (!pieces.is_done()) {
    auto& body = pieces.get().body();
    body.data = piece.data();
    body.size = piece.size();
    // The bound is per piece: a large body may take long, a stalled one not.
    conn.stream.expires_after(options.body_timeout);
    auto [ec, n] = co_await http::async_read(conn.stream, buffer, pieces, kTuple);
    conn.stream.expires_never();
    if (ec == http::error::need_buffer) ec = {};
    if (ec == http::error::body_limit) {
      throw ApiFailure(413, std::string(kBufferPrefix) + "length limit exceeded");
    }
    if (ec) throw ApiFailure(400, std::string(kBufferPrefix) + ec.message());
    const size_t got = piece.size() - body.size;
    total += got;
    if (got > 0) sink(std::string_view(piece.data(), got));
  }
  conn.body_streamed = true;
  co_return total;
}

asio::awaitable<Response> HttpServer::Impl::dispatch(
    Connection& conn, beast::flat_buffer& buffer, http::request_parser<http::string_body>& parser,
    const std::string& head, Method method) {
  auto auth = raw_authorization(head);
  if (!router->token_accepted(auth ? std::optional<std::string_view>(*auth) : std::nullopt)) {
    co_return Response::empty(401);
  }
  const auto& msg = parser.get();
  // A caller bound to an earlier run of this daemon (a mount program left
  // over from before a restart) is refused before anything is done for it.
  if (auto named = msg.find(core::api::kInstanceHeader); named != msg.end()) {
    if (!router->instance_accepted(std::string_view(named->value().data(), named->value().size()))) {
      api_log()->info("{} {} refused: the caller was started with an earlier run of this daemon",
                      method_name(method), std::string(msg.target().substr(0, msg.target().find('?'))));
      co_return Response::text("This daemon was restarted since the caller connected to it: nothing was done", 412);
    }
  }
  Request req;
  req.method = method;
  req.target = std::string(msg.target());
  size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);

  auto match = router->match(method, req.path);
  if (match.kind == Router::Match::Kind::NotFound) co_return Response::empty(404);
  if (match.kind == Router::Match::Kind::MethodNotAllowed) co_return Response::empty(405);

  for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  for (auto& [name, raw] : match.params) {
    std::string value = core::api::percent_decode(raw, false);
    if (!core::is_valid_utf8(value)) {
      co_return Response::text("Invalid URL: path parameter `" + name + "` is not valid UTF-8", 400);
    }
    req.params.emplace_back(name, std::move(value));
  }
  req.set_body_reader([this, &conn, &buffer, &parser]() { return read_body(conn, buffer, parser); });
  req.set_body_streamer([this, &conn, &buffer, &parser](std::uint64_t limit, const Request::BodySink& sink) {
    return stream_body(conn, buffer, parser, limit, sink);
  });
  try {
    co_return co_await (*match.handler)(req);
  } catch (const ApiFailure& f) {
    co_return Response::failure(f);
  } catch (const std::exception& e) {
    const std::string text = error_text(e);
    api_log()->error("{} {} failed: {}", method_name(method), req.path, text);
    co_return Response::text(text, 500);
  }
}

asio::awaitable<bool> HttpServer::Impl::write_response(Connection& conn, Response res, bool head_only,
                                                       unsigned version, bool keep_alive) {
  http::response<http::string_body> out{static_cast<http::status>(res.status), version};
  if (!res.content_type.empty()) out.set(http::field::content_type, res.content_type);
  out.keep_alive(keep_alive);
  out.body() = std::move(res.body);
  out.prepare_payload();
  conn.stream.expires_after(options.write_timeout);
  error_code ec;
  if (head_only) {
    // HEAD: the GET answer's head, Content-Length included, without its body.
    http::response_serializer<http::string_body> sr{out};
    std::tie(ec, std::ignore) = co_await http::async_write_header(conn.stream, sr, kTuple);
  } else {
    std::tie(ec, std::ignore) = co_await http::async_write(conn.stream, out, kTuple);
  }
  conn.stream.expires_never();
  co_return !ec;
}

asio::awaitable<void> HttpServer::Impl::linger(Connection& conn, beast::flat_buffer& buffer) {
  error_code ec;
  conn.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  conn.stream.expires_after(options.linger_timeout);
  for (;;) {
    buffer.clear();
    auto [rec, n] = co_await conn.stream.async_read_some(buffer.prepare(65536), kTuple);
    if (rec) break;
  }
}

asio::awaitable<void> HttpServer::Impl::run_connection(std::uint64_t id,
                                                       std::shared_ptr<Connection> conn) {
  auto self = shared_from_this();
  beast::flat_buffer buffer;
  bool unread_input = false;
  try {
    while (!stopping) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
      parser.body_limit(boost::none);  // checked per route, after the token
      std::string head;
      conn->body_streamed = false;
      conn->idle = true;
      conn->stream.expires_after(options.header_timeout);
      error_code ec = co_await read_head(*conn, buffer, parser, head);
      conn->idle = false;
      conn->stream.expires_never();
      if (ec) {
        if (ec == http::error::header_limit) {
          co_await write_response(*conn, Response::empty(431), false, 11, false);
          unread_input = true;
        } else if (ec != http::error::end_of_stream && ec != asio::error::eof &&
                   ec != asio::error::operation_aborted && ec != beast::error::timeout &&
                   ec != asio::error::connection_reset) {
          co_await write_response(*conn, Response::empty(400), false, 11, false);
          unread_input = true;
        }
        break;
      }
      const auto& msg = parser.get();
      Method method = to_method(msg.method());
      unsigned version = msg.version();
      bool wants_keep_alive = msg.keep_alive();
      Response res = co_await dispatch(*conn, buffer, parser, head, method);
      // A body the route did not read leaves the stream unusable for another request.
      bool consumed = conn->body_streamed || parser.is_done();
      bool keep_alive = wants_keep_alive && consumed && !stopping;
      bool ok = co_await write_response(*conn, std::move(res), method == Method::Head, version, keep_alive);
      if (!ok) break;
      if (!keep_alive) {
        unread_input = !consumed;
        break;
      }
    }
    if (unread_input) {
      co_await linger(*conn, buffer);
    } else {
      error_code ignored;
      conn->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
  } catch (const std::exception& e) {
    api_log()->debug("API connection ended: {}", error_text(e));
  }
  // Request bytes may hold a session key: wipe the read buffer before it is freed.
  buffer.clear();
  auto storage = buffer.prepare(buffer.capacity());
  core::secure_zero(storage.data(), storage.size());
  error_code ignored;
  conn->stream.socket().close(ignored);
  {
    std::lock_guard lock(mu);
    connections.erase(id);
  }
  if (stopping) {
    asio::post(strand, [self] {
      std::lock_guard lock(self->mu);
      if (self->connections.empty()) self->drained.cancel();
    });
  }
}

}  // namespace morvane::daemon::api
