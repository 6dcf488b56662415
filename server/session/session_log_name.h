// The names of the log pairs sessions leave in `log_dir`: "{instance}-{kind}-{secs}-{micros}",
// claimed so that two sessions ending in the same microsecond never share one.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace zorvi::server {

// "{instance}-{kind}-{secs}-{micros}", plain decimals.
std::string session_log_name(const std::string& instance_name, const std::string& kind,
                             std::uint64_t secs, std::uint64_t micros);

// Claims the base path for `now`: its ".json" is created exclusively, and a name already taken
// (another session ended in the same microsecond) moves on by one microsecond. Writes the JSON
// into it and returns the base path. A clock before 1970 is an error.
std::filesystem::path claim_session_log(const std::filesystem::path& log_dir,
                                        const std::string& instance_name, const std::string& kind,
                                        const std::string& json,
                                        std::chrono::system_clock::time_point now);

}  // namespace zorvi::server
