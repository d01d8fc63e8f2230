// The progress display of transfers: a byte bar or a spinner on one line of
// standard error. It draws only when standard error is a terminal, and only
// once the work has lasted a moment, so quick transfers leave no trace.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace morvane::cli {

class ProgressDisplay {
 public:
  enum class Kind { Bar, Spinner };
  static constexpr std::chrono::milliseconds kTick{100};
  static constexpr std::chrono::milliseconds kQuietStart{300};

  // A bar of `total` bytes, or a spinner (total unused).
  ProgressDisplay(Kind kind, uint64_t total, std::string message);
  // Stops the ticking; a display left unfinished is erased.
  ~ProgressDisplay();
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  void set_position(uint64_t done);
  // Turns the display into a bar of `total` bytes at position 0.
  void bar(uint64_t total);
  // Turns the display into a spinner with the message (the wait after a copy).
  void spin(std::string message);
  // Draws the last line with the message and ends it, when anything was drawn.
  void finish(std::string_view message);

 private:
  void tick_loop();
  void draw_locked();

  const bool active_;
  const std::chrono::steady_clock::time_point start_;
  std::mutex mu_;
  std::condition_variable cv_;
  Kind kind_;
  uint64_t total_;
  uint64_t done_ = 0;
  std::string message_;
  size_t tick_ = 0;
  bool drawn_ = false;
  bool stop_ = false;
  std::thread ticker_;
};

// The lines the display draws, open for tests. `colours` adds the escapes.
std::string render_bar_line(size_t tick, std::chrono::seconds elapsed, uint64_t done,
                            uint64_t total, bool colours);
std::string render_spinner_line(size_t tick, std::string_view message, bool colours);

}  // namespace morvane::cli
