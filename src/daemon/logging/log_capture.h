// For tests: captures what the daemon logs (INFO and above, the default
// filter) for the life of the object, then leaves the loggers without
// outputs.
#pragma once

#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>

#include "daemon/logging/logging.h"

namespace morvane::daemon {

class LogCapture {
 public:
  LogCapture() {
    set_log_outputs({std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)}, default_log_filter());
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

 private:
  std::ostringstream out_;
};

}  // namespace morvane::daemon
