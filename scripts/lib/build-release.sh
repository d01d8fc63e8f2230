# shellcheck shell=bash
# The Release build of the three programs, shared by scripts/run-node,
# scripts/demo-network and the benchmarks in bench/. Source from the top of
# the repository.
#
#   build_release_programs build-release [extra cmake options...]
#
# configures and builds the tree in the given directory and copies the
# client, the daemon and the mount program into its node-bin directory, where
# the client finds the other two beside itself. Prints nothing else on
# standard output than the build's own lines. The build uses the build
# tool's own parallelism, or CMAKE_BUILD_PARALLEL_LEVEL when it is set.
build_release_programs() {
  local build=$1
  shift
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVANE_TESTS=OFF "$@"
  cmake --build "$build"
  local bin="$PWD/$build/node-bin" program
  mkdir -p "$bin"
  for program in src/cli/morvane src/daemon/morvane-daemon src/mount/mount_morvane; do
    if [ -x "$build/$program" ]; then install -m 755 "$build/$program" "$bin/"; fi
  done
}
