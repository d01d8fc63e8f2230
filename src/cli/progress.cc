/*
 * Draws a byte bar or a spinner on standard error and redraws it from a ticker thread. The setters
 * only store new state under mu_; the next tick shows it. The thread exists only when standard
 * error is a terminal, and without it drawn_ stays false, so finish and the destructor write
 * nothing. Both of these set stop_ and wake the thread, but only the destructor joins it.
 */
#include "cli/progress.h"

#include <unistd.h>

#include <fmt/format.h>

#include <array>

#include "cli/helpers.h"
#include "cli/term_style.h"

namespace morvane::cli {
namespace {

constexpr std::array<std::string_view, 8> kTicks = {"⠁", "⠂", "⠄", "⡀", "⢀", "⠠", "⠐", "⠈"};
constexpr size_t kBarCells = 40;

// Empty text gets no escapes, as with the unfilled part of a full bar.
std::string colour_if(bool on, std::string_view text, std::string_view code) {
  if (!on || text.empty()) return std::string(text);
  return fmt::format("\x1b[{}m{}\x1b[0m", code, text);
}

// Rounds down to a single unit: 59 gives "59s", 3599 gives "59m" and 3725 gives "1h".
std::string short_duration(uint64_t secs) {
  if (secs < 60) return fmt::format("{}s", secs);
  if (secs < 3600) return fmt::format("{}m", secs / 60);
  return fmt::format("{}h", secs / 3600);
}

void write_stderr(const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(2, text.data() + off, text.size() - off);
    if (n <= 0) return;  // a display that cannot be drawn is not worth an error
    off += static_cast<size_t>(n);
  }
}

}  // namespace

std::string render_bar_line(size_t tick, std::chrono::seconds elapsed, uint64_t done,
                            uint64_t total, bool colours) {
  const uint64_t secs = static_cast<uint64_t>(elapsed.count());
  // A total of zero counts as complete, which avoids the division, and a position beyond the total
  // is capped at a full bar.
  const double frac = total == 0 ? 1.0 : std::min(1.0, static_cast<double>(done) / total);
  const size_t filled = static_cast<size_t>(frac * kBarCells);
  std::string full(filled, '#');
  std::string rest;
  // Filled cells, the head and the dashes add up to 40: half way gives 20, 1 and 19. A full bar
  // has no head, and without the check the unsigned subtraction would wrap.
  if (filled < kBarCells) rest.append(1, '>').append(kBarCells - filled - 1, '-');
  std::string eta = "0s";
  // Assumes the average speed so far: 1024 of 2048 bytes after 3725 seconds leaves another 3725,
  // shown as "1h". The bounds keep out a division by zero and a wrapped difference.
  if (done > 0 && done < total) {
    const double left = static_cast<double>(secs) * static_cast<double>(total - done) / done;
    eta = short_duration(static_cast<uint64_t>(left));
  }
  return fmt::format("{} [{:02}:{:02}:{:02}] [{}{}] {}/{} ({})",
                     colour_if(colours, kTicks[tick % kTicks.size()], "32"), secs / 3600,
                     secs / 60 % 60, secs % 60, colour_if(colours, full, "36"),
                     colour_if(colours, rest, "34"), format_size(done), format_size(total), eta);
}

std::string render_spinner_line(size_t tick, std::string_view message, bool colours) {
  return fmt::format("{} {}", colour_if(colours, kTicks[tick % kTicks.size()], "32"), message);
}

ProgressDisplay::ProgressDisplay(Kind kind, uint64_t total, std::string message)
    : active_(::isatty(2) == 1),
      start_(std::chrono::steady_clock::now()),
      kind_(kind),
      total_(total),
      message_(std::move(message)) {
  if (active_) ticker_ = std::thread([this] { tick_loop(); });
}

ProgressDisplay::~ProgressDisplay() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    if (drawn_) write_stderr("\r\x1b[K");
    drawn_ = false;
  }
  cv_.notify_all();
  // The join must come after mu_ is released, because the ticker needs the lock to leave its wait.
  if (ticker_.joinable()) ticker_.join();
}

void ProgressDisplay::set_position(uint64_t done) {
  std::lock_guard lock(mu_);
  done_ = done;
}

// start_ is kept, so the elapsed time and the estimate still count from construction.
void ProgressDisplay::bar(uint64_t total) {
  std::lock_guard lock(mu_);
  kind_ = Kind::Bar;
  total_ = total;
  done_ = 0;
}

void ProgressDisplay::spin(std::string message) {
  std::lock_guard lock(mu_);
  kind_ = Kind::Spinner;
  message_ = std::move(message);
}

void ProgressDisplay::finish(std::string_view message) {
  std::lock_guard lock(mu_);
  stop_ = true;
  if (drawn_) {
    // The last line shows a full bar even when the latest reported position fell short of the
    // total.
    done_ = total_;
    if (kind_ == Kind::Spinner) message_ = std::string(message);
    draw_locked();
    write_stderr(kind_ == Kind::Bar ? fmt::format(" {}\n", message) : "\n");
  }
  // Keeps the destructor from erasing the finished line.
  drawn_ = false;
  cv_.notify_all();
}

void ProgressDisplay::tick_loop() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    // The wait gives up mu_ while it sleeps, which is when the setters get in. Drawing happens
    // with the lock held, so a line never mixes old and new state.
    cv_.wait_for(lock, kTick, [this] { return stop_; });
    if (stop_) break;
    // drawn_ stays false through the quiet start, so work that ends within it leaves no line
    // behind.
    if (std::chrono::steady_clock::now() - start_ < kQuietStart) continue;
    ++tick_;
    draw_locked();
    drawn_ = true;
  }
}

// The caller holds mu_.
void ProgressDisplay::draw_locked() {
  const bool colours = colours_enabled(2);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_);
  const std::string line = kind_ == Kind::Bar ? render_bar_line(tick_, elapsed, done_, total_, colours)
                                              : render_spinner_line(tick_, message_, colours);
  // Without a line end the next draw starts over the same line; the closing escape clears what a
  // longer earlier line left behind.
  write_stderr("\r" + line + "\x1b[K");
}

}  // namespace morvane::cli
