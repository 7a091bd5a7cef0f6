# A bench program's short run in the test build: it starts, takes Google
# Benchmark's options, lists what it would measure, then runs each case once
# and briefly (TQ_BENCH_ONCE: one iteration, one repetition; the sanitised
# fixtures are slow), so a case that no longer runs fails here rather than
# in a later `make bench`.
# cmake -DBENCH=<program> [-DRUN_ONCE=ON] -P bench_dry_run.cmake
execute_process(COMMAND ${BENCH} --benchmark_list_tests=true
                OUTPUT_VARIABLE listed RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${BENCH} --benchmark_list_tests failed: ${rc}")
endif()
if(NOT listed MATCHES "[^\n]")
  message(FATAL_ERROR "${BENCH} lists no benchmark")
endif()
if(NOT RUN_ONCE)
  return()
endif()
set(ENV{TQ_BENCH_ONCE} 1)
execute_process(COMMAND ${BENCH} --benchmark_min_time=0.01
                OUTPUT_VARIABLE ran ERROR_VARIABLE ran_err RESULT_VARIABLE rc)
message(STATUS "${ran}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${BENCH} failed: ${rc}\n${ran_err}")
endif()
if(ran MATCHES "ERROR OCCURRED")
  message(FATAL_ERROR "${BENCH}: a case reported an error")
endif()
