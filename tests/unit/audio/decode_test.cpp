/*
 * Decodes WAV bytes built by hand and files made by sox and ffmpeg, and checks the rate, the
 * samples and the refusals. The hand-built WAVs allow an exact comparison of samples. The
 * DecodeFiles fixture writes one stereo source for its tests, and files converted from it are
 * judged by their length and by the 440 Hz tone of the left channel. Other tests hold the decoder
 * to its cap in seconds, to an accepted range of rates and to bounded memory while resampling, and
 * the last one feeds it randomly damaged files.
 */
#include "audio/decode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <random>

#include "audio/audio_error.h"
#include "audio/resample.h"
#include "tests/unit/audio/test_support.h"

namespace zorvi::audio {
namespace {

using Bytes = std::vector<std::uint8_t>;

// WAV fields are little-endian, so the low byte goes first: 0x1234 is written as 34 12.
void put_u16(Bytes& b, std::uint16_t v) {
  b.push_back(std::uint8_t(v));
  b.push_back(std::uint8_t(v >> 8));
}
// Low half first, which together with put_u16 puts all four bytes in little-endian order.
void put_u32(Bytes& b, std::uint32_t v) {
  put_u16(b, std::uint16_t(v));
  put_u16(b, std::uint16_t(v >> 16));
}

// A WAV file with the given fmt fields and raw sample bytes (format 1: integer PCM, 3: float).
Bytes wav_file(std::uint16_t format, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
               const Bytes& data) {
  Bytes b = {'R', 'I', 'F', 'F'};
  // The RIFF size leaves out its own tag and length field: 44 header bytes less 8 is 36, plus the
  // data.
  put_u32(b, std::uint32_t(36 + data.size()));
  b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  // Length of the six fmt fields that follow: 2 + 2 + 4 + 4 + 2 + 2 bytes.
  put_u32(b, 16);
  put_u16(b, format);
  put_u16(b, channels);
  put_u32(b, rate);
  // Bytes per second, then bytes per frame, both derived from the other fields: 16000 Hz stereo at
  // 16 bits gives 64000 and 4. A rate, channel count or bit depth of 0 simply carries through as
  // 0, so the refusal test can build such headers with this function.
  put_u32(b, rate * channels * bits / 8);
  put_u16(b, std::uint16_t(channels * bits / 8));
  put_u16(b, bits);
  b.insert(b.end(), {'d', 'a', 't', 'a'});
  put_u32(b, std::uint32_t(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// Writes the low `width` bytes of each value, lowest first. A width below sizeof(T) drops the top
// bytes, which is how 24-bit samples are made from 32-bit integers: -8388608 is FF800000 in hex
// and becomes 00 00 80.
template <class T>
Bytes le_bytes(std::initializer_list<T> values, std::size_t width = sizeof(T)) {
  Bytes b;
  for (T v : values) {
    std::uint64_t u;
    if constexpr (std::is_floating_point_v<T>) {
      // A float goes in by its bit pattern, not its value.
      std::uint32_t f;
      std::memcpy(&f, &v, 4);
      u = f;
    } else {
      // Negative values are sign-extended first, so their low bytes are the two's complement form
      // at any width up to 8.
      u = std::uint64_t(std::int64_t(v));
    }
    for (std::size_t i = 0; i < width; ++i) b.push_back(std::uint8_t(u >> (8 * i)));
  }
  return b;
}

TEST(DecodeAudioBytes, ConvertsEachSampleFormat) {
  struct Case {
    const char* name;
    Bytes file;
    std::uint32_t rate;
    std::vector<float> samples;
  };
  // Integer samples are divided by half their range, so the lowest value is exactly -1 and the
  // highest stays just below 1. Unsigned 8-bit is centred on 128 first: 255 gives (255 - 128) /
  // 128 = 127/128. Floats pass as they are, so 1.5 is not clamped. The divisors are powers of two
  // and the values fit a float, so the results can be compared exactly.
  const Case cases[] = {
      {"u8", wav_file(1, 1, 8000, 8, {0, 128, 255, 64}), 8000, {-1.0f, 0.0f, 127.0f / 128, -0.5f}},
      {"s16",
       wav_file(1, 1, 16000, 16, le_bytes<std::int16_t>({-32768, 0, 16384, 32767})),
       16000,
       {-1.0f, 0.0f, 0.5f, 32767.0f / 32768}},
      {"s24",
       wav_file(1, 1, 22050, 24, le_bytes<std::int32_t>({-8388608, 4194304, 1}, 3)),
       22050,
       {-1.0f, 0.5f, 1.0f / 8388608}},
      {"s32",
       wav_file(1, 1, 48000, 32, le_bytes<std::int32_t>({std::int32_t(-2147483648LL), 1 << 30})),
       48000,
       {-1.0f, 0.5f}},
      {"f32",
       wav_file(3, 1, 24000, 32, le_bytes<float>({0.25f, -0.75f, 1.5f})),
       24000,
       {0.25f, -0.75f, 1.5f}},
      {"stereo keeps the left channel",
       wav_file(1, 2, 16000, 16, le_bytes<std::int16_t>({100, -5, 200, -5, 300, -5})),
       16000,
       {100.0f / 32768, 200.0f / 32768, 300.0f / 32768}},
      {"cut inside the data keeps what lies before",
       [] {
         // Four samples take 8 bytes and 5 are left, two whole samples and an odd byte, while the
         // header still announces 8.
         Bytes f = wav_file(1, 1, 16000, 16, le_bytes<std::int16_t>({1000, 2000, 3000, 4000}));
         f.resize(f.size() - 3);  // half of the third sample and the fourth are gone
         return f;
       }(),
       16000,
       {1000.0f / 32768, 2000.0f / 32768}},
  };
  for (const Case& c : cases) {
    const DecodedAudio audio = decode_audio_bytes(c.file);
    EXPECT_EQ(audio.sample_rate, c.rate) << c.name;
    EXPECT_EQ(audio.samples, c.samples) << c.name;
  }
}

TEST(DecodeAudioBytes, RefusesWhatItCannotDecode) {
  // The seed is fixed, so the garbage is the same on every run.
  std::mt19937 rng(7);
  Bytes garbage(4096);
  for (auto& b : garbage) b = std::uint8_t(rng());
  const Bytes four = le_bytes<std::int16_t>({1, 2, 3, 4});
  struct Case {
    const char* name;
    Bytes body;
    AudioError::Kind kind;
    const char* message = nullptr;  // the whole message, where it is ours
  };
  // Bytes that cannot be opened as a container give Decoding, and that text is not compared. A WAV
  // that gets past this but has no track that can be decoded gives Message with a fixed text.
  const Case cases[] = {
      {"empty body", {}, AudioError::Kind::Decoding},
      {"garbage", garbage, AudioError::Kind::Decoding},
      {"text", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'},
       AudioError::Kind::Decoding},
      {"RIFF header alone", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'},
       AudioError::Kind::Decoding},
      // The WAV reader refuses a header without a rate; a rate of 0 never reaches the caller
      // from here (and resample refuses it where it could).
      {"WAV declaring 0 Hz", wav_file(1, 1, 0, 16, four), AudioError::Kind::Decoding},
      {"WAV without channels", wav_file(1, 0, 8000, 16, four), AudioError::Kind::Message,
       "unsupported codec"},
      {"WAV of an unknown format tag", wav_file(0x7777, 1, 8000, 16, four),
       AudioError::Kind::Message, "no supported audio tracks"},
      {"WAV of GSM, a codec outside the list", wav_file(0x31, 1, 8000, 0, Bytes(260)),
       AudioError::Kind::Message, "unsupported codec"},
  };
  for (const Case& c : cases) {
    try {
      decode_audio_bytes(c.body);
      ADD_FAILURE() << c.name << " decoded";
    } catch (const AudioError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.message();
      // Each refusal must say something, even where its wording is not compared.
      EXPECT_FALSE(e.message().empty());
      if (c.message) {
        EXPECT_EQ(e.message(), c.message) << c.name;
      }
    }
  }
}

// Puts `in` and `out` in place of every {in} and {out}; a command without one of them is left as
// it is there. The search starts from the front again after each replacement, so a value must not
// contain its own key.
std::string fill(std::string command, const std::string& in, const std::string& out) {
  for (auto [key, value] : {std::pair{"{in}", in}, std::pair{"{out}", out}}) {
    for (auto at = command.find(key); at != std::string::npos; at = command.find(key)) {
      command.replace(at, std::strlen(key), value);
    }
  }
  return command;
}

// Files made by ffmpeg and sox from one stereo source: 2 s of 440 Hz on the left, 880 Hz on the
// right, at 44.1 kHz. Lossy codecs may add or drop a few frames' worth of samples.
class DecodeFiles : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so all its tests share one source file. The
  // folder comes first because path() dereferences dir_.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<test::ScratchDir>();
    const auto src = path("source.wav");
    test::make_fixture("sox -n -r 44100 -c 2 -b 16 " + test::quoted(src) +
                       " synth 2 sine 440 sine 880 vol 0.5");
  }
  // dir_ is static and would otherwise live until the process exits.
  static void TearDownTestSuite() { dir_.reset(); }

  static std::filesystem::path path(const std::string& name) { return *dir_ / name; }

  // Runs `command` with {in} the source and {out} the file `name`.
  static std::filesystem::path make(const std::string& name, const std::string& command) {
    const auto out = path(name);
    test::make_fixture(fill(command, test::quoted(path("source.wav")), test::quoted(out)));
    return out;
  }

  static std::unique_ptr<test::ScratchDir> dir_;
};

std::unique_ptr<test::ScratchDir> DecodeFiles::dir_;

TEST_F(DecodeFiles, ContainersAndCodecs) {
  struct Case {
    const char* name;
    const char* tool;
    const char* arguments;
    std::uint32_t rate;
    std::size_t slack;  // samples the codec may add or drop
  };
  const char* sox = "sox {in} ";
  const char* ffmpeg = "ffmpeg -v error -y -i {in} ";
  // The slack is 0 where the length must come back exactly. For the lossy codecs it covers padding
  // in whole frames: 2304 is two MP3 or MP2 frames of 1152 samples, 2048 is two AAC frames of
  // 1024.
  const Case cases[] = {
      {"u8.wav", sox, "-b 8 -e unsigned-integer {out}", 44100, 0},
      {"s16-mono.wav", sox, "-b 16 {out} remix 1", 44100, 0},
      {"s24.wav", sox, "-b 24 {out}", 44100, 0},
      {"f32.wav", sox, "-e floating-point -b 32 {out}", 44100, 0},
      {"stereo.wav", sox, "-b 16 {out}", 44100, 0},
      {"s16-16k.wav", sox, "-b 16 -r 16000 {out}", 16000, 0},
      {"tone.flac", sox, "{out}", 44100, 0},
      {"tone.aiff", sox, "{out}", 44100, 0},
      {"tone.ogg", ffmpeg, "-c:a libvorbis {out}", 44100, 2048},
      {"tone.webm", ffmpeg, "-c:a libvorbis {out}", 44100, 2048},
      {"tone.mka", ffmpeg, "-c:a flac {out}", 44100, 0},
      {"tone.mp3", ffmpeg, "-c:a libmp3lame -b:a 128k {out}", 44100, 2304},
      {"tone.mp2", ffmpeg, "-c:a mp2 -f mp2 {out}", 44100, 2304},
      {"tone.m4a", ffmpeg, "-c:a aac -b:a 128k {out}", 44100, 2048},
      {"tone.aac", ffmpeg, "-c:a aac -b:a 128k -f adts {out}", 44100, 2048},
      {"alac.caf", ffmpeg, "-c:a alac {out}", 44100, 4096},
      {"adpcm.wav", ffmpeg, "-c:a adpcm_ima_wav {out}", 44100, 2048},
  };
  for (const Case& c : cases) {
    const auto file = make(c.name, std::string(c.tool) + c.arguments);
    DecodedAudio audio;
    try {
      audio = decode_audio_bytes(test::read_bytes(file));
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
      // There is nothing to measure for this file, but the remaining ones are still tried.
      continue;
    }
    EXPECT_EQ(audio.sample_rate, c.rate) << c.name;
    // Every file lasts 2 s, so at 44.1 kHz 88200 samples are expected. A slack of 2304 allows
    // 85896 to 90504, a slack of 0 only 88200 itself.
    const std::size_t expected = std::size_t(2) * c.rate;
    EXPECT_LE(audio.samples.size(), expected + c.slack) << c.name;
    EXPECT_GE(audio.samples.size() + c.slack, expected) << c.name;
    // The left channel's tone, not a mix with the right one.
    EXPECT_NEAR(test::tone_frequency(audio.samples, c.rate, c.rate / 4, c.rate * 7 / 4), 440.0, 1.0)
        << c.name;
  }
}

TEST_F(DecodeFiles, TakesTheAudioTrackNotAPictureOrVideo) {
  const auto picture = path("cover.png");
  test::make_fixture("ffmpeg -v error -y -f lavfi -i color=c=red:s=16x16 -frames:v 1 " +
                     test::quoted(picture));
  struct Case {
    const char* file;
    std::string command;
  };
  const Case cases[] = {
      {"art.mp3",
       "ffmpeg -v error -y -i " + test::quoted(picture) +
           " -i {in} -map 0 -map 1 -c:v png -c:a libmp3lame -disposition:v:0 attached_pic {out}"},
      // A video track ahead of the audio, as phones record it.
      {"video-first.mp4",
       "ffmpeg -v error -y -f lavfi -i color=c=red:s=32x32:d=2 -i {in} "
       "-map 0 -map 1 -c:v mpeg4 -c:a aac {out}"},
  };
  for (const Case& c : cases) {
    const auto out = make(c.file, c.command);
    const auto probe = test::run_command(
        "ffprobe -v error -show_entries stream=index,codec_type -of csv=p=0 " + test::quoted(out));
    // Checks the fixture before the decoder: if ffmpeg had left the video stream out, the test
    // would pass without showing anything.
    ASSERT_NE(probe.output.find("video"), std::string::npos) << c.file << ": " << probe.output;
    // rfind with position 0 matches only at the very start of the output, so the video has to be
    // stream 0, ahead of the audio.
    if (std::string(c.file) == "video-first.mp4") {
      EXPECT_EQ(probe.output.rfind("0,video", 0), 0u) << probe.output;
    }
    const DecodedAudio audio = decode_audio_bytes(test::read_bytes(out));
    EXPECT_EQ(audio.sample_rate, 44100u) << c.file;
    EXPECT_NEAR(double(audio.samples.size()), 88200.0, 2304.0) << c.file;
    // Measured from 0.25 s to 1.75 s (11025 and 77175 at 44.1 kHz), away from the ends where a
    // codec may pad.
    EXPECT_NEAR(test::tone_frequency(audio.samples, 44100, 11025, 77175), 440.0, 1.0) << c.file;
  }
}

TEST_F(DecodeFiles, RefusesContainersTracksAndCodecsOutsideTheList) {
  struct Case {
    const char* file;
    const char* command;
    AudioError::Kind kind;
    const char* message;
  };
  // Each case fails for a different reason: the first file holds no audio track, the second has
  // one in a codec that is not accepted, and the third is in a container that is not accepted,
  // hence Decoding instead of Message.
  const Case cases[] = {
      {"video-only.mkv",
       "ffmpeg -v error -y -f lavfi -i color=c=blue:s=16x16 -frames:v 3 -c:v ffv1 {out}",
       AudioError::Kind::Message, "no supported audio tracks"},
      {"opus.ogg", "ffmpeg -v error -y -i {in} -c:a libopus {out}", AudioError::Kind::Message,
       "unsupported codec"},
      {"sun.au", "sox {in} {out}", AudioError::Kind::Decoding, "unsupported audio container: au"},
  };
  for (const Case& c : cases) {
    const auto out = make(c.file, c.command);
    try {
      decode_audio_bytes(test::read_bytes(out));
      ADD_FAILURE() << c.file << " decoded";
    } catch (const AudioError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.file;
      EXPECT_EQ(e.message(), c.message) << c.file;
    }
  }
}

TEST_F(DecodeFiles, RefusesADecompressionBomb) {
  // 31 minutes of silence in large FLAC frames: a body of kilobytes, 15 million samples.
  const auto bomb = make("bomb.flac",
                         "ffmpeg -v error -y -f lavfi -i anullsrc=r=8000:cl=mono -t 1860 "
                         "-c:a flac -frame_size 65535 {out}");
  const Bytes body = test::read_bytes(bomb);
  // With a body this small, only a limit on the decoded length can catch the file.
  EXPECT_LT(body.size(), 100000u);
  // An accepted rate range leaves the cap counted as before.
  for (const std::optional<RateRange> rates : {std::optional<RateRange>(), {{1000, 384000}}}) {
    try {
      // 1860 s exceed the default cap of 1800 s by a minute. The rate of 8000 Hz lies inside the
      // range given in the second pass, so the range cannot be what refuses the file.
      decode_audio_bytes(body, kDefaultMaxDecodedSeconds, rates);
      ADD_FAILURE() << "31 minutes decoded";
    } catch (const AudioError& e) {
      EXPECT_EQ(e.kind(), AudioError::Kind::Message);
      EXPECT_EQ(e.message(), "decoded audio is longer than the limit of 1800 seconds");
    }
  }
}

// Resident memory of this process, from /proc: "VmRSS" now, "VmHWM" its peak.
std::size_t proc_status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // A line reads like "VmRSS:    1234 kB". The colon is part of the match so that a longer name
    // with the same beginning is not taken, and stoul skips the blanks and stops before the unit.
    if (line.rfind(std::string(field) + ":", 0) == 0)
      return std::stoul(line.substr(line.find(':') + 1));
  }
  // ADD_FAILURE does not end the test, so the caller still needs a number to go on with.
  ADD_FAILURE() << "no " << field << " in /proc/self/status";
  return 0;
}

TEST_F(DecodeFiles, AtRateEqualsDecodingThenResampling) {
  struct Case {
    const char* file;
    const char* command;
  };
  // Source rates below, at and above the 24000 Hz target, so resampling in both directions and the
  // case that needs none are all compared.
  const Case cases[] = {
      {"r44.wav", "sox {in} -b 16 {out}"},
      {"r8.flac", "sox {in} -r 8000 {out}"},
      {"r24.wav", "sox {in} -r 24000 {out}"},
      {"r192.flac", "sox {in} -r 192000 {out}"},
      {"r48.ogg", "ffmpeg -v error -y -i {in} -ar 48000 -c:a libvorbis {out}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes body = test::read_bytes(make(c.file, c.command));
    const DecodedAudio whole = decode_audio_bytes(body);
    const std::vector<float> expected = whole.sample_rate == 24000
                                            ? whole.samples
                                            : resample(whole.samples, whole.sample_rate, 24000);
    // The comparison is exact, so working piece by piece may not change a single sample, not even
    // where two pieces meet.
    EXPECT_EQ(decode_audio_bytes_at_rate(body, 24000), expected);
  }
  // The refusals are those of decoding, and of resampling for the rates it cannot serve.
  const Bytes tone = test::read_bytes(path("r8.flac"));
  // The 2 s file at 8000 Hz, left by the loop above, is refused for three reasons in turn: a cap
  // of 0.5 s, a range that starts above its rate, and a target 300 times its rate.
  EXPECT_THROW(decode_audio_bytes_at_rate(tone, 24000, 0.5), AudioError);
  EXPECT_THROW(decode_audio_bytes_at_rate(tone, 24000, kDefaultMaxDecodedSeconds, {{16000, 48000}}),
               AudioError);
  EXPECT_THROW(decode_audio_bytes_at_rate(tone, 8000 * 300), AudioError);
}

TEST_F(DecodeFiles, AtRateHoldsTheResultAndOnePieceNotTheDecodedStream) {
  // Almost 30 minutes of silence at 192 kHz: a body of kilobytes, 343 million samples (1.3 GB
  // as f32) when decoded whole; 41 million (165 MB) at 24 kHz.
  const auto body_path = make("long192k.flac",
                              "ffmpeg -v error -y -f lavfi -i anullsrc=r=192000:cl=mono -t 1790 "
                              "-c:a flac -frame_size 65535 {out}");
  const Bytes body = test::read_bytes(body_path);
  EXPECT_LT(body.size(), 1000000u);
  // Earlier tests of this process may have set the peak higher: start it again from here.
  std::ofstream("/proc/self/clear_refs") << "5";
  // Taken after the body is read and the peak is reset, so the rise measured below leaves out the
  // memory the process already held.
  const std::size_t before_kb = proc_status_kb("VmRSS");
  const std::vector<float> samples = decode_audio_bytes_at_rate(body, 24000);
  // The resampler turns every `in` samples into `out`, and a last partial chunk yields a full one.
  // Adding in - 1 before the division rounds up: with in = 8, 9 samples count as (9 + 7) / 8 = 2
  // chunks.
  EXPECT_EQ(samples.size(),
            resample_chunks(192000, 24000).out *
                ((std::size_t(1790) * 192000 + resample_chunks(192000, 24000).in - 1) /
                 resample_chunks(192000, 24000).in));
  const std::size_t result_kb = samples.size() * sizeof(float) / 1024;
  // These are unsigned numbers, so the smaller of the two is subtracted: a peak below the starting
  // size gives a rise of 0 and does not wrap around.
  const std::size_t rise_kb =
      proc_status_kb("VmHWM") - std::min(before_kb, proc_status_kb("VmHWM"));
  // The result and a margin of 64 MB for the decoder, the resampler and one frame.
  EXPECT_LT(rise_kb, result_kb + 64 * 1024) << "peak rose by " << rise_kb / 1024 << " MB";
}

TEST_F(DecodeFiles, RefusesARateOutsideTheAcceptedRangeBeforeDecoding) {
  struct Case {
    const char* file;
    const char* command;
    RateRange rates;
    const char* refusal;  // nullptr: decoded at the file's rate
    std::uint32_t rate = 0;
  };
  const RateRange posted{1000, 384000};
  // Both ends belong to the range: 1000 and 384000 Hz decode, while 500 and 400000 Hz are refused
  // with the range named in the message.
  const Case cases[] = {
      {"400k.flac", "sox -n -r 400000 -b 16 {out} synth 0.1 sine 440", posted,
       "unsupported sample rate 400000 Hz (accepted: 1000 to 384000)"},
      {"500.wav", "sox -n -r 500 -b 8 {out} synth 0.1 sine 100", posted,
       "unsupported sample rate 500 Hz (accepted: 1000 to 384000)"},
      // ADTS leaves the rate to the frames' own headers.
      {"8k.aac",
       "ffmpeg -v error -y -f lavfi -i sine=f=440:r=8000 -t 0.5 -c:a aac -f adts {out}",
       {16000, 48000},
       "unsupported sample rate 8000 Hz (accepted: 16000 to 48000)"},
      {"384k.wav", "sox -n -r 384000 -b 16 {out} synth 0.1 sine 440", posted, nullptr, 384000},
      {"1000.wav", "sox -n -r 1000 -b 16 {out} synth 0.1 sine 100", posted, nullptr, 1000},
  };
  for (const Case& c : cases) {
    const Bytes body = test::read_bytes(make(c.file, c.command));
    if (!c.refusal) {
      EXPECT_EQ(decode_audio_bytes(body, kDefaultMaxDecodedSeconds, c.rates).sample_rate, c.rate)
          << c.file;
      continue;
    }
    // A cap far below the file's length: decoding any samples first would report the cap.
    try {
      // At 8000 Hz a cap of 0.001 s is 8 samples, against the half second the AAC file lasts.
      decode_audio_bytes(body, 0.001, c.rates);
      ADD_FAILURE() << c.file << " decoded";
    } catch (const AudioError& e) {
      EXPECT_EQ(e.kind(), AudioError::Kind::Message) << c.file;
      EXPECT_EQ(e.message(), c.refusal) << c.file;
    }
    // Without a range the same file decodes, as every other caller expects.
    EXPECT_FALSE(decode_audio_bytes(body).samples.empty()) << c.file;
  }
}

TEST_F(DecodeFiles, CapIsAnArgument) {
  const Bytes body = test::read_bytes(make("cap.flac", "sox {in} {out}"));
  // The source lasts 2 s. A cap of 1.5 s refuses the file as a whole and does not shorten it,
  // while 2.5 s leaves all 2 * 44100 samples.
  EXPECT_THROW(decode_audio_bytes(body, 1.5), AudioError);
  EXPECT_EQ(decode_audio_bytes(body, 2.5).samples.size(), 88200u);
}

}  // namespace
}  // namespace zorvi::audio

namespace zorvi::audio {
namespace {

// Damaged files end in samples or an AudioError, never in a crash or another exception.
TEST_F(DecodeFiles, DamagedFilesFailCleanly) {
  std::mt19937 rng(2024);
  for (const char* name : {"small.flac", "small.ogg", "small.mp3", "small.m4a", "small.wav"}) {
    const std::string ext = std::filesystem::path(name).extension().string();
    // Ogg and M4A get their codec by name; for the other three ffmpeg picks its default for the
    // extension.
    const std::string codec = ext == ".ogg" ? "-c:a libvorbis" : ext == ".m4a" ? "-c:a aac" : "";
    const Bytes good =
        test::read_bytes(make(name, "ffmpeg -v error -y -i {in} -t 0.3 " + codec + " {out}"));
    ASSERT_GT(good.size(), 100u);
    for (int round = 0; round < 60; ++round) {
      Bytes bad = good;
      const int flips = 1 + int(rng() % 16);
      // Positions and values are both random, so a write may hit the same byte twice or leave it
      // as it was.
      for (int i = 0; i < flips; ++i) bad[rng() % bad.size()] = std::uint8_t(rng());
      // Every fourth round, starting with the first, also cuts the file to a random shorter
      // length, which can be 0.
      if (round % 4 == 0) bad.resize(rng() % bad.size());
      try {
        // The result is ignored, because damaged data may still decode to something.
        decode_audio_bytes(bad);
      } catch (const AudioError&) {
      } catch (const std::exception& e) {
        ADD_FAILURE() << name << " round " << round << ": " << e.what();
      }
    }
  }
}

}  // namespace
}  // namespace zorvi::audio
