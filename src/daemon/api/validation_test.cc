/*
 * Pins down the validation rules by their exact failure texts, mostly through tables that pair an
 * input with the text expected, where an empty text means the input is accepted. A small helper
 * runs each check and turns a thrown failure into its text. Many rows sit on either side of a
 * limit, so a limit moved by one shows up. The last test covers the mappings from lower errors to
 * a status and text.
 */
#include "daemon/api/validation.h"

#include <gtest/gtest.h>

namespace morvane::daemon::api {
namespace {

// Runs f; returns "" when it passes, else the 400 text.
template <class F>
std::string failure_of(F f) {
  // A status other than 400 fails the test but still returns the text, so both mismatches are
  // reported. An exception of another type is not caught here and ends the test through
  // GoogleTest.
  try {
    f();
    return "";
  } catch (const ApiFailure& e) {
    EXPECT_EQ(e.status(), 400);
    return e.text();
  }
}

// The owner's routes take a home network's private and shared addresses;
// what no peer can be reached at from here is refused.
TEST(Validation, PeerAddresses) {
  // Written out again because the constant in validation.cc has internal linkage; a change of
  // wording there has to be repeated here.
  const std::string unusable = "Loopback, link-local, unspecified and multicast addresses are not allowed as peers";
  std::vector<std::pair<std::string, std::string>> cases = {
      {"nas1:80", "Peer port must be >= 1024"},
      {"nas1:1024", ""},
      {"nas1:+8080", ""},
      {"nas1:65535", ""},
      {"nas1:65536", "Invalid port number"},
      {"nas1:", "Invalid port number"},
      {"nas1:+", "Invalid port number"},
      {"nas1:-1", "Invalid port number"},
      {"nas1", "Peer address must be host:port"},
      {"[2001:db8::1]:7474", ""},
      {"[::1]:7474", unusable},
      {"[::]:7474", unusable},
      {"[fe80::1]:7474", unusable},
      {"[febf::1]:7474", unusable},
      {"[ff02::fb]:7474", unusable},
      {"[fd00::1]:7474", ""},
      {"[fc00::1]:7474", ""},
      {"[fec0::1]:7474", ""},
      {"::ffff:127.0.0.1:7474", unusable},
      {"::ffff:169.254.1.1:7474", unusable},
      {"::ffff:224.0.0.251:7474", unusable},
      {"::ffff:10.0.0.1:7474", ""},
      {"::ffff:192.0.2.1:7474", ""},
      {"LocalHost:7474", "Address not allowed as peer"},
      {"metadata.google.internal:7474", "Address not allowed as peer"},
      {"Nas1.Lan:7474", ""},
      {"100.63.255.255:7474", ""},
      {"172.32.0.1:7474", ""},
      {"192.0.2.10:7474", ""},
      {"192.168.1.1:7474", ""},
      {"10.0.0.1:7474", ""},
      {"172.16.0.1:7474", ""},
      {"172.31.255.255:7474", ""},
      {"100.64.0.1:7474", ""},
      {"100.127.255.255:7474", ""},
      {"169.254.0.1:7474", unusable},
      {"169.253.255.255:7474", ""},
      {"0.0.0.0:7474", unusable},
      {"127.1.2.3:7474", unusable},
      {"224.0.0.251:7474", unusable},
      {"239.255.255.250:7474", unusable},
      {"223.255.255.255:7474", ""},
      {"010.1.2.3:7474", ""},
      {"127.nas1:7474", "Loopback addresses are not allowed as peers"},
      {"a_b:7474", "Invalid peer hostname"},
      {":7474", "Invalid peer hostname"},
      {"[]:7474", "Invalid peer hostname"},
      {std::string(253, 'a') + ":7474", ""},
      {std::string(254, 'a') + ":7474", "Invalid peer hostname"},
  };
  for (const auto& [addr, text] : cases) {
    // Prints the input with a failure, since the rows share one EXPECT line.
    SCOPED_TRACE(addr);
    EXPECT_EQ(failure_of([&] { validate_peer_addr(addr); }), text);
  }
}

// A host is judged as the address the resolver turns it into, so this
// machine, the unspecified address and the other refused ranges do not get
// in under another spelling; spellings of usable addresses still do.
TEST(Validation, PeerAddressesAreJudgedAsTheyResolve) {
  const std::string unusable = "Loopback, link-local, unspecified and multicast addresses are not allowed as peers";
  // A single number holds the whole address: 2130706433 is 127 * 2^24 + 1, hence 127.0.0.1.
  // 4294967296 is 2^32, one more than four bytes can hold, so like "08", which is not valid octal,
  // it is not read as a number and passes as a host name.
  const std::pair<std::string, std::string> cases[] = {
      {"2130706433:7474", unusable},           // 127.0.0.1
      {"0x7f000001:7474", unusable},
      {"0X7F000001:7474", unusable},
      {"0177.0.0.1:7474", unusable},
      {"127.1:7474", unusable},
      {"0x7f.1:7474", unusable},
      {"0:7474", unusable},                    // 0.0.0.0
      {"00000:7474", unusable},
      {"0.0.0.1:7474", unusable},              // 0/8 is never another machine
      {"2851995905:7474", unusable},           // 169.254.1.1
      {"0xe00000fb:7474", unusable},           // 224.0.0.251
      {"[::ffff:7f00:1]:7474", unusable},      // IPv4-mapped 127.0.0.1
      {"[::ffff:0:0]:7474", unusable},
      {"[::127.0.0.1]:7474", unusable},        // IPv4-compatible
      {"[0:0:0:0:0:0:0:1]:7474", unusable},
      {"[0::0]:7474", unusable},
      {"[FE80::1]:7474", unusable},
      {"3325256714:7474", ""},                 // 198.51.100.10
      {"0xc0a80101:7474", ""},                 // 192.168.1.1, a home network's
      {"[::ffff:c633:640a]:7474", ""},
      {"08:7474", ""},                         // not a number the resolver reads: a name
      {"4294967296:7474", ""},
  };
  for (const auto& [addr, text] : cases) {
    SCOPED_TRACE(addr);
    EXPECT_EQ(failure_of([&] { validate_peer_addr(addr); }), text);
  }
  EXPECT_FALSE(resolve_numeric_host("nas.lan").has_value());
  EXPECT_FALSE(resolve_numeric_host("").has_value());
  // The explicit length 2 keeps the null byte in the string; built from the literal alone it would
  // be just "1", which is a numeric host.
  EXPECT_FALSE(resolve_numeric_host(std::string("1\0", 2)).has_value());
  // The first part is octal, 0177 = 127, and the last part fills the remaining three bytes, so 1
  // becomes 0.0.1.
  const auto ip = resolve_numeric_host("0177.1");
  // ASSERT rather than EXPECT, because the lines below dereference the optional and must not run
  // when it is empty.
  ASSERT_TRUE(ip.has_value());
  EXPECT_FALSE(ip->v6);
  EXPECT_EQ((std::array<uint8_t, 4>{ip->bytes[0], ip->bytes[1], ip->bytes[2], ip->bytes[3]}),
            (std::array<uint8_t, 4>{127, 0, 0, 1}));
}

TEST(Validation, LocalPathsAndFragmentIds) {
  const std::string prefix = "local_path must be a morvane temp file under /tmp/";
  const std::string illegal = "local_path contains illegal characters";
  // A bare prefix is accepted, as nothing is required after it. The prefix is compared with case,
  // and it is tested before the illegal characters. The length 16 counts 14 bytes of path, the
  // null and the "y", so the null is part of the input.
  std::vector<std::pair<std::string, std::string>> paths = {
      {"/tmp/morvane_", ""},         {"/tmp/morvane_abc", ""},
      {"/tmp/morvane_a..b", illegal}, {"/tmp/morvane_x/../y", illegal},
      {std::string("/tmp/morvane_x\0y", 16), illegal},
      {"/tmp/Morvane_x", prefix},    {"/var/tmp/morvane_x", prefix},
      {"/tmp/morvane", prefix},      {"", prefix},
  };
  for (const auto& [p, text] : paths) {
    SCOPED_TRACE(p);
    EXPECT_EQ(failure_of([&] { validate_local_path(p); }), text);
  }
  // 200 and 201 letters bracket the length limit, and "g" is the first letter past the hexadecimal
  // digits. "../x" shows that dots and slashes are refused by the same character rule.
  std::vector<std::pair<std::string, std::string>> ids = {
      {std::string(200, 'a'), ""},
      {"ABCdef0123_9", ""},
      {std::string(201, 'a'), "Invalid fragment_id length"},
      {"", "Invalid fragment_id length"},
      {"abc-1", "fragment_id contains illegal characters"},
      {"abg", "fragment_id contains illegal characters"},
      {"../x", "fragment_id contains illegal characters"},
  };
  for (const auto& [id, text] : ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(failure_of([&] { validate_fragment_id(id); }), text);
  }
}

TEST(Validation, VirtualPaths) {
  // Only leading slashes are stripped; the inner and trailing ones in the third case below come
  // back unchanged.
  EXPECT_EQ(sanitize_virtual_path("///docs/a.txt"), "docs/a.txt");
  EXPECT_EQ(sanitize_virtual_path("docs/.../a"), "docs/.../a");
  EXPECT_EQ(sanitize_virtual_path("docs//a/"), "docs//a/");
  EXPECT_EQ(sanitize_virtual_path("/" + std::string(4096, 'a')), std::string(4096, 'a'));
  // Multi-byte characters count in bytes: 2048 x "é" is 4096 bytes.
  std::string e2048;
  // Each "é" is the two bytes C3 A9. Appending one more letter to this text, as a row below does,
  // makes 4097 bytes and crosses the limit.
  for (int i = 0; i < 2048; ++i) e2048 += "\xc3\xa9";
  EXPECT_EQ(sanitize_virtual_path(e2048), e2048);

  // Each row breaks a single rule, so its text does not depend on the order of the checks. The
  // bytes C2 85 encode U+0085, a C1 control; neither byte would be refused by itself.
  std::vector<std::pair<std::string, std::string>> bad = {
      {"///", "Empty virtual path"},
      {"", "Empty virtual path"},
      {std::string(4097, 'a'), "Virtual path too long"},
      {e2048 + "a", "Virtual path too long"},
      {"docs/./a", "Path traversal detected"},
      {"../a", "Path traversal detected"},
      {"a/..", "Path traversal detected"},
      {std::string("a\0b", 3), "Path contains null byte"},
      {"a\tb", "Path contains control characters"},
      {"a\x7f", "Path contains control characters"},
      {"a\xc2\x85", "Path contains control characters"},
  };
  for (const auto& [p, text] : bad) {
    SCOPED_TRACE(p);
    EXPECT_EQ(failure_of([&] { sanitize_virtual_path(p); }), text);
  }
  EXPECT_EQ(sanitize_virtual_path("a\xc2\xa0"), "a\xc2\xa0");  // U+00A0 is not a control
}

// Gives n characters in 2n bytes, which lets a test tell a byte limit from a character limit.
std::string repeat_e(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "\xc3\xa9";
  return out;
}

// Names a new entry may take: every component one the mount can look up.
TEST(Validation, NewNames) {
  // The 255 and 256 byte names appear alone and as the first, middle or last component, so the
  // limit is shown to apply to each component and not to the whole path. "a/b//" breaks two rules
  // and is reported for the trailing slash, which is tested first.
  const std::pair<std::string, std::string> cases[] = {
      {"n//z", "Path contains an empty component"},
      {"a/b//", "Path ends with a slash"},
      {"n/t/", "Path ends with a slash"},
      {"docs/.../a", ""},
      {"a", ""},
      // A component is a file name: no longer than a file system takes.
      {std::string(255, 'n'), ""},
      {"d/" + std::string(255, 'n') + "/e", ""},
      {std::string(256, 'n'), "Path component longer than 255 bytes"},
      {"d/" + std::string(256, 'n'), "Path component longer than 255 bytes"},
      {std::string(256, 'n') + "/e", "Path component longer than 255 bytes"},
      {repeat_e(127) + "x", ""},                                    // 255 bytes, 128 characters
      {repeat_e(128), "Path component longer than 255 bytes"},     // 256 bytes, 128 characters
  };
  for (const auto& [p, text] : cases) {
    SCOPED_TRACE(p);
    // Runs both steps in the order a new name needs them. These inputs pass the first step, so a
    // failure text comes from the second.
    EXPECT_EQ(failure_of([&] { validate_new_name(sanitize_virtual_path(p)); }), text);
  }
  // Reads and removals still take such a name, so an entry stored under one
  // earlier can be cleaned up.
  EXPECT_EQ(sanitize_virtual_path(std::string(300, 'n')), std::string(300, 'n'));
}

TEST(Validation, ErrorMappings) {
  // One error goes through several mappings, showing that the status comes from the mapping chosen
  // and the text from the exception.
  std::runtime_error db("SQLite error: locked");
  EXPECT_EQ(manifest_error_to_not_found(db).status(), 404);
  EXPECT_STREQ(manifest_error_to_not_found(db).text(), "SQLite error: locked");
  EXPECT_EQ(manifest_error_to_internal(db).status(), 500);
  EXPECT_EQ(quota_error_to_internal(db).status(), 500);
  EXPECT_EQ(text_to_internal("x").status(), 500);
  try {
    try {
      throw std::runtime_error("inner");
    } catch (...) {
      // Throws the outer error with "inner" attached as its cause. Its what() gives only "Upload
      // failed", so the cause must not show up in the mapped text.
      std::throw_with_nested(std::runtime_error("Upload failed"));
    }
  } catch (const std::exception& e) {
    EXPECT_STREQ(pipeline_error_to_internal(e).text(), "Upload failed");
  }
}

}  // namespace
}  // namespace morvane::daemon::api
