// JSON form of the peer messages and their records.
//
// Written compact, members in declaration order, the tag member "type" first,
// byte strings as arrays of decimal byte values. Read back by a streaming
// decoder (no document tree) that accepts the tag anywhere among the members,
// the positional array form, skips unknown members and refuses repeated ones.
//
// Challenge and ChallengeResp are written in the positional form, e.g.
// ["Challenge","CHALLENGE","f",0,64]: their records have a member "type" of
// their own, which the object form cannot carry next to the tag.
//
// All functions are pure and may run on any thread at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/protocol/messages.h"

namespace morvane::core {

// A failed decode: one line of text, the reader's message followed by
// " at line {line} column {column}" where reading stopped.
class DecodeError : public Error {
 public:
  DecodeError(std::string message, size_t line, size_t column);
  // Without a position (line 0): what() is the message alone.
  explicit DecodeError(std::string message);

  const std::string& message() const { return message_; }
  size_t line() const { return line_; }
  size_t column() const { return column_; }
  std::string debug() const override;

 private:
  std::string message_;
  size_t line_ = 0;
  size_t column_ = 0;
};

// Appends the message's JSON text to `out`. Cannot fail.
void serialize_p2p_message(const P2pMessage& message, Bytes& out);
// The exact length of that text, found without writing it (a pass over any
// byte string it carries, several times faster than writing it).
size_t serialized_size(const P2pMessage& message);
// Writes the text into `size` = serialized_size(message) bytes at `out`,
// which need not be initialised; returns out + size.
uint8_t* write_p2p_message(const P2pMessage& message, uint8_t* out, size_t size);
Bytes serialize_p2p_message(const P2pMessage& message);

// A message's text written piece by piece into a caller's buffer, so that a
// large message is sent without ever standing whole in memory. The text
// around its long byte strings is built at once (it is small); each long byte
// string is written in slices as the buffer has room. The pieces joined are
// exactly serialize_p2p_message's text. The message must outlive the cursor.
class MessageTextCursor {
 public:
  // The least room next() needs to make progress.
  static constexpr size_t kMinRoom = 8;

  explicit MessageTextCursor(const P2pMessage& message);

  // Length of the whole text.
  size_t size() const { return size_; }
  bool done() const { return text_pos_ == text_.size() && hole_ == holes_.size(); }
  // Writes the next piece, at most `room` (>= kMinRoom) bytes; returns its
  // length, 0 only when done.
  size_t next(uint8_t* out, size_t room);

 private:
  struct Hole {
    size_t at;  // place in text_
    ByteView bytes;
  };
  Bytes text_;  // the text with each long byte string left out
  std::vector<Hole> holes_;
  size_t size_ = 0;
  size_t text_pos_ = 0;
  size_t hole_ = 0;      // the next hole to write
  size_t hole_done_ = 0;  // its bytes already written
};

// Decodes exactly one message; whitespace may follow it. Throws DecodeError.
P2pMessage deserialize_p2p_message(ByteView json);
inline P2pMessage deserialize_p2p_message(std::string_view json) {
  return deserialize_p2p_message(as_bytes(json));
}

// Tag of a variant name; throws DecodeError "unknown variant ..." (no
// position) when the name matches none of the 42.
size_t identify_p2p_variant(std::string_view name);

// Proof-of-storage records, as sent over HTTP.
std::string serialize_challenge(const Challenge& c);
std::string serialize_challenge_response(const ChallengeResponse& r);
// Object or array form; anything but whitespace after the value fails.
Challenge deserialize_challenge(std::string_view json);
ChallengeResponse deserialize_challenge_response(std::string_view json);

// Node announcement, carried as the bytes of its JSON text in PutValue and
// ValueFound.
void serialize_node_announcement(const NodeAnnouncement& a, Bytes& out);
Bytes serialize_node_announcement(const NodeAnnouncement& a);
// Throws DecodeError; callers treat every failure alike.
NodeAnnouncement parse_node_announcement(ByteView json);

}  // namespace morvane::core
