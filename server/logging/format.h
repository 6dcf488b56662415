#pragma once
// The text line of one event, shared by the console and the log file:
//
//   2026-12-21T08:15:11.123456Z  INFO span{a=1}: zorvi_server: server/main.cpp:42: starting worker
//   num_workers=8
//
// (the plain console of `validate` leaves out the source file and line)

#include <chrono>
#include <string>

#include "server/logging/log.h"

namespace zorvi::server::log {

struct LineStyle {
  bool colour = true;       // terminal escape sequences
  bool with_source = true;  // the source file and line of the statement
};

// One line with its trailing newline.
std::string format_line(const Record& record, LineStyle style);

// Colour is on unless the environment variable NO_COLOR is set to a non-empty value.
bool colour_from_env();

// "YYYY-MM-DDTHH:MM:SS.ffffffZ" in UTC.
std::string format_utc_timestamp(std::chrono::system_clock::time_point time);

// "YYYY-MM-DD" in UTC.
std::string format_utc_date(std::chrono::system_clock::time_point time);

}  // namespace zorvi::server::log
