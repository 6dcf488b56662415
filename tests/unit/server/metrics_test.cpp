/*
 * Checks metrics from the recording of values to the text that Registry::encode() produces. Some
 * tests build their own Registry or Histogram and can compare exact results. The others go through
 * accessor functions such as asr_connect(), which register their metric in Registry::global() on
 * first use. That registry is shared by the tests of one process, so these tests compare
 * differences or lower bounds, or run in a child process.
 */
#include "server/metrics.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/error.h"

namespace zorvi::server::metrics {
namespace {

// The search resumes one character after the start of each match, so overlapping matches count
// too: "aa" is found twice in "aaa".
int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
    ++n;
  return n;
}

TEST(Metrics, ExpositionOfEachKind) {
  Registry registry;
  registry.counter("connect", "Number of connections.", {{"handler", "all"}}).inc();
  // The help text holds a real backslash and a real newline. Both must come out escaped, or the
  // newline would split the HELP line in two.
  auto& open = registry.gauge("open_channels", "Open \\ channels\nnow.", {{"handler", "all"}});
  open.inc();
  open.inc();
  open.dec();
  // 0.045 lies above 0.04 and below 0.05, so the first three buckets stay 0. The exposition is
  // cumulative, which is why both 0.05 and +Inf show 1.
  registry.histogram("step_duration", "Step duration.", {0.02, 0.03, 0.04, 0.05}).observe(0.045);
  EXPECT_EQ(registry.encode(),
            "# HELP connect Number of connections.\n"
            "# TYPE connect counter\n"
            "connect{handler=\"all\"} 1\n"
            "# HELP open_channels Open \\\\ channels\\nnow.\n"
            "# TYPE open_channels gauge\n"
            "open_channels{handler=\"all\"} 1\n"
            "# HELP step_duration Step duration.\n"
            "# TYPE step_duration histogram\n"
            "step_duration_bucket{le=\"0.02\"} 0\n"
            "step_duration_bucket{le=\"0.03\"} 0\n"
            "step_duration_bucket{le=\"0.04\"} 0\n"
            "step_duration_bucket{le=\"0.05\"} 1\n"
            "step_duration_bucket{le=\"+Inf\"} 1\n"
            "step_duration_sum 0.045\n"
            "step_duration_count 1\n");
}

TEST(Metrics, HistogramUpperBoundsAreInclusive) {
  struct Case {
    double value;
    std::vector<std::uint64_t> counts;  // per bucket, "+Inf" last
  };
  // These counts are per bucket, unlike the cumulative ones in the exposition. 62.5 equals the
  // last bound and lands in index 2, leaving +Inf at 0; 62.6 goes to +Inf alone.
  const Case cases[] = {
      {62.5, {0, 0, 1, 0}}, {62.6, {0, 0, 0, 1}}, {2, {1, 0, 0, 0}},
      {0, {1, 0, 0, 0}},    {1e9, {0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    Histogram h({2, 25, 62.5});
    h.observe(c.value);
    EXPECT_EQ(h.bucket_counts(), c.counts) << c.value;
    EXPECT_EQ(h.count(), 1u);
  }
}

TEST(Metrics, NameRegisteredTwiceIsRefused) {
  Registry registry;
  registry.counter("asr_connect", "a", {});
  // The kind and help text differ from the first registration, so the name alone causes the
  // refusal.
  EXPECT_THROW(registry.gauge("asr_connect", "b", {}), Error);
}

TEST(Metrics, GlobalMetricsAppearOnFirstUseOnly) {
  // In a fresh process, so that no other test has touched the registry yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child's exit code tells which check failed: 1 for an asr_ metric present before use, 2 for
  // a missing counter value, 3 for a metric that was never used.
  EXPECT_EXIT(
      {
        std::string before = Registry::global().encode();
        if (before.find("asr_") != std::string::npos) std::exit(1);
        asr_connect().inc();
        std::string after = Registry::global().encode();
        if (after.find("asr_connect{handler=\"all\"} 1\n") == std::string::npos) std::exit(2);
        if (after.find("asr_open_channels") != std::string::npos) std::exit(3);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Metrics, ConcurrentFirstUseRegistersOnce) {
  std::vector<std::thread> threads;
  // Eight threads race to make the first call, so registration must happen once while all their
  // increments are kept.
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { py_connect().inc(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(&py_connect(), &py_connect());
  std::string text = Registry::global().encode();
  EXPECT_EQ(count_of(text, "# TYPE py_connect counter"), 1);
  // This is a lower bound because another test in the same process may also increment this
  // counter.
  EXPECT_GE(py_connect().value(), 8.0);
}

TEST(Metrics, StepDurationBucketsOfTheAsrHistogram) {
  auto& h = asr_model_step_duration();
  // The histogram is global and may already hold observations, so only the change made by this
  // test is checked.
  auto before = h.bucket_counts();
  h.observe(0.045);
  auto after = h.bucket_counts();
  ASSERT_EQ(after.size(), 8u);  // seven bounds and "+Inf"
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i] - before[i], i == 3 ? 1u : 0u) << "bucket " << i;  // 0.05 is bucket 3
  }
}

// promtool (Debian package `prometheus`) must accept the exposition of all fourteen metrics.
// It lints counters without a "_total" suffix (exit status 3); the names are fixed, so that
// lint is the one problem allowed.
TEST(Metrics, PromtoolAcceptsTheExposition) {
  const char* promtool = "/usr/bin/promtool";
  if (!std::filesystem::exists(promtool)) GTEST_SKIP() << "promtool is not installed";
  // A metric is absent until its accessor is called, so all fourteen have to be touched before
  // encoding for the count below to hold.
  asr_open_channels().inc();
  asr_connect().inc();
  asr_model_step_duration().observe(0.031);
  asr_connection_num_steps().observe(130);
  py_open_channels().inc();
  py_open_channels().dec();
  py_connect().inc();
  py_total_steps().inc();
  py_active_steps().inc();
  py_missing_words_steps().inc();
  py_could_have_run_steps().inc();
  py_model_step_duration().observe(0.012);
  py_model_connection_num_steps().observe(62.5);
  py_post_connect().inc();
  py_post_model_duration().observe(0.5);
  std::string text = Registry::global().encode();
  EXPECT_EQ(count_of(text, "# TYPE "), 14);

  // The process id in the directory name keeps test runs going on at the same time out of each
  // other's files.
  auto dir =
      std::filesystem::temp_directory_path() / ("zorvi-metrics-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the command reads it.
  std::ofstream(dir / "metrics.txt") << text;
  std::string cmd = std::string(promtool) + " check metrics < " + (dir / "metrics.txt").string() +
                    " > " + (dir / "out.txt").string() + " 2>&1";
  int status = std::system(cmd.c_str());
  // std::system returns a wait status, not an exit code. If the shell did not exit normally the
  // code becomes -1, which fails the assertion below.
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream out_file(dir / "out.txt");
  std::stringstream out;
  // The output is copied into memory first, because the directory is removed next and the text is
  // still needed for the checks.
  out << out_file.rdbuf();
  std::filesystem::remove_all(dir);

  ASSERT_TRUE(code == 0 || code == 3) << out.str();
  std::istringstream lines(out.str());
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    EXPECT_NE(line.find("counter metrics should have \"_total\" suffix"), std::string::npos)
        << line;
  }
}

}  // namespace
}  // namespace zorvi::server::metrics
