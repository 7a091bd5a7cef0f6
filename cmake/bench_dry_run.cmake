# A bench program's dry run: it starts, takes Google Benchmark's options and
# lists what it would measure, without measuring (its fixtures are minutes
# of work in the sanitised build).
# cmake -DBENCH=<program> -P bench_dry_run.cmake
execute_process(COMMAND ${BENCH} --benchmark_list_tests=true
                OUTPUT_VARIABLE listed RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${BENCH} --benchmark_list_tests failed: ${rc}")
endif()
if(NOT listed MATCHES "[^\n]")
  message(FATAL_ERROR "${BENCH} lists no benchmark")
endif()
message(STATUS "${listed}")
