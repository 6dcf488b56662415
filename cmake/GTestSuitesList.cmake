# Script mode, run after a test executable is built (see GTestSuites.cmake): writes `out`, the
# CTest entries of the executable `exe`, one per suite, long suites in shards.
# Inputs: exe, workdir, prefix, labels ('|'-separated), shards ('|'-separated Suite=n), out.
cmake_minimum_required(VERSION 3.25)

execute_process(
  COMMAND "${exe}" --gtest_list_tests
  WORKING_DIRECTORY "${workdir}"
  TIMEOUT 60
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_error
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${exe} --gtest_list_tests failed (${status}):\n${listing}${listing_error}")
endif()

# Parameter comments ("  # TypeParam = ...", "  # GetParam() = ...") may hold any text; drop them
# before the listing is split into lines.
string(REGEX REPLACE "  #[^\n]*" "" listing "${listing}")
string(REPLACE ";" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")

set(suites "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ ].*)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(cases_${suite} 0)
  elseif(line MATCHES "^  [^ ]" AND DEFINED suite)
    math(EXPR cases_${suite} "${cases_${suite}} + 1")
  endif()
endforeach()

string(REPLACE "|" ";" labels "${labels}")
string(REPLACE "|" ";" shards "${shards}")
foreach(entry IN LISTS shards)
  if(NOT entry MATCHES "^([^=]+)=([1-9][0-9]*)$")
    message(FATAL_ERROR "shard entry '${entry}' is not Suite=count")
  endif()
  if(NOT CMAKE_MATCH_1 IN_LIST suites)
    message(FATAL_ERROR "shard entry '${entry}' names no suite of ${exe}")
  endif()
  set(shards_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
endforeach()

set(text "# Written after each build of ${exe}; do not edit.\n")
macro(add_entry name)
  string(APPEND text "add_test([==[${name}]==] [==[${exe}]==] [==[--gtest_filter=${suite}.*]==])\n"
                     "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${workdir}]==]")
  if(labels)
    string(APPEND text " LABELS [==[${labels}]==]")
  endif()
  if(${ARGC} GREATER 1)
    # Shards belong to long suites: they start first when CTest has no timings of its own yet.
    string(APPEND text " ENVIRONMENT [==[${ARGV1}]==] COST 1000")
  endif()
  string(APPEND text ")\n")
endmacro()

foreach(suite IN LISTS suites)
  if(suite MATCHES "^DISABLED_|/DISABLED_")
    continue()
  endif()
  set(n 1)
  if(DEFINED shards_${suite})
    set(n ${shards_${suite}})
    if(n GREATER cases_${suite})
      set(n ${cases_${suite}})
    endif()
  endif()
  if(n EQUAL 1)
    add_entry("${prefix}.${suite}")
  else()
    math(EXPR last "${n} - 1")
    foreach(i RANGE ${last})
      math(EXPR shown "${i} + 1")
      add_entry("${prefix}.${suite}.${shown}of${n}" "GTEST_TOTAL_SHARDS=${n};GTEST_SHARD_INDEX=${i}")
    endforeach()
  endif()
endforeach()

file(WRITE "${out}" "${text}")
