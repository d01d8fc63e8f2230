// For tests: captures what the daemon logs (INFO and above with the default
// filter, or what `filter` lets through) for the life of the object, then
// leaves the loggers without outputs.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>

#include "daemon/logging/logging.h"

namespace morvane::daemon {

// Keeps the formatted lines; the test reads them under the sink's own lock,
// since the daemon's threads may be logging at that moment.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    text_.append(line.data(), line.size());
  }
  void flush_() override {}

 private:
  std::string text_;
};

class LogCapture {
 public:
  explicit LogCapture(LogFilter filter = default_log_filter()) {
    set_log_outputs({sink_}, std::move(filter));
  }
  ~LogCapture() { set_log_outputs({}, default_log_filter()); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return sink_->text(); }
  // How often `needle` occurs in what was logged.
  size_t count(const std::string& needle) const {
    const std::string t = text();
    size_t n = 0;
    for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
    return n;
  }
  bool has(const std::string& needle) const { return text().find(needle) != std::string::npos; }

 private:
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
};

// Everything at DEBUG and above.
inline LogFilter debug_log_filter() { return *parse_log_filter("debug"); }

}  // namespace morvane::daemon
