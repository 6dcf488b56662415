/*
 * Runs Tokenizer against a small SentencePiece model trained by the external spm_train command,
 * which must be on the path. The fixture trains the model once into its own directory, and each
 * test then loads a Tokenizer from that file. The tests check that the byte spans tile the input,
 * that ids decode back to the text, and that bad ids or model files raise Error.
 */
#include "model/tokenizer.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/error.h"

namespace zorvi {
namespace {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__)
// GTEST_SKIP returns from the test body, so the macro has to come before any tokenizer is loaded.
#define ZORVI_SKIP_UNDER_ASAN() GTEST_SKIP() << "AddressSanitizer refuses RTLD_DEEPBIND"
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports the sanitizer through __has_feature. The nested #if keeps that call away from
// preprocessors that do not know it.
#define ZORVI_SKIP_UNDER_ASAN() GTEST_SKIP() << "AddressSanitizer refuses RTLD_DEEPBIND"
#endif
#endif
#ifndef ZORVI_SKIP_UNDER_ASAN
#define ZORVI_SKIP_UNDER_ASAN() (void)0
#endif

// A tiny SentencePiece model trained once per test run with spm_train.
class TokenizerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = new fs::path(fs::temp_directory_path() /
                        ("zorvi-tokenizer-test-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    const fs::path corpus = *dir_ / "corpus.txt";
    {
      // The enclosing block closes this stream, so the corpus is complete before spm_train reads
      // it.
      std::ofstream out(corpus);
      // Words made of syllables, so the corpus has enough distinct pieces for 40 entries.
      const char* syllables[] = {"ka", "lo", "mi",    "ne",    "su",     "ta",    "ri",     "po",
                                 "de", "fu", "hello", "world", "speech", "voice", "frames", "text"};
      for (int i = 0; i < 400; ++i) {
        for (int j = 0; j < 6; ++j) {
          // The two index formulas vary the pairs from line to line: i = 1, j = 2 picks entries 13
          // and 11, giving "voiceworld".
          out << syllables[(i * 7 + j * 3) % 16] << syllables[(i + j * 5) % 16]
              << (j == 5 ? "" : " ");
        }
        out << "\n";
      }
    }
    // By default spm_train uses ids 0 to 2 for unknown, begin and end, and has no padding piece,
    // so padding is given the next id.
    const std::string cmd = "spm_train --input=" + corpus.string() +
                            " --model_prefix=" + (*dir_ / "m").string() +
                            " --vocab_size=40 --character_coverage=1.0 --pad_id=3"
                            " --minloglevel=2 > " +
                            (*dir_ / "train.log").string() + " 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "spm_train failed, see " << *dir_ / "train.log";
  }
  static void TearDownTestSuite() {
    // Passing an error code keeps a failed removal from throwing during teardown.
    std::error_code ec;
    fs::remove_all(*dir_, ec);
    delete dir_;
  }
  static fs::path model_path() { return *dir_ / "m.model"; }
  static fs::path* dir_;
};
fs::path* TokenizerTest::dir_ = nullptr;

TEST_F(TokenizerTest, LoadsEncodesAndDecodesInAProcessHoldingLibtorch) {
  ZORVI_SKIP_UNDER_ASAN();
  // Touch libtorch first, as the server does before it loads tokenizers.
  const at::Tensor t = at::ones({2, 2}).matmul(at::ones({2, 2}));
  // Each of the four products is 1 + 1 = 2, hence 8. Reading the sum makes sure libtorch has
  // really run.
  ASSERT_EQ(t.sum().item<float>(), 8.0f);

  const Tokenizer tok = Tokenizer::load(model_path());
  EXPECT_EQ(tok.pad_id(), 3);
  EXPECT_EQ(tok.vocab_size(), 40u);

  const std::string text = "hello speech world";
  const auto pieces = tok.encode(text);
  ASSERT_FALSE(pieces.empty());
  std::vector<uint32_t> ids;
  // Holds the end of the previous span. Each span must begin exactly there, and the last must end
  // at the text length, which rules out gaps and overlaps.
  uint32_t covered_to = 0;
  for (const auto& p : pieces) {
    EXPECT_LT(p.id, tok.vocab_size());
    EXPECT_LE(p.begin, p.end);
    EXPECT_LE(p.end, text.size());
    // Spans are in input order and leave no gap.
    EXPECT_EQ(p.begin, covered_to);
    covered_to = p.end;
    ids.push_back(p.id);
  }
  EXPECT_EQ(covered_to, text.size());
  EXPECT_EQ(tok.encode_ids(text), ids);
  EXPECT_EQ(tok.decode(ids), text);
  EXPECT_EQ(tok.decode({}), "");
  EXPECT_TRUE(tok.encode("").empty());
}

TEST_F(TokenizerTest, SpansPointAtTheBytesOfEachPiece) {
  ZORVI_SKIP_UNDER_ASAN();
  const Tokenizer tok = Tokenizer::load(model_path());
  const std::string text = "voice frames";
  std::string rebuilt;
  // The offsets count bytes and the end is exclusive, so their difference is the length of the
  // piece.
  for (const auto& p : tok.encode(text)) rebuilt += text.substr(p.begin, p.end - p.begin);
  // The pieces' spans tile the input: a word-boundary mark covers the space before its word.
  EXPECT_EQ(rebuilt, text);
  EXPECT_EQ(tok.decode(tok.encode_ids(text)), text);
}

TEST_F(TokenizerTest, RefusesOutOfRangeIdsAndMissingModels) {
  ZORVI_SKIP_UNDER_ASAN();
  const Tokenizer tok = Tokenizer::load(model_path());
  // Valid ids run from 0 to 39, so 40 is the first bad one, and the valid 5 before it does not
  // save the call.
  EXPECT_THROW(tok.decode({5, 40}), Error);
  // Narrowed to a signed 32-bit integer this id would be -1, which passes a check for being below
  // 40.
  EXPECT_THROW(tok.decode({0xFFFFFFFFu}), Error);
  try {
    Tokenizer::load(*dir_ / "missing.model");
    FAIL() << "loading a missing model succeeded";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("missing.model"), std::string::npos) << e.what();
  }
  const fs::path junk = *dir_ / "junk.model";
  // The temporary stream is destroyed at the end of the statement, so the junk is on disk before
  // load opens it.
  std::ofstream(junk) << "not a sentencepiece model";
  EXPECT_THROW(Tokenizer::load(junk), Error);
}

}  // namespace
}  // namespace zorvi
