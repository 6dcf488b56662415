// init_logging installs the process-wide logger once per process, so each case runs in a
// child process of its own (gtest's "threadsafe" death-test style re-runs the test binary).
#include "server/logging/init.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/error.h"
#include "server/logging/format.h"

namespace zorvi::server::log {
namespace {

namespace fs = std::filesystem;

// A missing file reads as empty text, so checks that need content fail and checks for emptiness
// pass. That is why the bad-level test checks for existence separately.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Clears the name but creates nothing, leaving that to the code under test. The process id gives
// each child its own path.
fs::path fresh_dir(const std::string& name) {
  fs::path dir =
      fs::temp_directory_path() / ("zorvi-init-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  return dir;
}

// Has to match the name the logger builds from the instance, so "demo" here and in the
// init_logging calls must stay the same.
fs::path todays_file(const fs::path& dir) {
  return dir / ("log.demo." + format_utc_date(std::chrono::system_clock::now()));
}

// The text without its terminal escape sequences.
std::string plain(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b') {
      i = text.find('m', i);
      // An unfinished sequence ends the text. Without this break the increment would wrap i round
      // to 0 and the loop would start over for good.
      if (i == std::string::npos) break;
      continue;
    }
    out += text[i];
  }
  return out;
}

// In the child: sends standard output to `path`.
void redirect_stdout(const fs::path& path) {
  // Bytes already buffered go to the old output, not into the file that is about to replace it.
  // Swapping the descriptor itself catches stdio and direct writes alike.
  std::fflush(stdout);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
}

// In the child: exits 0 when `ok`, else prints `what` and exits 1.
void check(bool ok, const std::string& what) {
  if (!ok) {
    // The parent sees only the child's exit code and standard error, so a failed check is reported
    // through these and not through a gtest assertion.
    std::fprintf(stderr, "check failed: %s\n", what.c_str());
    std::exit(1);
  }
}

// Both texts are raw, with any colour sequences still in them; callers pass them through plain()
// before matching text that colour could split.
struct Outputs {
  std::string file;
  std::string console;
};

// In the child: logs the worker's start-up lines under `level`, drops the guard, and returns
// what reached the file and standard output.
Outputs log_startup(const fs::path& dir, const std::string& level, bool silent) {
  // The capture file sits beside the log folder because that folder does not exist yet.
  redirect_stdout(dir.string() + ".stdout");
  {
    // The guard is destroyed at the end of this block, before either output is read, so the
    // results show what has been written once it is gone.
    LogGuard guard = init_logging({dir.string(), "demo", level, silent, "BuildInfo { x: \"y\" }"});
    ZLOG_INFO("zorvi_server", "starting worker", {{"num_workers", 8}});
    ZLOG_WARN("zorvi_server", "careful");
  }
  std::fflush(stdout);
  return {read_file(todays_file(dir)), read_file(dir.string() + ".stdout")};
}

class InitLogging : public ::testing::Test {
 protected:
  // Set before each test because gtest restores its flags after each one.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// NO_COLOR is unset first, since one inherited from the environment would remove the escapes
// expected here. The console must equal the file byte for byte. The build information is logged by
// init_logging itself from its last argument. Each child ends with exit(0), because EXPECT_EXIT
// fails if the statement merely returns.
TEST_F(InitLogging, FileAndConsoleGetTheSameFilteredLines) {
  EXPECT_EXIT(
      {
        ::unsetenv("NO_COLOR");
        fs::path dir = fresh_dir("both");
        Outputs out = log_startup(dir, "INFO", false);
        std::string text = plain(out.file);
        check(text.find("build_info=BuildInfo { x: \"y\" }") != std::string::npos, text);
        check(text.find("starting worker num_workers=8") != std::string::npos, text);
        check(text.find("careful") != std::string::npos, text);
        check(out.file.find("\x1b[") != std::string::npos, "colour expected in the file");
        check(out.console == out.file, "console differs: " + out.console);
        fs::remove_all(dir);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Levels can be names or digits: "0" behaves like "off", and "3" lets info through. With "warn"
// only "careful" is left, as the build information is filtered like the other info line.
TEST_F(InitLogging, LevelThresholdAppliesToBothOutputs) {
  struct Case {
    const char* level;
    bool info;
    bool warn;
  };
  for (const Case& c : {Case{"warn", false, true}, Case{"off", false, false},
                        Case{"0", false, false}, Case{"3", true, true}}) {
    EXPECT_EXIT(
        {
          fs::path dir = fresh_dir(std::string("level") + c.level);
          Outputs out = log_startup(dir, c.level, false);
          for (const std::string& text : {plain(out.file), plain(out.console)}) {
            // Comparing presence with the expected flag fails both on a missing line and on one
            // that should have been filtered.
            check((text.find("build_info=") != std::string::npos) == c.info, text);
            check((text.find("starting worker") != std::string::npos) == c.info, text);
            check((text.find("careful") != std::string::npos) == c.warn, text);
          }
          fs::remove_all(dir);
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << c.level;
  }
}

// Silent affects the console alone, and the file still gets its lines. The file is searched
// without plain(), as it should hold no escapes to remove.
TEST_F(InitLogging, SilentKeepsTheConsoleEmptyAndNoColourRemovesEscapes) {
  EXPECT_EXIT(
      {
        ::setenv("NO_COLOR", "1", 1);
        fs::path dir = fresh_dir("silent");
        Outputs out = log_startup(dir, "info", true);
        check(out.console.empty(), "console: " + out.console);
        check(out.file.find("starting worker") != std::string::npos, out.file);
        check(out.file.find('\x1b') == std::string::npos, "escape in the file");
        fs::remove_all(dir);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Any non-empty value turns colour off, even "0", while an empty one counts as unset. This calls
// colour_from_env directly, so no logger is installed.
TEST_F(InitLogging, EmptyNoColourStillMeansColour) {
  EXPECT_EXIT(
      {
        ::setenv("NO_COLOR", "", 1);
        check(colour_from_env(), "NO_COLOR empty should keep colour");
        ::setenv("NO_COLOR", "0", 1);
        check(!colour_from_env(), "NO_COLOR=0 is set and non-empty");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The log file is opened before the level is parsed, so "loud" leaves an empty file behind. The
// error is thrown to the caller, unlike an unopenable folder, which ends the process.
TEST_F(InitLogging, UnparsableLevelFailsAfterCreatingAnEmptyFile) {
  EXPECT_EXIT(
      {
        fs::path dir = fresh_dir("badlevel");
        try {
          init_logging({dir.string(), "demo", "loud", false, ""});
          check(false, "accepted");
        } catch (const Error& e) {
          check(std::string(e.what()).starts_with("error parsing level filter"), e.what());
        }
        check(fs::exists(todays_file(dir)), "no log file");
        check(read_file(todays_file(dir)).empty(), "log file not empty");
        fs::remove_all(dir);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(InitLogging, UnopenableLogDirectoryIsFatal) {
  // The re-run child executes these lines too and so makes a blocker under its own process id. A
  // plain file in the place of a parent folder prevents "logs" from being created.
  fs::path blocker = fresh_dir("blocker");
  std::ofstream(blocker) << "a file where the directory should be";
  // The last argument is matched against standard error, so both exit code 101 and the message are
  // part of the check.
  EXPECT_EXIT(init_logging({(blocker / "logs").string(), "demo", "info", true, ""}),
              ::testing::ExitedWithCode(101), "initializing rolling file appender failed");
  fs::remove(blocker);
}

// Here fresh_dir supplies the name of a file, not of a folder. The output is read straight after
// the macros with no guard or flush between, so each line must be written by the time its macro
// returns. Unlike the worker's format, this one leaves out the source location, which the search
// for ".cpp:" confirms.
TEST_F(InitLogging, PlainConsoleLoggerOfValidateWritesInfoAndAbove) {
  EXPECT_EXIT(
      {
        fs::path out = fresh_dir("validate");
        redirect_stdout(out);
        install_stdout_logger();
        ZLOG_INFO("zorvi_server", "loaded succesfully", {{"config", "a.toml"}});
        ZLOG_DEBUG("zorvi_server", "hidden");
        std::string text = plain(read_file(out));
        fs::remove(out);
        check(text.find("loaded succesfully") != std::string::npos, text);
        check(text.find("config=\"a.toml\"") != std::string::npos, text);
        check(text.find("hidden") == std::string::npos, text);
        check(text.find(".cpp:") == std::string::npos, "source location in: " + text);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zorvi::server::log
