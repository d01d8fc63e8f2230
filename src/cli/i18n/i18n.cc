/*
 * Chooses the interface language, builds its table of messages once and turns message keys into
 * finished text. init hands the configured language to choose_language, lays that language's
 * catalogue over the English one and publishes the result through g_active. From then on translate
 * looks keys up in that table without a lock and lets substitute fill in the arguments. init has
 * to come before the first translate, which otherwise aborts the process.
 */
#include "cli/i18n/i18n.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/paths.h"

namespace morvane::cli::i18n {
namespace {

using Catalogue = std::map<std::string, std::string>;

// Set once by init and never freed: lookups may come from any thread for the
// whole life of the process.
std::atomic<const Catalogue*> g_active{nullptr};

// The Unicode White_Space characters. Zero-width characters such as U+FEFF are not among them, so
// trimming leaves them in place.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the UTF-8 sequence of `len` bytes at p; U+FFFF-above garbage when the
// bytes are malformed, which never counts as white space.
char32_t decode(const unsigned char* p, size_t len) {
  if (len == 1) return p[0];
  // The shift leaves just the payload bits of the lead byte: E3 80 80 has length 3, so 0xE3 & 0x0F
  // is 3, and two more steps of six bits give U+3000.
  char32_t c = p[0] & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0x110000;
    c = (c << 6) | (p[i] & 0x3F);
  }
  return c;
}

// Returns 0 for a byte that cannot start a sequence, on which both trim functions stop.
size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

std::string_view trim_start(std::string_view s) {
  while (!s.empty()) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t len = sequence_length(p[0]);
    // The length is compared with what is left before decoding, so a sequence cut off at the end
    // is never read past.
    if (len == 0 || len > s.size() || !is_white_space(decode(p, len))) break;
    s.remove_prefix(len);
  }
  return s;
}

// Steps back over at most three continuation bytes to find the start of the last character, then
// requires its lead byte to announce exactly that many bytes.
std::string_view trim_end(std::string_view s) {
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 &&
           s.size() - start < 4) {
      --start;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(s.data() + start);
    size_t len = sequence_length(p[0]);
    if (len != s.size() - start || !is_white_space(decode(p, len))) break;
    s.remove_suffix(len);
  }
  return s;
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// Calls f for every line of the text; a CR before the LF is not part of a line.
template <typename F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    // Needed to end the loop: npos + 1 wraps to 0, and nothing would be removed.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// An unknown escape keeps its backslash, as does a backslash at the very end.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    switch (s[i + 1]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      default: out += '\\'; continue;  // the next character is copied as it is
    }
    ++i;
  }
  return out;
}

// A locale value cut before its first '-', '.' or '_', in lower case.
std::string language_code(std::string_view value) {
  // "fr_CA.UTF-8" gives "fr"; without a separator the whole value is kept.
  std::string code(value.substr(0, value.find_first_of("-._")));
  for (char& c : code) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return code;
}

// The whole file, or nullopt when it cannot be read (a directory included).
std::optional<std::string> read_text_file(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

[[noreturn]] void not_initialised() {
  std::fputs("i18n::init() not called\n", stderr);
  std::abort();
}

}  // namespace


// The first matching line with "=" wins. A file that is unreadable or not UTF-8 gives "auto", as
// does one without such a line.
std::string read_config_language(const std::filesystem::path& config_file) {
  std::optional<std::string> text = read_text_file(config_file);
  if (!text || !core::is_valid_utf8(*text)) return "auto";
  std::optional<std::string> found;
  for_each_line(*text, [&](std::string_view line) {
    if (found) return;
    line = trim_start(line);
    size_t eq = line.find('=');
    if (!line.starts_with("language") || eq == std::string_view::npos) return;
    std::string_view value = trim(line.substr(eq + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    found = std::string(value);
  });
  return found.value_or("auto");
}

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// An explicit setting is final: if it is unsupported, the result is English and the environment is
// not consulted. Otherwise the first variable with a usable code decides, even when unsupported:
// LC_ALL=C with LANG=fr_FR gives "c" and so "en".
std::string choose_language(std::string_view configured_language, const EnvLookup& env) {
  std::string code;
  if (!configured_language.empty() && configured_language != "auto") {
    code = language_code(configured_language);
  } else {
    for (const char* name : {"LC_ALL", "LANG", "LANGUAGE"}) {
      std::optional<std::string> value = env(name);
      if (!value || !core::is_valid_utf8(*value)) continue;
      std::string candidate = language_code(*value);
      if (!candidate.empty() && candidate != "auto") {
        code = std::move(candidate);
        break;
      }
    }
  }
  for (std::string_view language : kLanguages) {
    if (code == language) return code;
  }
  return "en";
}

// Splits at the first "=", skips lines without one, and lets a later duplicate replace an earlier
// entry. Escapes are resolved only in quoted values.
std::map<std::string, std::string> parse_catalogue(std::string_view text) {
  Catalogue entries;
  for_each_line(text, [&](std::string_view line) {
    line = trim(line);
    if (line.empty() || line.front() == '#') return;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    std::string key(trim(line.substr(0, eq)));
    std::string_view value = trim(line.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      entries[std::move(key)] = unescape(value.substr(1, value.size() - 2));
    } else {
      entries[std::move(key)] = std::string(value);
    }
  });
  return entries;
}

// Starting from English means that a key absent from the translation shows its English text.
std::map<std::string, std::string> build_catalogue(std::string_view language) {
  Catalogue merged = parse_catalogue(catalogue_text("en"));
  if (language == "en") return merged;
  for (auto& [key, text] : parse_catalogue(catalogue_text(language))) {
    merged[key] = std::move(text);
  }
  return merged;
}

// Only the first successful call counts; a later one with another language changes nothing.
void init(std::string_view configured_language) {
  if (g_active.load(std::memory_order_acquire) != nullptr) return;
  auto* built = new Catalogue(build_catalogue(choose_language(configured_language)));
  const Catalogue* expected = nullptr;
  // Concurrent callers race to store; the first map wins, the others are dropped.
  if (!g_active.compare_exchange_strong(expected, built, std::memory_order_acq_rel)) {
    delete built;
  }
}

// Inserted arguments are not scanned again, so a "{}" inside one stays literal. "{} of {}" with
// the single argument "3" gives "3 of {}", and surplus arguments are ignored.
std::string substitute(std::string_view templ, const std::vector<std::string>& args) {
  if (args.empty()) return std::string(templ);
  std::string out;
  out.reserve(templ.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < templ.size(); ++i) {
    if (templ[i] == '{' && i + 1 < templ.size() && templ[i + 1] == '}') {
      if (next < args.size()) {
        out += args[next++];
      } else {
        out += "{}";
      }
      ++i;
    } else {
      out += templ[i];
    }
  }
  return out;
}

// An unknown key serves as its own template, so the caller still gets a readable text.
std::string translate(std::string_view key, const std::vector<std::string>& args) {
  const Catalogue* active = g_active.load(std::memory_order_acquire);
  if (active == nullptr) not_initialised();
  auto it = active->find(std::string(key));
  return substitute(it != active->end() ? std::string_view(it->second) : key, args);
}

}  // namespace morvane::cli::i18n
