/*
 * Tests file logging in two parts: a RollingFile that chooses its file by the UTC date of an
 * injected clock, and a NonBlockingWriter that hands queued lines to a sink on another thread. The
 * rolling tests move the clock through a captured variable and read the files back. The queue test
 * holds the writer thread inside its sink, fills the queue, and then releases the sink before
 * shutting down and inspecting the lines.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "server/logging/non_blocking.h"
#include "server/logging/rolling_file.h"

namespace zorvi::server::log {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// Only reserves a name and clears leftovers; the folder is not created, so a test can see that
// RollingFile makes it. The process id and counter keep concurrent runs and tests apart.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    path_ = fs::temp_directory_path() /
            ("zorvi-log-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

system_clock::time_point utc(int days_after_2026_12_21, int hour) {
  return system_clock::time_point(std::chrono::seconds(1797811200)) +  // 2026-12-21T00:00:00Z
         std::chrono::hours(24 * days_after_2026_12_21 + hour);
}

TEST(RollingFile, NamesTheFileByInstanceAndUtcDateAndCreatesTheDirectory) {
  TempDir tmp;
  fs::path dir = tmp.path() / "nested" / "logs";
  auto now = utc(0, 23);
  {
    RollingFile file(dir, "log.demo", [&] { return now; });
    EXPECT_EQ(file.current_path(), dir / "log.demo.2026-12-21");
    // No explicit flush here: the file is read only after both blocks have destroyed their
    // RollingFile.
    file.write_line("first\n");
  }
  {
    RollingFile again(dir, "log.demo", [&] { return now; });  // a second start appends
    again.write_line("second\n");
  }
  EXPECT_EQ(read_file(dir / "log.demo.2026-12-21"), "first\nsecond\n");
}

TEST(RollingFile, StartsANewFileWhenTheDateChangesAndKeepsTheOldOne) {
  TempDir tmp;
  auto now = utc(0, 23);
  RollingFile file(tmp.path(), "log.demo", [&] { return now; });
  file.write_line("monday\n");
  // The lambda captured now by reference, so this moves the file's clock one hour on, from 23:00
  // to midnight of the next day.
  now = utc(1, 0);
  file.write_line("tuesday\n");
  // The file is still open, so its lines are flushed before being read back.
  file.flush();
  EXPECT_EQ(read_file(tmp.path() / "log.demo.2026-12-21"), "monday\n");
  EXPECT_EQ(read_file(tmp.path() / "log.demo.2026-12-22"), "tuesday\n");
}

TEST(RollingFile, UnopenableFileIsAnError) {
  TempDir tmp;
  fs::create_directories(tmp.path());
  std::ofstream(tmp.path() / "not-a-dir") << "x";
  EXPECT_THROW(RollingFile(tmp.path() / "not-a-dir", "log.demo"), std::exception);
}

// A sink that holds the writer thread inside its first write until released.
class StalledSink : public LineSink {
 public:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    std::vector<std::string> lines;
  };
  explicit StalledSink(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  // The wait gives up the mutex, so the test can take it while the writer is held. Once released
  // is set it stays set, and later lines pass straight through.
  void write_line(std::string_view line) override {
    std::unique_lock lock(shared_->mutex);
    shared_->entered = true;
    shared_->changed.notify_all();
    shared_->changed.wait(lock, [&] { return shared_->released; });
    shared_->lines.emplace_back(line);
  }

 private:
  std::shared_ptr<Shared> shared_;
};

TEST(NonBlockingWriter, FullQueueDropsLinesWithoutWaiting) {
  auto shared = std::make_shared<StalledSink::Shared>();
  NonBlockingWriter writer(std::make_unique<StalledSink>(shared));
  ASSERT_TRUE(writer.push("line 0\n"));
  {
    std::unique_lock lock(shared->mutex);
    shared->changed.wait(lock, [&] { return shared->entered; });  // writer is stuck on line 0
  }
  // The queue takes 128,000 lines more; the next ones are dropped at once, nothing waits.
  for (std::size_t i = 1; i <= kLogQueueCapacity; ++i) {
    ASSERT_TRUE(writer.push("line " + std::to_string(i) + "\n")) << i;
  }
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(writer.push("dropped\n"));
  EXPECT_EQ(writer.dropped(), 10u);
  {
    std::lock_guard lock(shared->mutex);
    // Must come before shutdown, which needs the writer thread to get out of its wait.
    shared->released = true;
  }
  shared->changed.notify_all();
  writer.shutdown();  // writes out everything queued before stopping
  std::lock_guard lock(shared->mutex);
  ASSERT_EQ(shared->lines.size(), kLogQueueCapacity + 1);
  EXPECT_EQ(shared->lines.front(), "line 0\n");
  EXPECT_EQ(shared->lines.back(), "line 128000\n");
  EXPECT_FALSE(writer.push("after shutdown\n"));
}

}  // namespace
}  // namespace zorvi::server::log
