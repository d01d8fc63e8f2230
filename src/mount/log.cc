#include "mount/log.h"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "core/log_filter.h"

namespace morvane::mount {
namespace {

struct Registry {
  std::mutex m;
  std::shared_ptr<spdlog::sinks::stderr_color_sink_mt> sink =
      std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  core::LogFilter filter;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
  static auto* r = new Registry;  // loggers outlive static destruction
  return *r;
}

}  // namespace

void init_logging() {
  auto& r = registry();
  std::lock_guard g(r.m);
  if (const char* env = std::getenv("SPDLOG_LEVEL")) {
    if (auto parsed = core::parse_log_filter(env)) r.filter = std::move(*parsed);
  }
  const char* no_color = std::getenv("NO_COLOR");
  r.sink->set_color_mode(no_color != nullptr && *no_color != '\0' ? spdlog::color_mode::never
                                                                  : spdlog::color_mode::always);
  for (auto& [name, l] : r.loggers) l->set_level(r.filter.level_for(name));
}

spdlog::logger& log(std::string_view target) {
  auto& r = registry();
  std::lock_guard g(r.m);
  auto it = r.loggers.find(target);
  if (it == r.loggers.end()) {
    auto l = std::make_shared<spdlog::logger>(std::string(target), r.sink);
    l->set_level(r.filter.level_for(target));
    it = r.loggers.emplace(std::string(target), std::move(l)).first;
  }
  return *it->second;
}

}  // namespace morvane::mount
