// session.key: the data key as 64 lowercase hex characters, no line end,
// mode 0400. Lets the daemon unlock the node at boot without a passphrase.
#pragma once

#include <filesystem>
#include <string_view>

namespace morvane::cli {

// Removes an existing session.key; a missing one is fine. Fails with
// "Removing old session.key" over the system error.
void remove_old_session_key(const std::filesystem::path& file);

// Creates the file exclusively (never through an existing file or link) with
// mode 0400 and writes the hex text, flushed to the device. The text is
// written under "<file>.tmp" first and linked into place whole, so no reader
// ever sees an empty or partial key. A failure to
// create it is `creating_context` over the system error; a failed write is
// the plain system error (the partial file is removed).
void create_session_key(const std::filesystem::path& file, std::string_view hex,
                        std::string_view creating_context);

}  // namespace morvane::cli
