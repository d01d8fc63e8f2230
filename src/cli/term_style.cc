/*
 * Decides whether a stream gets colours and wraps text in terminal escape sequences. paint_for
 * asks colours_enabled first, which prefers the override in g_forced over the answer cached from
 * the environment and isatty. ScopedColours sets that shared override without a lock.
 */
#include "cli/term_style.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace morvane::cli {
namespace {

std::optional<bool> g_forced;

bool decide(int fd) {
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color != nullptr && *no_color != '\0') return false;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
  return ::isatty(fd) == 1;
}

const char* colour_code(Colour c) {
  switch (c) {
    case Colour::Red: return "31";
    case Colour::Green: return "32";
    case Colour::Yellow: return "33";
    case Colour::Blue: return "34";
    case Colour::Cyan: return "36";
    case Colour::Default: break;
  }
  return nullptr;
}

}  // namespace

bool colours_enabled(int fd) {
  if (g_forced) return *g_forced;
  // Both streams are decided at the first unforced call, so later changes to the environment have
  // no effect.
  static const bool out = decide(1);
  static const bool err = decide(2);
  return fd == 2 ? err : out;
}

std::string paint_for(int fd, std::string_view text, Style style) {
  if (!colours_enabled(fd)) return std::string(text);
  std::string codes;
  auto add = [&](const char* code) {
    if (!codes.empty()) codes += ';';
    codes += code;
  };
  // Bold red gives "1;31".
  if (style.bold) add("1");
  if (style.dim) add("2");
  if (const char* c = colour_code(style.colour)) add(c);
  // A default style adds no empty escape sequence.
  if (codes.empty()) return std::string(text);
  return "\x1b[" + codes + "m" + std::string(text) + "\x1b[0m";
}

std::string paint(std::string_view text, Style style) { return paint_for(1, text, style); }

// Saving the previous value lets scopes nest, provided they end in reverse order.
ScopedColours::ScopedColours(std::optional<bool> on) : previous_(g_forced) { g_forced = on; }
ScopedColours::~ScopedColours() { g_forced = previous_; }

}  // namespace morvane::cli
