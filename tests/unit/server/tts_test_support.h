/*
 * Trains the test tokenizers by running the external spm_train command, which has to be on the
 * PATH, and keeps them in function-local statics so later calls reuse them. Their files live in a
 * ScratchDir that is removed when the process ends normally.
 */
#pragma once
// Shared pieces of the text-to-speech tests: a tiny SentencePiece model trained once per test
// process, and scratch directories.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/error.h"
#include "model/tokenizer.h"

#if defined(__SANITIZE_ADDRESS__)
// GTEST_SKIP returns from the function it stands in, so this belongs in the test body itself,
// ahead of any tokenizer use. The including file must bring in gtest.
#define ZORVI_TTS_SKIP_UNDER_ASAN() GTEST_SKIP() << "AddressSanitizer refuses RTLD_DEEPBIND"
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZORVI_TTS_SKIP_UNDER_ASAN() GTEST_SKIP() << "AddressSanitizer refuses RTLD_DEEPBIND"
#endif
#endif
#ifndef ZORVI_TTS_SKIP_UNDER_ASAN
#define ZORVI_TTS_SKIP_UNDER_ASAN() (void)0
#endif

namespace zorvi::server::testing {

namespace fs = std::filesystem;

class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string, and path_
    // is taken from it afterwards.
    std::string pattern = (fs::temp_directory_path() / "zorvi-tts-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw Error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    // The error code overload keeps a failed cleanup from throwing out of the destructor.
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A model of about 40 pieces over a small corpus; `pad_id` negative trains one without a pad piece.
inline fs::path train_tiny_tokenizer(const fs::path& dir, int pad_id) {
  const fs::path corpus = dir / "corpus.txt";
  {
    std::ofstream out(corpus);
    const char* syllables[] = {"ka", "lo", "mi",    "ne",    "su",     "ta",    "ri",    "po",
                               "de", "fu", "hello", "world", "speech", "voice", "there", "hi"};
    for (int i = 0; i < 400; ++i) {
      for (int j = 0; j < 6; ++j) {
        // Fixed index steps replace random choice, so each run trains on the same text: i = 0, j =
        // 1 picks entries 3 and 5 and writes "neta".
        out << syllables[(i * 7 + j * 3) % 16] << syllables[(i + j * 5) % 16]
            << (j == 5 ? "" : " ");
      }
      out << "\n";
    }
  }
  // Pad id 5 gives "spm6" and -1 gives "spm0", so both models fit in one folder.
  const std::string prefix = (dir / ("spm" + std::to_string(pad_id + 1))).string();
  const std::string cmd = "spm_train --input=" + corpus.string() + " --model_prefix=" + prefix +
                          " --vocab_size=" + std::to_string(pad_id < 0 ? 39 : 40) +
                          " --character_coverage=1.0 --pad_id=" + std::to_string(pad_id) +
                          " --minloglevel=2 > " + prefix + ".log 2>&1";
  if (std::system(cmd.c_str()) != 0) throw Error("spm_train failed, see " + prefix + ".log");
  return prefix + ".model";
}

// The process-wide tokenizers, trained on first use.
inline const Tokenizer& tiny_tokenizer(bool with_pad = true) {
  // Declared before the tokenizers, so the folder outlives them.
  static ScratchDir dir;
  static const Tokenizer with = Tokenizer::load(train_tiny_tokenizer(dir.path(), 5));
  if (with_pad) return with;
  static const Tokenizer without = Tokenizer::load(train_tiny_tokenizer(dir.path(), -1));
  return without;
}

}  // namespace zorvi::server::testing
