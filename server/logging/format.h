#pragma once
// The text line of one event, shared by the console and the log file:
//
//   2026-12-21T08:15:11.123456Z  INFO span{a=1}: zorvi_server: server/main.cpp:42: starting worker num_workers=8

#include <chrono>
#include <string>

#include "server/logging/log.h"

namespace zorvi::server::log {

// One line with its trailing newline; `colour` adds terminal escape sequences.
std::string format_line(const Record& record, bool colour);

// Colour is on unless the environment variable NO_COLOR is set to a non-empty value.
bool colour_from_env();

// "YYYY-MM-DDTHH:MM:SS.ffffffZ" in UTC.
std::string format_utc_timestamp(std::chrono::system_clock::time_point time);

// "YYYY-MM-DD" in UTC.
std::string format_utc_date(std::chrono::system_clock::time_point time);

}  // namespace zorvi::server::log
