#include "daemon/node/app_state.h"


namespace morvane::daemon {

AppState::AppState(asio::any_io_executor ex, NodeId own_id)
    : started_at(std::chrono::steady_clock::now()), sync_notify(ex), routing(RoutingTable(own_id)) {}

AppState::~AppState() {
  core::secure_zero(api_token);
  core::secure_zero(manifest_key);
}

void AppState::set_session_key(const core::Key& key) {
  session_key.with([&](std::optional<core::SecretKey>& slot) {
    if (slot) core::secure_zero(slot->mut().data(), slot->size());
    slot.emplace(key);
  });
}

void AppState::clear_session_key() {
  session_key.with([](std::optional<core::SecretKey>& slot) {
    if (slot) core::secure_zero(slot->mut().data(), slot->size());
    slot.reset();
  });
}

std::optional<core::SecretKey> AppState::session_key_copy() {
  return session_key.with([](std::optional<core::SecretKey>& slot) { return slot; });
}

bool AppState::fire_shutdown() {
  auto sender = shutdown_tx.with([](std::optional<OneShotSender>& slot) {
    std::optional<OneShotSender> taken;
    taken.swap(slot);
    return taken;
  });
  if (!sender) return false;
  sender->fire();
  return true;
}

uint64_t AppState::uptime_secs() const {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::steady_clock::now() - started_at)
                                   .count());
}

}  // namespace morvane::daemon
