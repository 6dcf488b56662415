#pragma once
// What every benchmark's main shares so that several runs can go side by side: a temporary
// folder of its own, removed when the run ends, and errors reported with their text and a
// non-zero status instead of ending in std::terminate.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/error.h"

namespace zorvi::bench {

// A fresh folder under the system's temporary directory, named "<prefix>-XXXXXX"; removed with
// everything in it when destroyed.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw Error("cannot create a temporary folder " + pattern + ": " +
                  std::generic_category().message(errno));
    }
    path_ = pattern;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs a benchmark's body and gives its exit status: the body's own, or 1 after printing
// "Error: " and the error with its causes to standard error.
template <class F>
int run_reporting_errors(F&& body) {
  try {
    return body();
  } catch (...) {
    std::fflush(stdout);
    std::fprintf(stderr, "Error: %s\n", current_error_full().c_str());
    return 1;
  }
}

}  // namespace zorvi::bench
