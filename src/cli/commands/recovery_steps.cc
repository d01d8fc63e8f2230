/*
 * Carries out the steps of restoring a node: reading its identity, fetching and opening a
 * manifest, putting it in place, and bringing the config, peer rows and daemon in line with it. A
 * peer's sealed snapshot is streamed into one scratch file and opened into a second, whose plain
 * content can be counted, installed at the node's manifest path or sent to a running daemon.
 * Reading a manifest is tried without a key first, then with the one given or derived from the
 * peer id. Filling in peer rows reads the manifest at the node's own path, so it belongs after the
 * installation. Fetching, installing and sending throw on failure, while peer rows, the config's
 * peer id and the snapshot hand-over give up quietly.
 */
#include "cli/commands/recovery_steps.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <span>
#include <istream>
#include <ostream>
#include <system_error>
#include <thread>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "cli/commands/commands.h"
#include "cli/helpers.h"
#include "cli/http_client.h"
#include "cli/i18n/i18n.h"
#include "cli/peer_fetch.h"
#include "cli/node_daemon.h"
#include "cli/process.h"
#include "core/crypto/crypto.h"
#include "core/db/manifest.h"
#include "core/db/manifest_snapshot.h"
#include "core/db/snapshot_handover.h"
#include "core/db/sqlite.h"
#include "core/keys/identity_toml.h"
#include "core/keys/manifest_key.h"
#include "core/keys/passphrase_keys.h"
#include "core/env/env.h"
#include "core/paths.h"
#include "core/toml_text.h"

namespace morvane::cli {
namespace {

namespace sql = core::sqlite;

constexpr std::string_view kCountFiles = "SELECT COUNT(*) FROM files WHERE is_dir = 0";
// 'local' and 'lost' stand in the peer_id column without being remote peers. A NULL peer_id is
// left out too, since a comparison with NULL is not true in SQL.
constexpr std::string_view kCountRemoteShards =
    "SELECT COUNT(*) FROM shards WHERE peer_id != 'local' AND peer_id != 'lost'";

std::string tr(std::string_view key, std::vector<std::string> args = {}) {
  return i18n::translate(key, args);
}

// Keeps "could not be counted" (nullopt) apart from a count of zero. read_manifest relies on this:
// a failed count means that the opening was of no use.
std::optional<uint64_t> query_count(sql::Connection& db, std::string_view statement) {
  try {
    auto st = db.prepare(statement);
    if (!st.step()) return std::nullopt;
    return st.column_count(0);
  } catch (const sql::SqliteError&) {
    return std::nullopt;
  }
}

// Turns a database error into nullopt so that the caller can go on to the next way of opening.
// Other exceptions pass through.
std::optional<sql::Connection> open_manifest_as(core::env::Env& env, const path& manifest,
                                                const std::optional<std::string>& key) {
  try {
    return core::open_manifest_read_only(
        env, manifest, key ? std::optional<std::string_view>(*key) : std::nullopt);
  } catch (const sql::SqliteError&) {
    return std::nullopt;
  }
}

// The route must bring its own leading slash, as nothing is put between the two parts.
std::string daemon_url(const LocalDaemon& daemon, std::string_view route) {
  return daemon.api_base + std::string(route);
}

std::vector<Header> bearer_header(const LocalDaemon& daemon) {
  std::string token = read_api_token(daemon.node);
  std::vector<Header> headers{{"Authorization", "Bearer " + token}};
  core::secure_zero(token);
  return headers;
}

HttpClient blocking_client(std::chrono::milliseconds timeout) {
  HttpClient::Options options;
  options.timeout = timeout;
  return HttpClient(std::move(options));
}

}  // namespace

// Looks for `peer_id` under [node] in the config first and at the top level of the identity file
// second, so an id in the config wins when the two differ.
std::optional<std::string> node_peer_id(const NodeLayout& node) {
  // A null `section` means the top level of the file. Each way of failing gives nullopt, which
  // lets the caller fall through to the next file.
  const auto id_in = [](const path& file, const char* section) -> std::optional<std::string> {
    try {
      const toml::table table = core::parse_toml_table(read_file_nofollow(file, 1024 * 1024));
      const toml::node_view<const toml::node> at =
          section ? table[section]["peer_id"] : table["peer_id"];
      // An empty id, the placeholder "unknown" and a value that is not a string all count as no
      // id.
      if (const auto id = at.value<std::string>(); id && !id->empty() && *id != "unknown") return id;
    } catch (const std::exception&) {
      // unreadable or not TOML: names no id
    }
    return std::nullopt;
  };
  if (auto id = id_in(node.config_path(), "node")) return id;
  return id_in(node.identity_conf_path(), nullptr);
}

// A given `peer_id` is used as it is, and otherwise the node's files are searched. Without an id
// there is no key, and callers then try the manifest unkeyed only. The key depends on both id and
// context, so a change to either yields another key.
std::optional<std::string> node_manifest_key(const NodeLayout& node,
                                             std::optional<std::string_view> peer_id) {
  const auto id = peer_id ? std::optional<std::string>(*peer_id) : node_peer_id(node);
  if (!id) return std::nullopt;
  std::string context(core::kDefaultManifestKeyContext);
  try {
    const toml::table table =
        core::parse_toml_table(read_file_nofollow(node.config_path(), 1024 * 1024));
    // A missing entry or one of another type leaves the default context in place.
    if (const auto set = table["crypto"]["manifest_key_context"].value<std::string>()) context = *set;
  } catch (const std::exception&) {
    // the default context, as the daemon takes it
  }
  return core::derive_manifest_key(*id, context);
}

namespace {

// Opens the manifest without a key, else with `key`, and hands the first
// opening that can count its files to `read` with the count; false when
// neither can.
template <class Read>
bool read_manifest(core::env::Env& env, const path& manifest, const std::optional<std::string>& key, Read&& read) {
  // The unkeyed attempt comes first, and the second round runs only if there is a key to try.
  for (const bool keyed : {false, true}) {
    if (keyed && !key) break;
    auto db = open_manifest_as(env, manifest, keyed ? key : std::nullopt);
    if (!db) continue;
    const auto files = query_count(*db, kCountFiles);
    // An opening that succeeds does not yet prove that the content can be read, so a failed count
    // moves on to the next attempt as well.
    if (!files) continue;
    read(*db, *files);
    return true;
  }
  return false;
}

}  // namespace

// Tells three cases apart: no file (`exists` false), a file that neither opening can read
// (`exists` true, `readable` false), and a counted one. A failed shard count is taken as 0 and
// does not make the manifest unreadable.
ManifestCounts inspect_manifest(core::env::Env& env, const path& manifest, const std::optional<std::string>& key) {
  ManifestCounts counts;
  std::error_code ec;
  counts.exists = std::filesystem::exists(manifest, ec);
  if (!counts.exists) return counts;
  read_manifest(env, manifest, key, [&](auto& db, uint64_t files) {
    counts.readable = true;
    counts.files = files;
    counts.remote_shards = query_count(db, kCountRemoteShards).value_or(0);
  });
  return counts;
}

// Reports no error for a missing or unreadable manifest: the result is then whatever
// ManifestCounts starts with. Use inspect_manifest where that difference matters.
uint64_t count_manifest_files(core::env::Env& env, const path& manifest, const std::optional<std::string>& key) {
  return inspect_manifest(env, manifest, key).files;
}

// At the end of input `text` keeps its initial value. `too_long` is filled in by the line reader,
// so callers should check it before they use the text.
Answer read_answer(std::istream& in, size_t max_bytes) {
  Answer answer;
  const auto line = read_line_limited(in, max_bytes, &answer.too_long);
  if (line) answer.text = std::string(trim_whitespace(*line));
  return answer;
}

// Returns quietly when there is nothing to lose, and throws "cancelled" when the user declines,
// which ends the restore before anything is replaced. An unattended run prints the same warnings
// but goes on without asking.
void confirm_manifest_replace(core::env::Env& env, const NodeLayout& node, std::ostream& out, std::istream& in,
                              bool unattended) {
  const path current = node.manifest_db_path();
  // The key is derived from the peer id the node has now, so this has to run before
  // replace_config_peer_id changes it.
  const ManifestCounts counts = inspect_manifest(env, current, node_manifest_key(node));
  if (!counts.holds_data()) return;
  out << tr("recover_warn_data_exists", {current.string()}) << '\n';
  if (counts.remote_shards != 0)
    out << tr("recover_warn_remote_shards",
              {std::to_string(counts.remote_shards), std::to_string(counts.files)})
        << '\n';
  out << tr("recover_will_replace") << '\n';
  if (unattended) {
    out << tr("recover_unattended") << '\n' << std::flush;
    return;
  }
  if (!ask_confirmation(out, in, tr("recover_confirm_prompt"))) throw core::Error(tr("cancelled"));
}

// True only for a successful answer to an authorized /status request within the two-second
// timeout. A daemon that refuses the token therefore counts as not reachable.
bool probe_daemon(const LocalDaemon& daemon) {
  try {
    HttpClient client = blocking_client(std::chrono::seconds(2));
    return client.get(daemon_url(daemon, "/status"), bearer_header(daemon)).ok();
  } catch (const std::exception&) {
    return false;  // no client, no answer, or a token that is no header value
  }
}

// nullopt covers both no usable daemon and an answer from which no peer id could be taken, so it
// does not prove that no daemon runs.
std::optional<std::string> daemon_peer_id(const LocalDaemon& daemon) {
  try {
    HttpClient client = blocking_client(std::chrono::seconds(2));
    const HttpResponse r = client.get(daemon_url(daemon, "/status"), bearer_header(daemon));
    if (!r.ok()) return std::nullopt;
    return peer_id_member(r.body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Throws if the process outlives the wait, so that no later step touches files it still uses. The
// message for `stopped_key` is printed only when a daemon was really stopped; finding none is not
// an error and prints nothing.
void stop_daemon(const LocalDaemon& daemon, std::string_view stopped_key, std::ostream& out) {
  const StopResult r = stop_node_daemon(daemon.node, [&]() -> std::optional<int> {
    try {
      HttpClient client = blocking_client(std::chrono::seconds(2));
      const HttpResponse response =
          client.send("POST", daemon_url(daemon, "/shutdown"), bearer_header(daemon), nullptr);
      // Anything but a yes is no daemon of ours at that address: ours, when
      // its pid file names one, is then signalled.
      if (response.ok()) return response.status;
    } catch (const std::exception&) {
      // Nothing answers.
    }
    return std::nullopt;
  });
  if (r.kind == StopResult::Kind::StillRunning)
    throw core::Error(tr("stop_still_running",
                         {std::to_string(r.pid), std::to_string(kDaemonExitWait.count())}));
  if (r.kind == StopResult::Kind::Stopped) out << tr(stopped_key) << '\n' << std::flush;
}

// nullopt means that neither opening could count the files. A manifest that can be counted but has
// no snapshot record is still returned, with time 0.
std::optional<RestoredManifest> inspect_restored_manifest(core::env::Env& env, const path& manifest,
                                                          const std::optional<std::string>& key) {
  std::optional<RestoredManifest> out;
  read_manifest(env, manifest, key, [&](auto& db, uint64_t files) {
    // Set before the snapshot record is read, so that an error there loses only the time and not
    // the file count.
    out = RestoredManifest{files, 0};
    try {
      if (const auto info = core::read_snapshot_info(db)) out->snapshot_time = info->created_at;
    } catch (const sql::SqliteError&) {
      // a manifest that does not say when its snapshot was taken
    }
  });
  return out;
}

// A `snapshot_time` of 0 or less stands for unknown, as does a time that cannot be formatted. Both
// print the line without an age.
void print_restored_manifest(const RestoredManifest& restored, int64_t now_unix, std::ostream& out) {
  out << tr("recover_files_found", {std::to_string(restored.files)}) << '\n';
  const auto when = restored.snapshot_time > 0 ? format_utc_minute(restored.snapshot_time) : std::nullopt;
  if (when)
    out << tr("recover_snapshot_age", {format_age(now_unix - restored.snapshot_time), *when}) << '\n';
  else
    out << tr("recover_snapshot_age_unknown") << '\n';
}

// Prints at most one line for each tenth reached, however many pieces arrive. With a total of 20
// MiB a tenth is 2 MiB, so 5 MiB received gives 5 / 2 = 2 and prints 20%; the next line comes at 6
// MiB.
void SnapshotProgress::operator()(uint64_t received, uint64_t total) {
  constexpr uint64_t kLarge = 8u << 20;
  // Totals under 8 MiB pass without progress lines. The check also rules out a total of 0, which
  // would make the division below divide by zero.
  if (total < kLarge || received > total) return;
  const uint64_t tenths = received / (total / 10);
  if (tenths <= tenths_shown_) return;
  tenths_shown_ = std::min<uint64_t>(tenths, 10);
  out_ << tr("recover_fetch_progress",
             {std::to_string(tenths_shown_ * 10), format_size(received), format_size(total)})
       << '\n'
       << std::flush;
}

// Throws when the daemon cannot be reached or refuses. An empty result is no failure: the daemon
// accepted the manifest, but its answer held no usable file count.
std::optional<RestoredManifest> hot_restore_manifest(const LocalDaemon& daemon, const path& manifest) {
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(manifest, ec);
  // The daemon checks and copies what it receives: a large manifest takes
  // longer than a small one.
  const auto extra = std::chrono::seconds(ec ? 0 : static_cast<int64_t>(size >> 23));
  // One second is added for each full 8 MiB: a 1 GiB manifest gives 2^30 >> 23 = 128, so 158
  // seconds in all. When the size cannot be read nothing is added, because file_size then returns
  // the largest possible value.
  HttpClient client = blocking_client(std::chrono::seconds(30) + extra);
  auto headers = bearer_header(daemon);
  headers.emplace_back("Content-Type", "application/octet-stream");
  const HttpResponse response = core::with_context("Sending manifest to daemon", [&] {
    return client.send_file("POST", daemon_url(daemon, "/admin/restore"), headers, manifest);
  });
  if (!response.ok())
    throw core::Error(fmt::format("Hot restore failed ({}): {}", status_text(response.status),
                                  response.body));
  // {"status":"restored","files":N,"snapshot_time":T}; an older daemon sends
  // the status alone.
  const auto answer = nlohmann::json::parse(response.body, nullptr, /*allow_exceptions=*/false);
  // With exceptions turned off, text that is not JSON parses to a discarded value, which is no
  // object and so ends here too.
  if (!answer.is_object()) return std::nullopt;
  const auto files = answer.find("files");
  const auto time = answer.find("snapshot_time");
  if (files == answer.end() || !files->is_number_unsigned()) return std::nullopt;
  RestoredManifest out{files->get<uint64_t>(), 0};
  if (time != answer.end() && time->is_number_integer()) out.snapshot_time = time->get<int64_t>();
  return out;
}

// Gives the node a row for each remote peer that holds shards according to its manifest. The
// manifest is read at the node's own path, so the restored one must already be installed. Errors
// from either database end the step without failing the restore.
void restore_peers_from_manifest(core::env::Env& env, const NodeLayout& node, std::ostream& out) {
  std::vector<std::string> holders;
  const std::optional<std::string> key = node_manifest_key(node);
  for (const bool keyed : {false, true}) {
    if (keyed && !key) break;
    try {
      auto db = core::open_manifest_read_only(
          env, node.manifest_db_path(), keyed ? std::optional<std::string_view>(*key) : std::nullopt);
      auto st = db.prepare(
          "SELECT DISTINCT peer_id FROM shards WHERE peer_id != 'local' AND peer_id != 'lost'");
      while (st.step()) {
        try {
          holders.push_back(st.column_text(0));
        } catch (const sql::SqliteError&) {
          // A holder that is not text names no peer.
        }
      }
      break;
    } catch (const sql::SqliteError&) {
      // Rows may have been collected before the error; keeping them would leave duplicates or half
      // a list if the next attempt succeeds.
      holders.clear();  // not readable this way: the next one is tried
    }
  }
  // Leaves before the quota database is opened, so a manifest without remote holders does not
  // create one.
  if (holders.empty()) return;
  size_t added = 0;
  try {
    const path quota = node.quota_db_path();
    std::error_code ec;
    std::filesystem::create_directories(quota.parent_path(), ec);
    auto db = sql::Connection::open(env, quota);
    try {
      db.exec(
          "CREATE TABLE IF NOT EXISTS peers (peer_id TEXT PRIMARY KEY, addr TEXT NOT NULL, "
          "reliability_score REAL NOT NULL DEFAULT 100.0, last_seen INTEGER NOT NULL DEFAULT 0, "
          "contributed_bytes INTEGER NOT NULL DEFAULT 0, used_bytes INTEGER NOT NULL DEFAULT 0)");
    } catch (const sql::SqliteError&) {
      // An existing table of another shape may still take the rows.
    }
    for (const auto& holder : holders) {
      try {
        // The manifest knows only the peer's id, so the id also fills the required `addr` column,
        // and `last_seen` is 0. OR IGNORE keeps a row that already exists for the peer, with its
        // address and usage figures.
        db.execute("INSERT OR IGNORE INTO peers (peer_id, addr, last_seen) VALUES (?1, ?1, 0)",
                   {holder});
        ++added;
      } catch (const sql::SqliteError&) {
        // Counted only when it ran.
      }
    }
  } catch (const sql::SqliteError&) {
    return;
  }
  if (added == 0) return;
  out << tr("recover_peers_restored", {std::to_string(added)}) << '\n';
  for (const auto& holder : holders) out << "    " << holder << '\n';
}

// Needed because node_peer_id prefers the config to the identity file: an old id left here would
// win over the restored one and also change the derived manifest key. A config that cannot be read
// is left alone.
void replace_config_peer_id(core::env::Env& env, const path& config, std::string_view peer_id) {
  std::string text;
  try {
    text = read_file_limited(config, 1024 * 1024);
  } catch (const std::exception&) {
    return;
  }
  const std::string result =
      core::replace_toml_key_lines(text, "peer_id", "peer_id      = " + core::toml_basic_string(peer_id));
  try {
    const auto perms = std::filesystem::status(config).permissions();
    // Passes on the mode the file has now, so the rewrite does not loosen or tighten access to the
    // config.
    env.replace_file(config, result, static_cast<mode_t>(perms) & 07777);
  } catch (const std::exception&) {
    // The daemon then keeps the peer id it had; nothing else depends on it.
  }
}

// Mode 0600 limits the file to its owner. A bare file name has no parent path, and
// create_directories is then skipped, as it would fail on an empty path.
void write_private_file(core::env::Env& env, const path& file, std::string_view data) {
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
  env.replace_file(file, data, 0600);
}

// Copies `manifest` over the node's manifest, leaving the source where it is. No process may have
// the old database open at this point, since its journal files are deleted and the file is
// replaced beneath them.
void install_manifest(core::env::Env& env, const NodeLayout& node, const path& manifest,
                      const std::string& write_context) {
  const path target = node.manifest_db_path();
  core::with_context("Creating manifest directory", [&] {
    std::filesystem::create_directories(target.parent_path());
  });
  std::error_code ignored;
  // SQLite would look at a leftover write-ahead log when it opens the new file, though the log
  // belongs to the old database. For a target x.db the two names are x.db-wal and x.db-shm.
  std::filesystem::remove(path(target).replace_extension("db-wal"), ignored);
  std::filesystem::remove(path(target).replace_extension("db-shm"), ignored);
  core::with_context(write_context, [&] {
    // The copy is built beside the target so that the rename stays within one directory and file
    // system. Readers then see either the old manifest or the complete new one.
    const path tmp = path(target).replace_extension("db.install_tmp");
    // An interrupted earlier run may have left this file, and the copy below is opened as a new
    // file.
    env.remove(tmp);
    try {
      core::env::OpenOptions source = core::env::OpenOptions::read();
      auto in = env.open(manifest, source);
      auto out = env.open(tmp, core::env::OpenOptions::create_new(0600));
      std::vector<uint8_t> buf(1 << 20);
      // A read may return fewer bytes than the buffer holds, so only the first `n` are written; 0
      // marks the end of the file.
      for (size_t n; (n = in->read(buf)) != 0;) out->write_all(std::span<const uint8_t>(buf.data(), n));
      // The data must reach the disk before the rename, or a crash could leave the target name on
      // an incomplete file. Syncing the directory afterwards makes the rename itself last.
      out->sync();
      out->close();
      env.rename(tmp, target);
      env.sync_dir(target.parent_path());
    } catch (...) {
      std::error_code left;
      std::filesystem::remove(tmp, left);
      throw;
    }
  });
}

// Refuses a symbolic link as the last part of the path, though links in parent directories are
// still followed. Errors come as std::system_error, and the descriptor is closed on every way out.
std::string read_file_nofollow(const path& file, size_t max_bytes) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), file.string());
  std::string out;
  try {
    struct stat st {};
    // Checks the open descriptor and not the path, so the file that was checked is the one that is
    // read.
    if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category());
    if (!S_ISREG(st.st_mode)) throw std::system_error(EINVAL, std::generic_category(), "not a regular file");
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::system_error(errno, std::generic_category());
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
      // Tested after each piece, so memory use passes the limit by at most one 64 KiB buffer. A
      // file of exactly `max_bytes` is accepted.
      if (out.size() > max_bytes) throw std::system_error(EFBIG, std::generic_category());
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  return out;
}

// Makes the same checks as read_file_nofollow but reads nothing. O_NONBLOCK matters here: opening
// a FIFO without a writer would otherwise wait, and the type check would not be reached.
void check_regular_nofollow(const path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), file.string());
  struct stat st {};
  const int got = ::fstat(fd, &st);
  // Saved at once, because close may overwrite errno before the result of fstat is reported.
  const int err = errno;
  ::close(fd);
  if (got != 0) throw std::system_error(err, std::generic_category());
  if (!S_ISREG(st.st_mode)) throw std::system_error(EINVAL, std::generic_category(), "not a regular file");
}

// `reading` and `parsing` are the context texts for the two stages that can fail. The peer id and
// the Argon2 salt are required and must be strings, each with its own error; the verifier is
// optional and stays as initialized when absent.
RestoreIdentity read_restore_identity(const path& file, const std::string& reading,
                                      const std::string& parsing) {
  const std::string text =
      core::with_context(reading, [&] { return read_file_limited(file, 1024 * 1024); });
  const toml::table table = core::with_context(parsing, [&] { return core::parse_toml_table(text); });
  RestoreIdentity id;
  const auto* peer_id = table.get_as<std::string>("peer_id");
  if (!peer_id) throw core::Error(tr("recover_no_peer_id"));
  const auto* salt = table.get_as<std::string>("argon2_salt_hex");
  if (!salt) throw core::Error(tr("recover_no_argon2_salt"));
  id.fields = core::identity_fields_from_table(table);
  if (const auto* v = table.get_as<std::string>("passphrase_verifier_hex")) id.verifier_hex = v->get();
  return id;
}

Unlocked unlock_restored_identity(const RestoreIdentity& identity) {
  const auto& f = identity.fields;
  const IdentityKeys keys{f.argon2_salt_hex, f.argon2_params(), identity.verifier_hex,
                          f.wrapped_data_key_hex};
  // Kept in a local because unlock_data_key receives a pointer into it. A null pointer means that
  // the environment supplies no passphrase.
  const auto from_env = passphrase_from_env();
  return unlock_data_key(keys, {tr("recover_no_argon2_salt"), "mount_passphrase_prompt", "Reading passphrase",
                                from_env ? &*from_env : nullptr});
}

// Without a wrapped data key, five lines with the id and the Argon2 values are enough. With one,
// the full form is written, and a missing verifier is computed from `derived`. If `derived` is
// null as well, the verifier stays empty.
std::string restored_identity_text(const RestoreIdentity& identity, const core::Key* derived) {
  const auto& f = identity.fields;
  if (f.wrapped_data_key_hex.empty()) {
    return fmt::format(
        "peer_id = {}\nargon2_salt_hex = {}\nargon2_memory_kb = {}\nargon2_iterations = {}\n"
        "argon2_parallelism = {}\n",
        core::toml_basic_string(f.peer_id), core::toml_basic_string(f.argon2_salt_hex),
        f.argon2_memory_kb, f.argon2_iterations, f.argon2_parallelism);
  }
  std::string verifier = identity.verifier_hex;
  if (verifier.empty() && derived != nullptr) verifier = core::make_passphrase_verifier(*derived);
  return core::serialize_identity_toml(f.peer_id, f.argon2_salt_hex, f.argon2_memory_kb,
                                       f.argon2_iterations, f.argon2_parallelism, verifier,
                                       f.wrapped_data_key_hex);
}

ScratchFile::ScratchFile(std::string_view stem) {
  std::string name = (std::filesystem::temp_directory_path() / ("morvane-" + std::string(stem) + "-XXXXXX")).string();
  // mkostemp replaces the XXXXXX in `name` itself, so the path can be stored only after the call.
  // The file exists from here on, and later steps open it by name.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);  // 0600
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Creating a temporary file");
  ::close(fd);
  path_ = name;
}

ScratchFile::~ScratchFile() {
  // With an empty path the loop below would act on names such as "-wal" in the working directory.
  if (path_.empty()) return;
  // A manifest read here leaves its database journals beside it (a read-only
  // connection cannot fold them in): they go with the file.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::error_code ignored;  // dropped: a leftover in the temporary directory harms nothing
    std::filesystem::remove(path_.string() + suffix, ignored);
  }
}

// Fetches the sealed snapshot from `peer` and opens it with `key`, turning the expected failures
// into messages for the user. Each scratch file is removed by its destructor, so a throw at any
// stage leaves neither behind. On success both move into the result: the plain manifest to
// install, and the sealed file with its block map for hand_over_fetched.
FetchedSnapshot fetch_and_open_snapshot(core::env::Env& env, std::ostream& out, std::string_view peer,
                                        std::string_view peer_id, const core::Key& key) {
  out << tr("recover_fetching_manifest", {std::string(peer)}) << '\n' << std::flush;
  ScratchFile snapshot = core::with_context("Creating a file for the snapshot", [] { return ScratchFile("snapshot"); });
  try {
    // Opened for writing without asking for creation: ScratchFile has already made the file with
    // mode 0600.
    auto file = env.open(snapshot.file(), [] {
      core::env::OpenOptions o;
      o.access = core::env::OpenOptions::Access::Write;
      o.truncate = true;
      return o;
    }());
    // Passed on by reference, so that the tenths already shown are counted in this one object even
    // if the callee copies its callback.
    SnapshotProgress progress(out);
    fetch_manifest_snapshot_to(peer, peer_id, [&file](core::ByteView piece) { file->write_all(piece); }, {},
                               std::ref(progress));
    // Closed inside the try block, so that an error on closing is reported as a failed write, and
    // before the snapshot is opened for reading.
    file->close();
  } catch (const std::system_error& e) {
    throw core::Error(fmt::format("Fetch failed: writing {}: {}", snapshot.file().string(), e.code().message()));
  } catch (const FetchError& e) {
    switch (e.kind()) {
      case FetchError::Kind::Unreachable:
        throw core::Error(tr("recover_peer_unreachable", {std::string(peer)}));
      case FetchError::Kind::UnknownId:
        throw core::Error(tr("recover_peer_unknown_id", {std::string(peer)}));
      case FetchError::Kind::Other:
        throw core::Error(fmt::format("Fetch failed: {}", e.what()));
    }
    throw;
  }
  ScratchFile plain = core::with_context("Creating a file for the manifest", [] { return ScratchFile("manifest"); });
  std::optional<core::SnapshotBlockMap> map;
  try {
    map = core::open_manifest_snapshot_file(env, snapshot.file(), plain.file(), key);
  } catch (const core::CryptoError&) {
    throw core::Error(tr("recover_decrypt_failed"));
  } catch (const std::system_error& e) {
    throw core::Error(fmt::format("Opening the snapshot: {}", e.code().message()));
  }
  return FetchedSnapshot{std::move(plain), std::move(snapshot), std::move(map)};
}

// Places the sealed snapshot and its block map beside the node's manifest. It does nothing if
// opening the snapshot gave no map.
void hand_over_fetched(core::env::Env& env, const NodeLayout& node, const FetchedSnapshot& fetched) {
  if (!fetched.map) return;
  try {
    core::hand_over_snapshot(env, core::sealed_snapshot_beside(node.manifest_db_path()), fetched.sealed.file(),
                             *fetched.map);
  } catch (const std::system_error&) {
    // dropped: the peers are then sent the whole snapshot once
  }
}

// The latest is the greatest name in byte order; file times are not looked at. That works for
// suffixes of fixed width, whereas "_9" would rank above "_10". nullopt means that the parent
// cannot be opened or holds no match.
std::optional<path> find_latest_backup_dir(const path& parent) {
  DIR* dir = ::opendir(parent.c_str());
  if (dir == nullptr) return std::nullopt;
  std::optional<std::string> best;
  const uid_t me = ::geteuid();
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name.rfind("morvane_backup_", 0) != 0) continue;
    struct stat st {};
    // lstat: a link is never a backup, wherever it points.
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Backups must belong to the effective user and be writable by nobody else, since other users
    // could otherwise have supplied the content. Mode 0755 passes, 0775 does not.
    if (!S_ISDIR(st.st_mode) || st.st_uid != me || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      continue;
    // The name is copied because `name` points into the directory entry, which the next readdir
    // call may overwrite.
    if (!best || name > *best) best = std::string(name);
  }
  ::closedir(dir);
  if (!best) return std::nullopt;
  return parent / *best;
}

}  // namespace morvane::cli
