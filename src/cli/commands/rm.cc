#include <fmt/format.h>

#include <ostream>

#include "cli/commands/commands.h"
#include "cli/helpers.h"
#include "core/api/query.h"

namespace morvane::cli {

using i18n::translate;

void run_rm(CommandContext& ctx) {
  const std::string virtual_path = *ctx.args.value("virtual_path");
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
