#include "cli/session_key.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/error.h"

namespace morvane::cli {
namespace {

[[noreturn]] void throw_errno(int err) { throw std::system_error(err, std::generic_category()); }

}  // namespace

void remove_old_session_key(const std::filesystem::path& file) {
  core::with_context("Removing old session.key", [&] {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) throw_errno(errno);
  });
}

void create_session_key(const std::filesystem::path& file, std::string_view hex,
                        std::string_view creating_context) {
  const int fd = core::with_context(creating_context, [&] {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400);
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
    ::unlink(file.c_str());  // a cut-short key would unlock nothing
    throw_errno(err);
  }
}

}  // namespace morvane::cli
