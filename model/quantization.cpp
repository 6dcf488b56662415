#include "model/quantization.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "model/matvec_kernels.h"
#include "model/streaming.h"
#include "model/parallel_chunks.h"

namespace zorvi {
namespace {

constexpr double kUsageFloor = 1e-5;

// Through the codec's convolution, whose few-frame steps are a product with the weight: the
// library's 1x1 convolution took ~50 us a call for one frame on oneDNN, four calls a frame.
at::Tensor project(const at::Tensor& x, const at::Tensor& weight) {
  Conv1d conv;
  conv.weight = weight;
  return conv.forward(x);
}

}  // namespace

void check_codes(const at::Tensor& codes, int64_t bins) {
  if (at::isFloatingType(codes.scalar_type()) || at::isComplexType(codes.scalar_type()) ||
      codes.scalar_type() == at::kBool) {
    std::ostringstream out;
    out << "codes must be integers, got " << codes.scalar_type();
    throw Error(out.str());
  }
  if (codes.numel() == 0) return;
  // One reduction and one host read per call: cheap next to the lookup it guards.
  auto [lo, hi] = at::aminmax(codes);
  const int64_t low = lo.item<int64_t>();
  const int64_t high = hi.item<int64_t>();
  if (low < 0 || high >= bins) {
    const int64_t bad = low < 0 ? low : high;
    throw Error("code " + std::to_string(bad) + " is out of range for a codebook of " +
                std::to_string(bins) + " entries");
  }
}

// ---------------------------------------------------------------------------------------------
// EuclideanCodebook

EuclideanCodebook EuclideanCodebook::create(int64_t dim, int64_t bins,
                                            const ModelWeights& weights) {
  using namespace quantizer_names;
  (void)weights.get({1}, kInitialized);
  auto usage = weights.get({bins}, kClusterUsage);
  auto sum = weights.get({bins, dim}, kEmbeddingSum);
  return EuclideanCodebook(sum, usage);
}

EuclideanCodebook::EuclideanCodebook(at::Tensor embedding_sum, at::Tensor cluster_usage) {
  if (embedding_sum.dim() != 2 || cluster_usage.dim() != 1 ||
      cluster_usage.size(0) != embedding_sum.size(0)) {
    throw Error("codebook tables disagree: embedding_sum " + shape_string(embedding_sum.sizes()) +
                ", cluster_usage " + shape_string(cluster_usage.sizes()));
  }
  embedding_ = embedding_sum / cluster_usage.clamp_min(kUsageFloor).unsqueeze(1);
  half_norms_ = embedding_.pow(2).sum(1) / 2;
}

// Cost: one read of the (bins, dim) table per call (a product with the N rows), a broadcast
// subtraction and an arg-min per row; |x|^2 is the same for every row of a given input and is
// never computed. A single row (one frame at batch 1, the streaming case) goes through a
// matrix-vector product: f32 matmul on a [1, dim] row reads the table several times slower.
// More rows take the many-row kernel where it applies: the library's product runs on OpenBLAS,
// which stays on the calling thread while the others wait (a batch-64 codec step spent ~7 ms
// here).
// argmin(half_norms - dot) over each row in one pass, without the distance tensor: the same
// f32 differences, the first smallest on a tie and the first NaN where there is one, as the
// library's subtraction and argmin give them. Nothing where the operands are not f32 on the CPU.
std::optional<at::Tensor> EuclideanCodebook::nearest_rows(const at::Tensor& dot) const {
  if (!dot.device().is_cpu() || dot.scalar_type() != at::kFloat || dot.dim() != 2 ||
      !dot.is_contiguous() || dot.size(1) != bins() || !half_norms_.is_cpu() ||
      half_norms_.scalar_type() != at::kFloat || !half_norms_.is_contiguous())
    return std::nullopt;
  const int64_t rows = dot.size(0), bins_count = bins();
  at::Tensor nearest = at::empty({rows}, dot.options().dtype(at::kLong));
  const float* d = dot.data_ptr<float>();
  const float* h = half_norms_.data_ptr<float>();
  int64_t* out = nearest.data_ptr<int64_t>();
  kernels::parallel_for(0, rows, 8, [&](int64_t first, int64_t end) {
    for (int64_t r = first; r < end; ++r) {
      const float* row = d + r * bins_count;
      int64_t best = 0;
      float best_value = h[0] - row[0];
      for (int64_t j = 1; j < bins_count && !std::isnan(best_value); ++j) {
        const float value = h[j] - row[j];
        if (value < best_value || std::isnan(value)) {
          best = j;
          best_value = value;
        }
      }
      out[r] = best;
    }
  });
  return nearest;
}

at::Tensor EuclideanCodebook::encode(const at::Tensor& x) const {
  if (x.dim() < 2) throw Error("codebook encode needs a tensor of rank at least 2");
  auto out_shape = x.sizes().slice(0, x.dim() - 1).vec();
  auto flat = x.reshape({-1, x.size(-1)});
  // One row too goes to the kernels: the library's mv runs on the BLAS, kept to the calling
  // thread, and read the 32 codebooks of a batch-1 codec step in 3 to 4 ms.
  std::optional<at::Tensor> product = kernels::small_batch_linear(flat, embedding_, std::nullopt);
  auto dot = product             ? *std::move(product)
             : flat.size(0) == 1 ? at::mv(embedding_, flat[0]).unsqueeze(0)
                                 : at::matmul(flat, embedding_.t());
  if (auto nearest = nearest_rows(dot)) return nearest->reshape(out_shape);
  auto dist = half_norms_.unsqueeze(0) - dot;
  return dist.argmin(-1).reshape(out_shape);
}

at::Tensor EuclideanCodebook::lookup(const at::Tensor& codes) const {
  auto out_shape = codes.sizes().vec();
  out_shape.push_back(embedding_.size(1));
  return embedding_.index_select(0, codes.reshape({-1}).to(at::kLong)).reshape(out_shape);
}

at::Tensor EuclideanCodebook::decode(const at::Tensor& codes) const {
  check_codes(codes, bins());
  return lookup(codes);
}

// ---------------------------------------------------------------------------------------------
// VectorQuantization, ResidualVectorQuantization

VectorQuantization VectorQuantization::create(int64_t dim, int64_t bins,
                                              const ModelWeights& weights) {
  return VectorQuantization(
      EuclideanCodebook::create(dim, bins, weights.push_prefix(quantizer_names::kCodebook)));
}

at::Tensor VectorQuantization::encode(const at::Tensor& x) const {
  return codebook_.encode(x.transpose(-1, -2));
}

at::Tensor VectorQuantization::decode(const at::Tensor& codes) const {
  return codebook_.decode(codes).transpose(-1, -2);
}

at::Tensor VectorQuantization::lookup(const at::Tensor& codes) const {
  return codebook_.lookup(codes).transpose(-1, -2);
}

ResidualVectorQuantization ResidualVectorQuantization::create(int64_t layers, int64_t dim,
                                                              int64_t bins,
                                                              const ModelWeights& weights) {
  auto view = weights.push_prefix("vq").push_prefix("layers");
  std::vector<VectorQuantization> built;
  built.reserve(static_cast<size_t>(layers));
  for (int64_t i = 0; i < layers; ++i) {
    built.push_back(
        VectorQuantization::create(dim, bins, view.push_prefix(static_cast<uint64_t>(i))));
  }
  return ResidualVectorQuantization(std::move(built));
}

namespace {

// residual[r] -= table[codes[r]] for each row r, in place on the CPU: the library's lookup and
// subtraction for a frame's few rows cost more than the arithmetic, 32 layers a frame. The same
// f32 differences. False where the operands are not f32 rows and int64 codes on the CPU.
bool subtract_rows_on_cpu(at::Tensor& residual, const at::Tensor& table, const at::Tensor& codes) {
  if (!residual.is_cpu() || residual.scalar_type() != at::kFloat || !residual.is_contiguous() ||
      !table.is_cpu() || table.scalar_type() != at::kFloat || !table.is_contiguous() ||
      !codes.is_cpu() || codes.scalar_type() != at::kLong || !codes.is_contiguous() ||
      residual.size(-1) != table.size(1) || codes.numel() * table.size(1) != residual.numel())
    return false;
  const int64_t dim = table.size(1);
  float* r = residual.data_ptr<float>();
  const float* t = table.data_ptr<float>();
  const int64_t* c = codes.data_ptr<int64_t>();
  for (int64_t i = 0; i < codes.numel(); ++i) {
    const float* row = t + c[i] * dim;
    for (int64_t j = 0; j < dim; ++j) r[i * dim + j] -= row[j];
  }
  return true;
}

}  // namespace

at::Tensor ResidualVectorQuantization::encode(const at::Tensor& x) const {
  std::vector<at::Tensor> codes;
  codes.reserve(layers_.size());
  // The residual as (B, T, dim) rows of its own, made once and updated in place: each layer
  // transposed and copied it and made a new one (32 layers a codec step).
  at::Tensor residual = x.transpose(-1, -2).clone(at::MemoryFormat::Contiguous);
  for (const auto& layer : layers_) {
    auto c = layer.codebook().encode(residual);
    if (!subtract_rows_on_cpu(residual, layer.codebook().embedding(), c))
      residual.sub_(layer.codebook().lookup(c));
    codes.push_back(c);
  }
  if (codes.empty()) {
    return at::empty({0, x.size(0), x.size(-1)}, x.options().dtype(at::kLong));
  }
  return at::stack(codes, 0);
}

namespace {

// sum over layers of codebook[layer][codes[layer, b, t]] as (B, dim, T), summed in layer order
// as the layer-by-layer form adds them, in one pass on the CPU: that form took a range check,
// a lookup and an addition of library calls per layer, 32 layers a frame. The codes are checked
// already (integers). Nothing where the tables are not f32 on the CPU.
std::optional<at::Tensor> summed_lookups(std::span<const VectorQuantization> layers,
                                         const at::Tensor& codes) {
  const at::Tensor& first = layers.front().codebook().embedding();
  if (!codes.is_cpu() || codes.dim() != 3) return std::nullopt;
  std::vector<const float*> tables;
  for (const auto& layer : layers) {
    const at::Tensor& e = layer.codebook().embedding();
    if (!e.is_cpu() || e.scalar_type() != at::kFloat || !e.is_contiguous() ||
        e.size(1) != first.size(1))
      return std::nullopt;
    tables.push_back(e.data_ptr<float>());
  }
  const at::Tensor c = codes.to(at::kLong).contiguous();
  const int64_t positions = c.size(1) * c.size(2), dim = first.size(1);
  const auto count = static_cast<int64_t>(layers.size());
  at::Tensor rows = at::empty({c.size(1), c.size(2), dim}, first.options());
  float* out = rows.data_ptr<float>();
  const int64_t* code = c.data_ptr<int64_t>();
  kernels::parallel_for(
      0, positions, std::max<int64_t>(1, 32768 / (dim * count)), [&](int64_t a, int64_t e) {
        for (int64_t p = a; p < e; ++p) {
          float* o = out + p * dim;
          for (int64_t l = 0; l < count; ++l) {
            const float* row = tables[static_cast<size_t>(l)] + code[l * positions + p] * dim;
            if (l == 0)
              std::copy(row, row + dim, o);
            else
              for (int64_t j = 0; j < dim; ++j) o[j] += row[j];
          }
        }
      });
  return rows.transpose(-1, -2);
}

}  // namespace

at::Tensor ResidualVectorQuantization::decode(const at::Tensor& codes) const {
  if (layers_.empty()) throw Error("empty layers in ResidualVectorQuantization");
  if (codes.dim() < 1 || codes.size(0) != static_cast<int64_t>(layers_.size())) {
    throw Error("mismatch between the number of layers " + std::to_string(layers_.size()) +
                " and the code shape " + shape_string(codes.sizes()));
  }
  // Every layer's table has as many rows: one check covers them all.
  const int64_t bins = layers_.front().codebook().bins();
  const bool same_bins = std::all_of(layers_.begin(), layers_.end(), [&](const auto& layer) {
    return layer.codebook().bins() == bins;
  });
  if (same_bins) {
    check_codes(codes, bins);
    if (auto sum = summed_lookups(layers_, codes)) return *std::move(sum);
  }
  at::Tensor sum = layers_[0].decode(codes[0]);
  for (size_t i = 1; i < layers_.size(); ++i)
    sum = sum + layers_[i].decode(codes[static_cast<int64_t>(i)]);
  return sum;
}

// ---------------------------------------------------------------------------------------------
// ResidualQuantizer

ResidualQuantizer ResidualQuantizer::create(int64_t dim, int64_t input_dim, int64_t output_dim,
                                            int64_t codebooks, int64_t bins,
                                            const ModelWeights& weights) {
  using namespace quantizer_names;
  auto input_proj = weights.push_prefix(kInputProj).get({dim, input_dim, 1}, "weight");
  auto output_proj = weights.push_prefix(kOutputProj).get({output_dim, dim, 1}, "weight");
  auto vq = ResidualVectorQuantization::create(codebooks, dim, bins, weights);
  return ResidualQuantizer(input_proj, output_proj, std::move(vq));
}

at::Tensor ResidualQuantizer::encode(const at::Tensor& x) const {
  return vq_.encode(project(x, input_proj_)).transpose(0, 1);
}

at::Tensor ResidualQuantizer::decode(const at::Tensor& codes) const {
  return project(vq_.decode(codes.transpose(0, 1)), output_proj_);
}

// ---------------------------------------------------------------------------------------------
// SplitRvq

SplitRvq SplitRvq::create(int64_t dim, int64_t input_dim, int64_t output_dim, int64_t codebooks,
                          int64_t bins, const ModelWeights& weights) {
  using namespace quantizer_names;
  if (codebooks < 1)
    throw Error("the quantizer needs at least 1 codebook, got " + std::to_string(codebooks));
  auto first = ResidualQuantizer::create(dim, input_dim, output_dim, 1, bins,
                                         weights.push_prefix(kRvqFirst));
  auto rest = ResidualQuantizer::create(dim, input_dim, output_dim, codebooks - 1, bins,
                                        weights.push_prefix(kRvqRest));
  return SplitRvq(std::move(first), std::move(rest), codebooks, bins);
}

SplitRvq::SplitRvq(ResidualQuantizer first, ResidualQuantizer rest, int64_t codebooks, int64_t bins)
    : first_(std::move(first)), rest_(std::move(rest)), codebooks_(codebooks), bins_(bins) {
  if (codebooks_ < 1)
    throw Error("the quantizer needs at least 1 codebook, got " + std::to_string(codebooks_));
}

at::Tensor SplitRvq::encode(const at::Tensor& latent) const {
  auto first = first_.encode(latent);
  if (codebooks_ < 2) return first;
  return at::cat({first, rest_.encode(latent)}, 1);
}

at::Tensor SplitRvq::decode(const at::Tensor& codes) const {
  if (codes.dim() != 3) {
    throw Error("codes must be (batch, codebooks, frames), got shape " +
                shape_string(codes.sizes()));
  }
  // Without this a step of no codes would fail inside the first narrow with the library's text.
  if (codes.size(1) == 0) {
    throw Error("no codes to decode: code shape " + shape_string(codes.sizes()));
  }
  auto first = first_.decode(codes.narrow(1, 0, 1));
  if (codebooks_ < 2) return first;
  return first + rest_.decode(codes.narrow(1, 1, codes.size(1) - 1));
}

}  // namespace zorvi
