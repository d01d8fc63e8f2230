/*
 * Shared groundwork of the commands: it resolves addresses, formats and measures text, reads
 * answers from the user, and words what is asked of the daemon and what failed. Addresses are
 * looked up in a fixed order, from the option through the environment and the node's config to a
 * built-in default. Text helpers count or cut by UTF-8 characters, so that columns line up and
 * shortened text stays readable. The functions keep no state of their own between calls.
 */
#include "cli/helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <istream>
#include <ostream>
#include <system_error>

#include <toml++/toml.h>

#include "core/api/query.h"
#include "core/api/records.h"
#include "core/bytes.h"
#include "core/text_file.h"
#include "core/paths.h"

namespace morvane::cli {
namespace {

// A port written with digits only, at most one leading '+', 0 to 65535.
std::optional<uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Checked after every digit, so value never exceeds 655359 and a long run of digits cannot
    // overflow.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

// Without a colon the whole text comes back; normalize_peer_addr compares sizes to tell that case.
std::string_view after_last_colon(std::string_view text) {
  const auto colon = text.rfind(':');
  return colon == std::string_view::npos ? text : text.substr(colon + 1);
}

}  // namespace

std::filesystem::path api_token_path(const core::env::NodeLayout& layout) {
  return layout.api_token_path();
}

std::string read_api_token(const core::env::NodeLayout& layout) {
  return core::read_api_token(layout);
}

std::string api_base_from(std::string_view api) {
  while (!api.empty() && api.back() == '/') api.remove_suffix(1);
  return std::string(api);
}

namespace {

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to nothing counts as unset, so the lookup goes on to the config.
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// An IPv6 literal goes in brackets before its port.
std::string join_host_port(std::string_view host, uint64_t port) {
  // front() is reached only once a colon has been found, so the host is not empty there.
  if (host.find(':') != std::string_view::npos && host.front() != '[')
    return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace

std::optional<std::string> configured_address(const core::env::NodeLayout& layout,
                                              std::string_view host_key, std::string_view port_key,
                                              std::string_view default_addr) {
  toml::table config;
  try {
    const std::string text = core::read_file_limited(layout.config_path(), 1024 * 1024);
    if (!core::is_valid_utf8(text)) return std::nullopt;
    config = toml::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;  // no readable config: the caller's default
  }
  // value_exact does not convert, so a port written as a quoted string is ignored, as is a missing
  // [node] table.
  const auto host = config["node"][host_key].value_exact<std::string>();
  const auto port = config["node"][port_key].value_exact<int64_t>();
  const bool port_ok = port && *port >= 0 && *port <= 65535;
  if (!(host && !host->empty()) && !port_ok) return std::nullopt;
  const size_t colon = default_addr.rfind(':');
  const std::string_view default_host = default_addr.substr(0, colon);
  const uint64_t default_port = parse_port(default_addr.substr(colon + 1)).value_or(0);
  return join_host_port(host && !host->empty() ? std::string_view(*host) : default_host,
                        port_ok ? static_cast<uint64_t>(*port) : default_port);
}

// The first source that has a value wins: the option, MORVANE_API, the config, then the default.
// The result never ends in a slash, so callers can append paths such as "/status" directly.
std::string resolve_api_base(const std::optional<std::string>& api_option,
                             const core::env::NodeLayout& layout) {
  if (api_option) return api_base_from(*api_option);
  std::string api = env_value("MORVANE_API").value_or("");
  if (api.empty())
    api = configured_address(layout, "api_host", "api_port", kDefaultApiListen)
              .value_or(std::string(kDefaultApiListen));
  // The environment and config name an address ("127.0.0.1:7475"), --api a URL.
  if (api.find("://") == std::string::npos) api = "http://" + api;
  return api_base_from(api);
}

std::string host_port_of(std::string_view base) {
  if (const size_t scheme = base.find("://"); scheme != std::string_view::npos)
    base.remove_prefix(scheme + 3);
  return std::string(base.substr(0, base.find('/')));
}

// The start command's own option is taken as it stands; otherwise the daemon listens where the
// other commands would call it.
std::string resolve_api_listen(const std::optional<std::string>& start_api,
                               const std::optional<std::string>& root_api,
                               const core::env::NodeLayout& layout) {
  if (start_api) return *start_api;
  return host_port_of(resolve_api_base(root_api, layout));
}

std::string resolve_p2p_listen(const std::optional<std::string>& p2p,
                               const core::env::NodeLayout& layout) {
  if (p2p) return *p2p;
  if (auto from_env = env_value("MORVANE_LISTEN")) return *from_env;
  return configured_address(layout, "listen_host", "listen_port", kDefaultP2pListen)
      .value_or(std::string(kDefaultP2pListen));
}

// Splits at the last colon, since an IPv6 host has colons of its own, and takes the brackets off:
// "[::1]:7475" gives "::1" and 7475. An empty host or an invalid port gives nothing.
std::optional<std::pair<std::string, uint16_t>> split_host_port(std::string_view addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const auto port = parse_port(addr.substr(colon + 1));
  if (host.empty() || !port) return std::nullopt;
  return std::pair{std::string(host), *port};
}

void check_new_passphrase(std::string_view passphrase, std::ostream& out) {
  if (passphrase.empty()) throw core::Error(i18n::translate("passwd_empty_error"));
  // Only an empty passphrase is refused; a short one just draws a warning. The length is in
  // characters, so four two-byte letters count as 4, not 8.
  if (char_count(passphrase) < 8)
    out << i18n::translate("passphrase_short_warning") << '\n' << std::flush;
}

uint16_t api_port_from_url(std::string_view url) {
  std::string_view tail = after_last_colon(url);
  while (!tail.empty() && tail.back() == '/') tail.remove_suffix(1);
  return parse_port(tail).value_or(kDefaultApiPort);
}

std::string normalize_peer_addr(std::string_view addr) {
  std::string_view tail = after_last_colon(addr);
  if (parse_port(tail)) return std::string(addr);
  // Digits after a colon are the port the owner typed, also when out of
  // range or signed: a default port appended would turn "host:99999" or
  // "host:-1" into a host name that cannot resolve.
  const bool after_colon = tail.size() != addr.size();
  if (tail.starts_with('+') || tail.starts_with('-')) tail.remove_prefix(1);
  const bool digits = !tail.empty() && tail.find_first_not_of("0123456789") == std::string_view::npos;
  if (after_colon && digits) return std::string(addr);
  return fmt::format("{}:{}", addr, kDefaultPeerPort);
}

// Units are powers of 1024, chosen from the exact byte count: 1536 gives "1.5 KB" and 5368709120
// gives "5.00 GB".
std::string format_size(uint64_t bytes) {
  const double b = static_cast<double>(bytes);
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (bytes < (uint64_t{1} << 20)) return fmt::format("{:.1f} KB", b / 1024.0);
  if (bytes < (uint64_t{1} << 30)) return fmt::format("{:.1f} MB", b / 1048576.0);
  return fmt::format("{:.2f} GB", b / 1073741824.0);
}

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" counts
// once.
size_t char_count(std::string_view text) {
  size_t n = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::string repeat_text(std::string_view piece, size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The width is in characters, not bytes: "Zoë" takes four bytes but still gets two spaces at width
// 5. Longer text is returned whole, never cut.
std::string pad_right(std::string_view text, size_t width) {
  const size_t n = char_count(text);
  std::string out(text);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string pad_left(std::string_view text, size_t width) {
  const size_t n = char_count(text);
  std::string out = n < width ? std::string(width - n, ' ') : std::string();
  out.append(text);
  return out;
}

namespace {
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

// Moves the cut back while it would fall inside a character: "aé" is three bytes, and a limit of 2
// gives "a". The result can therefore be up to a few bytes shorter than the limit.
std::string_view head_bytes(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t end = max_bytes;
  while (end > 0 && is_continuation(text[end])) --end;
  return text.substr(0, end);
}

// The counterpart for the end of a text moves the start forward: "éa" with a limit of 2 gives "a".
std::string_view tail_bytes(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t begin = text.size() - max_bytes;
  while (begin < text.size() && is_continuation(text[begin])) ++begin;
  return text.substr(begin);
}

// Negative ages, as from a clock that runs behind, count as 0. Units are cut off, not rounded:
// 3599 seconds is 59 minutes.
std::string format_age(int64_t seconds) {
  const int64_t s = std::max<int64_t>(0, seconds);
  if (s < 60) return i18n::translate("age_seconds", {std::to_string(s)});
  if (s < 3600) return i18n::translate("age_minutes", {std::to_string(s / 60)});
  if (s < 86400) return i18n::translate("age_hours", {std::to_string(s / 3600)});
  return i18n::translate("age_days", {std::to_string(s / 86400)});
}

std::optional<std::string> format_utc_minute(int64_t secs) {
  // Days since the epoch and the civil date (proleptic Gregorian calendar).
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  // Division truncates toward zero, so times before 1970 need a borrowed day: -1 becomes day -1
  // with 86399 seconds left, shown as 1969-12-31 23:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Counts days from 0000-03-01. With years starting in March the leap day comes last, so it
  // shifts no other month. 2000-02-29 is day 11016 since 1970, hence z = 730484.
  const int64_t z = days + 719468;
  // The calendar repeats every 146097 days, which is 400 years. The correction for negative z
  // makes the division round down, so that doe stays within 0 to 146096. In the example era is 4
  // and doe is 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365, giving a year of 0 to 399 within the era; here
  // it is 399, and doy is then 365.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and each five-month stretch from there has 153 days. Day 365
  // gives mp 11 and day 29.
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began in March, so they belong to the next calendar
  // year: 399 + 1600 + 1 = 2000.
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  if (year < -262144 || year > 262143) return std::nullopt;
  // Years outside 0-9999 carry their sign, as ISO 8601 writes them.
  const std::string year_text = year >= 0 && year <= 9999 ? fmt::format("{:04}", year)
                                                          : fmt::format("{:+05}", year);
  return fmt::format("{}-{:02}-{:02} {:02}:{:02}", year_text, month, day, rem / 3600,
                     rem % 3600 / 60);
}

// Reads up to the newline, which is consumed but not returned. What exceeds max_bytes is dropped
// yet still read, so the next call starts on a fresh line: "abcd" with a limit of 3 gives "abc"
// and sets truncated. Nothing is returned only when the input ends before a single byte; an empty
// line gives an empty string.
std::optional<std::string> read_line_limited(std::istream& in, size_t max_bytes,
                                             bool* truncated) {
  std::string line;
  bool any = false;
  if (truncated != nullptr) *truncated = false;
  for (;;) {
    const int c = in.get();
    if (c == std::char_traits<char>::eof()) break;
    any = true;
    if (c == '\n') break;
    if (line.size() < max_bytes) {
      line.push_back(static_cast<char>(c));
    } else if (truncated != nullptr) {
      *truncated = true;
    }
  }
  // A read error is thrown, so that it is not taken for the end of input or a complete line.
  if (in.bad()) throw std::system_error(errno ? errno : EIO, std::generic_category());
  if (!any) return std::nullopt;
  return line;
}

bool ask_confirmation(std::ostream& out, std::istream& in, std::string_view prompt,
                      std::optional<std::string_view> read_context) {
  // An answer longer than this is not the confirm word in any language.
  constexpr size_t kMaxAnswer = 4096;
  out << prompt;
  out.flush();
  // Without a prompt the user has seen, no answer may be read as consent.
  if (!out) throw std::system_error(errno ? errno : EIO, std::generic_category());
  bool too_long = false;
  auto read = [&] { return read_line_limited(in, kMaxAnswer, &too_long); };
  const auto answer = read_context ? core::with_context(*read_context, read) : read();
  // Only the exact confirm word, spaces around it aside, is a yes. End of input, an overlong
  // answer and another word all count as no.
  return answer && !too_long && trim_whitespace(*answer) == i18n::translate("confirm_word");
}

void cancel_command(std::ostream& out) {
  out << i18n::translate("cancelled") << '\n' << std::flush;
  throw CommandCancelled();
}

// Any answer, a refusal such as 401 included, yields its status; only a missing client or a failed
// request yields nothing.
std::optional<long> send_status_probe(HttpClient* client, std::string_view api_base,
                                      std::string_view token) {
  if (client == nullptr) return std::nullopt;
  try {
    return client->get(std::string(api_base) + "/status",
                       {{"Authorization", "Bearer " + std::string(token)}})
        .status;
  } catch (const std::exception&) {
    return std::nullopt;  // No answer: the caller treats the daemon as not running.
  }
}

// Three outcomes: 2 for no answer, 1 for a 2xx status, 0 for another status. Since 2 is also true
// as a condition, callers must compare the value.
int is_success_status(const std::optional<long>& probe) {
  if (!probe) return 2;
  return *probe >= 200 && *probe <= 299 ? 1 : 0;
}

void throw_daemon_not_responding(std::string_view context) {
  const std::string lead = i18n::translate("daemon_not_responding");
  if (context == lead) core::throw_context(lead);
  // The context is thrown and caught at once so that the lead goes out while it is being handled.
  // When both texts are equal, the check above keeps the sentence from being thrown twice.
  try {
    core::throw_context(std::string(context));
  } catch (...) {
    core::throw_context(lead);
  }
}

void require_success(const HttpResponse& response) {
  if (!response.ok()) throw core::Error(i18n::translate("api_error", {status_text(response.status)}));
}

// Asks for the path's own entry first and lists below it only on a 404. Other failures throw, so
// Missing means that the daemon answered and knew neither an entry nor anything underneath.
StoredKind stored_kind(HttpClient& api, const std::string& api_base, const std::string& path,
                       std::string_view context) {
  const HttpResponse attr = send_request(context, [&] {
    return api.get(api_base + "/files/attr?" + core::api::build_query({{"path", path}}));
  });
  // A path the daemon cannot take says why, rather than a bare status.
  if (attr.status == 400) {
    std::string reason(trim_whitespace(shown_body(attr.body)));
    if (reason.empty()) reason = status_text(attr.status);
    throw core::Error(i18n::translate("file_bad_path", {path, reason}));
  }
  if (attr.status != 404) {
    require_success(attr);
    return parse_reply<core::api::FileEntry>(context, attr).is_dir ? StoredKind::Folder
                                                                    : StoredKind::File;
  }
  // A folder that has no entry of its own shows only through what lies below it.
  const HttpResponse below = call_daemon(context, [&] {
    return api.get(api_base + "/files?" + core::api::build_query({{"dir", path}}));
  });
  const auto entries = parse_reply<std::vector<core::api::FileEntry>>(context, below);
  return entries.empty() ? StoredKind::Missing : StoredKind::Folder;
}

// An identity given on the command line wins; otherwise init and the other commands each use their
// own source.
std::optional<std::string> identity_source(const CommandLine& cl) {
  if (auto s = cl.value("identity_string")) return s;
  return cl.is("init") ? init_identity_backup(cl) : recover_input(cl);
}

std::optional<std::string> peer_argument(const CommandLine& cl) {
  if (auto peer = cl.value("peer")) return normalize_peer_addr(*peer);
  return std::nullopt;
}

std::optional<core::SecretString> passphrase_from_env() {
  const char* v = std::getenv("MORVANE_PASSPHRASE");
  // Unlike in env_value, a variable set to empty text is passed on as a passphrase; only an unset
  // or non-UTF-8 one gives nothing.
  if (v == nullptr || !core::is_valid_utf8(v)) return std::nullopt;
  return core::SecretString(v);
}

std::string context_reading(std::string_view v) { return fmt::format("Reading {}", v); }
std::string context_reading_identity(std::string_view v) {
  return fmt::format("Reading {} \u2014 run 'morvane init' first", v);
}
std::string context_no_identity(std::string_view v) {
  return i18n::translate("identity_not_found", {std::string(v)});
}
std::string context_writing(std::string_view v) { return fmt::format("Writing {}", v); }
std::string context_restoring_manifest(std::string_view v) {
  return fmt::format("Restoring manifest from {}", v);
}
std::string context_spawning(std::string_view v) { return fmt::format("Failed to spawn {}", v); }
std::string context_launching_mount(std::string_view v) {
  return i18n::translate("mount_launch_err", {std::string(v)});
}
std::string context_parsing_path(std::string_view v) { return fmt::format("Parsing {}", v); }
std::string context_creating_mountpoint(std::string_view v) {
  return fmt::format("Creating mountpoint {}", v);
}
std::string context_wiping_inbox(std::string_view v) {
  return fmt::format("Wiping inbox dir {}", v);
}
std::string context_deleting_chunks(std::string_view v) {
  return i18n::translate("init_delete_chunks", {std::string(v)});
}
std::string context_deleting_path(std::string_view v) {
  return i18n::translate("init_delete_error", {std::string(v)});
}

std::string context_copying(std::string_view from, std::string_view to) {
  return fmt::format("Copying {} to {}", from, to);
}

// Skips empty and "." parts, so "a/b/./" gives "b". A path that ends in ".." or has no named part,
// such as "/", gives an empty string.
std::string last_path_component(std::string_view path) {
  std::string_view last;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(pos, slash - pos);
    if (!part.empty() && part != ".") last = part;
    pos = slash + 1;
  }
  return last == ".." ? std::string() : std::string(last);
}

std::string shown_body(std::string_view body) {
  constexpr size_t kMaxShown = 4096;
  if (body.size() <= kMaxShown) return std::string(body);
  // The limit is in bytes, but the cut falls between characters; the ellipsis comes on top of it.
  return std::string(head_bytes(body, kMaxShown)) + "…";
}

// A body of nothing but whitespace counts as no reason, which avoids a dangling ": " after the
// status.
std::string status_with_reason(const HttpResponse& response) {
  const std::string reason(trim_whitespace(response.body));
  if (reason.empty()) return status_text(response.status);
  return status_text(response.status) + ": " + shown_body(reason);
}

}  // namespace morvane::cli
