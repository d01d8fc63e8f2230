#include "cli/commands/queue_wait.h"

#include <thread>

#include "cli/commands/commands.h"
#include "cli/helpers.h"
#include "cli/i18n/i18n.h"
#include "cli/term_style.h"
#include "core/api/json_record.h"
#include "core/api/records.h"

namespace morvane::cli {

namespace {

using Clock = std::chrono::steady_clock;

// The node's daemon's status; none when no daemon of this node answers.
std::optional<core::api::NodeStatus> read_status(HttpClient& api, const std::string& url,
                                                 const std::optional<std::string>& own_id) {
  try {
    const HttpResponse r = api.get(url);
    if (!r.ok()) return std::nullopt;
    if (own_id && peer_id_member(r.body) != own_id) return std::nullopt;
    return core::api::parse_json_value<core::api::NodeStatus>(r.body);
  } catch (const std::exception&) {
    return std::nullopt;  // no daemon, or one that does not say
  }
}

bool stopped(const QueueWaitOptions& o) { return o.stop != nullptr && *o.stop != 0; }

// Sleeps for the poll interval, waking early when asked to stop.
void pause(const QueueWaitOptions& o) {
  const auto end = Clock::now() + o.poll;
  while (!stopped(o) && Clock::now() < end)
    std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(50), end - Clock::now()));
}

std::string waiting_text(const core::api::NodeStatus& s) {
  return i18n::translate("umount_waiting", {std::to_string(s.staging_files), format_size(s.staging_bytes)});
}

// What is left when the wait ends first, why it waits, and what holds the key.
void tell_what_waits(const core::api::NodeStatus& s, std::ostream& out) {
  out << paint(i18n::translate("umount_still_waiting",
                               {std::to_string(s.staging_files), format_size(s.staging_bytes)}),
               kYellow)
      << '\n';
  if (s.staging_blocked) out << paint(i18n::translate("umount_blocked", {*s.staging_blocked}), kRed) << '\n';
  if (s.session_key_loaded == false)
    out << i18n::translate("umount_waits_for_key") << '\n';
  else
    out << i18n::translate("umount_key_kept") << '\n';
}

}  // namespace

QueueWaitEnd wait_for_queued_uploads(HttpClient& api, const std::string& status_url,
                                     const std::optional<std::string>& own_id, std::ostream& out,
                                     const QueueWaitOptions& o) {
  auto s = read_status(api, status_url, own_id);
  if (!s) return QueueWaitEnd::NoDaemon;
  if (s->staging_files == 0) return QueueWaitEnd::Stored;
  const uint64_t first = s->staging_files;
  auto show = [&](const core::api::NodeStatus& now) {
    if (o.terminal)
      out << '\r' << waiting_text(now) << "\x1b[K" << std::flush;
    else
      out << waiting_text(now) << '\n' << std::flush;
  };
  show(*s);
  auto last_change = Clock::now();
  // A cause the daemon names is waited on only briefly: it holds until
  // the owner acts (space freed, the node unlocked).
  const auto blocked_bound = std::min<Clock::duration>(o.idle_bound, std::chrono::seconds(5));
  for (;;) {
    pause(o);
    if (stopped(o)) break;
    auto now = read_status(api, status_url, own_id);
    if (!now) break;  // the daemon went away: the files wait in its inbox
    if (now->staging_files == 0) {
      if (o.terminal) out << '\n';
      out << paint(i18n::translate("umount_stored", {std::to_string(first)}), kGreen) << '\n' << std::flush;
      return QueueWaitEnd::Stored;
    }
    if (now->staging_files != s->staging_files || now->staging_bytes != s->staging_bytes) {
      last_change = Clock::now();
      show(*now);
    }
    s = std::move(now);
    const auto idle = Clock::now() - last_change;
    if (idle >= o.idle_bound || (s->staging_blocked && idle >= blocked_bound)) break;
  }
  if (o.terminal) out << '\n';
  tell_what_waits(*s, out);
  out << std::flush;
  return QueueWaitEnd::Waiting;
}

}  // namespace morvane::cli
