#pragma once
// Random codec weights for tests and benchmarks: every tensor a codec of a given configuration
// reads, under the names a real codec file uses, with values that keep signals in a sane range.

#include <cstdint>
#include <filesystem>
#include <string>

#include "model/testing/random_weights.h"
#include "model/yeno.h"

namespace zorvi::testing {

// A few channels and short strides: the same layers as the shipped codec, fast enough for
// unit tests. Frame size 24 samples (hop 12, downsample stride 2).
YenoConfig tiny_yeno_config(int64_t num_codebooks = 4);

// The shipped strides and sample rates (1920-sample frames) with small widths and one
// transformer layer, for frame-arithmetic tests.
YenoConfig narrow_standard_yeno_config(int64_t num_codebooks = 8);

// Every tensor a codec built from `config` reads, below `prefix` ("" for a file of its own).
void add_codec_tensors(TensorSpecList& list, const YenoConfig& config, const std::string& prefix = "");

TensorSpecList codec_tensor_list(const YenoConfig& config, const std::string& prefix = "");

// A safetensors file of random codec weights.
void write_random_codec(const std::filesystem::path& path, const YenoConfig& config, uint64_t seed);

}  // namespace zorvi::testing
