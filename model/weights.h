#pragma once
// The weight store every model constructor reads through: a view with a dotted path prefix over
// one or more safetensors files, a linear layer and an embedding table built from it.
//
// Constructors narrow the view by their own path segments ("layers", 0, "self_attn") and ask for
// leaf tensors of an exact shape, so a file that does not match the configuration fails at load
// time naming the tensor. Tensors are copied out of the mapping at `get`; copying a layer
// afterwards copies only tensor handles.

#include <ATen/ATen.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/matvec_kernels.h"
#include "model/safetensors.h"

namespace zorvi {

// The opened files plus the dtype and device every tensor taken from them is converted to.
class WeightStore {
 public:
  WeightStore(std::vector<std::shared_ptr<const SafetensorsFile>> files, at::ScalarType dtype,
              at::Device device);

  bool contains(std::string_view full_name) const;
  // Converted to the store's dtype and device; fails naming the tensor (and both shapes).
  at::Tensor get(std::string_view full_name, at::IntArrayRef shape) const;

  at::ScalarType dtype() const { return dtype_; }
  at::Device device() const { return device_; }

 private:
  const SafetensorsFile* file_of(std::string_view full_name,
                                 const SafetensorsTensorInfo** info) const;

  std::vector<std::shared_ptr<const SafetensorsFile>> files_;
  at::ScalarType dtype_;
  at::Device device_;
};

class ModelWeights {
 public:
  // A view with an empty prefix over the given files (a tensor is looked up in each in turn).
  static ModelWeights open(const std::vector<std::filesystem::path>& files, at::ScalarType dtype,
                           at::Device device);
  static ModelWeights open(const std::filesystem::path& file, at::ScalarType dtype,
                           at::Device device);
  explicit ModelWeights(std::shared_ptr<const WeightStore> store) : store_(std::move(store)) {}

  ModelWeights push_prefix(std::string_view segment) const;
  ModelWeights push_prefix(uint64_t index) const;  // written in decimal: "layers", 3 -> layers.3
  ModelWeights pp(std::string_view segment) const { return push_prefix(segment); }
  ModelWeights pp(uint64_t index) const { return push_prefix(index); }

  // The tensor `prefix.name`, of exactly this shape, in the store's dtype and device.
  at::Tensor get(at::IntArrayRef shape, std::string_view name) const;
  bool contains_tensor(std::string_view name) const;
  std::string full_name(std::string_view name) const;

  at::ScalarType dtype() const { return store_->dtype(); }
  at::Device device() const { return store_->device(); }
  const std::vector<std::string>& prefix() const { return prefix_; }

 private:
  std::shared_ptr<const WeightStore> store_;
  std::vector<std::string> prefix_;
};

// y = x · Wᵀ (+ b) over the last dimension; x may have any number of leading dimensions.
class ModelLinear {
 public:
  // "weight" (out, in) then, with `bias`, "bias" (out).
  ModelLinear(int64_t in_dim, int64_t out_dim, bool bias, const ModelWeights& vb);
  static ModelLinear from_weights(at::Tensor weight, std::optional<at::Tensor> bias);

  at::Tensor forward(const at::Tensor& x) const;
  // residual + scale ⊙ forward(x), scale over the last dimension or none: added as the kernels
  // store each output where they take the product, and rounded as the separate ops round it.
  at::Tensor forward_added(const at::Tensor& x, const kernels::ProductAddend& addend) const;

  const at::Tensor& weight() const { return weight_; }
  const std::optional<at::Tensor>& bias() const { return bias_; }
  int64_t in_dim() const { return weight_.size(1); }
  int64_t out_dim() const { return weight_.size(0); }

 private:
  ModelLinear(at::Tensor weight, std::optional<at::Tensor> bias)
      : weight_(std::move(weight)), bias_(std::move(bias)) {}
  at::Tensor weight_;
  std::optional<at::Tensor> bias_;
};

// An embedding table, optionally stored at a lower rank and projected up to the model width.
class ModelEmbedding {
 public:
  // Without `low_rank`: "weight" (rows, width). With rank r: "low_rank.weight" (width, r) then
  // "weight" (rows, r).
  ModelEmbedding(int64_t rows, int64_t width, std::optional<int64_t> low_rank,
                 const ModelWeights& vb);

  // ids: an integer tensor of any shape; the result appends the model width as a last dimension.
  at::Tensor forward(const at::Tensor& ids) const;
  // The row of one id from the host, shaped (1, 1, width): forward without the id tensor, its
  // conversions and its bounds read back from the device. Throws Error when out of range.
  at::Tensor row(int64_t id) const;

  int64_t rows() const { return table_.size(0); }
  const at::Tensor& table() const { return table_; }
  bool low_rank() const { return low_rank_.has_value(); }
  // Throws Error naming the id when it is outside the table.
  void check_id(int64_t id) const;

 private:
  at::Tensor table_;
  std::optional<ModelLinear> low_rank_;
};

// One table's lookup in a sum of embeddings.
struct EmbeddingLookup {
  const ModelEmbedding* table;
  at::Tensor ids;
};

// Σ lookups[i].table->forward(lookups[i].ids), added left to right, each partial sum rounded to
// the tables' dtype as a chain of adds rounds it; the same errors for ids outside a table. On the
// CPU, for plain f32 or bf16 tables of one dtype and width and ids of one shape, in one pass over
// the rows: a language-model step's 33 lookups and adds were ~200 small ops. Needs a lookup.
at::Tensor summed_embeddings(std::span<const EmbeddingLookup> lookups);

// Token grids live on the host as uint32 (ATen has no unsigned 32-bit type); this is the
// boundary where they become int64 ids on the model's device.
at::Tensor token_ids_tensor(std::span<const uint32_t> ids, at::IntArrayRef shape,
                            at::Device device);

// "[1, 512, 3]": shapes in errors and messages.
std::string shape_string(at::IntArrayRef shape);

}  // namespace zorvi
