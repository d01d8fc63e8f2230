/*
 * Checks the JSON codec for challenges, challenge responses and node announcements through round
 * trips, exact output, accepted variants and refusals. Refused challenge records go through
 * error_of, which hands back the DecodeError text for comparison, while refused announcements go
 * through parse and need only throw a DecodeError. The tables run in loops under SCOPED_TRACE, so
 * a failing case reports its own input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/protocol/codec.h"

namespace morvane::core {
namespace {

// Catches DecodeError alone; another exception type escapes to the test framework and fails the
// test.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
    return "";
  } catch (const DecodeError& e) {
    return e.message();
  }
}

TEST(ChallengeRecords, WrittenCompactAndReadBack) {
  const Challenge c{"CHALLENGE", "f", 0, 64};
  // Compared as exact text, because a round trip alone would not notice a changed field order or
  // added spaces.
  EXPECT_EQ(serialize_challenge(c), R"({"type":"CHALLENGE","fragment_id":"f","offset":0,"length":64})");
  EXPECT_EQ(deserialize_challenge(serialize_challenge(c)), c);
  // The largest u64 and u32 values, plus a quote and a backslash that need escaping. An offset
  // that passed through a double would come back changed, since 2^64 - 1 has no exact double.
  const Challenge max{"any text \"\\", "f_1", 18446744073709551615ull, 4294967295u};
  EXPECT_EQ(deserialize_challenge(serialize_challenge(max)), max);
  const ChallengeResponse r{"CHALLENGE_RESP", "f", "00ff"};
  EXPECT_EQ(serialize_challenge_response(r), R"({"type":"CHALLENGE_RESP","fragment_id":"f","data":"00ff"})");
  EXPECT_EQ(deserialize_challenge_response(serialize_challenge_response(r)), r);
}

TEST(ChallengeRecords, AcceptedForms) {
  const Challenge c{"CHALLENGE", "f", 0, 64};
  // One record in three forms: fields in another order, an unknown field with a nested value to
  // skip and a space at the end, and an array holding the values in field order.
  for (const char* json : {R"({"length":64,"offset":0,"fragment_id":"f","type":"CHALLENGE"})",
                           R"({"type":"CHALLENGE","x":[1,{}],"fragment_id":"f","offset":0,"length":64} )",
                           R"(["CHALLENGE","f",0,64])"}) {
    SCOPED_TRACE(json);
    EXPECT_EQ(deserialize_challenge(json), c);
  }
  // Decoding does not compare the type with the record's usual one, so a caller that depends on it
  // must check it.
  EXPECT_EQ(deserialize_challenge(R"({"type":"other","fragment_id":"f","offset":0,"length":64})").type, "other");
  EXPECT_EQ(deserialize_challenge_response(R"({"type":"CHALLENGE_RESP","fragment_id":"f","data":""})").data, "");
}

TEST(ChallengeRecords, RefusedForms) {
  struct Case {
    std::string json;
    std::string error;
  };
  // Messages are matched whole, so rewording one in the codec breaks its case here. 4294967296 is
  // 2^32, one past the largest u32. An array that is too long reports its full length, 7 and not
  // 5, so the decoder has to count the surplus elements before it throws.
  const std::vector<Case> cases = {
      {R"({"type":"CHALLENGE","fragment_id":"f","length":64})", "missing field `offset`"},
      {R"({"fragment_id":"f","offset":0,"length":64})", "missing field `type`"},
      {R"({"type":"C","fragment_id":"f","offset":0,"length":1,"length":2})", "duplicate field `length`"},
      {R"({"type":"C","fragment_id":"f","offset":0,"length":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"C","fragment_id":"f","offset":0,"length":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"C","fragment_id":"f","offset":0.5,"length":1})", "invalid type: floating point `0.5`, expected u64"},
      {R"(["CHALLENGE","f",0])", "invalid length 3, expected struct Challenge with 4 elements"},
      {R"(["CHALLENGE","f",0,64,1])", "invalid length 5, expected 4 elements in sequence"},
      {R"(["CHALLENGE","f",0,64,1,2,3])", "invalid length 7, expected 4 elements in sequence"},
      {R"(["CHALLENGE","f",0,64,])", "trailing comma"},
      {R"("CHALLENGE")", "invalid type: string \"CHALLENGE\", expected struct Challenge"},
      {R"({"type":"C","fragment_id":"f","offset":0,"length":1} x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(error_of([&] { deserialize_challenge(c.json); }), c.error);
  }
  EXPECT_EQ(error_of([] { deserialize_challenge_response(R"(["CHALLENGE_RESP","f"])"); }),
            "invalid length 2, expected struct ChallengeResponse with 3 elements");
  EXPECT_EQ(error_of([] { deserialize_challenge_response("[]"); }),
            "invalid length 0, expected struct ChallengeResponse with 3 elements");
}

NodeAnnouncement parse(std::string_view json) { return parse_node_announcement(as_bytes(json)); }

TEST(NodeAnnouncementRecord, RoundTrip) {
  // Covers empty lists, escapes, a control byte, multibyte UTF-8 and both ends of the int64
  // timestamp range.
  const std::vector<NodeAnnouncement> cases = {
      {"", {}, {}, 0},
      {"abc", {"192.0.2.1:7474", "203.0.113.9:7474"}, {"198.51.100.2:7474"}, 1700000000},
      {"q\"b\\\x01\t\xc3\xa9", {"\xe6\x97\xa5"}, {""}, INT64_MIN},
      {"p", {}, {"r"}, INT64_MAX},
  };
  for (const auto& a : cases) {
    const Bytes text = serialize_node_announcement(a);
    EXPECT_EQ(parse_node_announcement(text), a);
  }
  EXPECT_EQ(serialize_node_announcement(cases[1]),
            Bytes(as_bytes(R"({"peer_id":"abc","addrs":["192.0.2.1:7474","203.0.113.9:7474"],)"
                           R"("circuit_relays":["198.51.100.2:7474"],"timestamp":1700000000})")
                      .begin(),
                  as_bytes(R"({"peer_id":"abc","addrs":["192.0.2.1:7474","203.0.113.9:7474"],)"
                           R"("circuit_relays":["198.51.100.2:7474"],"timestamp":1700000000})")
                      .end()));
  // The output ends at the closing brace, with no newline after it.
  EXPECT_EQ(serialize_node_announcement(cases[2]).back(), '}');
  EXPECT_EQ(serialize_node_announcement(cases[0]).front(), 123);
}

TEST(NodeAnnouncementRecord, AcceptedAndRefused) {
  const NodeAnnouncement a{"p", {"a:1"}, {}, -5};
  EXPECT_EQ(parse(R"({"timestamp":-5,"circuit_relays":[],"version":2,"addrs":["a:1"],"peer_id":"p"})"), a);
  EXPECT_EQ(parse(R"(["p",["a:1"],[],-5])"), a);
  // A final newline is accepted on input even though the serializer writes none.
  EXPECT_EQ(parse("{\"peer_id\":\"p\",\"addrs\":[\"a:1\"],\"circuit_relays\":[],\"timestamp\":-5}\n"), a);
  EXPECT_EQ(parse(R"(["p",[],[],-9223372036854775808])").timestamp, INT64_MIN);
  // 9223372036854775808 is 2^63, one past INT64_MAX. A timestamp written as 1700000000.0 is
  // refused though its value is whole, and an unknown field is skipped only if its value is valid
  // JSON, which tru is not.
  for (const char* bad : {
           R"(["p",["a:1"],[]])",
           R"(["p",["a:1"],[],-5,1])",
           R"({"peer_id":"p","addrs":[],"circuit_relays":[],"timestamp":1700000000.0})",
           R"({"peer_id":"p","addrs":[],"circuit_relays":[],"timestamp":"1700000000"})",
           R"({"peer_id":"p","addrs":[],"circuit_relays":[],"timestamp":9223372036854775808})",
           R"({"peer_id":"p","addrs":[],"addrs":[],"circuit_relays":[],"timestamp":1})",
           R"({"peer_id":"p","addrs":[],"timestamp":1})",
           R"({"peer_id":"p","addrs":[1],"circuit_relays":[],"timestamp":1})",
           R"({"peer_id":null,"addrs":[],"circuit_relays":[],"timestamp":1})",
           R"({"peer_id":"p","addrs":[],"circuit_relays":[],"timestamp":1}{})",
           R"({"peer_id":"p","addrs":[],"circuit_relays":[],"timestamp":1,"x":tru})",
           "", "null", "1", "\"p\"", "true",
       }) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parse(bad), DecodeError);
  }
}

}  // namespace
}  // namespace morvane::core
