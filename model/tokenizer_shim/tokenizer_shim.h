#pragma once
// Narrow C interface of the tokenizer shim library. The shim is the only code that links
// libsentencepiece (and its private protobuf); the model library reaches it through dlopen, so
// that protobuf never meets libtorch's in one symbol namespace.
//
// Every function that can fail returns 0 on success and a non-zero value on failure, with a
// NUL-terminated message written into `err` (at most err_len bytes, truncated).

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZORVI_TOKENIZER_SHIM_ABI 1
#define ZTS_API __attribute__((visibility("default")))

typedef struct zts_model zts_model;

// One piece of an encoded text: its vocabulary id and the byte span [begin, end) of the input
// it stands for.
typedef struct zts_piece {
  uint32_t id;
  uint32_t begin;
  uint32_t end;
} zts_piece;

ZTS_API int zts_abi_version(void);

ZTS_API int zts_load(const char* path, zts_model** out, char* err, size_t err_len);
ZTS_API void zts_free(zts_model* model);

ZTS_API int32_t zts_pad_id(const zts_model* model);
ZTS_API uint32_t zts_vocab_size(const zts_model* model);

// On success *pieces is a malloc'd array of *count pieces (NULL when empty); free it with
// zts_free_buffer.
ZTS_API int zts_encode(const zts_model* model, const char* text, size_t text_len,
                       zts_piece** pieces, size_t* count, char* err, size_t err_len);

// Ids at or beyond the vocabulary are refused. On success *text is a malloc'd buffer of *len
// bytes (not NUL-terminated); free it with zts_free_buffer.
ZTS_API int zts_decode(const zts_model* model, const uint32_t* ids, size_t count, char** text,
                       size_t* len, char* err, size_t err_len);

ZTS_API void zts_free_buffer(void* buffer);

#ifdef __cplusplus
}
#endif
