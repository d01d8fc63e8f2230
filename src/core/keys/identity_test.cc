/*
 * Pins down the identity encodings: base64url, the identity string and the identity.conf text. For
 * the string decoder, with_payload() wraps chosen JSON in well-formed base64, so that a refusal
 * comes from the length bound or the JSON reader, and decode_error() turns the outcome into text
 * to compare. The TOML tests write with to_toml() or serialize_identity_toml() and read with the
 * functions of identity_toml.h, whose rules for numbers are looser than the string decoder's.
 */
#include "core/keys/identity.h"

#include <gtest/gtest.h>

#include <random>

#include "core/keys/base64url.h"
#include "core/keys/identity_toml.h"

namespace morvane::core {
namespace {

const IdentityFields kStandard{std::string(64, 'a'), std::string(32, 'b'), 65536, 3, 4, ""};

std::string with_payload(std::string_view json) {
  return std::string(kIdentityPrefix) + base64url_encode(as_bytes(json));
}

// Yields "(decoded)" when nothing is thrown, so an unexpected success shows up as a mismatch.
// Exceptions of another type pass through and fail the calling test.
std::string decode_error(std::string_view text) {
  try {
    decode_identity_string(text);
  } catch (const IdentityError& e) {
    return e.what();
  }
  return "(decoded)";
}

TEST(Base64Url, EncodesWithoutPadding) {
  EXPECT_EQ(base64url_encode(as_bytes(std::string_view(""))), "");
  EXPECT_EQ(base64url_encode(as_bytes(std::string_view("f"))), "Zg");
  EXPECT_EQ(base64url_encode(as_bytes(std::string_view("fo"))), "Zm8");
  EXPECT_EQ(base64url_encode(as_bytes(std::string_view("foo"))), "Zm9v");
  // These bytes split into the digits 62, 63, 62, 63, the two in which the URL-safe alphabet
  // differs from the standard one.
  const Bytes high = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64url_encode(high), "-_-_");
}

TEST(Base64Url, StrictDecoder) {
  EXPECT_EQ(base64url_decode("Zm8"), Bytes({'f', 'o'}));
  EXPECT_EQ(base64url_decode("-_-_"), Bytes({0xfb, 0xff, 0xbf}));
  EXPECT_FALSE(base64url_decode("Zm8="));   // padding
  EXPECT_FALSE(base64url_decode("Zm9"));    // non-zero trailing bits
  EXPECT_FALSE(base64url_decode("Z"));      // one character left over
  EXPECT_FALSE(base64url_decode("+/+/"));   // standard alphabet
  EXPECT_FALSE(base64url_decode("Zm8\n"));
}

TEST(IdentityString, StandardIdentityEncodesTo279Characters) {
  const auto text = encode_identity_string(kStandard);
  // The JSON is 201 bytes, 67 groups of three, which makes 268 characters; the 11 of the prefix
  // bring it to 279.
  EXPECT_EQ(text.size(), 279u);
  EXPECT_EQ(text.substr(0, 11), "morvane:v1:");
  const auto json = base64url_decode(std::string_view(text).substr(11));
  ASSERT_TRUE(json);
  EXPECT_EQ(as_chars(*json),
            "{\"peer_id\":\"" + std::string(64, 'a') + "\",\"argon2_salt_hex\":\"" +
                std::string(32, 'b') +
                "\",\"argon2_memory_kb\":65536,\"argon2_iterations\":3,\"argon2_parallelism\":4}");
  EXPECT_EQ(decode_identity_string(text), kStandard);
}

TEST(IdentityString, RoundTripsEscapedAndExtremeValues) {
  // Besides text that JSON must escape, an empty salt, a zero and the largest u32 come back
  // unchanged: the decoder checks types and the u32 range, not whether the values suit Argon2.
  const IdentityFields f{"peer \"q\" \\ \n é", "", 0, 4294967295u, 1, ""};
  EXPECT_EQ(decode_identity_string(encode_identity_string(f)), f);
}

TEST(IdentityString, WrappedKeyIsAnOptionalSixthMember) {
  // Without a wrapped key the string is the five-member one, unchanged.
  EXPECT_EQ(encode_identity_string(kStandard).size(), 279u);
  IdentityFields wrapped = kStandard;
  wrapped.wrapped_data_key_hex = std::string(24, '1') + ":" + std::string(96, '2');
  const std::string text = encode_identity_string(wrapped);
  EXPECT_EQ(decode_identity_string(text), wrapped);
  const auto json = base64url_decode(std::string_view(text).substr(kIdentityPrefix.size()));
  ASSERT_TRUE(json);
  EXPECT_NE(as_chars(*json).find(R"(,"argon2_parallelism":4,"wrapped_data_key_hex":"111)"),
            std::string::npos);
  EXPECT_EQ(decode_identity_string(with_payload(R"(["p","s",1,2,3,"w"])")),
            (IdentityFields{"p", "s", 1, 2, 3, "w"}));
}

TEST(IdentityString, DecoderAcceptsArrayFormUnknownKeysAndTrailingSpace) {
  EXPECT_EQ(decode_identity_string(with_payload(
                R"(["p","s",1,2,3])")),
            (IdentityFields{"p", "s", 1, 2, 3, ""}));
  // Members may come in any order. The unknown "x" appears twice without an error, since only
  // known names are tracked, and the "peer_id" inside it sits at depth 2, where the reader ignores
  // keys.
  EXPECT_EQ(decode_identity_string(with_payload(
                R"( {"argon2_parallelism":3,"x":{"peer_id":[1,{"a":2}]},"peer_id":"p",)"
                R"("argon2_salt_hex":"s","argon2_memory_kb":1,"argon2_iterations":2,"x":0} )"
                "\n")),
            (IdentityFields{"p", "s", 1, 2, 3, ""}));
}

TEST(IdentityString, DecoderErrorTable) {
  const std::string prefix_err =
      "not a valid morvane identity string (expected prefix 'morvane:v1:')";
  const std::string b64_err = "identity string is corrupted (base64 decode failed)";
  const std::string payload = "identity string payload is invalid: ";
  // Its base64 part has 268 characters, so one more of any kind already fails the length check
  // (269 % 4 is 1).
  const std::string good = encode_identity_string(kStandard);
  struct Case {
    std::string text;
    std::string error;
  };
  // The order of the checks decides the message. The 16385 'A's would also fail as base64, 16385 %
  // 4 being 1, but the length bound comes first. A 4 as sixth array element fails at once as a
  // mistyped wrapped key, while a seventh element is skipped and refused by the count at the
  // closing bracket. A lone "peer_id":5 shows that a bad value is reported before the missing
  // fields.
  const Case cases[] = {
      {"", prefix_err},
      {"morvane:v1", prefix_err},
      {"morvane:v2:" + good.substr(11), prefix_err},
      {" " + good, prefix_err},
      {good + "\n", b64_err},
      {good + " ", b64_err},
      {good + "=", b64_err},
      {"morvane:v1:Zm9v+w", b64_err},
      {"morvane:v1:Zg=", b64_err},
      {"morvane:v1:" + std::string(kMaxIdentityPayloadChars + 1, 'A'),
       payload + "encoded payload is longer than 16384 characters"},
      {with_payload(R"({"peer_id":"p","argon2_salt_hex":"s","argon2_memory_kb":1,)"
                    R"("argon2_iterations":2})"),
       payload + "missing field `argon2_parallelism`"},
      {with_payload(R"({"peer_id":"p","peer_id":"q"})"), payload + "duplicate field `peer_id`"},
      {with_payload(R"({"peer_id":5})"), payload + "invalid type: integer `5`, expected a string"},
      {with_payload(R"({"peer_id":"p","argon2_salt_hex":"s","argon2_memory_kb":4294967296})"),
       payload + "invalid value: integer `4294967296`, expected u32"},
      {with_payload(R"({"peer_id":"p","argon2_salt_hex":"s","argon2_memory_kb":-1})"),
       payload + "invalid value: integer `-1`, expected u32"},
      {with_payload(R"({"peer_id":"p","argon2_salt_hex":"s","argon2_memory_kb":1.0})"),
       payload + "invalid type: floating point `1.0`, expected u32"},
      {with_payload(R"({"peer_id":"p","argon2_salt_hex":"s","argon2_memory_kb":"1"})"),
       payload + "invalid type: string \"1\", expected u32"},
      {with_payload(R"({"peer_id":{}})"), payload + "invalid type: map, expected a string"},
      {with_payload(R"(["p","s",1])"),
       payload + "invalid length 3, expected struct IdentityFields with 5 elements"},
      {with_payload(R"(["p","s",1,2,3,4])"),
       payload + "invalid type: integer `4`, expected a string"},
      {with_payload(R"(["p","s",1,2,3,"w",4])"),
       payload + "invalid length 7, expected struct IdentityFields with 5 elements"},
      {with_payload(R"({"peer_id":"p","argon2_salt_hex":"s","argon2_memory_kb":1,)"
                    R"("argon2_iterations":2,"argon2_parallelism":3,"wrapped_data_key_hex":7})"),
       payload + "invalid type: integer `7`, expected a string"},
      {with_payload(R"({"wrapped_data_key_hex":"a","wrapped_data_key_hex":"b"})"),
       payload + "duplicate field `wrapped_data_key_hex`"},
      {with_payload("\"p\""), payload + "invalid type: string \"p\", expected struct IdentityFields"},
      {with_payload("null"), payload + "invalid type: null, expected struct IdentityFields"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.text), c.error) << c.text.substr(0, 80);
}

TEST(IdentityString, ReaderMessagesForBrokenJson) {
  // Exactly the prefix passes the prefix check and fails on the empty JSON.
  for (std::string_view json : {"", "{", R"({"peer_id":"p"} x)", "{\"peer_id\":\"\xff\"}",
                                "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["}) {
    // Two of these stop before the JSON itself is found broken: `{"peer_id":"p"} x` at the closing
    // brace, for a missing field, and the row of brackets at the second one, a sequence where the
    // first field wants a string.
    const auto err = decode_error(with_payload(json));
    EXPECT_EQ(err.rfind("identity string payload is invalid: ", 0), 0u) << err;
    EXPECT_EQ(err.find("[json.exception"), std::string::npos) << err;
  }
  EXPECT_NE(decode_error("morvane:v1:").find("parse error"), std::string::npos);
}

TEST(IdentityString, DeepNestingInUnknownMemberIsHandled) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Too long for the bound once encoded; check the reader directly through a
  // shorter but still deep value.
  const std::string nested = std::string(5000, '[') + std::string(5000, ']');
  // The 10108 bytes of JSON become 13478 characters, under the bound. The reader only counts depth
  // inside a skipped value, and it must be back at depth 1 to find the five fields behind it.
  EXPECT_EQ(decode_identity_string(with_payload(
                R"({"z":)" + nested +
                R"(,"peer_id":"p","argon2_salt_hex":"s","argon2_memory_kb":1,)"
                R"("argon2_iterations":2,"argon2_parallelism":3})")),
            (IdentityFields{"p", "s", 1, 2, 3, ""}));
  // 200000 bytes become 266667 characters, refused before any decoding.
  EXPECT_NE(decode_error(with_payload(deep)).find("16384"), std::string::npos);
}

TEST(IdentityString, MutatedInputNeverEscapesAsAnotherError) {
  // Random damage to a valid string and to its JSON: every outcome is a
  // decoded record or an IdentityError, never anything else.
  std::mt19937 rng(12345);
  const std::string good = encode_identity_string(kStandard);
  const std::string json = R"({"peer_id":"p","argon2_salt_hex":"s","argon2_memory_kb":1,)"
                           R"("argon2_iterations":2,"argon2_parallelism":3})";
  for (int round = 0; round < 3000; ++round) {
    // Odd rounds damage the finished string, which exercises the prefix and base64 checks. Even
    // rounds damage the JSON and encode it afterwards, so that the damage reaches the reader.
    std::string text = round % 2 ? good : json;
    const int edits = 1 + static_cast<int>(rng() % 4);
    // Erasing can empty the text, and the modulo below needs a size above zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0: text[at] = static_cast<char>(rng()); break;
        case 1: text.erase(at, 1 + rng() % 3); break;
        default: text.insert(at, 1, static_cast<char>(rng())); break;
      }
    }
    if (round % 2 == 0) text = with_payload(text);
    // Success is accepted too, as damage may leave a valid record. An exception of another type
    // leaves the test body and fails it.
    try {
      decode_identity_string(text);
    } catch (const IdentityError&) {
    }
  }
}

TEST(IdentityToml, WritesSevenKeysInOrder) {
  // The empty verifier still gets its line: unlike the identity string, the file leaves out no
  // empty member.
  const IdentityToml rec{"pid", "00ff", 65536, 3, 4, "", "n:c"};
  EXPECT_EQ(rec.to_toml(),
            "peer_id = \"pid\"\nargon2_salt_hex = \"00ff\"\nargon2_memory_kb = 65536\n"
            "argon2_iterations = 3\nargon2_parallelism = 4\npassphrase_verifier_hex = \"\"\n"
            "wrapped_data_key_hex = \"n:c\"\n");
  EXPECT_EQ(serialize_identity_toml("pid", "00ff", 65536, 3, 4, "", "n:c"), rec.to_toml());
}

TEST(IdentityToml, WriterOutputReadsBackEvenWithOddText) {
  // A quote, a backslash, the byte 0x01 and DEL may not stand raw in a TOML basic string, so the
  // writer has to escape them for the text to parse back.
  const IdentityToml rec{"a\"b\\c\td\x01\x7f é", "ab", 1, 2, 3, "v", "w"};
  const auto table = parse_identity_toml(rec.to_toml());
  EXPECT_EQ(identity_string_field(table, "peer_id"), rec.peer_id);
  EXPECT_EQ(identity_fields_from_table(table), rec.fields());
  EXPECT_EQ(identity_string_field(table, "wrapped_data_key_hex"), "w");
}

TEST(IdentityToml, SerializeFailureHasContext) {
  try {
    serialize_identity_toml("\xff", "", 1, 1, 1, "", "");
    FAIL();
  } catch (const std::exception& e) {
    const auto chain = error_chain(e);
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], "Serializing identity.conf");
  }
}

TEST(IdentityToml, ReadingRules) {
  const auto table = parse_identity_toml(
      "peer_id = \"p\"\nargon2_salt_hex = \"s\"\nargon2_memory_kb = \"65536\"\n"
      "argon2_iterations = 4294967301\nargon2_parallelism = -1\n");
  // The integers wrap modulo 2^32: 4294967301 is 2^32 + 5 and reads as 5, and -1 reads as
  // 4294967295. The identity string decoder refuses such numbers.
  EXPECT_EQ(identity_fields_from_table(table), (IdentityFields{"p", "s", 65536, 5, 4294967295u, ""}));
  const auto floats = parse_identity_toml(
      "peer_id = \"p\"\nargon2_salt_hex = \"s\"\nargon2_memory_kb = 1024.0\n"
      "[argon2_iterations]\n");
  // A number given as a float or a table, or not at all, falls back to its default: 65536 in place
  // of 1024.0, then 3 and 4.
  EXPECT_EQ(identity_fields_from_table(floats), (IdentityFields{"p", "s", 65536, 3, 4, ""}));
}

TEST(IdentityToml, MissingOrMistypedTextKeys) {
  auto missing = [](std::string_view text) {
    try {
      identity_fields_from_table(parse_identity_toml(text));
    } catch (const IdentityError& e) {
      return std::string(e.what());
    }
    return std::string("(read)");
  };
  // The two text fields have no default. A value of the wrong type is reported as if the key were
  // absent, and peer_id is named first when both are missing.
  EXPECT_EQ(missing("peer_id = \"p\"\n"), "Missing 'argon2_salt_hex' in identity.conf");
  EXPECT_EQ(missing("peer_id = 5\nargon2_salt_hex = \"s\"\n"), "Missing 'peer_id' in identity.conf");
  EXPECT_EQ(missing(""), "Missing 'peer_id' in identity.conf");
}

TEST(IdentityToml, ParseErrorsHaveContext) {
  // In turn: no value, a byte that is not UTF-8, a repeated key, and an integer beyond 64 bits.
  for (std::string_view text : {"peer_id = ", "peer_id = \"\xff\"", "a = 1\na = 2\n",
                                "x = 99999999999999999999\n"}) {
    try {
      parse_identity_toml(text);
      ADD_FAILURE() << text;
    } catch (const std::exception& e) {
      const auto chain = error_chain(e);
      ASSERT_EQ(chain.size(), 2u);
      EXPECT_EQ(chain[0], "Parsing identity.conf");
      EXPECT_FALSE(chain[1].empty());
    }
  }
}

}  // namespace
}  // namespace morvane::core
