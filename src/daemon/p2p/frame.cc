#include "daemon/p2p/frame.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/check.h"
#include "core/protocol/codec.h"
#include "core/protocol/frame.h"

namespace morvane::daemon::p2p {
namespace {

// The body buffer starts this small and doubles as bytes arrive.
constexpr size_t kInitialBodyBuffer = 64 * 1024;

// A frame body being received: grows as bytes arrive (never to more than
// twice what has arrived, and never past the announced length), without
// zero-filling room that the next read overwrites anyway, and in place when
// the allocator can extend the block.
class BodyBuffer {
 public:
  BodyBuffer() = default;
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;
  ~BodyBuffer() { std::free(data_); }

  // Room for the next read of a body of `length` bytes of which `filled`
  // have arrived.
  std::span<uint8_t> room(size_t filled, size_t length) {
    if (filled == capacity_) {
      const size_t want = std::min(length, std::max(kInitialBodyBuffer, filled * 2));
      void* grown = std::realloc(data_, want);
      if (!grown) throw std::bad_alloc();
      data_ = static_cast<uint8_t*>(grown);
      capacity_ = want;
    }
    return {data_ + filled, capacity_ - filled};
  }
  core::ByteView view(size_t n) const { return {data_, n}; }

 private:
  uint8_t* data_ = nullptr;
  size_t capacity_ = 0;
};

// Reads the `length` bytes of a body (exactly those: what follows belongs
// to the next frame or to a bridge).
awaitable<void> fill_body(Stream& s, BodyBuffer& body, size_t length) {
  size_t filled = 0;
  s.expect_bytes(length);
  while (filled < length) {
    const std::span<uint8_t> room = body.room(filled, length);
    const size_t n = co_await s.read_some(room);
    if (n == 0) throw IoError::unexpected_eof();
    // More than the room would have overrun the buffer, past the frame's end.
    MORVANE_CHECK(n <= room.size(), "a stream read more bytes than it was given room for");
    filled += n;
    // Never wait for more than the body still holds; at its end the hint
    // ends (0), so the next frame's head is read as soon as it comes. A read
    // that fails ends the connection.
    s.expect_bytes(length - filled);
  }
}

awaitable<size_t> read_within(Stream& s, std::span<uint8_t> buf, std::optional<Deadline> deadline) {
  auto op = s.read_some(buf);
  if (!deadline) co_return co_await std::move(op);
  co_return co_await run_until(s.clock(), std::move(op), *deadline, "read timed out");
}

Duration mib_bound(const FrameRead& how, uint64_t bytes) {
  const uint64_t mib = (bytes + (1u << 20) - 1) >> 20;
  return *how.base + how.per_mib * static_cast<int64_t>(mib);
}

}  // namespace

FrameRead reply_read(const PeerTimings& t, uint32_t max_body) {
  return FrameRead{max_body, std::nullopt, t.reply_base, t.per_mib};
}

FrameRead handshake_read(const PeerTimings& t) {
  return FrameRead{kMaxFrameBody, std::nullopt, t.handshake_reply, Duration::zero()};
}

awaitable<core::P2pMessage> read_message(Stream& stream, const FrameRead& how) {
  Clock& clock = stream.clock();
  const auto called = clock.now();
  std::optional<Deadline> deadline;
  if (how.idle) {
    deadline = called + *how.idle;
  } else if (how.base) {
    deadline = called + *how.base;
  }
  // The frame's bounds count from the first byte when the wait before it has
  // its own (idle) bound, else from the call.
  Deadline frame_start = called;

  std::array<uint8_t, 4> head{};
  size_t got = 0;
  while (got < head.size()) {
    const size_t n = co_await read_within(stream, std::span(head).subspan(got), deadline);
    if (n == 0) throw IoError::unexpected_eof();
    if (got == 0 && how.idle) {
      frame_start = clock.now();
      deadline = how.base ? std::optional<Deadline>(frame_start + *how.base) : std::nullopt;
    }
    got += n;
  }
  const uint32_t length = static_cast<uint32_t>(head[0]) | static_cast<uint32_t>(head[1]) << 8 |
                          static_cast<uint32_t>(head[2]) << 16 | static_cast<uint32_t>(head[3]) << 24;
  if (length > how.max_body) {
    throw IoError::invalid_data(
        fmt::format("P2P message too large: {} bytes (max {})", length, how.max_body));
  }
  if (how.base) deadline = frame_start + mib_bound(how, length);

  // One bound for the whole body rather than one per read: a body arrives
  // in many reads, and each bounded one is a task and a timer.
  BodyBuffer body;
  if (length > 0) {
    if (deadline) {
      co_await run_until(clock, fill_body(stream, body, length), *deadline, "read timed out");
    } else {
      co_await fill_body(stream, body, length);
    }
  }
  try {
    co_return core::deserialize_p2p_message(body.view(length));
  } catch (const core::DecodeError& e) {
    throw IoError::invalid_data(e.what());
  }
}

core::Bytes encode_frame(const core::P2pMessage& message) {
  const auto head = core::frame_header(static_cast<uint32_t>(core::serialized_size(message)));
  core::Bytes frame(head.begin(), head.end());
  core::serialize_p2p_message(message, frame);
  return frame;
}

namespace {

// A frame is sent in pieces of at most this much, each written before the
// next is made: a large message never stands whole in memory.
constexpr size_t kWritePiece = 256 * 1024;

awaitable<void> write_pieces(Stream& stream, core::MessageTextCursor& text, uint32_t body) {
  const size_t room = std::clamp(core::kFrameHeaderSize + text.size(),
                                 core::kFrameHeaderSize + core::MessageTextCursor::kMinRoom, kWritePiece);
  const auto buf = std::make_unique_for_overwrite<uint8_t[]>(room);
  const auto head = core::frame_header(body);
  std::memcpy(buf.get(), head.data(), head.size());
  size_t used = head.size();
  uint64_t sent = 0;
  do {
    used += text.next(buf.get() + used, room - used);
    const std::array<core::ByteView, 1> parts{core::ByteView(buf.get(), used)};
    co_await stream.write_all(parts);
    sent += used;
    used = 0;
  } while (!text.done());
  // A body longer or shorter than its announced length would make the peer
  // read the next frame from the wrong byte.
  MORVANE_CHECK(sent == head.size() + uint64_t{body}, "a frame's body differs from its announced length");
}

}  // namespace

awaitable<void> write_message(Stream& stream, const core::P2pMessage& message,
                              const PeerTimings* bound) {
  core::MessageTextCursor text(message);
  if (text.size() > UINT32_MAX) {
    throw IoError::invalid_data(fmt::format("P2P message too large to send: {} bytes", text.size()));
  }
  auto op = write_pieces(stream, text, static_cast<uint32_t>(text.size()));
  if (!bound) {
    co_await std::move(op);
    co_return;
  }
  Clock& clock = stream.clock();
  co_await run_until(clock, std::move(op),
                     clock.now() + bound->transfer_bound(core::kFrameHeaderSize + text.size()),
                     "write timed out");
}

}  // namespace morvane::daemon::p2p
