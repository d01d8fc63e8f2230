// A randomized, seeded exerciser of the mounted filesystem. Worker processes
// hold file handles and run random operations through a real mount, the
// test renames, removes and makes folders through it, and changes arrive
// from elsewhere through the daemon's store (a push, a removal, a rename, the
// sync pass taking up a queued file). Every answer is checked against a
// model of what the mount promises:
//   - an open sees the version the daemon holds at that moment;
//   - a handle that reads reads that one version to the end, whatever
//     happens to its name elsewhere, and fstat and shared maps of it show
//     that version too;
//   - handles that write share the file as written on this mount; every
//     acknowledged write is in the file stored at close, whole, and an
//     append lands at the end;
//   - renames and removals are complete when they return: files and
//     folders open for writing follow a rename, and a file removed while
//     open is not stored again.
// The daemon's side answers as the daemon's routes do (MemoryDaemon): the
// sync pass gives a file it stores a new upload time, a patch onto another
// version is refused with 409, a patch of a chunk the file does not have or
// of another shape is refused and counted; and the run injects daemon
// failures into write-backs and opens.
// The operations run one at a time, so a seed replays exactly; a failure
// prints the seed and the operations that led to it.
//
// MORVANE_EXERCISER_SEEDS=first:count and MORVANE_EXERCISER_OPS=n run it
// longer than the fixed budget; MORVANE_EXERCISER_ONLY narrows the operations
// (see ops()), MORVANE_EXERCISER_LOG=1 prints every operation of a failed run.
// MORVANE_EXERCISER_RULES=all (or a list of names) also checks the promises
// of kRules that kRulesOn leaves off (see Rule). MORVANE_EXERCISER_DROP_ENTRIES=1
// has the kernel forget unused entries between the two looks of each stat
// (see drop_unused_entries).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <ctime>
#include <string>
#include <vector>

#include "mount/exerciser_proto.h"
#include "mount/memory_daemon_test_util.h"
#include "mount/mount_fs.h"
#include "testing/fuse_checks.h"
#include "testing/temp_root.h"

extern char** environ;

namespace morvane::mount {
namespace {

namespace fs = std::filesystem;
using exerciser::digest;
using exerciser::seeded_bytes;
using testing::MemoryDaemon;

core::Bytes to_bytes(const std::string& s) { return core::Bytes(s.begin(), s.end()); }

// Promises checked only when turned on: in kRulesOn for every run, or by
// name in MORVANE_EXERCISER_RULES for one. With a rule off the model
// accepts the mount's older answer there (or the run leaves the case out).
enum Rule : size_t {
  // A reader of a file that the sync pass stores meanwhile reads it (the
  // pass gives it a new upload time, not new bytes).
  kPassKeepsVersion,
  // A folder holding a file created here and still open is listed with it
  // and not empty: rmdir answers ENOTEMPTY.
  kRmdirKeepsNewFiles,
  // A reader sees the bytes this mount's writers have written, and reads as
  // far as fstat tells.
  kReadersSeeWriters,
  // A file's time never goes back, and the pass storing bytes the mount
  // showed does not change it.
  kTimesNeverGoBack,
  // A file renamed or removed elsewhere while open for writing here leaves
  // no name behind: its close stores it under the new name or fails.
  kRenamedElsewhereWhileOpen,
  // Every stored version is one a writer produced, also when a write-back
  // fails part-way; growth costs no refused patch.
  kWholeVersionsOnly,
  // Over a thousand readers open at once are served.
  kManyReaders,
  // A handle is one version however it is looked at: fstat tells the size
  // its reads give, shared maps show its bytes, and a push, removal or
  // rename elsewhere, before or after its first read, takes none of it away;
  // readers share the writers' bytes only when they opened the version the
  // writers opened.
  kOneVersionPerHandle,
  // A version keeps its inode number and its time for as long as it is its
  // name's version: a stat of a name nothing changed since shows both again,
  // however often the kernel forgot the entry in between.
  kVersionsKeepInodes,
  // An open for reading fetches nothing of a stored version: the daemon
  // holds it for the first read.
  kOpensFetchNothing,
  // An open of a name that exists opens a version of it, however often the
  // name changes elsewhere meanwhile: never ESTALE, also when new versions
  // land during the open past the kernel's one retry.
  kOpensNeverStale,
  kRules
};
constexpr std::array<const char*, kRules> kRuleNames = {
    "pass_keeps_version", "rmdir_keeps_new_files", "readers_see_writers", "times_never_go_back",
    "renamed_elsewhere_while_open", "whole_versions_only", "many_readers", "one_version_per_handle",
    "versions_keep_inodes", "opens_fetch_nothing", "opens_never_stale"};
constexpr std::array<bool, kRules> kRulesOn = {true, true, true, true, true, true, true, true, true, true, true};

bool rule_on(Rule r) {
  if (kRulesOn[r]) return true;
  const char* list = std::getenv("MORVANE_EXERCISER_RULES");
  if (!list || !*list) return false;
  const std::string all = std::string(",") + list + ",";
  return all == ",all," || all.find(std::string(",") + kRuleNames[r] + ",") != std::string::npos;
}

// One worker process and the pipes to it.
class Worker {
 public:
  Worker() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    char* argv[] = {const_cast<char*>(MORVANE_EXERCISER_WORKER), nullptr};
    if (posix_spawn(&pid_, MORVANE_EXERCISER_WORKER, &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  ~Worker() {
    if (to_) std::fclose(to_);  // end of input ends the worker, closing what it holds
    if (from_) std::fclose(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  bool started() const { return pid_ > 0 && to_ && from_; }

  // The worker's answer to one command line.
  std::string ask(const std::string& line) {
    std::fprintf(to_, "%s\n", line.c_str());
    std::fflush(to_);
    char buf[256];
    if (!std::fgets(buf, sizeof buf, from_)) return "err worker-gone";
    std::string answer(buf);
    while (!answer.empty() && answer.back() == '\n') answer.pop_back();
    return answer;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// What the mount promises, kept beside it.
struct Model {
  struct OpenFile {
    std::string path;
    std::string data;
    bool dirty = false;    // written since the last write-back
    bool removed = false;  // unlinked or replaced while open
    bool created_here = false;  // made by an open here and not yet stored
    // Renamed (to this name) or removed (empty) elsewhere while open here.
    std::optional<std::string> elsewhere;
    int writers = 0;
  };
  struct Handle {
    int worker = 0;
    std::string path;
    std::shared_ptr<OpenFile> file;  // writers
    bool append = false;
    std::string version;  // readers: the bytes of the version opened
    bool may_fail = false;  // readers: replaced from elsewhere before a read
    bool has_read = false;
    bool saw_writer = false;  // readers: the file was open for writing here meanwhile
    bool readable = true;  // not O_WRONLY
    // Readers: the file the writers here held when its name was removed
    // or taken, which they read on.
    std::shared_ptr<OpenFile> follows;
    // Readers: the writers' file they share while it is written here.
    std::shared_ptr<OpenFile> beside;
    // Readers: the name has held other bytes since this version, or a file
    // was created under it here: the mount shows the name with another
    // inode, so no writer opened later holds this version, even where the
    // bytes the name holds then are the same (two empty files). A version
    // moved away elsewhere and back is the same one.
    bool superseded = false;
  };

  std::map<std::string, std::string> stored;  // the daemon's files
  std::set<std::string> dirs;                 // folders with a record of their own
  std::map<std::string, std::shared_ptr<OpenFile>> open;
  std::map<int, Handle> handles;              // by slot

  static bool under(const std::string& p, const std::string& top) {
    return p.size() > top.size() && p.starts_with(top) && p[top.size()] == '/';
  }
  static std::string parent(const std::string& p) {
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? "" : p.substr(0, slash);
  }
  bool is_dir(const std::string& p) const {
    if (p.empty() || dirs.count(p)) return true;
    for (const auto& [f, _] : stored)
      if (under(f, p)) return true;
    return false;
  }
  bool is_file(const std::string& p) const { return stored.count(p) || open.count(p); }
  // Files still only being written here count when `new_files_count`; else
  // rmdir takes them along.
  bool dir_empty(const std::string& p, bool new_files_count) const {
    for (const auto& d : dirs)
      if (under(d, p)) return false;
    for (const auto& [f, _] : stored)
      if (under(f, p)) return false;
    if (new_files_count)
      for (const auto& [f, o] : open)
        if (under(f, p) && !o->removed) return false;
    return true;
  }
  // An open file here that the daemon now holds elsewhere, or not at all:
  // left alone by the namespace operations until it is closed.
  bool detached(const std::string& p) const {
    for (const auto& [f, o] : open)
      if (o->elsewhere && (f == p || under(f, p))) return true;
    return false;
  }
  const OpenFile* writer_of(const std::string& p) const {
    auto it = open.find(p);
    return it != open.end() && !it->second->removed ? it->second.get() : nullptr;
  }
  std::vector<std::string> folders() const {
    std::set<std::string> out{""};
    for (const auto& d : dirs) out.insert(d);
    for (const auto& [f, _] : stored)
      for (std::string p = parent(f); !p.empty(); p = parent(p)) out.insert(p);
    return {out.begin(), out.end()};
  }
  std::vector<std::string> files() const {
    std::set<std::string> out;
    for (const auto& [f, _] : stored) out.insert(f);
    for (const auto& [f, o] : open)
      if (!o->elsewhere) out.insert(f);
    return {out.begin(), out.end()};
  }
  // A folder that loses an entry through the mount keeps a record of its own.
  void keep_parent(const std::string& p) {
    if (!parent(p).empty() && is_dir(parent(p))) dirs.insert(parent(p));
  }
  // The name `p` holds what is stored there now (or, `created`, a file
  // made under it here).
  void superseded(const std::string& p, bool created = false) {
    const auto s = stored.find(p);
    for (auto& [slot, h] : handles)
      if (!h.file && h.path == p && (created || (s != stored.end() && s->second != h.version))) h.superseded = true;
  }
  // Readers of `p` that have not read yet may find their version gone
  // (where a handle is not yet one version).
  void replaced_elsewhere(const std::string& p) {
    superseded(p);
    if (rule_on(kOneVersionPerHandle)) return;
    for (auto& [slot, h] : handles)
      if (!h.file && h.path == p && !h.has_read) h.may_fail = true;
  }
  // A writer opened `p` afresh (no writers' file was open there): its
  // readers read what it writes, those of the version it opened only (a
  // reader of a version replaced elsewhere since holds another file). A
  // writer that joins a file already open adds no reader: that file began
  // from the version stored when it was opened, and bytes stored since (an
  // empty file is the common case) can match a reader's version by chance.
  void join_writer(const std::string& p, const std::shared_ptr<OpenFile>& file) {
    const auto s = stored.find(p);
    for (auto& [slot, h] : handles) {
      if (h.file || h.path != p) continue;
      if (rule_on(kOneVersionPerHandle) &&
          (h.beside || h.superseded || s == stored.end() || s->second != h.version))
        continue;
      h.saw_writer = true;
      h.beside = file;
    }
  }
  // The writers' file a reader reads while it is written here, if any.
  const OpenFile* live_writer(const Handle& h) const {
    if (h.file) return nullptr;
    if (h.follows) return h.follows.get();
    if (!rule_on(kOneVersionPerHandle)) return writer_of(h.path);
    auto it = open.find(h.path);
    return h.beside && it != open.end() && it->second == h.beside && !h.beside->removed ? h.beside.get() : nullptr;
  }
  void write_back(OpenFile& f) {
    if (f.dirty && !f.removed) {
      stored[f.path] = f.data;
      superseded(f.path);
      f.created_here = false;
    }
    f.dirty = false;
  }
  void drop(const std::string& p) {
    // Readers keep the file they opened, never what takes the name next.
    for (auto& [slot, h] : handles) {
      if (h.file || !(h.path == p || under(h.path, p))) continue;
      if (auto o = open.find(h.path);
          o != open.end() && !h.follows && (!rule_on(kOneVersionPerHandle) || h.beside == o->second))
        h.follows = o->second;
      h.path = "(removed) " + h.path;
    }
    for (auto it = open.begin(); it != open.end();) {
      if (it->first == p || under(it->first, p)) {
        it->second->removed = true;
        it = open.erase(it);
      } else {
        ++it;
      }
    }
  }
  void move(const std::string& from, const std::string& to) {
    const auto renamed = [&](const std::string& p) { return to + p.substr(from.size()); };
    drop(to);
    stored.erase(to);
    std::map<std::string, std::string> s;
    for (auto& [p, d] : stored) s[p == from || under(p, from) ? renamed(p) : p] = std::move(d);
    stored = std::move(s);
    std::set<std::string> ds;
    for (const auto& d : dirs) ds.insert(d == from || under(d, from) ? renamed(d) : d);
    dirs = std::move(ds);
    std::map<std::string, std::shared_ptr<OpenFile>> o;
    for (auto& [p, f] : open) {
      if (p == from || under(p, from)) f->path = renamed(p);
      o[f->path] = f;
    }
    open = std::move(o);
    for (auto& [slot, h] : handles)
      if (h.path == from || under(h.path, from)) h.path = renamed(h.path);
  }
};

class Exerciser {
 public:
  // `first_run`: the first of the test's runs, which also opens over a
  // thousand readers at once where that is checked.
  Exerciser(uint64_t seed, fs::path mnt, MemoryDaemon& daemon, std::vector<std::unique_ptr<Worker>>& workers,
            bool first_run = false)
      : rng_(seed), seed_(seed), first_run_(first_run), mnt_(std::move(mnt)), daemon_(daemon), workers_(workers) {}

  // Runs `ops` operations; false at the first broken promise.
  bool run(int ops) {
    for (int i = 0; i < ops && ok_; ++i) {
      if (i == ops / 2 && allowed("many_handles")) many_handles();  // once, halfway
      if (ok_) step();
      if (ok_ && i % 50 == 49) check_namespace();
    }
    for (auto it = model_.handles.begin(); ok_ && it != model_.handles.end(); it = model_.handles.begin())
      close(it->first);
    if (ok_) check_namespace();
    if (ok_) check_store();
    if (ok_ && rule_on(kWholeVersionsOnly)) check_no_refusals();
    return ok_;
  }

  std::string report() const {
    std::ostringstream out;
    out << "seed " << seed_ << ": " << failure_ << "\nlast operations:\n";
    for (const auto& op : log_) out << "  " << op << "\n";
    return out.str();
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }
  template <class V>
  const typename V::value_type& any(const V& v) {
    return v[pick(v.size())];
  }

  void note(const std::string& op) {
    log_.push_back(op);
    if (log_.size() > kLogLines) log_.pop_front();
  }
  void fail(const std::string& why) {
    if (ok_) failure_ = why;
    ok_ = false;
  }
  std::string abs(const std::string& p) const { return (mnt_ / p).string(); }

  std::string fresh_name() {
    static const char* kNames[] = {"a", "b", "c", "d", "e"};
    const auto folders = model_.folders();
    const std::string& dir = any(folders);
    if (dir.size() > 6) return kNames[pick(5)];  // keep the tree shallow
    return (dir.empty() ? "" : dir + "/") + kNames[pick(5)];
  }
  // A file's size may jump past a 4 MiB slice now and then.
  size_t some_length() { return chance(3) ? (4u << 20) + pick(200000) : 1 + pick(3000); }
  static constexpr size_t kSlice = 4u << 20;

  // The operations by weight. MORVANE_EXERCISER_ONLY=name,name,... keeps
  // only those, to look at one kind of fault at a time ("many_handles" names
  // the many readers opened once halfway through a run).
  struct Op {
    const char* name;
    int weight;
    void (Exerciser::*run)();
  };
  static const std::vector<Op>& ops() {
    static const std::vector<Op> all = {
      {"open_read", 14, &Exerciser::open_read},     {"open_write", 16, &Exerciser::open_write},
      {"write", 20, &Exerciser::write},             {"read", 12, &Exerciser::read},
      {"truncate", 2, &Exerciser::truncate},        {"fsync", 2, &Exerciser::fsync},
      {"close", 10, &Exerciser::close_any},         {"rename", 4, &Exerciser::rename},
      {"unlink", 2, &Exerciser::unlink},            {"mkdir", 2, &Exerciser::mkdir},
      {"rmdir", 3, &Exerciser::rmdir},              {"push", 6, &Exerciser::push},
      {"remove_elsewhere", 2, &Exerciser::remove_elsewhere},
      {"rename_elsewhere", 2, &Exerciser::rename_elsewhere},
      {"settle", 2, &Exerciser::settle},            {"check", 3, &Exerciser::check_one},
      {"pass", 4, &Exerciser::pass},                {"grow", 3, &Exerciser::grow},
      {"stat_read", 3, &Exerciser::stat_read},      {"stat_time", 3, &Exerciser::stat_time},
      {"fail_write_back", 2, &Exerciser::fail_write_back},
      {"fail_open", 1, &Exerciser::fail_open},
      {"append_after_push", 2, &Exerciser::append_after_push},
      {"replace_under_writer", 1, &Exerciser::replace_under_writer},
      {"push_after_fsync", 2, &Exerciser::push_after_fsync},
      {"map_versions", 2, &Exerciser::map_versions},
      {"gone_elsewhere", 3, &Exerciser::gone_elsewhere},
      {"open_while_pushed", 2, &Exerciser::open_while_pushed},
    };
    return all;
  }

  static bool allowed(const char* name) {
    const char* only = std::getenv("MORVANE_EXERCISER_ONLY");
    if (!only || !*only) return true;
    const std::string list = std::string(",") + only + ",";
    return list.find(std::string(",") + name + ",") != std::string::npos;
  }

  void step() {
    int total = 0;
    for (const auto& op : ops()) total += allowed(op.name) ? op.weight : 0;
    if (total == 0) return;
    int roll = static_cast<int>(pick(static_cast<size_t>(total)));
    for (const auto& op : ops()) {
      if (!allowed(op.name)) continue;
      if (roll < op.weight) return (this->*op.run)();
      roll -= op.weight;
    }
  }

  // ---- handles ----

  std::vector<int> slots(bool writers) const {
    std::vector<int> out;
    for (const auto& [slot, h] : model_.handles)
      if (static_cast<bool>(h.file) == writers) out.push_back(slot);
    return out;
  }
  Worker& worker_of(int slot) { return *workers_[static_cast<size_t>(model_.handles[slot].worker)]; }

  void open_read() {
    const auto files = model_.files();
    if (files.empty() || model_.handles.size() >= 8) return;
    const std::string path = any(files);
    const int slot = next_slot_++;
    const int w = static_cast<int>(pick(workers_.size()));
    note("r" + std::to_string(slot) + " = open(" + path + ", O_RDONLY) in worker " + std::to_string(w));
    const size_t pulls = pulls_of_stored(path);
    const std::string answer = workers_[static_cast<size_t>(w)]->ask("open " + std::to_string(slot) + " " +
                                                                      std::to_string(O_RDONLY) + " " + abs(path));
    if (answer != "ok") return fail("open for reading of " + path + " answered " + answer);
    check_fetched_nothing(path, pulls);
    Model::Handle h;
    h.worker = w;
    h.path = path;
    // An open sees what the daemon holds; a file made here and not yet
    // written back holds nothing there yet.
    auto s = model_.stored.find(path);
    h.version = s != model_.stored.end() ? s->second : std::string();
    h.saw_writer = model_.writer_of(path) != nullptr;
    if (h.saw_writer) h.beside = model_.open[path];
    model_.handles[slot] = std::move(h);
  }

  void open_write() {
    if (model_.handles.size() >= 8) return;
    const auto files = model_.files();
    const bool existing = !files.empty() && chance(70);
    const std::string path = existing ? any(files) : fresh_name();
    if (!existing && (model_.is_file(path) || model_.is_dir(path))) return;
    int flags = chance(50) ? O_WRONLY : O_RDWR;
    const bool append = chance(40);
    const bool trunc = !append && chance(20);
    if (append) flags |= O_APPEND;
    if (trunc) flags |= O_TRUNC;
    if (!existing) flags |= O_CREAT;
    const int slot = next_slot_++;
    const int w = static_cast<int>(pick(workers_.size()));
    note("w" + std::to_string(slot) + " = open(" + path + (append ? ", O_APPEND" : "") + (trunc ? ", O_TRUNC" : "") +
         (existing ? "" : ", O_CREAT") + ") in worker " + std::to_string(w));
    const std::string answer = workers_[static_cast<size_t>(w)]->ask("open " + std::to_string(slot) + " " +
                                                                      std::to_string(flags) + " " + abs(path));
    if (answer != "ok") return fail("open for writing of " + path + " answered " + answer);
    auto& file = model_.open[path];
    if (!file) {
      file = std::make_shared<Model::OpenFile>();
      file->path = path;
      if (auto s = model_.stored.find(path); existing && s != model_.stored.end()) file->data = s->second;
      if (!existing) file->dirty = true;  // a new file is stored at its first close, empty or not
      file->created_here = !existing;
      if (!existing) model_.superseded(path, true);
      model_.join_writer(path, file);
    }
    if (trunc && !file->data.empty()) {
      // Truncating an empty file changes nothing: there is nothing to store.
      file->data.clear();
      file->dirty = true;
    }
    ++file->writers;
    Model::Handle h;
    h.worker = w;
    h.path = path;
    h.file = file;
    h.append = append;
    h.readable = (flags & O_ACCMODE) == O_RDWR;
    model_.handles[slot] = std::move(h);
  }

  void write() {
    const auto ws = slots(true);
    if (ws.empty()) return;
    write_slot(any(ws));
  }

  void write_slot(int slot) {
    auto& h = model_.handles[slot];
    Model::OpenFile& f = *h.file;
    const size_t length = some_length();
    const uint64_t seed = rng_();
    const std::string data = seeded_bytes(seed, length);
    std::string answer;
    if (h.append) {
      note("write(w" + std::to_string(slot) + ", " + std::to_string(length) + " bytes) appends to " + f.path);
      answer = worker_of(slot).ask("write " + std::to_string(slot) + " " + std::to_string(length) + " " +
                                   std::to_string(seed));
      f.data += data;
    } else {
      const size_t offset = pick(f.data.size() + 2000);
      note("pwrite(w" + std::to_string(slot) + ", " + std::to_string(length) + " bytes at " + std::to_string(offset) +
           ") to " + f.path);
      answer = worker_of(slot).ask("pwrite " + std::to_string(slot) + " " + std::to_string(offset) + " " +
                                   std::to_string(length) + " " + std::to_string(seed));
      if (f.data.size() < offset + length) f.data.resize(offset + length, '\0');
      f.data.replace(offset, length, data);
    }
    f.dirty = true;
    if (answer != "ok " + std::to_string(length)) fail("a write to " + f.path + " answered " + answer);
  }

  void read() {
    if (model_.handles.empty()) return;
    std::vector<int> all;
    for (const auto& [slot, h] : model_.handles)
      if (h.readable) all.push_back(slot);
    if (all.empty()) return;
    read_slot(any(all));
  }

  // The bytes a read of a handle may give: its own file, a reader's
  // version, and, where readers see this mount's writers, the writer's
  // bytes while one writes here (only those) or what was stored since.
  std::vector<const std::string*> views_of(const Model::Handle& h) const {
    std::vector<const std::string*> views;
    const Model::OpenFile* live = model_.live_writer(h);
    if (h.file) {
      views.push_back(&h.file->data);
    } else if (rule_on(kReadersSeeWriters) && live) {
      views.push_back(&live->data);
    } else {
      views.push_back(&h.version);
      auto s = model_.stored.find(h.path);
      if (h.saw_writer && s != model_.stored.end()) views.push_back(&s->second);
      if (live) views.push_back(&live->data);  // where the rule is off, either answer holds
    }
    return views;
  }

  void read_slot(int slot) {
    auto& h = model_.handles[slot];
    const std::vector<const std::string*> views = views_of(h);
    const std::string& bytes = *views.front();
    const size_t offset = chance(30) ? 0 : pick(bytes.size() + 100);
    const size_t length = chance(30) ? bytes.size() + 100 : 1 + pick(5000);
    note("pread(" + std::string(h.file ? "w" : "r") + std::to_string(slot) + ", " + std::to_string(length) +
         " at " + std::to_string(offset) + ") of " + h.path);
    const std::string answer = worker_of(slot).ask("pread " + std::to_string(slot) + " " + std::to_string(offset) +
                                                   " " + std::to_string(length));
    std::string expected;
    for (const std::string* v : views) {
      const std::string want = offset >= v->size() ? std::string() : v->substr(offset, length);
      const std::string e = "ok " + std::to_string(want.size()) + " " + std::to_string(digest(want));
      if (answer == e) {
        h.has_read = true;
        return;
      }
      if (expected.empty()) expected = e;
    }
    if (!h.file && h.may_fail && answer == "err " + std::to_string(EIO)) return;
    fail("a read of " + h.path + " answered '" + answer + "', the version it opened gives '" + expected + "'");
  }

  // A reader reads as far as fstat tells it the file goes.
  void stat_read() {
    if (!rule_on(kReadersSeeWriters)) return;
    std::vector<int> readers;
    for (const auto& [slot, h] : model_.handles)
      if (!h.file && (rule_on(kOneVersionPerHandle) || !h.path.starts_with("(removed) "))) readers.push_back(slot);
    if (readers.empty()) return;
    const int slot = any(readers);
    note("fstat(r" + std::to_string(slot) + ") then a read to its end, of " + model_.handles[slot].path);
    if (rule_on(kOneVersionPerHandle)) return check_handle(slot);
    auto& h = model_.handles[slot];
    const std::string st = worker_of(slot).ask("fstat " + std::to_string(slot));
    // (A file removed elsewhere has no size to tell either, also while a
    // writer here holds it.)
    const Model::OpenFile* writing = model_.writer_of(h.path);
    if (!st.starts_with("ok ") && !model_.stored.count(h.path) && (!writing || writing->elsewhere)) return;
    if (!st.starts_with("ok ")) return fail("fstat of a reader of " + h.path + " answered " + st);
    const uint64_t size = std::strtoull(st.c_str() + 3, nullptr, 10);
    const std::string answer = worker_of(slot).ask("pread " + std::to_string(slot) + " 0 " + std::to_string(size + 4096));
    if (h.may_fail && answer == "err " + std::to_string(EIO)) return;
    const uint64_t got = answer.starts_with("ok ") ? std::strtoull(answer.c_str() + 3, nullptr, 10) : UINT64_MAX;
    if (got == size) return;
    // Replaced elsewhere since its open, and no writer here: the handle
    // reads its own version, which stat no longer describes.
    const auto s = model_.stored.find(h.path);
    if (!model_.writer_of(h.path) && !h.follows && got == h.version.size() &&
        (s == model_.stored.end() || s->second != h.version))
      return;
    fail("a reader of " + h.path + " told size " + std::to_string(size) + " by fstat read '" + answer +
         "' (the version it opened has " + std::to_string(h.version.size()) + " bytes)");
  }

  // One handle, one version: fstat answers, and tells the size a read to
  // the real end gives (the read asks for far more than any view holds),
  // and those bytes are the handle's.
  void check_handle(int slot) {
    auto& h = model_.handles[slot];
    const std::string st = worker_of(slot).ask("fstat " + std::to_string(slot));
    if (!st.starts_with("ok ")) return fail("fstat of a reader of " + h.path + " answered " + st);
    const uint64_t size = std::strtoull(st.c_str() + 3, nullptr, 10);
    const auto views = views_of(h);
    size_t longest = 0;
    for (const std::string* v : views) longest = std::max(longest, v->size());
    const std::string answer =
        worker_of(slot).ask("pread " + std::to_string(slot) + " 0 " + std::to_string(longest + size + (1u << 20)));
    for (const std::string* v : views)
      if (answer == "ok " + std::to_string(v->size()) + " " + std::to_string(digest(*v))) {
        if (v->size() != size)
          return fail("a reader of " + h.path + " told size " + std::to_string(size) + " by fstat reads " +
                      std::to_string(v->size()) + " bytes of its version");
        h.has_read = true;
        return;
      }
    fail("a reader of " + h.path + " told size " + std::to_string(size) + " by fstat read '" + answer +
         "', not its version (" + std::to_string(h.version.size()) + " bytes)");
  }

  // A map of a handle: `op` "map" (a new one), "hold" (a new one, kept) or
  // "held" (the kept one, read again) must show `want`. False (and nothing
  // failed) where the kernel cannot map direct-I/O files shared.
  bool check_map(int slot, const std::string& op, const std::string& want) {
    const std::string answer = worker_of(slot).ask(op + " " + std::to_string(slot));
    if (answer == "err " + std::to_string(ENODEV)) return false;
    const std::string expected = "ok " + std::to_string(want.size()) + " " + std::to_string(digest(want));
    if (answer != expected)
      fail(op + " of r" + std::to_string(slot) + " (" + model_.handles[slot].path + ") showed '" + answer +
           "', its version gives '" + expected + "'");
    return true;
  }

  // A reader of a file nobody writes here, opened by a worker; -1 when the
  // open failed (already reported) or there is none to open.
  // The daemon's pulls so far; SIZE_MAX when the path holds no stored
  // version (none, or one still queued: its bytes are taken at the open).
  size_t pulls_of_stored(const std::string& path) {
    return daemon_.with_store([&](testing::FakeApi& api) {
      return api.content(path) && !api.queued(path) ? api.pulls : SIZE_MAX;
    });
  }
  void check_fetched_nothing(const std::string& path, size_t pulls_before) {
    if (!rule_on(kOpensFetchNothing) || pulls_before == SIZE_MAX) return;
    const size_t pulls = daemon_.with_store([](testing::FakeApi& api) { return api.pulls; });
    if (pulls != pulls_before) fail("an open for reading of " + path + " fetched it");
  }

  int open_quiet_reader(std::string& path) {
    std::vector<std::string> quiet;
    for (const auto& [p, _] : model_.stored)
      if (!model_.open.count(p) && !model_.detached(p)) quiet.push_back(p);
    if (quiet.empty() || model_.handles.size() >= 7) return -1;
    path = any(quiet);
    const int slot = next_slot_++;
    const int w = static_cast<int>(pick(workers_.size()));
    note("r" + std::to_string(slot) + " = open(" + path + ", O_RDONLY) in worker " + std::to_string(w));
    const size_t pulls = pulls_of_stored(path);
    const std::string answer = workers_[static_cast<size_t>(w)]->ask("open " + std::to_string(slot) + " " +
                                                                      std::to_string(O_RDONLY) + " " + abs(path));
    if (answer != "ok") {
      fail("open for reading of " + path + " answered " + answer);
      return -1;
    }
    check_fetched_nothing(path, pulls);
    Model::Handle h;
    h.worker = w;
    h.path = path;
    h.version = model_.stored[path];
    model_.handles[slot] = std::move(h);
    return slot;
  }

  void push_to(const std::string& path, const std::string& data) {
    upload_date_ = std::max<int64_t>(upload_date_ + 1, static_cast<int64_t>(::time(nullptr)));
    daemon_.with_store([&](testing::FakeApi& api) { api.put_file(path, to_bytes(data), upload_date_); });
    forget_times(path);
    model_.stored[path] = data;
    model_.replaced_elsewhere(path);
  }

  // Two readers of two versions of one file, both mapping it: each map
  // shows its handle's version, one made before the new version arrived
  // and one made after.
  void map_versions() {
    if (!rule_on(kOneVersionPerHandle) || maps_refused_) return;
    std::string path;
    const int a = open_quiet_reader(path);
    if (a < 0) return;
    const std::string first = model_.stored[path];
    note("hold a map of r" + std::to_string(a));
    if (!check_map(a, "hold", first)) {
      maps_refused_ = true;
      return;
    }
    const std::string second = seeded_bytes(rng_(), pick(3) == 0 ? first.size() : 1 + pick(6000));
    note("push elsewhere of " + std::to_string(second.size()) + " bytes to " + path);
    push_to(path, second);
    std::string again;
    const int b = open_quiet_reader(again);
    if (b < 0 || again != path) return;  // another file; the maps of this one are checked another time
    note("maps of r" + std::to_string(b) + ", then of r" + std::to_string(a) + ", then r" + std::to_string(a) +
         "'s held map");
    if (ok_) check_map(b, "map", second);
    if (ok_) check_map(a, "map", first);
    if (ok_) check_map(a, "held", first);
    if (ok_) check_handle(a);
    if (ok_) check_handle(b);
  }

  // A reader whose file is removed or renamed elsewhere, before or after
  // its first read, still tells and reads its version.
  void gone_elsewhere() {
    if (!rule_on(kOneVersionPerHandle)) return;
    std::string path;
    const int slot = open_quiet_reader(path);
    if (slot < 0) return;
    if (chance(50)) {
      note("pread(r" + std::to_string(slot) + ") of " + path);
      read_slot(slot);
    }
    const std::string to = fresh_name();
    if (chance(50) || model_.is_file(to) || model_.is_dir(to) || model_.detached(to) ||
        Model::under(to, path)) {
      note("removal elsewhere of " + path + ", open for reading here");
      daemon_.with_store([&](testing::FakeApi& api) { api.request_delete_file(path); });
      model_.stored.erase(path);
    } else {
      note("rename elsewhere of " + path + " to " + to + ", open for reading here");
      daemon_.with_store([&](testing::FakeApi& api) { api.request_rename(path, to); });
      model_.stored[to] = std::move(model_.stored[path]);
      model_.stored.erase(path);
      forget_times(to);
    }
    forget_times(path);
    if (ok_) check_handle(slot);
  }

  void truncate() {
    const auto ws = slots(true);
    if (ws.empty()) return;
    const int slot = any(ws);
    Model::OpenFile& f = *model_.handles[slot].file;
    const size_t size = pick(f.data.size() + 3000);
    note("ftruncate(w" + std::to_string(slot) + ", " + std::to_string(size) + ") of " + f.path);
    const std::string answer = worker_of(slot).ask("ftruncate " + std::to_string(slot) + " " + std::to_string(size));
    f.data.resize(size, '\0');
    f.dirty = true;
    if (answer != "ok") fail("ftruncate of " + f.path + " answered " + answer);
  }

  void fsync() {
    const auto ws = slots(true);
    if (ws.empty()) return;
    const int slot = any(ws);
    Model::OpenFile& f = *model_.handles[slot].file;
    note("fsync(w" + std::to_string(slot) + ") of " + f.path);
    const std::string answer = worker_of(slot).ask("fsync " + std::to_string(slot));
    written_back(f, answer, "fsync");
  }

  std::optional<std::string> held(const std::string& path) {
    return daemon_.with_store([&](testing::FakeApi& api) -> std::optional<std::string> {
      auto c = api.content(path);
      if (!c) return std::nullopt;
      return std::string(c->begin(), c->end());
    });
  }
  std::optional<std::string> modelled(const std::string& path) const {
    auto it = model_.stored.find(path);
    if (it == model_.stored.end()) return std::nullopt;
    return it->second;
  }

  // The model after a write-back (a flush at close, an fsync) answered
  // `answer`. It must succeed unless a failure was injected into it or the
  // file went elsewhere meanwhile; a failed one leaves the old version or
  // stores the new one whole, never a mix.
  void written_back(Model::OpenFile& f, const std::string& answer, const std::string& op) {
    // A daemon whose disk is full is told as such, any other failure as EIO.
    const bool failed = answer == "err " + std::to_string(injecting_ ? injected_errno_ : EIO);
    if (f.elsewhere && !f.removed && f.dirty) {
      // Stored under the name the file has now, or refused: never under
      // the old name alone.
      const std::string target = f.elsewhere->empty() ? f.path : *f.elsewhere;
      const auto at_target = held(target);
      if (!failed && answer != "ok") return fail(op + " of " + f.path + " answered " + answer);
      if (!failed && at_target != f.data)
        return fail(op + " of " + f.path + ", " + (f.elsewhere->empty() ? "removed" : "renamed to " + target) +
                    " elsewhere, succeeded but the daemon does not hold its bytes there");
      if (failed && at_target != modelled(target))
        return fail(op + " of " + f.path + " failed but changed what the daemon holds at " + target);
      if (target != f.path && held(f.path) != modelled(f.path))
        return fail(op + " of " + f.path + ", renamed elsewhere to " + target + ", stored it under its old name");
      if (!failed) {
        model_.stored[target] = f.data;
        model_.superseded(target);
        f.dirty = false;
      }
      return;
    }
    if (f.elsewhere && !failed && answer != "ok") return fail(op + " of " + f.path + " answered " + answer);
    if (f.elsewhere) return;  // nothing to store
    if (!failed || !injecting_) {
      model_.write_back(f);
      if (answer != "ok") fail(op + " of " + f.path + " answered " + answer);
      return;
    }
    // An injected failure: the old version stays or the new one is stored.
    const auto now = held(f.path);
    if (now && *now == f.data && !f.removed) {
      model_.write_back(f);
    } else if (now != modelled(f.path)) {
      if (rule_on(kWholeVersionsOnly))
        return fail(op + " of " + f.path + " failed and left the daemon a version nobody wrote (" +
                    std::to_string(now ? now->size() : 0) + " bytes)");
      if (now) model_.stored[f.path] = *now;  // an older answer: the model takes what is there
      model_.superseded(f.path);
    }
  }

  void close_any() {
    if (model_.handles.empty()) return;
    std::vector<int> all;
    for (const auto& [slot, h] : model_.handles) all.push_back(slot);
    close(any(all));
  }

  void close(int slot) {
    auto h = model_.handles[slot];
    note("close(" + std::string(h.file ? "w" : "r") + std::to_string(slot) + ") of " + h.path);
    const std::string answer = worker_of(slot).ask("close " + std::to_string(slot));
    model_.handles.erase(slot);
    if (h.file) {
      barrier();
      written_back(*h.file, answer, "close");
      if (--h.file->writers == 0) {
        auto it = model_.open.find(h.file->path);
        if (it != model_.open.end() && it->second == h.file) {
          model_.open.erase(it);
          // Readers that read the writers' bytes read on in the version
          // the daemon holds now, as if opened now.
          // Those of a file moved or removed elsewhere meanwhile may hold
          // on to what the writers left.
          for (auto& [_, r] : model_.handles) {
            if (r.file || r.path != h.file->path || !r.saw_writer) continue;
            if (rule_on(kOneVersionPerHandle) && r.beside != h.file) continue;
            r.beside.reset();
            // (A file removed elsewhere that its close stored again is
            // under its name again.)
            auto s = model_.stored.find(r.path);
            const bool named = !h.file->elsewhere || (h.file->elsewhere->empty() && answer == "ok");
            if (s != model_.stored.end() && named) {
              r.version = s->second;
              r.superseded = false;
              continue;
            }
            r.version = h.file->data;
            r.may_fail = true;
            r.path = "(removed) " + r.path;
          }
        }
      }
    } else if (answer != "ok") {
      fail("close of " + h.path + " answered " + answer);
    }
  }

  // The kernel sends a file's release after close returns; a lookup of a
  // name nobody has reaches the mount after it, so what the release stores
  // is in the daemon once the lookup is answered.
  void barrier() {
    struct stat st {};
    ::stat(abs(".barrier-" + std::to_string(++barriers_)).c_str(), &st);
  }

  // A write that takes the file across its next 4 MiB slice boundary.
  void grow() {
    const auto ws = slots(true);
    if (ws.empty()) return;
    const int slot = any(ws);
    const bool append = model_.handles[slot].append;
    Model::OpenFile& f = *model_.handles[slot].file;
    if (f.data.size() >= kSlice) return;  // one boundary is enough, and keeps the run short
    const size_t boundary = kSlice;
    // An appender writes from the end up to past the boundary.
    const size_t offset = append ? f.data.size() : boundary - 1 - pick(3000);
    const size_t length = append ? boundary - offset + 1 + pick(3000) : 1000 + pick(4000);
    const uint64_t seed = rng_();
    note((append ? "write(w" : "pwrite(w") + std::to_string(slot) + ", " + std::to_string(length) + " bytes at " +
         std::to_string(offset) + ") to " + f.path + ", across a slice boundary");
    const std::string answer =
        append ? worker_of(slot).ask("write " + std::to_string(slot) + " " + std::to_string(length) + " " +
                                     std::to_string(seed))
               : worker_of(slot).ask("pwrite " + std::to_string(slot) + " " + std::to_string(offset) + " " +
                                     std::to_string(length) + " " + std::to_string(seed));
    if (f.data.size() < offset + length) f.data.resize(offset + length, '\0');
    f.data.replace(offset, length, seeded_bytes(seed, length));
    f.dirty = true;
    if (answer != "ok " + std::to_string(length)) fail("a write to " + f.path + " answered " + answer);
  }

  // An fsync while the daemon fails: a patch part-way (or none), and the
  // whole file once or until the end of the fsync.
  void fail_write_back() {
    std::vector<int> ws;
    for (const auto& [slot, h] : model_.handles)
      if (h.file && h.file->dirty && !h.file->removed && !h.file->elsewhere) ws.push_back(slot);
    if (ws.empty()) return;
    // Files of several slices show a write-back stopped half-way.
    std::vector<int> big;
    for (const int w : ws)
      if (model_.handles[w].file->data.size() > kSlice) big.push_back(w);
    const int slot = !big.empty() && chance(70) ? any(big) : any(ws);
    Model::OpenFile& f = *model_.handles[slot].file;
    const size_t patch_skip = pick(3);
    const bool queue_once = chance(50);
    // Taken from the draws above, so that every seed replays as before.
    const long queue_status = patch_skip == 1 ? 507 : 500;
    note("the daemon fails patch " + std::to_string(patch_skip) + " and " +
         (queue_once ? "the next queue" : "every queue") + " with " + std::to_string(queue_status) + "; fsync(w" +
         std::to_string(slot) + ") of " + f.path);
    daemon_.with_store([&](testing::FakeApi& api) {
      api.fail("patch", 500, patch_skip, 1);
      api.fail("queue", queue_status, 0, queue_once ? 1 : SIZE_MAX);
    });
    injecting_ = true;
    injected_errno_ = queue_status == 507 ? ENOSPC : EIO;
    const std::string answer = worker_of(slot).ask("fsync " + std::to_string(slot));
    daemon_.with_store([&](testing::FakeApi& api) {
      api.clear_failure("patch");
      api.clear_failure("queue");
    });
    written_back(f, answer, "fsync");
    injecting_ = false;
  }

  // An open for writing, or a reader's first read, while the daemon fails
  // the pull: EIO, or the bytes.
  void fail_open() {
    std::vector<int> fresh;
    for (const auto& [slot, h] : model_.handles)
      if (!h.file && !h.has_read && !h.may_fail) fresh.push_back(slot);
    daemon_.with_store([&](testing::FakeApi& api) { api.fail("pull", 500, 0, 1); });
    if (!fresh.empty() && chance(50)) {
      const int slot = any(fresh);
      note("the daemon fails the next pull; the first read of r" + std::to_string(slot));
      model_.handles[slot].may_fail = true;
      read_slot(slot);
    } else {
      std::vector<std::string> stored;
      for (const auto& [p, _] : model_.stored)
        if (!model_.open.count(p)) stored.push_back(p);
      if (!stored.empty() && model_.handles.size() < 8) {
        const std::string path = any(stored);
        const int slot = next_slot_++;
        const int w = static_cast<int>(pick(workers_.size()));
        note("the daemon fails the next pull; w" + std::to_string(slot) + " = open(" + path + ") in worker " +
             std::to_string(w));
        const std::string answer = workers_[static_cast<size_t>(w)]->ask(
            "open " + std::to_string(slot) + " " + std::to_string(O_RDWR) + " " + abs(path));
        if (answer == "ok") {
          auto file = std::make_shared<Model::OpenFile>();
          file->path = path;
          file->data = model_.stored[path];
          file->writers = 1;
          model_.open[path] = file;
          model_.join_writer(path, file);
          Model::Handle h;
          h.worker = w;
          h.path = path;
          h.file = file;
          model_.handles[slot] = std::move(h);
        } else if (answer != "err " + std::to_string(EIO)) {
          fail("an open of " + path + " while the daemon fails answered " + answer);
        }
      }
    }
    daemon_.with_store([&](testing::FakeApi& api) { api.clear_failure("pull"); });
  }

  // Many readers at once, each of its own version of one file (a new one
  // arrives from elsewhere before each open), each read to its end when
  // opened and again once all are open, then closed. The thousand and more
  // run once, in the first of the test's runs.
  void many_handles() {
    const std::string path = "many";  // a name of its own: the run's names are all taken by now
    if (model_.is_file(path) || model_.is_dir(path)) return;
    const int count = rule_on(kManyReaders) && first_run_ ? 1100 : 48;
    note(std::to_string(count) + " readers of " + path + ", each of its own version");
    struct Reader {
      size_t worker;
      int slot;
      std::string expected;
    };
    std::vector<Reader> readers;
    for (int i = 0; i < count && ok_; ++i) {
      const std::string data = seeded_bytes(rng_(), 1 + pick(2000));
      upload_date_ = std::max<int64_t>(upload_date_ + 1, static_cast<int64_t>(::time(nullptr)));
      daemon_.with_store([&](testing::FakeApi& api) { api.put_file(path, to_bytes(data), upload_date_); });
      const Reader r{static_cast<size_t>(i) % workers_.size(), next_slot_++,
                     "ok " + std::to_string(data.size()) + " " + std::to_string(digest(data))};
      const std::string opened =
          workers_[r.worker]->ask("open " + std::to_string(r.slot) + " " + std::to_string(O_RDONLY) + " " + abs(path));
      if (opened != "ok") return fail("reader " + std::to_string(i) + " of " + path + " answered " + opened);
      readers.push_back(r);
      const std::string read = workers_[r.worker]->ask("pread " + std::to_string(r.slot) + " 0 4096");
      if (read != r.expected)
        return fail("reader " + std::to_string(i) + " of " + path + " read '" + read + "', not '" + r.expected + "'");
      model_.stored[path] = data;
    }
    for (size_t i = 0; i < readers.size() && ok_; ++i) {
      const Reader& r = readers[i];
      const std::string read = workers_[r.worker]->ask("pread " + std::to_string(r.slot) + " 0 4096");
      if (read != r.expected)
        fail("with " + std::to_string(readers.size()) + " readers open, reader " + std::to_string(i) + " of " +
             path + " read '" + read + "', not '" + r.expected + "'");
    }
    for (const Reader& r : readers) workers_[r.worker]->ask("close " + std::to_string(r.slot));
    forget_times(path);
    if (ok_) check_one();
  }

  // A file the kernel has just looked up is replaced from elsewhere by one
  // of another size, then opened here to append: the append lands at the
  // end of the new version, whatever size the kernel still holds.
  void append_after_push() {
    std::vector<std::string> quiet;
    for (const auto& [p, _] : model_.stored)
      if (!model_.open.count(p) && !model_.detached(p)) quiet.push_back(p);
    if (quiet.empty() || model_.handles.size() >= 8) return;
    const std::string path = any(quiet);
    struct stat st {};
    ::stat(abs(path).c_str(), &st);
    const std::string data = seeded_bytes(rng_(), 1 + pick(6000));
    note("stat(" + path + "), then a push elsewhere of " + std::to_string(data.size()) + " bytes to it");
    upload_date_ = std::max<int64_t>(upload_date_ + 1, static_cast<int64_t>(::time(nullptr)));
    daemon_.with_store([&](testing::FakeApi& api) { api.put_file(path, to_bytes(data), upload_date_); });
    model_.stored[path] = data;
    model_.replaced_elsewhere(path);
    forget_times(path);
    const int slot = next_slot_++;
    const int w = static_cast<int>(pick(workers_.size()));
    note("w" + std::to_string(slot) + " = open(" + path + ", O_APPEND) in worker " + std::to_string(w));
    const std::string answer = workers_[static_cast<size_t>(w)]->ask(
        "open " + std::to_string(slot) + " " + std::to_string(O_WRONLY | O_APPEND) + " " + abs(path));
    if (answer != "ok") return fail("open for appending of " + path + " answered " + answer);
    auto file = std::make_shared<Model::OpenFile>();
    file->path = path;
    file->data = data;
    file->writers = 1;
    model_.open[path] = file;
    model_.join_writer(path, file);
    Model::Handle h;
    h.worker = w;
    h.path = path;
    h.file = file;
    h.append = true;
    h.readable = false;
    model_.handles[slot] = std::move(h);
    write_slot(slot);
  }

  // A stored file of two slices is opened for writing, replaced from
  // elsewhere by another of two slices, changed here in its first slice and
  // synced: the daemon holds the file as written here, never the new
  // version's second slice under this one's first.
  void replace_under_writer() {
    std::vector<std::string> quiet;
    for (const auto& [p, _] : model_.stored)
      if (!model_.open.count(p) && !model_.detached(p)) quiet.push_back(p);
    if (quiet.empty() || model_.handles.size() >= 8) return;
    const std::string path = any(quiet);
    const auto put = [&](const std::string& data) {
      upload_date_ = std::max<int64_t>(upload_date_ + 1, static_cast<int64_t>(::time(nullptr)));
      daemon_.with_store([&](testing::FakeApi& api) { api.put_file(path, to_bytes(data), upload_date_); });
      model_.stored[path] = data;
      model_.replaced_elsewhere(path);
      forget_times(path);
    };
    const std::string first = seeded_bytes(rng_(), kSlice + 1 + pick(50000));
    note("push elsewhere of " + std::to_string(first.size()) + " bytes to " + path);
    put(first);
    const int slot = next_slot_++;
    const int w = static_cast<int>(pick(workers_.size()));
    note("w" + std::to_string(slot) + " = open(" + path + ", O_RDWR) in worker " + std::to_string(w));
    const std::string answer = workers_[static_cast<size_t>(w)]->ask(
        "open " + std::to_string(slot) + " " + std::to_string(O_RDWR) + " " + abs(path));
    if (answer != "ok") return fail("open for writing of " + path + " answered " + answer);
    auto file = std::make_shared<Model::OpenFile>();
    file->path = path;
    file->data = first;
    file->writers = 1;
    model_.open[path] = file;
    model_.join_writer(path, file);
    Model::Handle h;
    h.worker = w;
    h.path = path;
    h.file = file;
    model_.handles[slot] = std::move(h);
    const std::string second = seeded_bytes(rng_(), kSlice + 1 + pick(50000));
    note("push elsewhere of " + std::to_string(second.size()) + " bytes to " + path + ", open for writing here");
    put(second);
    const uint64_t seed = rng_();
    const size_t offset = pick(kSlice - 5000), length = 1 + pick(4000);
    note("pwrite(w" + std::to_string(slot) + ", " + std::to_string(length) + " bytes at " + std::to_string(offset) +
         ") to " + path);
    const std::string wrote = worker_of(slot).ask("pwrite " + std::to_string(slot) + " " + std::to_string(offset) +
                                                  " " + std::to_string(length) + " " + std::to_string(seed));
    file->data.replace(offset, length, seeded_bytes(seed, length));
    file->dirty = true;
    if (wrote != "ok " + std::to_string(length)) return fail("a write to " + path + " answered " + wrote);
    note("fsync(w" + std::to_string(slot) + ") of " + path);
    written_back(*file, worker_of(slot).ask("fsync " + std::to_string(slot)), "fsync");
    if (ok_ && held(path) != file->data) fail("after an fsync of " + path + " the daemon holds other bytes");
  }

  // A writer syncs, the file is replaced from elsewhere, and the writer
  // closes without a change since: the close stores nothing, so the new
  // version stays.
  void push_after_fsync() {
    std::vector<int> ws;
    for (const auto& [slot, h] : model_.handles)
      if (h.file && !h.file->removed && !h.file->elsewhere) ws.push_back(slot);
    if (ws.empty()) return;
    const int slot = any(ws);
    auto file = model_.handles[slot].file;
    const std::string path = file->path;
    note("fsync(w" + std::to_string(slot) + ") of " + path);
    written_back(*file, worker_of(slot).ask("fsync " + std::to_string(slot)), "fsync");
    if (!ok_) return;
    const std::string data = seeded_bytes(rng_(), 1 + pick(4000));
    note("push elsewhere of " + std::to_string(data.size()) + " bytes to " + path + ", open for writing here");
    upload_date_ = std::max<int64_t>(upload_date_ + 1, static_cast<int64_t>(::time(nullptr)));
    daemon_.with_store([&](testing::FakeApi& api) { api.put_file(path, to_bytes(data), upload_date_); });
    model_.stored[path] = data;
    model_.replaced_elsewhere(path);
    forget_times(path);
    if (file->dirty) return;  // another writer's change since is stored at its close
    close(slot);
    if (ok_ && held(path) != data) fail("a close with nothing changed since its fsync stored " + path + " again");
  }

  // ---- the namespace, through the mount ----

  void rename() {
    const bool folder = chance(30);
    std::string from;
    if (folder) {
      auto fs_ = model_.folders();
      fs_.erase(fs_.begin());  // not the root
      if (fs_.empty()) return;
      from = any(fs_);
    } else {
      const auto files = model_.files();
      if (files.empty()) return;
      from = any(files);
    }
    std::string to;
    const auto files = model_.files();
    if (!folder && chance(40) && files.size() > 1) {
      to = any(files);  // over another file, as an editor saves
    } else {
      to = fresh_name();
      if (model_.is_file(to) || model_.is_dir(to)) return;
    }
    if (to == from || Model::under(to, from) || model_.detached(from) || model_.detached(to)) return;
    note("rename(" + from + ", " + to + ")");
    forget_times(from);
    forget_times(to);
    if (::rename(abs(from).c_str(), abs(to).c_str()) != 0)
      return fail("rename of " + from + " to " + to + " failed: " + std::strerror(errno));
    if (Model::parent(from) != Model::parent(to)) model_.keep_parent(from);
    model_.move(from, to);
  }

  void unlink() {
    const auto files = model_.files();
    if (files.empty()) return;
    const std::string path = any(files);
    note("unlink(" + path + ")");
    forget_times(path);
    if (::unlink(abs(path).c_str()) != 0) return fail("unlink of " + path + " failed: " + std::strerror(errno));
    model_.keep_parent(path);
    model_.stored.erase(path);
    model_.drop(path);
  }

  void mkdir() {
    const std::string path = fresh_name();
    if (model_.is_file(path) || model_.is_dir(path)) return;
    note("mkdir(" + path + ")");
    if (::mkdir(abs(path).c_str(), 0755) != 0) return fail("mkdir of " + path + " failed: " + std::strerror(errno));
    model_.dirs.insert(path);
  }

  void rmdir() {
    auto folders = model_.folders();
    folders.erase(folders.begin());
    if (folders.empty()) return;
    // Now and then the folder of a file being written here.
    std::vector<std::string> writing;
    for (const auto& [f, o] : model_.open)
      if (!o->removed && !Model::parent(f).empty()) writing.push_back(Model::parent(f));
    const std::string path = !writing.empty() && chance(80) ? any(writing) : any(folders);
    if (model_.detached(path)) return;
    const bool empty = model_.dir_empty(path, rule_on(kRmdirKeepsNewFiles));
    // Without the rule either answer holds where only new files are inside.
    const bool either = empty && !model_.dir_empty(path, true);
    note("rmdir(" + path + ")");
    const int rc = ::rmdir(abs(path).c_str());
    if (either && rc != 0 && errno == ENOTEMPTY) return;
    if (empty && rc != 0) return fail("rmdir of the empty " + path + " failed: " + std::strerror(errno));
    if (!empty && (rc == 0 || errno != ENOTEMPTY))
      return fail("rmdir of the non-empty " + path + " answered " + (rc == 0 ? "success" : std::strerror(errno)));
    if (rc == 0) {
      model_.keep_parent(path);
      model_.dirs.erase(path);
      model_.drop(path);
      forget_times(path);
    }
  }

  // ---- changes from elsewhere ----

  void push() {
    const auto files = model_.files();
    const std::string path = !files.empty() && chance(70) ? any(files) : fresh_name();
    if (model_.is_dir(path) || model_.detached(path)) return;
    const std::string data = seeded_bytes(rng_(), chance(5) ? (4u << 20) + pick(100000) : pick(4000));
    note("push elsewhere of " + std::to_string(data.size()) + " bytes to " + path);
    // Stamped with the time of the push, as the daemon does.
    upload_date_ = std::max<int64_t>(upload_date_ + 1, static_cast<int64_t>(::time(nullptr)));
    daemon_.with_store([&](testing::FakeApi& api) { api.put_file(path, to_bytes(data), upload_date_); });
    forget_times(path);
    model_.stored[path] = data;
    model_.replaced_elsewhere(path);
  }

  // A name the kernel has just looked up (a stat) is opened while a new
  // version lands at each of the open's looks at the daemon, three times:
  // the open succeeds and reads one of those versions, whole.
  void open_while_pushed() {
    if (!rule_on(kOpensNeverStale)) return;
    std::set<std::string> held;
    for (const auto& [_, h] : model_.handles) held.insert(h.path);
    std::vector<std::string> quiet;
    for (const auto& [p, _] : model_.stored)
      if (!model_.open.count(p) && !model_.detached(p) && !held.count(p)) quiet.push_back(p);
    if (quiet.empty()) return;
    const std::string path = any(quiet);
    const std::string before = model_.stored[path];
    struct stat st {};
    ::stat(abs(path).c_str(), &st);
    auto versions = std::make_shared<std::vector<std::string>>();
    for (int i = 0; i < 3; ++i) versions->push_back(seeded_bytes(rng_(), 1 + pick(3000)));
    upload_date_ = std::max<int64_t>(upload_date_ + 1, static_cast<int64_t>(::time(nullptr)));
    const int64_t first_date = upload_date_;
    upload_date_ += static_cast<int64_t>(versions->size());
    auto landed = std::make_shared<size_t>(0);
    note("stat(" + path + "), then cat " + path + " while a new version lands at each of its looks (3 at most)");
    daemon_.with_store([&](testing::FakeApi& api) {
      api.before_hold = [path, versions, landed, first_date](testing::FakeApi& a, const std::string& p) {
        if (p != path || *landed == versions->size()) return;
        a.put_file(path, to_bytes((*versions)[*landed]), first_date + static_cast<int64_t>(*landed));
        ++*landed;
      };
    });
    std::string got;
    const bool read = read_whole(abs(path), got);
    const int error = errno;
    daemon_.with_store([](testing::FakeApi& api) { api.before_hold = {}; });
    if (*landed > 0) {
      forget_times(path);
      model_.stored[path] = (*versions)[*landed - 1];
      model_.replaced_elsewhere(path);
    }
    if (!read) return fail("an open of " + path + " while it changed elsewhere failed: " + std::strerror(error));
    if (*landed == 0 && got == before) return;
    for (size_t i = 0; i < *landed; ++i)
      if (got == (*versions)[i]) return;
    fail("an open of " + path + " while it changed elsewhere read " + std::to_string(got.size()) +
         " bytes, none of the " + std::to_string(*landed) + " versions that landed");
  }

  std::vector<std::string> stored_files() const {
    std::vector<std::string> out;
    for (const auto& [p, _] : model_.stored) out.push_back(p);
    return out;
  }

  void remove_elsewhere() {
    const auto files = stored_files();
    if (files.empty()) return;
    const std::string path = any(files);
    note("removal elsewhere of " + path);
    daemon_.with_store([&](testing::FakeApi& api) { api.request_delete_file(path); });
    model_.stored.erase(path);
    model_.replaced_elsewhere(path);
    forget_times(path);
    // Where a writer here must not bring it back unasked, it may store it
    // again at its close or fail that close.
    if (auto it = model_.open.find(path); it != model_.open.end() && !it->second->removed)
      it->second->elsewhere = std::string();
  }

  void rename_elsewhere() {
    const auto files = stored_files();
    if (files.empty()) return;
    const std::string from = any(files);
    auto open = model_.open.find(from);
    if (open != model_.open.end() && (!rule_on(kRenamedElsewhereWhileOpen) || open->second->elsewhere)) return;
    const std::string to = fresh_name();
    if (model_.is_file(to) || model_.is_dir(to) || to == from || model_.detached(to)) return;
    note("rename elsewhere of " + from + " to " + to + (open != model_.open.end() ? ", open for writing here" : ""));
    daemon_.with_store([&](testing::FakeApi& api) { api.request_rename(from, to); });
    model_.stored[to] = std::move(model_.stored[from]);
    model_.stored.erase(from);
    model_.replaced_elsewhere(from);
    forget_times(from);
    // A file made here and not yet stored is not the one the daemon moved:
    // its close stores it under its name, as over any push made meanwhile.
    if (open != model_.open.end() && !open->second->created_here) open->second->elsewhere = to;
  }

  void settle() {
    const auto files = stored_files();
    if (files.empty()) return;
    const std::string path = any(files);
    note("the sync pass takes up " + path);
    store_queued({path});
  }

  // The sync pass over every queued file.
  void pass() {
    note("the sync pass stores every queued file");
    store_queued(stored_files());
  }

  // The pass stores those of `paths` still queued: their bytes stay, their
  // upload time is the pass's.
  void store_queued(const std::vector<std::string>& paths) {
    std::vector<std::string> queued;
    daemon_.with_store([&](testing::FakeApi& api) {
      for (const auto& p : paths)
        if (api.queued(p)) queued.push_back(p);
    });
    // (A file open for writing here shows the time of its last change here.)
    std::map<std::string, std::optional<timespec>> before;
    if (rule_on(kTimesNeverGoBack))
      for (const auto& p : queued)
        if (!model_.open.count(p)) before[p] = fresh_mtime(p);
    daemon_.with_store([&](testing::FakeApi& api) {
      for (const auto& p : queued) api.settle(p);
    });
    for (const auto& p : queued) {
      if (!rule_on(kPassKeepsVersion))
        for (auto& [slot, h] : model_.handles)
          if (!h.file && h.path == p && !h.has_read) h.may_fail = true;  // an older mount took it for a new version
      if (!before.count(p) || !before[p]) continue;
      const auto after = fresh_mtime(p);
      if (after && (after->tv_sec != before[p]->tv_sec || after->tv_nsec != before[p]->tv_nsec))
        return fail("the time of " + p + " changed from " + show(*before[p]) + " to " + show(*after) +
                    " when the pass stored the bytes it showed");
    }
  }

  static std::string show(const timespec& t) {
    char ns[16];
    std::snprintf(ns, sizeof ns, "%09ld", static_cast<long>(t.tv_nsec));
    return std::to_string(t.tv_sec) + "." + ns;
  }
  std::optional<timespec> mtime(const std::string& p) const {
    struct stat st {};
    if (::stat(abs(p).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return st.st_mtim;
  }
  // The time after an open, which asks the daemon again and drops what the
  // kernel holds (a change elsewhere tells the kernel nothing).
  std::optional<timespec> fresh_mtime(const std::string& p) const {
    const int fd = ::open(abs(p).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    return mtime(p);
  }
  // The kernel lets go of every entry nothing uses and forgets their
  // inodes, as it does under memory pressure (machine-wide, so only when
  // asked for: MORVANE_EXERCISER_DROP_ENTRIES=1, as root).
  static void drop_unused_entries() {
    if (FILE* f = std::fopen("/proc/sys/vm/drop_caches", "w")) {
      std::fputs("2\n", f);
      std::fclose(f);
    }
  }

  void forget_times(const std::string& p) {
    for (auto it = times_.begin(); it != times_.end();)
      it = it->first == p || Model::under(it->first, p) ? times_.erase(it) : std::next(it);
  }

  // A file's time, as stat shows it, never goes back while the file is
  // changed only here; while nothing changed the name, its inode stays.
  void stat_time() {
    if (!rule_on(kTimesNeverGoBack) && !rule_on(kVersionsKeepInodes)) return;
    const auto files = model_.files();
    if (files.empty()) return;
    const std::string path = any(files);
    // The first look since the name changed goes through an open: within
    // the entry validity the kernel answers a stat itself, with the version
    // it last heard of, so right after a change elsewhere the stat may still
    // show the old version's inode (as the mount documents). An open asks
    // the daemon and has the kernel look the name up again; the stats after
    // it show the name's version, and it must keep its inode from then on.
    const bool first_look = !times_.count(path);
    note(first_look ? "open(" + path + ", O_RDONLY), close, then stat(" + path + ")" : "stat(" + path + ")");
    if (first_look) fresh_mtime(path);
    struct stat st {}, again {};
    if (::stat(abs(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    // Once more, after the kernel may have let the entry go.
    if (drop_entries_) drop_unused_entries();
    if (rule_on(kVersionsKeepInodes) && ::stat(abs(path).c_str(), &again) == 0 &&
        (again.st_ino != st.st_ino || again.st_mtim.tv_sec != st.st_mtim.tv_sec ||
         again.st_mtim.tv_nsec != st.st_mtim.tv_nsec))
      return fail("two stats of " + path + " in a row showed inode " + std::to_string(st.st_ino) + " at " +
                  show(st.st_mtim) + ", then inode " + std::to_string(again.st_ino) + " at " + show(again.st_mtim));
    const timespec t = st.st_mtim;
    const auto [it, fresh] = times_.emplace(path, Seen{t, st.st_ino});
    const timespec before = it->second.time;
    const bool back = t.tv_sec < before.tv_sec || (t.tv_sec == before.tv_sec && t.tv_nsec < before.tv_nsec);
    if (!fresh && back && rule_on(kTimesNeverGoBack))
      return fail("the time of " + path + " went back from " + show(before) + " to " + show(t));
    // Written here meanwhile: the same inode, a later time.
    const bool unchanged = t.tv_sec == before.tv_sec && t.tv_nsec == before.tv_nsec;
    if (!fresh && rule_on(kVersionsKeepInodes) && st.st_ino != it->second.ino)
      return fail("the inode of " + path + " changed from " + std::to_string(it->second.ino) + " to " +
                  std::to_string(st.st_ino) + (unchanged ? " with its time" : "") + " while nothing replaced it");
    it->second = Seen{t, st.st_ino};
  }

  // ---- checks ----

  // A fresh open of one file reads what the daemon holds, or what a writer
  // here has written while it holds the file.
  void check_one() {
    const auto files = model_.files();
    if (files.empty()) return;
    const std::string path = any(files);
    note("check: cat " + path);
    const auto s = model_.stored.find(path);
    const std::string want = s != model_.stored.end() ? s->second : std::string();
    const Model::OpenFile* live = model_.writer_of(path);
    std::string got;
    if (!read_whole(abs(path), got)) return fail("a fresh read of " + path + " failed: " + std::strerror(errno));
    if (live && got.size() == live->data.size() && digest(got) == digest(live->data)) return;
    if (live && rule_on(kReadersSeeWriters))
      return fail("a fresh read of " + path + " gave " + std::to_string(got.size()) + " bytes unlike the " +
                  std::to_string(live->data.size()) + " written here");
    if (got.size() != want.size() || digest(got) != digest(want))
      fail("a fresh read of " + path + " gave " + std::to_string(got.size()) + " bytes unlike the " +
           std::to_string(want.size()) + " the daemon holds");
  }

  static bool read_whole(const std::string& path, std::string& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out.clear();
    char buf[1 << 16];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return n == 0;
  }

  // The tree as listed through the mount is the model's: what the daemon
  // holds (a file still only being written here is found, not listed).
  void check_namespace() {
    std::set<std::string> want, got, either;
    for (const auto& [f, _] : model_.stored) want.insert(f);
    for (const auto& d : model_.folders())
      if (!d.empty()) want.insert(d + "/");
    // A file still only being written here is listed where new files count
    // as a folder's own; one the daemon holds elsewhere may still show.
    for (const auto& [f, o] : model_.open) {
      if (o->removed || want.count(f)) continue;
      if (o->elsewhere || (o->created_here && !rule_on(kRmdirKeepsNewFiles))) either.insert(f);
      else if (o->created_here) want.insert(f);
    }
    std::error_code ec;
    for (fs::recursive_directory_iterator it(mnt_, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string rel = fs::relative(it->path(), mnt_).string();
      if (!either.count(rel)) got.insert(it->is_directory() ? rel + "/" : rel);
    }
    if (ec) return fail("listing the mount failed: " + ec.message());
    if (got != want) {
      std::string diff;
      for (const auto& p : want)
        if (!got.count(p)) diff += " missing " + p + ";";
      for (const auto& p : got)
        if (!want.count(p)) diff += " unexpected " + p + ";";
      fail("the listing differs from the model:" + diff);
    }
  }

  // With every handle closed, the daemon holds exactly the model's files.
  void check_store() {
    daemon_.with_store([&](testing::FakeApi& api) {
      for (const auto& [path, data] : model_.stored) {
        const auto content = api.content(path);
        if (!content) return fail("the daemon lacks " + path);
        const std::string held(content->begin(), content->end());
        if (held != data) {
          const auto at = std::mismatch(held.begin(), held.end(), data.begin(), data.end()).first - held.begin();
          return fail("the daemon holds other bytes for " + path + " (" + std::to_string(held.size()) +
                      " bytes, the model " + std::to_string(data.size()) + "; they differ from byte " +
                      std::to_string(at) + ")");
        }
      }
      for (const auto& e : api.request_list_files(""))
        if (!e.is_dir && !model_.stored.count(e.virtual_path))
          return fail("the daemon holds " + e.virtual_path + ", which the model does not");
    });
  }

  // No request the daemon refuses as the caller's fault (and logs as a
  // failure) was made.
  void check_no_refusals() {
    daemon_.with_store([&](testing::FakeApi& api) {
      if (!api.refusals.empty())
        fail("the daemon refused " + std::to_string(api.refusals.size()) + " patch(es), the first: " +
             api.refusals.front());
    });
  }

  std::mt19937_64 rng_;
  uint64_t seed_;
  bool first_run_;
  fs::path mnt_;
  MemoryDaemon& daemon_;
  std::vector<std::unique_ptr<Worker>>& workers_;
  Model model_;
  int next_slot_ = 1;
  int64_t upload_date_ = 1700000000;
  bool injecting_ = false;
  int injected_errno_ = EIO;  // what an injected write-back failure answers
  bool maps_refused_ = false;  // the kernel cannot map direct-I/O files shared
  uint64_t barriers_ = 0;
  // What stat last showed of each name since it last changed elsewhere or
  // by a rename, removal or creation here.
  struct Seen {
    timespec time;
    ino_t ino;
  };
  std::map<std::string, Seen> times_;
  const bool drop_entries_ = std::getenv("MORVANE_EXERCISER_DROP_ENTRIES") != nullptr;
  bool ok_ = true;
  std::string failure_;
  std::deque<std::string> log_;
  const size_t kLogLines = std::getenv("MORVANE_EXERCISER_LOG") ? SIZE_MAX : 60;
};

uint64_t env_or(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

TEST(MountExerciser, RandomOperationsKeepTheMountsPromises) {
  if (!morvane::testing::fuse_usable()) GTEST_SKIP() << "FUSE is not usable here (/dev/fuse or fusermount3)";
  // Fixed seeds in CI; MORVANE_EXERCISER_SEEDS=first:count for more.
  uint64_t first = 1, count = 6;
  if (const char* s = std::getenv("MORVANE_EXERCISER_SEEDS"); s && *s) {
    const std::string range(s);
    const auto colon = range.find(':');
    first = std::strtoull(range.substr(0, colon).c_str(), nullptr, 10);
    count = colon == std::string::npos ? 1 : std::strtoull(range.substr(colon + 1).c_str(), nullptr, 10);
  }
  const int ops = static_cast<int>(env_or("MORVANE_EXERCISER_OPS", 400));
  for (uint64_t seed = first; seed < first + count; ++seed) {
    morvane::testing::TempRoot root;
    const fs::path mnt = root.dir() / "mnt";
    fs::create_directories(mnt);
    MemoryDaemon daemon;
    daemon.with_store([](testing::FakeApi& api) { api.keep_calls = false; });
    // The mount program starts with the descriptor limit most systems give a
    // program (1024, the hard limit higher), as it would be started there.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    const rlimit usual{std::min<rlim_t>(files.rlim_cur, 1024), files.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &usual);
    const pid_t pid = morvane::testing::spawn_mount_program(MORVANE_MOUNT_BINARY, mnt, daemon.url(), root.dir());
    ::setrlimit(RLIMIT_NOFILE, &files);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(morvane::testing::wait_mounted(mnt, std::chrono::seconds(60)));
    bool passed = false;
    std::string report;
    {
      std::vector<std::unique_ptr<Worker>> workers;
      for (int i = 0; i < 3; ++i) workers.push_back(std::make_unique<Worker>());
      for (const auto& w : workers) ASSERT_TRUE(w->started());
      Exerciser ex(seed, mnt, daemon, workers, seed == first);
      passed = ex.run(ops);
      report = ex.report();
    }  // the workers end and close what they hold before the unmount
    EXPECT_EQ(morvane::testing::unmount_and_reap(mnt, pid, std::chrono::seconds(30)), 0);
    if (!passed) {
      ADD_FAILURE() << report << "replay: MORVANE_EXERCISER_SEEDS=" << seed << ":1 MORVANE_EXERCISER_OPS=" << ops;
      return;
    }
  }
}

}  // namespace
}  // namespace morvane::mount
