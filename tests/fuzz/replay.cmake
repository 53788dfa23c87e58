# The fuzz targets as plain programs that replay the saved corpora once, for
# builds without libFuzzer (Windows, run under Wine). Each target replays its
# own corpus; the inbound dispatch takes every corpus, since any bytes are a
# packet to it.
set(QUORVANE_CORPUS_DIR ${CMAKE_CURRENT_LIST_DIR}/corpus)
file(GLOB QUORVANE_ALL_CORPORA LIST_DIRECTORIES true ${QUORVANE_CORPUS_DIR}/*)

function(quorvane_fuzz_target name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBRARIES" ${ARGN})
  string(REGEX REPLACE "^fuzz_" "" corpus ${name})
  set(replay ${name}_replay)
  add_executable(${replay} ${T_SOURCES} ${CMAKE_CURRENT_LIST_DIR}/ReplayMain.cpp)
  target_link_libraries(${replay} PRIVATE ${T_LIBRARIES} quorvane_test_support quorvane_warnings)
  set(inputs ${QUORVANE_CORPUS_DIR}/${corpus})
  if(corpus STREQUAL "osc_dispatch")
    set(inputs ${QUORVANE_ALL_CORPORA})
  endif()
  add_test(NAME corpus_${corpus} COMMAND ${replay} ${inputs})
  set_tests_properties(corpus_${corpus} PROPERTIES LABELS unit PASS_REGULAR_EXPRESSION "replayed [1-9][0-9]* inputs, none failed")
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)
