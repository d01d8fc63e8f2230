#include <sys/stat.h>

#include <optional>
#include <ostream>

#include "cli/commands/commands.h"
#include "cli/helpers.h"
#include "cli/progress.h"
#include "cli/transfer.h"
#include "core/api/query.h"

namespace morvane::cli {

using i18n::translate;

void run_pull(CommandContext& ctx) {
  const std::string virtual_path = *ctx.args.value("virtual_path");
  const std::string dest = ctx.args.value("dest").value_or(last_path_component(virtual_path));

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
    throw core::Error(translate("file_download_failed",
                                {status_text(response.status), shown_body(response.body)}));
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
