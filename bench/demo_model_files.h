#pragma once
// The demo model files for the benchmarks that run the real server: the files of
// make_demo_models (built next to the benchmarks) written into a folder.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/error.h"

namespace zorvi::bench {

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Writes the demo models, with the mid-size ones when `mid`.
inline void make_models(const std::filesystem::path& dir, bool mid) {
  const std::filesystem::path tool =
      std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "tools" /
      "make_demo_models";
  const std::string cmd = shell_quote(tool.string()) + " " + shell_quote(dir.string()) +
                          (mid ? " --mid" : "") + " >/dev/null";
  std::fprintf(stderr, "writing the models into %s ...\n", dir.c_str());
  if (std::system(cmd.c_str()) != 0) throw Error("make_demo_models failed: " + cmd);
}

}  // namespace zorvi::bench
