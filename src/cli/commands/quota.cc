/*
 * Shows the daemon's storage quota or changes it, through its HTTP API, keeping nothing between
 * calls. run_quota takes the path from the second word of the command: "show" draws a bar,
 * anything else resizes. Both paths start with a read of /quota, since a resize needs the current
 * size to resolve relative sizes and to tell a reduction from an increase. The resize prints a
 * preview, asks before an unforced reduction, posts the new size and then reports what the daemon
 * answered.
 */
#include <fmt/format.h>

#include <ostream>

#include "cli/commands/commands.h"
#include "cli/helpers.h"
#include "cli/quota_size.h"
#include "cli/term_style.h"
#include "core/api/records.h"

namespace morvane::cli {

using i18n::translate;

namespace {

constexpr size_t kBarCells = 40;

// Without require_2xx the status goes untested, so a refusal surfaces as a body that does not
// parse as a quota.
core::api::QuotaAnswer read_quota(CommandContext& ctx, bool require_2xx) {
  auto get = [&] { return ctx.api.get(ctx.url("/quota")); };
  const std::string context = translate("ctx_querying_quota");
  const HttpResponse response = require_2xx ? call_daemon(context, get) : send_request(context, get);
  return parse_reply<core::api::QuotaAnswer>(translate("ctx_parsing_quota"), response);
}

void print_quota_bar(std::ostream& out, const core::api::QuotaInfo& q) {
  // A quota of 0 draws an empty bar instead of dividing by zero.
  const double share = q.contributed_bytes == 0
                           ? 0.0
                           : static_cast<double>(q.used_bytes) / static_cast<double>(q.contributed_bytes);
  // More used than contributed overfills the bar; the cells stay within it.
  const size_t filled = std::min(kBarCells, static_cast<size_t>(kBarCells * share));
  // Both bounds are exclusive: 30 of 40 GB is a share of 0.75 and yellow, while exactly 0.9 is not
  // yet red.
  const Style style = share > 0.9 ? kRed : share > 0.7 ? kYellow : kGreen;
  const std::string bar = repeat_text("\u2588", filled) + repeat_text("\u2591", kBarCells - filled);
  out << translate("quota_bar", {paint(bar, style), format_quota_size(q.used_bytes),
                                 format_quota_size(q.contributed_bytes),
                                 format_quota_size(q.available_bytes)})
      << '\n'
      << translate("quota_own", {format_quota_size(q.own_bytes)}) << '\n';
}

std::string as_gb(uint64_t bytes) { return fmt::format("{:.2f}", static_cast<double>(bytes) / 1073741824.0); }

void resize_quota(CommandContext& ctx) {
  const auto quota = read_quota(ctx, false);
  const uint64_t current = quota.contributed_bytes;
  const uint64_t used = quota.used_bytes;
  // Hosted shards are evicted to fit; the owner's own shards here are shown
  // beside the quota and are no part of it, so they stand in no resize's way.
  const uint64_t own = quota.own_bytes;
  // A signed size counts from the current one: "-4G" on 10 GiB wants 6 GiB. A bad size throws
  // here, before any output.
  const uint64_t wanted = parse_size(*ctx.args.value("size"), current);

  std::ostream& out = ctx.out;
  const std::string rule = repeat_text("\u2550", 60);
  out << '\n' << rule << '\n' << translate("quota_resize_title") << '\n' << rule << '\n';
  out << translate("quota_current_gb", {format_quota_size(current)}) << '\n';
  out << translate("quota_new_gb", {format_quota_size(wanted)}) << '\n';
  out << translate("quota_used_gb", {as_gb(used)}) << '\n';
  out << translate("quota_own_gb", {as_gb(own)}) << '\n';

  // Compared in bytes, so "10240M" on a 10 GiB quota is no change and posts nothing.
  if (wanted == current) {
    out << translate("quota_no_change", {format_quota_size(current)}) << '\n' << std::flush;
    return;
  }
  if (wanted < current && !ctx.args.flag("force")) {
    out << translate("quota_reduction_warning", {paint("\u26a0", kBoldYellow)}) << '\n'
        << translate("quota_evict_peers") << '\n'
        << translate("quota_remove_own_shards") << '\n'
        << translate("quota_peers_repair") << '\n';
    // The post below has no further test of the answer, so cancel_command must not return.
    if (!ask_confirmation(out, ctx.in, translate("quota_confirm_prompt"))) cancel_command(out);
  }

  const std::string body = core::api::to_json_text(core::api::ResizeQuotaRequest{wanted});
  const HttpResponse response = send_request(translate("ctx_resize_request"), [&] {
    return ctx.api.post_json(ctx.url("/quota/resize"), body);
  });
  // Tested before parsing, so that the daemon's own reason is shown instead of a parse error.
  if (!response.ok()) throw core::Error(translate("quota_resize_failed", {shown_body(response.body)}));
  const auto resized =
      parse_reply<core::api::ResizeResponse>(translate("ctx_parsing_resize"), response);
  // The size reported is the one the daemon answered with, not the one asked for.
  out << translate("quota_resized",
                   {paint("\u2713", kGreen), format_quota_size(resized.new_contributed_bytes)})
      << '\n';
  if (resized.peer_shards_evicted_bytes != 0)
    out << translate("quota_evicted_local", {format_quota_size(resized.peer_shards_evicted_bytes)})
        << '\n';
  if (resized.own_shards_removed_from_peers != 0)
    out << translate("quota_own_removed", {std::to_string(resized.own_shards_removed_from_peers)})
        << '\n';
  out << rule << '\n' << std::flush;
}

}  // namespace

void run_quota(CommandContext& ctx) {
  if (ctx.args.path.at(1) == "show") {
    const auto quota = read_quota(ctx, true);
    print_quota_bar(ctx.out, quota);
    // What waits in staging for its upload, when anything does.
    if (quota.staging_files != 0) {
      ctx.out << translate("status_staging", {std::to_string(quota.staging_files),
                                              format_quota_size(quota.staging_bytes)})
              << '\n';
    }
    ctx.out << std::flush;
  } else {
    resize_quota(ctx);
  }
}

}  // namespace morvane::cli
