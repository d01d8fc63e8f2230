// The composed file operations, built from an Env's primitives.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/bytes.h"
#include "core/env/env.h"

namespace morvane::core::env {
namespace {

std::system_error sys_error(int err, const path& p) {
  return std::system_error(err, std::generic_category(), p.string());
}

path dir_of(const path& p) { return p.has_parent_path() ? p.parent_path() : path("."); }

}  // namespace

std::string Env::read_file(const path& p, size_t max_bytes, bool follow_links) {
  OpenOptions o = OpenOptions::read();
  o.follow_links = follow_links;
  auto file = open(p, o);
  const uint64_t size = file->size();
  if (size > max_bytes) throw sys_error(EFBIG, p);
  // One byte more than expected shows a file that grew meanwhile.
  std::string buf(static_cast<size_t>(size) + 1, '\0');
  size_t got = 0;
  try {
    for (;;) {
      const size_t n = file->read(std::span<uint8_t>(
          reinterpret_cast<uint8_t*>(buf.data()) + got, buf.size() - got));
      if (n == 0) break;
      got += n;
      if (got < buf.size()) continue;
      if (buf.size() > max_bytes) throw sys_error(EFBIG, p);
      // Grown: move to a larger buffer by hand so the old one is wiped.
      std::string bigger(std::min(buf.size() * 2, max_bytes + 1), '\0');
      std::memcpy(bigger.data(), buf.data(), got);
      secure_zero(buf);
      buf.swap(bigger);
    }
  } catch (...) {
    secure_zero(buf);
    throw;
  }
  // Shrinking keeps the buffer: nothing is copied.
  secure_zero(buf.data() + got, buf.size() - got);
  buf.resize(got);
  return buf;
}

namespace {

// Gives a file just created at `p` its exact mode, writes and syncs it, then
// runs `then`; on any failure the file is removed and the first error is
// rethrown.
template <class Then>
void fill_new_file(Env& env, std::unique_ptr<File> file, const path& p, std::string_view data,
                   mode_t mode, Then then, Durability durability = Durability::Synced) {
  try {
    file->chmod(mode);
    file->write_all(data);
    if (durability == Durability::Synced) file->sync();
    file->close();
    then();
  } catch (...) {
    file.reset();
    try {
      env.remove(p);
    } catch (const std::system_error&) {
      // dropped: the first error is the one to report
    }
    throw;
  }
}

}  // namespace

void Env::replace_file(const path& p, std::string_view data, mode_t mode, Durability durability) {
  const path dir = dir_of(p);
  const std::string name = p.filename().string();
  std::unique_ptr<File> file;
  path tmp;
  for (int attempt = 0; attempt < 16 && !file; ++attempt) {
    std::array<uint8_t, 6> suffix{};
    random_bytes(suffix);
    tmp = dir / ("." + name + ".tmp-" + to_hex(suffix));
    try {
      file = open(tmp, OpenOptions::create_new(0600));
    } catch (const std::system_error& e) {
      if (e.code() != std::errc::file_exists) throw;
    }
  }
  if (!file) throw sys_error(EEXIST, tmp);
  fill_new_file(*this, std::move(file), tmp, data, mode, [&] { rename(tmp, p); }, durability);
  // The rename is durable only once the directory is.
  if (durability == Durability::Synced) sync_dir(dir);
}

void Env::write_new_file(const path& p, std::string_view data, mode_t mode) {
  fill_new_file(*this, open(p, OpenOptions::create_new(mode)), p, data, mode, [] {});
  sync_dir(dir_of(p));
}

std::vector<std::pair<std::string, std::optional<FileInfo>>> Env::list_dir_stats(const path& dir,
                                                                                bool follow_links) {
  std::vector<std::pair<std::string, std::optional<FileInfo>>> out;
  for (auto& name : list_dir(dir)) {
    std::optional<FileInfo> info;
    try {
      info = stat(dir / name, follow_links);
    } catch (const std::system_error&) {
      // dropped: listed without a status
    }
    out.emplace_back(std::move(name), info);
  }
  return out;
}

void Env::create_dirs(const path& given, mode_t mode) {
  path p = given.lexically_normal();
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();  // "a/b/"
  if (p.empty() || p == p.root_path()) return;
  try {
    if (create_dir(p, mode)) sync_dir(dir_of(p));
    return;
  } catch (const std::system_error& e) {
    if (e.code() != std::errc::no_such_file_or_directory) throw;
  }
  create_dirs(dir_of(p), mode);
  if (create_dir(p, mode)) sync_dir(dir_of(p));
}

}  // namespace morvane::core::env
