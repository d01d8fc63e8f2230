#include "cli/session_key.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/error.h"

namespace morvane::cli {
namespace {

[[noreturn]] void throw_errno(int err) { throw std::system_error(err, std::generic_category()); }

// Makes a new name in the directory durable; failures are ignored (the key
// is written and linked, and a later boot simply finds it or asks again).
void sync_parent_directory(const std::filesystem::path& file) {
  const auto dir = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

void remove_old_session_key(const std::filesystem::path& file) {
  core::with_context("Removing old session.key", [&] {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) throw_errno(errno);
  });
}

void create_session_key(const std::filesystem::path& file, std::string_view hex,
                        std::string_view creating_context) {
  // The key is written whole under a temporary name and then linked into
  // place: a process killed half-way leaves no session.key at all rather than
  // an empty or cut-short one, and link() still refuses an existing file or
  // link at the final name.
  std::filesystem::path temp = file;
  temp += ".tmp";
  ::unlink(temp.c_str());  // left by a writer killed before its link
  const int fd = core::with_context(creating_context, [&] {
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400);
    if (fd < 0) throw_errno(errno);
    return fd;
  });
  int err = 0;
  for (std::string_view rest = hex; !rest.empty() && err == 0;) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) err = n < 0 ? errno : EIO;
    else rest.remove_prefix(static_cast<size_t>(n));
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    throw_errno(err);
  }
  const int linked = ::link(temp.c_str(), file.c_str());
  const int link_err = linked == 0 ? 0 : errno;
  ::unlink(temp.c_str());
  if (link_err != 0) {
    core::with_context(creating_context, [&] { throw_errno(link_err); });
  }
  sync_parent_directory(file);
}

}  // namespace morvane::cli
