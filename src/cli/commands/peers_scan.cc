/*
 * Shows the peers the daemon has discovered on the local network and, with add_all set, asks the
 * daemon to add each of them. The table is complete before the first add, and the adds go through
 * post_add_peer one by one with the addresses as reported. A failed add is written to the error
 * stream and neither stops the others nor fails the command.
 */
#include <fmt/format.h>

#include <ostream>
#include <vector>

#include "cli/commands/commands.h"
#include "cli/helpers.h"
#include "core/api/records.h"

namespace morvane::cli {

using i18n::translate;

void run_peers_scan(CommandContext& ctx) {
  const HttpResponse response = call_daemon(translate("ctx_querying_peers"), [&] {
    return ctx.api.get(ctx.url("/discovery/peers"));
  });
  const auto found =
      parse_reply<std::vector<core::api::DiscoveredPeer>>(translate("ctx_parsing_peers"), response);
  if (found.empty()) {
    ctx.out << translate("peers_scan_none") << '\n' << std::flush;
    return;
  }

  const std::string addr_header = translate("peers_hdr_address");
  const std::string host_header = translate("peers_scan_hdr_host");
  const std::string id_header = translate("peers_hdr_peer_id");
  const size_t addr_width = std::max<size_t>(21, char_count(addr_header));
  const size_t host_width = std::max<size_t>(20, char_count(host_header));
  // Only for the rule: the id is the last column and is not padded.
  const size_t id_rule = std::max<size_t>(18, char_count(id_header));

  ctx.out << translate("peers_scan_found", {std::to_string(found.size())}) << '\n';
  ctx.out << "  " << pad_right(addr_header, addr_width) << "  " << pad_right(host_header, host_width)
          << "  " << id_header << '\n';
  ctx.out << "  " << std::string(addr_width, '-') << "  " << std::string(host_width, '-') << "  "
          << std::string(id_rule, '-') << '\n';
  for (const auto& peer : found) {
    ctx.out << "  " << pad_right(peer.addr, addr_width) << "  " << pad_right(peer.hostname, host_width)
            << "  " << head_bytes(peer.peer_id, 18) << "\u2026\n";
  }

  if (!ctx.args.flag("add_all")) {
    ctx.out << translate("peers_scan_hint") << '\n' << std::flush;
    return;
  }
  // Sends the table out before the first failure line goes to the other stream.
  ctx.out << std::flush;
  size_t added = 0;
  for (const auto& peer : found) {
    std::string reason;
    // Caught for each peer, so a daemon that stops answering still yields one line per peer and
    // the final count.
    try {
      const HttpResponse reply = post_add_peer(ctx, peer.addr);
      if (reply.ok()) {
        ++added;
        continue;
      }
      reason = status_with_reason(reply);
    } catch (const std::exception& e) {
      // No answer: the HTTP client's own text, its causes after it.
      reason = fmt::format("{}", fmt::join(core::error_chain(e), ": "));
    }
    ctx.err << translate("peers_add_failed", {peer.addr + " (" + reason + ")"}) << '\n' << std::flush;
  }
  ctx.out << translate("peers_scan_added", {std::to_string(added)}) << '\n' << std::flush;
}

}  // namespace morvane::cli
