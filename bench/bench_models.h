#pragma once
// The model files a service benchmark runs on: a folder named by the caller (an argument, else
// the ZORVI_BENCH_MODELS environment variable) that holds make_demo_models's output with the
// mid-size variants, or, with neither, a temporary folder that make_demo_models fills and that
// is removed again when the benchmark ends.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/error.h"

namespace zorvi::bench {

class BenchModels {
 public:
  // `given` empty: ZORVI_BENCH_MODELS, else a fresh folder written by make_demo_models --mid
  // (found beside this build's benchmarks, in ../tools). Throws zorvi::Error when a named
  // folder lacks `required` or the writer fails.
  static BenchModels find_or_make(const std::string& given, const std::string& required) {
    namespace fs = std::filesystem;
    std::string named = given;
    if (named.empty()) {
      if (const char* env = std::getenv("ZORVI_BENCH_MODELS")) named = env;
    }
    if (!named.empty()) {
      if (!fs::exists(fs::path(named) / required)) {
        throw Error(named + " holds no " + required +
                    " (write it with tools/make-demo-models DIR --mid)");
      }
      return BenchModels(named, false);
    }
    std::string tmpl = (fs::temp_directory_path() / "zorvi-bench-models-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw Error("cannot create a temporary folder");
    BenchModels made(tmpl, true);
    const fs::path writer = fs::read_symlink("/proc/self/exe").parent_path().parent_path() /
                            "tools" / "make_demo_models";
    std::fprintf(stderr, "writing the demo and mid-size models into %s ...\n", tmpl.c_str());
    run_writer(writer, tmpl);
    return made;
  }

  BenchModels(BenchModels&& other) noexcept : dir_(std::move(other.dir_)), owned_(other.owned_) {
    other.owned_ = false;
  }
  BenchModels(const BenchModels&) = delete;
  BenchModels& operator=(const BenchModels&) = delete;
  BenchModels& operator=(BenchModels&&) = delete;
  ~BenchModels() {
    std::error_code ec;
    if (owned_) std::filesystem::remove_all(dir_, ec);
  }

  const std::filesystem::path& dir() const { return dir_; }

 private:
  BenchModels(std::filesystem::path dir, bool owned) : dir_(std::move(dir)), owned_(owned) {}

  // The writer's progress lines go to standard error, so the table stays alone on standard
  // output.
  static void run_writer(const std::filesystem::path& writer, const std::string& out_dir) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw Error("fork failed");
    if (pid == 0) {
      ::dup2(2, 1);
      ::execl(writer.c_str(), writer.c_str(), out_dir.c_str(), "--mid",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      throw Error(writer.string() + " " + out_dir + " --mid failed");
    }
  }

  std::filesystem::path dir_;
  bool owned_;
};

}  // namespace zorvi::bench
