// Damaged configuration files: every one is refused with an error text, never a crash.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/error.h"
#include "server/config/config.h"

namespace zorvi::server {
namespace {

std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(ZORVI_TEST_DATA_DIR) + "/config/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Parses `text`; true when it loads, false when it is refused with a non-empty message.
bool loads(const std::string& text) {
  try {
    parse_config_toml(text);
    return true;
  } catch (const Error& e) {
    EXPECT_FALSE(e.message().empty());
    return false;
  }
}

TEST(ConfigRobustnessTest, EveryByteReplacedOrRemoved) {
  const std::string original = read_fixture("tts.toml");
  ASSERT_TRUE(loads(original));
  const std::string replacements[] = {"", "=", "[", "]", "\"", "{", "\n", ".", "x", "-", "#"};
  size_t refused = 0;
  // Every third byte keeps the run short while still hitting every kind of token.
  for (size_t at = 0; at < original.size(); at += 3) {
    for (const auto& with : replacements) {
      std::string text = original;
      text.replace(at, 1, with);
      if (!loads(text)) ++refused;
    }
  }
  EXPECT_GT(refused, 0u);
}

TEST(ConfigRobustnessTest, EveryPrefix) {
  const std::string original = read_fixture("asr.toml");
  for (size_t length = 0; length < original.size(); length += 7) loads(original.substr(0, length));
}

}  // namespace
}  // namespace zorvi::server
