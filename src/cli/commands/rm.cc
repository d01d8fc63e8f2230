#include <fmt/format.h>

#include <ostream>

#include "cli/commands/commands.h"
#include "cli/helpers.h"

namespace morvane::cli {
namespace {

// Every byte but letters, digits, '-', '.', '_', '~' and '/' as %XX, so the
// daemon decodes the whole path back ('?' and '#' included).
std::string encode_url_path(std::string_view path) {
  std::string out;
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) out.push_back(ch);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace

using i18n::translate;

void run_rm(CommandContext& ctx) {
  const std::string virtual_path = *ctx.args.value("virtual_path");
  const HttpResponse response = send_request(translate("ctx_delete_request"), [&] {
    return ctx.api.del(ctx.url("/files/" + encode_url_path(virtual_path)));
  });
  if (!response.ok())
    throw core::Error(translate("file_delete_failed", {status_text(response.status)}));
  ctx.out << translate("file_deleted", {virtual_path}) << '\n' << std::flush;
}

}  // namespace morvane::cli
