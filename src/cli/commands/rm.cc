#include <fmt/format.h>

#include <ostream>

#include "cli/commands/commands.h"
#include "cli/helpers.h"
#include "core/api/query.h"

namespace morvane::cli {

using i18n::translate;

void run_rm(CommandContext& ctx) {
  const std::string virtual_path = *ctx.args.value("virtual_path");
  // "" and "/" name the whole store, never one file.
  if (virtual_path.find_first_not_of('/') == std::string::npos)
    throw core::Error(translate("file_rm_no_path", {virtual_path}));
  // The daemon's delete removes one entry: a folder's entry would go and the
  // files below it stay, so a folder is refused here rather than half removed.
  switch (stored_kind(ctx.api, ctx.api_base, virtual_path, translate("ctx_delete_request"))) {
    case StoredKind::Folder:
      throw core::Error(translate("file_rm_is_folder", {virtual_path}));
    case StoredKind::Missing:
      throw core::Error(translate("file_not_stored", {virtual_path}));
    case StoredKind::File:
      break;
  }
  const HttpResponse response = send_request(translate("ctx_delete_request"), [&] {
    // Every byte but letters, digits, '-', '.', '_', '~' and '/' as %XX, so the
    // daemon decodes the whole path back ('?' and '#' included).
    return ctx.api.del(ctx.url("/files/" + core::api::percent_encode_path(virtual_path)));
  });
  if (!response.ok())
    throw core::Error(translate("file_delete_failed", {status_text(response.status)}));
  ctx.out << translate("file_deleted", {virtual_path}) << '\n' << std::flush;
}

}  // namespace morvane::cli
