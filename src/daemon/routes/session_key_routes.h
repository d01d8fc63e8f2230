// The owner's session key: POST /session/key hands it to the running daemon
// (and may record the passphrase verifier in identity.conf), DELETE
// /session/key drops it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/api/records.h"
#include "daemon/api/http_types.h"
#include "daemon/node/services.h"
#include "daemon/routes/deps.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon {

// POST /session/key: 204, or 400 for a key that is not 64 hex characters.
awaitable<api::Response> handle_set_session_key(const routes::Deps& deps,
                                                const core::api::SetSessionKeyBody& body);
// DELETE /session/key: 204. With the query when=stored (an unmount asks so)
// a key that files queued through the mount still need is kept until they
// are stored, and the answer is 202 with how many wait; any other value of
// `when` is refused with 400.
awaitable<api::Response> handle_clear_session_key(const routes::Deps& deps, std::string query = {});

// The identity text with a passphrase_verifier_hex line added, or nothing
// when the text already names that key.
std::optional<std::string> add_verifier_line(std::string_view identity_text,
                                             std::string_view verifier);

}  // namespace morvane::daemon
