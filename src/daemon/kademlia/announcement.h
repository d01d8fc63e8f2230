// Who may store an announcement at this node: the node it announces. A
// PutValue is kept only when one of the announced addresses is on the host
// the request came from, so nobody can park addresses under another node's
// id (and so draw its traffic).
#pragma once

#include <string_view>

#include "core/protocol/messages.h"

namespace morvane::daemon::kademlia {

// Refusal text of an announcement that does not name its sender.
inline constexpr std::string_view kAnnouncementNotFromSender = "Announcement does not name the sender's address";

// Whether some entry of `a.addrs` has `sender_ip` as its host (IPv4-mapped
// IPv6 compared as IPv4), or the sender is on this very host (a loopback
// address), where nodes announce their network addresses instead.
bool announcement_names_sender(const core::NodeAnnouncement& a, std::string_view sender_ip);

}  // namespace morvane::daemon::kademlia
