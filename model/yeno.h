#pragma once
// The Yeno codec: mono PCM to frames of discrete codes and back, as a stream.
//
//   encode: SeaEncoder -> encoder transformer -> Downsample -> SplitRvq encode
//   decode: SplitRvq decode -> Upsample -> decoder transformer -> SeaDecoder
//
// One instance serves one stream (or several in lockstep), or, built with new_batched, a fixed
// number of batch slots that pause (StreamMask) and restart (reset_batch_idx) independently.
// Copies share the weights and the state handles; a copy is reset before use.

#include <ATen/ATen.h>

#include <cstdint>
#include <optional>
#include <string>

#include "model/codec_transformer.h"
#include "model/config.h"
#include "model/conv.h"
#include "model/quantization.h"
#include "model/seanet.h"
#include "model/streaming.h"
#include "model/weights.h"

namespace zorvi {

struct YenoConfig {
  double sample_rate = 24000.0;
  double frame_rate = 12.5;
  SeaConfig seanet;
  TransformerConfig transformer;
  int64_t num_codebooks = 16;
  int64_t codebook_bins = 2048;
  int64_t codebook_dim = 256;

  // The hyper-parameters of the shipped codec, with 16 codebooks unless told otherwise.
  static YenoConfig standard(std::optional<int64_t> num_codebooks = std::nullopt);

  // Latent frames per code frame: sample_rate / hop / frame_rate, truncated (2 for standard).
  int64_t downsample_stride() const;
  // PCM samples per code frame (1920 for standard).
  int64_t frame_size() const { return seanet.hop_length() * downsample_stride(); }
};

// Top-level tensor prefixes of a codec weight file.
namespace yeno_names {
inline constexpr const char* kEncoder = "encoder";
inline constexpr const char* kDecoder = "decoder";
inline constexpr const char* kEncoderTransformer = "encoder_transformer";
inline constexpr const char* kDecoderTransformer = "decoder_transformer";
inline constexpr const char* kQuantizer = "quantizer";
inline constexpr const char* kDownsample = "downsample";
inline constexpr const char* kUpsample = "upsample";
}  // namespace yeno_names

class Yeno {
 public:
  // Maps a safetensors file (tensors as f32 on `device`) and builds the standard codec over it.
  static Yeno load(const std::string& path, std::optional<int64_t> num_codebooks,
                   at::Device device);
  // `new` in the model's vocabulary: streaming transformers shared by the whole batch.
  static Yeno create(const YenoConfig& config, const ModelWeights& weights);
  // Per-slot transformers for `batch_size` slots, stepped under a StreamMask.
  static Yeno new_batched(int64_t batch_size, const YenoConfig& config,
                          const ModelWeights& weights);

  // PCM (batch, 1, samples) -> codes (batch, num_codebooks, frames), or nothing while no code
  // frame is complete.
  StreamTensor encode_step(const StreamTensor& pcm, const StreamMask& mask);
  // Codes (batch, num_codebooks, frames) -> PCM (batch, 1, frames x frame_size), or nothing.
  // Codes outside [0, codebook_bins) are refused before any lookup.
  StreamTensor decode_step(const StreamTensor& codes, const StreamMask& mask);
  // Whole-signal encoding to the latent before quantisation: (batch, dim, ceil(frames)).
  // Resets and advances the encoder transformer only; use it on a private copy.
  at::Tensor encode_latent(const at::Tensor& pcm);

  void reset_state();
  void reset_batch_idx(int64_t batch_idx, int64_t batch_size);

  const YenoConfig& config() const { return config_; }
  const SplitRvq& quantizer() const { return quantizer_; }

 private:
  Yeno(YenoConfig config, SeaEncoder encoder, SeaDecoder decoder,
       CodecTransformer encoder_transformer, CodecTransformer decoder_transformer,
       SplitRvq quantizer, Downsample downsample, Upsample upsample);
  static Yeno build(std::optional<int64_t> batch_size, const YenoConfig& config,
                    const ModelWeights& weights);

  YenoConfig config_;
  SeaEncoder encoder_;
  SeaDecoder decoder_;
  CodecTransformer encoder_transformer_;
  CodecTransformer decoder_transformer_;
  SplitRvq quantizer_;
  Downsample downsample_;
  Upsample upsample_;
};

}  // namespace zorvi
