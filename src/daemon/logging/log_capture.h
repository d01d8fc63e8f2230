// For tests: captures what the daemon logs (INFO and above with the default
// filter, or what `filter` lets through) for the life of the object, then
// leaves the loggers without outputs.
#pragma once

#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>

#include "daemon/logging/logging.h"

namespace morvane::daemon {

class LogCapture {
 public:
  explicit LogCapture(LogFilter filter = default_log_filter()) {
    set_log_outputs({std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)}, std::move(filter));
  }
  ~LogCapture() { set_log_outputs({}, default_log_filter()); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return out_.str(); }
  // How often `needle` occurs in what was logged.
  size_t count(const std::string& needle) const {
    const std::string t = text();
    size_t n = 0;
    for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
    return n;
  }
  bool has(const std::string& needle) const { return text().find(needle) != std::string::npos; }

 private:
  std::ostringstream out_;
};

// Everything at DEBUG and above.
inline LogFilter debug_log_filter() { return *parse_log_filter("debug"); }

}  // namespace morvane::daemon
