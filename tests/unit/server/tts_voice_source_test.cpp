/*
 * Checks how a voice entry such as "a.wav+2" becomes audio. parse_voice_entry splits it into a
 * name and a start in seconds, and choose_voice answers with a preloaded tensor or with windows
 * cut from files inside the voice folder. The fixture builds a folder tree with links and
 * neighbours, and its files encode time as loudness, so a window's first sample proves where it
 * was cut. Further tests pin the exact error texts, the log record of a refused file and the
 * number of bytes read for long lists.
 */
#include "server/tts/voice_source.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "audio/wav.h"
#include "base/error.h"
#include "tests/unit/support/error_of.h"
#include "server/logging/capture.h"
#include "tts_test_support.h"

namespace zorvi::server {
namespace {

using zorvi::testing::error_of;

namespace fs = std::filesystem;

// Half a second at 24000 Hz makes each window 12000 samples.
constexpr double kWindowSeconds = 0.5;

// Each whole second of the file holds one level (0.0, 0.1, 0.2, ...), so a window's first sample
// tells where it starts.
void write_steps_wav(const fs::path& path, std::uint32_t rate, int seconds) {
  std::vector<float> samples(static_cast<std::size_t>(rate) * seconds);
  // i / rate is an integer division that yields the whole second: at 24000 Hz sample 36000 gives
  // 1, so its level is 0.1.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.1f * static_cast<float>(i / rate);
  std::vector<std::uint8_t> bytes;
  audio::write_wav(bytes, samples, rate);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

class TtsVoiceSource : public ::testing::Test {
 protected:
  void SetUp() override {
    voice_dir_ = scratch_.path() / "voices";
    fs::create_directories(voice_dir_ / "sub");
    write_steps_wav(voice_dir_ / "a.wav", 24000, 5);
    // This file shares its name with the preloaded voice, so the tests can tell whether the table
    // or the folder answered.
    write_steps_wav(voice_dir_ / "calm", 24000, 3);
    write_steps_wav(voice_dir_ / "sub" / "b.wav", 24000, 5);
    // Twice the rate of the settings: its window must still have 12000 samples, and its offset
    // still counts in seconds.
    write_steps_wav(voice_dir_ / "high.wav", 48000, 3);
    write_steps_wav(scratch_.path() / "outside.wav", 24000, 3);
    // link.wav lies in the folder but leads out of it and must be refused, while inner_link.wav
    // stays inside and must be accepted.
    fs::create_symlink(scratch_.path() / "outside.wav", voice_dir_ / "link.wav");
    fs::create_symlink(voice_dir_ / "a.wav", voice_dir_ / "inner_link.wav");
    // A folder whose name extends the voice folder's: a text prefix test would let it in.
    fs::create_directories(scratch_.path() / "voices2");
    write_steps_wav(scratch_.path() / "voices2" / "c.wav", 24000, 3);
    preloaded_.emplace("calm", at::full({1, 4, 8}, 7.0f));
  }

  VoiceWindowSettings settings() const { return {voice_dir_, 24000, kWindowSeconds, c10::kCPU}; }

  // The single form, in which a bare preloaded name is answered from the table.
  VoiceChoice voice(const std::string& entry) const {
    return choose_voice(preloaded_, settings(), entry, std::nullopt);
  }
  // The list form, in which each entry is read as a file.
  VoiceChoice voices(const std::vector<std::string>& entries) const {
    return choose_voice(preloaded_, settings(), std::nullopt, entries);
  }

  testing::ScratchDir scratch_;
  fs::path voice_dir_;
  VoiceTable preloaded_;
};

float first_sample(const at::Tensor& window) {
  return window.flatten()[0].item<float>();
}

void expect_window_at(const at::Tensor& window, float level) {
  // A failed ASSERT leaves just this helper, so the calling test goes on.
  ASSERT_EQ(window.sizes(), (at::IntArrayRef{1, 1, std::int64_t(kWindowSeconds * 24000)}));
  // The tolerance is far below the 0.1 between two levels, so a window cut in the wrong second
  // cannot pass.
  EXPECT_NEAR(first_sample(window), level, 2e-3);
}

TEST_F(TtsVoiceSource, PreloadedNameIsReturnedAsStored) {
  const VoiceChoice c = voice("calm");
  ASSERT_TRUE(c.preloaded.has_value());
  EXPECT_TRUE(c.preloaded->is_same(preloaded_.at("calm")));
  EXPECT_TRUE(c.windows.empty());
}

TEST_F(TtsVoiceSource, SingleFileEntriesLoadOneWindowTwice) {
  struct Case {
    std::string entry;
    float level;
  };
  // An offset keeps "calm+1.5" from matching the table; it reads the file, where 1.5 s lies in the
  // second with level 0.1. A negative start, as in "a.wav+-1", is moved to the beginning.
  const std::vector<Case> cases = {
      {"a.wav", 0.0f},        {"a.wav+2", 0.2f},        {"calm+1.5", 0.1f},
      {"sub/b.wav+3", 0.3f},  {"sub/../a.wav+1", 0.1f}, {"inner_link.wav+4", 0.4f},
      {"high.wav+1.5", 0.1f}, {"a.wav+-1", 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const VoiceChoice choice = voice(c.entry);
    EXPECT_FALSE(choice.preloaded.has_value());
    // A single entry fills both speaker slots with the same window.
    ASSERT_EQ(choice.windows.size(), 2u);
    expect_window_at(choice.windows[0], c.level);
    EXPECT_TRUE(choice.windows[0].equal(choice.windows[1]));
  }
  // An absolute name inside the folder passes.
  expect_window_at(voice((voice_dir_ / "a.wav").string() + "+3").windows.at(0), 0.3f);
}

TEST_F(TtsVoiceSource, ListEntriesLoadOneWindowEachAndSkipTheTable) {
  const VoiceChoice c = voices({"a.wav", "sub/b.wav+3", "calm+2"});
  EXPECT_FALSE(c.preloaded.has_value());
  ASSERT_EQ(c.windows.size(), 3u);
  expect_window_at(c.windows[0], 0.0f);
  expect_window_at(c.windows[1], 0.3f);
  expect_window_at(c.windows[2], 0.2f);
  // "calm" is preloaded, but a list always reads files.
  EXPECT_EQ(voices({"calm"}).windows.size(), 1u);
  // An empty list is no error at this stage; the refusal comes later, when the speakers are
  // encoded.
  EXPECT_TRUE(voices({}).windows.empty());
}

TEST_F(TtsVoiceSource, ListKeepsOnlyTheWindowsTheEncoderUsesButChecksEveryEntry) {
  const std::vector<std::string> entries = {"a.wav+1", "sub/b.wav+3", "calm", "a.wav", "calm+2"};
  // The last argument limits how many windows are kept, here the first two.
  const VoiceChoice kept = choose_voice(preloaded_, settings(), std::nullopt, entries, 2);
  ASSERT_EQ(kept.windows.size(), 2u);
  expect_window_at(kept.windows[0], 0.1f);
  expect_window_at(kept.windows[1], 0.3f);
  std::vector<std::string> bad_last = entries;
  // This entry lies beyond the limit of two, yet its path is still checked.
  bad_last.push_back("link.wav");
  EXPECT_THROW(choose_voice(preloaded_, settings(), std::nullopt, bad_last, 2), Error);
  std::vector<std::string> missing_last = entries;
  // a.wav lasts five seconds, so a start at 9 s must fail even though the window would not be
  // kept.
  missing_last.push_back("a.wav+9");
  EXPECT_THROW(choose_voice(preloaded_, settings(), std::nullopt, missing_last, 2), Error);
}

// Bytes this process has read through system calls so far, from /proc.
std::uint64_t bytes_read() {
  std::ifstream in("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  // Each line is a name with its colon and a number, which this reads as a pair. rchar also counts
  // reads served from the page cache, so a file that is already cached still shows up.
  while (in >> key >> value) {
    if (key == "rchar:") return value;
  }
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return 0;
}

TEST_F(TtsVoiceSource, EachDistinctFileIsReadOncePerList) {
  // sub/b.wav has the same length and rate as a.wav, so this size stands for both.
  const auto file_size = fs::file_size(voice_dir_ / "a.wav");
  struct Case {
    const char* what;
    std::vector<std::string> entries;
    std::size_t files;  // distinct files behind the entries
  };
  std::vector<std::string> copies(200, "a.wav");
  std::vector<std::string> offsets;
  // The offsets cycle through 0, 1, 2 and 3, so one file has to serve four different windows.
  for (int i = 0; i < 200; ++i) offsets.push_back("a.wav+" + std::to_string(i % 4));
  std::vector<std::string> two = copies;
  two.insert(two.end(), 100, "inner_link.wav");  // a link to the same file
  two.insert(two.end(), 100, "sub/b.wav+1");
  const Case cases[] = {
      {"one file 200 times", copies, 1},
      {"one file at four offsets", offsets, 1},
      {"two files and a link", two, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t before = bytes_read();
    const VoiceChoice kept = choose_voice(preloaded_, settings(), std::nullopt, c.entries, 2);
    // The difference also holds the small read of /proc/self/io itself, which the bound below has
    // room for: under two file sizes for one file, under three for two.
    const std::uint64_t read = bytes_read() - before;
    ASSERT_EQ(kept.windows.size(), 2u);
    // Each file once, and some bytes of the folder lookups; 200 reads would be 200 files.
    EXPECT_LT(read, (c.files + 1) * file_size) << read / file_size << " files' worth read";
  }
}

TEST_F(TtsVoiceSource, Refusals) {
  const std::string outside = (scratch_.path() / "outside.wav").string();
  // The entry is split at its first plus, so "a.wav+1+2" reports the delay '1+2'. An existing file
  // outside the folder is called unknown, while a missing one gives the system's message wherever
  // it would lie. The NUL case passes its length of 10, or the string would end at "a.wav".
  const std::vector<std::pair<std::string, std::string>> single = {
      {"a.wav+x", "unexpected format for delay in a.wav+x: 'x'"},
      {"a.wav+1+2", "unexpected format for delay in a.wav+1+2: '1+2'"},
      {"a.wav+", "unexpected format for delay in a.wav+: ''"},
      {"a.wav+ 1", "unexpected format for delay in a.wav+ 1: ' 1'"},
      {"a.wav+0x10", "unexpected format for delay in a.wav+0x10: '0x10'"},
      {"../outside.wav", "unknown voice file '../outside.wav'"},
      {"link.wav", "unknown voice file 'link.wav'"},
      {"../voices2/c.wav", "unknown voice file '../voices2/c.wav'"},
      {outside, "unknown voice file '" + outside + "'"},
      {"missing.wav", "No such file or directory (os error 2)"},
      {"../missing.wav", "No such file or directory (os error 2)"},
      {std::string("a.wav\0.txt", 10), "file name contained an unexpected NUL byte"},
  };
  for (const auto& [entry, message] : single) {
    // An entry that is accepted yields "<no error>", which matches none of the messages.
    EXPECT_EQ(error_of<Error>([&] { voice(entry); }), message) << entry;
  }
  // An empty list still counts as set, so together with a voice it is a conflict.
  EXPECT_EQ(error_of<Error>(
                [&] { choose_voice(preloaded_, settings(), "calm", std::vector<std::string>{}); }),
            "voice and voices should not be set at the same time");
  EXPECT_EQ(
      error_of<Error>([&] { choose_voice(preloaded_, settings(), std::nullopt, std::nullopt); }),
      "either voice or voices has to be set");
  // The first bad entry of a list fails the whole call.
  EXPECT_EQ(error_of<Error>([&] {
              voices({"a.wav", "link.wav", "missing.wav"});
            }),
            "unknown voice file 'link.wav'");
}

TEST_F(TtsVoiceSource, OutsideFileIsLoggedWithBothCanonicalPaths) {
  // The capture must exist before the call whose log it collects.
  log::CapturedLogs logs;
  EXPECT_THROW(voice("link.wav"), Error);
  const auto records = logs.with_message("unable to access voice file");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_EQ(records[0].target, "zorvi_server::tts");
  ASSERT_NE(records[0].field("path"), nullptr);
  EXPECT_NE(records[0].field("path")->find("outside.wav"), std::string::npos);
  ASSERT_NE(records[0].field("voice_dir"), nullptr);
  // The folder is made canonical here too, since the temporary directory may itself be reached
  // through a link.
  EXPECT_NE(records[0].field("voice_dir")->find(fs::canonical(voice_dir_).string()),
            std::string::npos);
}

// Offsets of any size fail as a window outside the file, never as a read out of bounds.
TEST_F(TtsVoiceSource, HugeOffsetsAreWindowErrors) {
  // 4.9 is the near miss: 4.9 + 0.5 = 5.4 s runs past the five seconds of a.wav. 1e400 overflows a
  // double and is read as infinity.
  for (const std::string entry : {"a.wav+1e300", "a.wav+inf", "a.wav+Infinity", "a.wav+1e400",
                                  "a.wav+4.9", "a.wav+9223372036854775807"}) {
    SCOPED_TRACE(entry);
    const std::string message = error_of<Error>([&] { voice(entry); });
    EXPECT_NE(message.find("audio file too short"), std::string::npos) << message;
  }
}

TEST_F(TtsVoiceSource, MissingFolderErrorNamesNoPath) {
  VoiceWindowSettings s = settings();
  s.voice_dir = scratch_.path() / "nowhere";
  const std::string message =
      error_of<Error>([&] { choose_voice(preloaded_, s, "a.wav", std::nullopt); });
  EXPECT_EQ(message, "No such file or directory (os error 2)");
  // A preloaded voice needs no folder at all.
  EXPECT_TRUE(choose_voice(preloaded_, s, "calm", std::nullopt).preloaded.has_value());
}

TEST(TtsVoiceEntry, OffsetForms) {
  // Since the first plus splits, the second one in "a++3" is the number's sign. Values too large
  // for a double become infinity and values too small become zero.
  const std::vector<std::pair<std::string, double>> cases = {
      {"a", 0.0},
      {"a+2", 2.0},
      {"a+-1.5", -1.5},
      {"a++3", 3.0},
      {"a+.5", 0.5},
      {"a+5.", 5.0},
      {"a+1e-3", 1e-3},
      {"a+2E1", 20.0},
      {"a+1e-400", 0.0},
      {"+3", 3.0},
      {"a+inf", std::numeric_limits<double>::infinity()},
      {"a+-Infinity", -std::numeric_limits<double>::infinity()},
      {"a+1e400", std::numeric_limits<double>::infinity()},
  };
  for (const auto& [entry, start] : cases) {
    EXPECT_EQ(parse_voice_entry(entry).start_s, start) << entry;
  }
  EXPECT_EQ(parse_voice_entry("+3").name, "");
  EXPECT_EQ(parse_voice_entry("x/y.wav+3").name, "x/y.wav");
  // NaN equals nothing, itself included, so it cannot stand in the table above.
  EXPECT_TRUE(std::isnan(parse_voice_entry("a+NaN").start_s));
  // These are refused for missing digits, a second point or sign, or characters left after the
  // number; the whole text has to be one number.
  for (const std::string bad : {"a+.", "a+e5", "a+1e", "a+nan(1)", "a+1.2.3", "a+--1", "a+1_0"}) {
    EXPECT_THROW(parse_voice_entry(bad), Error) << bad;
  }
}

}  // namespace
}  // namespace zorvi::server
