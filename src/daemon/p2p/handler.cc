#include "daemon/p2p/handler.h"

namespace morvane::daemon::p2p {

awaitable<core::P2pMessage> handle_message(core::P2pMessage message, std::string remote_addr,
                                           std::shared_ptr<AppState> state, bool known_peer) {
  (void)message;
  (void)remote_addr;
  (void)state;
  (void)known_peer;
  co_return core::P2pMessage{core::p2p::Error{"Unexpected message type"}};
}

}  // namespace morvane::daemon::p2p
