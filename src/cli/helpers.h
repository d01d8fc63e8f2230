// Small helpers that several client commands share.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <utility>
#include <string>
#include <string_view>

#include "cli/command_tree.h"
#include "cli/http_client.h"
#include "cli/i18n/i18n.h"
#include "core/api/json_record.h"
#include "core/crypto/crypto.h"
#include "core/env/layout.h"
#include "core/error.h"
#include "core/keys/passphrase_prompt.h"
#include "core/text_file.h"

namespace morvane::cli {

inline constexpr uint16_t kDefaultApiPort = 7475;
inline constexpr std::string_view kDefaultPeerPort = "7474";

// $MORVANE_ROOT/identity/api_token, else /var/lib/morvane/identity/api_token.
std::filesystem::path api_token_path(const core::env::NodeLayout& layout);

// The token file's text, trimmed; empty when absent, unreadable or not UTF-8.
std::string read_api_token(const core::env::NodeLayout& layout);

// The API base: the --api value with every trailing '/' removed.
std::string api_base_from(std::string_view api);

// The node's addresses. Each is taken from the first of: the command line,
// the environment (MORVANE_API, MORVANE_LISTEN; empty counts as unset), the
// node's config.conf ([node] api_host/api_port, listen_host/listen_port) and
// the built-in default, so the client reaches the daemon where `start` made
// it listen.
inline constexpr std::string_view kDefaultApiListen = "127.0.0.1:7475";
inline constexpr std::string_view kDefaultP2pListen = "0.0.0.0:7474";
// "host:port" of config.conf's [node] keys (a key it lacks takes its
// default); nothing when the file cannot be read or names neither key.
std::optional<std::string> configured_address(const core::env::NodeLayout& layout,
                                              std::string_view host_key, std::string_view port_key,
                                              std::string_view default_addr);
// The API base of every command: `api_option` (the root --api when given).
std::string resolve_api_base(const std::optional<std::string>& api_option,
                             const core::env::NodeLayout& layout);
// The address `start` has the daemon's API listen on: `start_api` when given,
// else the host and port of resolve_api_base(`root_api`).
std::string resolve_api_listen(const std::optional<std::string>& start_api,
                               const std::optional<std::string>& root_api,
                               const core::env::NodeLayout& layout);
// The peer address `start` has the daemon listen on.
std::string resolve_p2p_listen(const std::optional<std::string>& p2p,
                               const core::env::NodeLayout& layout);
// "host:port" split into its host (IPv6 brackets removed) and port; nothing
// when either is missing or the port is not one.
std::optional<std::pair<std::string, uint16_t>> split_host_port(std::string_view addr);
// "host:port" of an API base ("http://[::1]:8000/" gives "[::1]:8000").
std::string host_port_of(std::string_view api_base);

// A passphrase about to guard the node's key: an empty one is refused with
// passwd_empty_error; one under 8 characters is let through with a warning
// on `out`.
void check_new_passphrase(std::string_view passphrase, std::ostream& out);
// The port after the URL's last ':' (trailing '/' removed), else 7475.
uint16_t api_port_from_url(std::string_view url);
// Appends ":7474" unless the address already ends in ":<digits>" (a port,
// or a number too large for one, which is refused where it is used).
std::string normalize_peer_addr(std::string_view addr);
// "1023 B", "1.5 KB", "1.0 MB", "1.00 GB" (multiples of 1024).
std::string format_size(uint64_t bytes);

// Text trimmed of white space; a bounded whole-file read (core/text_file.h).
using core::read_file_limited;
using core::trim_whitespace;

// The error that follows a failed unwrap of the data key: a plain error with
// the translated wrong-passphrase text, the unwrap failure itself dropped.
template <class F>
auto make_wrong_passphrase_error(F&& unwrap) -> decltype(unwrap()) {
  try {
    return std::forward<F>(unwrap)();
  } catch (const core::CryptoError&) {
    throw core::Error(i18n::translate("mount_wrong_passphrase"));
  }
}

// The error that follows a failed key derivation:
// "Key derivation failed: {}" with the failure's message, no cause.
template <class F>
auto make_key_derivation_error(F&& derive) -> decltype(derive()) {
  try {
    return std::forward<F>(derive)();
  } catch (const core::CryptoError& e) {
    throw core::Error(fmt::format("Key derivation failed: {}", e.what()));
  }
}

// GET {api_base}/status with "Authorization: Bearer {token}" (sent even for
// an empty token). `client` is null when building it failed. Returns the
// status, or nothing when no response came.
std::optional<long> send_status_probe(HttpClient* client, std::string_view api_base,
                                      std::string_view token);
// 2 when the probe failed, 1 for a 2xx status, 0 for any other.
int is_success_status(const std::optional<long>& probe);

// Fails with the translated "API error: {}" text unless the status is 2xx.
void require_success(const HttpResponse& response);

// Within a catch block of HttpNoAnswer: throws the daemon_not_responding
// text (which says how to start the daemon) over `context` over the error.
[[noreturn]] void throw_daemon_not_responding(std::string_view context);

// Runs a request; a request that cannot complete fails with `context` over
// the HTTP client's error, under the daemon_not_responding text when no
// answer came at all. Any status is returned.
template <class F>
HttpResponse send_request(std::string_view context, F&& send) {
  try {
    return std::forward<F>(send)();
  } catch (const HttpNoAnswer&) {
    throw_daemon_not_responding(context);
  } catch (...) {
    core::throw_context(std::string(context));
  }
}

// Decodes a JSON answer into T; a body that is not T fails with `context`
// over the decoding error.
template <class T>
T parse_reply(std::string_view context, const HttpResponse& response) {
  return core::with_context(context, [&] { return core::api::parse_json_value<T>(response.body); });
}

// Runs a request; a request that cannot complete fails with `context` over
// the HTTP client's error, and a non-2xx status with the api_error text.
template <class F>
HttpResponse call_daemon(std::string_view context, F&& send) {
  HttpResponse response = send_request(context, std::forward<F>(send));
  require_success(response);
  return response;
}

// What the store holds at a path: a file, a folder (a folder entry, or only
// files below the path), or nothing.
enum class StoredKind { File, Folder, Missing };
// Asks GET /files/attr, then GET /files?dir= when no entry has the path. A
// request that cannot complete fails with `context` over the HTTP client's
// error, a refused one with the api_error text.
StoredKind stored_kind(HttpClient& api, const std::string& api_base, const std::string& path,
                       std::string_view context);

// Values the dispatcher hands to init and recover.
// The identity source: --identity when given, else the positional
// (`identity_backup` of init, `input` of recover).
std::optional<std::string> identity_source(const CommandLine& cl);
// --peer passed through normalize_peer_addr, when given.
std::optional<std::string> peer_argument(const CommandLine& cl);
// MORVANE_PASSPHRASE when it is set to valid UTF-8 text (unattended init).
std::optional<core::SecretString> passphrase_from_env();

// Text layout for tables. Widths count characters (code points), not bytes.
size_t char_count(std::string_view text);
// `piece` written `n` times (rules of box-drawing characters).
std::string repeat_text(std::string_view piece, size_t n);
// The text followed by blanks (pad_right) or preceded by them (pad_left) up to
// `width` characters; a text that long or longer is returned whole.
std::string pad_right(std::string_view text, size_t width);
std::string pad_left(std::string_view text, size_t width);
// At most the first `max_bytes` bytes, cut back to a character boundary.
std::string_view head_bytes(std::string_view text, size_t max_bytes);
// At most the last `max_bytes` bytes, starting at the next character boundary.
std::string_view tail_bytes(std::string_view text, size_t max_bytes);

// "2024-03-05 14:07": the instant in UTC to the minute; nothing when the
// instant lies outside the calendar (years -262144 to 262143).
std::optional<std::string> format_utc_minute(int64_t unix_seconds);

// A span of time in its largest whole unit, from the catalogue ("45 s",
// "12 min", "3 h", "5 d"); a negative span reads as 0 s.
std::string format_age(int64_t seconds);

// Reads one line (without its end) of at most `max_bytes`; the rest of a
// longer line is read and dropped, and `*truncated` (when given) says so.
// Nothing at end of input. Throws std::system_error when the stream fails
// for another reason.
std::optional<std::string> read_line_limited(std::istream& in, size_t max_bytes,
                                             bool* truncated = nullptr);

// Prints the prompt without a line end, flushes and reads one answer: true
// when it equals the translated confirm word once trimmed. End of input and
// an over-long answer are "no". A failed flush throws the system's error; a failed read too, wrapped
// with `read_context` when one is given.
bool ask_confirmation(std::ostream& out, std::istream& in, std::string_view prompt,
                      std::optional<std::string_view> read_context = std::nullopt);

// A declined confirmation: nothing was done, which the exit code (1) tells a
// script, while the owner reads only "Cancelled.", no error report.
struct CommandCancelled : std::exception {
  const char* what() const noexcept override { return "Cancelled."; }
};
// Prints the translated `cancelled` line and throws CommandCancelled.
[[noreturn]] void cancel_command(std::ostream& out);

// Context texts wrapped around failed file and process operations.
std::string context_reading(std::string_view value);
std::string context_reading_identity(std::string_view value);
// An unreadable identity.conf: most often MORVANE_ROOT does not name the
// node, and a new `init` would make a second node, so it names MORVANE_ROOT.
std::string context_no_identity(std::string_view value);
std::string context_writing(std::string_view value);
std::string context_restoring_manifest(std::string_view value);
std::string context_spawning(std::string_view value);
std::string context_launching_mount(std::string_view value);
std::string context_parsing_path(std::string_view value);
std::string context_creating_mountpoint(std::string_view value);
std::string context_wiping_inbox(std::string_view value);
std::string context_deleting_chunks(std::string_view value);
std::string context_deleting_path(std::string_view value);
// "Copying {} to {}": a local copy of a transfer file.
std::string context_copying(std::string_view from, std::string_view to);

// The last component of a path ("b.txt" of "a/b.txt/", "." components
// skipped); empty for "/", "", "." and a path ending in "..".
std::string last_path_component(std::string_view path);

// A daemon's plain-text error body as shown in a message: at most 4 KiB of it.
std::string shown_body(std::string_view body);
// "400 Bad Request: {the daemon's reason}", or the status alone when the
// answer gave no reason.
std::string status_with_reason(const HttpResponse& response);

}  // namespace morvane::cli
