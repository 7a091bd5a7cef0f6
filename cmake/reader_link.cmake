# The reader as users get it: optimised and without sanitisers, built in a
# folder of its own, then its shared-library list checked by the ReaderLink
# test (a sanitised reader keeps every global of its objects, so the test
# build's own reader cannot show it). Batched like `make bench`: a batch's
# static initialisers keep more alive than a file-per-object build, so a
# clean batched reader is clean in both.
#   cmake -DSOURCE=<repo> -DBINARY=<folder> -DTEST_PROGRAM=<test_office> -P reader_link.cmake
foreach(var SOURCE BINARY TEST_PROGRAM)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "reader_link: ${var} not given")
  endif()
endforeach()
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -G Ninja -DCMAKE_BUILD_TYPE=Release
          -DTQ_TESTS=OFF -DTQ_BENCH=OFF -DTQ_SANITIZE=OFF -DTQ_UNITY=ON
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "reader_link: configuring the release reader failed")
endif()
# Only the reader and its own library; few jobs: the other tests run beside it.
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY} -j 3 --target tavro-reader
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "reader_link: building the release reader failed")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env TQ_READER_LINK_PROGRAM=${BINARY}/tavro-reader
          ${TEST_PROGRAM} --gtest_filter=ReaderLink.* --gtest_color=no
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "reader_link: the release reader loads more than reading needs")
endif()
