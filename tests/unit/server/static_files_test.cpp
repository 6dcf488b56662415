/*
 * Drives serve_static against a real directory tree built anew for each fixture test, and checks
 * the status, headers and attached file of the reply. SetUp lays the tree out under a temporary
 * base, get() turns a target string into a request against the root, and TearDown removes the
 * tree. Tests that need FIFOs, linked indexes or a replacement file add them under the same root
 * before they look at the result. The final test needs no tree and only checks how a file name
 * maps to a content type.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "http_test_support.h"
#include "server/http/static_files.h"

namespace zorvi::server {
namespace {

namespace fs = std::filesystem;
using testing::request;

// static/ holds index.html, page.txt, docs/index.html, empty/ (no index), a link to a file
// inside, and links that lead outside; secret.txt sits next to static/.
class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name keeps fixture tests in separate directories, so they can run side by side. The
    // remove_all below clears what an interrupted run left behind; create_symlink would otherwise
    // throw because the links already exist.
    base_ = fs::temp_directory_path() /
            ("zorvi_static_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    root_ = base_ / "static";
    fs::create_directories(root_ / "docs");
    fs::create_directories(root_ / "empty");
    write(root_ / "index.html", "<p>home</p>");
    write(root_ / "page.txt", "plain");
    write(root_ / "docs" / "index.html", "<p>docs</p>");
    write(base_ / "secret.txt", "secret");
    fs::create_symlink(root_ / "page.txt", root_ / "inside_link.txt");
    fs::create_symlink(base_ / "secret.txt", root_ / "outside_link.txt");
    // The link points at the parent of the root, so outside_dir/secret.txt names a real, readable
    // file. remove_all deletes the link itself and does not follow it.
    fs::create_directory_symlink(base_, root_ / "outside_dir");
  }
  void TearDown() override { fs::remove_all(base_); }

  static void write(const fs::path& p, const std::string& text) {
    // The stream is a temporary, so the file is flushed and closed at the end of the statement and
    // its size is final for the next step.
    std::ofstream(p, std::ios::binary) << text;
  }

  HttpResponse get(const std::string& target, const std::string& method = "GET") {
    return serve_static(root_, request(method, target));
  }

  fs::path base_, root_;
};

TEST_F(StaticFiles, ServesFilesAndDirectoryIndexes) {
  // %64 is the letter d, so the fourth target must reach docs/index.html just as the plain
  // spelling would.
  const std::tuple<std::string, fs::path, std::string> cases[] = {
      {"/", "index.html", "text/html"},
      {"/page.txt", "page.txt", "text/plain"},
      {"/docs/", "docs/index.html", "text/html"},
      {"/%64ocs/index.html", "docs/index.html", "text/html"},
      {"/inside_link.txt", "page.txt", "text/plain"},
      {"/./page.txt", "page.txt", "text/plain"},
  };
  for (const auto& [target, file, type] : cases) {
    SCOPED_TRACE(target);
    const HttpResponse r = get(target);
    ASSERT_EQ(r.status, 200u);
    ASSERT_TRUE(r.file);
    // Both sides are made canonical, so the link case passes whether the reply names the link or
    // its target.
    EXPECT_EQ(fs::canonical(r.file->path), fs::canonical(root_ / file));
    EXPECT_EQ(r.file->size, fs::file_size(root_ / file));
    EXPECT_EQ(r.headers.get("content-type"), type);
  }
}

TEST_F(StaticFiles, NeverLeavesTheRoot) {
  // Decoded, %2e is a dot, %2f a slash, %5c a backslash and %00 a NUL. The last three targets stay
  // inside the root but name nothing that can be served; they get the same 404, so a reply does
  // not reveal that an outside file exists.
  const std::string cases[] = {
      "/../secret.txt",
      "/docs/../../secret.txt",
      "/%2e%2e/secret.txt",
      "/%2E%2E%2Fsecret.txt",
      "/docs/..%2f..%2fsecret.txt",
      "/..%5csecret.txt",
      "/page.txt%00.html",
      "/outside_link.txt",
      "/outside_dir/secret.txt",
      "/outside_dir/",
      "/missing.txt",
      "/empty/",
      "/page.txt/",
  };
  for (const auto& target : cases) {
    SCOPED_TRACE(target);
    const HttpResponse r = get(target);
    EXPECT_EQ(r.status, 404u);
    EXPECT_FALSE(r.file);
  }
}

// Special files are refused without waiting on them: opening a FIFO for reading would wait for
// a writer.
TEST_F(StaticFiles, ServesOnlyRegularFilesAndNeverWaitsOnAFifo) {
  // Mode 0644 lets the owner read the pipe, so the 404 comes from the file's kind and not from its
  // permissions. The three targets reach a FIFO directly, a FIFO as an index, and an index.html
  // that is itself a directory.
  ASSERT_EQ(::mkfifo((root_ / "pipe.txt").c_str(), 0644), 0);
  fs::create_directories(root_ / "piped");
  ASSERT_EQ(::mkfifo((root_ / "piped" / "index.html").c_str(), 0644), 0);
  fs::create_directories(root_ / "dir_index" / "index.html");
  for (const std::string target : {"/pipe.txt", "/piped/", "/dir_index/"}) {
    SCOPED_TRACE(target);
    const HttpResponse r = get(target);
    EXPECT_EQ(r.status, 404u);
    EXPECT_FALSE(r.file);
  }
}

// An index that is a link is followed like any other link: only while it stays inside.
TEST_F(StaticFiles, DirectoryIndexLinksStayInside) {
  // The index link leads out of linked/ but stays under the root, so the boundary that counts is
  // the root and not the directory asked for.
  fs::create_directories(root_ / "linked");
  fs::create_symlink(root_ / "page.txt", root_ / "linked" / "index.html");
  fs::create_directories(root_ / "leaking");
  fs::create_symlink(base_ / "secret.txt", root_ / "leaking" / "index.html");
  const HttpResponse inside = get("/linked/");
  ASSERT_EQ(inside.status, 200u);
  ASSERT_TRUE(inside.file);
  EXPECT_EQ(fs::canonical(inside.file->path), fs::canonical(root_ / "page.txt"));
  EXPECT_EQ(get("/leaking/").status, 404u);
}

// The reply carries the file it measured: replacing the file afterwards changes neither the
// declared size nor the bytes that go out.
TEST_F(StaticFiles, TheReplyKeepsTheFileItMeasured) {
  const HttpResponse r = get("/page.txt");
  ASSERT_TRUE(r.file);
  ASSERT_TRUE(r.file->open);
  write(root_ / "replacement.txt", "a much longer text");
  // rename puts a new file under the old name, while the descriptor in the reply still refers to
  // the old one. Writing into page.txt directly would change that same file and defeat the test.
  fs::rename(root_ / "replacement.txt", root_ / "page.txt");
  EXPECT_EQ(r.file->size, 5u);
  // The buffer has room for all 18 bytes of the replacement, so reading exactly 5 shows that the
  // old file is the one being read. The zero fill ends the string for the comparison below.
  char bytes[32] = {};
  EXPECT_EQ(::pread(r.file->open->fd(), bytes, sizeof bytes, 0), 5);
  EXPECT_EQ(std::string(bytes), "plain");
}

TEST_F(StaticFiles, RedirectsDirectoriesToTheirSlashFormWithoutOpenRedirects) {
  // Clients read a Location that starts with two slashes as a host name, so //docs must come back
  // with a single leading slash. A query stays behind the added slash.
  const std::pair<std::string, std::string> cases[] = {
      {"/docs", "/docs/"},
      {"/docs?x=1", "/docs/?x=1"},
      {"//docs", "/docs/"},
      {"///docs", "/docs/"},
  };
  for (const auto& [target, location] : cases) {
    SCOPED_TRACE(target);
    const HttpResponse r = get(target);
    EXPECT_EQ(r.status, 307u);
    EXPECT_EQ(r.headers.get("location"), location);
  }
}

TEST_F(StaticFiles, OnlyGetAndHead) {
  const HttpResponse post = get("/page.txt", "POST");
  EXPECT_EQ(post.status, 405u);
  EXPECT_EQ(post.headers.get("allow"), "GET,HEAD");
  const HttpResponse head = get("/page.txt", "HEAD");
  EXPECT_EQ(head.status, 200u);
  EXPECT_TRUE(head.omit_body);
  // A HEAD reply still reports the 5 bytes of "plain" although omit_body keeps them from being
  // sent.
  EXPECT_EQ(head.body_size(), 5u);
}

TEST(ContentType, FollowsTheExtension) {
  EXPECT_EQ(content_type_for("a.HTML"), "text/html");
  EXPECT_EQ(content_type_for("a.js"), "text/javascript");
  EXPECT_EQ(content_type_for("a.wav"), "audio/wav");
  EXPECT_EQ(content_type_for("noext"), "application/octet-stream");
}

}  // namespace
}  // namespace zorvi::server
