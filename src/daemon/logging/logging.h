// Daemon logging: one named spdlog logger per target, all writing to the
// terminal (standard error) and, through a queue and a writer thread, to
// daemon.log. SPDLOG_LEVEL overrides the default filter.
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/env/layout.h"
#include "core/log_file.h"
#include "core/log_filter.h"

namespace morvane::daemon {

// Log targets of the daemon's modules.
inline constexpr std::string_view kTargetDaemon = "morvane_daemon";
inline constexpr std::string_view kTargetApi = "morvane_daemon::api";
inline constexpr std::string_view kTargetP2p = "morvane_daemon::p2p";
inline constexpr std::string_view kTargetKademlia = "morvane_daemon::kademlia";
inline constexpr std::string_view kTargetDiscovery = "morvane_daemon::discovery";
inline constexpr std::string_view kTargetSync = "morvane_daemon::sync";
inline constexpr std::string_view kTargetStore = "morvane_daemon::store";
inline constexpr std::string_view kTargetChallenge = "morvane_daemon::challenge";
// The database engine's own log (its notices, warnings and failed statements).
inline constexpr std::string_view kTargetDb = "morvane_daemon::db";
// Where the multicast-DNS stack's own messages go; off by default.
inline constexpr std::string_view kTargetMdnsResponder = "mdns::responder";

// Most lines the daemon.log queue holds; lines beyond are dropped.
inline constexpr size_t kLogQueueLimit = 128000;

// daemon.log's bound and rotation (the core's, shared with mount.log).
using core::LogRotation;

// The logger of a target (created on first use with the current sinks and
// the level the filter gives that target).
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// The filter and its parser (SPDLOG_LEVEL's directives) are the core's.
using core::LogFilter;
using core::parse_log_filter;

// The default filter: INFO everywhere, the mDNS responder off.
LogFilter default_log_filter();
// Sets up the terminal and daemon.log outputs and the filter, and sends the
// database engine's log there. Called once at start-up, after the node
// directories exist and before a database is opened.
void init_logging(const core::env::NodeLayout& layout,
                  LogRotation rotation = LogRotation{16 * 1024 * 1024, 4, /*keep_first=*/true});

// Replaces the outputs and filter of every logger (tests use this to
// capture). Safe while other threads log: a line goes wholly to the old
// outputs or wholly to the new ones.
void set_log_outputs(std::vector<spdlog::sink_ptr> sinks, LogFilter filter);

// Writes `text` to daemon.log only (one line per line of text, under the
// daemon's target), for what the terminal has already been shown.
void log_to_file_only(spdlog::level::level_enum level, std::string_view text);

// Writes out what the daemon.log queue still holds and stops its writer.
// Called on an orderly exit only.
void shutdown_logging();

}  // namespace morvane::daemon
