/*
 * Checks how posted texts become a flat list of words, each with its token ids and a flag, and how
 * that list prints. Expected ids come from the same tiny tokenizer that is passed to
 * posted_word_list, so the table fixes splitting, bos placement and flags rather than token
 * values.
 */
#include "server/tts/posted_words.h"

#include <gtest/gtest.h>

#include "tts_test_support.h"

namespace zorvi::server {
namespace {

constexpr std::uint32_t kBos = 777;

std::vector<std::uint32_t> ids(std::string_view word) {
  return testing::tiny_tokenizer().encode_ids(word);
}

std::vector<std::uint32_t> bos(std::string_view word) {
  std::vector<std::uint32_t> v = ids(word);
  v.insert(v.begin(), kBos);
  return v;
}

// No tokens and a true flag; this entry opens the list even when no text is posted.
const PostedWord kLeadIn{{}, true};

TEST(TtsPostedWords, Table) {
  ZORVI_TTS_SKIP_UNDER_ASAN();
  struct Case {
    std::vector<std::string> texts;
    std::vector<PostedWord> words;
  };
  // Positions count from 0. The first word of a text at an even position gets kBos in front, and
  // words from odd positions carry a true flag, so "mi" as the third text starts with kBos again.
  const std::vector<Case> cases = {
      {{"hello world"}, {kLeadIn, {bos("hello"), false}, {ids("world"), false}}},
      {{"ka lo", "mi ne"},
       {kLeadIn, {bos("ka"), false}, {ids("lo"), false}, {ids("mi"), true}, {ids("ne"), true}}},
      {{"ka", "lo", "mi"}, {kLeadIn, {bos("ka"), false}, {ids("lo"), true}, {bos("mi"), false}}},
      // A leading space: the empty first piece is kept as the bos word at an even position...
      {{" hello"}, {kLeadIn, {{kBos}, false}, {ids("hello"), false}}},
      // ...and dropped at an odd one; repeated spaces give nothing.
      {{"ka", " lo  mi "}, {kLeadIn, {bos("ka"), false}, {ids("lo"), true}, {ids("mi"), true}}},
      {{}, {kLeadIn}},
      {{""}, {kLeadIn, {{kBos}, false}}},
      // Only U+0020 splits.
      {{"ka\tlo"}, {kLeadIn, {bos("ka\tlo"), false}}},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& t : c.texts) name += "[" + t + "]";
    EXPECT_EQ(posted_word_list(testing::tiny_tokenizer(), c.texts, kBos), c.words) << name;
  }
}

TEST(TtsPostedWords, DebugForm) {
  EXPECT_EQ(posted_word_list_debug({kLeadIn, {{5, 17}, false}}), "[([], true), ([5, 17], false)]");
  EXPECT_EQ(posted_word_list_debug({}), "[]");
}

}  // namespace
}  // namespace zorvi::server
