// config.conf, identity.conf and api_token as the daemon writes them, under
// injected faults: a write that completed survives a crash, a crash at any
// step leaves the old or the new file whole, and a failed sync or rename
// leaves the previous file as it was.
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <optional>
#include <sstream>

#include "core/env/fault_env.h"
#include "daemon/config/config.h"
#include "daemon/logging/logging.h"
#include "daemon/node/identity.h"
#include "testing/temp_root.h"

namespace morvane::daemon {
namespace {

namespace fs = std::filesystem;
using core::env::FaultInjectionEnv;
using Op = FaultInjectionEnv::Op;
using testing::read_text;
using testing::TempRoot;
using testing::write_text;

std::optional<std::string> content_of(const fs::path& p) {
  if (!fs::exists(p)) return std::nullopt;
  return read_text(p);
}

// One file the daemon writes. `write` runs the daemon's code (which never
// throws) and returns the content it meant to leave; `before` is the file's
// content before it (nothing: no file).
struct FileCase {
  const char* name;
  std::optional<std::string> before;
  fs::path (*file)(const core::env::NodeLayout&);
  std::string (*write)(core::env::Env&, const core::env::NodeLayout&);
};

const std::string kConfigWithId = "[node]\npeer_id = \"unknown\"\nlisten_port = 1\n";
const std::string kOldToken = std::string(63, 'a');

const FileCase kCases[] = {
    {"default config.conf", std::nullopt,
     [](const core::env::NodeLayout& l) { return l.config_path(); },
     [](core::env::Env& e, const core::env::NodeLayout& l) {
       load_config(e, l);
       return serialize_config(default_config());
     }},
    {"config.conf peer_id rewrite", kConfigWithId,
     [](const core::env::NodeLayout& l) { return l.config_path(); },
     [](core::env::Env& e, const core::env::NodeLayout& l) {
       rewrite_config_peer_id(e, l, "node-b");
       return std::string("[node]\npeer_id = \"node-b\"\nlisten_port = 1\n");
     }},
    {"identity.conf", std::nullopt,
     [](const core::env::NodeLayout& l) { return l.identity_conf_path(); },
     [](core::env::Env& e, const core::env::NodeLayout& l) {
       Config c;
       const std::string id = resolve_peer_id(e, l, c);
       return "peer_id = \"" + id + "\"\n";
     }},
    {"api_token", kOldToken,
     [](const core::env::NodeLayout& l) { return l.api_token_path(); },
     [](core::env::Env& e, const core::env::NodeLayout& l) {
       return load_or_create_api_token(e, l);
     }},
};

// A fresh node directory holding the case's file as it was before.
struct NodeDir {
  TempRoot root;
  explicit NodeDir(const FileCase& c) {
    fs::create_directories(root.layout().identity_dir());
    fs::create_directories(root.layout().config_dir());
    if (c.before) write_text(c.file(root.layout()), *c.before);
  }
};

int calls_of(const FileCase& c) {
  NodeDir s(c);
  FaultInjectionEnv fe(morvane::testing::real_env());
  ::testing::internal::CaptureStderr();
  c.write(fe, s.root.layout());
  ::testing::internal::GetCapturedStderr();
  return fe.total_calls();
}

TEST(NodeFilesCrash, CrashAtEveryStepLeavesTheOldOrTheNewFile) {
  for (const auto& c : kCases) {
    const int total = calls_of(c);
    for (int n = 0; n <= total; ++n) {
      SCOPED_TRACE(std::string(c.name) + ", stopped after " + std::to_string(n) + " calls");
      NodeDir s(c);
      FaultInjectionEnv fe(morvane::testing::real_env());
      fe.stop_after(n);
      ::testing::internal::CaptureStderr();
      const std::string meant = c.write(fe, s.root.layout());
      ::testing::internal::GetCapturedStderr();
      fe.crash();
      const auto after = content_of(c.file(s.root.layout()));
      if (n == total) {
        EXPECT_EQ(after, meant) << "a write that completed did not survive";
      } else {
        EXPECT_TRUE(after == c.before || after == meant) << after.value_or("(no file)");
      }
      // Nothing half-written is left beside it either.
      for (const auto& e : fs::directory_iterator(c.file(s.root.layout()).parent_path()))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    }
  }
}

TEST(NodeFilesCrash, FailedSyncOrRenameLeavesThePreviousFile) {
  for (const auto& c : kCases) {
    for (const Op op : {Op::Sync, Op::Rename, Op::SyncDir}) {
      SCOPED_TRACE(std::string(c.name) + ", failing op " + std::to_string(static_cast<int>(op)));
      NodeDir s(c);
      FaultInjectionEnv fe(morvane::testing::real_env());
      fe.fail_nth(op, 1, EIO);
      ::testing::internal::CaptureStderr();
      const std::string meant = c.write(fe, s.root.layout());
      const std::string err = ::testing::internal::GetCapturedStderr();
      const bool failed = fe.calls(op) > 0;
      fe.crash();
      const auto after = content_of(c.file(s.root.layout()));
      if (failed) {
        EXPECT_EQ(after, c.before);
      } else {
        EXPECT_EQ(after, meant);  // this write has no such step
      }
      // identity.conf's writer says so; the others drop the error by design.
      if (failed && std::string_view(c.name) == "identity.conf") {
        EXPECT_NE(err.find("Warning: could not write identity.conf: Input/output error"),
                  std::string::npos)
            << err;
      }
    }
  }
}

TEST(NodeFilesCrash, FailedDefaultConfigWriteIsLogged) {
  TempRoot root;
  std::ostringstream logs;
  set_log_outputs({std::make_shared<spdlog::sinks::ostream_sink_mt>(logs)}, default_log_filter());
  FaultInjectionEnv fe(morvane::testing::real_env());
  fe.fail_nth(Op::Sync, 1, EIO);
  EXPECT_EQ(load_config(fe, root.layout()), default_config());
  set_log_outputs({}, default_log_filter());
  EXPECT_NE(logs.str().find("Could not write default config to " +
                            root.layout().config_path().string()),
            std::string::npos)
      << logs.str();
  // The half-written file is gone: the next start writes the defaults again.
  EXPECT_FALSE(fs::exists(root.layout().config_path()));
}

}  // namespace
}  // namespace morvane::daemon
