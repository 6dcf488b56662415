#pragma once
// Shared helpers of the audio tests: a scratch folder, running the independent tools that make
// and check fixtures, and test signals.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

namespace zorvi::audio::test {

// A fresh folder, removed with everything in it when the object goes.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zorvi-audio-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct CommandResult {
  int status = -1;
  std::string output;  // standard output and standard error together
};

inline CommandResult run_command(const std::string& command) {
  CommandResult result;
  std::FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) result.output.append(buf, n);
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Runs a fixture-making command and fails the test when it does not succeed.
inline void make_fixture(const std::string& command) {
  const CommandResult r = run_command(command);
  ASSERT_EQ(r.status, 0) << command << "\n" << r.output;
}

inline std::string quoted(const std::filesystem::path& p) {
  return "'" + p.string() + "'";
}

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline std::vector<float> sine(double frequency, double rate, std::size_t n,
                               float amplitude = 0.5f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = amplitude * float(std::sin(2 * std::numbers::pi * frequency * double(i) / rate));
  }
  return v;
}

// The frequency of a tone estimated from its rising zero crossings between `from` and `to`.
inline double tone_frequency(const std::vector<float>& v, double rate, std::size_t from,
                             std::size_t to) {
  std::size_t first = 0, last = 0, count = 0;
  for (std::size_t i = from + 1; i < to && i < v.size(); ++i) {
    if (v[i - 1] < 0 && v[i] >= 0) {
      if (count == 0) first = i;
      last = i;
      ++count;
    }
  }
  if (count < 2) return 0;
  return double(count - 1) * rate / double(last - first);
}

// ffprobe's duration of a file's first audio stream, in seconds (negative when unreadable).
inline double ffprobe_duration(const std::filesystem::path& p) {
  const CommandResult r = run_command(
      "ffprobe -v error -select_streams a:0 -show_entries stream=duration -of csv=p=0 " +
      quoted(p));
  if (r.status != 0) return -1;
  return std::atof(r.output.c_str());
}

}  // namespace zorvi::audio::test
