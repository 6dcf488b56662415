/*
 * Has load_config read small TOML files from a scratch directory owned by the running test, then
 * compares the Config fields or the exact error text. Texts come from literals or from the
 * builders in config_test_support.h; the stream limit test hands its text straight to
 * parse_config_toml. Tests of "$" references set an environment variable before the load and unset
 * it before the checks, so the expected values must already have been put in while loading.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "config_test_support.h"
#include "base/error.h"
#include "server/config/config.h"

namespace zorvi::server {
namespace {

namespace fs = std::filesystem;

class LoadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates test runs going on at the same time, and the test name separates
    // tests within one run.
    dir_ = fs::temp_directory_path() /
           ("zorvi-config-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& content) {
    auto path = dir_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the caller can load the file. Binary mode keeps the bytes exactly as given, which the
    // invalid UTF-8 case relies on.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  // Gives success and failure the same type, so one EXPECT_EQ covers both: an unexpected load
  // shows up as "(loaded)". An exception that is not an Error passes through and fails the test.
  std::string error_of(const std::string& path) {
    try {
      load_config(path);
    } catch (const Error& e) {
      return e.full();
    }
    return "(loaded)";
  }

  fs::path dir_;
};

TEST_F(LoadConfigTest, MinimalFileLoadsWithoutModules) {
  // Also covers two tolerated oddities: the repeated "key" collapses because the ids are held in a
  // set, and the unknown table causes no error.
  auto path = write("minimal.toml",
                    "static_dir = \"static\"\nlog_dir = \"logs\"\ninstance_name = \"test\"\n"
                    "authorized_ids = [\"key\", \"key\", \"other\"]\nunknown = { a = 1 }\n");
  Config config = load_config(path);
  EXPECT_EQ(config.static_dir, "static");
  EXPECT_EQ(config.log_dir, "logs");
  EXPECT_EQ(config.instance_name, "test");
  EXPECT_TRUE(config.modules.empty());
  EXPECT_EQ(config.authorized_ids, (std::set<std::string>{"key", "other"}));
}

TEST_F(LoadConfigTest, TtsStreamLimitsHaveDefaultsAndCanBeSet) {
  using testing::kHead;
  using testing::module_table;
  using testing::tts_module_fields;
  using testing::with;
  // tts_module_fields has none of these three keys, so each call appends one.
  const testing::Fields set =
      with(with(with(tts_module_fields(), "max_seq_len_cap", "900"), "stream_timeout_s", "2.5"),
           "close_timeout_s", "0.25");
  // Both modules sit in one text, so the limits of "set" must not leak into "plain", which keeps
  // 4500, 360 s and 10 s.
  const Config config = parse_config_toml(kHead + module_table("plain", tts_module_fields()) +
                                          module_table("set", set));
  const auto& plain = config.modules.at("plain").as<TtsModuleConfig>();
  EXPECT_EQ(plain.max_seq_len_cap, 4500u);
  EXPECT_EQ(plain.stream_timeout_s, 360.0);
  EXPECT_EQ(plain.close_timeout_s, 10.0);
  const auto& limited = config.modules.at("set").as<TtsModuleConfig>();
  EXPECT_EQ(limited.max_seq_len_cap, 900u);
  EXPECT_EQ(limited.stream_timeout_s, 2.5);
  EXPECT_EQ(limited.close_timeout_s, 0.25);
}

// The reference is replaced in mid-text as well: "x$ZORVI_CONFIG_TEST_DIR" becomes "x/srv/zorvi".
// An authorized id is compared as a literal, so a "$" in it must survive loading.
TEST_F(LoadConfigTest, ServerTextsAreResolvedButKeysAreNot) {
  ::setenv("ZORVI_CONFIG_TEST_DIR", "/srv/zorvi", 1);
  auto path = write(
      "env.toml",
      "static_dir = \"$ZORVI_CONFIG_TEST_DIR/static\"\nlog_dir = \"$ZORVI_CONFIG_TEST_DIR/logs\"\n"
      "instance_name = \"x$ZORVI_CONFIG_TEST_DIR\"\n"
      "authorized_ids = [\"$ZORVI_CONFIG_TEST_DIR\"]\n");
  Config config = load_config(path);
  ::unsetenv("ZORVI_CONFIG_TEST_DIR");
  EXPECT_EQ(config.static_dir, "/srv/zorvi/static");
  EXPECT_EQ(config.log_dir, "/srv/zorvi/logs");
  EXPECT_EQ(config.instance_name, "x/srv/zorvi");
  EXPECT_EQ(config.authorized_ids, (std::set<std::string>{"$ZORVI_CONFIG_TEST_DIR"}));
}

TEST_F(LoadConfigTest, OnlyFileSettingsAreResolved) {
  using namespace testing;
  ::setenv("ZV_DIR", "/data", 1);
  // Every text set here holds a reference, including those that must stay as written. The voices
  // entry has one in both its key and its value, to show that only the value is a file setting.
  Fields tts = with(with(with(tts_module_fields(), "path", "\"/$ZV_DIR\""), "voices",
                         "{ \"$ZV_DIR\" = \"$ZV_DIR/v.safetensors\" }"),
                    "dtype_override", "\"$ZV_DIR\"");
  tts =
      with(with(tts, "speaker_tokenizer_file", "\"$ZV_DIR/s\""), "voice_dir", "\"$ZV_DIR/voices\"");
  tts =
      with(with(tts, "lm_model_file", "\"$ZV_DIR/lm\""), "text_tokenizer_file", "\"$ZV_DIR/tok\"");
  tts = with(tts, "audio_tokenizer_file", "\"$ZV_DIR/codec\"");
  Fields relay =
      with(with(with(yeno_module_fields(), "send_path", "\"$ZV_DIR\""), "rooms", "[\"$ZV_DIR\"]"),
           "default_room", "\"$ZV_DIR\"");
  relay = with(relay, "audio_tokenizer_file", "\"$ZV_DIR/codec\"");
  Fields py = with(with(py_module_fields(), "script", "\"$ZV_DIR/s.py\""), "text_tokenizer_file",
                   "\"$ZV_DIR/tok\"");
  Config config =
      load_config(write("files.toml", kHead + module_table("t", tts) + module_table("y", relay) +
                                          module_table("p", py)));
  ::unsetenv("ZV_DIR");

  const ModuleConfig& t = config.modules.at("t");
  EXPECT_EQ(t.path, "/$ZV_DIR");
  const auto& r = t.as<TtsModuleConfig>();
  EXPECT_EQ(r.lm_model_file, "/data/lm");
  EXPECT_EQ(r.text_tokenizer_file, "/data/tok");
  EXPECT_EQ(r.speaker_tokenizer_file, "/data/s");
  EXPECT_EQ(r.audio_tokenizer_file, "/data/codec");
  EXPECT_EQ(r.voice_dir, "/data/voices");
  EXPECT_EQ(r.voices, (std::map<std::string, std::string>{{"$ZV_DIR", "/data/v.safetensors"}}));
  EXPECT_EQ(r.dtype_override, "$ZV_DIR");

  const ModuleConfig& y = config.modules.at("y");
  EXPECT_EQ(y.send_path, "$ZV_DIR");
  // The fields compare in declaration order: the codec file is resolved, true comes from
  // yeno_module_fields, and the room list and default room keep their "$".
  EXPECT_EQ(y.as<YenoModuleConfig>(),
            (YenoModuleConfig{"/data/codec", true, {"$ZV_DIR"}, std::string("$ZV_DIR")}));

  const auto& p = config.modules.at("p").as<PyModuleConfig>();
  EXPECT_EQ(p.script, "/data/s.py");
  EXPECT_EQ(p.text_tokenizer_file, "/data/tok");
  // py_module_fields has no "py" key, and its absence is kept as nullopt.
  EXPECT_EQ(p.py, std::nullopt);
}

TEST_F(LoadConfigTest, FileErrorsCarryTheSystemMessageOnly) {
  // The whole text is compared, so the path must not appear in it. The numbers are the Linux
  // values of ENOENT and EISDIR.
  EXPECT_EQ(error_of((dir_ / "missing.toml").string()), "No such file or directory (os error 2)");
  EXPECT_EQ(error_of(dir_.string()), "Is a directory (os error 21)");
  // 0xE9 opens a three-byte sequence in UTF-8, but a plain quote follows it, so the file is not
  // valid text.
  EXPECT_EQ(error_of(write("latin1.toml", "static_dir = \"caf\xe9\"\n")),
            "stream did not contain valid UTF-8");
}

TEST_F(LoadConfigTest, EmptyFileIsRefusedForStaticDir) {
  EXPECT_EQ(error_of(write("empty.toml", "")),
            "TOML parse error at line 1, column 1\n  |\n1 | \n  | ^\nmissing field `static_dir`\n");
}

}  // namespace
}  // namespace zorvi::server
