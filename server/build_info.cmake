# Writes the build-information texts: build moment, version-control data, compiler.
# Run as: cmake -DOUTPUT=... -DSOURCE_DIR=... -DHOST_TRIPLE=... -DCOMPILER_VERSION=...
#   -DTARGET_TRIPLE=... -P build_info.cmake
set(placeholder "unknown")
string(TIMESTAMP micro "%Y-%m-%dT%H:%M:%S.%f" UTC)
set(build_timestamp "${micro}000Z")
string(TIMESTAMP build_date "%Y-%m-%d" UTC)

function(git_text out)
  execute_process(COMMAND git -C "${SOURCE_DIR}" ${ARGN}
    OUTPUT_VARIABLE text RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0 OR text STREQUAL "")
    set(text "${placeholder}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

git_text(git_branch rev-parse --abbrev-ref HEAD)
git_text(git_timestamp log -1 --format=%cI)
git_text(git_date log -1 --format=%cs)
git_text(git_hash rev-parse HEAD)
git_text(git_describe describe --always --dirty)

set(body "// Generated at build time; do not edit.\n#include \"server/build_info.h\"\n\nnamespace zorvi::server::detail {\nconst char* const kBuildInfoTexts[10] = {\n")
foreach(v build_timestamp build_date git_branch git_timestamp git_date git_hash git_describe)
  string(REPLACE "\\" "\\\\" escaped "${${v}}")
  string(REPLACE "\"" "\\\"" escaped "${escaped}")
  string(APPEND body "    \"${escaped}\",\n")
endforeach()
string(APPEND body "    \"${HOST_TRIPLE}\",\n    \"${COMPILER_VERSION}\",\n    \"${TARGET_TRIPLE}\",\n};\n}  // namespace zorvi::server::detail\n")
file(WRITE "${OUTPUT}" "${body}")
