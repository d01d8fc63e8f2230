#include "core/protocol/codec.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <tuple>
#include <type_traits>

#include "core/protocol/json_reader.h"

namespace morvane::core {

using json::Number;
using json::Reader;

DecodeError::DecodeError(std::string message, size_t line, size_t column)
    : Error(message + " at line " + std::to_string(line) + " column " + std::to_string(column)),
      message_(std::move(message)),
      line_(line),
      column_(column) {}

DecodeError::DecodeError(std::string message) : Error(message), message_(std::move(message)) {}

std::string DecodeError::debug() const {
  return "DecodeError(\"" + message_ + "\", line " + std::to_string(line_) + ", column " +
         std::to_string(column_) + ")";
}

std::optional<size_t> find_p2p_variant(std::string_view name) {
  for (size_t i = 0; i < kP2pVariantNames.size(); ++i)
    if (kP2pVariantNames[i] == name) return i;
  return std::nullopt;
}

namespace {

std::string unknown_variant_text(std::string_view name) {
  std::string text = "unknown variant `";
  text += json::escape_quoted(name);
  text += "`, expected one of ";
  for (size_t i = 0; i < kP2pVariantNames.size(); ++i) {
    if (i) text += ", ";
    text += '`';
    text += kP2pVariantNames[i];
    text += '`';
  }
  return text;
}

std::string elements_text(size_t n) { return std::to_string(n) + (n == 1 ? " element" : " elements"); }

// Reads typed field values. In deferred mode (the union's body) a value that
// does not convert is remembered and reading goes on, so that syntax errors
// later in the text still win, as they would if the whole body were read
// first; once one is remembered, every further value is only checked. In
// immediate mode (the plain records) it fails at once.
class FieldDecoder {
 public:
  FieldDecoder(Reader& r, bool immediate) : r_(r), immediate_(immediate) {}

  bool failed() const { return deferred_.has_value(); }
  const std::optional<std::string>& deferred() const { return deferred_; }

  void error(std::string message) {
    if (immediate_) r_.fail(std::move(message));
    if (!deferred_) deferred_ = std::move(message);
  }

  // The next value has the wrong JSON kind.
  void mismatch(std::string_view expected) {
    const int c = r_.peek_ws();
    if (c == '[' || c == '{') {
      std::string text = std::string("invalid type: ") + (c == '[' ? "sequence" : "map") + ", expected ";
      text += expected;
      if (immediate_) r_.fail(std::move(text));
      r_.skip_value();
      error(std::move(text));
      return;
    }
    std::string text = "invalid type: " + r_.describe() + ", expected ";
    text += expected;
    error(std::move(text));
  }

  void take(std::string& out) {
    if (failed()) return r_.skip_value();
    if (r_.peek_ws() == '"') {
      out.assign(r_.string(scratch_));
    } else {
      mismatch("a string");
    }
  }

  void take(bool& out) {
    if (failed()) return r_.skip_value();
    const int c = r_.peek_ws();
    if (c == 't' || c == 'f') {
      r_.literal(c == 't' ? "rue" : "alse");
      out = c == 't';
    } else {
      mismatch("a boolean");
    }
  }

  void take(uint16_t& out) { take_unsigned(out, "u16"); }
  void take(uint32_t& out) { take_unsigned(out, "u32"); }
  void take(uint64_t& out) { take_unsigned(out, "u64"); }

  void take(int64_t& out) {
    if (failed()) return r_.skip_value();
    const int c = r_.peek_ws();
    if (c != '-' && !(c >= '0' && c <= '9')) return mismatch("i64");
    const Number n = r_.number();
    if (n.kind == Number::Kind::Negative) {
      out = n.i;
    } else if (n.kind == Number::Kind::Unsigned && n.u <= static_cast<uint64_t>(INT64_MAX)) {
      out = static_cast<int64_t>(n.u);
    } else if (n.kind == Number::Kind::Float) {
      error("invalid type: " + json::describe_number(n) + ", expected i64");
    } else {
      error("invalid value: integer `" + json::integer_text(n) + "`, expected i64");
    }
  }

  void take(Bytes& out) {
    if (failed()) return r_.skip_value();
    if (r_.peek_ws() != '[') return mismatch("a sequence");
    auto bad = r_.bytes(out);
    if (!bad) return;
    if (immediate_) r_.fail(std::move(bad->message));
    if (bad->at_element) r_.skip_value();
    error(std::move(bad->message));
    r_.skip_rest_of_array();
  }

  void take(std::vector<std::string>& out) {
    take_sequence(out, [this](std::string& e) { take(e); });
  }

  void take(StringPairs& out) {
    take_sequence(out, [this](std::pair<std::string, std::string>& e) { take_pair(e); });
  }

 private:
  // A JSON array read element by element; after the first failure the rest
  // is skipped.
  template <class E, class TakeOne>
  void take_sequence(std::vector<E>& out, TakeOne take_one) {
    if (failed()) return r_.skip_value();
    if (r_.peek_ws() != '[') return mismatch("a sequence");
    out.clear();
    if (!reserve_elements(out)) return r_.skip_value();
    r_.enter();
    bool first = true;
    while (r_.next_element(first)) {
      if (failed()) {
        r_.skip_value();
        continue;
      }
      take_one(out.emplace_back());
    }
    r_.leave();
  }

  // A list grown by doubling briefly holds up to three times its elements
  // (tens of bytes each, even for empty text): count them first and allocate
  // once. Only in deferred mode, where a syntax error anywhere in the list
  // wins anyway, so the counting pass fails exactly as the reading pass would.
  //
  // Each element costs sizeof(E) in memory however short its text: a 32 MiB
  // frame of `"",` would become a third of a GiB of empty strings. No honest
  // list is like that (an id or an address is longer than its element), so
  // a list beyond a small allowance whose elements would take more memory
  // than its text is refused instead. False then, with the error recorded
  // and the reader back at the list's start.
  template <class List>
  bool reserve_elements(List& out) {
    if (immediate_) return true;
    const uint8_t* const start = r_.pos();
    size_t count = 0;
    r_.enter();
    bool first = true;
    while (r_.next_element(first)) {
      r_.skip_value();
      ++count;
    }
    r_.leave();
    const size_t text = static_cast<size_t>(r_.pos() - start);
    r_.set_pos(start);
    using E = typename List::value_type;
    if (count * sizeof(E) > std::max(text, kSmallListBytes)) {
      error("invalid length " + std::to_string(count) + ", expected a sequence no larger in memory than in text");
      return false;
    }
    out.reserve(count);
    return true;
  }
  static constexpr size_t kSmallListBytes = 64 * 1024;

  template <class T>
  void take_unsigned(T& out, const char* kind) {
    if (failed()) return r_.skip_value();
    const int c = r_.peek_ws();
    if (c != '-' && !(c >= '0' && c <= '9')) return mismatch(kind);
    const Number n = r_.number();
    if (n.kind == Number::Kind::Unsigned && n.u <= std::numeric_limits<T>::max()) {
      out = static_cast<T>(n.u);
    } else if (n.kind == Number::Kind::Float) {
      error("invalid type: " + json::describe_number(n) + ", expected " + kind);
    } else {
      error("invalid value: integer `" + json::integer_text(n) + "`, expected " + kind);
    }
  }

  void take_pair(std::pair<std::string, std::string>& out) {
    static constexpr std::string_view kTuple = "a tuple of size 2";
    if (r_.peek_ws() != '[') return mismatch(kTuple);
    r_.enter();
    bool first = true;
    if (!r_.next_element(first)) {
      r_.leave();
      return error("invalid length 0, expected a tuple of size 2");
    }
    take(out.first);
    if (!r_.next_element(first)) {
      r_.leave();
      return error("invalid length 1, expected a tuple of size 2");
    }
    take(out.second);
    size_t count = 2;
    while (r_.next_element(first)) {
      r_.skip_value();
      ++count;
    }
    r_.leave();
    if (count > 2) error("invalid length " + std::to_string(count) + ", expected 2 elements in sequence");
  }

  Reader& r_;
  bool immediate_;
  std::optional<std::string> deferred_;
  std::string scratch_;
};

// Calls f with the i-th element of a tuple of references.
template <class Tuple, class F, size_t... Is>
void with_element(Tuple&& t, size_t i, F&& f, std::index_sequence<Is...>) {
  ((i == Is ? (f(std::get<Is>(t)), 0) : 0), ...);
}
template <class Tuple, class F>
void with_element(Tuple&& t, size_t i, F&& f) {
  with_element(t, i, f, std::make_index_sequence<std::tuple_size_v<std::decay_t<Tuple>>>{});
}

// ---- the union's variants, described once for the decoder ----

constexpr size_t kPong = 7, kChallenge = 8, kChallengeResp = 9, kAddPeer = 10;

struct VariantOps {
  std::string_view name;
  const std::string_view* field_names;
  size_t field_count;
  size_t required;          // fewest body elements in the array form
  bool optional_last;       // threshold_days of Pong and AddPeer
  std::string_view record;  // the payload record's name, for Challenge and ChallengeResp
  void (*emplace)(P2pMessage&);
  void (*field)(FieldDecoder&, P2pMessage&, size_t);
};

template <size_t I>
constexpr VariantOps make_ops() {
  using T = std::variant_alternative_t<I, P2pMessage>;
  constexpr size_t n = T::kFieldNames.size();
  constexpr bool optional_last = I == kPong || I == kAddPeer;
  return VariantOps{
      kP2pVariantNames[I],
      T::kFieldNames.data(),
      n,
      optional_last ? n - 1 : n,
      optional_last,
      I == kChallenge ? "Challenge" : I == kChallengeResp ? "ChallengeResponse" : "",
      [](P2pMessage& m) { m.template emplace<I>(); },
      [](FieldDecoder& d, P2pMessage& m, size_t f) {
        with_element(std::get<I>(m).fields(), f, [&](auto& member) { d.take(member); });
      }};
}

template <size_t... Is>
constexpr std::array<VariantOps, sizeof...(Is)> make_ops_table(std::index_sequence<Is...>) {
  return {make_ops<Is>()...};
}
constexpr auto kOps = make_ops_table(std::make_index_sequence<kP2pVariantCount>{});

std::string length_expectation(const VariantOps& ops) {
  if (!ops.record.empty()) return "struct " + std::string(ops.record) + " with " + elements_text(ops.field_count);
  return "struct variant P2pMessage::" + std::string(ops.name) + " with " + elements_text(ops.field_count);
}

// Every member name of any variant: members met before the tag are kept
// (their place in the text) only when they could name a field.
constexpr std::string_view kAllFieldNames[] = {
    "fragment_id", "sender_peer_id", "data", "message", "peer_id", "api_port", "threshold_days",
    "offset", "length", "p2p_port", "target_peer_id", "target_addr", "reason", "owner_peer_id",
    "active_fragment_ids", "deleted", "admitted", "snapshot", "requester_id", "requester_port",
    "target_id", "peers", "key", "value", "ttl_secs", "from_peer_id"};
constexpr size_t kAllFieldCount = std::size(kAllFieldNames);

int known_field(std::string_view key) {
  for (size_t i = 0; i < kAllFieldCount; ++i)
    if (kAllFieldNames[i] == key) return static_cast<int>(i);
  return -1;
}

const VariantOps& read_tag(Reader& r) {
  const int c = r.peek_ws();
  if (c != '"') {
    if (c < 0) r.fail_peek("EOF while parsing a value");
    if (c == '[' || c == '{')
      r.fail(std::string("invalid type: ") + (c == '[' ? "sequence" : "map") + ", expected variant identifier");
    const std::string found = r.describe();
    r.fail("invalid type: " + found + ", expected variant identifier");
  }
  std::string scratch;
  const std::string_view name = r.string(scratch);
  const auto tag = find_p2p_variant(name);
  if (!tag) r.fail(unknown_variant_text(name));
  return kOps[*tag];
}

// Body of a tagged variant, member by member.
class Body {
 public:
  Body(Reader& r, P2pMessage& msg) : r_(r), msg_(msg), fields_(r, false) {}

  void start(const VariantOps& ops) {
    ops_ = &ops;
    ops.emplace(msg_);
  }
  const VariantOps* ops() const { return ops_; }
  FieldDecoder& fields() { return fields_; }

  // A member whose key is known and whose value is next.
  void member(std::string_view key) {
    size_t f = 0;
    while (f < ops_->field_count && ops_->field_names[f] != key) ++f;
    if (f == ops_->field_count) return r_.skip_value();
    if (given_ & (1u << f)) {
      fields_.error("duplicate field `" + std::string(key) + "`");
      return r_.skip_value();
    }
    given_ |= 1u << f;
    ops_->field(fields_, msg_, f);
  }

  // After the object: remembered errors first, then the first missing field.
  void finish_object() {
    if (fields_.deferred()) r_.fail(*fields_.deferred());
    for (size_t f = 0; f < ops_->field_count; ++f) {
      if (given_ & (1u << f)) continue;
      if (ops_->optional_last && f + 1 == ops_->field_count) continue;
      r_.fail("missing field `" + std::string(ops_->field_names[f]) + "`");
    }
  }

 private:
  Reader& r_;
  P2pMessage& msg_;
  FieldDecoder fields_;
  const VariantOps* ops_ = nullptr;
  uint32_t given_ = 0;
};

void decode_object(Reader& r, P2pMessage& msg) {
  r.enter();
  Body body(r, msg);
  // Members that stand before the tag: at most the first two of each field
  // name matter, since a second one is already an error for any variant
  // that has the field.
  struct Pending {
    int name;
    const uint8_t* begin;
    const uint8_t* end;
  };
  Pending pending[2 * kAllFieldCount];
  size_t pending_count = 0;
  uint8_t seen[kAllFieldCount] = {};

  std::string key_scratch;
  std::string_view key;
  bool first = true;
  while (r.next_key(first, key_scratch, key)) {
    if (key == "type") {
      if (body.ops()) {
        if (r.peek_ws() == '}') r.leave();
        r.fail("duplicate field `type`");
      }
      r.colon();
      body.start(read_tag(r));
      const uint8_t* const resume = r.pos();
      const uint8_t* const end = r.end();
      for (size_t i = 0; i < pending_count; ++i) {
        r.set_pos(pending[i].begin);
        r.set_end(pending[i].end);
        body.member(kAllFieldNames[pending[i].name]);
      }
      r.set_pos(resume);
      r.set_end(end);
      continue;
    }
    r.colon();
    if (body.ops()) {
      body.member(key);
      continue;
    }
    const int name = known_field(key);
    if (name >= 0 && seen[name] < 2) {
      ++seen[name];
      r.peek_ws();
      const uint8_t* const begin = r.pos();
      r.skip_value();
      pending[pending_count++] = {name, begin, r.pos()};
    } else {
      r.skip_value();
    }
  }
  r.leave();
  if (!body.ops()) r.fail("missing field `type`");
  body.finish_object();
}

void decode_array(Reader& r, P2pMessage& msg) {
  r.enter();
  bool first = true;
  if (!r.next_element(first)) {
    r.leave();
    r.fail("missing field `type`");
  }
  const VariantOps& ops = read_tag(r);
  ops.emplace(msg);
  FieldDecoder fields(r, false);
  size_t count = 0;
  while (r.next_element(first)) {
    if (count < ops.field_count) {
      ops.field(fields, msg, count);
    } else {
      r.skip_value();
    }
    ++count;
  }
  r.leave();
  if (fields.deferred()) r.fail(*fields.deferred());
  if (count < ops.required)
    r.fail("invalid length " + std::to_string(count) + ", expected " + length_expectation(ops));
  if (count > ops.field_count)
    r.fail("invalid length " + std::to_string(count) + ", expected " + elements_text(ops.field_count) +
           " in sequence");
}

// ---- writing ----

// A text is produced twice from one description: a Counter sizes it, then a
// Writer fills exactly that much room.
struct Counter {
  size_t n = 0;
  void put(char) { ++n; }
  void raw(std::string_view s) { n += s.size(); }
  void string(std::string_view s) { n += json::string_length(s); }
  void u64(uint64_t v) { n += json::u64_length(v); }
  void i64(int64_t v) { n += json::i64_length(v); }
  void bytes(ByteView b) { n += json::bytes_length(b); }
};

struct Writer {
  uint8_t* p;
  void put(char c) { *p++ = static_cast<uint8_t>(c); }
  void raw(std::string_view s) { p = json::write_raw(p, s); }
  void string(std::string_view s) { p = json::write_string(p, s); }
  void u64(uint64_t v) { p = json::write_u64(p, v); }
  void i64(int64_t v) { p = json::write_i64(p, v); }
  void bytes(ByteView b) { p = json::write_bytes(p, b); }
};

// Byte strings at least this long are left out of a MessageTextCursor's
// prepared text and written in slices.
constexpr size_t kSlicedBytes = 4096;

// A Counter and a Writer for that prepared text: long byte strings count
// nothing and are recorded with their place instead of written.
struct HoleCounter : Counter {
  void bytes(ByteView b) {
    if (b.size() < kSlicedBytes) Counter::bytes(b);
  }
};

template <class Hole>
struct HoleWriter : Writer {
  const uint8_t* base;
  std::vector<Hole>* holes;
  void bytes(ByteView b) {
    if (b.size() < kSlicedBytes) Writer::bytes(b);
    else holes->push_back(Hole{static_cast<size_t>(p - base), b});
  }
};

template <class Sink>
void write_value(Sink& out, const std::string& v) { out.string(v); }
template <class Sink>
void write_value(Sink& out, uint16_t v) { out.u64(v); }
template <class Sink>
void write_value(Sink& out, uint32_t v) { out.u64(v); }
template <class Sink>
void write_value(Sink& out, uint64_t v) { out.u64(v); }
template <class Sink>
void write_value(Sink& out, int64_t v) { out.i64(v); }
template <class Sink>
void write_value(Sink& out, bool v) { out.raw(v ? "true" : "false"); }
template <class Sink>
void write_value(Sink& out, const Bytes& v) { out.bytes(v); }
template <class Sink>
void write_value(Sink& out, const std::vector<std::string>& v) {
  out.put('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out.put(',');
    out.string(v[i]);
  }
  out.put(']');
}
template <class Sink>
void write_value(Sink& out, const StringPairs& v) {
  out.put('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out.put(',');
    out.put('[');
    out.string(v[i].first);
    out.put(',');
    out.string(v[i].second);
    out.put(']');
  }
  out.put(']');
}

// Members `,"name":value` (object) or `,value` (array) in declaration order;
// with `bare_first` the first member has no comma.
template <class Sink, class Tuple, size_t N, size_t... Is>
void write_fields(Sink& out, const Tuple& t, const std::array<std::string_view, N>& names, bool object,
                  bool bare_first, std::index_sequence<Is...>) {
  auto one = [&](size_t index, std::string_view name, const auto& value) {
    if (index > 0 || !bare_first) out.put(',');
    if (object) {
      out.put('"');
      out.raw(name);
      out.raw("\":");
    }
    write_value(out, value);
  };
  (one(Is, names[Is], std::get<Is>(t)), ...);
  (void)one;
}
template <class Sink, class Tuple, size_t N>
void write_fields(Sink& out, const Tuple& t, const std::array<std::string_view, N>& names, bool object,
                  bool bare_first = false) {
  write_fields(out, t, names, object, bare_first, std::make_index_sequence<N>{});
}

// Plain records: an object of their members, no tag.
template <class Sink, class Tuple, size_t N>
void write_record(Sink& out, const Tuple& t, const std::array<std::string_view, N>& names) {
  out.put('{');
  write_fields(out, t, names, true, true);
  out.put('}');
}

template <class Sink>
void write_message(Sink& out, const P2pMessage& message) {
  const size_t tag = message.index();
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        const std::string_view name = kP2pVariantNames[tag];
        if constexpr (std::is_same_v<T, p2p::Challenge> || std::is_same_v<T, p2p::ChallengeResp>) {
          // Positional form: the record's own "type" cannot sit beside the tag.
          out.raw("[\"");
          out.raw(name);
          out.put('"');
          write_fields(out, m.fields(), T::kFieldNames, false);
          out.put(']');
        } else {
          out.raw("{\"type\":\"");
          out.raw(name);
          out.put('"');
          write_fields(out, m.fields(), T::kFieldNames, true);
          out.put('}');
        }
      },
      message);
}

// Writes what `emit(sink)` describes at `out`, which has room for exactly
// the length a Counter found.
template <class Emit>
uint8_t* write_sized(uint8_t* out, size_t size, Emit emit) {
  Writer w{out};
  emit(w);
  // The two passes disagreeing would mean memory past the room was written.
  if (w.p != out + size) std::abort();
  return w.p;
}

template <class Emit>
void append_text(Bytes& out, Emit emit) {
  Counter c;
  emit(c);
  const size_t old = out.size();
  out.resize(old + c.n);
  write_sized(out.data() + old, c.n, emit);
}

// A plain record (Challenge, ChallengeResponse, NodeAnnouncement) read by
// itself: object or array form, errors at once.
template <class Tuple, size_t N>
void read_record(Reader& r, Tuple t, const std::array<std::string_view, N>& names, std::string_view record) {
  FieldDecoder fields(r, true);
  const int c = r.peek_ws();
  if (c == '{') {
    r.enter();
    uint32_t given = 0;
    std::string key_scratch;
    std::string_view key;
    bool first = true;
    while (r.next_key(first, key_scratch, key)) {
      size_t f = 0;
      while (f < N && names[f] != key) ++f;
      if (f < N && (given & (1u << f))) {
        if (r.peek_ws() == '}') r.leave();
        r.fail("duplicate field `" + std::string(names[f]) + "`");
      }
      r.colon();
      if (f == N) {
        r.skip_value();
        continue;
      }
      given |= 1u << f;
      with_element(t, f, [&](auto& member) { fields.take(member); });
    }
    r.leave();
    for (size_t f = 0; f < N; ++f)
      if (!(given & (1u << f))) r.fail("missing field `" + std::string(names[f]) + "`");
  } else if (c == '[') {
    r.enter();
    bool first = true;
    size_t count = 0;
    while (r.next_element(first)) {
      if (count < N) {
        with_element(t, count, [&](auto& member) { fields.take(member); });
      } else {
        r.skip_value();
      }
      ++count;
    }
    r.leave();
    if (count < N) {
      r.fail("invalid length " + std::to_string(count) + ", expected struct " + std::string(record) + " with " +
             elements_text(N));
    }
    if (count > N) {
      r.fail("invalid length " + std::to_string(count) + ", expected " + elements_text(N) + " in sequence");
    }
  } else {
    if (c < 0) r.fail_peek("EOF while parsing a value");
    const std::string found = r.describe();
    r.fail("invalid type: " + found + ", expected struct " + std::string(record));
  }
  r.expect_end();
}

constexpr std::array<std::string_view, 4> kAnnouncementNames{"peer_id", "addrs", "circuit_relays", "timestamp"};

}  // namespace

size_t identify_p2p_variant(std::string_view name) {
  const auto tag = find_p2p_variant(name);
  if (!tag) throw DecodeError(unknown_variant_text(name));
  return *tag;
}

size_t serialized_size(const P2pMessage& message) {
  Counter c;
  write_message(c, message);
  return c.n;
}

uint8_t* write_p2p_message(const P2pMessage& message, uint8_t* out, size_t size) {
  return write_sized(out, size, [&](auto& sink) { write_message(sink, message); });
}

MessageTextCursor::MessageTextCursor(const P2pMessage& message) : size_(serialized_size(message)) {
  HoleCounter c;
  write_message(c, message);
  text_.resize(c.n);
  HoleWriter<Hole> w{{text_.data()}, text_.data(), &holes_};
  write_message(w, message);
  if (w.p != text_.data() + text_.size()) std::abort();
}

size_t MessageTextCursor::next(uint8_t* out, size_t room) {
  size_t used = 0;
  while (!done()) {
    if (hole_ < holes_.size() && text_pos_ == holes_[hole_].at) {
      // A slice of m values takes at most 4m + 1 bytes as an array of its
      // own ("[" and up to "255," each, "]" in place of the last comma).
      if (room - used < 5) break;
      const ByteView all = holes_[hole_].bytes;
      const size_t m = std::min(all.size() - hole_done_, (room - used - 1) / 4);
      uint8_t* const p = out + used;
      const uint8_t* const end = json::write_bytes(p, all.subspan(hole_done_, m));
      // Slices after the first continue the array: their "[" becomes the
      // separating comma; all but the last leave their "]" off.
      if (hole_done_ > 0) *p = ',';
      hole_done_ += m;
      const bool last = hole_done_ == all.size();
      used += static_cast<size_t>(end - p) - (last ? 0 : 1);
      if (last) {
        ++hole_;
        hole_done_ = 0;
      }
      continue;
    }
    const size_t stop = hole_ < holes_.size() ? holes_[hole_].at : text_.size();
    const size_t n = std::min(stop - text_pos_, room - used);
    if (n == 0) break;
    std::memcpy(out + used, text_.data() + text_pos_, n);
    text_pos_ += n;
    used += n;
  }
  return used;
}

void serialize_p2p_message(const P2pMessage& message, Bytes& out) {
  append_text(out, [&](auto& sink) { write_message(sink, message); });
}

Bytes serialize_p2p_message(const P2pMessage& message) {
  Bytes out;
  serialize_p2p_message(message, out);
  return out;
}

P2pMessage deserialize_p2p_message(ByteView json) {
  Reader r(json);
  P2pMessage msg;
  const int c = r.peek_ws();
  if (c == '{') {
    decode_object(r, msg);
  } else if (c == '[') {
    decode_array(r, msg);
  } else {
    if (c < 0) r.fail_peek("EOF while parsing a value");
    const std::string found = r.describe();
    r.fail("invalid type: " + found + ", expected internally tagged enum P2pMessage");
  }
  r.expect_end();
  return msg;
}

std::string serialize_challenge(const Challenge& c) {
  Bytes out;
  append_text(out, [&](auto& sink) {
    write_record(sink, std::tie(c.type, c.fragment_id, c.offset, c.length), p2p::Challenge::kFieldNames);
  });
  return std::string(out.begin(), out.end());
}

std::string serialize_challenge_response(const ChallengeResponse& r) {
  Bytes out;
  append_text(out, [&](auto& sink) {
    write_record(sink, std::tie(r.type, r.fragment_id, r.data), p2p::ChallengeResp::kFieldNames);
  });
  return std::string(out.begin(), out.end());
}

Challenge deserialize_challenge(std::string_view json) {
  Reader r(as_bytes(json));
  Challenge c;
  read_record(r, std::tie(c.type, c.fragment_id, c.offset, c.length), p2p::Challenge::kFieldNames, "Challenge");
  return c;
}

ChallengeResponse deserialize_challenge_response(std::string_view json) {
  Reader r(as_bytes(json));
  ChallengeResponse resp;
  read_record(r, std::tie(resp.type, resp.fragment_id, resp.data), p2p::ChallengeResp::kFieldNames,
              "ChallengeResponse");
  return resp;
}

void serialize_node_announcement(const NodeAnnouncement& a, Bytes& out) {
  append_text(out, [&](auto& sink) {
    write_record(sink, std::tie(a.peer_id, a.addrs, a.circuit_relays, a.timestamp), kAnnouncementNames);
  });
}

Bytes serialize_node_announcement(const NodeAnnouncement& a) {
  Bytes out;
  serialize_node_announcement(a, out);
  return out;
}

NodeAnnouncement parse_node_announcement(ByteView json) {
  Reader r(json);
  NodeAnnouncement a;
  read_record(r, std::tie(a.peer_id, a.addrs, a.circuit_relays, a.timestamp), kAnnouncementNames,
              "NodeAnnouncement");
  return a;
}

}  // namespace morvane::core
