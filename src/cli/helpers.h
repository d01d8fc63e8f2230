// Small helpers that several client commands share.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/command_tree.h"
#include "cli/http_client.h"
#include "cli/i18n/i18n.h"
#include "core/crypto.h"
#include "core/error.h"
#include "core/keys/passphrase_prompt.h"

namespace morvane::cli {

inline constexpr uint16_t kDefaultApiPort = 7475;
inline constexpr std::string_view kDefaultPeerPort = "7474";

// $MORVANE_ROOT/identity/api_token, else /var/lib/morvane/identity/api_token.
std::filesystem::path api_token_path();
// The token file's text, trimmed; empty when absent, unreadable or not UTF-8.
std::string read_api_token();

// The API base: the --api value with every trailing '/' removed.
std::string api_base_from(std::string_view api);
// The port after the URL's last ':' (trailing '/' removed), else 7475.
uint16_t api_port_from_url(std::string_view url);
// Appends ":7474" unless the address already ends in ":<port>".
std::string normalize_peer_addr(std::string_view addr);
// "1023 B", "1.5 KB", "1.0 MB", "1.00 GB" (multiples of 1024).
std::string format_size(uint64_t bytes);

// Text trimmed of white space (Unicode's, not only ASCII) at both ends.
std::string_view trim_whitespace(std::string_view text);

// Reads a whole file of at most `max_bytes`. Throws std::system_error (the
// system's message) when it cannot be opened or read, or is not a regular file.
std::string read_file_limited(const std::filesystem::path& path, size_t max_bytes);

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

// Runs a request; a request that cannot complete fails with `context` over
// the HTTP client's error, and a non-2xx status with the api_error text.
template <class F>
HttpResponse call_daemon(std::string_view context, F&& send) {
  HttpResponse response = core::with_context(context, std::forward<F>(send));
  require_success(response);
  return response;
}

// Values the dispatcher hands to init and recover.
// The identity source: --identity when given, else the positional
// (`identity_backup` of init, `input` of recover).
std::optional<std::string> identity_source(const CommandLine& cl);
// --peer passed through normalize_peer_addr, when given.
std::optional<std::string> peer_argument(const CommandLine& cl);
// MORVANE_PASSPHRASE when it is set to valid UTF-8 text (unattended init).
std::optional<core::SecretString> passphrase_from_env();

// Context texts wrapped around failed file and process operations.
std::string context_reading(std::string_view value);
std::string context_reading_identity(std::string_view value);
std::string context_writing(std::string_view value);
std::string context_restoring_manifest(std::string_view value);
std::string context_spawning(std::string_view value);
std::string context_launching_mount(std::string_view value);
std::string context_parsing_path(std::string_view value);
std::string context_creating_mountpoint(std::string_view value);
std::string context_wiping_inbox(std::string_view value);
std::string context_deleting_chunks(std::string_view value);
std::string context_deleting_path(std::string_view value);

}  // namespace morvane::cli
