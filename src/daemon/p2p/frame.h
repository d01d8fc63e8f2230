// The peer frame: a 4-byte little-endian body length, then the JSON of one
// P2pMessage (core/protocol/codec.h). Frames follow each other on a
// connection with nothing between them.
//
// read_message reads exactly one frame and never a byte past its end (after a
// relay or circuit hand-over the following bytes belong to the bridge). The
// body buffer grows as bytes arrive instead of being sized by the announced
// length, so a peer that announces 32 MiB and sends nothing costs nothing.
// write_message sends length and body in pieces of at most 256 KiB.
//
// Failures are IoError (transport.h):
//   UnexpectedEof  the stream ended before a whole frame (at once included)
//   InvalidData    "P2P message too large: {N} bytes (max {limit})" (the body
//                  is not read; drop the connection), or the decoder's text
//   TimedOut       a bound of FrameRead / the write ran out (drop the stream)
#pragma once

#include <cstdint>
#include <optional>

#include "core/protocol/messages.h"
#include "daemon/p2p/timing.h"
#include "daemon/p2p/transport.h"

namespace morvane::daemon::p2p {

// Largest body the daemon accepts (exactly this passes).
inline constexpr uint32_t kMaxFrameBody = 33554432;
// Largest body the client's manifest fetch accepts.
inline constexpr uint32_t kMaxManifestFetchBody = 67108864;

// How one frame is read. Without bounds a read waits as long as the stream
// stays open.
struct FrameRead {
  uint32_t max_body = kMaxFrameBody;
  // Wait for the frame's first byte at most this long (an idle connection).
  std::optional<Duration> idle;
  // Once the frame has started: the whole frame within `base` plus
  // `per_mib` for every started MiB of the announced length. Without `idle`
  // this bound also covers the wait for the first byte.
  std::optional<Duration> base;
  Duration per_mib = std::chrono::seconds(1);
};

// The bound a requester puts on a reply: reply_base + per_mib per MiB.
FrameRead reply_read(const PeerTimings& t, uint32_t max_body = kMaxFrameBody);
// The bound on a relay or circuit handshake reply.
FrameRead handshake_read(const PeerTimings& t);

awaitable<core::P2pMessage> read_message(Stream& stream, const FrameRead& how = {});

// Writes one frame. With `bound`, the write must finish within
// bound->transfer_bound(frame size), else TimedOut.
awaitable<void> write_message(Stream& stream, const core::P2pMessage& message,
                              const PeerTimings* bound = nullptr);

// The frame as bytes (length prefix and body), for tests and fakes.
core::Bytes encode_frame(const core::P2pMessage& message);

}  // namespace morvane::daemon::p2p
