/*
 * Checks how TtsStreamWords turns WebSocket messages into items on two channels, token ids for the
 * model loop and plain text for the log. feed runs one object through a list of messages, destroys
 * it, and then drains both receivers. The second test drops the receivers first, to see how
 * sending ends once nobody listens.
 */
#include "server/tts/stream_words.h"

#include <gtest/gtest.h>

#include "server/logging/capture.h"
#include "tts_test_support.h"

namespace zorvi::server {
namespace {

constexpr std::uint32_t kBos = 33;

struct Received {
  std::vector<std::vector<std::uint32_t>> words;
  // Counts every word channel item that is not a TtsWordIds.
  std::size_t ends = 0;
  std::vector<std::string> texts;
};

// Feeds the messages (text, or binary when `binary`) and collects what reached both channels.
Received feed(const std::vector<std::pair<bool, std::string>>& messages) {
  auto [word_tx, word_rx] = blocking_channel<TtsWordItem>();
  auto [log_tx, log_rx] = blocking_channel<TtsLogItem>();
  {
    // The enclosing braces end the life of `words` and of the two senders moved into it. If it
    // lived on, the recv loop below would wait forever.
    TtsStreamWords words(server::testing::tiny_tokenizer(), kBos, std::move(word_tx),
                         std::move(log_tx));
    for (const auto& [binary, payload] : messages) {
      if (binary) {
        // The explicit size keeps zero bytes in the payload, which the end marker consists of.
        words.on_binary({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
      } else {
        words.on_text(payload);
      }
    }
  }
  Received r;
  // Every sender is gone by now, so recv ends with ChannelClosed after the last item.
  for (;;) {
    std::optional<TtsWordItem> item;
    try {
      item = word_rx.recv();
    } catch (const ChannelClosed&) {
      break;
    }
    if (auto* w = std::get_if<TtsWordIds>(&*item)) {
      r.words.push_back(w->ids);
    } else {
      ++r.ends;
    }
  }
  r.texts = collect_tts_log(std::move(log_rx)).texts;
  return r;
}

std::vector<std::uint32_t> ids(std::string_view w) {
  return server::testing::tiny_tokenizer().encode_ids(w);
}

TEST(TtsStreamWords, WordsAcrossMessagesAndTheEndByte) {
  ZORVI_TTS_SKIP_UNDER_ASAN();
  std::vector<std::uint32_t> first = ids("hello");
  first.insert(first.begin(), kBos);
  // The doubled and outer spaces give no empty words, and the tab stays inside "ka\tlo". Of the
  // three binary messages just one counts as an end: the single zero byte does, two zero bytes or
  // an "x" do not.
  const Received r = feed({{false, "  hello  world "},
                           {true, std::string(1, '\0')},
                           {true, std::string("\0\0", 2)},
                           {true, "x"},
                           {false, "ka\tlo"}});
  // Only spaces split; the bos token goes to the session's first word only; text after the end
  // byte is still passed on.
  EXPECT_EQ(r.words, (std::vector<std::vector<std::uint32_t>>{first, ids("world"), ids("ka\tlo")}));
  EXPECT_EQ(r.texts, (std::vector<std::string>{"hello", "world", "ka\tlo"}));
  EXPECT_EQ(r.ends, 1u);
}

TEST(TtsStreamWords, EndByteIsLoggedAndAGoneModelLoopEndsTheReceiver) {
  ZORVI_TTS_SKIP_UNDER_ASAN();
  {
    log::CapturedLogs logs;
    feed({{true, std::string(1, '\0')}});
    EXPECT_EQ(logs.with_message("received end of stream").size(), 1u);
  }
  auto [word_tx, word_rx] = blocking_channel<TtsWordItem>();
  auto [log_tx, log_rx] = blocking_channel<TtsLogItem>();
  { auto gone = std::move(word_rx); }
  { auto gone = std::move(log_rx); }
  TtsStreamWords words(server::testing::tiny_tokenizer(), kBos, std::move(word_tx),
                       std::move(log_tx));
  // Spaces alone hold no word, so nothing is sent and the closed channels go unnoticed until
  // "hello".
  EXPECT_NO_THROW(words.on_text("   "));
  try {
    words.on_text("hello");
    ADD_FAILURE() << "sent to a closed channel";
  } catch (const ChannelClosed& e) {
    EXPECT_STREQ(e.what(), "sending on a closed channel");
  }
}

}  // namespace
}  // namespace zorvi::server
