/*
 * Asks a peer over TCP for one owner's manifest snapshot, for the list of shards it holds, or for
 * the generation and creation time of the snapshot it keeps. Every request opens a non-blocking
 * socket, sends a frame made of a length header and a body, and reads framed replies under the
 * given time limits. A snapshot is first requested in one reply; only when the peer refuses it as
 * too large is it requested again in parts over a new connection. Failures surface as FetchError,
 * and two of its message texts also steer the control flow.
 */
#include "cli/peer_fetch.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "core/api/json_record.h"
#include "core/crypto/crypto.h"
#include "core/keys/base64url.h"
#include "core/protocol/checks.h"
#include "core/protocol/codec.h"
#include "core/protocol/frame.h"

namespace morvane::cli {

// Raised here only by connect_to, so this kind means no connection was made and no request was
// sent.
FetchError FetchError::unreachable(std::string reason) {
  return FetchError(Kind::Unreachable, std::move(reason));
}
FetchError FetchError::unknown_id() { return FetchError(Kind::UnknownId, "ManifestNotFound"); }
// The text matters beyond display: read_reply compares it with "unexpected end of file", and
// fetch_manifest_snapshot_to looks for the too-large refusal at its start. Rewording either on one
// side breaks the match.
FetchError FetchError::other(std::string text) { return FetchError(Kind::Other, std::move(text)); }

namespace {

using Clock = std::chrono::steady_clock;

// Owns one descriptor and closes it at scope end, including when a FetchError passes through.
// Copying is deleted because two owners would close the same number twice, the second time perhaps
// hitting an unrelated descriptor.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Never negative, because poll takes a negative timeout as "wait forever". Fractions are cut off,
// so 0.9 ms left already counts as 0, and very long waits are capped to what an int holds.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX));
}

// "host:port" or "[v6]:port" into its host and port texts.
std::pair<std::string, std::string> split_addr(std::string_view addr) {
  // The last colon separates the port, so "[::1]:4001" gives "[::1]" and "4001", and the brackets
  // are then stripped for getaddrinfo. An IPv6 address therefore needs its brackets.
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return {std::string(addr), ""};
  std::string_view host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return {std::string(host), std::string(addr.substr(colon + 1))};
}

// Connects to one address before the deadline; -1 with errno set otherwise.
int connect_one(const addrinfo& ai, Clock::time_point deadline) {
  // Non-blocking mode lets connect return at once with EINPROGRESS so that poll can enforce the
  // deadline. The socket stays in this mode, which is why send_all and read_exact handle EAGAIN.
  const int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                          ai.ai_protocol);
  if (fd < 0) return -1;
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      // close may overwrite errno, and connect_to reads errno to build its message, so the value
      // is kept across the call.
      const int err = errno;
      ::close(fd);
      errno = err;
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int rc;
    // A signal restarts the wait with the time left computed anew, so repeated signals cannot
    // stretch the deadline.
    do rc = ::poll(&p, 1, remaining_ms(deadline));
    while (rc < 0 && errno == EINTR);
    int err = rc == 0 ? ETIMEDOUT : rc < 0 ? errno : 0;
    if (err == 0) {
      socklen_t len = sizeof err;
      // Writable only means the attempt has ended; a refused connection wakes poll as well.
      // SO_ERROR tells which it was, 0 standing for connected.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
    if (err != 0) {
      ::close(fd);
      errno = err;
      return -1;
    }
  }
  return fd;
}

// Tries the resolved addresses in order until one connects. A single deadline covers them all and
// starts before the name lookup: with a limit of 5 s and a lookup of 2 s, 3 s remain for
// connecting.
int connect_to(std::string_view addr, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  const auto [host, port] = split_addr(addr);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) throw FetchError::unreachable(::gai_strerror(rc));
  // Replaced by each failed attempt, so the error finally thrown describes the last address tried.
  std::string last_error = "no address";
  int fd = -1;
  for (const addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
    if (remaining_ms(deadline) == 0) {
      last_error = std::strerror(ETIMEDOUT);
      break;
    }
    fd = connect_one(*ai, deadline);
    if (fd < 0) last_error = std::strerror(errno);
  }
  ::freeaddrinfo(found);
  if (fd < 0) throw FetchError::unreachable(last_error);
  return fd;
}

// One deadline covers the whole buffer, unlike read_exact, where each wait starts a fresh limit.
void send_all(int fd, const uint8_t* data, size_t size, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  size_t done = 0;
  while (done < size) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and by
    // default end the process; with it, send fails with EPIPE.
    const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      // A positive result also covers a hangup or socket error; the next send then reports it
      // through errno.
      if (::poll(&p, 1, remaining_ms(deadline)) > 0) continue;
      throw FetchError::other(std::strerror(ETIMEDOUT));
    }
    throw FetchError::other(n == 0 ? "failed to write whole buffer" : std::strerror(errno));
  }
}

// Reads exactly `size` bytes; each wait for more is bounded by `limit`.
void read_exact(int fd, uint8_t* out, size_t size, std::chrono::milliseconds limit) {
  size_t done = 0;
  while (done < size) {
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) throw FetchError::other(std::strerror(errno));
    if (rc == 0) throw FetchError::other("timed out waiting for the peer's answer");
    const ssize_t n = ::recv(fd, out + done, size - done, 0);
    // poll can report data that recv then does not find, so this goes back to waiting instead of
    // failing.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) throw FetchError::other(std::strerror(errno));
    if (n == 0) throw FetchError::other("unexpected end of file");
    done += static_cast<size_t>(n);
  }
}

// Streams the reply and keeps only what is looked at: the top-level "type"
// and "message" texts and the "snapshot" bytes, collected straight into a
// byte buffer (a snapshot of up to 64 MiB never becomes a document tree).
class ReplyReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Stays false when the top level is an array or a plain value, which parse_fetch_reply rejects.
  bool is_object = false;
  std::optional<std::string> type;
  std::optional<std::string> message;
  std::optional<core::Bytes> snapshot;  // set only when an array of bytes
  std::optional<std::string> parse_error_text;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t v) override {
    // The parser delivers non-negative integers through number_unsigned, so what arrives here is
    // normally negative and becomes "not a byte".
    return byte(v >= 0 && v <= 255 ? std::optional<uint8_t>(static_cast<uint8_t>(v)) : std::nullopt);
  }
  bool number_unsigned(number_unsigned_t v) override {
    return byte(v <= 255 ? std::optional<uint8_t>(static_cast<uint8_t>(v)) : std::nullopt);
  }
  // A number written as 1.0 is no byte either, even though its value is whole.
  bool number_float(number_float_t, const string_t&) override { return byte(std::nullopt); }
  bool string(string_t& v) override {
    // Depth 1 is directly inside the top-level object. A "type" nested deeper is ignored, since
    // key() records names at that depth only.
    if (depth_ == 1) {
      if (key_ == "type") type = v;
      else if (key_ == "message") message = v;
    }
    return value();
  }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) is_object = true;
    // Called before the depth grows, so an object placed inside the snapshot array spoils it.
    value();
    ++depth_;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    if (depth_ == 1 && key_ == "snapshot") {
      collecting_ = true;
      current_.clear();
      current_ok_ = true;
    } else {
      value();
    }
    ++depth_;
    return true;
  }
  bool end_array() override {
    // Elements of the snapshot array sit at depth 2. In [1,[2]] the inner array closes at depth 3
    // and must not end the collection; it has already spoiled it through value().
    if (collecting_ && depth_ == 2) {
      collecting_ = false;
      // A spoiled array leaves snapshot unset, so it is reported just like a missing field.
      if (current_ok_) snapshot = std::move(current_);
      current_ = {};
    }
    return close();
  }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      key_ = k;
      // A member given again replaces the earlier one.
      if (k == "type") type.reset();
      if (k == "message") message.reset();
      if (k == "snapshot") snapshot.reset();
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // sax_parse returns only a bool, so the text is kept here for parse_fetch_reply to throw.
    parse_error_text = core::api::strip_exception_tag(ex.what());
    return false;
  }

 private:
  // Any value inside the snapshot array that is not a byte spoils it.
  bool value() {
    if (collecting_) current_ok_ = false;
    return true;
  }
  bool byte(std::optional<uint8_t> b) {
    // For [7,300,9] the 7 is stored, 300 clears current_ok_, and 9 is no longer stored, so a
    // spoiled array stops growing.
    if (collecting_ && depth_ == 2 && b && current_ok_) current_.push_back(*b);
    else value();
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  // Number of objects and arrays currently open; each start handler looks at it before raising it.
  int depth_ = 0;
  std::string key_;
  bool collecting_ = false;
  bool current_ok_ = true;
  core::Bytes current_;
};

}  // namespace

core::Bytes parse_fetch_reply(std::string_view json) {
  ReplyReader reader;
  // The final true makes parsing strict: text after the JSON value is an error.
  const bool ok = nlohmann::json::sax_parse(json.begin(), json.end(), &reader,
                                            nlohmann::json::input_format_t::json, true);
  if (!ok) throw FetchError::other(reader.parse_error_text.value_or("malformed JSON"));
  if (!reader.is_object || !reader.type) throw FetchError::other("unexpected response");
  if (*reader.type == "Error") throw FetchError::other(reader.message.value_or("unknown"));
  if (*reader.type == "ManifestNotFound") throw FetchError::unknown_id();
  if (*reader.type == "ManifestSnapshot") {
    if (!reader.snapshot) throw FetchError::other("no snapshot field in response");
    return std::move(*reader.snapshot);
  }
  throw FetchError::other("unexpected response");
}

namespace {

// Largest snapshot taken in parts (what a peer keeps for one owner).
constexpr uint64_t kMaxPartsSnapshot = uint64_t{1} << 30;
// How a peer refuses a snapshot too large for one reply: ask in parts.
constexpr std::string_view kTooLargeForOne = "Manifest snapshot too large for one message";

// Declared ahead because fetch_manifest_snapshot_to calls it before its definition in the later
// unnamed namespace block.
core::Bytes fetch_whole(std::string_view addr, std::string_view owner_peer_id, const FetchLimits& limits,
                        const FetchProgress& progress);

void send_message(int fd, const core::P2pMessage& m, std::chrono::milliseconds limit) {
  const core::Bytes body = core::serialize_p2p_message(m);
  core::Bytes frame;
  const auto header = core::frame_header(static_cast<uint32_t>(body.size()));
  frame.insert(frame.end(), header.begin(), header.end());
  frame.insert(frame.end(), body.begin(), body.end());
  send_all(fd, frame.data(), frame.size(), limit);
}

// One reply frame; nothing when the peer closed before sending any byte of
// it (a build that does not know the request).
std::optional<std::string> read_reply(int fd, std::chrono::milliseconds limit) {
  std::array<uint8_t, core::kFrameHeaderSize> header{};
  try {
    // The first byte is read alone to tell two endings apart: a close before it yields nullopt,
    // while a close later in the frame stays an error.
    read_exact(fd, header.data(), 1, limit);
  } catch (const FetchError& e) {
    if (std::string_view(e.what()) == "unexpected end of file") return std::nullopt;
    throw;
  }
  read_exact(fd, header.data() + 1, header.size() - 1, limit);
  const uint32_t length = core::frame_length(header);
  // Checked before the buffer is allocated, so the length a peer announces cannot demand more
  // memory than kMaxReplyFrame.
  if (length > kMaxReplyFrame) throw FetchError::other("Response too large");
  std::string reply(length, '\0');
  read_exact(fd, reinterpret_cast<uint8_t*>(reply.data()), reply.size(), limit);
  return reply;
}

// The snapshot in parts, each handed to `sink` as it arrives; its size, or
// nothing when the peer does not know the request (then `sink` saw nothing).
std::optional<uint64_t> fetch_in_parts(std::string_view addr, std::string_view owner, const SnapshotSink& sink,
                                       const FetchLimits& limits, const FetchProgress& progress) {
  const Socket sock(connect_to(addr, limits.connect));
  // Serves as both the byte count and the next offset to ask for. With 10 bytes in parts of at
  // most 4, the requests carry 0, 4 and 8, and the last part brings 2 bytes.
  uint64_t received = 0;
  std::optional<core::p2p::ManifestPart> first;
  core::Blake3Hasher hash;
  for (;;) {
    send_message(sock.fd(), core::p2p::FetchManifestPart{std::string(owner), received}, limits.reply);
    auto text = read_reply(sock.fd(), limits.reply);
    if (!text) {
      // Only a close on the very first request can mean the request is unknown; after one part has
      // arrived it is a broken transfer.
      if (!first) return std::nullopt;
      throw FetchError::other("unexpected end of file");
    }
    core::P2pMessage reply;
    try {
      reply = core::deserialize_p2p_message(std::string_view(*text));
    } catch (const core::DecodeError& e) {
      throw FetchError::other(e.what());
    }
    if (auto* e = std::get_if<core::p2p::Error>(&reply)) throw FetchError::other(e->message);
    if (std::holds_alternative<core::p2p::ManifestNotFound>(reply)) throw FetchError::unknown_id();
    auto* part = std::get_if<core::p2p::ManifestPart>(&reply);
    if (part == nullptr) throw FetchError::other("unexpected response");
    if (!first) {
      if (part->total_size > kMaxPartsSnapshot) throw FetchError::other("Response too large");
      first = *part;
      // Only the size and digest are needed for comparing later parts, so the encoded data is not
      // held for the whole fetch.
      first->data.clear();
    } else if (part->total_size != first->total_size || part->digest != first->digest) {
      throw FetchError::other("the peer's snapshot changed during the fetch");
    }
    auto bytes = core::base64url_decode(part->data);
    // An empty part is accepted only for a snapshot of size 0; otherwise it would make no progress
    // and the loop could repeat forever. The subtraction cannot wrap, because received never
    // exceeds the total.
    if (part->offset != received || !bytes || (bytes->empty() && received < part->total_size) ||
        bytes->size() > part->total_size - received)
      throw FetchError::other("unexpected response");
    hash.update(*bytes);
    // The sink gets each piece before the digest is checked at the end, so a caller must not treat
    // the pieces as complete until the function returns.
    sink(*bytes);
    received += bytes->size();
    if (progress) progress(received, part->total_size);
    if (received == part->total_size) break;
  }
  if (hash.finalize_hex() != first->digest) throw FetchError::other("Manifest snapshot does not match its digest");
  return received;
}

}  // namespace

uint64_t fetch_manifest_snapshot_to(std::string_view addr, std::string_view owner_peer_id, const SnapshotSink& sink,
                                    const FetchLimits& limits, const FetchProgress& progress) {
  try {
    const core::Bytes whole = fetch_whole(addr, owner_peer_id, limits, progress);
    sink(whole);
    return whole.size();
  } catch (const FetchError& e) {
    // Only a message that begins with the refusal text leads to the parts; anything after that
    // prefix is ignored. Other errors pass through unchanged.
    if (e.kind() != FetchError::Kind::Other || std::string_view(e.what()).rfind(kTooLargeForOne, 0) != 0) throw;
  }
  auto size = fetch_in_parts(addr, owner_peer_id, sink, limits, progress);
  if (!size) throw FetchError::other("unexpected end of file");
  return *size;
}

core::Bytes fetch_manifest_snapshot(std::string_view addr, std::string_view owner_peer_id,
                                    const FetchLimits& limits, const FetchProgress& progress) {
  core::Bytes out;
  // If a later part or the digest check fails, the exception discards what was gathered, so
  // callers never receive a partial snapshot.
  fetch_manifest_snapshot_to(
      addr, owner_peer_id, [&out](core::ByteView piece) { out.insert(out.end(), piece.begin(), piece.end()); },
      limits, progress);
  return out;
}

namespace {

core::Bytes fetch_whole(std::string_view addr, std::string_view owner_peer_id, const FetchLimits& limits,
                        const FetchProgress& progress) {
  const Socket sock(connect_to(addr, limits.connect));

  nlohmann::ordered_json request;
  request["owner_peer_id"] = std::string(owner_peer_id);
  request["type"] = "FetchManifest";
  // The replace handler turns invalid UTF-8 in the id into a replacement character, where dump
  // would otherwise throw an exception that is not a FetchError.
  const std::string body =
      request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  core::Bytes frame;
  const auto header = core::frame_header(static_cast<uint32_t>(body.size()));
  frame.insert(frame.end(), header.begin(), header.end());
  frame.insert(frame.end(), body.begin(), body.end());
  send_all(sock.fd(), frame.data(), frame.size(), limits.reply);

  std::array<uint8_t, core::kFrameHeaderSize> reply_header{};
  read_exact(sock.fd(), reply_header.data(), reply_header.size(), limits.reply);
  const uint32_t length = core::frame_length(reply_header);
  if (length > kMaxReplyFrame) throw FetchError::other("Response too large");
  std::string reply(length, '\0');
  read_exact(sock.fd(), reinterpret_cast<uint8_t*>(reply.data()), reply.size(), limits.reply);
  core::Bytes snapshot = parse_fetch_reply(reply);
  // Reported once, with the full size as both values, since the reply arrives as a single frame.
  if (progress) progress(snapshot.size(), snapshot.size());
  return snapshot;
}

}  // namespace

// Returns false only when the peer closes without answering the first request, in which case the
// sink was never called. True means the peer marked a page as complete.
bool list_held_shards(std::string_view addr, std::string_view owner_peer_id, const HeldShardsSink& sink,
                      uint64_t max_pages, const FetchLimits& limits) {
  const Socket sock(connect_to(addr, limits.connect));
  std::string after;
  for (uint64_t page = 0;; ++page) {
    // Bounds a peer that never marks its list complete. With max_pages 3, pages 0 to 2 are
    // requested and the call throws if none of them was the last; 0 throws before anything is
    // sent.
    if (page >= max_pages) throw FetchError::other("the list of held shards does not end");
    send_message(sock.fd(), core::p2p::ListHeldShards{std::string(owner_peer_id), after}, limits.reply);
    auto text = read_reply(sock.fd(), limits.reply);
    if (!text) {
      if (page == 0) return false;
      throw FetchError::other("unexpected end of file");
    }
    core::P2pMessage reply;
    try {
      reply = core::deserialize_p2p_message(std::string_view(*text));
    } catch (const core::DecodeError& e) {
      throw FetchError::other(e.what());
    }
    auto read = core::read_held_shards_reply(std::move(reply), owner_peer_id, after);
    if (!read.ok()) throw FetchError::other(read.failure);
    const bool complete = read.value->complete;
    // The last id becomes the cursor for the next request, and must be copied before the ids are
    // moved into the sink.
    if (!read.value->fragment_ids.empty()) after = read.value->fragment_ids.back();
    sink(std::move(read.value->fragment_ids));
    if (complete) return true;
  }
}

std::optional<HeldSnapshot> ask_held_snapshot(std::string_view addr, std::string_view owner_peer_id,
                                              const FetchLimits& limits) {
  const Socket sock(connect_to(addr, limits.connect));
  // The offset lies past the end of any snapshot fetch_in_parts would accept, because only the
  // part's generation and creation time are wanted here; its data and offset are not looked at.
  send_message(sock.fd(), core::p2p::FetchManifestPart{std::string(owner_peer_id), UINT64_MAX}, limits.reply);
  auto text = read_reply(sock.fd(), limits.reply);
  // A close is an error here, so nullopt keeps one meaning: the peer answered that it has no such
  // manifest.
  if (!text) throw FetchError::other("unexpected end of file");
  core::P2pMessage reply;
  try {
    reply = core::deserialize_p2p_message(std::string_view(*text));
  } catch (const core::DecodeError& e) {
    throw FetchError::other(e.what());
  }
  if (auto* part = std::get_if<core::p2p::ManifestPart>(&reply)) return HeldSnapshot{part->generation, part->created_at};
  if (std::holds_alternative<core::p2p::ManifestNotFound>(reply)) return std::nullopt;
  if (auto* e = std::get_if<core::p2p::Error>(&reply)) throw FetchError::other(e->message);
  throw FetchError::other("unexpected response");
}

}  // namespace morvane::cli
