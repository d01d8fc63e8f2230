/*
 * Pins the JSON codec of the peer messages to exact texts, in both directions and for its error
 * messages. The sample messages go through the writing routes (whole text, appended text, text
 * into a pre-sized buffer, text in pieces), which must agree byte for byte, and then back through
 * the decoder. Hand-written tables then fix the accepted input forms and the full wording and
 * position of refusals, so changing a message is a change to these tables too. The later tests
 * build long byte arrays and lists, where block-wise code, counting and memory limits come into
 * play. Tests share no data except the writer choice set through set_byte_scan, which the test
 * that changes it sets back at its end.
 */
#include "core/protocol/codec.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/protocol/byte_scan.h"

namespace morvane::core {
namespace {

std::string encode(const P2pMessage& m) {
  const Bytes b = serialize_p2p_message(m);
  return std::string(b.begin(), b.end());
}

// The decoder's error text, or "" when the text decodes.
std::string decode_error(std::string_view json) {
  // Only a DecodeError is turned into text; another exception type would leave the helper and fail
  // the calling test. Since a successful decode gives "", a test can state "must be accepted" by
  // comparing with the empty string, as the nesting and list tests do.
  try {
    deserialize_p2p_message(json);
    return "";
  } catch (const DecodeError& e) {
    return e.what();
  }
}

Bytes all_byte_values() {
  Bytes b;
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never end.
  // The result holds byte values with one, two and three decimal digits.
  for (int i = 0; i < 256; ++i) b.push_back(static_cast<uint8_t>(i));
  return b;
}

// One sample of every variant, in tag order.
std::vector<P2pMessage> samples() {
  // Mixes the cases a string writer must tell apart: characters with a short escape, control bytes
  // without one (0x01, 0x1f), a slash, and UTF-8 sequences of two, three and four bytes. The space
  // after \x1f also ends that hex escape in the source; a hex digit there would be taken into it.
  const std::string tricky = "q\"b\\s/\t\n\r\b\f\x01\x1f \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  // The position in this list is the tag, so a new variant needs its sample at the matching place
  // or the index check in the round-trip test fails. Many values sit at the edge of their type:
  // 65535 for a port, 4294967295 for 32 bits, 18446744073709551615 for 64 bits, -1 for a signed
  // time, and empty strings and lists.
  return {
      p2p::StoreShard{"abc_0", "0123456789abcdef", all_byte_values()},
      p2p::GetShard{"abc_1"},
      p2p::ShardData{"abc_2", Bytes{0, 255, 16}},
      p2p::ShardNotFound{"abc_3"},
      p2p::Ack{"192.0.2.7:9000"},
      p2p::Error{tricky},
      p2p::Ping{"0123456789abcdef", 7474},
      p2p::Pong{"0123456789abcdef", 65535, 4294967295u},
      p2p::Challenge{{"CHALLENGE", "f_1", 18446744073709551615ull, 4294967295u}},
      p2p::ChallengeResp{{"CHALLENGE_RESP", "f_1", "00ff"}},
      p2p::AddPeer{9000, "0123456789abcdef", 180},
      p2p::RemovePeer{0},
      p2p::RelayRequest{"peer", "198.51.100.1:7474"},
      p2p::RelayAccepted{},
      p2p::RelayRejected{"Relay at capacity"},
      p2p::DeleteShard{"abc_4", ""},
      p2p::PruneShards{"owner", {"a_0", "", tricky}},
      p2p::PruneAck{4294967295u},
      p2p::MembershipCheck{1024},
      p2p::MembershipResult{true},
      p2p::StoreManifest{"owner", Bytes(100, 7)},
      p2p::FetchManifest{"owner"},
      p2p::ManifestSnapshot{"owner", Bytes{}},
      p2p::ManifestNotFound{"owner"},
      p2p::FindNode{"req", 0, "target"},
      p2p::FindNodeResponse{{{"a", "b"}, {"c", tricky}}},
      p2p::PutValue{"k", Bytes{123, 125}, 18446744073709551615ull},
      p2p::GetValue{""},
      p2p::ValueFound{"k", Bytes{1}},
      p2p::ValueNotFound{"k"},
      p2p::CircuitRegister{"0123456789abcdef", 7474},
      p2p::CircuitRegistered{},
      p2p::CircuitConnect{"t", "f"},
      p2p::CircuitAccepted{},
      p2p::CircuitConnected{"f"},
      p2p::CircuitRejected{"Invalid peer_id format"},
      p2p::StoreManifestPart{"owner", 18446744073709551615ull, -1, 300, std::string(64, 'a'), 0, "AAEC-_"},
      p2p::FetchManifestPart{"owner", 18446744073709551615ull},
      p2p::ManifestPart{"owner", 3, 1700000000, 300, std::string(64, 'b'), 296, ""},
      p2p::ListHeldShards{"owner", "abc_9"},
      p2p::HeldShards{"owner", {"abc_0", tricky}, true},
      p2p::StoreManifestDelta{"owner", std::string(64, 'c'), 4, 1700000001, 300, std::string(64, 'd'), 2, true, "AAEC"},
  };
}

TEST(P2pCodec, EveryVariantRoundTripsInTagOrder) {
  const auto all = samples();
  // Stops the test at once on a mismatch, because the loop below uses positions in the sample list
  // to index kP2pVariantNames.
  ASSERT_EQ(all.size(), kP2pVariantCount);
  for (size_t tag = 0; tag < all.size(); ++tag) {
    SCOPED_TRACE(kP2pVariantNames[tag]);
    ASSERT_EQ(all[tag].index(), tag);
    EXPECT_EQ(identify_p2p_variant(kP2pVariantNames[tag]), tag);
    const Bytes text = serialize_p2p_message(all[tag]);
    EXPECT_EQ(deserialize_p2p_message(text), all[tag]);
    // Appends to what the buffer already holds.
    Bytes buf = {'x'};
    // The buffer starts with one byte, so a writer that cleared or overwrote it would not leave
    // the message text from the second byte on.
    serialize_p2p_message(all[tag], buf);
    EXPECT_EQ(Bytes(buf.begin() + 1, buf.end()), text);
    // Sized exactly beforehand and written into just that much room.
    EXPECT_EQ(serialized_size(all[tag]), text.size());
    auto room = std::make_unique<uint8_t[]>(text.size());
    EXPECT_EQ(write_p2p_message(all[tag], room.get(), text.size()), room.get() + text.size());
    EXPECT_EQ(Bytes(room.get(), room.get() + text.size()), text);
  }
}

// The pieces of a cursor, joined, are exactly the message's text, whatever
// the room each piece is given; no piece overruns its room.
TEST(P2pCodec, TextInPiecesIsTheWholeText) {
  Bytes big(300000);
  // 7919 is odd, so the low byte runs through 256 different values in 256 steps. Adding i >> 9
  // shifts that run by one in each following 512-byte block, so neighbouring blocks differ and a
  // slice repeated or skipped there shows up in the joined text.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7919 + (i >> 9));
  auto messages = samples();
  messages.push_back(p2p::StoreShard{"f_0", "0123456789abcdef", big});
  // Gives 4095 one-digit values, the next sample 4096 three-digit ones, so the pair stands on both
  // sides of the length at which a byte string is sliced. If that length changes in the codec,
  // these two sizes have to move with it to keep testing the boundary.
  messages.push_back(p2p::StoreShard{"f_1", "o", Bytes(4095, 9)});  // just under the sliced length
  messages.push_back(p2p::StoreShard{"f_2", "o", Bytes(4096, 200)});
  messages.push_back(p2p::PutValue{"k", Bytes(5000, 0), 1});
  for (const auto& m : messages) {
    const Bytes text = serialize_p2p_message(m);
    // Starts at the smallest room the cursor promises to work with, then one byte more, so pieces
    // break at shifting places within the numbers. Even the largest room, 1048576 bytes, cannot
    // take the 300000-byte sample whole: at about 3.57 characters per value with its comma, the
    // array alone comes to some 1.07 million.
    for (size_t room : {MessageTextCursor::kMinRoom, size_t{9}, size_t{1000}, size_t{65536}, size_t{1} << 20}) {
      SCOPED_TRACE(std::to_string(m.index()) + " room " + std::to_string(room));
      MessageTextCursor cursor(m);
      ASSERT_EQ(cursor.size(), text.size());
      Bytes joined;
      // The vector is longer than the room told to the cursor, so buf[room] is a valid element
      // that keeps 0xEE until something writes there. That value appears in none of the message
      // texts used here, so a text byte landing on it cannot go unnoticed.
      std::vector<uint8_t> buf(room + 16, 0xEE);
      while (!cursor.done()) {
        const size_t n = cursor.next(buf.data(), room);
        // A piece of length 0 before the end would keep this loop running for ever; the ASSERT
        // leaves the test instead.
        ASSERT_GT(n, 0u);
        ASSERT_LE(n, room);
        ASSERT_EQ(buf[room], 0xEE) << "wrote past its room";
        joined.insert(joined.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
      }
      // Calling next() once more after done() must be harmless and give 0, so a sender may use the
      // zero length as its end signal.
      EXPECT_EQ(cursor.next(buf.data(), room), 0u);
      ASSERT_EQ(joined, text);
    }
  }
}

TEST(P2pCodec, WritesCompactDeclarationOrder) {
  struct Case {
    P2pMessage message;
    std::string json;
  };
  const std::vector<Case> cases = {
      {p2p::RelayAccepted{}, R"({"type":"RelayAccepted"})"},
      {p2p::CircuitAccepted{}, R"({"type":"CircuitAccepted"})"},
      {p2p::MembershipResult{true}, R"({"type":"MembershipResult","admitted":true})"},
      {p2p::ShardData{"f", Bytes{0, 255, 16}}, R"({"type":"ShardData","fragment_id":"f","data":[0,255,16]})"},
      {p2p::StoreShard{"f", "", Bytes{}}, R"({"type":"StoreShard","fragment_id":"f","sender_peer_id":"","data":[]})"},
      {p2p::AddPeer{9000, "0123456789abcdef", 180},
       R"({"type":"AddPeer","p2p_port":9000,"peer_id":"0123456789abcdef","threshold_days":180})"},
      {p2p::FindNodeResponse{{{"a", "b"}, {"c", "d"}}}, R"({"type":"FindNodeResponse","peers":[["a","b"],["c","d"]]})"},
      {p2p::FindNodeResponse{}, R"({"type":"FindNodeResponse","peers":[]})"},
      {p2p::PruneShards{"o", {}}, R"({"type":"PruneShards","owner_peer_id":"o","active_fragment_ids":[]})"},
      {p2p::Error{"\"\\\t\x01/\xc3\xa9\x7f"}, "{\"type\":\"Error\",\"message\":\"\\\"\\\\\\t\\u0001/\xc3\xa9\x7f\"}"},
      {p2p::Error{std::string("\x00\x1f\b\f\n\r", 6)}, R"({"type":"Error","message":"\u0000\u001f\b\f\n\r"})"},
      {p2p::Challenge{{"CHALLENGE", "f", 0, 64}}, R"(["Challenge","CHALLENGE","f",0,64])"},
      {p2p::ChallengeResp{{"CHALLENGE_RESP", "f", "ab"}}, R"(["ChallengeResp","CHALLENGE_RESP","f","ab"])"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.message), c.json);
}

TEST(P2pCodec, AcceptedInputForms) {
  struct Case {
    std::string json;
    P2pMessage expected;
  };
  const std::vector<Case> cases = {
      {R"({"type":"RelayAccepted"})", p2p::RelayAccepted{}},
      {R"({"type":"RelayAccepted","x":1,"y":[{"z":null}]})", p2p::RelayAccepted{}},
      {R"({"type":"CircuitAccepted","x":1})", p2p::CircuitAccepted{}},
      {R"({"fragment_id":"a","type":"GetShard"})", p2p::GetShard{"a"}},
      {R"({"owner_peer_id":"p","type":"FetchManifest"})", p2p::FetchManifest{"p"}},
      {R"(["GetShard","a"])", p2p::GetShard{"a"}},
      {R"({"type":"GetShard","fragment_Id":"b","fragment_id":"a"})", p2p::GetShard{"a"}},
      {R"({"type":"GetShard","fragment_id":"a","extra":{"deep":[1,2.5e3,true]}})", p2p::GetShard{"a"}},
      {R"({"\u0074ype":"GetShard","fragment\u005fid":"a"})", p2p::GetShard{"a"}},
      {" \t\r\n{ \"type\" : \"GetShard\" , \"fragment_id\" : \"a\" } \n\r\t ", p2p::GetShard{"a"}},
      {R"({"type":"ShardData","fragment_id":"f","data":[ 1 , 2,3 ,255 ]})", p2p::ShardData{"f", Bytes{1, 2, 3, 255}}},
      {R"({"type":"ShardData","data":[0,10,100],"fragment_id":"f"})", p2p::ShardData{"f", Bytes{0, 10, 100}}},
      {R"({"type":"StoreShard","fragment_id":"f","sender_peer_id":"","data":[]})", p2p::StoreShard{"f", "", {}}},
      {R"({"type":"AddPeer","p2p_port":9000,"peer_id":"0123456789abcdef"})", p2p::AddPeer{9000, "0123456789abcdef", 0}},
      {R"(["AddPeer",9000,"0123456789abcdef"])", p2p::AddPeer{9000, "0123456789abcdef", 0}},
      {R"(["AddPeer",9000,"0123456789abcdef",7])", p2p::AddPeer{9000, "0123456789abcdef", 7}},
      {R"({"type":"Pong","peer_id":"0123456789abcdef","api_port":7474})", p2p::Pong{"0123456789abcdef", 7474, 0}},
      {R"({"type":"Pong","peer_id":"p","api_port":1,"threshold_days":4294967295})", p2p::Pong{"p", 1, 4294967295u}},
      {R"({"type":"PruneAck","deleted":4294967295})", p2p::PruneAck{4294967295u}},
      {R"({"type":"FindNode","requester_id":"r","requester_port":0,"target_id":"t"})", p2p::FindNode{"r", 0, "t"}},
      {R"({"type":"PutValue","key":"k","value":[],"ttl_secs":18446744073709551615})",
       p2p::PutValue{"k", {}, 18446744073709551615ull}},
      {R"({"type":"Error","message":"\ud83d\ude00 \u00e9 \/"})", p2p::Error{"\xf0\x9f\x98\x80 \xc3\xa9 /"}},
      {"{\"type\":\"Error\",\"message\":\"\xe6\x97\xa5\xe6\x9c\xac\"}", p2p::Error{"\xe6\x97\xa5\xe6\x9c\xac"}},
      {R"(["Challenge","X","f",0,64])", p2p::Challenge{{"X", "f", 0, 64}}},
      {R"(["ChallengeResp","CHALLENGE_RESP","f",""])", p2p::ChallengeResp{{"CHALLENGE_RESP", "f", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Catching inside the loop reports the failing text and goes on with the remaining cases; an
    // exception leaving the test body would end it at the first one.
    try {
      EXPECT_EQ(deserialize_p2p_message(c.json), c.expected);
    } catch (const DecodeError& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// Repeats the names in tag order, exactly as the "unknown variant" error lists them. It is written
// out rather than built from kP2pVariantNames, so a renamed, moved or added variant makes the
// error tests fail until this text is changed as well.
const std::string kAllNames =
    "`StoreShard`, `GetShard`, `ShardData`, `ShardNotFound`, `Ack`, `Error`, `Ping`, `Pong`, `Challenge`, "
    "`ChallengeResp`, `AddPeer`, `RemovePeer`, `RelayRequest`, `RelayAccepted`, `RelayRejected`, "
    "`DeleteShard`, `PruneShards`, `PruneAck`, `MembershipCheck`, `MembershipResult`, `StoreManifest`, "
    "`FetchManifest`, `ManifestSnapshot`, `ManifestNotFound`, `FindNode`, `FindNodeResponse`, `PutValue`, "
    "`GetValue`, `ValueFound`, `ValueNotFound`, `CircuitRegister`, `CircuitRegistered`, `CircuitConnect`, "
    "`CircuitAccepted`, `CircuitConnected`, `CircuitRejected`, `StoreManifestPart`, `FetchManifestPart`, `ManifestPart`, "
    "`ListHeldShards`, `HeldShards`, `StoreManifestDelta`";

TEST(P2pCodec, RefusedInputWithItsText) {
  struct Case {
    std::string json;
    // Either the complete text with its position, or a text ending in "@end", which the loop below
    // replaces by the position of the last byte.
    std::string error;
  };
  // Two kinds of error differ in position. A bad tag value or broken syntax is reported where
  // reading stopped: in {"type":"getshard" the closing quote is byte 18, hence column 18. A wrong,
  // missing or repeated field is reported only after the value has been read to its end. Columns
  // count bytes, and a string's UTF-8 is judged once its closing quote is reached: the bad byte
  // 0xff stands at column 30 but the error names 31, and the three bytes ed a0 80 give 33.
  const std::vector<Case> cases = {
      // The tag.
      {R"({"type":"getshard","fragment_id":"a"})",
       "unknown variant `getshard`, expected one of " + kAllNames + " at line 1 column 18"},
      {R"({"type":"GetShard","type":"GetShard","fragment_id":"a"})", "duplicate field `type` at line 1 column 25"},
      {R"({"fragment_id":"a"})", "missing field `type` at line 1 column 19"},
      {"{}", "missing field `type` at line 1 column 2"},
      {"[]", "missing field `type` at line 1 column 2"},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {R"({"type":["Ack"]})", "invalid type: sequence, expected variant identifier at line 1 column 8"},
      {R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
      {"5", "invalid type: integer `5`, expected internally tagged enum P2pMessage at line 1 column 1"},
      {"\"Ack\"", "invalid type: string \"Ack\", expected internally tagged enum P2pMessage at line 1 column 5"},
      {"null", "invalid type: null, expected internally tagged enum P2pMessage at line 1 column 4"},
      // Fields in the object form.
      {R"({"type":"GetShard","Fragment_id":"a"})", "missing field `fragment_id`@end"},
      {R"({"type":"GetShard","fragment_id":"a","fragment_id":"b"})", "duplicate field `fragment_id`@end"},
      {R"({"fragment_id":"a","fragment_id":"b","type":"GetShard"})", "duplicate field `fragment_id`@end"},
      {R"({"type":"GetShard","fragment_id":null})", "invalid type: null, expected a string@end"},
      {R"({"type":"Ping","peer_id":"0123456789abcdef"})", "missing field `api_port`@end"},
      {R"({"type":"Ping","peer_id":"p","api_port":65536})", "invalid value: integer `65536`, expected u16@end"},
      {R"({"type":"Ping","peer_id":"p","api_port":-1})", "invalid value: integer `-1`, expected u16@end"},
      {R"({"type":"Ping","peer_id":"p","api_port":4.0})", "invalid type: floating point `4.0`, expected u16@end"},
      {R"({"type":"Ping","peer_id":"p","api_port":1e2})", "invalid type: floating point `100.0`, expected u16@end"},
      {R"({"type":"Pong","peer_id":"p","api_port":1,"threshold_days":null})", "invalid type: null, expected u32@end"},
      {R"({"type":"Pong","peer_id":"p","api_port":1,"threshold_days":-1})", "invalid value: integer `-1`, expected u32@end"},
      {R"({"type":"Pong","peer_id":"p","api_port":1,"threshold_days":4294967296})", "invalid value: integer `4294967296`, expected u32@end"},
      {R"({"type":"PruneAck","deleted":3.0})", "invalid type: floating point `3.0`, expected u32@end"},
      {R"({"type":"PutValue","key":"k","value":[],"ttl_secs":18446744073709551616})",
       "invalid value: integer `18446744073709551616`, expected u64@end"},
      {R"({"type":"PutValue","key":"k","value":[],"ttl_secs":-1})", "invalid value: integer `-1`, expected u64@end"},
      {R"({"type":"MembershipResult","admitted":1})", "invalid type: integer `1`, expected a boolean@end"},
      {R"({"type":"MembershipResult","admitted":"true"})", "invalid type: string \"true\", expected a boolean@end"},
      {R"({"type":"ShardData","fragment_id":"f","data":[0,256]})", "invalid value: integer `256`, expected u8@end"},
      {R"({"type":"ShardData","fragment_id":"f","data":[-1]})", "invalid value: integer `-1`, expected u8@end"},
      {R"({"type":"ShardData","fragment_id":"f","data":[1.5]})", "invalid type: floating point `1.5`, expected u8@end"},
      {R"({"type":"ShardData","fragment_id":"f","data":"AAEC"})", "invalid type: string \"AAEC\", expected a sequence@end"},
      {R"({"type":"StoreManifest","owner_peer_id":"o","snapshot":"00ff"})", "invalid type: string \"00ff\", expected a sequence@end"},
      {R"({"type":"FindNodeResponse","peers":[["a"]]})", "invalid length 1, expected a tuple of size 2@end"},
      {R"({"type":"FindNodeResponse","peers":[["a","b","c"]]})", "invalid length 3, expected 2 elements in sequence@end"},
      {R"({"type":"FindNodeResponse","peers":[["a",1]]})", "invalid type: integer `1`, expected a string@end"},
      {R"({"type":"PruneShards","owner_peer_id":"o","active_fragment_ids":"a"})", "invalid type: string \"a\", expected a sequence@end"},
      // The first conversion error wins over later ones and over missing fields.
      {R"({"type":"Ping","api_port":-1,"peer_id":5})", "invalid value: integer `-1`, expected u16@end"},
      {R"({"api_port":70000,"type":"Ping"})", "invalid value: integer `70000`, expected u16@end"},
      // Challenge in the object form can never carry its record's type.
      {R"({"type":"Challenge","fragment_id":"f","offset":0,"length":64})", "missing field `type`@end"},
      // The array form.
      {R"(["GetShard"])", "invalid length 0, expected struct variant P2pMessage::GetShard with 1 element@end"},
      {R"(["GetShard","a","b"])", "invalid length 2, expected 1 element in sequence@end"},
      {R"(["AddPeer",9000])", "invalid length 1, expected struct variant P2pMessage::AddPeer with 3 elements@end"},
      {R"(["Pong"])", "invalid length 0, expected struct variant P2pMessage::Pong with 3 elements@end"},
      {R"(["AddPeer",9000,"0123456789abcdef",180,1])", "invalid length 4, expected 3 elements in sequence@end"},
      {R"(["CircuitAccepted",1])", "invalid length 1, expected 0 elements in sequence@end"},
      {R"(["Challenge","CHALLENGE","f",0])", "invalid length 3, expected struct Challenge with 4 elements@end"},
      {R"(["ChallengeResp","CHALLENGE_RESP","f"])", "invalid length 2, expected struct ChallengeResponse with 3 elements@end"},
      // Text around the value.
      {R"({"type":"Ack","fragment_id":"x"}x)", "trailing characters at line 1 column 33"},
      {R"({"type":"Ack","fragment_id":"x"} {})", "trailing characters at line 1 column 34"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"{\"type\":\"Ack\",\n\"fragment_id\":\"x\",}", "trailing comma at line 2 column 19"},
      {R"({"type":"Ack","fragment_id":"x")", "EOF while parsing an object at line 1 column 31"},
      {R"({"type":"Ack" "fragment_id":"x"})", "expected `,` or `}` at line 1 column 15"},
      {R"({"type" "Ack"})", "expected `:` at line 1 column 9"},
      {R"({type:"Ack"})", "key must be a string at line 1 column 2"},
      {R"({"type":"Ack","fragment_id":tru})", "expected ident at line 1 column 32"},
      {R"({"type":"Ack","fragment_id":"x","n":01})", "invalid number at line 1 column 38"},
      {R"({"type":"Ack","fragment_id":"x","n":1e999})", "number out of range at line 1 column 41"},
      {R"({"type":"Ack","fragment_id":"\q"})", "invalid escape at line 1 column 31"},
      {R"({"type":"Ack","fragment_id":"\ud800x"})", "unexpected end of hex escape at line 1 column 36"},
      {R"({"type":"Ack","fragment_id":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 35"},
      {"{\"type\":\"Ack\",\"fragment_id\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 31"},
      {"{\"type\":\"Ack\",\"fragment_id\":\"\xff\"}", "invalid unicode code point at line 1 column 31"},
      {"{\"type\":\"Ack\",\"fragment_id\":\"\xed\xa0\x80\"}", "invalid unicode code point at line 1 column 33"},
      {"{\"type\":\"Ack\",\"fragment_id\":\"\xc0\xaf\"}", "invalid unicode code point at line 1 column 32"},
      // A syntax error after a conversion error still wins: the whole text is read first.
      {R"({"type":"Ping","api_port":-1,"peer_id":"p",})", "trailing comma at line 1 column 44"},
  };
  // "@end": the error stands where reading stopped, after the whole value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    std::string expected = c.error;
    if (expected.ends_with("@end"))
      expected.replace(expected.size() - 4, 4, " at line 1 column " + std::to_string(c.json.size()));
    EXPECT_EQ(decode_error(c.json), expected);
  }
}

// Error texts quote what the peer sent: escaped, so it cannot forge log
// lines, and cut, so it cannot make one huge.
TEST(P2pCodec, QuotedValuesAreEscapedAndCut) {
  EXPECT_EQ(decode_error(R"({"type":"Ack\nINFO forged\u0000x"})"),
            "unknown variant `Ack\\nINFO forged\\0x`, expected one of " + kAllNames + " at line 1 column 33");

  const std::string digits(100000, '7');
  const std::string cut_digits = std::string(64, '7') + "...";
  // A number far beyond 64 bits is still called an integer and quoted digit by digit, cut after
  // 64. The position is not cut: 40 bytes stand before the digits and one brace after them, hence
  // 41 plus their count.
  EXPECT_EQ(decode_error(R"({"type":"Ping","peer_id":"p","api_port":)" + digits + "}"),
            "invalid value: integer `" + cut_digits + "`, expected u16 at line 1 column " +
                std::to_string(41 + digits.size()));
  // 1e300 is written out in full: 301 digits.
  EXPECT_EQ(decode_error(R"({"type":"PruneAck","deleted":1e300})"),
            "invalid type: floating point `1000000000000000052504760255204420248704468581108159154915854115...`, "
            "expected u32 at line 1 column 35");

  const std::string name(100000, 'x');
  const std::string variant_error = decode_error(R"({"type":")" + name + "\"}");
  // Only the start is compared here; the size check that follows shows the error's length depends
  // on the fixed list of names, not on the 100000 bytes sent.
  EXPECT_EQ(variant_error.rfind("unknown variant `" + std::string(64, 'x') + "...`, expected one of ", 0), 0u);
  EXPECT_LT(variant_error.size(), 1000u);

  // Cut at a character boundary: 63 ASCII bytes, then a two-byte character.
  const std::string text = std::string(63, 'a') + "\u00e9" + std::string(100, 'b');
  // The two-byte character fills bytes 64 and 65, so a cut at 64 would split it and 63 bytes are
  // kept. In the column, 48 is the 46 bytes up to the opening quote plus the closing quote and the
  // brace.
  EXPECT_EQ(decode_error(R"({"type":"ShardData","fragment_id":"f","data":")" + text + "\"}"),
            "invalid type: string \"" + std::string(63, 'a') + "...\", expected a sequence at line 1 column " +
                std::to_string(48 + text.size()));
}

TEST(P2pCodec, NestingLimit) {
  auto nested = [](int depth) {
    // The depth counts the outer object as one level, so the loop adds depth - 1 brackets:
    // nested(127) is the object and 126 arrays.
    std::string inner = "0";
    for (int i = 1; i < depth; ++i) inner = "[" + inner + "]";
    return R"({"type":"Ack","fragment_id":"x","deep":)" + inner + "}";
  };
  EXPECT_EQ(decode_error(nested(127)), "");
  // The member name and colon before the first bracket end at column 39, and the 127th bracket, at
  // 39 + 127 = 166, would open level 128. The unclosed text further down stops at the same level:
  // 5 + 127 = 132.
  EXPECT_EQ(decode_error(nested(128)), "recursion limit exceeded at line 1 column 166");
  // Far deeper than the limit, and unclosed: refused without recursing further.
  EXPECT_EQ(decode_error("{\"x\":" + std::string(1 << 20, '[')), "recursion limit exceeded at line 1 column 132");
  // Neither this text nor the next gets as far as the depth limit. In the array form the first
  // element must be the variant name, so a second bracket is refused at once, and in an object a
  // brace cannot stand where a key belongs.
  EXPECT_EQ(decode_error(std::string(1 << 20, '[')), "invalid type: sequence, expected variant identifier at line 1 column 1");
  EXPECT_EQ(decode_error(std::string(100000, '{')), "key must be a string at line 1 column 2");
}

TEST(P2pCodec, IdentifyVariant) {
  EXPECT_EQ(identify_p2p_variant("StoreShard"), 0u);
  EXPECT_EQ(identify_p2p_variant("CircuitRejected"), 35u);
  EXPECT_EQ(identify_p2p_variant("ChallengeResp"), 9u);
  try {
    // The record's name is not the variant's name, which is ChallengeResp; a longer name that
    // merely begins with a known one must not match. The ADD_FAILURE after the call is needed
    // because a call that returned normally would otherwise let the test pass.
    identify_p2p_variant("ChallengeResponse");
    ADD_FAILURE();
  } catch (const DecodeError& e) {
    EXPECT_EQ(std::string(e.what()), "unknown variant `ChallengeResponse`, expected one of " + kAllNames);
  }
}

TEST(P2pCodec, LargeByteStringsRoundTrip) {
  Bytes data(1 << 20);
  uint32_t x = 12345;
  // A linear congruential step in wrapping 32-bit arithmetic gives the same bytes on each run, so
  // a failure can be repeated. The byte is taken from bits 16 to 23 because the lowest bits of
  // such a generator repeat after very few steps.
  for (auto& b : data) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
  const P2pMessage m = p2p::StoreShard{"f_0", "", data};
  EXPECT_EQ(deserialize_p2p_message(serialize_p2p_message(m)), m);
  // The tag last: the members before it are read again once it is known.
  const std::string tail = R"(,"fragment_id":"f_0","sender_peer_id":"","type":"StoreShard"})";
  Bytes moved = serialize_p2p_message(p2p::ShardData{"", data});
  std::string text(moved.begin(), moved.end());
  // Takes the array out of the ShardData text, from its bracket up to but not including the final
  // brace, and puts it first in a new object whose tag comes last. Searching for the first bracket
  // works because the fragment id was left empty and nothing earlier contains one.
  text = "{\"data\":" + text.substr(text.find('['), text.size() - text.find('[') - 1) + tail;
  EXPECT_EQ(deserialize_p2p_message(text), m);
}

// Byte strings of every length around the writer's and the reader's block
// sizes, with values at the digit-count boundaries: the text is exactly the
// plain decimal form, sized exactly, and reads back.
TEST(P2pCodec, ByteStringsAtEverySizeAreThePlainDecimalText) {
  uint32_t x = 99;
  auto next = [&] { return static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16); };
  // The first two patterns give the shortest and longest text: 16 values take 31 characters as
  // zeros and 63 as 255s, commas included. The boundary pattern changes the digit count from one
  // element to the next. Multiplying by 7, an odd number, reaches all 256 values within 256
  // elements. The random pattern calls next by reference, so it goes on from where the previous
  // size stopped.
  const std::vector<std::pair<std::string, std::function<uint8_t(size_t)>>> patterns = {
      {"zeros", [](size_t) { return uint8_t{0}; }},
      {"all 255", [](size_t) { return uint8_t{255}; }},
      {"digit boundaries",
       [](size_t i) {
         static constexpr uint8_t kEdges[] = {0, 9, 10, 99, 100, 199, 200, 255};
         return kEdges[i % 8];
       }},
      {"every value", [](size_t i) { return static_cast<uint8_t>(i * 7); }},
      {"random", [&](size_t) { return next(); }},
  };
  // Sizes come in groups around 8, 16, 32, 48, 64 and 128, so that a block-wise writer is left
  // with no rest, a rest of one, or one element too few. The last two add long runs with an uneven
  // end.
  const size_t sizes[] = {0,  1,  2,  3,  7,  8,   9,   15,  16,  17,   31,  32,
                          33, 47, 48, 49, 63, 64, 65, 127, 128, 129, 1000, 4099};
  // The processor's block-wise writer where it has one, and the table alone.
  for (const json::ByteScan writer : {json::ByteScan::Auto, json::ByteScan::Scalar}) {
    json::set_byte_scan(writer);
    for (const auto& [name, value] : patterns) {
      for (const size_t n : sizes) {
        SCOPED_TRACE(name + " x " + std::to_string(n) + (writer == json::ByteScan::Scalar ? ", table" : ""));
        Bytes data(n);
        // The expected text is put together with std::to_string alone, independent of both
        // writers, so an error they had in common would still show.
        std::string plain = R"({"type":"ShardData","fragment_id":"f","data":[)";
        for (size_t i = 0; i < n; ++i) {
          data[i] = value(i);
          plain += (i ? "," : "") + std::to_string(data[i]);
        }
        plain += "]}";
        const P2pMessage m = p2p::ShardData{"f", data};
        EXPECT_EQ(encode(m), plain);
        // Must hold before the write below, whose buffer has exactly plain.size() bytes and which
        // requires that number to be serialized_size of the message.
        ASSERT_EQ(serialized_size(m), plain.size());
        // Heap room of exactly that size, so a write past it is caught.
        auto room = std::make_unique<uint8_t[]>(plain.size());
        write_p2p_message(m, room.get(), plain.size());
        EXPECT_EQ(std::string(room.get(), room.get() + plain.size()), plain);
        EXPECT_EQ(deserialize_p2p_message(plain), m);
      }
    }
  }
  // The choice made by set_byte_scan is tied to no message or object, so without this call the
  // tests that follow would go on with the table writer.
  json::set_byte_scan(json::ByteScan::Auto);
}

// Long byte arrays go through the block-wise fast path: irregular elements at
// any position must give the same result as anywhere else.
TEST(P2pCodec, ByteArraysWithIrregularElementsAnywhere) {
  uint32_t x = 7;
  auto next = [&] { return (x = x * 1103515245 + 12345) >> 16; };
  // Seven is odd, so the 43 positions from 0 to 294 fall on every remainder modulo 8, 16 and 32,
  // which moves the irregular place through the blocks.
  for (size_t at = 0; at < 300; at += 7) {
    Bytes data;
    std::string text;
    for (size_t i = 0; i < 300; ++i) {
      data.push_back(static_cast<uint8_t>(next()));
      // The separator before element "at" has white space on both sides of the comma and a line
      // break. Element 0 has no separator, so for at == 0 the text stays on one line, which the
      // expected positions below take into account.
      if (i) text += (i == at) ? " ,\n " : ",";
      text += std::to_string(data.back());
    }
    const std::string head = R"({"type":"ShardData","fragment_id":"f","data":[)";
    SCOPED_TRACE(at);
    EXPECT_EQ(deserialize_p2p_message(head + text + "]}"), P2pMessage(p2p::ShardData{"f", data}));
    // The same array with one bad element spliced in at the position.
    const size_t cut = at == 0 ? 0 : [&] {
      size_t pos = 0;
      for (size_t i = 0; i < at; ++i) pos = text.find(',', pos) + 1;
      return pos;
    }();
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"256,", "invalid value: integer `256`, expected u8"},
        {"1000,", "invalid value: integer `1000`, expected u8"},
        {"-1,", "invalid value: integer `-1`, expected u8"},
        {"2.5,", "invalid type: floating point `2.5`, expected u8"},
        {"[1],", "invalid type: sequence, expected u8"},
        {"\"a\",", "invalid type: string \"a\", expected u8"},
    };
    for (const auto& [element, error] : bad) {
      const std::string json = head + text.substr(0, cut) + element + text.substr(cut) + "]}";
      EXPECT_EQ(decode_error(json), error + " at line " + std::to_string(at == 0 ? 1 : 2) + " column " +
                                        std::to_string(json.size() - (at == 0 ? 0 : json.find('\n') + 1)));
    }
    // A leading zero is a syntax error, unlike the elements above: reading stops at the number
    // itself, so only the start of the message is compared.
    const std::string zero = head + text.substr(0, cut) + "01," + text.substr(cut) + "]}";
    EXPECT_TRUE(decode_error(zero).starts_with("invalid number at line"));
    // Left out for position 0, where the kept part is empty: closing the bracket right away would
    // give a valid empty array rather than a trailing comma.
    if (cut > 0) {
      // The kept part ends with a comma.
      const std::string comma = head + text.substr(0, cut) + "]}";
      EXPECT_TRUE(decode_error(comma).starts_with("trailing comma")) << decode_error(comma);
      const std::string doubled = head + text.substr(0, cut) + ",1]}";
      EXPECT_TRUE(decode_error(doubled).starts_with("expected value")) << decode_error(doubled);
    }
  }
}

// Lists are counted before they are read: the error a list gives must not
// depend on that pass.
TEST(P2pCodec, ListErrorsUnchangedByCounting) {
  const std::string head = R"({"type":"PruneShards","owner_peer_id":"o","active_fragment_ids":)";
  // The prefix is 64 bytes long, so a column here is 64 plus the place in the tail. The first two
  // cases both give 76 for different reasons: in the first that is the end of the text, where the
  // wrong type of 1 is reported, in the second it is the stray x, a syntax error that takes
  // precedence over the same wrong type.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(["a",1,"b"]})", "invalid type: integer `1`, expected a string at line 1 column 76"},
      {R"(["a",1,"b" x]})", "expected `,` or `]` at line 1 column 76"},
      {R"(["a",[1,"b"]})", "expected `,` or `]` at line 1 column 77"},
      {R"(["a","b",]})", "trailing comma at line 1 column 74"},
      {R"(["a","\q"]})", "invalid escape at line 1 column 72"},
  };
  for (const auto& [tail, error] : cases) EXPECT_EQ(decode_error(head + tail), error) << tail;
  const std::string pairs = R"({"type":"FindNodeResponse","peers":[["a","b"],["c"],["d","e"]]})";
  EXPECT_EQ(decode_error(pairs), "invalid length 1, expected a tuple of size 2 at line 1 column 63");
  EXPECT_EQ(deserialize_p2p_message(head + R"(["a","","b"]})"),
            P2pMessage(p2p::PruneShards{"o", {"a", "", "b"}}));
}

TEST(P2pCodec, ListsOfTinyElementsRefusedBeyondASmallAllowance) {
  // A list whose elements would take more memory than their text: a few
  // pass, many are refused before any is kept.
  const auto list = [](size_t n, std::string_view element) {
    std::string text = "[";
    // The inner += yields text itself, so the comma and then the element are appended in one
    // statement, with no comma before the first. The element must be given as JSON, quotes or
    // brackets included.
    for (size_t i = 0; i < n; ++i) (text += i ? "," : "") += element;
    return text + "]";
  };
  const std::string prune = R"({"type":"PruneShards","owner_peer_id":"o","active_fragment_ids":)";
  const std::string peers = R"({"type":"FindNodeResponse","peers":)";
  EXPECT_EQ(decode_error(prune + list(1000, R"("")") + "}"), "");
  EXPECT_EQ(decode_error(prune + list(30000, R"("")") + "}").substr(0, 85),
            "invalid length 30000, expected a sequence no larger in memory than in text at line 1 ");
  EXPECT_EQ(decode_error(peers + list(2000, R"(["",""])") + "}").substr(0, 21), "invalid length 2000, ");
  // Honest lists of any length: fragment ids, node ids with addresses.
  const std::string id = std::string(64, 'a') + "_3";
  // With quotes and comma each id takes 66 + 3 = 69 bytes of text, so the list passes although it
  // is twenty times as long as the short one above. The next check has 2000 pairs, the same count
  // that was refused when the strings were empty: the size of the text decides, not the number of
  // elements.
  EXPECT_EQ(decode_error(prune + list(20000, "\"" + id + "\"") + "}"), "");
  EXPECT_EQ(decode_error(peers + list(2000, "[\"" + std::string(64, 'b') + "\",\"192.0.2.1:7474\"]") + "}"), "");
}

}  // namespace
}  // namespace morvane::core
