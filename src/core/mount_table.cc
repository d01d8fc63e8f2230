/*
 * Reads the mount table, decides whose mount lies on a path, and moves aside files that a mount
 * would hide. Table text is split into lines and fields and its escapes decoded before paths are
 * compared. mount_owner resolves the mount point first, because the table lists resolved paths,
 * and then judges the last matching entry by type and source. The set_files_aside functions list a
 * folder through its descriptor, then rename the entries one by one into a new folder and report
 * the outcome in SetAside.
 */
#include "core/mount_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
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
    // The limit of '3' on the first digit keeps the value within a byte: \377 gives 3*64 + 7*8 + 7
    // = 255, while \400 stays as text. Decoded output is not scanned again, so \134040 ends as the
    // four characters \040, not as a blank.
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
    // Cuts off at most three fields and ignores the rest of the line. For "src /mnt" the loop
    // takes "src" and finds no further blank, so the line after it adds "/mnt" as the second
    // field.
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
  // An empty table is not a failure: it gives an empty vector, not nullopt.
  text << f.rdbuf();
  if (f.bad()) return std::nullopt;
  return parse_mount_table(text.str());
}

// The result points into `table`, so it holds only while that vector lives unchanged; the same
// goes for top_mount.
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
  // An id longer than 128 characters also gets the plain name. The ranges are spelled out so that
  // the answer does not depend on the locale.
  const bool plain = !peer_id.empty() && peer_id.size() <= 128 &&
                     std::all_of(peer_id.begin(), peer_id.end(), [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
                     });
  return plain ? "morvane:" + std::string(peer_id) : std::string("morvane");
}

bool is_morvane_mount(const MountEntry& entry) {
  // The colon in the prefix test keeps out a source such as "morvanefs"; the type test accepts
  // "fuse" as well as "fuse.name".
  return entry.type.starts_with("fuse") && (entry.source == "morvane" || entry.source.starts_with("morvane:"));
}

MountAt mount_owner(const std::vector<MountEntry>& table, const std::string& mountpoint,
                    const std::optional<std::string>& own_id, bool node_mountpoint) {
  const MountEntry* top = top_mount(table, resolve_mountpoint(mountpoint));
  if (top == nullptr) return {};
  if (!is_morvane_mount(*top)) return {MountOwner::Foreign, top->type};
  // A plain "morvane" source carries no id, so node_mountpoint decides. A node whose own id is not
  // plain can match only that way, since node_mount_source then gives no "morvane:" name to
  // compare.
  const bool own =
      own_id && (top->source == "morvane" ? node_mountpoint : top->source == node_mount_source(*own_id));
  return {own ? MountOwner::Own : MountOwner::OtherNode, top->type};
}

namespace {

constexpr int kMaxLinks = 40;  // as the kernel allows in one lookup

// Avoids "//name" directly under the root, which would not compare equal to the table's "/name".
std::string join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// Resolves the parent with realpath, or by recursion when that fails, and then reads only the last
// component as a link. `path` must be absolute; `links` counts the links followed so far.
std::string resolve_from(const std::filesystem::path& path, int links) {
  if (path == path.root_path() || !path.has_filename()) return "/";
  const std::filesystem::path parent = path.parent_path();
  std::string dir;
  if (char* real = ::realpath(parent.c_str(), nullptr)) {
    dir = real;
    ::free(real);
  } else {
    dir = resolve_from(parent, links);  // a part is missing: kept as named
  }
  const std::string here = join(dir, path.filename().string());
  // readlink only: a stat would ask the filesystem mounted here, if any.
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink(here.c_str(), target.data(), target.size());
  // readlink fails on a plain folder and on a missing name, and both end the walk here. A circle
  // of links stops at kMaxLinks with the path reached by then, not with an error.
  if (n <= 0 || links >= kMaxLinks) return here;
  target.resize(static_cast<size_t>(n));
  // A relative target starts from the link's own folder: /mnt/a pointing to ../srv/b becomes
  // /mnt/../srv/b, normalised to /srv/b, which is resolved in turn.
  std::filesystem::path next = std::filesystem::path(target).is_absolute() ? std::filesystem::path(target)
                                                                            : std::filesystem::path(dir) / target;
  return resolve_from(next.lexically_normal(), links + 1);
}

}  // namespace

std::string resolve_mountpoint(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) abs = path;
  abs = abs.lexically_normal();
  // A path ending in a slash has no filename, and resolve_from would answer "/" for "/mnt/a/".
  std::string text = abs.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return resolve_from(text, 0);
}

bool same_mountpoint(const std::string& a, const std::string& b) {
  return resolve_mountpoint(a) == resolve_mountpoint(b);
}

std::optional<HiddenFiles> files_under_mountpoint(const std::string& dir, size_t max_names) {
  // No links followed at the end (resolve first), and no wait on anything
  // but a folder.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // From here closedir also closes fd; only when fdopendir fails does fd still have to be closed
  // by hand.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(fd), ::closedir);
  if (!d) {
    ::close(fd);
    return std::nullopt;
  }
  HiddenFiles files;
  std::vector<std::string> names;
  constexpr size_t kMaxListed = 100000;  // beyond that only the count goes on
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || name == kMountpointMark) continue;
    ++files.count;
    if (names.size() < kMaxListed) names.emplace_back(name);
  }
  // readdir gives no useful order, so the names are sorted before the list is cut to max_names.
  std::sort(names.begin(), names.end());
  names.resize(std::min(names.size(), max_names));
  files.first = std::move(names);
  return files;
}

std::string describe_files(const HiddenFiles& files) {
  std::string text;
  for (const auto& name : files.first) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  // With count 5 and three names kept this gives "a, b, c, …".
  if (files.count > files.first.size()) text += ", \u2026";
  return text;
}

namespace {

// The names in the folder `dir_fd`, the mark aside, in order.
std::optional<std::vector<std::string>> entries_beside_mark(int dir_fd) {
  // Opening "." again gives a descriptor with its own read position, so the listing neither moves
  // nor closes the caller's dir_fd.
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(fd), ::closedir);
  if (!d) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || name == kMountpointMark) continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A new folder in `parent_fd` named `prefix` and the UTC time
// ("20261218-071500", then "-2", "-3" … when taken), and its descriptor; -1
// when none could be made.
int make_aside_folder(int parent_fd, std::string_view prefix, std::string& name) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  for (int n = 1; n < 1000; ++n) {
    name = std::string(prefix) + stamp + (n == 1 ? "" : "-" + std::to_string(n));
    // mkdirat itself tests whether the name is free, so nothing can take it between a check and
    // the creation. Only EEXIST leads to the next suffix; another error would most likely repeat.
    if (::mkdirat(parent_fd, name.c_str(), 0700) == 0)
      return ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (errno != EEXIST) return -1;
  }
  // The caller builds its message from errno, so it is set again once all 999 names are taken.
  errno = EEXIST;
  return -1;
}

}  // namespace

SetAside set_files_aside(int dir_fd, int parent_fd, const std::filesystem::path& parent, std::string_view prefix) {
  SetAside out;
  const auto names = entries_beside_mark(dir_fd);
  if (!names) {
    // The number of entries is unknown here and `left` stays 0, so `failure` is the only sign of
    // trouble.
    out.failure = std::strerror(errno);
    return out;
  }
  if (names->empty()) return out;
  std::string folder_name;
  const int folder_fd = make_aside_folder(parent_fd, prefix, folder_name);
  if (folder_fd < 0) {
    out.failure = "cannot make a folder in " + parent.string() + ": " + std::strerror(errno);
    out.left = names->size();
    return out;
  }
  out.folder = parent / folder_name;
  // The names were collected beforehand, so the renames cannot disturb a running listing. One
  // failure does not stop the others; `failure` keeps the first reason.
  for (const auto& name : *names) {
    // A rename, never a copy: the very files, their times and links, and no
    // second copy of a large file on a disk that may be full.
    if (::renameat(dir_fd, name.c_str(), folder_fd, name.c_str()) == 0) {
      ++out.moved.count;
      if (out.moved.first.size() < 3) out.moved.first.push_back(name);
    } else {
      ++out.left;
      if (out.failure.empty())
        out.failure = errno == EXDEV ? parent.string() + " is on another filesystem"
                                     : std::string(std::strerror(errno));
    }
  }
  ::close(folder_fd);
  // Nothing was moved, so the folder just made is still empty and is removed again.
  if (out.moved.count == 0) {
    ::unlinkat(parent_fd, folder_name.c_str(), AT_REMOVEDIR);
    out.folder.clear();
  }
  return out;
}

SetAside set_files_aside(int dir_fd, const std::filesystem::path& aside_root) {
  std::error_code ec;
  // An error here is not checked, because the open below fails too if the folder is missing.
  std::filesystem::create_directories(aside_root, ec);
  const int root_fd = ::open(aside_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) {
    // Saved now, since listing the entries may overwrite errno before the message is built.
    const int error = errno;
    SetAside out;
    const auto names = entries_beside_mark(dir_fd);
    out.left = names ? names->size() : 0;
    if (out.left > 0) out.failure = "cannot make a folder in " + aside_root.string() + ": " + std::strerror(error);
    return out;
  }
  SetAside out = set_files_aside(dir_fd, root_fd, aside_root, "");
  ::close(root_fd);
  return out;
}

}  // namespace morvane::core
