/*
 * Checks that the block-wise converters for compact byte arrays give the same result as the scalar
 * path, for good and damaged input. Whole ShardData messages are decoded under each converter the
 * processor supports and reduced to one string, so a differing value or error text shows up as a
 * string mismatch. The converter choice is shared state outside the fixture, set before each
 * decode and put back after each fixture test. The comma counter is checked directly against known
 * counts.
 */
#include "core/protocol/byte_scan.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/protocol/codec.h"

namespace morvane::core::json {
namespace {

// The decoded message, or the full error text.
std::string outcome(const std::string& json) {
  try {
    // Writing the message back turns it into comparable text, and under Avx512 it also exercises
    // the block-wise writer.
    const P2pMessage m = deserialize_p2p_message(json);
    const Bytes again = serialize_p2p_message(m);
    return "ok " + std::string(again.begin(), again.end());
  } catch (const DecodeError& e) {
    return std::string("error ") + e.what();
  }
}

class ByteScanPaths : public ::testing::Test {
 protected:
  // Runs after a failed test too, so a forced converter does not leak into the next one.
  void TearDown() override { set_byte_scan(ByteScan::Auto); }

  // Every block-wise converter must agree with the element-by-element path.
  void expect_same(const std::string& json) {
    set_byte_scan(ByteScan::Scalar);
    const std::string want = outcome(json);
    for (const ByteScan scan :
         {ByteScan::Portable, ByteScan::Ssse3, ByteScan::Avx2, ByteScan::Avx512, ByteScan::Auto}) {
      // Forcing a converter the processor lacks would run instructions it cannot execute.
      if (!byte_scan_supported(scan)) continue;
      set_byte_scan(scan);
      const std::string got = outcome(json);
      if (got != want) {
        ADD_FAILURE() << "converter " << static_cast<int>(scan) << " differs on\n"
                      << json << "\nscalar: " << want << "\nfast:   " << got;
        return;
      }
    }
  }
};

std::string compact(const Bytes& data) {
  std::string text;
  for (size_t i = 0; i < data.size(); ++i) {
    if (i) text += ',';
    text += std::to_string(data[i]);
  }
  return text;
}

TEST_F(ByteScanPaths, RandomArraysAndTheirMutations) {
  // The fixed seed makes mt19937 repeat the same sequence, so a traced round number identifies its
  // input.
  std::mt19937 rng(20240611);
  auto below = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  // Small values and single-digit runs stress other comma spacings than
  // uniform random bytes do.
  const std::vector<int> value_caps = {256, 256, 10, 100, 2};
  const std::vector<std::string> splices = {" ",   "\n",  "0",   "00",  "01", "256", "1000", "-1",
                                            ",",   "]",   "[",   "x",   ".5", "e1", "\"",   "\t1",
                                            "255", "199", "299", "260", "09", "999", "0,0"};
  const char kChars[] = "0123456789, ]\n-.[x";
  for (int round = 0; round < 1500; ++round) {
    // Rounds 0 to 39 use their own number as length, which covers the empty array and each short
    // one; later rounds draw 0 to 5000.
    const size_t n = round < 40 ? static_cast<size_t>(round) : below(5001);
    const int cap = value_caps[below(value_caps.size())];
    Bytes data(n);
    for (auto& b : data) b = static_cast<uint8_t>(below(static_cast<size_t>(cap)));
    std::string body = compact(data);
    // Shift the array against any alignment the converters might assume.
    const std::string head = R"({"type":"ShardData","fragment_id":")" + std::string(below(40), 'f') + R"(","data":[)";
    SCOPED_TRACE(round);
    expect_same(head + body + "]}");
    switch (round % 4) {
      case 0: {  // a spliced-in piece of text
        // The + 1 allows insertion at the very end and keeps the modulus in below() from being
        // zero for an empty body.
        const size_t at = below(body.size() + 1);
        body.insert(at, splices[below(splices.size())]);
        break;
      }
      case 1: {  // characters overwritten
        // The bound is drawn again at each test, so one to three characters change; an empty body
        // must skip the loop, since below(0) would divide by zero.
        for (int k = 0; k < 1 + static_cast<int>(below(3)) && !body.empty(); ++k)
          body[below(body.size())] = kChars[below(sizeof kChars - 1)];
        break;
      }
      case 2: {  // a comma dropped, or a trailing one added
        // The search starts at a random place, so it may find no comma even when earlier ones
        // exist; then one is appended.
        const size_t comma = body.find(',', below(body.size() + 1));
        if (comma != std::string::npos && below(2)) {
          body.erase(comma, 1);
        } else {
          body += ',';
        }
        break;
      }
      default: {  // cut short anywhere
        // No closing bracket follows here; the space added next puts whitespace before the bracket
        // in the final check.
        expect_same(head + body.substr(0, below(body.size() + 1)));
        body += " ";
        break;
      }
    }
    expect_same(head + body + "]}");
  }
}

// Every single element that is not compact, at every place in a block.
TEST_F(ByteScanPaths, IrregularElementAtEveryOffset) {
  const std::vector<std::string> elements = {"256", "300", "999", "1000", "00",  "01", "007", " 1",
                                             "1 ",  "-0",  "1.0", "2e2",  "\"\"", "[]", "",    "0255"};
  Bytes data(120);
  // 37 is odd, so the 120 values are distinct, and their mixed lengths (0, 37, 74, 111, 148) vary
  // where commas fall.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 % 256);
  const std::string head = R"({"type":"ShardData","fragment_id":"f","data":[)";
  for (size_t at = 0; at < data.size(); ++at) {
    for (const auto& element : elements) {
      std::string text;
      for (size_t i = 0; i < data.size(); ++i) {
        if (i) text += ',';
        text += i == at ? element : std::to_string(data[i]);
      }
      SCOPED_TRACE(at);
      SCOPED_TRACE(element);
      expect_same(head + text + "]}");
    }
  }
}

TEST_F(ByteScanPaths, CountsCommasBeforeTheClosingBracket) {
  auto count = [](const std::string& s) {
    return count_commas_before_close(reinterpret_cast<const uint8_t*>(s.data()),
                                     reinterpret_cast<const uint8_t*>(s.data() + s.size()));
  };
  std::string big;
  for (int i = 0; i < 5000; ++i) big += "12,";
  // Past where the per-lane counters are folded, with the bracket anywhere.
  const std::string commas(40000, ',');
  for (const ByteScan scan : {ByteScan::Portable, ByteScan::Avx2, ByteScan::Avx512}) {
    if (!byte_scan_supported(scan)) continue;
    set_byte_scan(scan);
    EXPECT_EQ(count(""), -1);
    EXPECT_EQ(count("1,2,3"), -1);
    EXPECT_EQ(count("]"), 0);
    EXPECT_EQ(count("1,2,3],4,5]"), 2);
    EXPECT_EQ(count(big), -1);
    EXPECT_EQ(count(big + "]" + big + "]"), 5000);
    // 7001 characters are 2333 whole "12," groups (6999) plus "12", hence 2333 commas.
    EXPECT_EQ(count(big.substr(0, 7001) + "]"), 2333);
    // The offsets sit on and beside block edges, such as 8128 = 127 * 64 and 16256 = 254 * 64; the
    // commas after the bracket must not be counted.
    for (const size_t at : {0, 1, 31, 32, 63, 64, 100, 4080, 8127, 8128, 8129, 16255, 16256, 32639, 39999})
      EXPECT_EQ(count(commas.substr(0, at) + "]" + commas), static_cast<long>(at));
    EXPECT_EQ(count(commas), -1);
  }
}

}  // namespace
}  // namespace morvane::core::json
