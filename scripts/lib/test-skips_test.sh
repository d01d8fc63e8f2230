#!/usr/bin/env bash
# Checks scripts/lib/test-skips.sh against a CTest project of its own: three
# tests, one passing, one skipped for want of FUSE, one heavy one skipped as
# asked. The count is printed either way; only under MORVANE_TEST_REQUIRE=1
# does the FUSE skip fail, and not when MORVANE_TEST_LACKS names fuse.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/test-skips.sh

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(skips NONE)
enable_testing()
add_test(NAME passes COMMAND sh -c "echo ok")
add_test(NAME fuse_suite COMMAND sh -c "echo '[  SKIPPED ] Fuse.Mounts'; echo 'skipped: FUSE is not usable here (2 test(s))'; exit 77")
add_test(NAME heavy COMMAND sh -c "echo 'skipped: runs with MORVANE_HEAVY=1 (1 test(s))'; exit 77")
add_test(NAME fails_with_a_skip COMMAND sh -c "echo 'skipped: FUSE is not usable here (1 test(s))'; exit 1")
set_tests_properties(passes fuse_suite heavy fails_with_a_skip PROPERTIES SKIP_RETURN_CODE 77)
CMAKE
cmake -S "$work" -B "$work/b" >/dev/null
console=$work/console.log
# One test fails (a skip line does not hide a failure): ctest exits 1.
if ctest --test-dir "$work/b" >"$console" 2>&1; then
  echo "FAIL: the failing test passed" >&2
  exit 1
fi
log=$work/b/Testing/Temporary/LastTest.log

failures=0
expect() {  # <what> <expected status> <expected text> -- <env...>
  local what=$1 want=$2 text=$3 out status=0
  shift 4
  out=$(env "$@" bash -c '. scripts/lib/test-skips.sh; test_count_report "$0" "$1"' "$console" "$log") || status=$?
  if [ "$status" != "$want" ] || ! grep -qF -- "$text" <<<"$out"; then
    echo "FAIL: $what: status $status (wanted $want), output:" >&2
    echo "$out" >&2
    failures=$((failures + 1))
  fi
}
expect "the count" 0 "Tests: 2 of 4 ran, 2 skipped" -- MORVANE_TEST_REQUIRE=0
expect "the reasons" 0 "fuse_suite: FUSE is not usable here (2 test(s))" -- MORVANE_TEST_REQUIRE=0
expect "a heavy skip is allowed" 0 "heavy: runs with MORVANE_HEAVY=1" -- MORVANE_TEST_REQUIRE=0
expect "a FUSE skip under CI" 1 "needs fuse, which this machine should have" -- MORVANE_TEST_REQUIRE=1
expect "a machine said to lack FUSE" 0 "2 skipped" -- MORVANE_TEST_REQUIRE=1 MORVANE_TEST_LACKS="netns fuse"
expect "lacking something else" 1 "needs fuse" -- MORVANE_TEST_REQUIRE=1 MORVANE_TEST_LACKS=netns
[ "$failures" -eq 0 ] && echo "test-skips: all cases hold"
exit "$failures"
