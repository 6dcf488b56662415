/*
 * Checks the log kept of a synthesis: a JSON file with the query and the texts, and a safetensors
 * file with the tokens of the steps, both under one base name. write_tts_log takes a finished
 * TtsLog and returns that base without an extension, while save_tts_log is fed through a channel
 * and needs its senders gone to finish. save_tts_log_or_report does the same but turns a failure
 * into an error record instead of an exception. Each test writes into its own scratch folder and
 * reads the files back.
 */
#include "server/tts/session_log.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/error.h"
#include "model/safetensors.h"
#include "server/logging/capture.h"
#include "tts_test_support.h"

namespace zorvi::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Codes are index * 100 + codebook, so a value read back from a tensor tells which step and
// codebook it came from, as long as there are at most 100 codebooks.
TtsLogStep step(std::size_t index, std::size_t codebooks, std::uint32_t token) {
  TtsLogStep s;
  for (std::size_t c = 0; c < codebooks; ++c)
    s.audio_codes.push_back(static_cast<std::uint32_t>(index * 100 + c));
  s.text_token = token;
  return s;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  // directory_iterator gives no fixed order, so the names are sorted.
  std::sort(out.begin(), out.end());
  return out;
}

// Streams that end in the same microsecond each keep their own pair: the second takes the next
// microsecond's name instead of writing over the first's files (or failing its rename).
TEST(TtsSessionLog, LogsOfOneMicrosecondKeepTheirOwnNames) {
  testing::ScratchDir dir;
  // The last microsecond of second 12, so that taking the next name must carry into the seconds:
  // 12-999999 is followed by 13-0, with no zero padding.
  const std::chrono::system_clock::time_point at{12s + 999999us};
  const fs::path first =
      write_tts_log(TtsLog{{"one"}, {step(0, 4, 1)}}, TtsStreamingQuery{}, dir.path(), "main", at);
  const fs::path second = write_tts_log(TtsLog{{"two"}, {step(0, 4, 2), step(1, 4, 2)}},
                                        TtsStreamingQuery{}, dir.path(), "main", at);
  EXPECT_EQ(first, dir.path() / "main-tts-12-999999");
  EXPECT_EQ(second, dir.path() / "main-tts-13-0");
  // Two pairs and nothing else, so no temporary file may stay behind either.
  EXPECT_EQ(files_in(dir.path()).size(), 4u);
  for (const auto& [base, text, steps] :
       {std::tuple{first, "one", 1}, std::tuple{second, "two", 2}}) {
    const auto doc = nlohmann::ordered_json::parse(read_file(fs::path(base.string() + ".json")));
    EXPECT_EQ(doc.at("texts"), nlohmann::ordered_json::array({text}));
    const auto file = SafetensorsFile::open(fs::path(base.string() + ".safetensors"));
    EXPECT_EQ(file->load("text").size(0), steps);
  }
  // A time before the epoch is refused; the log itself has a valid step, so only the time can be
  // the cause.
  EXPECT_THROW(write_tts_log(TtsLog{{}, {step(0, 4, 1)}}, TtsStreamingQuery{}, dir.path(), "m",
                             std::chrono::system_clock::time_point{-1us}),
               Error);
}

TEST(TtsSessionLog, StepsBecomeI64TensorsAndTextsKeepTheirOrder) {
  testing::ScratchDir dir;
  // Both senders must be gone before the channel closes: tx dies in the inner block below, its
  // copy with the thread. That lets save_tts_log run before the join and still see all 25 steps.
  auto [tx, rx] = blocking_channel<TtsLogItem>();
  auto model_tx = tx;
  // Two producers, as in a stream: the receive loop's words and the model loop's steps.
  std::thread model([model_tx = std::move(model_tx)]() mutable {
    // Step 3 carries the largest 32-bit unsigned value, which would read back as -1 if it passed
    // through a signed 32-bit type.
    for (std::size_t s = 0; s < 25; ++s) model_tx.send(step(s, 32, s == 3 ? 4294967295u : 7));
  });
  tx.send(TtsLogText{"a"});
  tx.send(TtsLogText{"b"});
  { auto done = std::move(tx); }
  TtsStreamingQuery query;
  // Set only so that the checks below can prove that neither the field name nor the key reaches
  // the file.
  query.auth_id = "secret-key";
  const fs::path base = save_tts_log(std::move(rx), query, dir.path(), "a.b");
  model.join();

  ASSERT_EQ(files_in(dir.path()).size(), 2u);
  EXPECT_TRUE(base.filename().string().starts_with("a.b-tts-"));
  // The extension is appended, not replaced: the base name has a dot in it, and replace_extension
  // would cut everything after "a".
  const fs::path json_path = fs::path(base.string() + ".json");
  const fs::path st_path = fs::path(base.string() + ".safetensors");
  ASSERT_TRUE(fs::exists(json_path));
  ASSERT_TRUE(fs::exists(st_path));

  const std::string json_text = read_file(json_path);
  EXPECT_TRUE(json_text.starts_with("{\n  \""));
  EXPECT_TRUE(json_text.ends_with("\n}"));
  EXPECT_EQ(json_text.find("auth_id"), std::string::npos);
  EXPECT_EQ(json_text.find("secret-key"), std::string::npos);
  const auto doc = nlohmann::ordered_json::parse(json_text);
  EXPECT_EQ(doc.at("texts"), nlohmann::ordered_json::array({"a", "b"}));
  // ordered_json keeps the order of the file, so the first and last keys can be checked here.
  EXPECT_EQ(doc.items().begin().key(), "seed");
  EXPECT_EQ(std::prev(doc.end()).key(), "texts");

  const auto file = SafetensorsFile::open(st_path);
  ASSERT_EQ(file->tensors().size(), 2u);
  ASSERT_NE(file->find("text"), nullptr);
  ASSERT_NE(file->find("audio"), nullptr);
  EXPECT_EQ(file->find("text")->dtype, SafetensorsDtype::I64);
  EXPECT_EQ(file->find("audio")->dtype, SafetensorsDtype::I64);
  const at::Tensor text = file->load("text");
  const at::Tensor audio = file->load("audio");
  EXPECT_EQ(text.sizes(), (at::IntArrayRef{25}));
  // The shape is batch, codebooks, steps. Element [0][5][24] is therefore codebook 5 of step 24,
  // or 24 * 100 + 5 = 2405.
  EXPECT_EQ(audio.sizes(), (at::IntArrayRef{1, 32, 25}));
  EXPECT_EQ(text[3].item<std::int64_t>(), 4294967295LL);
  EXPECT_EQ(text[4].item<std::int64_t>(), 7);
  EXPECT_EQ(audio[0][5][24].item<std::int64_t>(), 2405);
  EXPECT_EQ(audio[0][31][0].item<std::int64_t>(), 31);
}

TEST(TtsSessionLog, PostedQueryJson) {
  tts::TtsQuery q;
  q.text = {"hello"};
  q.seed = 4;
  const std::string json_text = tts_log_json(q, {});
  const auto doc = nlohmann::ordered_json::parse(json_text);
  EXPECT_EQ(doc.items().begin().key(), "text");
  // The query's own "text" and the log's "texts" are separate keys, and an empty list of texts is
  // still written as an empty array.
  EXPECT_EQ(doc.at("texts"), nlohmann::ordered_json::array());
  EXPECT_EQ(doc.at("seed"), 4);
}

TEST(TtsSessionLog, NothingIsWrittenForUnusableSteps) {
  const std::vector<std::pair<std::string, TtsLog>> cases = {
      {"no step", TtsLog{{}, {}}},
      {"texts but no step", TtsLog{{"a", "b"}, {}}},
      {"unlike codebooks", TtsLog{{}, {step(0, 8, 1), step(1, 7, 1)}}},
  };
  for (const auto& [name, log] : cases) {
    testing::ScratchDir dir;
    EXPECT_THROW(write_tts_log(log, TtsStreamingQuery{}, dir.path(), "main"), Error) << name;
    // The folder must stay empty, so a log that cannot become tensors may not leave a JSON file
    // without its partner.
    EXPECT_TRUE(files_in(dir.path()).empty()) << name;
  }
}

TEST(TtsSessionLog, FailuresAreLoggedAndDropped) {
  testing::ScratchDir dir;
  const std::vector<std::pair<std::string, fs::path>> cases = {
      {"no step", dir.path()},
      {"missing log folder", dir.path() / "missing"},
  };
  for (const auto& [name, log_dir] : cases) {
    log::CapturedLogs logs;
    auto [tx, rx] = blocking_channel<TtsLogItem>();
    // The missing folder case gets a valid step, so that the folder is the only thing wrong with
    // it.
    if (name != "no step") tx.send(step(0, 4, 1));
    { auto done = std::move(tx); }
    EXPECT_NO_THROW(save_tts_log_or_report(std::move(rx), TtsStreamingQuery{}, log_dir, "main"))
        << name;
    const auto records = logs.with_message("cannot save logs");
    ASSERT_EQ(records.size(), 1u) << name;
    EXPECT_EQ(records[0].level, log::Level::Error);
    EXPECT_EQ(records[0].target, "zorvi_server::tts");
    EXPECT_NE(records[0].field("err"), nullptr);
  }
  // files_in lists folders too, so this also shows that "missing" was not created along the way.
  EXPECT_TRUE(files_in(dir.path()).empty());
}

}  // namespace
}  // namespace zorvi::server
