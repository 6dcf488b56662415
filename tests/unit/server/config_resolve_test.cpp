// "$" references and "hf://" references, the latter against a stub hub on 127.0.0.1.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config_test_support.h"
#include "base/error.h"
#include "server/config/resolve.h"

namespace zorvi::server {
namespace {

namespace fs = std::filesystem;

// Drops the resolved value and keeps the error text; "(resolved)" marks a call that did not throw.
std::string error_of(std::string_view value) {
  try {
    resolve_config_string(value);
  } catch (const Error& e) {
    return e.full();
  }
  return "(resolved)";
}

// One input text and the text it must resolve to.
struct EnvCase {
  const char* value;
  const char* expected;
};

TEST(ResolveEnvTest, ReferencesFollowTheNamePattern) {
  ::setenv("ZV_A", "alpha", 1);
  ::setenv("ZV_REF", "$ZV_A", 1);
  ::setenv("ZV_BAD", "caf\xe9", 1);
  ::unsetenv("ZV_UNSET");
  ::unsetenv("ZV_A_x");
  // A name starts with a letter or underscore and runs as far as it can, so "$1abc" and "${ZV_A}"
  // hold no reference and stay as they are. In "x$ZV_A$ZV_A" the second "$" ends the first name.
  // In "$$ZV_A" the first "$" has no name after it and is kept, while the second one is replaced.
  const EnvCase cases[] = {
      {"plain/path", "plain/path"},
      {"$ZV_A/models", "alpha/models"},
      {"$ZV_A.txt", "alpha.txt"},
      {"x$ZV_A$ZV_A", "xalphaalpha"},
      {"$ZV_A_x", ""},        // the name runs on through the underscore
      {"$ZV_UNSET/m", "/m"},  // unset: empty
      {"$ZV_BAD", ""},        // not text: empty
      {"$ZV_REF", "$ZV_A"},   // inserted values are not scanned again
      {"$$ZV_A", "$alpha"},
      {"cost$", "cost$"},
      {"$1abc", "$1abc"},
      {"${ZV_A}", "${ZV_A}"},
      {"HF://owner/repo/$ZV_A", "HF://owner/repo/alpha"},  // not a hub reference
      {"hf:/owner/repo/$ZV_A", "hf:/owner/repo/alpha"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_config_string(c.value), c.expected) << c.value;
}

TEST(ResolveEnvTest, TablesResolveEveryTextAtAnyDepthAndNothingElse) {
  ::setenv("ZV_B", "beta", 1);
  // The first entry has the same text as key and value, so a resolver that touched keys would
  // show. The list nests a table inside an array to exercise the recursion, and the date is a type
  // of its own rather than a text to resolve.
  TomlTable table{
      {"$ZV_B", {std::string("$ZV_B")}},
      {"list",
       {TomlArray{
           {std::string("x$ZV_B")}, {int64_t{3}}, {TomlTable{{"k", {std::string("$ZV_B")}}}}}}},
      {"when", {TomlDateTime{"1979-05-27"}}},
      {"n", {1.5}},
  };
  // Works in place, so the table is its own result.
  resolve_config_table(table);
  TomlTable want{
      {"$ZV_B", {std::string("beta")}},
      {"list",
       {TomlArray{
           {std::string("xbeta")}, {int64_t{3}}, {TomlTable{{"k", {std::string("beta")}}}}}}},
      {"when", {TomlDateTime{"1979-05-27"}}},
      {"n", {1.5}},
  };
  EXPECT_EQ(table, want);
}

// An attempted request would fail with a connection error instead of these texts, so matching them
// shows that the check comes first.
TEST(ResolveHubReferenceTest, MalformedReferencesFailBeforeAnyRequest) {
  ::setenv("HF_ENDPOINT", "http://127.0.0.1:9", 1);  // nothing listens there
  // A reference needs an owner, a repository and at least one file piece; this one stops after the
  // repository.
  EXPECT_EQ(error_of("hf://owner/repo"), "unexpected format for hf path hf://owner/repo");
  EXPECT_EQ(error_of("hf://owner"), "unexpected format for hf path hf://owner");
  // These have enough pieces, but one of them is empty, "." or "..". A trailing slash counts as an
  // empty last piece.
  const std::string bad_names[] = {"hf://owner/repo/", "hf://owner/repo/a//b",
                                   "hf://owner/repo/../x", "hf://owner/repo/./x",
                                   "hf://owner/repo/x/.."};
  for (const auto& value : bad_names) {
    EXPECT_NE(error_of(value).find("path pieces are not allowed"), std::string::npos) << value;
  }
}

// The stub hub of tests/data/config_hub, with a fresh HF_HOME holding a token.
class ResolveHubTest : public ::testing::Test {
 protected:
  // The order matters: log_ must be set before start_stub passes it to the child, and HF_ENDPOINT
  // can only be set once the stub has reported its port.
  void SetUp() override {
    home_ = fs::temp_directory_path() /
            ("zorvi-hub-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so an earlier run may have left this directory behind. A filled
    // cache in it would let a test pass without any download.
    fs::remove_all(home_);
    fs::create_directories(home_);
    // The file ends in a newline, as a saved token often does; the expected header has none, so it
    // must be trimmed.
    std::ofstream(home_ / "token") << "secret-token\n";
    log_ = (home_ / "requests.log").string();
    start_stub();
    ::setenv("HF_HOME", home_.c_str(), 1);
    ::setenv("HF_ENDPOINT", ("http://127.0.0.1:" + std::to_string(port_)).c_str(), 1);
  }

  // The stub's request log lies inside home_, so the stub is stopped before the directory goes.
  void TearDown() override {
    stop_stub();
    fs::remove_all(home_);
  }

  // Runs the stub as a child whose standard output is a pipe, and takes the first line it prints
  // as its port. Waiting for that line also holds the test back until the stub has got that far.
  // The port is left in port_ because ASSERT macros need a function that returns void.
  void start_stub() {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    std::string script = std::string(ZORVI_TEST_DATA_DIR) + "/config_hub/stub_hub.py";
    pid_ = ::fork();
    // The child only redirects its output and executes the interpreter. If that fails, _exit ends
    // it at once, without running the exit handlers of the test program it was forked from.
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execl(ZORVI_PYTHON, ZORVI_PYTHON, script.c_str(), log_.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent has closed its write end by now, so the read below sees end of file if the child
    // dies early, instead of blocking forever.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    ASSERT_FALSE(line.empty()) << "the stub hub did not start";
    port_ = std::stoi(line);
  }

  // May be called twice: a test can stop the stub early and TearDown calls this again. Waiting for
  // the child reaps it and ensures it is gone when this returns.
  void stop_stub() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      // Prevents a second call from signalling an id that the system may have given to another
      // process.
      pid_ = -1;
    }
  }

  // Rereads the log on each call, so it shows the requests written up to that moment.
  std::string requests() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Regular files (and links) below the hub cache.
  std::vector<std::string> cached_files() const {
    std::vector<std::string> out;
    // Nothing may have been cached yet, and the directory iterator throws when its root is
    // missing.
    if (!fs::exists(home_ / "hub")) return out;
    for (const auto& entry : fs::recursive_directory_iterator(home_ / "hub")) {
      if (!entry.is_directory()) out.push_back(fs::relative(entry.path(), home_ / "hub").string());
    }
    return out;
  }

  // A file that cannot be opened reads as an empty string, so the comparison in the test fails
  // rather than this helper.
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path home_;
  std::string log_;
  // -1 means that no child is running.
  pid_t pid_ = -1;
  int port_ = 0;
};

// The commit hash expected from the stub. It names the snapshot directory and is the content of
// refs/main.
constexpr const char* kCommit = "0123456789abcdef0123456789abcdef01234567";

TEST_F(ResolveHubTest, FirstRunDownloadsWithTheTokenAndTheCacheServesLaterRuns) {
  std::string path = resolve_config_string("hf://owner/repo/weights.bin");
  // The cache follows the hub's usual layout: the path handed out lies under the commit and is a
  // link to a blob named by its content hash.
  auto snapshot = home_ / "hub" / "models--owner--repo" / "snapshots" / kCommit / "weights.bin";
  EXPECT_EQ(path, snapshot.string());
  EXPECT_EQ(read(path), "hello weights");
  EXPECT_TRUE(fs::is_symlink(snapshot));
  // The target is relative to the link's own directory: two steps lead from snapshots/<commit> up
  // to the repository directory. The nested file below lies two directories deeper and so needs
  // four.
  EXPECT_EQ(fs::read_symlink(snapshot), "../../blobs/5e1f0000aa");
  EXPECT_EQ(read((home_ / "hub" / "models--owner--repo" / "refs" / "main").string()), kCommit);
  EXPECT_NE(requests().find("\"authorization\": \"Bearer secret-token\""), std::string::npos)
      << requests();

  std::string nested = resolve_config_string("hf://owner/repo/sub/dir/file.txt");
  EXPECT_EQ(read(nested), "nested");
  EXPECT_EQ(fs::read_symlink(nested), "../../../../blobs/77aa");

  // With the server gone any request would fail, so the two calls below can only succeed from the
  // cache.
  stop_stub();
  EXPECT_EQ(resolve_config_string("hf://owner/repo/weights.bin"), path);
  EXPECT_EQ(resolve_config_string("hf://owner/repo/sub/dir/file.txt"), nested);
}

TEST_F(ResolveHubTest, TokenStaysWithTheConfiguredEndpointAcrossRedirects) {
  std::string path = resolve_config_string("hf://owner/repo/moved.bin");
  EXPECT_EQ(read(path), "from storage");
  EXPECT_EQ(fs::read_symlink(path), "../../blobs/bb01");
  std::string log = requests();
  // The log holds one JSON object per request. The first request goes to the configured endpoint
  // and carries the token; the redirected one must be logged with a null authorization.
  EXPECT_NE(log.find("{\"path\": \"/owner/repo/resolve/main/moved.bin\", \"authorization\": "
                     "\"Bearer secret-token\"}"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("{\"path\": \"/cdn/moved\", \"authorization\": null}"), std::string::npos)
      << log;
}

TEST_F(ResolveHubTest, MissingFileFailsWithTheStatusAndLeavesNothing) {
  std::string error = error_of("hf://owner/repo/missing.bin");
  EXPECT_EQ(error, "cannot fetch missing.bin from model repository owner/repo: HTTP status 404");
  // The listing covers everything below the hub directory, so neither a blob, a link nor a ref may
  // remain after the failure.
  EXPECT_EQ(cached_files(), std::vector<std::string>{});
}

TEST_F(ResolveHubTest, InterruptedDownloadLeavesNoFileInTheCache) {
  std::string error = error_of("hf://owner/repo/partial.bin");
  // Only the start is compared, because the rest describes how the transfer broke off.
  EXPECT_TRUE(error.starts_with("cannot fetch partial.bin from model repository owner/repo: "))
      << error;
  EXPECT_EQ(error.find("secret-token"), std::string::npos);
  EXPECT_EQ(cached_files(), std::vector<std::string>{});
}

// The commit hash becomes a directory name and the content hash a blob name in the cache, so both
// are checked before anything is written.
TEST_F(ResolveHubTest, HashesThatAreNotHexNeverBecomePaths) {
  EXPECT_EQ(error_of("hf://owner/repo/badcommit.bin"),
            "cannot fetch badcommit.bin from model repository owner/repo: the hub sent no commit "
            "hash, or one "
            "that is not hexadecimal");
  EXPECT_EQ(error_of("hf://owner/repo/badetag.bin"),
            "cannot fetch badetag.bin from model repository owner/repo: the hub sent no content "
            "hash, or one "
            "that is not hexadecimal");
  EXPECT_EQ(cached_files(), std::vector<std::string>{});
}

TEST_F(ResolveHubTest, LoadConfigResolvesModuleFilesInTheKindsOrder) {
  using namespace testing;
  // An Lm module resolves its codec first: of two bad references, that one is reported.
  Fields lm = with(with(lm_module_fields(), "lm_model_file", "\"hf://x/y\""),
                   "audio_tokenizer_file", "\"hf://a/b\"");
  auto file = home_ / "lm.toml";
  std::ofstream(file) << kHead + module_table("m", lm);
  try {
    load_config(file.string());
    // Records a failure and returns; by default it does not throw, so the handler below does not
    // see it.
    FAIL() << "loaded";
  } catch (const Error& e) {
    EXPECT_EQ(e.full(), "unexpected format for hf path hf://a/b");
  }

  // Only the model file is a hub reference here. After loading, the setting holds the path of the
  // cached copy, which is why its content can be read directly.
  Fields good = with(lm_module_fields(), "lm_model_file", "\"hf://owner/repo/weights.bin\"");
  std::ofstream(file, std::ios::trunc) << kHead + module_table("m", good);
  Config config = load_config(file.string());
  EXPECT_EQ(read(config.modules.at("m").as<LmModuleConfig>().lm_model_file), "hello weights");
  EXPECT_EQ(config.modules.at("m").path, "/lm");
}

}  // namespace
}  // namespace zorvi::server
