/*
 * Runs the peers commands against the daemon's HTTP API: it lists the peers as a table, adds one,
 * or removes one after showing what the removal would cost. run_peers picks the branch by
 * subcommand and hands the rest to run_peers_scan, which shares post_add_peer with the add branch.
 * Add and remove first pass the typed address through peer_address, so a malformed one is refused
 * before any request. A removal is two requests, impact and then remove, with the report and the
 * question between them. A refusal by the daemon is thrown as core::Error before any result line
 * is printed.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <ostream>
#include <vector>

#include "cli/commands/commands.h"
#include "cli/helpers.h"
#include "cli/term_style.h"
#include "core/api/query.h"
#include "core/api/records.h"

namespace morvane::cli {

using i18n::translate;

namespace {

// How long probe_peer_addr waits for one address. The list probes its peers one after the other,
// so ten that do not answer cost about eight seconds.
constexpr auto kProbeTimeout = std::chrono::milliseconds(800);
constexpr size_t kPeerIdShown = 18;
constexpr size_t kImpactRule = 70;
// In bytes, the ellipsis counted as one: a path of 39 bytes is shown as the ellipsis and its last
// 37.
constexpr size_t kImpactPathMax = 38;
// Files listed before the question; the rest are counted. A removal that
// touches thousands of files must not push its question off the screen.
constexpr size_t kImpactFilesShown = 20;

// A port a peer can listen on: 1 to 65535, an optional leading '+'.
bool is_peer_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Five digits at most, checked before std::stoul, so the conversion can neither throw nor
  // overflow; 99999 still gets through to the range check.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  const unsigned long port = std::stoul(std::string(text));
  return port >= 1 && port <= 65535;
}

// What follows the host of "host:port" or "[v6]:port"; nothing for a bare
// host or an IPv6 address without brackets (more than one ':').
std::optional<std::string_view> typed_port(std::string_view addr) {
  if (addr.starts_with('[')) {
    const size_t close = addr.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    return addr.substr(close + 2);
  }
  const size_t colon = addr.find(':');
  if (colon == std::string_view::npos || addr.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  // "host:" gives an empty port, not nullopt: is_peer_port then refuses it, where a bare "host"
  // would get the default port.
  return addr.substr(colon + 1);
}

// The address of add and remove: the default port when none is given, also
// after a bare port number ("7474" becomes "7474:7474"). An empty address,
// or a port that is no port number, is refused here with what to type: the
// default port appended after it would only make a host the daemon cannot
// resolve.
std::string peer_address(const CommandLine& cl) {
  // The command line has to make addr a required argument of add and remove, as the value is
  // dereferenced directly.
  const std::string typed = *cl.value("addr");
  if (trim_whitespace(typed).empty()) throw core::Error(translate("peers_addr_empty"));
  if (const auto port = typed_port(typed); port && !is_peer_port(*port))
    throw core::Error(translate("peers_addr_bad_port", {typed, std::string(*port)}));
  std::string addr = normalize_peer_addr(typed);
  // Any ':' stops the default port, so "::1" goes out as typed while a plain host becomes
  // "host:7474".
  if (addr.find(':') == std::string::npos) addr += fmt::format(":{}", kDefaultPeerPort);
  return addr;
}

// A literal IPv4 "a.b.c.d:port" or IPv6 "[addr]:port"; names are not looked up.
std::optional<sockaddr_storage> parse_socket_addr(const std::string& text, socklen_t& len) {
  // The last ':' parts host and port. An IPv6 address without brackets therefore fails: "::1"
  // splits into ":" and "1", and ":" is no IPv4 address. Unlike is_peer_port this takes no '+' but
  // does take port 0, which probe_peer_addr needs for its fallback.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string port_text = text.substr(colon + 1);
  if (port_text.empty() || port_text.size() > 5 ||
      port_text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const unsigned long port = std::stoul(port_text);
  if (port > 65535) return std::nullopt;
  std::string host = text.substr(0, colon);
  sockaddr_storage ss{};
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6->sin6_addr) != 1)
      return std::nullopt;
    // connect needs the size of the address that is in the storage, not of the storage itself; len
    // is set only on success.
    len = sizeof(sockaddr_in6);
    return ss;
  }
  auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
  a4->sin_family = AF_INET;
  a4->sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) return std::nullopt;
  len = sizeof(sockaddr_in);
  return ss;
}

// A dash for no time at all and for one that format_utc_minute cannot show, such as a timestamp
// far out of range.
std::string cell_or_dash(std::optional<int64_t> secs) {
  if (!secs) return "\u2500";
  return format_utc_minute(*secs).value_or("\u2500");
}

Style reliability_style(double score) {
  // The bounds are exclusive: 80.0 is yellow and 50.0 red. NaN fails both comparisons and is red
  // as well.
  if (score > 80.0) return kGreen;
  if (score > 50.0) return kYellow;
  return kRed;
}

Style count_style(uint64_t n) { return n != 0 ? kCyan : kDimmed; }

void list_peers_table(CommandContext& ctx) {
  // call_daemon turns an error status into an error of its own, so the reply can be parsed without
  // a look at the status; add and remove use send_request and judge the status themselves.
  const HttpResponse response =
      call_daemon(translate("ctx_querying_peers"), [&] { return ctx.api.get(ctx.url("/peers")); });
  const auto peers =
      parse_reply<std::vector<core::api::PeerInfo>>(translate("ctx_parsing_peers"), response);
  if (peers.empty()) {
    ctx.out << translate("peers_none") << '\n' << std::flush;
    return;
  }

  std::vector<bool> online(peers.size(), false);
  try {
    for (size_t i = 0; i < peers.size(); ++i) online[i] = probe_peer_addr(peers[i].addr);
  } catch (const std::exception&) {
    online.assign(peers.size(), false);  // a failed check shows every peer offline
  }

  const std::string online_text = translate("peers_online");
  const std::string offline_text = translate("peers_offline");
  const std::array<std::string, 8> headers = {
      translate("peers_hdr_status"),      translate("peers_hdr_peer_id"),
      translate("peers_hdr_address"),     translate("peers_hdr_reliability"),
      translate("peers_hdr_shards"),      translate("peers_hdr_hosted"),
      translate("peers_hdr_last_seen"),   translate("peers_hdr_last_sync")};
  // Minimum widths in characters; the status column takes the longer of its two words, and a wide
  // translated header widens its column. Cells are not cut to the width, so a long address sticks
  // out.
  const std::array<size_t, 8> minimum = {
      std::max(char_count(online_text), char_count(offline_text)), 18, 21, 6, 6, 6, 16, 16};
  constexpr std::array<bool, 8> right = {false, false, false, true, true, true, false, false};
  std::array<size_t, 8> width{};
  size_t total = 0;
  for (size_t i = 0; i < 8; ++i) {
    width[i] = std::max(char_count(headers[i]), minimum[i]);
    total += width[i];
  }
  // Padding comes before paint: the colour codes would otherwise count as part of the width.
  auto pad = [&](size_t col, std::string_view text) {
    return right[col] ? pad_left(text, width[col]) : pad_right(text, width[col]);
  };
  auto print_row = [&](const std::array<std::string, 8>& cells) {
    ctx.out << "| " << fmt::format("{}", fmt::join(cells, " | ")) << " |\n";
  };

  std::array<std::string, 8> header_cells;
  for (size_t i = 0; i < 8; ++i) header_cells[i] = pad(i, headers[i]);
  print_row(header_cells);
  ctx.out << repeat_text("\u2500", total + 23) << '\n';

  for (size_t i = 0; i < peers.size(); ++i) {
    const auto& p = peers[i];
    // A last_seen of 0 is a peer never reached: it has no record to judge,
    // so neither a score nor a time is shown.
    const bool never_seen = p.last_seen == 0;
    // The score is printed rounded but coloured by its exact value: 80.04 reads 80.0% and is
    // green.
    const std::string score = std::isfinite(p.reliability_score) && !never_seen
                                  ? fmt::format("{:.1f}%", p.reliability_score)
                                  : std::string("\u2500");
    print_row({
        paint(pad(0, online[i] ? online_text : offline_text), online[i] ? kGreen : kRed),
        // A peer restored from the manifest is known by its address until
        // it has told its id: no id is shown rather than the address twice.
        pad(1, p.peer_id == p.addr ? std::string("\u2500") : std::string(head_bytes(p.peer_id, kPeerIdShown))),
        pad(2, p.addr),
        paint(pad(3, score), never_seen ? kDimmed : reliability_style(p.reliability_score)),
        paint(pad(4, std::to_string(p.shard_count)), count_style(p.shard_count)),
        paint(pad(5, std::to_string(p.hosted_shard_count)), count_style(p.hosted_shard_count)),
        pad(6, never_seen ? std::string("\u2500") : cell_or_dash(p.last_seen)),
        pad(7, cell_or_dash(p.last_sync)),
    });
  }
  ctx.out << std::flush;
}

void print_peer_impact(std::ostream& out, const core::api::PeerRemoveImpact& impact) {
  const std::string rule = repeat_text("\u2550", kImpactRule);
  out << '\n' << rule << '\n';
  out << translate("peers_impact_title", {paint(impact.peer_addr, kYellow)}) << '\n';
  out << rule << '\n';
  out << translate("peers_hosted_shards", {std::to_string(impact.total_shards)}) << '\n';
  out << translate("peers_affected_files", {std::to_string(impact.affected_files.size())}) << '\n';
  if (impact.files_at_risk > 0)
    out << translate("peers_at_risk", {paint(std::to_string(impact.files_at_risk), kBoldRed)}) << '\n';
  if (impact.affected_files.empty()) {
    out << translate("peers_no_affected") << '\n' << rule << '\n';
    return;
  }
  out << "\n  " << pad_right(translate("peers_tbl_file"), 40) << ' '
      << pad_left(translate("peers_tbl_shards"), 8) << ' '
      << pad_left(translate("peers_tbl_survivors"), 8) << ' '
      << pad_left(translate("peers_tbl_status"), 12) << '\n';
  out << "  " << repeat_text("\u2500", kImpactRule) << '\n';
  // The files that would be lost come first: they are what the question is about.
  std::vector<const core::api::AffectedFile*> files;
  // Pointers are moved, not the records, and the partition is stable, so the daemon's order holds
  // within the lost and within the recoverable files.
  files.reserve(impact.affected_files.size());
  for (const auto& f : impact.affected_files) files.push_back(&f);
  std::stable_partition(files.begin(), files.end(), [](const auto* f) { return !f->recoverable; });
  const size_t shown_count = std::min(files.size(), kImpactFilesShown);
  for (size_t i = 0; i < shown_count; ++i) {
    const auto& f = *files[i];
    const std::string shown = f.virtual_path.size() <= kImpactPathMax
                                  ? f.virtual_path
                                  : "\u2026" + std::string(tail_bytes(f.virtual_path, kImpactPathMax - 1));
    const std::string status = f.recoverable ? paint(translate("peers_recoverable"), kGreen)
                                             : paint(translate("peers_lost"), kBoldRed);
    out << "  " << pad_right(shown, 40) << ' ' << pad_left(std::to_string(f.shards_on_peer), 6)
        << "   " << pad_left(std::to_string(f.surviving_shards), 6) << '/'
        << f.data_shards_needed << "   " << status << '\n';
  }
  if (files.size() > shown_count) {
    // As the lost files stand first, this count is above 0 only when more than 20 are lost: of 30
    // files with 25 lost, 10 are left out, 5 of them lost.
    const size_t lost = static_cast<size_t>(std::count_if(files.begin() + static_cast<ptrdiff_t>(shown_count),
                                                          files.end(), [](const auto* f) { return !f->recoverable; }));
    out << translate("peers_more_files", {std::to_string(files.size() - shown_count), std::to_string(lost)}) << '\n';
  }
  out << rule << '\n';
}

// The daemon's answer for an address that is no peer: unknown (404), or one
// that no peer can have (400: loopback, a port below 1024, not an address).
bool is_no_peer_answer(const HttpResponse& response) { return response.status == 404 || response.status == 400; }

// Returns only when the daemon has answered the removal with success; other outcomes throw, so
// both calls can be followed directly by their result line.
void post_peer_remove(CommandContext& ctx, const std::string& addr) {
  const std::string body = core::api::to_json_text(core::api::RemovePeerRequest{addr});
  const HttpResponse response = send_request(translate("ctx_removing_peer"), [&] {
    return ctx.api.post_json(ctx.url("/peers/remove"), body);
  });
  if (is_no_peer_answer(response)) throw core::Error(translate("peers_not_a_peer", {addr}));
  if (!response.ok())
    throw core::Error(translate("peers_remove_failed", {status_text(response.status)}));
}

void add_peer(CommandContext& ctx) {
  const std::string addr = peer_address(ctx.args);
  const HttpResponse response =
      send_request(translate("ctx_adding_peer"), [&] { return post_add_peer(ctx, addr); });
  if (!response.ok())
    throw core::Error(translate("peers_add_failed", {status_with_reason(response)}));
  ctx.out << translate("peers_added", {addr}) << '\n' << std::flush;
}

void remove_peer(CommandContext& ctx) {
  const std::string addr = peer_address(ctx.args);
  const std::string query = core::api::build_query({{"addr", addr}});
  const HttpResponse response = send_request(translate("ctx_peer_impact"), [&] {
    return ctx.api.get(ctx.url("/peers/impact?" + query));
  });
  // The daemon knows no peer at this address: nothing to report or remove.
  if (is_no_peer_answer(response)) throw core::Error(translate("peers_not_a_peer", {addr}));
  if (!response.ok())
    throw core::Error(translate("peers_impact_fetch_err", {status_text(response.status)}));
  const auto impact =
      parse_reply<core::api::PeerRemoveImpact>(translate("ctx_parsing_impact"), response);
  print_peer_impact(ctx.out, impact);

  const std::string shards = std::to_string(impact.total_shards);
  // Hosted shards decide here, not affected files: with no shards there is no question, while 3
  // shards with no affected file still ask.
  if (impact.total_shards == 0) {
    post_peer_remove(ctx, addr);
    ctx.out << translate("peers_silent_removed", {addr}) << '\n' << std::flush;
    return;
  }
  // force skips the warning and the question; the impact report has been printed by then.
  if (!ctx.args.flag("force")) {
    if (impact.files_at_risk > 0) {
      ctx.out << '\n' << paint(translate("peers_attention"), kBoldRed) << ' '
              << translate("peers_unrecoverable", {std::to_string(impact.files_at_risk)}) << '\n';
    }
    if (!ask_confirmation(ctx.out, ctx.in, translate("peers_confirm_remove", {shards}),
                          translate("ctx_reading_confirm"))) {
      // Must not return: the removal follows right after this block.
      cancel_command(ctx.out);
    }
  }
  post_peer_remove(ctx, addr);
  ctx.out << translate("peers_removed", {addr, shards}) << '\n' << std::flush;
}

}  // namespace

// Tells whether something accepts a TCP connection at the address within kProbeTimeout; no data is
// sent.
bool probe_peer_addr(const std::string& addr) {
  socklen_t len = 0;
  auto target = parse_socket_addr(addr, len);
  if (!target) {
    // Not a literal address: a target that never accepts.
    target = parse_socket_addr("0.0.0.0:0", len);
  }
  const int fd = ::socket(target->ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*target), len) == 0) return true;
  // A non-blocking connect that is still under way reports EINPROGRESS; with another error it has
  // already failed.
  if (errno != EINPROGRESS) return false;
  pollfd pfd{fd, POLLOUT, 0};
  if (::poll(&pfd, 1, static_cast<int>(kProbeTimeout.count())) != 1) return false;
  // poll also reports a refused connection as ready, so SO_ERROR has to tell success from failure.
  int so_error = 0;
  socklen_t so_len = sizeof so_error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len) == 0 && so_error == 0;
}

// Sends the address as it is given and leaves the status to the caller: add_peer throws on a
// refusal, the scan reports it and goes on.
HttpResponse post_add_peer(CommandContext& ctx, const std::string& addr) {
  const std::string body = core::api::to_json_text(core::api::AddPeerRequest{addr});
  return ctx.api.post_json(ctx.url("/peers/add"), body);
}

void run_peers(CommandContext& ctx) {
  const std::string& sub = ctx.args.path.at(1);
  // Whatever is not list, add or remove counts as scan, so a new subcommand needs its own branch
  // here.
  if (sub == "list") list_peers_table(ctx);
  else if (sub == "add") add_peer(ctx);
  else if (sub == "remove") remove_peer(ctx);
  else run_peers_scan(ctx);
}

}  // namespace morvane::cli
