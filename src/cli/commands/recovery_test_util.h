// Fixtures of the recover and init tests: small manifests, identities that
// derive fast, and a peer that answers one framed message.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/bytes.h"
#include "core/crypto/crypto.h"
#include "core/db/manifest_snapshot.h"
#include "core/db/snapshot_blocks.h"
#include "core/db/sqlite.h"
#include "core/keys/identity.h"
#include "core/keys/passphrase_keys.h"
#include "core/protocol/frame.h"
#include "testing/real_env.h"
#include "testing/temp_root.h"

namespace morvane::cli::testing {

// An unencrypted manifest with `files` file rows, one directory row, and one
// shard per holder (plus the 'local' and 'lost' sentinels).
inline void make_manifest(const std::filesystem::path& file, int files,
                          const std::vector<std::string>& holders) {
  std::filesystem::create_directories(file.parent_path());
  auto db = core::sqlite::Connection::open(morvane::testing::real_env(), file);
  db.exec(
      "CREATE TABLE files (virtual_path TEXT PRIMARY KEY, is_dir INTEGER NOT NULL);"
      "CREATE TABLE shards (fragment_id TEXT, peer_id TEXT NOT NULL);"
      "INSERT INTO files VALUES ('dir', 1);"
      "INSERT INTO shards VALUES ('a_0', 'local'), ('a_1', 'lost');");
  for (int i = 0; i < files; ++i)
    db.execute("INSERT INTO files VALUES (?1, 0)", {"f" + std::to_string(i)});
  for (const auto& h : holders) db.execute("INSERT INTO shards VALUES ('x', ?1)", {h});
}

// The same, encrypted as the daemon keeps it: unreadable without its key.
inline void make_encrypted_manifest(const std::filesystem::path& file) {
  std::filesystem::create_directories(file.parent_path());
  auto db = core::sqlite::Connection::open(morvane::testing::real_env(), file);
  db.key("daemon-manifest-key");
  db.exec("CREATE TABLE files (virtual_path TEXT, is_dir INTEGER); INSERT INTO files VALUES ('f', 0);");
}

using morvane::testing::mode_of;
using morvane::testing::read_text;

// Cheap Argon2id numbers so that tests derive in milliseconds.
inline constexpr core::Argon2Params kFastParams{64, 1, 1};

struct TestIdentity {
  core::IdentityToml record;
  core::SecretKey data_key;
};

// An identity for `passphrase`; with `wrapped`, a random data key wrapped
// under the passphrase key, else the passphrase key is the data key.
inline TestIdentity make_identity(std::string_view passphrase, bool wrapped) {
  const auto salt = core::random_array<16>();
  const core::SecretKey derived = core::derive_key(passphrase, salt, kFastParams);
  TestIdentity id;
  id.record.peer_id = core::blake3_hex(core::random_array<32>());
  id.record.argon2_salt_hex = core::to_hex(salt);
  id.record.argon2_memory_kb = kFastParams.memory_kb;
  id.record.argon2_iterations = kFastParams.iterations;
  id.record.argon2_parallelism = kFastParams.parallelism;
  id.data_key = derived;
  if (wrapped) {
    id.data_key = core::SecretKey(core::random_array<32>());
    id.record.passphrase_verifier_hex = core::make_passphrase_verifier(derived.get());
    id.record.wrapped_data_key_hex = core::wrap_data_key(derived.get(), id.data_key.get());
  }
  return id;
}

// A snapshot as the daemon replicates it.
inline core::Bytes seal_snapshot(const std::string& manifest, const core::Key& key) {
  return core::seal_manifest_snapshot(core::as_bytes(manifest), key);
}

// The form the daemon seals in, block by block (core/db/snapshot_blocks.h).
inline core::Bytes seal_block_snapshot(const std::string& manifest, const core::Key& key) {
  morvane::testing::TempDir dir;
  auto& env = morvane::testing::real_env();
  env.write_new_file(dir.path() / "m", manifest, 0600);
  core::seal_snapshot_blocks(env, dir.path() / "m", dir.path() / "s", key, nullptr, "none");
  const std::string sealed = env.read_file(dir.path() / "s", 64 << 20);
  return core::Bytes(sealed.begin(), sealed.end());
}

inline std::string frame(std::string_view json) {
  const auto h = core::frame_header(static_cast<uint32_t>(json.size()));
  return std::string(h.begin(), h.end()) + std::string(json);
}

inline std::string snapshot_reply(const core::Bytes& snapshot) {
  std::string json = R"({"type":"ManifestSnapshot","owner_peer_id":"x","snapshot":[)";
  for (size_t i = 0; i < snapshot.size(); ++i) {
    if (i) json += ',';
    json += std::to_string(snapshot[i]);
  }
  return frame(json + "]}");
}

// A listening socket on 127.0.0.1 at a port the system picks; the port
// goes to `port`.
inline int listen_on_loopback(uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 4);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Accepts one connection on 127.0.0.1, reads one framed request, writes
// `reply` (raw bytes: a frame, or anything else) and closes.
class FakePeer {
 public:
  explicit FakePeer(std::string reply) : reply_(std::move(reply)) {
    fd_ = listen_on_loopback(&port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakePeer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // The request's JSON text; empty when none came.
  std::string request() {
    std::lock_guard lock(mu_);
    return request_;
  }

 private:
  void serve() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0 || !(p.revents & POLLIN)) return;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::array<uint8_t, 4> h{};
    if (read_all(c, h.data(), 4)) {
      std::string body(core::frame_length(h), '\0');
      if (read_all(c, reinterpret_cast<uint8_t*>(body.data()), body.size())) {
        std::lock_guard lock(mu_);
        request_ = body;
      }
    }
    size_t done = 0;
    while (done < reply_.size()) {
      const ssize_t n = ::send(c, reply_.data() + done, reply_.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(c);
  }
  static bool read_all(int fd, uint8_t* out, size_t n) {
    size_t done = 0;
    while (done < n) {
      const ssize_t r = ::read(fd, out + done, n - done);
      if (r <= 0) return false;
      done += static_cast<size_t>(r);
    }
    return true;
  }

  std::string reply_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::string request_;
  std::thread thread_;
};

}  // namespace morvane::cli::testing
