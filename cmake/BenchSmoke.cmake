# Runs a benchmark program once for its smoke test (bench/CMakeLists.txt):
#   cmake -DPROGRAM=<path> -DSCRATCH=<dir> -DARGS=<list> -P BenchSmoke.cmake
# Every "{dir}" in ARGS becomes SCRATCH, made empty before the run and removed
# after it.
file(REMOVE_RECURSE "${SCRATCH}")
file(MAKE_DIRECTORY "${SCRATCH}")
string(REPLACE "{dir}" "${SCRATCH}" args "${ARGS}")
execute_process(COMMAND "${PROGRAM}" ${args} RESULT_VARIABLE status)
file(REMOVE_RECURSE "${SCRATCH}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} ended with ${status}")
endif()
