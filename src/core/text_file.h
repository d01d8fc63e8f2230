// Small text files and text: the API token file, reading a bounded file,
// trimming white space. Shared by the client and the mount program.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/env/layout.h"

namespace morvane::core {

// Text trimmed of white space (Unicode's, not only ASCII) at both ends.
std::string_view trim_whitespace(std::string_view text);

// Reads a whole file of at most `max_bytes`. Throws std::system_error (the
// system's message) when it cannot be opened or read, or is not a regular file;
// with `follow_links` false, also when the path is a link.
std::string read_file_limited(const std::filesystem::path& path, size_t max_bytes, bool follow_links = true);

// The api_token file's text, trimmed; empty when absent, unreadable or not UTF-8.
std::string read_api_token(const env::NodeLayout& layout);

}  // namespace morvane::core
