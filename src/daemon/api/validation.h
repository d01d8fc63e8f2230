// Checks of caller-supplied peer addresses, transfer-file paths, fragment ids
// and virtual paths, and the mappings of lower errors to API failures. All are
// pure; each failure is an ApiFailure with status 400 and a fixed text.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "daemon/api/http_types.h"

namespace morvane::daemon::api {

// A parsed IP address (4 or 16 bytes).
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four
};

// The address the system's resolver makes of a numeric host text, read as
// it reads it and without any look-up: IPv4 also in its short, octal,
// hexadecimal and single-number spellings ("127.1", "0177.0.0.1",
// "0x7f000001", "2130706433", "0"), and IPv6 text. Nothing for a host name.
std::optional<IpAddress> resolve_numeric_host(std::string_view host);

// Addresses no peer can be reached at from this node: loopback (127/8, ::1),
// unspecified (0/8, ::), link-local (169.254/16, fe80::/10) and multicast
// (224/4, ff00::/8); IPv4-mapped and IPv4-compatible IPv6 (::ffff:0:0/96,
// ::/96) are judged as their IPv4 address. Private and shared ranges are a
// home network's peers and are accepted.
bool is_unusable_peer_ip(const IpAddress& ip);

// Throws ApiFailure(400) unless `addr` is a usable "host:port" peer address
// for the owner's own peer routes.
void validate_peer_addr(std::string_view addr);
// Throws ApiFailure(400) unless `path` is a transfer file ("/tmp/morvane_...").
void validate_local_path(std::string_view path);
// Throws ApiFailure(400) unless `id` is 1 to 200 of [0-9A-Fa-f_].
void validate_fragment_id(std::string_view id);
// The path without leading slashes; throws ApiFailure(400) when it is empty,
// too long, has a "." or ".." component or control characters.
std::string sanitize_virtual_path(std::string_view path);
// The longest name (one path component) a file system takes, in bytes.
inline constexpr size_t kMaxNameBytes = 255;
// Throws ApiFailure(400) when a sanitized path cannot name a new entry the
// mount reaches: an empty component, a trailing slash, or a component longer
// than a file system takes (kMaxNameBytes), which could never be copied out
// of the mount or pulled into a folder. Routes that only
// read, remove or move away an entry take such names, so entries stored
// under them earlier can still be cleaned up.
void validate_new_name(std::string_view path);

// Error mappings.
inline ApiFailure bad_request(std::string text) { return ApiFailure(400, std::move(text)); }
inline ApiFailure manifest_error_to_not_found(const std::exception& e) { return ApiFailure(404, e.what()); }
inline ApiFailure manifest_error_to_internal(const std::exception& e) { return ApiFailure(500, e.what()); }
inline ApiFailure quota_error_to_internal(const std::exception& e) { return ApiFailure(500, e.what()); }
inline ApiFailure io_error_to_internal(const std::error_code& ec) { return ApiFailure(500, ec.message()); }
inline ApiFailure io_error_to_internal(const std::system_error& e) { return ApiFailure(500, e.code().message()); }
inline ApiFailure text_to_internal(std::string text) { return ApiFailure(500, std::move(text)); }
// The outermost message only; nested causes are not appended.
inline ApiFailure pipeline_error_to_internal(const std::exception& e) { return ApiFailure(500, e.what()); }

}  // namespace morvane::daemon::api
