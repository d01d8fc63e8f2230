#include <ostream>
#include <vector>

#include "cli/commands/commands.h"
#include "cli/helpers.h"
#include "cli/term_style.h"
#include "core/api/records.h"

namespace morvane::cli {

using i18n::translate;

void run_ls(CommandContext& ctx) {
  const HttpResponse response =
      call_daemon(translate("ctx_querying_files"), [&] { return ctx.api.get(ctx.url("/files")); });
  const auto entries =
      parse_reply<std::vector<core::api::FileEntry>>(translate("ctx_parsing_files"), response);

  const std::string path_arg = ctx.args.value("path").value_or("");
  std::string_view filter = path_arg;
  while (!filter.empty() && filter.front() == '/') filter.remove_prefix(1);
  while (!filter.empty() && filter.back() == '/') filter.remove_suffix(1);

  bool any = false;
  for (const auto& entry : entries) {
    if (!entry.virtual_path.starts_with(filter)) continue;
    any = true;
    const std::string date = format_utc_minute(entry.upload_date).value_or("1970-01-01 00:00");
    const std::string path = entry.is_dir ? paint(entry.virtual_path, kBoldBlue) : entry.virtual_path;
    ctx.out << pad_left(format_size(entry.size), 10) << "  " << date << "  " << path << '\n';
  }
  if (!any) ctx.out << translate("ls_empty") << '\n';
  ctx.out << std::flush;
}

}  // namespace morvane::cli
