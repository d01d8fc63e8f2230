#include "core/mount_table.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace morvane::core {
namespace {

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// "\ooo" for a byte; a backslash not followed by three octal digits of a
// byte's value stays as it is.
std::string unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] <= '3' && is_octal(field[i + 1]) &&
        is_octal(field[i + 2]) && is_octal(field[i + 3])) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

}  // namespace

std::vector<MountEntry> parse_mount_table(std::string_view text) {
  std::vector<MountEntry> entries;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> fields;
    for (size_t at; fields.size() < 3 && (at = line.find(' ')) != std::string_view::npos; line.remove_prefix(at + 1))
      fields.push_back(line.substr(0, at));
    if (fields.size() < 3) fields.push_back(line);  // the last field runs to the end of the line
    if (fields.size() < 2) continue;
    entries.push_back({unescape(fields[0]), unescape(fields[1]), fields.size() > 2 ? unescape(fields[2]) : ""});
  }
  return entries;
}

std::optional<std::vector<MountEntry>> read_mount_table(const std::filesystem::path& table) {
  std::ifstream f(table, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream text;
  text << f.rdbuf();
  if (f.bad()) return std::nullopt;
  return parse_mount_table(text.str());
}

const MountEntry* find_mount(const std::vector<MountEntry>& table, std::string_view mountpoint) {
  for (const auto& e : table)
    if (e.mountpoint == mountpoint) return &e;
  return nullptr;
}

const MountEntry* top_mount(const std::vector<MountEntry>& table, std::string_view mountpoint) {
  const MountEntry* top = nullptr;
  for (const auto& e : table)
    if (e.mountpoint == mountpoint) top = &e;
  return top;
}

std::string node_mount_source(std::string_view peer_id) {
  const bool plain = !peer_id.empty() && peer_id.size() <= 128 &&
                     std::all_of(peer_id.begin(), peer_id.end(), [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
                     });
  return plain ? "morvane:" + std::string(peer_id) : std::string("morvane");
}

bool is_morvane_mount(const MountEntry& entry) {
  return entry.type.starts_with("fuse") && (entry.source == "morvane" || entry.source.starts_with("morvane:"));
}

}  // namespace morvane::core
