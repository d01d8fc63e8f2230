# shellcheck shell=bash
# What a CTest run left out, for scripts/test. Source from the top of the
# repository.
#
#   test_count_report <ctest console output> <LastTest.log of the same run>
#
# prints how many tests ran and how many were skipped, and each skipped test
# with why: the "skipped: <reason>" lines of its output. A GoogleTest
# program none of whose tests failed and some skipped prints one such line a
# reason and exits 77, which CTest reports as skipped (SKIP_RETURN_CODE;
# src/testing/gtest_main.cc); a benchmark script's smoke run does the same
# (cmake/BenchScriptSmoke.sh).
#
# With MORVANE_TEST_REQUIRE=1 (set by .ci/run) it fails (status 1) when a
# test was skipped for want of root, FUSE or `ip netns`, unless
# MORVANE_TEST_LACKS names what this machine lacks (words among "root",
# "fuse" and "netns"). Other skips (the heavy scenarios without
# MORVANE_HEAVY=1, no IPv6 loopback, tests that cannot apply to root, ...)
# never fail the run.

# The capability a skip's reason says is missing: root, fuse, netns, or
# nothing (a skip that is allowed anywhere).
test_skip_need() {
  case $1 in
    *FUSE* | *fuse*) echo fuse ;;
    *"ip netns"*) echo netns ;;
    *"need root"* | *"needs root"* | *"mount namespace"* | *tmpfs*) echo root ;;
    *) echo "" ;;
  esac
}

test_count_report() {
  local console=$1 log=$2
  local total skipped
  total=$(grep -cE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: ' "$console" || true)
  skipped=$(grep -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*\*\*\*Skipped' "$console" |
    sed -E 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) .*/\1/' || true)
  local count=0
  [ -n "$skipped" ] && count=$(wc -l <<<"$skipped")
  echo "Tests: $((total - count)) of $total ran, $count skipped"
  [ "$count" -eq 0 ] && return 0

  # name<TAB>reason, one line per reason, from the outputs of the run.
  local reasons
  reasons=$(awk '
    /^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); name = $0; next }
    /^skipped: / { sub(/^skipped: /, ""); print name "\t" $0 }
  ' "$log" 2>/dev/null | sort -u)

  local lacks=" ${MORVANE_TEST_LACKS:-} " refused=0 name why need line
  lacks=${lacks//,/ }
  while IFS= read -r name; do
    [ -n "$name" ] || continue
    why=$(awk -F '\t' -v n="$name" '$1 == n { print $2 }' <<<"$reasons")
    [ -n "$why" ] || why="(no reason given)"
    while IFS= read -r line; do
      need=$(test_skip_need "$line")
      if [ -n "$need" ] && [ "${MORVANE_TEST_REQUIRE:-0}" = 1 ] && [[ $lacks != *" $need "* ]]; then
        echo "  $name: $line   <- needs $need, which this machine should have"
        refused=$((refused + 1))
      else
        echo "  $name: $line"
      fi
    done <<<"$why"
  done <<<"$skipped"
  if [ "$refused" -gt 0 ]; then
    echo "$refused skip(s) for want of root, FUSE or ip netns; set MORVANE_TEST_LACKS (root, fuse, netns)" \
      "when this machine lacks them"
    return 1
  fi
  return 0
}
