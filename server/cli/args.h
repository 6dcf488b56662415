// The command line of zorvi-server: one required subcommand with its arguments.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace zorvi::server {

struct WorkerArgs {
  std::string log_level = "info";
  std::string addr = "0.0.0.0";
  std::uint16_t port = 8080;
  bool cpu = false;
  std::string config;
  bool silent = false;
};

struct ValidateArgs {
  std::vector<std::string> configs;
};

struct ConfigsArgs {
  std::string which;
};

using Command = std::variant<WorkerArgs, ValidateArgs, ConfigsArgs>;

struct Args {
  Command command;

  // Reads the process arguments; a malformed command line or a help request writes its text
  // and ends the process (status 2, or 0 for help).
  static Args parse(int argc, char** argv);
};

// What the parser decided: either the arguments, or a text to print and a status to exit with.
struct ParseExit {
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

using ParseResult = std::variant<Args, ParseExit>;

// Parses the arguments after the program path.
ParseResult parse_args(const std::vector<std::string>& args);

}  // namespace zorvi::server
