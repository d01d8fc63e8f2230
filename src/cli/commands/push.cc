#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <ostream>
#include <system_error>

#include "cli/commands/commands.h"
#include "cli/helpers.h"
#include "cli/progress.h"
#include "cli/transfer.h"
#include "core/api/query.h"
#include "core/api/records.h"

namespace morvane::cli {

using i18n::translate;

namespace {

// Says once when the stored file would not survive the loss of this machine.
// The file is stored either way: a daemon that cannot tell (an older one, or
// a failed check) leaves the push's outcome as it is.
void warn_if_lost_with_machine(CommandContext& ctx, const std::string& virtual_path) {
  uint64_t lost = 0;
  try {
    const HttpResponse r =
        ctx.api.get(ctx.url("/files/check?" + core::api::build_query({{"path", virtual_path}})));
    if (r.ok()) lost = core::api::parse_json_value<core::api::CheckReport>(r.body).machine_loss_files;
  } catch (const std::exception&) {
    // dropped: the upload succeeded; only the warning is lost
  }
  if (lost > 0) ctx.err << translate("file_machine_loss", {virtual_path}) << '\n' << std::flush;
}

}  // namespace

void run_push(CommandContext& ctx) {
  const std::string local = *ctx.args.value("local_path");
  struct stat st {};
  if (::stat(local.c_str(), &st) != 0) throw core::Error(translate("file_not_found", {local}));
  // One file at a time: a directory is refused here, before the daemon is asked.
  if (S_ISDIR(st.st_mode)) throw core::Error(translate("file_is_directory", {local}));
  // A device, pipe or socket has no contents to keep (and the daemon reads
  // only regular files).
  if (!S_ISREG(st.st_mode)) throw core::Error(translate("file_not_regular", {local}));
  // Stored without leading slashes, as the daemon names it: the report
  // shows the name that 'ls', 'pull' and the mount show.
  std::string virtual_path = ctx.args.value("path").value_or(last_path_component(local));
  virtual_path.erase(0, std::min(virtual_path.find_first_not_of('/'), virtual_path.size()));
  if (::stat(local.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category());

  const std::string uploading = translate("file_uploading", {local});
  ProgressDisplay progress(ProgressDisplay::Kind::Bar, static_cast<uint64_t>(st.st_size), uploading);
  // The daemon reads only transfer files: any other regular file is given a
  // name in a private directory there (a second name of the file, else a
  // copy), removed once the daemon has answered.
  std::optional<TransferDir> staging;
  std::string sent_path = local;
  if (S_ISREG(st.st_mode) && !is_transfer_path(local)) {
    staging.emplace();
    const auto staged = staging->path() / "upload";
    core::with_context(context_copying(local, staged.string()), [&] {
      stage_file(local, staged, [&](uint64_t done) { progress.set_position(done); });
    });
    sent_path = staged.string();
  }
  progress.spin(uploading);

  const std::string body = core::api::to_json_text(core::api::PushRequest{sent_path, virtual_path});
  const HttpResponse response = send_request(translate("ctx_push_request"), [&] {
    return ctx.api.post_json(ctx.url("/files/push"), body);
  });
  progress.finish(translate("file_upload_done"));
  if (!response.ok()) {
    throw core::Error(
        translate("file_upload_failed", {status_text(response.status), shown_body(response.body)}));
  }
  ctx.out << translate("file_uploaded", {local, virtual_path}) << '\n' << std::flush;
  warn_if_lost_with_machine(ctx, virtual_path);
}

}  // namespace morvane::cli
