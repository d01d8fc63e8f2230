// Drives the file routes of one running daemon the way the client does:
// contents go through transfer files under /tmp/morvane_, and what the node
// lists is read back and compared with what a test expects it to hold.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testing/daemon_process.h"

namespace morvane::testing {

// What a node holds: virtual path -> content, top-level files only.
using FileModel = std::map<std::string, std::string>;

// For each path, the states a check accepts: a content, or nothing (absent).
using AllowedStates = std::map<std::string, std::vector<std::optional<std::string>>>;

class NodeFiles {
 public:
  explicit NodeFiles(DaemonProcess& daemon);
  ~NodeFiles();
  NodeFiles(const NodeFiles&) = delete;
  NodeFiles& operator=(const NodeFiles&) = delete;

  // Posts the fixed test session key (the daemon keeps it in memory only,
  // so once after every start).
  HttpReply unlock();
  HttpReply push(const std::string& virtual_path, const std::string& content);
  // As the mount hands a written file over: into the inbox, stored by a
  // later sync pass.
  HttpReply queue(const std::string& virtual_path, const std::string& content);
  // The content on 200; the reply in any case.
  std::optional<std::string> pull(const std::string& virtual_path, HttpReply* reply = nullptr);
  // Replaces chunk `index` by `slice` (a whole chunk's worth of bytes).
  HttpReply patch(const std::string& virtual_path, uint64_t index, const std::string& slice);
  HttpReply rename(const std::string& from, const std::string& to);
  HttpReply remove(const std::string& virtual_path);
  // The files of the root listing, its directories into `dirs`; nothing
  // when the listing fails.
  std::optional<std::vector<std::string>> list(std::set<std::string>* dirs = nullptr);

  // Lists the node and pulls every listed file. Paths that are listed but do
  // not read back are reported in `unreadable` with the reply.
  struct Observed {
    FileModel files;
    std::set<std::string> dirs;
    std::map<std::string, std::string> unreadable;
    bool listed = false;
  };
  Observed observe();

  DaemonProcess& daemon() { return daemon_; }

 private:
  std::string transfer_path();
  DaemonProcess& daemon_;
  int counter_ = 0;
  std::set<std::string> made_;
};

// Empty when `seen` is one of the allowed states for every path, both those
// the node lists and those `allowed` names; else one line per mismatch.
std::string mismatches(const NodeFiles::Observed& seen, const AllowedStates& allowed);

// Every path of `model` must read back exactly and nothing else be listed.
AllowedStates exactly(const FileModel& model);

// Percent-encoding of one query value or path segment.
std::string url_encode(const std::string& text);

}  // namespace morvane::testing
