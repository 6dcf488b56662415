/*
 * Checks the error type of the audio code: the code and text it keeps for a libopus result, and
 * what remains of it once it is caught as, or wrapped in, the general zorvi::Error.
 */
#include "audio/audio_error.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

namespace zorvi::audio {
namespace {

TEST(AudioError, OpusMessageNamesTheFunctionAndTheLibopusText) {
  struct Case {
    int code;
    int stored;
  };
  // Codes -7..-1 pass through; anything else (a null handle reports 0) is libopus's -8.
  const Case cases[] = {{-1, -1}, {-4, -4}, {-7, -7}, {0, -8}, {-8, -8}, {-100, -8}, {3, -8}};
  for (const Case& c : cases) {
    const AudioError e = AudioError::opus("opus_decode_float", c.code);
    EXPECT_EQ(e.kind(), AudioError::Kind::Opus);
    EXPECT_EQ(e.opus_code(), c.stored) << c.code;
    EXPECT_EQ(e.message(), std::string("opus_decode_float: ") + opus_strerror(c.stored)) << c.code;
  }
  // The loop builds its expected text with opus_strerror as well, so one message is also spelled
  // out in full.
  EXPECT_EQ(AudioError::opus("opus_decode_float", -4).message(),
            "opus_decode_float: corrupted stream");
}

TEST(AudioError, ConvertsUnchangedIntoTheGeneralError) {
  try {
    throw AudioError::ogg_version(1);
  } catch (const zorvi::Error& e) {
    EXPECT_EQ(e.full(), "unsupported ogg version 1");
    EXPECT_TRUE(e.causes().empty());
  }
  // As a cause, the Io error adds its bare text, with no kind in front.
  const zorvi::Error wrapped("voice load failed",
                             AudioError(AudioError::Kind::Io, "No such file or directory"));
  EXPECT_EQ(wrapped.causes(), std::vector<std::string>{"No such file or directory"});
}

}  // namespace
}  // namespace zorvi::audio
