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
#
# Two scripts started together (two nodes on one machine) build one after
# the other: the build directory is locked while it is configured, built and
# copied from. Each program is put in place by a rename, so a node already
# running from node-bin keeps the program it started with.
build_release_programs() {
  local build=$1
  shift
  mkdir -p "$build"
  (
    exec 9>"$build/.build-release.lock"
    if ! flock -n 9; then
      echo "Waiting for another build in $build to finish..." >&2
      flock 9
    fi
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVANE_TESTS=OFF "$@"
    cmake --build "$build"
    local bin="$build/node-bin" program name
    case $bin in /*) ;; *) bin="$PWD/$bin" ;; esac
    mkdir -p "$bin"
    for program in src/cli/morvane src/daemon/morvane-daemon src/mount/mount_morvane; do
      [ -x "$build/$program" ] || continue
      name=$(basename "$program")
      install -m 755 "$build/$program" "$bin/.$name.new"
      mv -f "$bin/.$name.new" "$bin/$name"
    done
  )
}

# Sets NODES_BIN to the programs a benchmark runs: the directory the
# variable named $1 gives when it is set, else the Release build in $2
# (configured and built first, with the further cmake options).
#
#   bench_programs MORVANE_BENCH_BIN build-release -DMORVANE_BENCH=OFF
bench_programs() {
  local var=$1 build=$2 dir
  shift 2
  dir=${!var:-}
  if [ -n "$dir" ]; then
    if [ ! -d "$dir" ]; then
      echo "$var: $dir is not a directory" >&2
      exit 1
    fi
    NODES_BIN=$(cd "$dir" && pwd)
  else
    build_release_programs "$build" "$@" >/dev/null
    NODES_BIN="$PWD/$build/node-bin"
  fi
}
