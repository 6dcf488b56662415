// The conversation log pair: names, the JSON null, the tensors' types and shapes, a session
// without a complete audio row, and the refusals.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/error.h"
#include "model/safetensors.h"
#include "server/lm/session_log.h"
#include "tests/unit/model/temp_dir.h"

namespace zorvi::server::lm {
namespace {

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// comparison and not as an exception.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A negative count gives a time before 1970, which the refusal test needs.
std::chrono::system_clock::time_point at_micros(std::int64_t micros) {
  return std::chrono::system_clock::time_point(std::chrono::microseconds(micros));
}

// Builds the records of n steps: each step logs text token 100 + s, and steps from complete_from
// on also log a row of k audio tokens. steps(5, 2, 16) gives five text tokens and three rows, the
// first holding 20 to 35. With complete_from at or past n there is no row at all.
std::vector<LmLogRecord> steps(int n, int complete_from, std::size_t k) {
  std::vector<LmLogRecord> out;
  for (int s = 0; s < n; ++s) {
    out.push_back(TextToken{static_cast<std::uint32_t>(100 + s)});
    if (s >= complete_from) {
      std::vector<std::uint32_t> row(k);
      for (std::size_t c = 0; c < k; ++c) row[c] = static_cast<std::uint32_t>(10 * s + c);
      out.push_back(AudioTokens{row});
    }
  }
  return out;
}

TEST(LmSessionLog, WritesNullAndTheTwoTensors) {
  struct Case {
    const char* instance;
    std::int64_t micros;
    int steps, complete_from;
    const char* name;
    std::int64_t columns;
  };
  const Case cases[] = {
      {"main", 1700000000123456, 5, 2, "main-lm-1700000000-123456", 3},
      {"eu.west", 1700000000000005, 3, 2, "eu.west-lm-1700000000-5", 1},  // dot kept, 5 us as 5
      {"main", 1700000001000000, 2, 99, "main-lm-1700000001-0", 0},       // no complete row
      {"main", 1700000002000000, 0, 0, "main-lm-1700000002-0", 0},        // no step at all
  };
  for (const auto& c : cases) {
    zorvi::testing::TempDir dir;
    const LmLogPlace place{dir.file(""), c.instance, 16};
    const auto base = save_lm_log(place, steps(c.steps, c.complete_from, 16), at_micros(c.micros));
    // The returned path carries no extension. The suffixes are appended to the string because
    // replace_extension would cut "eu.west-lm-1700000000-5" at the dot in the instance name.
    EXPECT_EQ(base.filename().string(), c.name);
    EXPECT_EQ(read_file(base.string() + ".json"), "null");
    const auto file = SafetensorsFile::open(base.string() + ".safetensors");
    ASSERT_EQ(file->tensors().size(), 2u);
    EXPECT_EQ(file->find("text")->dtype, SafetensorsDtype::I64);
    EXPECT_EQ(file->find("text")->shape, (std::vector<int64_t>{c.steps}));
    EXPECT_EQ(file->find("audio")->dtype, SafetensorsDtype::I64);
    // Rows lie along the last axis, and a log without a complete row still has the shape 1 x 16 x
    // 0.
    EXPECT_EQ(file->find("audio")->shape, (std::vector<int64_t>{1, 16, c.columns}));
    if (c.steps > 0) {
      // The last token is 100 + (steps - 1), so five steps end in 104.
      EXPECT_EQ(file->load("text")[c.steps - 1].item<int64_t>(), 99 + c.steps);
    }
    if (c.columns > 0) {
      // Column t is the t-th complete row: step complete_from + t.
      const auto audio = file->load("audio");
      // In the first case this is column 2, logged by step 4: 10 * 4 + 15 = 55. The first column
      // comes from step 2 and starts with 20.
      EXPECT_EQ(audio[0][15][c.columns - 1].item<int64_t>(), 10 * (c.steps - 1) + 15);
      EXPECT_EQ(audio[0][0][0].item<int64_t>(), 10 * c.complete_from);
    }
  }
}

// Each case spoils one thing and keeps the rest valid. The last one has rows of 8 tokens where the
// place asks for 16.
TEST(LmSessionLog, Refusals) {
  zorvi::testing::TempDir dir;
  struct Case {
    const char* what;
    std::filesystem::path folder;
    std::int64_t micros;
    std::vector<LmLogRecord> records;
  };
  const Case cases[] = {
      {"missing folder", dir.file("absent"), 1700000000000000, steps(3, 2, 16)},
      {"clock before the epoch", dir.file(""), -5, steps(3, 2, 16)},
      {"row of another length", dir.file(""), 1700000000000000, steps(3, 2, 8)},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(save_lm_log(LmLogPlace{c.folder, "main", 16}, c.records, at_micros(c.micros)),
                 Error)
        << c.what;
  }
  // The refusal must not create the missing folder on its way out.
  EXPECT_FALSE(std::filesystem::exists(dir.file("absent")));
}

}  // namespace
}  // namespace zorvi::server::lm
