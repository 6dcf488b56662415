#pragma once
// SentencePiece text tokenizer.
//
// libsentencepiece carries its own protobuf-lite, which clashes with the full protobuf that
// libtorch loads. So the tokenizer lives in a small shared library of ours (the shim) that is
// opened with dlopen(RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND) and called through a C interface.
// AddressSanitizer refuses RTLD_DEEPBIND, so sanitizer builds cannot load it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zorvi {

// One piece of an encoded text: its id and the bytes [begin, end) of the input it covers.
struct TextPiece {
  uint32_t id = 0;
  uint32_t begin = 0;
  uint32_t end = 0;

  bool operator==(const TextPiece&) const = default;
};

class Tokenizer {
 public:
  // Loads a SentencePiece model file; throws Error naming the file on failure.
  static Tokenizer load(const std::filesystem::path& model_file);

  std::vector<TextPiece> encode(std::string_view text) const;
  std::vector<uint32_t> encode_ids(std::string_view text) const;
  // Ids at or beyond the vocabulary are refused with an Error.
  std::string decode(const std::vector<uint32_t>& ids) const;
  // The model's pad id; negative when the model defines none.
  int32_t pad_id() const;
  uint32_t vocab_size() const;

  // Where the shim library is looked for: ZORVI_TOKENIZER_SHIM, next to the executable, then
  // its build-tree path.
  static std::vector<std::filesystem::path> shim_candidates();

 private:
  struct Model;
  explicit Tokenizer(std::shared_ptr<Model> model) : model_(std::move(model)) {}
  std::shared_ptr<Model> model_;
};

}  // namespace zorvi
