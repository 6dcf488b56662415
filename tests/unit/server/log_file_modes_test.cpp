// Every kind of log the server writes is readable by its owner only, whatever the umask: the
// files hold users' text and audio.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "server/asr/session_log.h"
#include "server/batched_asr/token_log.h"
#include "server/logging/rolling_file.h"
#include "server/tts/session_log.h"
#include "tests/unit/model/temp_dir.h"

namespace zorvi::server {
namespace {

namespace fs = std::filesystem;

// The mask keeps the permission, setuid, setgid and sticky bits and drops the file type. If stat
// fails, the zeroed struct yields 0, which matches none of the expected modes.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sets the umask for one scope and puts the old one back. The umask belongs to the whole process,
// so files made by other threads in that scope are affected too.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(LogFileModes, FilesAre0600AndNewFoldersAre0700WhateverTheUmask) {
  struct Case {
    const char* what;
    // Writes into the existing folder `logs`; every file below it is checked.
    std::function<void(const fs::path& logs)> write;
  };
  const Case cases[] = {
      {"daily server log",
       [](const fs::path& logs) {
         log::RollingFile file(logs / "daily", "log.main");
         file.write_line("a line\n");
         file.flush();
       }},
      {"speech-to-text session log",
       [](const fs::path& logs) {
         std::vector<asr::StepLog> steps{
             {at::zeros({1, 1}, at::kLong), at::zeros({1, 4, 1}, at::kLong)}};
         asr::save_session_log(logs, "main", AsrStreamingQuery{}, steps);
       }},
      {"text-to-speech session log",
       [](const fs::path& logs) {
         TtsLog log;
         log.texts = {"hello"};
         log.steps.push_back(TtsLogStep{{1, 2}, 3});
         write_tts_log(log, TtsStreamingQuery{}, logs, "main");
       }},
      {"batched token log",
       [](const fs::path& logs) {
         std::vector<batched_asr::TokenLogItem> items{
             {at::zeros({2, 1}, at::kLong), at::zeros({2, 4}, at::kLong)}};
         batched_asr::write_token_log(batched_asr::token_log_path(logs / "main", 0), items);
       }},
  };
  // Under 0277 a file opened with mode 0600 would end up as 0400, so a writer has to set the mode
  // itself to pass. The trace shows the masks in decimal: 022 as 18 and 0277 as 191.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", umask " + std::to_string(mask));
      testing::TempDir dir;
      const fs::path logs = dir.file("logs");
      // Made before the umask changes, because 0277 would leave this folder without write
      // permission for its owner.
      fs::create_directories(logs);
      {
        Umask umask(mask);
        c.write(logs);
      }
      // Counted so that a writer that produces no file fails the case instead of passing with
      // nothing checked.
      size_t files = 0;
      for (const auto& e : fs::recursive_directory_iterator(logs)) {
        if (e.is_regular_file()) {
          ++files;
          EXPECT_EQ(mode_of(e.path()), 0600u) << e.path();
        }
      }
      EXPECT_GT(files, 0u);
    }
  }
  // Folders the daily log makes on its own, parents included.
  testing::TempDir dir;
  {
    // With no umask to narrow them, folders made with default permissions would show up as 0777.
    Umask umask(0);
    log::RollingFile file(dir.file("a") / "b", "log.main");
  }
  EXPECT_EQ(mode_of(dir.file("a")), 0700u);
  EXPECT_EQ(mode_of(dir.file("a") / "b"), 0700u);
}

}  // namespace
}  // namespace zorvi::server
