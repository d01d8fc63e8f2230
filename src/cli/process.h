// Child programs of the client: started from an argument vector (never
// through a shell), waited for, and their ends described as the client's
// messages show them.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/env/env.h"

namespace morvane::cli {

// How a child ended.
struct ChildExit {
  std::optional<int> code;  // nothing when a signal ended it
  int signal = 0;
  bool core_dumped = false;
  bool success() const { return code == 0; }
};

// What a child is started with: an argument vector (argv[0] a path, or a
// bare name looked up on PATH), added variables, a new session, null streams.
using ChildOptions = core::env::SpawnOptions;

// A wait status as the client describes it.
ChildExit from_status(int status);

// Starts the program with every descriptor above 2 closed. Throws
// std::system_error (ENOENT for a program that is not there) when it cannot
// be started.
pid_t spawn_child(core::env::Env& env, const ChildOptions& options);
// Waits for the child to end. Throws std::system_error.
ChildExit wait_child(pid_t pid);
// Looks once without waiting: nothing while the child runs. Throws
// std::system_error when the look fails.
std::optional<ChildExit> poll_child(pid_t pid);

// Starts the program with the client's streams and waits for it; nothing
// when it cannot be started at all.
std::optional<ChildExit> run_program(core::env::Env& env, const std::vector<std::string>& argv);

struct Captured {
  ChildExit exit;
  std::string out;  // standard output, at most 64 KiB of it
};
// As run_program, with standard output captured (standard error is the
// client's, standard input /dev/null).
std::optional<Captured> run_capture(core::env::Env& env, const std::vector<std::string>& argv);

// The exit code as the messages show it: "Some(3)", or "None" for a signal.
std::string exit_code_text(const ChildExit& exit);
// "exit status: 3", or "signal: 9 (SIGKILL)", with " (core dumped)" added
// when the child dumped core.
std::string exit_status_text(const ChildExit& exit);

// The directory of the running program, when the system can tell it.
std::optional<std::filesystem::path> own_program_dir();

}  // namespace morvane::cli

namespace morvane::cli {

// Where the client finds the programs it starts. Only the client's own
// directory and fixed system places are looked at, never the working
// directory, where anyone could have put a program of that name.

// The first that exists of: the client's directory, /usr/sbin, /usr/lib/morvane
// and /usr/local/bin joined with the name; else the bare name (PATH look-up).
std::string find_sibling_program(const std::string& name);
// The mount program: what `which mount_morvane` prints, then the client's
// directory, /usr/lib/morvane and /usr/local/bin; else the bare name.
std::string find_mount_helper(core::env::Env& env);

}  // namespace morvane::cli
