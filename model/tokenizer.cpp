/*
 * Loads the tokenizer shim library at run time and wraps its C functions in a C++ class. The first
 * Tokenizer::load in a process opens the library and fills a shared function table; later loads
 * reuse that table or get the same stored error. Each loaded model sits behind a shared pointer,
 * so copies of a Tokenizer use one model, freed with the last copy. Buffers the shim returns are
 * copied into standard containers and handed back to it for release.
 */
#include "model/tokenizer.h"

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <mutex>

#include "base/error.h"
#include "model/tokenizer_shim/tokenizer_shim.h"

namespace zorvi {

namespace {

// Includes the terminating NUL, so a message keeps at most 511 bytes.
constexpr size_t kErrLen = 512;

// The shim's entry points, resolved once per process.
struct ShimApi {
  // Types come from the header through decltype, which names the functions without linking to them
  // and keeps the pointers in step with their declarations.
  decltype(&zts_abi_version) abi_version = nullptr;
  decltype(&zts_load) load = nullptr;
  decltype(&zts_free) free_model = nullptr;
  decltype(&zts_pad_id) pad_id = nullptr;
  decltype(&zts_vocab_size) vocab_size = nullptr;
  decltype(&zts_encode) encode = nullptr;
  decltype(&zts_decode) decode = nullptr;
  decltype(&zts_free_buffer) free_buffer = nullptr;
};

template <class F>
void resolve(void* handle, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(handle, name));
  if (out == nullptr) throw Error(std::string("tokenizer shim lacks symbol ") + name);
}

const ShimApi& shim() {
  static std::once_flag once;
  static ShimApi api;
  static std::string failure;
  // Failures are recorded rather than thrown from here, because call_once would run the block
  // again after an exception. A failed load therefore stays failed until the process restarts.
  std::call_once(once, [] {
    std::string tried;
    void* handle = nullptr;
    for (const auto& candidate : Tokenizer::shim_candidates()) {
      std::error_code ec;
      // A candidate that does not exist is passed over without a note; only files that dlopen
      // rejects add a reason to the message.
      if (!std::filesystem::exists(candidate, ec)) continue;
      handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
      // The first library that opens is final: if it then lacks a symbol or has another interface
      // version, later candidates are not tried.
      if (handle != nullptr) break;
      const char* why = dlerror();
      tried += "\n  " + candidate.string() + ": " + (why ? why : "unknown error");
    }
    if (handle == nullptr) {
      failure = "cannot load the tokenizer library" + (tried.empty() ? " (not found)" : tried);
      return;
    }
    try {
      resolve(handle, "zts_abi_version", api.abi_version);
      resolve(handle, "zts_load", api.load);
      resolve(handle, "zts_free", api.free_model);
      resolve(handle, "zts_pad_id", api.pad_id);
      resolve(handle, "zts_vocab_size", api.vocab_size);
      resolve(handle, "zts_encode", api.encode);
      resolve(handle, "zts_decode", api.decode);
      resolve(handle, "zts_free_buffer", api.free_buffer);
      if (api.abi_version() != ZORVI_TOKENIZER_SHIM_ABI) {
        throw Error("tokenizer library has interface version " + std::to_string(api.abi_version()) +
                    ", expected " + std::to_string(ZORVI_TOKENIZER_SHIM_ABI));
      }
    } catch (const Error& e) {
      failure = e.message();
      // Clears pointers resolved before the failure, so no half-filled table remains.
      api = ShimApi{};
    }
    // The handle stays open for the life of the process: models may be in use anywhere.
  });
  if (!failure.empty()) throw Error(failure);
  return api;
}

}  // namespace

struct Tokenizer::Model {
  const ShimApi* api = nullptr;
  zts_model* handle = nullptr;
  ~Model() {
    // The handle is still null when loading failed, and then there is nothing to free.
    if (handle != nullptr) api->free_model(handle);
  }
};

// Lists paths in order of preference without checking that they exist; shim() does that.
std::vector<std::filesystem::path> Tokenizer::shim_candidates() {
  std::vector<std::filesystem::path> out;
  // An empty variable counts as unset.
  if (const char* env = std::getenv("ZORVI_TOKENIZER_SHIM"); env != nullptr && *env != '\0') {
    out.emplace_back(env);
  }
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read, this candidate is left out and the others still apply.
  if (!ec) out.push_back(exe.parent_path() / "libzorvi_tokenizer_shim.so");
#ifdef ZORVI_TOKENIZER_SHIM_PATH
  out.emplace_back(ZORVI_TOKENIZER_SHIM_PATH);
#endif
  return out;
}

Tokenizer Tokenizer::load(const std::filesystem::path& model_file) {
  const ShimApi& api = shim();
  // The owner exists before the handle is filled, so a successful load is released on every later
  // path.
  auto model = std::make_shared<Model>();
  model->api = &api;
  std::array<char, kErrLen> err{};
  if (api.load(model_file.c_str(), &model->handle, err.data(), err.size()) != 0) {
    throw Error("cannot load tokenizer model " + model_file.string() + ": " + err.data());
  }
  return Tokenizer(std::move(model));
}

std::vector<TextPiece> Tokenizer::encode(std::string_view text) const {
  std::array<char, kErrLen> err{};
  zts_piece* pieces = nullptr;
  size_t count = 0;
  // The length is passed explicitly, so the text needs no terminating NUL.
  if (model_->api->encode(model_->handle, text.data(), text.size(), &pieces, &count, err.data(),
                          err.size()) != 0) {
    throw Error(std::string("tokenizer encode failed: ") + err.data());
  }
  std::vector<TextPiece> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) out.push_back({pieces[i].id, pieces[i].begin, pieces[i].end});
  // The array was allocated inside the shim and must be freed there. For an empty result it is
  // null, which the shim's free accepts.
  model_->api->free_buffer(pieces);
  return out;
}

std::vector<uint32_t> Tokenizer::encode_ids(std::string_view text) const {
  std::vector<uint32_t> ids;
  for (const auto& piece : encode(text)) ids.push_back(piece.id);
  return ids;
}

std::string Tokenizer::decode(const std::vector<uint32_t>& ids) const {
  std::array<char, kErrLen> err{};
  char* text = nullptr;
  size_t len = 0;
  if (model_->api->decode(model_->handle, ids.data(), ids.size(), &text, &len, err.data(),
                          err.size()) != 0) {
    throw Error(std::string("tokenizer decode failed: ") + err.data());
  }
  // An empty result arrives as a null pointer. Otherwise the length sets the end, as the buffer
  // has no terminator.
  std::string out(text == nullptr ? "" : std::string(text, len));
  model_->api->free_buffer(text);
  return out;
}

int32_t Tokenizer::pad_id() const {
  return model_->api->pad_id(model_->handle);
}

uint32_t Tokenizer::vocab_size() const {
  return model_->api->vocab_size(model_->handle);
}

}  // namespace zorvi
