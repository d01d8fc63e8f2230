#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <ostream>

#include "cli/commands/commands.h"
#include "cli/helpers.h"
#include "cli/progress.h"
#include "cli/transfer.h"
#include "core/api/query.h"
#include "core/api/records.h"

namespace morvane::cli {
namespace {

using i18n::translate;
namespace fs = std::filesystem;

bool is_directory(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// Where the file goes, checked before anything is asked of the daemon: an
// existing directory receives the file under its own name (as cp does), and
// the folder of the destination must exist.
std::string checked_destination(const std::optional<std::string>& given, const std::string& name) {
  std::string dest = given.value_or(name);
  if (given && !name.empty() && is_directory(dest)) dest = (fs::path(dest) / name).string();
  if (dest.empty()) return dest;
  fs::path folder = fs::path(dest).parent_path();
  if (folder.empty()) folder = ".";
  if (!is_directory(folder.string())) throw core::Error(translate("file_dest_missing", {folder.string()}));
  return dest;
}

// After a refused pull: a path the store does not hold, or holds as a
// directory, is said in those words rather than as the daemon's failure.
void explain_refused_pull(CommandContext& ctx, const std::string& virtual_path) {
  StoredKind kind = StoredKind::File;
  try {
    kind = stored_kind(ctx.api, ctx.api_base, virtual_path, "");
  } catch (const std::exception&) {
    return;  // dropped: the pull's own failure is reported
  }
  if (kind == StoredKind::Missing) throw core::Error(translate("file_not_stored", {virtual_path}));
  if (kind == StoredKind::Folder) throw core::Error(translate("file_is_directory", {virtual_path}));
}

// The daemon's text with the private transfer path written as the
// destination the owner gave.
std::string owner_text(std::string body, const std::string& sent, const std::string& dest) {
  if (sent == dest || sent.empty()) return body;
  for (size_t pos = body.find(sent); pos != std::string::npos; pos = body.find(sent, pos + dest.size()))
    body.replace(pos, sent.size(), dest);
  return body;
}

}  // namespace

void run_pull(CommandContext& ctx) {
  const std::string virtual_path = *ctx.args.value("virtual_path");
  // "" and "/" name the whole store, never one file.
  if (virtual_path.find_first_not_of('/') == std::string::npos)
    throw core::Error(translate("file_pull_no_path", {virtual_path}));
  if (const auto given = ctx.args.value("dest"); given && given->empty())
    throw core::Error(translate("file_dest_empty"));
  const std::string dest =
      checked_destination(ctx.args.value("dest"), last_path_component(virtual_path));

  // The daemon writes only transfer files: it writes into a private directory
  // and the client moves the file to the destination afterwards.
  std::optional<TransferDir> staging;
  std::string dest_sent = dest;
  if (!dest.empty() && !is_transfer_path(dest)) {
    staging.emplace();
    dest_sent = (staging->path() / "download").string();
  }

  ProgressDisplay progress(ProgressDisplay::Kind::Spinner, 0,
                           translate("file_downloading", {virtual_path}));
  const std::string query =
      core::api::build_query({{"virtual_path", virtual_path}, {"dest_path", dest_sent}});
  const HttpResponse response = send_request(translate("ctx_pull_request"), [&] {
    return ctx.api.get(ctx.url("/files/pull?" + query));
  });
  if (!response.ok()) {
    progress.finish(translate("file_download_done"));
    explain_refused_pull(ctx, virtual_path);
    throw core::Error(translate("file_download_failed",
                                {status_text(response.status),
                                 shown_body(owner_text(response.body, dest_sent, dest))}));
  }
  if (staging) {
    struct stat st {};
    if (::stat(dest_sent.c_str(), &st) == 0) progress.bar(static_cast<uint64_t>(st.st_size));
    core::with_context(context_copying(dest_sent, dest), [&] {
      move_file(dest_sent, dest, [&](uint64_t done) { progress.set_position(done); });
    });
  }
  progress.finish(translate("file_download_done"));
  ctx.out << translate("file_downloaded", {virtual_path, dest}) << '\n' << std::flush;
}

}  // namespace morvane::cli
