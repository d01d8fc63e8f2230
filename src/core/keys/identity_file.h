// identity.conf and session.key on disk, read and written through an Env.
//
// Both hold key material: they are read without following a link, without
// blocking on a FIFO, up to a size bound, and every temporary copy of their
// text is wiped.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "core/env/env.h"
#include "core/env/layout.h"
#include "core/keys/passphrase_prompt.h"

namespace morvane::core {

// identity.conf holds a few short lines; a much larger file is not one.
inline constexpr size_t kMaxIdentityFile = 1024 * 1024;
// session.key is 64 hex digits and a line feed.
inline constexpr size_t kMaxSessionKeyFile = 4096;

// The whole file as a wiped-on-drop text. Throws std::system_error (ENOENT
// when there is none, ELOOP for a link, EINVAL for anything but a regular
// file, EFBIG above `max_bytes`).
SecretString read_secret_file(env::Env& env, const std::filesystem::path& file, size_t max_bytes);

SecretString read_identity_conf(env::Env& env, const env::NodeLayout& layout);
// Replaces identity.conf as a whole (temporary, sync, rename, directory
// sync), creating the identity directory when needed: a crash leaves the old
// or the new file, never a short one.
void write_identity_conf(env::Env& env, const env::NodeLayout& layout, std::string_view text,
                         mode_t mode);

SecretString read_session_key_file(env::Env& env, const env::NodeLayout& layout);

}  // namespace morvane::core
