#include "mount/fuse_ops.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "core/error.h"
#include "mount/log.h"

namespace morvane::mount {
namespace {

constexpr double kTimeout = 1.0;  // seconds, for attributes and names

// The stop signals' way to the request loop: the handler writes the
// signal's number here, the loop polls the other end.
int stop_pipe[2] = {-1, -1};

void on_stop_signal(int sig) {
  const int saved = errno;
  const char byte = static_cast<char>(sig);
  [[maybe_unused]] const ssize_t n = ::write(stop_pipe[1], &byte, 1);
  errno = saved;
}

// The stop signal that came, or 0.
int take_stop_signal() {
  char byte = 0;
  return stop_pipe[0] >= 0 && ::read(stop_pipe[0], &byte, 1) == 1 ? byte : 0;
}

// What a session serves: the filesystem, and how many file and folder
// handles the kernel holds open on it.
struct Served {
  MountFs& fs;
  uint64_t open_handles = 0;
};

Served& served(fuse_req_t req) { return *static_cast<Served*>(fuse_req_userdata(req)); }
MountFs& fs_of(fuse_req_t req) { return served(req).fs; }

void reply_entry(fuse_req_t req, int rc, const EntryReply& e) {
  if (rc != 0) {
    fuse_reply_err(req, rc);
    return;
  }
  fuse_entry_param p{};
  p.ino = e.ino;
  p.generation = 0;
  p.attr = e.attr;
  p.attr_timeout = kTimeout;
  p.entry_timeout = kTimeout;
  fuse_reply_entry(req, &p);
}

// A handle the kernel took is counted until its release. One whose answer
// found no open waiting (interrupted) is never released by the kernel, so
// it is let go here.
void handle_answered(Served& s, int sent, uint64_t fh, bool is_dir) {
  if (sent == 0) ++s.open_handles;
  else if (!is_dir) s.fs.release(fh);
}

void handle_released(Served& s) {
  if (s.open_handles > 0) --s.open_handles;
}

void reply_open(fuse_req_t req, int rc, uint64_t fh, fuse_file_info* fi, bool is_dir = false) {
  if (rc != 0) {
    fuse_reply_err(req, rc);
    return;
  }
  fi->fh = fh;
  Served& s = served(req);  // the request is gone once answered
  handle_answered(s, fuse_reply_open(req, fi), fh, is_dir);
}

void op_init(void*, fuse_conn_info* conn) { configure_connection(*conn); }

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  EntryReply e;
  const int rc = fs_of(req).lookup(parent, name, e);
  reply_entry(req, rc, e);
}

void op_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  fs_of(req).forget(ino, nlookup);
  fuse_reply_none(req);
}

void op_forget_multi(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  for (size_t i = 0; i < count; ++i) fs_of(req).forget(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

// Each version of a file is an inode of its own, so the inode alone says
// which version to describe, also for a handle's fstat.
void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  struct stat st {};
  const int rc = fs_of(req).getattr(ino, st);
  if (rc != 0) fuse_reply_err(req, rc);
  else fuse_reply_attr(req, &st, kTimeout);
}

void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi) {
  std::optional<uint64_t> size;
  if (to_set & FUSE_SET_ATTR_SIZE) size = static_cast<uint64_t>(attr->st_size);
  std::optional<uint64_t> fh;
  if (fi != nullptr) fh = fi->fh;
  struct stat st {};
  const int rc = fs_of(req).setattr(ino, fh, size, st);
  if (rc != 0) fuse_reply_err(req, rc);
  else fuse_reply_attr(req, &st, kTimeout);
}

void op_mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
  const fuse_ctx* ctx = fuse_req_ctx(req);
  EntryReply e;
  const int rc = fs_of(req).mknod(parent, name, mode, ctx->uid, ctx->gid, e);
  reply_entry(req, rc, e);
}

void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
  EntryReply e;
  const int rc = fs_of(req).mkdir(parent, name, e);
  reply_entry(req, rc, e);
}

void op_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  fuse_reply_err(req, fs_of(req).unlink(parent, name));
}

void op_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  fuse_reply_err(req, fs_of(req).rmdir(parent, name));
}

void op_symlink(fuse_req_t req, const char*, fuse_ino_t, const char*) { fuse_reply_err(req, EPERM); }

void op_link(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { fuse_reply_err(req, EPERM); }

void op_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t new_parent, const char* new_name,
               unsigned int flags) {
  // Neither "do not replace" nor "exchange" can be kept by the daemon's
  // rename; replacing anyway would lose the target.
  if (flags != 0) {
    fuse_reply_err(req, EINVAL);
    return;
  }
  fuse_reply_err(req, fs_of(req).rename(parent, name, new_parent, new_name));
}

// Files are read and written without the kernel's page cache: each handle
// reads its own version (the kernel would cut reads at the size it holds
// for the inode, and a short read would cut that size for every handle,
// appenders included), and each write reaches the filesystem at once.
void use_direct_io(fuse_file_info* fi) {
  fi->direct_io = 1;
  fi->keep_cache = 0;
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  uint64_t fh = 0;
  const int rc = fs_of(req).open(ino, fi->flags, fh);
  use_direct_io(fi);
  reply_open(req, rc, fh, fi);
}

// The answer goes from the held file's descriptor to the kernel: spliced
// through a pipe where the connection allows it, so the bytes never pass
// through this process's memory. A failed read of the file is answered with
// its error by libfuse.
void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  const HeldFile* file = nullptr;
  const int rc = off < 0 ? EINVAL : fs_of(req).read_source(ino, fi->fh, file);
  if (rc != 0) {
    fuse_reply_err(req, rc);
    return;
  }
  const uint64_t start = std::min(static_cast<uint64_t>(off), file->size());
  const size_t length = static_cast<size_t>(std::min<uint64_t>(size, file->size() - start));
  if (length == 0 || file->fd() < 0) {
    fuse_reply_buf(req, nullptr, 0);
    return;
  }
  fuse_bufvec data = FUSE_BUFVEC_INIT(length);
  data.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  data.buf[0].fd = file->fd();
  data.buf[0].pos = static_cast<off_t>(file->base() + start);
  fuse_reply_data(req, &data, fuse_buf_copy_flags{});
}

void op_write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
  size_t written = 0;
  const int rc = off < 0 ? EINVAL
                         : fs_of(req).write(ino, fi->fh, static_cast<uint64_t>(off),
                                            core::ByteView(reinterpret_cast<const uint8_t*>(buf), size), written);
  if (rc != 0) fuse_reply_err(req, rc);
  else fuse_reply_write(req, written);
}

void op_flush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) { fuse_reply_err(req, fs_of(req).flush(fi->fh)); }

void op_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  Served& s = served(req);
  s.fs.release(fi->fh);
  handle_released(s);
  fuse_reply_err(req, 0);
}

void op_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info*) {
  handle_released(served(req));
  fuse_reply_err(req, 0);
}

void op_fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info* fi) { fuse_reply_err(req, fs_of(req).fsync(fi->fh)); }

void op_opendir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  reply_open(req, 0, fs_of(req).opendir(), fi, /*is_dir=*/true);
}

void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  std::vector<DirEntryReply> entries;
  const int rc = off < 0 ? EINVAL : fs_of(req).readdir(ino, static_cast<uint64_t>(off), entries);
  if (rc != 0) {
    fuse_reply_err(req, rc);
    return;
  }
  std::vector<char> buf(size);
  size_t used = 0;
  for (const auto& e : entries) {
    struct stat st {};
    st.st_ino = e.ino;
    st.st_mode = e.is_dir ? S_IFDIR : S_IFREG;
    const size_t need = fuse_add_direntry(req, buf.data() + used, size - used, e.name.c_str(), &st,
                                          static_cast<off_t>(e.next_offset));
    if (need > size - used) break;  // full: the kernel asks again from the last offset it got
    used += need;
  }
  fuse_reply_buf(req, buf.data(), used);
}

void op_fsyncdir(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) { fuse_reply_err(req, 0); }

void op_statfs(fuse_req_t req, fuse_ino_t) {
  struct statvfs st {};
  fs_of(req).statfs(st);
  fuse_reply_statfs(req, &st);
}

void op_setxattr(fuse_req_t req, fuse_ino_t, const char*, const char*, size_t, int) {
  fuse_reply_err(req, EOPNOTSUPP);
}

void op_getxattr(fuse_req_t req, fuse_ino_t, const char*, size_t) { fuse_reply_err(req, ENODATA); }

void op_listxattr(fuse_req_t req, fuse_ino_t, size_t size) {
  if (size == 0) fuse_reply_xattr(req, 0);
  else fuse_reply_buf(req, nullptr, 0);
}

void op_removexattr(fuse_req_t req, fuse_ino_t, const char*) { fuse_reply_err(req, ENODATA); }

void op_access(fuse_req_t req, fuse_ino_t, int) { fuse_reply_err(req, 0); }

void op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t, fuse_file_info* fi) {
  EntryReply e;
  uint64_t fh = 0;
  const int rc = fs_of(req).create(parent, name, e, fh, fi->flags);
  if (rc != 0) {
    fuse_reply_err(req, rc);
    return;
  }
  fuse_entry_param p{};
  p.ino = e.ino;
  p.attr = e.attr;
  p.attr_timeout = kTimeout;
  p.entry_timeout = kTimeout;
  fi->fh = fh;
  use_direct_io(fi);
  Served& s = served(req);
  const int sent = fuse_reply_create(req, &p, fi);
  handle_answered(s, sent, fh, false);
  if (sent != 0) s.fs.forget(e.ino, 1);  // nor did the kernel take the name
}

const fuse_lowlevel_ops kOps = [] {
  fuse_lowlevel_ops ops{};
  ops.init = op_init;
  ops.lookup = op_lookup;
  ops.forget = op_forget;
  ops.forget_multi = op_forget_multi;
  ops.getattr = op_getattr;
  ops.setattr = op_setattr;
  ops.mknod = op_mknod;
  ops.mkdir = op_mkdir;
  ops.unlink = op_unlink;
  ops.rmdir = op_rmdir;
  ops.symlink = op_symlink;
  ops.rename = op_rename;
  ops.link = op_link;
  ops.open = op_open;
  ops.read = op_read;
  ops.write = op_write;
  ops.flush = op_flush;
  ops.release = op_release;
  ops.fsync = op_fsync;
  ops.opendir = op_opendir;
  ops.readdir = op_readdir;
  ops.releasedir = op_releasedir;
  ops.fsyncdir = op_fsyncdir;
  ops.statfs = op_statfs;
  ops.setxattr = op_setxattr;
  ops.getxattr = op_getxattr;
  ops.listxattr = op_listxattr;
  ops.removexattr = op_removexattr;
  ops.access = op_access;
  ops.create = op_create;
  return ops;
}();

// libfuse's own messages go to the mount program's log.
void log_from_fuse(fuse_log_level level, const char* fmt, va_list ap) {
  char text[1024];
  std::vsnprintf(text, sizeof text, fmt, ap);
  std::string_view line = text;
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  auto& l = log(kTargetMount);
  if (level <= FUSE_LOG_ERR) l.error("{}", line);
  else if (level == FUSE_LOG_WARNING) l.warn("{}", line);
  else if (level == FUSE_LOG_DEBUG) l.debug("{}", line);
  else l.info("{}", line);
}

// The kernel's flag that lets a file opened with direct I/O be mapped
// shared: the mapping goes through the page cache, which the kernel keeps
// in step with the direct reads and writes of the same file.
constexpr uint64_t kDirectIoAllowMmap = uint64_t{1} << 36;

// Answers the kernel's first request, INIT, through libfuse, asking for
// shared maps of direct-I/O files where the kernel offers them. libfuse
// cannot ask for that flag itself, so its answer is caught on a pipe put in
// place of the session's descriptor for that one request, the flag added,
// and the answer passed on. Answers whether shared maps are on; nothing
// when no INIT came (the mount is ending).
std::optional<bool> answer_init(fuse_session* se) {
  fuse_buf buf{};
  int res = 0;
  do {
    res = fuse_session_receive_buf(se, &buf);
  } while (res == -EINTR);
  if (res <= 0) {
    std::free(buf.mem);
    return std::nullopt;  // the loop meets the same end
  }
  const auto* in = static_cast<const fuse_in_header*>(buf.mem);
  const auto* init = reinterpret_cast<const fuse_init_in*>(in + 1);
  const bool is_init = !(buf.flags & FUSE_BUF_IS_FD) && static_cast<size_t>(res) >= sizeof *in + sizeof *init &&
                       in->opcode == FUSE_INIT;
  const bool offered = is_init && init->major == 7 && init->minor >= 36 && (init->flags & FUSE_INIT_EXT) &&
                       (init->flags2 & (kDirectIoAllowMmap >> 32));
  const int fd = fuse_session_fd(se);
  int pipe_fds[2] = {-1, -1};
  int real = -1;
  if (offered && ::pipe2(pipe_fds, O_CLOEXEC) == 0) {
    real = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (real < 0 || ::dup3(pipe_fds[1], fd, O_CLOEXEC) < 0) {
      if (real >= 0) ::close(real);
      real = -1;
    }
  }
  fuse_session_process_buf(se, &buf);
  std::free(buf.mem);
  if (real < 0) {
    if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
    if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
    return false;
  }
  ::dup3(real, fd, O_CLOEXEC);  // the session's descriptor is the kernel's again
  ::close(real);
  ::close(pipe_fds[1]);
  char reply[4096];
  const ssize_t n = ::read(pipe_fds[0], reply, sizeof reply);
  ::close(pipe_fds[0]);
  if (n < static_cast<ssize_t>(sizeof(fuse_out_header))) return false;
  auto* out_header = reinterpret_cast<fuse_out_header*>(reply);
  bool on = false;
  if (out_header->error == 0 &&
      static_cast<size_t>(n) >= sizeof(fuse_out_header) + offsetof(fuse_init_out, flags2) + sizeof(uint32_t)) {
    auto* out = reinterpret_cast<fuse_init_out*>(reply + sizeof(fuse_out_header));
    out->flags |= FUSE_INIT_EXT;
    out->flags2 |= static_cast<uint32_t>(kDirectIoAllowMmap >> 32);
    on = true;
  }
  if (::write(fd, reply, static_cast<size_t>(n)) != n) return false;
  return on;
}

// Serves the kernel's requests until it ends the session (the filesystem is
// gone: unmounted everywhere), or until the mount has left this program's
// mount table (`mounted_here` says so once the table changes) with nothing
// open on it any more. Only the kernel can end the session while a copy of
// the mount lives on in another mount namespace (made when a program there
// unshared its mounts while this one was mounted): the unmount here removes
// just this namespace's copy. Answers 0 or -errno; `left` tells the second end.
int serve_requests(fuse_session* se, Served& served, const std::function<bool()>& mounted_here, bool& left,
                   int& stopped_by) {
  const int fd = fuse_session_fd(se);
  // Never blocked in a read: a request the kernel withdrew after the poll
  // would hold the loop until the next one.
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  // The mount table's file signals each change (mount or unmount) to poll.
  const int table = mounted_here ? ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC) : -1;
  bool listed = true;
  fuse_buf buf{};
  int rc = 0;
  while (!fuse_session_exited(se)) {
    const bool ending = !listed && served.open_handles == 0;
    // A negative descriptor is skipped by poll.
    pollfd p[3] = {{fd, POLLIN, 0}, {table, POLLPRI, 0}, {stop_pipe[0], POLLIN, 0}};
    // Ending, the requests already sent are still answered.
    const int ready = ::poll(p, 3, ending ? 0 : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      rc = -errno;
      break;
    }
    if ((p[2].revents & POLLIN) != 0 && (stopped_by = take_stop_signal()) != 0) break;
    if (table >= 0 && (p[1].revents & (POLLPRI | POLLERR)) != 0) listed = mounted_here();
    if ((p[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0) {
      if (ending) {
        left = true;
        break;
      }
      continue;
    }
    const int res = fuse_session_receive_buf(se, &buf);
    if (res == -EINTR || res == -EAGAIN) continue;
    if (res <= 0) {
      // Gone from this table, the mount may end with the last file closed
      // on it: the kernel then ends the connection itself, which is this
      // loop's normal end too.
      if (res == -ECONNABORTED && !listed) {
        left = true;
        break;
      }
      rc = res;
      break;
    }
    fuse_session_process_buf(se, &buf);
  }
  std::free(buf.mem);
  if (table >= 0) ::close(table);
  return rc;
}

// Ends a session whose mount has already left this mount table, without
// unmounting: whatever the mount point shows now is not this mount. The
// session's descriptor is replaced by one that reports an error to poll (a
// pipe's write end with its read end closed), which closes the kernel's
// device and so ends every copy of the mount elsewhere; libfuse then takes
// the connection for one the kernel has ended and unmounts nothing.
void end_session_here(fuse_session* se) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;  // the session's descriptor closes with the session
  ::close(pipe_fds[0]);
  const bool replaced = ::dup3(pipe_fds[1], fuse_session_fd(se), O_CLOEXEC) >= 0;
  ::close(pipe_fds[1]);
  if (replaced) fuse_session_unmount(se);
}

[[noreturn]] void mount_failed(int err) {
  try {
    throw std::system_error(err, std::generic_category());
  } catch (...) {
    core::throw_context("FUSE mount failed");
  }
}

}  // namespace

std::string mount_options(bool allow_other, std::string_view fsname) {
  // No auto_unmount: a mount whose program has died must stay, failing every
  // call, until it is replaced; gone, it would let programs write into the
  // bare folder beneath as if it were the store.
  std::string options = "fsname=" + std::string(fsname) + ",default_permissions";
  if (allow_other) options += ",allow_other";
  return options;
}

void configure_connection(fuse_conn_info& conn) {
  conn.want &= ~static_cast<unsigned>(FUSE_CAP_ATOMIC_O_TRUNC);
  conn.want &= ~static_cast<unsigned>(FUSE_CAP_WRITEBACK_CACHE);
  conn.want |= conn.capable & FUSE_CAP_SPLICE_WRITE;
}

void unmount_on_stop_signals() {
  if (stop_pipe[0] < 0 && ::pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;  // signals keep their default
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (const int sig : {SIGINT, SIGTERM}) ::sigaction(sig, &sa, nullptr);
}

int serve_mount(MountFs& fs, const std::string& mountpoint, bool allow_other, std::string_view fsname,
                const std::function<void()>& on_mounted, const std::function<bool()>& mounted_here) {
  fuse_set_log_func(log_from_fuse);
  std::string program = "mount_morvane", dash_o = "-o", options = mount_options(allow_other, fsname);
  char* argv[] = {program.data(), dash_o.data(), options.data(), nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, argv);
  Served served{fs};
  fuse_session* se = fuse_session_new(&args, &kOps, sizeof kOps, &served);
  fuse_opt_free_args(&args);
  if (se == nullptr) mount_failed(EINVAL);
  errno = 0;
  if (fuse_session_mount(se, mountpoint.c_str()) != 0) {
    const int err = errno != 0 ? errno : EIO;
    fuse_session_destroy(se);
    mount_failed(err);
  }
  if (answer_init(se) == false)
    log(kTargetMount)
        .warn("this kernel cannot map files opened with direct I/O shared: shared maps of files in the mount "
              "(mmap with MAP_SHARED, SQLite's WAL mode) are refused");
  // Attributes only (a negative offset): dropping cached pages here could
  // wait on a read the kernel is sending to this very thread. An inode the
  // kernel has forgotten needs nothing.
  fs.on_stale_attributes([se](uint64_t ino) { fuse_lowlevel_notify_inval_inode(se, ino, -1, 0); });
  if (on_mounted) on_mounted();
  bool left = false;
  int stopped_by = 0;
  const int rc = serve_requests(se, served, mounted_here, left, stopped_by);
  fs.on_stale_attributes({});
  if (left) {
    log(kTargetMount).info("The mount at {} was unmounted here; ending the copies of it other mount namespaces "
                           "still held",
                           mountpoint);
    end_session_here(se);
  } else {
    fuse_session_unmount(se);
  }
  fuse_session_destroy(se);
  if (rc < 0) mount_failed(-rc);
  return stopped_by;
}

}  // namespace morvane::mount
