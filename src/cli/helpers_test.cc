/*
 * Checks the client's shared helpers: address lookup, parsing, text layout, error wrapping and the
 * yes/no question. Pure text and number rules are mostly tables of input and expected result, run
 * in a loop that often prints the failing input. The address and token tests instead build a
 * NodeLayout under a temporary directory, rewrite files there between calls and expect the next
 * call to see the change. The process environment is the state these tests share: the address test
 * changes it through a scope guard, the passphrase test sets and unsets its variable directly.
 */
#include "cli/helpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "cli/test_support.h"
#include "core/testing/temp_env.h"

namespace morvane::cli {
namespace {

// Anything after the last ':' that is not a number from 0 to 65535 gives the default, so 70000 and
// a port with a blank before it both yield 7475. A single leading '+' is accepted, two are not.
// Text with no ':' is parsed whole, which is why a bare "8080" gives 8080.
TEST(ApiPortFromUrl, Table) {
  const std::pair<const char*, uint16_t> cases[] = {
      {"http://127.0.0.1:7475", 7475}, {"http://127.0.0.1:8080/", 8080},
      {"http://127.0.0.1", 7475},      {"http://127.0.0.1:8080/api", 7475},
      {"http://127.0.0.1:70000", 7475}, {"http://127.0.0.1:+9000", 9000},
      {"http://127.0.0.1:++9000", 7475}, {"http://127.0.0.1:", 7475},
      {"http://127.0.0.1:0", 0},        {"http://127.0.0.1:65535///", 65535},
      {"8080", 8080},                   {"", 7475},
      {"http://h:99999999999999999999", 7475}, {"http://h: 80", 7475},
  };
  for (const auto& [url, port] : cases) EXPECT_EQ(api_port_from_url(url), port) << url;
}

// Sets an environment variable for one scope (unset when empty).
class ScopedEnv {
 public:
  // A null `value` unsets the variable, while "" would set it to an empty string. The old value is
  // copied into a string first, because setenv may invalidate the pointer getenv returned.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the string literals passed here
  // do.
  const char* name_;
  std::optional<std::string> old_;
};

// The daemon is looked for where the node's own config makes it listen
// unless the command line or the environment says otherwise.
TEST(NodeAddresses, CommandLineThenEnvironmentThenConfigThenDefault) {
  testing::TempDir root;
  const auto layout = core::env::NodeLayout::under(root.path());
  // Both variables are cleared first, so that values from the shell running the tests cannot
  // override the config file and the defaults checked below.
  ScopedEnv no_api("MORVANE_API", nullptr), no_listen("MORVANE_LISTEN", nullptr);
  EXPECT_EQ(resolve_api_base(std::nullopt, layout), "http://127.0.0.1:7475");
  EXPECT_EQ(resolve_p2p_listen(std::nullopt, layout), "0.0.0.0:7474");
  EXPECT_EQ(resolve_api_listen(std::nullopt, std::nullopt, layout), "127.0.0.1:7475");

  root.write("config/config.conf",
             "[node]\nlisten_host = \"192.0.2.1\"\nlisten_port = 7600\napi_host = \"127.0.0.2\"\n"
             "api_port = 7601\n");
  EXPECT_EQ(resolve_api_base(std::nullopt, layout), "http://127.0.0.2:7601");
  EXPECT_EQ(resolve_api_listen(std::nullopt, std::nullopt, layout), "127.0.0.2:7601");
  EXPECT_EQ(resolve_p2p_listen(std::nullopt, layout), "192.0.2.1:7600");
  {
    ScopedEnv api("MORVANE_API", "127.0.0.1:8000"), listen("MORVANE_LISTEN", "0.0.0.0:8001");
    EXPECT_EQ(resolve_api_base(std::nullopt, layout), "http://127.0.0.1:8000");
    EXPECT_EQ(resolve_api_listen(std::nullopt, std::nullopt, layout), "127.0.0.1:8000");
    EXPECT_EQ(resolve_p2p_listen(std::nullopt, layout), "0.0.0.0:8001");
    // Nested over `api`: guards are destroyed in reverse order, so this one puts port 8000 back
    // before `api` restores the unset state. The later config cases depend on that.
    ScopedEnv url("MORVANE_API", "http://127.0.0.1:8002/");
    EXPECT_EQ(resolve_api_base(std::nullopt, layout), "http://127.0.0.1:8002");
    // The command line wins.
    EXPECT_EQ(resolve_api_base("http://127.0.0.1:9000//", layout), "http://127.0.0.1:9000");
    // The root option beats the environment, which still names port 8002 here; the next line shows
    // the start command's own option beating both.
    EXPECT_EQ(resolve_api_listen(std::nullopt, "http://127.0.0.1:9000", layout), "127.0.0.1:9000");
    EXPECT_EQ(resolve_api_listen("127.0.0.1:9001", "http://127.0.0.1:9000", layout), "127.0.0.1:9001");
    EXPECT_EQ(resolve_p2p_listen("0.0.0.0:9002", layout), "0.0.0.0:9002");
  }
  // A key the file lacks takes its default; an IPv6 host gets its brackets.
  root.write("config/config.conf", "[node]\napi_port = 7700\nlisten_host = \"::\"\n");
  EXPECT_EQ(resolve_api_base(std::nullopt, layout), "http://127.0.0.1:7700");
  EXPECT_EQ(resolve_p2p_listen(std::nullopt, layout), "[::]:7474");
  // A file that does not parse, or a port out of range, names nothing.
  for (const char* text : {"[node\napi_port = 7700\n", "[node]\napi_port = 70000\n",
                           "[node]\napi_port = \"7700\"\n"}) {
    // Each text replaces the previous config. The third one parses, but its port is a quoted
    // string rather than an integer, and that too leads to the default address.
    root.write("config/config.conf", text);
    EXPECT_EQ(resolve_api_base(std::nullopt, layout), "http://127.0.0.1:7475") << text;
  }
}

// Text without a ':' is first tried as a port: "1234" fits and stays as it is, while 2130706433
// exceeds 65535 and is taken for a host. An unbracketed IPv6 address whose last group is all
// digits also stays unchanged, since its ending reads as ":<digits>". Brackets remove that
// ambiguity, so the bracketed form gains the default port.
TEST(NormalizePeerAddr, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.7", "192.0.2.7:7474"},
      {"192.0.2.7:7000", "192.0.2.7:7000"},
      {"192.0.2.7:", "192.0.2.7::7474"},
      {"192.0.2.7:99999", "192.0.2.7:99999"},  // a port out of range, not a host name
      {"192.0.2.7:+99999", "192.0.2.7:+99999"},
      {"2130706433", "2130706433:7474"},  // a number too large for a port is a host
      {"[2001:db8::5]", "[2001:db8::5]:7474"},
      {"2001:db8::5", "2001:db8::5"},
      {"1234", "1234"},
      {"host:+80", "host:+80"},
      {"10.1.1.1:-1", "10.1.1.1:-1"},  // a negative port, not a host "10.1.1.1:-1"
      {"host:-", "host:-:7474"},
      {"", ":7474"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_peer_addr(in), out) << in;
}

// The unit is chosen from the byte count before rounding, so 1048575, one byte short of a
// megabyte, prints as "1024.0 KB". GB is the largest unit and has two decimals where KB and MB
// have one.
TEST(FormatSize, Table) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1280, "1.2 KB"},  // exactly 1.25: ties go to even
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1073741823, "1024.0 MB"},
      {1073741824, "1.00 GB"},
      {5ull << 40, "5120.00 GB"},
      {UINT64_MAX, "17179869184.00 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_size(bytes), text) << bytes;
}

TEST(ApiBase, TrailingSlashesRemoved) {
  EXPECT_EQ(api_base_from("http://127.0.0.1:7475///"), "http://127.0.0.1:7475");
  EXPECT_EQ(api_base_from("http://h/api/"), "http://h/api");
  EXPECT_EQ(api_base_from("///"), "");
}

TEST(TrimWhitespace, UnicodeAndAscii) {
  EXPECT_EQ(trim_whitespace(" \t tok\r\n"), "tok");
  EXPECT_EQ(trim_whitespace("\u00a0\u3000tok en\u2003"), "tok en");
  EXPECT_EQ(trim_whitespace("\xc3\xa9"), "\xc3\xa9");
  EXPECT_EQ(trim_whitespace(" \xff "), "\xff");
  EXPECT_EQ(trim_whitespace("   "), "");
}

class TokenFile : public ::testing::Test {
 protected:
  // Hides the free function of the same name, so the call inside must be qualified with cli:: to
  // reach it.
  std::string read_api_token() { return cli::read_api_token(layout_); }

  // Must stay declared before `layout_`, whose initializer calls dir_.path(); members are
  // initialized in declaration order.
  testing::TempDir dir_;
  core::env::NodeLayout layout_ = core::env::NodeLayout::under(dir_.path());
};

TEST_F(TokenFile, PathFollowsRoot) {
  using core::env::NodeLayout;
  EXPECT_EQ(api_token_path(layout_), dir_.path() / "identity/api_token");
  EXPECT_EQ(api_token_path(NodeLayout::from_root_variable("/srv/node")),
            std::filesystem::path("/srv/node/identity/api_token"));
  EXPECT_EQ(api_token_path(NodeLayout::from_root_variable(nullptr)),
            std::filesystem::path("/var/lib/morvane/identity/api_token"));
}

TEST_F(TokenFile, ReadRules) {
  EXPECT_EQ(read_api_token(), "");  // absent
  dir_.write("identity/api_token", std::string(64, 'a') + "\n");
  EXPECT_EQ(read_api_token(), std::string(64, 'a'));
  dir_.write("identity/api_token", "  a\rb \n");
  EXPECT_EQ(read_api_token(), "a\rb");  // inner bytes are kept; the header check refuses them
  dir_.write("identity/api_token", "tok\xff");
  EXPECT_EQ(read_api_token(), "");  // not UTF-8
  // The file has to go first so that a directory can take its name; the read must then yield an
  // empty token instead of throwing.
  std::filesystem::remove(dir_.path() / "identity/api_token");
  std::filesystem::create_directory(dir_.path() / "identity/api_token");
  EXPECT_EQ(read_api_token(), "");  // a directory
}

TEST(KeyErrors, PlainErrorsWithoutCauses) {
  try {
    make_wrong_passphrase_error([]() -> int { throw core::CryptoError::decryption_failed(); });
    FAIL();
  } catch (const core::Error& e) {
    // A chain of exactly one entry shows that the CryptoError was replaced, not attached as a
    // cause.
    EXPECT_EQ(core::error_chain(e), std::vector<std::string>{i18n::translate("mount_wrong_passphrase")});
  }
  try {
    make_key_derivation_error(
        []() -> int { throw core::CryptoError::argon2("memory cost is too small"); });
    FAIL();
  } catch (const core::Error& e) {
    EXPECT_EQ(core::error_chain(e),
              std::vector<std::string>{
                  "Key derivation failed: Argon2 key derivation failed: memory cost is too small"});
  }
  // When nothing is thrown, the callable's result passes through unchanged.
  EXPECT_EQ(make_wrong_passphrase_error([] { return 7; }), 7);
}

TEST(ContextTexts, Formats) {
  EXPECT_EQ(context_reading("/x"), "Reading /x");
  EXPECT_EQ(context_reading_identity("/i"), "Reading /i \u2014 run 'morvane init' first");
  EXPECT_EQ(context_writing("/w"), "Writing /w");
  EXPECT_EQ(context_restoring_manifest("/b"), "Restoring manifest from /b");
  EXPECT_EQ(context_spawning("/d"), "Failed to spawn /d");
  EXPECT_EQ(context_parsing_path("/p"), "Parsing /p");
  EXPECT_EQ(context_creating_mountpoint("/m"), "Creating mountpoint /m");
  EXPECT_EQ(context_wiping_inbox("/i"), "Wiping inbox dir /i");
  // This text and the two below come from the catalogue, so they are compared with translate() for
  // the same argument rather than with fixed English wording.
  EXPECT_EQ(context_launching_mount("/l"), i18n::translate("mount_launch_err", {"/l"}));
  EXPECT_EQ(context_deleting_chunks("/c"), i18n::translate("init_delete_chunks", {"/c"}));
  EXPECT_EQ(context_deleting_path("/c"), i18n::translate("init_delete_error", {"/c"}));
}

}  // namespace
}  // namespace morvane::cli

namespace morvane::cli {
namespace {

TEST(PassphraseFromEnv, ValidTextOnly) {
  unsetenv("MORVANE_PASSPHRASE");
  EXPECT_FALSE(passphrase_from_env());
  setenv("MORVANE_PASSPHRASE", "", 1);
  // A variable set to "" counts as given and yields an empty passphrase, unlike an unset one.
  // ASSERT stops the test here on failure, before the next line dereferences the optional.
  ASSERT_TRUE(passphrase_from_env());
  EXPECT_TRUE(passphrase_from_env()->empty());
  setenv("MORVANE_PASSPHRASE", "correct horse", 1);
  EXPECT_EQ(passphrase_from_env()->view(), "correct horse");
  setenv("MORVANE_PASSPHRASE", "bad\xff", 1);
  EXPECT_FALSE(passphrase_from_env());
  unsetenv("MORVANE_PASSPHRASE");
}

}  // namespace
}  // namespace morvane::cli

namespace morvane::cli {
namespace {

TEST(TextLayout, PaddingCountsCharacters) {
  // The bullet takes three bytes but counts as one character, so the text is 4 wide and gets two
  // blanks; counted in bytes it would already be 6 wide and get none.
  EXPECT_EQ(pad_right("\u25cf on", 6), "\u25cf on  ");
  EXPECT_EQ(pad_left("ab", 4), "  ab");
  EXPECT_EQ(pad_right("abcdef", 3), "abcdef");  // never cut
  EXPECT_EQ(pad_left("", 0), "");
  EXPECT_EQ(char_count("\u2026\u00e9x"), 3u);
}

TEST(TextLayout, CutsKeepWholeCharacters) {
  EXPECT_EQ(head_bytes("abc", 18), "abc");
  EXPECT_EQ(head_bytes(std::string(64, 'a'), 18), std::string(18, 'a'));
  EXPECT_EQ(head_bytes("aaaaaaaaaaaaaaaaa\u00e9", 18), "aaaaaaaaaaaaaaaaa");  // é starts at byte 17
  EXPECT_EQ(tail_bytes("abc", 37), "abc");
  // The text is 38 bytes, so its last 37 begin at the second byte of the é; the cut moves on to
  // the first z. In the next case 38 of 39 bytes begin exactly at the é, which is kept.
  EXPECT_EQ(tail_bytes("\u00e9" + std::string(36, 'z'), 37), std::string(36, 'z'));
  EXPECT_EQ(tail_bytes("x\u00e9" + std::string(36, 'z'), 38), "\u00e9" + std::string(36, 'z'));
}

// Seconds are dropped by rounding down, also before 1970: -1 falls in 23:59 of the previous day.
// Years above 9999 carry a '+', and negative years keep four digits after the sign.
TEST(FormatUtcMinute, Table) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "1970-01-01 00:00"},
      {1709647620, "2024-03-05 14:07"},
      {1709647679, "2024-03-05 14:07"},
      {-1, "1969-12-31 23:59"},
      {951782400, "2000-02-29 00:00"},
      {253402300799, "9999-12-31 23:59"},
      {253402300800, "+10000-01-01 00:00"},
      {-62135596800, "0001-01-01 00:00"},
      {-62167219200, "0000-01-01 00:00"},
      {-62167219201, "-0001-12-31 23:59"},
      {8210298412799, "+262143-12-31 23:59"},
      {-8334632851200, "-262144-01-01 00:00"},
  };
  for (const auto& [secs, text] : cases) EXPECT_EQ(format_utc_minute(secs), text) << secs;
  // One second past the last accepted instant, then one before the first; the int64 extremes must
  // also give nothing rather than overflow.
  EXPECT_FALSE(format_utc_minute(8210298412800));
  EXPECT_FALSE(format_utc_minute(-8334632851201));
  EXPECT_FALSE(format_utc_minute(INT64_MAX));
  EXPECT_FALSE(format_utc_minute(INT64_MIN));
}

// A trailing '/' or "." is skipped to reach the name before it, but ".." is not resolved: "a/.."
// gives an empty name, not the parent's.
TEST(LastPathComponent, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"/tmp/morvane_a/b.txt", "b.txt"}, {"docs/report.pdf", "report.pdf"}, {"a/b/", "b"},
      {"a//b", "b"}, {"a/.", "a"}, {"/", ""}, {"", ""}, {".", ""}, {"a/..", ""}, {"..", ""},
      {"../x", "x"}, {"file", "file"},
  };
  for (const auto& [path, last] : cases) EXPECT_EQ(last_path_component(path), last) << path;
}

// The word is matched case-sensitively, and a last line without a line end still counts. The 10000
// blanks would trim down to "yes", yet the answer is refused for its length.
TEST(Confirmation, OnlyTheTrimmedConfirmWord) {
  const std::pair<std::string, bool> cases[] = {
      {"yes\n", true},  {"  yes \t\n", true}, {"yes", true},   {"Yes\n", false},
      {"y\n", false},   {"", false},          {"\n", false},   {"yes yes\n", false},
      {std::string(10000, ' ') + "yes\n", false},  // beyond the answer's limit
  };
  for (const auto& [input, accepted] : cases) {
    std::istringstream in(input);
    std::ostringstream out;
    EXPECT_EQ(ask_confirmation(out, in, "Q? "), accepted) << input.substr(0, 20);
    EXPECT_EQ(out.str(), "Q? ");
  }
  // Only one line is read.
  std::istringstream in("no\nyes\n");
  std::ostringstream out;
  EXPECT_FALSE(ask_confirmation(out, in, ""));
  // Succeeds only if the first call left "yes" unread in the shared stream.
  EXPECT_TRUE(ask_confirmation(out, in, ""));
}

}  // namespace
}  // namespace morvane::cli
