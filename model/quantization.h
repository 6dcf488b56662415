#pragma once
// Split residual vector quantiser of the codec: latent (batch, channels, frames) to codes
// (batch, codebooks, frames) and back.
//
// Codebook 0 comes from a one-layer quantiser ("rvq_first"), codebooks 1.. from a second one
// ("rvq_rest") applied to the same latent. Residual layers only ever see what earlier layers
// left, so a quantiser with n codebooks gives the first n codes of a longer one.
//
// Codes are int64 tensors (the index type of the tensor library); every code handed in is
// checked against the codebook size before any row is looked up.

#include <ATen/ATen.h>

#include <optional>

#include <cstdint>
#include <vector>

#include "model/weights.h"

namespace zorvi {

// Tensor names below "quantizer", in one place.
namespace quantizer_names {
inline constexpr const char* kRvqFirst = "rvq_first";
inline constexpr const char* kRvqRest = "rvq_rest";
inline constexpr const char* kInputProj = "input_proj";
inline constexpr const char* kOutputProj = "output_proj";
inline constexpr const char* kCodebook = "_codebook";
inline constexpr const char* kInitialized = "_initialized";
inline constexpr const char* kClusterUsage = "cluster_usage";
inline constexpr const char* kEmbeddingSum = "embedding_sum";
}  // namespace quantizer_names

// Refuses codes that are not integers or lie outside [0, bins).
void check_codes(const at::Tensor& codes, int64_t bins);

class EuclideanCodebook {
 public:
  // Reads "_initialized" [1], "cluster_usage" [bins] and "embedding_sum" [bins, dim].
  static EuclideanCodebook create(int64_t dim, int64_t bins, const ModelWeights& weights);

  EuclideanCodebook(at::Tensor embedding_sum, at::Tensor cluster_usage);

  // (..., dim) -> (...): index of the nearest row; ties go to the lowest index.
  at::Tensor encode(const at::Tensor& x) const;
  // codes of any shape -> (..., dim); refuses out-of-range codes.
  at::Tensor decode(const at::Tensor& codes) const;
  // decode without the range check, for codes this codebook produced itself.
  at::Tensor lookup(const at::Tensor& codes) const;

  int64_t dim() const { return embedding_.size(1); }
  int64_t bins() const { return embedding_.size(0); }
  const at::Tensor& embedding() const { return embedding_; }

 private:
  std::optional<at::Tensor> nearest_rows(const at::Tensor& dot) const;

  at::Tensor embedding_;   // (bins, dim): embedding_sum / max(cluster_usage, 1e-5)
  at::Tensor half_norms_;  // (bins): |row|^2 / 2
};

class VectorQuantization {
 public:
  static VectorQuantization create(int64_t dim, int64_t bins, const ModelWeights& weights);
  explicit VectorQuantization(EuclideanCodebook codebook) : codebook_(std::move(codebook)) {}

  at::Tensor encode(const at::Tensor& x) const;      // (B, dim, T) -> (B, T)
  at::Tensor decode(const at::Tensor& codes) const;  // (B, T) -> (B, dim, T)
  at::Tensor lookup(const at::Tensor& codes) const;  // decode, unchecked
  const EuclideanCodebook& codebook() const { return codebook_; }

 private:
  EuclideanCodebook codebook_;
};

class ResidualVectorQuantization {
 public:
  static ResidualVectorQuantization create(int64_t layers, int64_t dim, int64_t bins,
                                           const ModelWeights& weights);
  explicit ResidualVectorQuantization(std::vector<VectorQuantization> layers)
      : layers_(std::move(layers)) {}

  at::Tensor encode(const at::Tensor& x) const;      // (B, dim, T) -> (layers, B, T)
  at::Tensor decode(const at::Tensor& codes) const;  // (layers, B, T) -> (B, dim, T)
  size_t num_layers() const { return layers_.size(); }

 private:
  std::vector<VectorQuantization> layers_;
};

class ResidualQuantizer {
 public:
  static ResidualQuantizer create(int64_t dim, int64_t input_dim, int64_t output_dim,
                                  int64_t codebooks, int64_t bins, const ModelWeights& weights);
  ResidualQuantizer(at::Tensor input_proj, at::Tensor output_proj, ResidualVectorQuantization vq)
      : input_proj_(std::move(input_proj)),
        output_proj_(std::move(output_proj)),
        vq_(std::move(vq)) {}

  at::Tensor encode(const at::Tensor& x) const;      // (B, input_dim, T) -> (B, codebooks, T)
  at::Tensor decode(const at::Tensor& codes) const;  // (B, codebooks, T) -> (B, output_dim, T)

 private:
  at::Tensor input_proj_;   // (dim, input_dim, 1), no bias
  at::Tensor output_proj_;  // (output_dim, dim, 1), no bias
  ResidualVectorQuantization vq_;
};

class SplitRvq {
 public:
  static SplitRvq create(int64_t dim, int64_t input_dim, int64_t output_dim, int64_t codebooks,
                         int64_t bins, const ModelWeights& weights);
  SplitRvq(ResidualQuantizer first, ResidualQuantizer rest, int64_t codebooks, int64_t bins);

  at::Tensor encode(const at::Tensor& latent) const;  // (B, input_dim, T) -> (B, codebooks, T)
  at::Tensor decode(const at::Tensor& codes) const;   // (B, codebooks, T) -> (B, output_dim, T)

  int64_t codebooks() const { return codebooks_; }
  int64_t bins() const { return bins_; }

 private:
  ResidualQuantizer first_;
  ResidualQuantizer rest_;
  int64_t codebooks_;
  int64_t bins_;
};

}  // namespace zorvi
