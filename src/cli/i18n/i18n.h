// The client's message catalogues: six languages carried in the program.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::cli::i18n {

// The configured language from config.conf's first "language = ..." line,
// or "auto".
std::string read_config_language();

// Chooses and sets the process-wide catalogue once; later calls change nothing.
void init(std::string_view configured_language);

// Parses one catalogue text into its key -> text map.
std::map<std::string, std::string> parse_catalogue(std::string_view text);

// The active catalogue's text for the key (the key itself when missing), with
// the arguments put in place of its "{}" placeholders in order.
std::string translate(std::string_view key, const std::vector<std::string>& args = {});

}  // namespace morvane::cli::i18n
