/*
 * Exposes a SentencePiece processor through plain C functions, with an opaque model handle and
 * caller-supplied error buffers. Load, encode and decode first clear their outputs, then do the
 * work inside a try block, so library errors and standard exceptions become a return code and a
 * message instead of crossing the C boundary. Results are malloc'd and belong to the caller, who
 * returns them through zts_free_buffer.
 */
#include "model/tokenizer_shim/tokenizer_shim.h"

#include <sentencepiece_processor.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

struct zts_model {
  sentencepiece::SentencePieceProcessor processor;
};

namespace {

int fail(char* err, size_t err_len, const std::string& message) {
  // A zero length must be excluded, as err_len - 1 would wrap around. With err_len 8, "not found"
  // is cut to the 7 bytes "not fou" plus the NUL.
  if (err != nullptr && err_len > 0) {
    const size_t n = message.size() < err_len - 1 ? message.size() : err_len - 1;
    std::memcpy(err, message.data(), n);
    err[n] = '\0';
  }
  return 1;
}

}  // namespace

extern "C" {

int zts_abi_version(void) {
  return ZORVI_TOKENIZER_SHIM_ABI;
}

int zts_load(const char* path, zts_model** out, char* err, size_t err_len) {
  *out = nullptr;
  try {
    auto model = std::make_unique<zts_model>();
    const auto status = model->processor.Load(path);
    // The unique_ptr still owns the model here, so a failed load frees it; ownership passes to the
    // caller only after this check.
    if (!status.ok()) return fail(err, err_len, status.ToString());
    *out = model.release();
    return 0;
  } catch (const std::exception& e) {
    return fail(err, err_len, e.what());
  }
}

void zts_free(zts_model* model) {
  delete model;
}

int32_t zts_pad_id(const zts_model* model) {
  return model->processor.pad_id();
}

uint32_t zts_vocab_size(const zts_model* model) {
  return static_cast<uint32_t>(model->processor.GetPieceSize());
}

int zts_encode(const zts_model* model, const char* text, size_t text_len, zts_piece** pieces,
               size_t* count, char* err, size_t err_len) {
  *pieces = nullptr;
  *count = 0;
  try {
    sentencepiece::ImmutableSentencePieceText spt;
    // Encoding into the proto form gives byte spans as well as ids.
    const auto status =
        model->processor.Encode(absl::string_view(text, text_len), spt.mutable_proto());
    if (!status.ok()) return fail(err, err_len, status.ToString());
    const size_t n = spt.pieces_size();
    // Success with no pieces leaves the outputs at null and 0, with nothing to free.
    if (n == 0) return 0;
    auto* out = static_cast<zts_piece*>(std::malloc(n * sizeof(zts_piece)));
    if (out == nullptr) return fail(err, err_len, "out of memory");
    for (size_t i = 0; i < n; ++i) {
      const auto piece = spt.pieces(static_cast<int>(i));
      out[i] = zts_piece{piece.id(), piece.begin(), piece.end()};
    }
    *pieces = out;
    *count = n;
    return 0;
  } catch (const std::exception& e) {
    return fail(err, err_len, e.what());
  }
}

int zts_decode(const zts_model* model, const uint32_t* ids, size_t count, char** text, size_t* len,
               char* err, size_t err_len) {
  *text = nullptr;
  *len = 0;
  try {
    const uint32_t vocab = static_cast<uint32_t>(model->processor.GetPieceSize());
    std::vector<int> as_int(count);
    for (size_t i = 0; i < count; ++i) {
      // Checked before the cast to int, where a large id could turn negative. For a vocabulary of
      // 8000, 7999 passes and 8000 fails the whole call.
      if (ids[i] >= vocab) {
        return fail(err, err_len,
                    "token id " + std::to_string(ids[i]) + " out of range for a vocabulary of " +
                        std::to_string(vocab));
      }
      as_int[i] = static_cast<int>(ids[i]);
    }
    std::string decoded;
    const auto status = model->processor.Decode(as_int, &decoded);
    if (!status.ok()) return fail(err, err_len, status.ToString());
    // An empty text also succeeds with null and 0, which avoids a zero-size malloc.
    if (decoded.empty()) return 0;
    auto* out = static_cast<char*>(std::malloc(decoded.size()));
    if (out == nullptr) return fail(err, err_len, "out of memory");
    std::memcpy(out, decoded.data(), decoded.size());
    *text = out;
    *len = decoded.size();
    return 0;
  } catch (const std::exception& e) {
    return fail(err, err_len, e.what());
  }
}

void zts_free_buffer(void* buffer) {
  // Serves both piece arrays and text, since both come from malloc; null is allowed.
  std::free(buffer);
}

}  // extern "C"
