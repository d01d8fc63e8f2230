// The local API under test: a server running on 127.0.0.1 port 0 with its own
// io_context threads, and a synchronous client that sends raw request bytes.
// Tests that use it link the daemon library.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/api/http_server.h"

namespace morvane::testing {

namespace asio = boost::asio;
using daemon::api::HttpServer;
using daemon::api::Router;
using daemon::api::ServerOptions;

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct RunningServer {
  explicit RunningServer(std::shared_ptr<const Router> router, ServerOptions options = {}, int threads = 2)
      : server(ioc.get_executor(), std::move(router), options) {
    server.bind("127.0.0.1:0");
    asio::co_spawn(ioc, server.serve(), [this](std::exception_ptr e) { served.set_value(e); });
    for (int i = 0; i < threads; ++i) pool.emplace_back([this] { ioc.run(); });
    finished = served.get_future();
  }
  ~RunningServer() {
    server.shutdown();
    if (finished.valid()) finished.wait();
    ioc.stop();
    for (auto& t : pool) t.join();
  }
  // True once serve() has returned.
  bool wait_finished(std::chrono::seconds limit = std::chrono::seconds(20)) {
    return finished.wait_for(limit) == std::future_status::ready;
  }
  std::uint16_t port() const { return server.port(); }

  asio::io_context ioc;
  HttpServer server;
  std::promise<std::exception_ptr> served;
  std::future<std::exception_ptr> finished;
  std::vector<std::thread> pool;
};

struct ClientResponse {
  int status = 0;
  std::string body;
  std::string content_type;
  std::optional<std::string> content_length;
  bool keep_alive = false;
};

class TestClient {
 public:
  explicit TestClient(std::uint16_t port) : socket_(ioc_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }

  void send(std::string_view raw) { asio::write(socket_, asio::buffer(raw.data(), raw.size())); }

  // Sends what it can; a server that answers early and closes is not an error.
  void send_lenient(std::string_view raw) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(raw.data(), raw.size()), ec);
  }

  ClientResponse read(bool head = false) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    if (head) parser.skip(true);
    http::read(socket_, buffer_, parser);
    ClientResponse r;
    auto& m = parser.get();
    r.status = static_cast<int>(m.result_int());
    r.body = m.body();
    if (auto it = m.find(http::field::content_type); it != m.end()) r.content_type = std::string(it->value());
    if (auto it = m.find(http::field::content_length); it != m.end()) r.content_length = std::string(it->value());
    r.keep_alive = m.keep_alive();
    return r;
  }

  // True when the server closed the connection (reads end of stream).
  bool closed_by_server() {
    char c;
    boost::system::error_code ec;
    socket_.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

 private:
  asio::io_context ioc_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// Request bytes with the given header lines (each "Name: value").
inline std::string raw_request(std::string_view method, std::string_view target,
                               const std::vector<std::string>& headers, std::string_view body = {},
                               bool with_length = true) {
  std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n";
  for (const auto& h : headers) r += h + "\r\n";
  if (with_length && (!body.empty() || method == "POST")) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n";
  r += body;
  return r;
}

}  // namespace morvane::testing
