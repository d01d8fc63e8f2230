#include <algorithm>
#include <ostream>
#include <vector>

#include "cli/commands/commands.h"
#include "cli/helpers.h"
#include "cli/term_style.h"
#include "core/api/query.h"
#include "core/api/records.h"

namespace morvane::cli {
namespace {

using i18n::translate;
using core::api::FileEntry;

// The direct children of a directory of the store ("" for the root).
std::vector<FileEntry> list_dir(CommandContext& ctx, std::string_view dir) {
  const std::string route =
      dir.empty() ? "/files" : "/files?" + core::api::build_query({{"dir", std::string(dir)}});
  const HttpResponse response =
      call_daemon(translate("ctx_querying_files"), [&] { return ctx.api.get(ctx.url(route)); });
  return parse_reply<std::vector<FileEntry>>(translate("ctx_parsing_files"), response);
}

}  // namespace

void run_ls(CommandContext& ctx) {
  const std::string path_arg = ctx.args.value("path").value_or("");
  std::string_view filter = path_arg;
  while (!filter.empty() && filter.front() == '/') filter.remove_prefix(1);
  while (!filter.empty() && filter.back() == '/') filter.remove_suffix(1);

  // The entries of the folder the path lies in, kept when they begin with the
  // path; a path that names a directory lists what the directory holds.
  const size_t slash = filter.rfind('/');
  const std::string_view parent = slash == std::string_view::npos ? "" : filter.substr(0, slash);
  std::vector<FileEntry> entries = list_dir(ctx, parent);
  const bool names_a_directory =
      !filter.empty() && std::any_of(entries.begin(), entries.end(), [&](const FileEntry& e) {
        return e.is_dir && e.virtual_path == filter;
      });
  if (names_a_directory) {
    entries = list_dir(ctx, filter);
    filter = {};
  }

  bool any = false;
  for (const auto& entry : entries) {
    if (!entry.virtual_path.starts_with(filter)) continue;
    any = true;
    const std::string date = format_utc_minute(entry.upload_date).value_or("1970-01-01 00:00");
    const std::string path = entry.is_dir ? paint(entry.virtual_path, kBoldBlue) : entry.virtual_path;
    ctx.out << pad_left(format_size(entry.size), 10) << "  " << date << "  " << path << '\n';
  }
  // A path that names nothing is not an empty folder.
  if (!any && !filter.empty()) throw core::Error(translate("file_not_stored", {path_arg}));
  if (!any) ctx.out << translate("ls_empty") << '\n';
  ctx.out << std::flush;
}

}  // namespace morvane::cli
