/*
 * Checks how preprocess_text turns raw text into entries of words and pauses, and how
 * find_break_tag locates a pause tag. A TextPreprocessState passes from call to call and remembers
 * whether the prefix token has been given out, so tests make a new one whenever they need the
 * start of a stream. Expected ids come from the same tiny tokenizer. The last tests use inputs of
 * a mebibyte or more to show that scanning copes with long text.
 */
#include "server/tts_preprocess.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tts_test_support.h"

namespace zorvi::server {
namespace {

constexpr std::uint32_t kPrefix = 1234;
constexpr std::uint32_t kPad = 5;  // the tiny tokenizer's pad id

// The last field is prefix_done, so each new state still owes the prefix to its first word.
TextPreprocessState new_state(bool with_pad = true) {
  return TextPreprocessState{testing::tiny_tokenizer(with_pad), kPrefix, false};
}

std::vector<std::uint32_t> ids(std::string_view word) {
  return testing::tiny_tokenizer().encode_ids(word);
}

std::vector<std::uint32_t> with_prefix(std::string_view word) {
  std::vector<std::uint32_t> v = ids(word);
  v.insert(v.begin(), kPrefix);
  return v;
}

TEST(TtsPreprocess, OnlyTheStreamsFirstWordCarriesThePrefix) {
  ZORVI_TTS_SKIP_UNDER_ASAN();
  TextPreprocessState state = new_state();
  const auto first = preprocess_text(state, "hello world");
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], (TextEntry{"hello", with_prefix("hello")}));
  EXPECT_EQ(first[1], (TextEntry{"world", ids("world")}));
  // The flag lives in the state and not in the call, which is why the "hello" of the second call
  // below has no prefix.
  EXPECT_TRUE(state.prefix_done);
  const auto second = preprocess_text(state, "hello");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0], (TextEntry{"hello", ids("hello")}));
}

TEST(TtsPreprocess, BreakBetweenWords) {
  ZORVI_TTS_SKIP_UNDER_ASAN();
  TextPreprocessState state = new_state();
  const auto entries = preprocess_text(state, "hi <break time=\"1.5s\"/> there");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], (TextEntry{"hi", with_prefix("hi")}));
  // The pause is rewritten with two decimals and becomes pad tokens at 12.5 a second, rounded
  // down: 1.5 * 12.5 = 18.75 gives 18.
  EXPECT_EQ(entries[1],
            (TextEntry{"<break time=\"1.50s\">", std::vector<std::uint32_t>(18, kPad)}));
  EXPECT_EQ(entries[2], (TextEntry{"there", ids("there")}));
}

// Each text holds one tag on its own; the expected pause entry, or none.
struct BreakCase {
  std::string text;
  std::string entry_text;  // empty: no entry at all
  // Seconds times 12.5, rounded down, but at least 1 for a pause above zero and at most 125. So
  // 0.01 s gives 1, 0.5 s gives 6, and 20 s gives the same 125 as 10 s, although its text still
  // says 20.00s.
  std::size_t pad_count;
};

TEST(TtsPreprocess, BreakLengthsAndTagsThatVanish) {
  ZORVI_TTS_SKIP_UNDER_ASAN();
  const std::vector<BreakCase> cases = {
      {"<break time=\"0.01s\"/>", "<break time=\"0.01s\">", 1},
      {"<break time=\"1s\"/>", "<break time=\"1.00s\">", 12},
      {"<break time=\"20s\"/>", "<break time=\"20.00s\">", 125},
      {"<break time=\"10s\"/>", "<break time=\"10.00s\">", 125},
      {"<break time=\"0.08s\"/>", "<break time=\"0.08s\">", 1},
      {"<break time=\".5s\"/>", "<break time=\"0.50s\">", 6},
      {"<break time=\"2.s\"/>", "<break time=\"2.00s\">", 25},
      {"<break\t\n time=\"1s\"   />", "<break time=\"1.00s\">", 12},
      // Unicode white space (U+3000) counts as a gap.
      {"<break\xE3\x80\x80time=\"1s\"/>", "<break time=\"1.00s\">", 12},
      {"<break time=\"" + std::string(400, '9') + "s\"/>", "<break time=\"infs\">", 125},
      {"<break time=\"0s\"/>", "", 0},
      // Below the smallest double: zero, so no pause.
      {"<break time=\"0." + std::string(400, '0') + "1s\"/>", "", 0},
      {"<break time=\"0.0s\"/>", "", 0},
      {"<break time=\"1.2.3s\"/>", "", 0},
      {"<break time=\".s\"/>", "", 0},
  };
  for (const auto& c : cases) {
    TextPreprocessState state = new_state();
    const auto entries = preprocess_text(state, c.text);
    // A tag with a zero or malformed number, such as 1.2.3s, is still taken out of the text; it
    // leaves neither a pause nor a word.
    if (c.entry_text.empty()) {
      EXPECT_TRUE(entries.empty()) << c.text;
    } else {
      ASSERT_EQ(entries.size(), 1u) << c.text;
      EXPECT_EQ(entries[0].text, c.entry_text) << c.text;
      EXPECT_EQ(entries[0].tokens, std::vector<std::uint32_t>(c.pad_count, kPad)) << c.text;
    }
    // A pause does not use up the prefix, whether or not it produced an entry.
    EXPECT_FALSE(state.prefix_done) << c.text;
  }
}

TEST(TtsPreprocess, TextSplittingAndNormalisation) {
  ZORVI_TTS_SKIP_UNDER_ASAN();
  // A curly apostrophe becomes a plain one, brackets vanish, a colon separates words, and an en
  // dash vanishes and joins its neighbours. The literal with the dash is in two pieces because the
  // digits of 12 would otherwise be read as part of the \x93 escape.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      // Without the slash the tag is text: split at its blank.
      {"<break time=\"1s\">", {"<break", "time=\"1s\">"}},
      {"<break time=\"1s\"/", {"<break", "time=\"1s\"/"}},
      {"<break time=\"1\"/>", {"<break", "time=\"1\"/>"}},
      {"<breaktime=\"1s\"/>", {"<breaktime=\"1s\"/>"}},
      {"don\xE2\x80\x99t", {"don't"}},
      {"(word): other", {"word", "other"}},
      {"a:b", {"a", "b"}},
      {"10\xE2\x80\x93"
       "12",
       {"1012"}},
      {"  lots \t of\n\xC2\xA0space\xE2\x80\x83 ", {"lots", "of", "space"}},
      {"<<break time=\"1s\"/>x", {"<", "x"}},
      {"<break <break time=\"1s\"/>", {"<break"}},
  };
  for (const auto& [text, words] : cases) {
    TextPreprocessState state = new_state();
    const auto entries = preprocess_text(state, text);
    std::vector<std::string> got;
    for (const auto& e : entries) {
      // Pauses are left out of the comparison. The complete tags in this table all say 1s, so one
      // normalised text is enough to recognise them; tags that stayed text are split at the blank
      // and do not match it.
      if (!e.text.starts_with("<break time=\"1.00s\">")) got.push_back(e.text);
    }
    EXPECT_EQ(got, words) << text;
  }
}

TEST(TtsPreprocess, LeadingBreakLeavesThePrefixForTheFirstWord) {
  ZORVI_TTS_SKIP_UNDER_ASAN();
  TextPreprocessState state = new_state();
  const auto entries = preprocess_text(state, "<break time=\"1s\"/>hello");
  ASSERT_EQ(entries.size(), 2u);
  // The pause holds nothing but pads; the prefix waits for "hello".
  EXPECT_EQ(entries[0].tokens, std::vector<std::uint32_t>(12, kPad));
  EXPECT_EQ(entries[1], (TextEntry{"hello", with_prefix("hello")}));
}

TEST(TtsPreprocess, SpacesOnlyGiveNothingAndKeepThePrefixPending) {
  ZORVI_TTS_SKIP_UNDER_ASAN();
  TextPreprocessState state = new_state();
  // Neither call yields a word, so the prefix is still owed afterwards.
  EXPECT_TRUE(preprocess_text(state, " \t\n ").empty());
  EXPECT_TRUE(preprocess_text(state, "").empty());
  EXPECT_FALSE(state.prefix_done);
}

TEST(TtsPreprocess, TokenizerWithoutPadUsesPadThree) {
  ZORVI_TTS_SKIP_UNDER_ASAN();
  TextPreprocessState state = new_state(/*with_pad=*/false);
  // A negative pad id means the tokenizer has none; the pause then falls back to kDefaultPadToken,
  // with 0.5 * 12.5 = 6.25 giving 6 of them.
  ASSERT_LT(state.text_tokenizer.pad_id(), 0);
  const auto entries = preprocess_text(state, "<break time=\"0.5s\"/>");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].tokens, std::vector<std::uint32_t>(6, kDefaultPadToken));
}

// A mebibyte of text made of near-tags: a backtracking matcher would take quadratic time here.
TEST(TtsPreprocess, MebibyteOfNearTags) {
  ZORVI_TTS_SKIP_UNDER_ASAN();
  std::string text;
  // The opening and 100 digits, but no closing part, so each copy looks like a tag until the next
  // one begins.
  const std::string near = "<break time=\"" + std::string(100, '1');
  while (text.size() < (1u << 20)) text += near;
  // Completes the last copy only. Its 100-digit number is far above ten seconds, so the pause
  // counted below has the maximum of 125 pads.
  text += "s\"/>";
  TextPreprocessState state = new_state();
  std::size_t pauses = 0;
  std::size_t words = 0;
  for (const auto& e : preprocess_text(state, text)) {
    (e.text.starts_with("<break time=") && e.tokens == std::vector<std::uint32_t>(125, kPad))
        ? ++pauses
        : ++words;
  }
  // Only the last near-tag is completed; every earlier one is glued to its neighbours.
  EXPECT_EQ(pauses, 1u);
  EXPECT_GT(words, 0u);
}

// A mebibyte of words and complete tags: every tag is found, in order, and only the first word
// carries the prefix.
TEST(TtsPreprocess, MebibyteOfWordsAndTags) {
  ZORVI_TTS_SKIP_UNDER_ASAN();
  const std::string unit = "ka <break time=\"1s\"/> ";
  std::string text;
  std::size_t units = 0;
  // `units` counts the copies added; each gives one word and one pause, hence 2 * units entries.
  for (; text.size() < (1u << 20); ++units) text += unit;
  TextPreprocessState state = new_state();
  const auto entries = preprocess_text(state, text);
  ASSERT_EQ(entries.size(), 2 * units);
  EXPECT_EQ(entries[0], (TextEntry{"ka", with_prefix("ka")}));
  const TextEntry word{"ka", ids("ka")};
  const TextEntry pause{"<break time=\"1.00s\">", std::vector<std::uint32_t>(12, kPad)};
  // Words fall on even indexes and pauses on odd ones. Entry 0 is checked apart because it alone
  // has the prefix, and ASSERT stops at the first mismatch instead of reporting tens of thousands.
  for (std::size_t i = 1; i < entries.size(); ++i) {
    ASSERT_EQ(entries[i], i % 2 == 0 ? word : pause) << i;
  }
}

TEST(TtsPreprocess, FindBreakTagScansPastManyOpenings) {
  std::string text(1u << 20, '<');
  text += "<break time=\"2s\"/>";
  const auto match = find_break_tag(text, 0);
  ASSERT_TRUE(match.has_value());
  // The real tag starts right after the 2^20 loose brackets, so its index is 2^20. `end` is one
  // past the closing bracket, and `seconds` is the number's text without the s.
  EXPECT_EQ(match->begin, 1u << 20);
  EXPECT_EQ(match->end, text.size());
  EXPECT_EQ(match->seconds, "2");
  // Starting one past the tag's own bracket leaves no complete tag to find.
  EXPECT_FALSE(find_break_tag(text, match->begin + 1).has_value());

  // A mebibyte of white space inside one tag is still one tag.
  const std::string wide =
      "<break" + std::string(1u << 20, ' ') + "time=\"3s\"" + std::string(1u << 20, '\n') + "/>";
  const auto wide_match = find_break_tag(wide, 0);
  ASSERT_TRUE(wide_match.has_value());
  EXPECT_EQ(wide_match->end, wide.size());
  EXPECT_EQ(wide_match->seconds, "3");
}

}  // namespace
}  // namespace zorvi::server
