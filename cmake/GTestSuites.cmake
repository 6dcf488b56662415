# One CTest entry per GoogleTest suite, not per case: each test process pays about a second to
# load the tensor library, so a process per case spends most of a run starting up.
#
# zorvi_add_gtest_suites(<target> PREFIX <name> [LABELS <label>...] [SHARDS <Suite>=<n>...])
#
# After each build the executable lists its suites (--gtest_list_tests) and every suite becomes
# the entry <name>.<Suite>, running --gtest_filter=<Suite>.*; a new suite needs no CMake edit.
# A suite named in SHARDS (a long one) is split by GoogleTest's own sharding into the entries
# <name>.<Suite>.<i>of<n>, so its cases can run side by side.

set(_zorvi_gtest_suites_script ${CMAKE_CURRENT_LIST_DIR}/GTestSuitesList.cmake)

function(zorvi_add_gtest_suites target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PREFIX" "LABELS;SHARDS")
  if(NOT arg_PREFIX)
    message(FATAL_ERROR "zorvi_add_gtest_suites(${target}) needs a PREFIX")
  endif()
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake)
  # Lists travel through the command line joined by '|'.
  string(REPLACE ";" "|" labels "${arg_LABELS}")
  string(REPLACE ";" "|" shards "${arg_SHARDS}")
  add_custom_command(TARGET ${target} POST_BUILD
    BYPRODUCTS ${list_file}
    COMMAND ${CMAKE_COMMAND}
            -D exe=$<TARGET_FILE:${target}>
            -D workdir=${CMAKE_CURRENT_BINARY_DIR}
            -D prefix=${arg_PREFIX}
            -D labels=${labels}
            -D shards=${shards}
            -D out=${list_file}
            -P ${_zorvi_gtest_suites_script}
    COMMENT "Listing the test suites of ${target}"
    VERBATIM)
  # Before the first build there is no list yet: say so instead of running nothing.
  file(WRITE ${include_file}
    "if(EXISTS [==[${list_file}]==])\n"
    "  include([==[${list_file}]==])\n"
    "else()\n"
    "  add_test([==[${arg_PREFIX}.NOT_BUILT]==] [==[${arg_PREFIX}.NOT_BUILT]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
