/*
 * Feeds command lines to the parser and checks the result, which is either the parsed arguments of
 * a subcommand or an exit with a status and text. Two helpers turn a plain string into arguments
 * and unwrap a worker command, so the tests read like shell input. Help and malformed lines share
 * one table that also checks which output stream the text belongs to.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/cli/args.h"

namespace zorvi::server {
namespace {

// Splits at single spaces, with no quoting as in a shell. "a b" gives two arguments, two spaces in
// a row give an empty one between them, and an empty line gives none.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    const std::size_t j = line.find(' ', i);
    out.push_back(line.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return out;
}

WorkerArgs worker(const std::string& line) {
  auto result = parse_args(split(line));
  const auto* args = std::get_if<Args>(&result);
  // The text after the check is evaluated only when the check fails, and the result then holds a
  // ParseExit. Reading it after a successful parse would throw.
  EXPECT_NE(args, nullptr) << line << ": " << std::get<ParseExit>(result).err;
  if (args == nullptr) return {};
  return std::get<WorkerArgs>(args->command);
}

TEST(CommandLine, WorkerDefaults) {
  const WorkerArgs w = worker("worker --config c.toml");
  EXPECT_EQ(w.log_level, "info");
  EXPECT_EQ(w.addr, "0.0.0.0");
  EXPECT_EQ(w.port, 8080);
  EXPECT_FALSE(w.cpu);
  EXPECT_EQ(w.config, "c.toml");
  EXPECT_FALSE(w.silent);
}

TEST(CommandLine, WorkerShortAndLongForms) {
  // Port 0 and port 65535 below are the two ends of the accepted range.
  const WorkerArgs a = worker("worker -l debug -a ::1 -p 0 --cpu --config x --silent");
  EXPECT_EQ(a.log_level, "debug");
  EXPECT_EQ(a.addr, "::1");
  EXPECT_EQ(a.port, 0);
  EXPECT_TRUE(a.cpu);
  EXPECT_TRUE(a.silent);
  const WorkerArgs b = worker("worker --log=warn --addr=127.0.0.1 --port=65535 --config=y");
  EXPECT_EQ(b.log_level, "warn");
  EXPECT_EQ(b.addr, "127.0.0.1");
  EXPECT_EQ(b.port, 65535);
  EXPECT_EQ(b.config, "y");
  // A short option may have its value attached without a space.
  EXPECT_EQ(worker("worker -p9000 --config z").port, 9000);
}

TEST(CommandLine, ValidateCollectsPathsInOrder) {
  auto two = parse_args(split("validate b.toml a.toml"));
  EXPECT_EQ(std::get<ValidateArgs>(std::get<Args>(two).command).configs,
            (std::vector<std::string>{"b.toml", "a.toml"}));
  // No path at all is accepted by the parser and gives an empty list.
  auto none = parse_args({"validate"});
  EXPECT_TRUE(std::get<ValidateArgs>(std::get<Args>(none).command).configs.empty());
}

TEST(CommandLine, ConfigsTakesAnyNameForLaterChecking) {
  auto r = parse_args(split("configs TTS.PY"));
  // The name comes through with its case unchanged; the parser does not compare it with known
  // names.
  EXPECT_EQ(std::get<ConfigsArgs>(std::get<Args>(r).command).which, "TTS.PY");
}

// One command line that must end in an exit instead of parsed arguments, with a fragment its text
// has to contain.
struct ExitCase {
  std::string line;
  int status;
  bool to_stdout;  // where the text goes
  std::string contains;
};

TEST(CommandLine, MalformedLinesAndHelp) {
  // Requested help exits with 0 on standard output, while mistakes exit with 2 on the error
  // stream. Port 65536 is one past the range, and -1 must be reported as a bad value, not as an
  // unknown option.
  const ExitCase cases[] = {
      {"", 2, false, "Usage: server <COMMAND>"},
      {"--help", 0, true, "Varnok zorvi server"},
      {"-h", 0, true, "Commands:"},
      {"help", 0, true, "Varnok zorvi server"},
      {"help worker", 0, true, "--config <CONFIG>"},
      {"worker --help", 0, true, "[default: 8080]"},
      {"validate -h", 0, true, "[CONFIGS]..."},
      {"configs --help", 0, true, "<WHICH>"},
      {"frobnicate", 2, false, "unrecognized subcommand 'frobnicate'"},
      {"--version", 2, false, "unexpected argument '--version'"},
      {"worker", 2, false, "--config <CONFIG>"},
      {"worker --port 1", 2, false, "the following required arguments were not provided"},
      {"worker --config c --port 65536", 2, false, "65536 is not in 0..=65535"},
      {"worker --config c --port -1", 2, false, "invalid value '-1'"},
      {"worker --config c --port x", 2, false, "invalid digit found in string"},
      {"worker --config c --port", 2, false, "a value is required"},
      {"worker --config c --cpu=yes", 2, false, "unexpected value 'yes' for '--cpu'"},
      {"worker --config c --silent=1", 2, false, "unexpected value '1' for '--silent'"},
      {"worker --config c -c", 2, false, "unexpected argument '-c'"},
      {"worker --config c extra", 2, false, "unexpected argument 'extra'"},
      {"worker --config c --config d", 2, false, "cannot be used multiple times"},
      {"configs", 2, false, "<WHICH>"},
      {"configs a b", 2, false, "unexpected argument 'b'"},
      {"validate --strict a", 2, false, "unexpected argument '--strict'"},
  };
  for (const auto& c : cases) {
    // Adds the command line to any failure message, since all cases share the same checks.
    SCOPED_TRACE(c.line);
    auto result = parse_args(c.line.empty() ? std::vector<std::string>{} : split(c.line));
    const auto* exit = std::get_if<ParseExit>(&result);
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->status, c.status);
    const std::string& text = c.to_stdout ? exit->out : exit->err;
    const std::string& other = c.to_stdout ? exit->err : exit->out;
    EXPECT_NE(text.find(c.contains), std::string::npos) << text;
    // The text must go to one stream only, so the other has to stay empty.
    EXPECT_TRUE(other.empty()) << other;
  }
}

}  // namespace
}  // namespace zorvi::server
