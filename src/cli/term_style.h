// Colours and bold for the client's reports. They are written only when the
// stream goes to a terminal and NO_COLOR is unset (or empty); otherwise the
// same texts come out plain.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvane::cli {

enum class Colour { Default, Red, Green, Yellow, Blue, Cyan };

struct Style {
  Colour colour = Colour::Default;
  bool bold = false;
  bool dim = false;
};

inline constexpr Style kGreen{Colour::Green};
inline constexpr Style kRed{Colour::Red};
inline constexpr Style kYellow{Colour::Yellow};
inline constexpr Style kCyan{Colour::Cyan};
inline constexpr Style kDimmed{Colour::Default, false, true};
inline constexpr Style kBoldRed{Colour::Red, true};
inline constexpr Style kBoldYellow{Colour::Yellow, true};
inline constexpr Style kBoldBlue{Colour::Blue, true};

// Whether colours go to standard output (fd 1) or standard error (fd 2):
// a terminal, NO_COLOR unset or empty, TERM not "dumb". Decided once per fd.
bool colours_enabled(int fd = 1);

// The text wrapped in the style's escape sequences when colours are enabled
// for standard output, else the text itself.
std::string paint(std::string_view text, Style style);
std::string paint_for(int fd, std::string_view text, Style style);

// Forces colours on or off (nothing: back to the terminal's decision) while
// it lives. For tests.
class ScopedColours {
 public:
  explicit ScopedColours(std::optional<bool> on);
  ~ScopedColours();
  ScopedColours(const ScopedColours&) = delete;
  ScopedColours& operator=(const ScopedColours&) = delete;

 private:
  std::optional<bool> previous_;
};

}  // namespace morvane::cli
