/*
 * Keeps the record of room refusals in the manifest: one coroutine writes a refusal, the other
 * reads who is still waiting, and a std::exception from either manifest job stops here instead of
 * reaching the sender.
 */
#include "daemon/pipeline/room_wait.h"

#include "core/db/manifest.h"
#include "core/db/room_refusals.h"
#include "core/env/clock.h"

namespace morvane::daemon::pipeline {

awaitable<std::set<std::string>> waiting_for_room(Databases& databases, core::env::Env& env) {
  // Taken before the job is handed over, so waits are judged as of this call, however late the job
  // runs.
  const int64_t now = core::env::unix_seconds(env);
  auto read = [now](core::Manifest& m) { return core::room_refusals::waiting(m.connection(), now); };
  std::set<std::string> out;
  try {
    auto reading = databases.with_manifest(std::move(read));
    out = co_await std::move(reading);
  } catch (const std::exception&) {
    out.clear();
  }
  co_return out;
}

awaitable<bool> note_room_refusal(Databases& databases, core::env::Env& env, const std::string& holder,
                                  const std::string& failure) {
  if (!core::room_refusals::is_refusal(failure)) co_return false;
  const int64_t now = core::env::unix_seconds(env);
  auto note = [holder, now](core::Manifest& m) { core::room_refusals::refused(m.connection(), holder, now); };
  try {
    auto noting = databases.with_manifest(std::move(note));
    co_await std::move(noting);
  } catch (const std::exception&) {
    // dropped: the peer refuses again, and is noted then
  }
  // True even if the note was lost: it reports what the peer answered, not what was stored.
  co_return true;
}

}  // namespace morvane::daemon::pipeline
