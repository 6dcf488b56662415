/*
 * Fixes the text of log lines and the content of the events behind them. format_line turns a
 * Record into a plain or coloured line, Value renders a field by its type, and the macros build
 * records that carry the open spans. The layout tests alter one fixed Record, while the macro test
 * reads back what a CapturedLogs let through.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "server/logging/capture.h"
#include "server/logging/format.h"
#include "server/logging/log.h"

namespace zorvi::server::log {
namespace {

Record sample_record() {
  Record r;
  // 2026-12-21T08:15:11.123456Z
  r.time = std::chrono::system_clock::time_point(std::chrono::seconds(1797840911)) +
           std::chrono::microseconds(123456);
  r.level = Level::Info;
  r.target = "zorvi_server";
  r.file = "server/main.cpp";
  r.line = 42;
  r.message = "starting worker";
  r.fields = {{"num_workers", "8"}};
  return r;
}

TEST(LogFormat, PlainLineHasEveryPartInOrder) {
  Record r = sample_record();
  // The level is padded on the left to five characters, hence two spaces before INFO and one
  // before TRACE.
  EXPECT_EQ(format_line(r, false),
            "2026-12-21T08:15:11.123456Z  INFO zorvi_server: server/main.cpp:42: starting worker "
            "num_workers=8\n");
  // Spans are listed from first to last, joined by colons, and braces appear only when a span has
  // fields. The changes to r build up from here on.
  r.spans = {{"mha", "layer=3"}, {"norm-conv1d", ""}};
  r.level = Level::Trace;
  EXPECT_EQ(format_line(r, false),
            "2026-12-21T08:15:11.123456Z TRACE mha{layer=3}:norm-conv1d: zorvi_server: "
            "server/main.cpp:42: starting worker num_workers=8\n");
  // An empty message must not leave a second space before the fields.
  r.message.clear();  // the build-information event has fields only
  r.spans.clear();
  r.level = Level::Error;
  EXPECT_EQ(format_line(r, false),
            "2026-12-21T08:15:11.123456Z ERROR zorvi_server: server/main.cpp:42: num_workers=8\n");
}

TEST(LogFormat, ColourAddsEscapesAroundTheSameText) {
  Record r = sample_record();
  std::string coloured = format_line(r, true);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  // Without the escape sequences the coloured line is the plain one.
  std::string stripped;
  for (std::size_t i = 0; i < coloured.size(); ++i) {
    if (coloured[i] == '\x1b') {
      // Jumps to the "m" that ends the sequence; the loop's increment then steps past it.
      i = coloured.find('m', i);
      continue;
    }
    stripped += coloured[i];
  }
  EXPECT_EQ(stripped, format_line(r, false));
  EXPECT_EQ(format_line(r, false).find('\x1b'), std::string::npos);
}

// Strings are quoted and escaped, but display() passes its text through raw, newlines included.
// Whole floating-point values keep ".0", which tells 2.0 from the integer 2. The first case also
// guards overload choice, since a string literal converts to bool more readily than to
// std::string.
TEST(LogFormat, FieldValuesByType) {
  struct Case {
    Value value;
    const char* text;
  };
  const Case cases[] = {
      {Value("recv_loop"), "\"recv_loop\""},
      {Value(std::string("say \"hi\"\n\\")), "\"say \\\"hi\\\"\\n\\\\\""},
      {Value("\x01"), "\"\\u{1}\""},
      {display("err\n\nCaused by:\n    x"), "err\n\nCaused by:\n    x"},
      {Value(8), "8"},
      {Value(-3L), "-3"},
      {Value(std::size_t{7}), "7"},
      {Value(true), "true"},
      {Value(0.5), "0.5"},
      {Value(2.0), "2.0"},
      {Value(1.5f), "1.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.text(), c.text);
}

TEST(LogMacros, EventsCarryTargetSourceFieldsAndSpans) {
  CapturedLogs logs(LevelFilter(Level::Info));
  // Counts how often the message expression runs; it must stay 0 for an event below the threshold.
  int evaluated = 0;
  auto expensive = [&] {
    ++evaluated;
    return std::string("x");
  };
  ZLOG_DEBUG("zorvi::lm", expensive());  // below the threshold: not even built
  {
    Span outer(Level::Info, "session", {{"bidx", 2}});
    Span hidden(Level::Trace, "mha");  // below the threshold: not open
    // Logged while both spans are in scope, yet the record lists only "session". The warning after
    // the block has no span, as leaving the block closed it.
    ZLOG_INFO("zorvi_server::asr", "received audio " + std::to_string(1920), {{"batch_idx", 0}});
  }
  ZLOG_WARN("zorvi_server", "after the span");
  EXPECT_EQ(evaluated, 0);
  auto records = logs.records();
  // Stops the test here if an event is missing, before the records are indexed.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].target, "zorvi_server::asr");
  EXPECT_EQ(records[0].message, "received audio 1920");
  EXPECT_EQ(records[0].file, "tests/unit/server/logging_format_test.cpp");
  EXPECT_GT(records[0].line, 0);
  ASSERT_EQ(records[0].spans.size(), 1u);
  EXPECT_EQ(records[0].spans[0], (std::pair<std::string, std::string>{"session", "bidx=2"}));
  EXPECT_EQ(*records[0].field("batch_idx"), "0");
  EXPECT_TRUE(records[1].spans.empty());
  EXPECT_EQ(records[1].level, Level::Warn);
}

}  // namespace
}  // namespace zorvi::server::log
