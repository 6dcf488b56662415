// The build information of the program, fixed when it is built.
#pragma once

#include "server/protocol/info_json.h"

namespace zorvi::server {

// The record filled with the build-time texts; cannot fail.
BuildInfo make_build_info();

// The record's debug form: BuildInfo { build_timestamp: "...", ... }.
std::string build_info_debug(const BuildInfo& info);

namespace detail {
extern const char* const kBuildInfoTexts[10];
}  // namespace detail

}  // namespace zorvi::server
