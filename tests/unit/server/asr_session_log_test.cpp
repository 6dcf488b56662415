/*
 * Checks what session logging leaves on disk: the base name a session claims when others ended at
 * the same moment, and the names, dtypes and shapes of the tensors in the log files. The tests
 * work in a temporary directory of their own and read files back through the loader instead of
 * trusting the writer. Steps are filled with values derived from their index, so a row that lands
 * in the wrong place shows up as a wrong number.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/error.h"
#include "model/safetensors.h"
#include "server/asr/session_log.h"
#include "server/batched_asr/token_log.h"
#include "server/session/session_log_name.h"
#include "tests/unit/model/temp_dir.h"

namespace zorvi::server::asr {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::chrono::system_clock::time_point at_micros(std::uint64_t micros) {
  return std::chrono::system_clock::time_point(std::chrono::microseconds(micros));
}

TEST(AsrSessionLog, SessionsEndingTogetherGetTheirOwnNames) {
  zorvi::testing::TempDir dir;
  const auto root = dir.file("");
  struct Case {
    std::uint64_t micros;
    const char* expected;
  };
  // Three sessions in the same microsecond, then one at the end of a second that clashes too.
  const Case cases[] = {
      {1700000000123456, "main-asr-1700000000-123456"},
      {1700000000123456, "main-asr-1700000000-123457"},
      {1700000000123456, "main-asr-1700000000-123458"},
      {1700000001999999, "main-asr-1700000001-999999"},
      {1700000001999999, "main-asr-1700000002-0"},
  };
  for (const auto& c : cases) {
    // All cases share one root, so the files of earlier iterations cause the clashes. A taken name
    // moves on by one microsecond: 123456, 123457, 123458. At 1700000001 and 999999 the step
    // carries into the next second, and its zero is written without padding.
    const auto base = claim_session_log(root, "main", "asr", "{}", at_micros(c.micros));
    EXPECT_EQ(base.filename().string(), c.expected);
    EXPECT_EQ(read_file(base.string() + ".json"), "{}");
  }
}

TEST(AsrSessionLog, WritesThePairWithItsShapes) {
  zorvi::testing::TempDir dir;
  std::vector<StepLog> steps;
  for (int64_t s = 0; s < 3; ++s) {
    // Step 2 carries text 40 + 2 = 42 and audio 7 * 2 = 14, the values looked up at the end of the
    // test.
    steps.push_back({at::full({1, 1}, 40 + s, at::kLong), at::full({1, 4, 1}, 7 * s, at::kLong)});
  }
  save_session_log(dir.file(""), "eu.west", AsrStreamingQuery{std::string("secret-key")}, steps);
  std::vector<std::filesystem::path> written;
  for (const auto& e : std::filesystem::directory_iterator(dir.file("")))
    written.push_back(e.path());
  ASSERT_EQ(written.size(), 2u);
  std::filesystem::path tensors;
  for (const auto& p : written) {
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(p.filename().string().rfind("eu.west-asr-", 0), 0u) << p;
    if (p.extension() == ".json") {
      // The query handed to the writer holds this key, and it must not reach the JSON file.
      EXPECT_EQ(read_file(p).find("secret-key"), std::string::npos);
    }
    if (p.extension() == ".safetensors") tensors = p;
  }
  const auto file = SafetensorsFile::open(tensors);
  ASSERT_TRUE(file->find("text") && file->find("audio"));
  // Text goes in as kLong but is stored as U32, while audio keeps its 64-bit type. Both are joined
  // along the first axis, one row per step.
  EXPECT_EQ(file->find("text")->dtype, SafetensorsDtype::U32);
  EXPECT_EQ(file->find("text")->shape, (std::vector<int64_t>{3, 1}));
  EXPECT_EQ(file->find("audio")->dtype, SafetensorsDtype::I64);
  EXPECT_EQ(file->find("audio")->shape, (std::vector<int64_t>{3, 4, 1}));
  EXPECT_EQ(file->load("text")[2][0].item<int64_t>(), 42);
  EXPECT_EQ(file->load("audio")[2][3][0].item<int64_t>(), 14);
}

TEST(AsrSessionLog, NoStepWritesNothing) {
  zorvi::testing::TempDir dir;
  EXPECT_THROW(save_session_log(dir.file(""), "main", {}, {}), Error);
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("")));
}

TEST(AsrTokenLog, NamesAndShapes) {
  zorvi::testing::TempDir dir;
  const auto base = dir.file("eu.west-asr-17-5");
  // The base already contains a dot, so the index and extension have to be appended; replacing the
  // extension would cut off everything after "eu".
  EXPECT_EQ(batched_asr::token_log_path(base, 0).filename().string(),
            "eu.west-asr-17-5.0.safetensors");
  EXPECT_EQ(batched_asr::token_log_path(base, 12).filename().string(),
            "eu.west-asr-17-5.12.safetensors");
  std::vector<batched_asr::TokenLogItem> items;
  for (int s = 0; s < 30; ++s)
    items.push_back({at::full({4, 1}, s, at::kLong), at::zeros({4, 8, 1}, at::kLong)});
  const auto path = batched_asr::token_log_path(base, 0);
  batched_asr::write_token_log(path, items);
  const auto file = SafetensorsFile::open(path);
  // Thirty items of four rows each give 30 * 4 = 120 rows.
  EXPECT_EQ(file->find("text")->shape, (std::vector<int64_t>{120, 1}));
  EXPECT_EQ(file->find("audio")->shape, (std::vector<int64_t>{120, 8, 1}));
  EXPECT_EQ(file->load("text")[4][0].item<int64_t>(), 1);  // rows 4..7: the second step
  // NaN compares false with every bound, so it needs its own case next to the negative and the
  // oversized period.
  for (const double bad : {-1.0, std::nan(""), 1e12})
    EXPECT_THROW(batched_asr::check_log_period(bad), Error);
  EXPECT_NO_THROW(batched_asr::check_log_period(1.0));
}

}  // namespace
}  // namespace zorvi::server::asr
