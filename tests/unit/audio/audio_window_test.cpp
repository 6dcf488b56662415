/*
 * Loads windows, given as a start and a duration in seconds, from audio files and compares them
 * with what is known of the source. write_tone writes a WAV and returns the floats its samples
 * must decode to, so a window at the file's own rate is compared exactly. Where the rate changes
 * or sox made the file, length and tone frequency are checked instead. The last test goes through
 * the failures with their kind and text.
 */
#include "audio/audio_window.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <limits>

#include "audio/audio_error.h"
#include "audio/wav.h"
#include "tests/unit/audio/test_support.h"

namespace zorvi::audio {
namespace {

// A 16-bit WAV of a ramp-modulated tone, and the exact floats its samples decode to.
struct WavFixture {
  std::filesystem::path path;
  std::vector<float> samples;
};

WavFixture write_tone(const test::ScratchDir& dir, const std::string& name, std::uint32_t rate,
                      double seconds) {
  auto tone = test::sine(440, rate, std::size_t(rate * seconds));
  // The ramp makes every stretch of the tone different. Without it the window at 0.5 s would equal
  // the one at 0, since 12000 samples hold exactly 220 periods of 440 Hz.
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] *= float(i) / float(tone.size());
  std::vector<std::uint8_t> bytes;
  write_wav(bytes, tone, rate);
  WavFixture f{dir / name, {}};
  test::write_bytes(f.path, bytes);
  // The file holds 16-bit values, so the expected floats are quantised too; the unrounded tone
  // would not compare equal.
  for (float s : tone) f.samples.push_back(float(pcm_f32_to_i16(s)) / 32768.0f);
  return f;
}

TEST(LoadAudioWindow, CutsTheWindowWithoutResamplingAtTheSameRate) {
  test::ScratchDir dir;
  const WavFixture f = write_tone(dir, "voice.wav", 24000, 2.0);
  struct Case {
    double start, duration;
    std::size_t first, count;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Seconds times 24000 give first and count: 0.5 s is sample 12000, 1.5 s is 36000 samples. A
  // negative start counts as 0 and leaves the duration whole, NaN counts as 0, and a start exactly
  // at the end is fine for an empty window.
  const Case cases[] = {
      {0.0, 1.5, 0, 36000}, {0.5, 1.5, 12000, 36000}, {0.0, 2.0, 0, 48000},
      {2.0, 0.0, 48000, 0}, {-1.0, 1.0, 0, 24000},    {nan, nan, 0, 0},
  };
  for (const Case& c : cases) {
    const std::vector<float> t = load_audio_window(24000, c.start, c.duration, f.path);
    EXPECT_EQ(t.size(), c.count) << c.start;
    const std::vector<float> expected(f.samples.begin() + std::ptrdiff_t(c.first),
                                      f.samples.begin() + std::ptrdiff_t(c.first + c.count));
    EXPECT_EQ(t, expected) << c.start << " + " << c.duration;
  }
}

TEST(LoadAudioWindow, ResamplesFirstAndCountsAtTheRequestedRate) {
  test::ScratchDir dir;
  const WavFixture f = write_tone(dir, "voice48k.wav", 48000, 2.0);
  const std::vector<float> t = load_audio_window(24000, 0.25, 1.5, f.path);
  // 1.5 s at 24 kHz, half the samples the same window spans in the 48 kHz file.
  EXPECT_EQ(t.size(), 36000u);
  EXPECT_NEAR(test::tone_frequency(t, 24000, 0, 36000), 440.0, 1.0);
}

TEST(LoadAudioWindow, TakesTheLeftChannelOfAStereoFile) {
  test::ScratchDir dir;
  const auto path = dir / "stereo.wav";
  test::make_fixture("sox -n -r 24000 -c 2 -b 16 " + test::quoted(path) +
                     " synth 1 sine 440 sine 1200 vol 0.5");
  const std::vector<float> t = load_audio_window(24000, 0, 1, path);
  EXPECT_EQ(t.size(), 24000u);
  EXPECT_NEAR(test::tone_frequency(t, 24000, 0, 24000), 440.0, 1.0);
}

TEST(LoadAudioWindow, FailsWithAClearError) {
  test::ScratchDir dir;
  const WavFixture f = write_tone(dir, "short.wav", 24000, 1.0);
  test::write_bytes(dir / "junk.wav", {'n', 'o', 't', ' ', 'a', 'u', 'd', 'i', 'o'});
  // Opening a FIFO for reading normally blocks until a writer comes, so a loader that did so
  // before looking at the file type would hang here.
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::filesystem::path path;
    double start, duration;
    AudioError::Kind kind;
    const char* message;  // the whole message, or a part of it
    bool whole;
  };
  const Case cases[] = {
      {"missing file", dir / "absent.wav", 0, 1, AudioError::Kind::Io, "No such file or directory",
       true},
      {"a folder", dir.path(), 0, 1, AudioError::Kind::Io, "Is a directory", true},
      {"a device", "/dev/zero", 0, 1, AudioError::Kind::Io, "not a regular file", true},
      {"a FIFO nobody writes to", dir / "pipe", 0, 1, AudioError::Kind::Io, "not a regular file",
       true},
      {"not audio", dir / "junk.wav", 0, 1, AudioError::Kind::Decoding, "audio container", false},
      {"too short", f.path, 0, 1.5, AudioError::Kind::Message,
       "audio file too short: the window needs samples 0 to 36000 but the file has 24000", false},
      {"offset beyond the end", f.path, 2, 0.1, AudioError::Kind::Message, "needs samples 48000",
       false},
  };
  for (const Case& c : cases) {
    try {
      load_audio_window(24000, c.start, c.duration, c.path);
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const AudioError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.message();
      if (c.whole) {
        EXPECT_EQ(e.message(), c.message) << c.name;
      } else {
        EXPECT_NE(e.message().find(c.message), std::string::npos) << c.name << ": " << e.message();
      }
    }
  }
}

}  // namespace
}  // namespace zorvi::audio
