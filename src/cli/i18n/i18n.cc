// Placeholder until the catalogues land: every key translates to itself.
#include "cli/i18n/i18n.h"

namespace morvane::cli::i18n {

std::string read_config_language() { return "auto"; }
void init(std::string_view) {}
std::map<std::string, std::string> parse_catalogue(std::string_view) { return {}; }
std::string translate(std::string_view key, const std::vector<std::string>&) {
  return std::string(key);
}

}  // namespace morvane::cli::i18n
