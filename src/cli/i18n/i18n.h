// The client's message catalogues: six languages carried in the program.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::cli::i18n {

// The languages a catalogue exists for; "en" is the fallback for every other.
inline constexpr std::array<std::string_view, 6> kLanguages = {"en", "fr", "de",
                                                              "ru", "zh", "ja"};

// The configured language from the given config.conf's first
// "language = ..." line, or "auto".
std::string read_config_language(const std::filesystem::path& config_file);

// Chooses and sets the process-wide catalogue once; later calls change nothing.
void init(std::string_view configured_language);

// Parses one catalogue text into its key -> text map.
std::map<std::string, std::string> parse_catalogue(std::string_view text);

// The active catalogue's text for the key (the key itself when missing), with
// the arguments put in place of its "{}" placeholders in order.
std::string translate(std::string_view key, const std::vector<std::string>& args = {});

// --- The pieces init is made of, open for tests and diagnostics. ---

// Reads one environment variable; nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
std::optional<std::string> process_env(const char* name);

// Which catalogue to use ("en", "fr", "de", "ru", "zh" or "ja") for the
// configured language, falling back to LC_ALL, LANG and LANGUAGE when it is
// empty or "auto".
std::string choose_language(std::string_view configured_language,
                            const EnvLookup& env = process_env);

// The catalogue text built into the program for a language of kLanguages;
// empty for any other.
std::string_view catalogue_text(std::string_view language);

// The English map with the language's entries laid over it.
std::map<std::string, std::string> build_catalogue(std::string_view language);

// Puts the arguments in place of the "{}" placeholders of the template, in
// order; with no arguments the template is returned unchanged.
std::string substitute(std::string_view templ, const std::vector<std::string>& args);

}  // namespace morvane::cli::i18n
