#include "daemon/p2p/frame.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "daemon/p2p/p2p_test_util.h"
#include "daemon/p2p/tcp_transport.h"

namespace morvane::daemon::p2p {
namespace {

using namespace std::chrono_literals;
using core::P2pMessage;
using testing::run_io;

core::Bytes le32(uint32_t n) {
  return {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
          static_cast<uint8_t>(n >> 24)};
}

core::Bytes concat(core::Bytes a, const core::Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

core::Bytes text_bytes(std::string_view s) { return core::Bytes(s.begin(), s.end()); }

// Two ends of one loopback TCP connection.
class FrameOverSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    run_io(io_, [this]() -> awaitable<void> {
      listener_ = co_await tcp_.listen("127.0.0.1:0");
      writer_ = co_await tcp_.connect(listener_->local_address(), 2s);
      reader_ = co_await listener_->accept();
    }());
  }

  // Written by a task of its own, so a large write and the read it feeds
  // make progress together.
  void send(core::Bytes bytes, bool then_close = false) {
    auto write = [](StreamPtr w, core::Bytes b, bool close) -> awaitable<void> {
      const std::array<core::ByteView, 1> parts{core::ByteView(b)};
      co_await w->write_all(parts);
      if (close) w->close();
    };
    asio::co_spawn(io_, write(writer_, std::move(bytes), then_close), asio::detached);
  }

  P2pMessage read(const FrameRead& how = {}) {
    return run_io(io_, [&]() -> awaitable<P2pMessage> { co_return co_await read_message(*reader_, how); }());
  }

  // The IoError of a read that must fail.
  IoError read_error(const FrameRead& how = {}) {
    try {
      read(how);
    } catch (const IoError& e) {
      return e;
    }
    ADD_FAILURE() << "read succeeded";
    return IoError(IoErrorKind::Other, "");
  }

  asio::io_context io_;
  TcpTransport tcp_{io_.get_executor(), real_clock(), io_.get_executor()};
  std::unique_ptr<Listener> listener_;
  StreamPtr writer_, reader_;
};

TEST_F(FrameOverSocket, BodyOfExactlyTheLimitIsReadAndOneMoreIsRefusedUnread) {
  const std::string json = R"({"type":"Ack","fragment_id":"f1"})";
  std::string body = json + std::string(kMaxFrameBody - json.size(), ' ');
  ASSERT_EQ(body.size(), 33554432u);
  send(concat(le32(kMaxFrameBody), text_bytes(body)));
  EXPECT_EQ(read(), P2pMessage(core::p2p::Ack{"f1"}));

  // 33554433 announced: refused before any body byte is taken, so the frame
  // that follows the length is the next one read.
  send(concat(le32(kMaxFrameBody + 1), encode_frame(core::p2p::Ack{"next"})));
  IoError e = read_error();
  EXPECT_EQ(e.kind(), IoErrorKind::InvalidData);
  EXPECT_STREQ(e.what(), "P2P message too large: 33554433 bytes (max 33554432)");
  EXPECT_EQ(read(), P2pMessage(core::p2p::Ack{"next"}));
}

TEST_F(FrameOverSocket, ManifestFetchLimitIsAParameter) {
  const std::string json = R"({"type":"Ack","fragment_id":"big"})";
  std::string body = json + std::string(kMaxFrameBody + 1 - json.size(), '\n');
  send(concat(le32(static_cast<uint32_t>(body.size())), text_bytes(body)));
  FrameRead fetch;
  fetch.max_body = kMaxManifestFetchBody;
  EXPECT_EQ(read(fetch), P2pMessage(core::p2p::Ack{"big"}));

  send(le32(kMaxManifestFetchBody + 1));
  EXPECT_STREQ(read_error(fetch).what(), "P2P message too large: 67108865 bytes (max 67108864)");
}

TEST_F(FrameOverSocket, EarlyEndsAreUnexpectedEof) {
  send({0x10, 0x00}, /*then_close=*/true);  // 2 of the 4 length bytes
  EXPECT_EQ(read_error().kind(), IoErrorKind::UnexpectedEof);
}

TEST_F(FrameOverSocket, EndInsideTheBodyIsUnexpectedEof) {
  send(concat(le32(100), text_bytes(R"({"type":"Ack")")), true);
  EXPECT_EQ(read_error().kind(), IoErrorKind::UnexpectedEof);
}

TEST_F(FrameOverSocket, EndBeforeAnyByteIsUnexpectedEof) {
  send({}, true);
  EXPECT_EQ(read_error().kind(), IoErrorKind::UnexpectedEof);
}

TEST_F(FrameOverSocket, BodyChecks) {
  struct Case {
    std::string body;
    bool decodes;
  } cases[] = {
      {"", false},                                              // no JSON value
      {R"({"type":"Ack","fragment_id":"a"})" " \n\t\r", true},  // trailing whitespace
      {R"({"type":"Ack","fragment_id":"a"})" " x", false},      // trailing other byte
      {std::string(R"({"type":"Ack","fragment_id":"a"})") + '\0', false},
      {R"({"type":"Nope"})", false},
      {"\xff\xfe", false},
  };
  for (const auto& c : cases) {
    send(concat(le32(static_cast<uint32_t>(c.body.size())), text_bytes(c.body)));
    if (c.decodes) {
      EXPECT_EQ(read(), P2pMessage(core::p2p::Ack{"a"})) << c.body;
    } else {
      EXPECT_EQ(read_error().kind(), IoErrorKind::InvalidData) << c.body;
    }
  }
}

TEST_F(FrameOverSocket, FramesBackToBackAndNothingReadPastTheEnd) {
  send(concat(concat(encode_frame(core::p2p::Ack{"one"}), encode_frame(core::p2p::Ping{"p", 7474})),
              text_bytes("BRIDGE")));
  EXPECT_EQ(read(), P2pMessage(core::p2p::Ack{"one"}));
  EXPECT_EQ(read(), P2pMessage(core::p2p::Ping{"p", 7474}));
  // The bytes after the second frame are still in the stream, untouched.
  std::string rest = run_io(io_, [&]() -> awaitable<std::string> {
    std::array<uint8_t, 64> buf{};
    size_t n = co_await reader_->read_some(buf);
    co_return std::string(buf.begin(), buf.begin() + n);
  }());
  EXPECT_EQ(rest, "BRIDGE");
}

TEST_F(FrameOverSocket, WriteSendsLengthAndBodyAsOneFrame) {
  const P2pMessage m = core::p2p::StoreShard{"c_0", "abc", core::Bytes{0, 1, 255}};
  run_io(io_, [&]() -> awaitable<void> { co_await write_message(*writer_, m); }());
  EXPECT_EQ(read(), m);
  const core::Bytes frame = encode_frame(m);
  ASSERT_GE(frame.size(), 4u);
  EXPECT_EQ(core::Bytes(frame.begin(), frame.begin() + 4), le32(static_cast<uint32_t>(frame.size() - 4)));
}

TEST_F(FrameOverSocket, AWriteOfSeveralPartsLongerThanTheSocketTakesArrivesWholeAndInOrder) {
  // Sizes that end a part inside a send, start one at a send's end, and
  // skip empty ones; the reader takes small bites while the writer waits for
  // room, both on the one thread.
  std::vector<core::Bytes> parts;
  core::Bytes want;
  for (size_t size : {size_t{0}, size_t{1}, size_t{3} << 20, size_t{70001}, size_t{0}, size_t{5}}) {
    core::Bytes part(size);
    for (size_t i = 0; i < size; ++i) part[i] = static_cast<uint8_t>(i * 7 + parts.size());
    want.insert(want.end(), part.begin(), part.end());
    parts.push_back(std::move(part));
  }
  bool written = false;
  auto write = [&]() -> awaitable<void> {
    std::vector<core::ByteView> views(parts.begin(), parts.end());
    co_await writer_->write_all(views);
    written = true;
  };
  asio::co_spawn(io_, write(), asio::detached);
  const core::Bytes got = run_io(io_, [&]() -> awaitable<core::Bytes> {
    core::Bytes all;
    std::array<uint8_t, 4093> bite{};
    while (all.size() < want.size()) {
      const size_t n = co_await reader_->read_some(bite);
      if (n == 0) break;
      all.insert(all.end(), bite.begin(), bite.begin() + static_cast<ptrdiff_t>(n));
    }
    co_return all;
  }());
  EXPECT_TRUE(written);
  EXPECT_TRUE(got == want) << "got " << got.size() << " of " << want.size() << " bytes";
}

TEST_F(FrameOverSocket, AWriteEndsWithAnErrorWhenThePeerGoesOrTheStreamIsClosed) {
  const core::Bytes big(16 << 20, 'x');
  auto write_error = [&](const std::function<void()>& meanwhile) {
    std::optional<IoErrorKind> kind;
    bool ended = false;
    io_.restart();
    asio::co_spawn(io_, [&]() -> awaitable<void> {
      try {
        const std::array<core::ByteView, 1> parts{core::ByteView(big)};
        co_await writer_->write_all(parts);
      } catch (const IoError& e) {
        kind = e.kind();
      }
      ended = true;
    }, asio::detached);
    io_.run_for(100ms);  // the write fills the socket and waits for room
    EXPECT_FALSE(ended);
    meanwhile();
    const auto start = std::chrono::steady_clock::now();
    while (!ended && std::chrono::steady_clock::now() - start < 60s) io_.run_one_for(100ms);
    EXPECT_TRUE(ended);
    return kind;
  };
  // The writer's own stream closed by another task while the write waits.
  EXPECT_EQ(write_error([&] { writer_->close(); }), IoErrorKind::ConnectionReset);

  // The reading end gone with bytes unread: the write fails rather than
  // waiting for room that never comes (and no signal ends the process).
  SetUp();
  EXPECT_EQ(write_error([&] { reader_.reset(); }), IoErrorKind::ConnectionReset);
}

TEST_F(FrameOverSocket, AReaderWhoseSocketStaysFullLetsOtherTasksRun) {
  // 64 KiB wait in the socket; the reader takes 1 KiB at a time, each time
  // with more already there. A task queued before it must run long before
  // the reader is done, as it would behind a peer that never stops sending.
  run_io(io_, [&]() -> awaitable<void> {
    const core::Bytes bytes(64 * 1024, 'x');
    const std::array<core::ByteView, 1> parts{core::ByteView(bytes)};
    co_await writer_->write_all(parts);
  }());
  std::optional<int> other_ran_at;
  int reads = 0;
  const int total = run_io(io_, [&]() -> awaitable<int> {
    asio::post(io_, [&] { other_ran_at = reads; });
    std::array<uint8_t, 1024> bite{};
    size_t got = 0;
    while (got < 64 * 1024) {
      const size_t n = co_await reader_->read_some(bite);
      if (n == 0) break;
      got += n;
      ++reads;
    }
    co_return reads;
  }());
  EXPECT_EQ(total, 64);
  ASSERT_TRUE(other_ran_at);
  EXPECT_LT(*other_ran_at, 32);
}

TEST_F(FrameOverSocket, BoundsEndAStalledRead) {
  // Nothing arrives: the idle bound ends the wait.
  FrameRead idle;
  idle.idle = 30ms;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(read_error(idle).kind(), IoErrorKind::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // A frame that announces 32 MiB and stops after a few bytes: the progress
  // bound (base + 1 per started MiB) ends it, whatever the idle bound says.
  send(concat(le32(kMaxFrameBody), text_bytes("{\"ty")));
  FrameRead progress;
  progress.idle = 10s;
  progress.base = 20ms;
  progress.per_mib = 1ms;
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(read_error(progress).kind(), IoErrorKind::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(FrameOverSocket, LargeBodyEndingLateAndTheFrameAfterItAreRead) {
  // A large frame's reads wait for many bytes at a time; its last bytes and
  // the frame after it must still wake the reads that want them, also when
  // they arrive only once the reader waits.
  const P2pMessage big = core::p2p::StoreShard{"c_0", "abc", core::Bytes(1 << 20, 7)};
  const P2pMessage small = core::p2p::Ack{"c_0"};
  const core::Bytes frame = encode_frame(big);
  const size_t late = 1000;
  FrameRead bounded;
  bounded.base = 60s;  // the bounded road, with room for a busy machine
  // Starts a read, lets it take in what was sent and wait (were it slower,
  // the test would only show less), then sends `rest` and finishes the read.
  auto read_with_late = [&](core::Bytes rest) {
    std::optional<P2pMessage> got;
    io_.restart();  // the last run_io stopped it
    asio::co_spawn(io_, [&]() -> awaitable<void> { got = co_await read_message(*reader_, bounded); },
                   asio::detached);
    io_.run_for(300ms);
    EXPECT_FALSE(got);
    send(std::move(rest));
    // A read that missed its wake-up never ends; one that is only slow (a
    // busy machine, the sanitizers decoding megabytes of text) ends well
    // within this bound, which is no measure of speed.
    const auto start = std::chrono::steady_clock::now();
    while (!got && std::chrono::steady_clock::now() - start < 120s) io_.run_one_for(100ms);
    return got;
  };
  send(core::Bytes(frame.begin(), frame.end() - late));
  EXPECT_EQ(read_with_late(core::Bytes(frame.end() - late, frame.end())), big);
  EXPECT_EQ(read_with_late(encode_frame(small)), small);
}

}  // namespace
}  // namespace morvane::daemon::p2p

namespace morvane::daemon::p2p {
namespace {

// A faulty transport: announces a 4-byte body, then claims each read filled
// one byte more than the room it was given.
class OverreadingStream : public Stream {
 public:
  awaitable<size_t> read_some(std::span<uint8_t> buf) override {
    if (!head_sent_) {
      head_sent_ = true;
      const std::array<uint8_t, 4> head{4, 0, 0, 0};
      std::copy_n(head.begin(), std::min(buf.size(), head.size()), buf.begin());
      co_return std::min(buf.size(), head.size());
    }
    co_return buf.size() + 1;
  }
  awaitable<void> write_all(std::span<const core::ByteView>) override { co_return; }
  void close() override {}
  std::string remote_address() const override { return "192.0.2.1:7474"; }
  std::string local_address() const override { return "192.0.2.2:7474"; }
  std::string remote_ip() const override { return "192.0.2.1"; }
  uint16_t remote_port() const override { return 7474; }
  Clock& clock() const override { return real_clock(); }

 private:
  bool head_sent_ = false;
};

// Reading on would write past the frame's buffer: the daemon stops instead.
TEST(FrameDeathTest, AReadPastTheRoomGivenAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto read_frame = [] {
    asio::io_context io;
    OverreadingStream stream;
    run_io(io, [&]() -> awaitable<core::P2pMessage> { co_return co_await read_message(stream); }());
  };
  EXPECT_DEATH(read_frame(), "Invariant broken: a stream read more bytes than it was given room for");
}

}  // namespace
}  // namespace morvane::daemon::p2p
