/*
 * Turns file operations into HTTP calls on a daemon, passing contents through temporary files
 * whose names are kept until they are cleaned up. For a check, observe() lists the node and pulls
 * each listed file, and mismatches() compares that with the allowed states, which exactly() can
 * build from a plain model. HTTP failures come back as replies or empty optionals, so the test
 * decides what they mean.
 */
#include "testing/node_files.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "testing/temp_root.h"

namespace morvane::testing {

namespace fs = std::filesystem;

namespace {

// Yields a JSON string with its surrounding quotes, escaping quotes and backslashes so that a path
// cannot break the request body. Text that is not valid UTF-8 makes dump() throw.
std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

// Gives the size only, so different contents of equal length look alike; mismatches() adds a note
// for that case.
std::string shown(const std::optional<std::string>& state) {
  if (!state) return "absent";
  return std::to_string(state->size()) + " bytes";
}

}  // namespace

std::string url_encode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a negative char would be invalid for isalnum and would index
  // outside hex. A slash, 0x2F, gives digits 2 and 15 and becomes "%2F", so a whole virtual path
  // fits in one URL segment.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

NodeFiles::NodeFiles(DaemonProcess& daemon) : daemon_(daemon) {}

NodeFiles::~NodeFiles() {
  std::error_code ec;
  // Catches files left when a call threw midway, and the names patch() leaves in the set. A file
  // already gone is no error.
  for (const auto& p : made_) fs::remove(p, ec);
}

std::string NodeFiles::transfer_path() {
  const std::string p = "/tmp/morvane_scenario_" + std::to_string(::getpid()) + "_" +
                        std::to_string(daemon_.api_port()) + "_" + std::to_string(counter_++);
  // Recorded before the file exists, so cleanup covers a failure at any later step.
  made_.insert(p);
  return p;
}

HttpReply NodeFiles::unlock() {
  return daemon_.call("POST", "/session/key", "{\"key_hex\":\"" + std::string(64, '7') + "\"}", true);
}

HttpReply NodeFiles::push(const std::string& virtual_path, const std::string& content) {
  const std::string src = transfer_path();
  write_text(src, content);
  auto r = daemon_.call("POST", "/files/push",
                        "{\"local_path\":" + quoted(src) + ",\"virtual_path\":" + quoted(virtual_path) + "}",
                        true);
  std::error_code ec;
  fs::remove(src, ec);
  made_.erase(src);
  return r;
}

HttpReply NodeFiles::queue(const std::string& virtual_path, const std::string& content) {
  const std::string src = transfer_path();
  write_text(src, content);
  auto r = daemon_.call("POST", "/files/queue",
                        "{\"local_path\":" + quoted(src) + ",\"virtual_path\":" + quoted(virtual_path) + "}",
                        true);
  std::error_code ec;
  fs::remove(src, ec);  // left by a refusal
  made_.erase(src);
  return r;
}

std::optional<std::string> NodeFiles::pull(const std::string& virtual_path, HttpReply* reply) {
  const std::string dest = transfer_path();
  auto r = daemon_.call("GET", "/files/pull?virtual_path=" + url_encode(virtual_path) +
                                   "&dest_path=" + url_encode(dest));
  std::optional<std::string> content;
  // Any other status leaves the result empty, which keeps a failed pull distinct from an empty
  // file.
  if (r.status == 200) content = read_text(dest);
  std::error_code ec;
  fs::remove(dest, ec);
  made_.erase(dest);
  if (reply) *reply = r;
  return content;
}

HttpReply NodeFiles::patch(const std::string& virtual_path, uint64_t index, const std::string& slice) {
  const std::string src = transfer_path();
  write_text(src, slice);
  // The route removes the transfer file itself.
  return daemon_.call("POST", "/files/patch_chunk",
                      "{\"virtual_path\":" + quoted(virtual_path) + ",\"chunk_index\":" +
                          std::to_string(index) + ",\"local_path\":" + quoted(src) + "}",
                      true);
}

HttpReply NodeFiles::rename(const std::string& from, const std::string& to) {
  return daemon_.call("POST", "/files/rename",
                      "{\"old_path\":" + quoted(from) + ",\"new_path\":" + quoted(to) + "}", true);
}

HttpReply NodeFiles::remove(const std::string& virtual_path) {
  return daemon_.call("DELETE", "/files/" + url_encode(virtual_path));
}

std::optional<std::vector<std::string>> NodeFiles::list(std::set<std::string>* dirs) {
  const auto r = daemon_.call("GET", "/files");
  if (r.status != 200) return std::nullopt;
  // With exceptions turned off, a malformed body parses to a discarded value, which is not an
  // array and so fails the next check.
  const auto entries = nlohmann::json::parse(r.body, nullptr, false);
  if (!entries.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : entries) {
    // One odd entry fails the whole listing, though dirs may already hold earlier names.
    if (!e.is_object()) return std::nullopt;
    if (e.value("is_dir", false)) {
      if (dirs) dirs->insert(e.value("virtual_path", std::string()));
    } else {
      out.push_back(e.value("virtual_path", std::string()));
    }
  }
  return out;
}

NodeFiles::Observed NodeFiles::observe() {
  Observed seen;
  const auto paths = list(&seen.dirs);
  if (!paths) return seen;
  // Set only after the listing succeeded, so an empty node differs from a failed request.
  seen.listed = true;
  for (const auto& p : *paths) {
    HttpReply r;
    if (auto content = pull(p, &r)) {
      seen.files[p] = std::move(*content);
    } else {
      seen.unreadable[p] = std::to_string(r.status) + " " + r.body;
    }
  }
  return seen;
}

AllowedStates exactly(const FileModel& model) {
  AllowedStates out;
  // The single state is a content, so an absent file is a mismatch.
  for (const auto& [p, content] : model) out[p] = {content};
  return out;
}

std::string mismatches(const NodeFiles::Observed& seen, const AllowedStates& allowed) {
  if (!seen.listed) return "the node's listing failed\n";
  std::string out;
  for (const auto& [p, why] : seen.unreadable) out += "'" + p + "' is listed but unreadable: " + why + "\n";
  for (const auto& [p, content] : seen.files) {
    if (!allowed.count(p)) out += "'" + p + "' is listed but was never stored\n";
  }
  for (const auto& [p, states] : allowed) {
    // Already reported above; without this the path would be reported again as absent.
    if (seen.unreadable.count(p)) continue;
    const auto it = seen.files.find(p);
    // Absence becomes nullopt, the same form the allowed states use, so one find covers both
    // cases.
    const std::optional<std::string> got =
        it == seen.files.end() ? std::nullopt : std::optional<std::string>(it->second);
    if (std::find(states.begin(), states.end(), got) != states.end()) continue;
    out += "'" + p + "' is " + shown(got) + ", expected one of:";
    for (const auto& s : states) out += " " + shown(s);
    // With "abc" expected and "abd" read, both show as 3 bytes, and this note tells them apart.
    out += got && std::any_of(states.begin(), states.end(),
                              [&](const auto& s) { return s && s->size() == got->size(); })
               ? " (same size, other bytes)\n"
               : "\n";
  }
  return out;
}

}  // namespace morvane::testing
