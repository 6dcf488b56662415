#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "model/error.h"
#include "server/config/config.h"

namespace zorvi::server {
namespace {

namespace fs = std::filesystem;

class LoadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zorvi-config-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& content) {
    auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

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

TEST_F(LoadConfigTest, ServerTextsAreResolvedButKeysAreNot) {
  ::setenv("ZORVI_CONFIG_TEST_DIR", "/srv/zorvi", 1);
  auto path = write("env.toml",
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

TEST_F(LoadConfigTest, FileErrorsCarryTheSystemMessageOnly) {
  EXPECT_EQ(error_of((dir_ / "missing.toml").string()), "No such file or directory (os error 2)");
  EXPECT_EQ(error_of(dir_.string()), "Is a directory (os error 21)");
  EXPECT_EQ(error_of(write("latin1.toml", "static_dir = \"caf\xe9\"\n")),
            "stream did not contain valid UTF-8");
}

TEST_F(LoadConfigTest, EmptyFileIsRefusedForStaticDir) {
  EXPECT_EQ(error_of(write("empty.toml", "")),
            "TOML parse error at line 1, column 1\n  |\n1 | \n  | ^\nmissing field `static_dir`\n");
}

}  // namespace
}  // namespace zorvi::server
