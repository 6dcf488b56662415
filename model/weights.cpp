/*
 * Finds tensors by dotted name in opened safetensors files, checks their shapes, and runs linear
 * and embedding arithmetic on them. A ModelWeights view joins its prefix to a leaf name and asks
 * the shared WeightStore, which loads from the first file that has it. ModelLinear and
 * ModelEmbedding read their tensors this way in their constructors. At run time ModelLinear tries
 * the hand-written kernels before ATen, and a low-rank ModelEmbedding projects its rows through a
 * ModelLinear. summed_embeddings makes one pass over raw memory when tables and ids qualify, and
 * otherwise chains ModelEmbedding::forward calls.
 */
#include "model/weights.h"

#include <c10/util/BFloat16.h>

#include <algorithm>
#include <vector>

#include "base/error.h"
#include "model/matvec_kernels.h"
#include "model/parallel_chunks.h"

namespace zorvi {

// An empty shape gives "[]", because the separator is written only before the second and later
// sizes.
std::string shape_string(at::IntArrayRef shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + "]";
}

WeightStore::WeightStore(std::vector<std::shared_ptr<const SafetensorsFile>> files,
                         at::ScalarType dtype, at::Device device)
    : files_(std::move(files)), dtype_(dtype), device_(device) {}

// Searches in the order the files were given, so a name present in two files resolves to the
// earlier one. `*info` is written only on a hit; the returned pointer is borrowed from files_ and
// must not outlive the store.
const SafetensorsFile* WeightStore::file_of(std::string_view full_name,
                                            const SafetensorsTensorInfo** info) const {
  for (const auto& f : files_) {
    if (const auto* i = f->find(full_name)) {
      *info = i;
      return f.get();
    }
  }
  return nullptr;
}

bool WeightStore::contains(std::string_view full_name) const {
  const SafetensorsTensorInfo* info = nullptr;
  return file_of(full_name, &info) != nullptr;
}

at::Tensor WeightStore::get(std::string_view full_name, at::IntArrayRef shape) const {
  const SafetensorsTensorInfo* info = nullptr;
  const auto* file = file_of(full_name, &info);
  if (!file) {
    std::string where;
    for (const auto& f : files_) where += (where.empty() ? "" : ", ") + f->path().string();
    throw Error("cannot find tensor " + std::string(full_name) + " in " + where);
  }
  // The four-iterator form compares lengths too, so {4} against {4, 1} is a mismatch rather than a
  // read past the shorter shape. Checking here means a wrong tensor is refused before its data is
  // loaded.
  if (!std::equal(shape.begin(), shape.end(), info->shape.begin(), info->shape.end()))
    throw Error("shape mismatch for " + std::string(full_name) + ": expected " +
                shape_string(shape) + ", found " + shape_string(info->shape) + " in " +
                file->path().string());
  return file->load(full_name, dtype_, device_);
}

ModelWeights ModelWeights::open(const std::vector<std::filesystem::path>& files,
                                at::ScalarType dtype, at::Device device) {
  std::vector<std::shared_ptr<const SafetensorsFile>> opened;
  for (const auto& p : files) opened.push_back(SafetensorsFile::open(p));
  return ModelWeights(std::make_shared<const WeightStore>(std::move(opened), dtype, device));
}

ModelWeights ModelWeights::open(const std::filesystem::path& file, at::ScalarType dtype,
                                at::Device device) {
  // The explicit vector selects the list overload above; a single file is a list of one.
  return open(std::vector<std::filesystem::path>{file}, dtype, device);
}

// Works on a copy, so the parent view keeps its prefix and can be narrowed again for a sibling
// layer. The copy shares the store pointer, and no file is reopened.
ModelWeights ModelWeights::push_prefix(std::string_view segment) const {
  ModelWeights out = *this;
  out.prefix_.emplace_back(segment);
  return out;
}

ModelWeights ModelWeights::push_prefix(uint64_t index) const {
  return push_prefix(std::to_string(index));
}

// Each segment is followed by a dot: prefix {"layers", "0"} with "weight" gives "layers.0.weight".
// With an empty prefix the name comes back unchanged.
std::string ModelWeights::full_name(std::string_view name) const {
  std::string out;
  for (const auto& p : prefix_) {
    out += p;
    out += '.';
  }
  out += name;
  return out;
}

at::Tensor ModelWeights::get(at::IntArrayRef shape, std::string_view name) const {
  return store_->get(full_name(name), shape);
}

bool ModelWeights::contains_tensor(std::string_view name) const {
  return store_->contains(full_name(name));
}

// The weight is stored (out, in), the reverse of the argument order. Without `bias`, bias_ stays
// empty and no "bias" tensor is looked up, even if the file has one.
ModelLinear::ModelLinear(int64_t in_dim, int64_t out_dim, bool bias, const ModelWeights& vb)
    : weight_(vb.get({out_dim, in_dim}, "weight")) {
  if (bias) bias_ = vb.get({out_dim}, "bias");
}

ModelLinear ModelLinear::from_weights(at::Tensor weight, std::optional<at::Tensor> bias) {
  if (weight.dim() != 2)
    throw Error("linear weight must have two dimensions, got " + shape_string(weight.sizes()));
  return ModelLinear(std::move(weight), std::move(bias));
}

// Cost: reads the weight once per call (once per row for 2-4 rows on the fallback). Measured
// on the CPU, one thread, cold weights: the library's f32 linear (gemm) streams ~4 GB/s at 1 to 8
// rows and f32 gemv ~14 GB/s, bf16 linear ~7.5 GB/s and bf16 gemv ~3.5 GB/s, while the
// hand-written kernels of matvec_kernels.h stream ~17 GB/s in bf16 and ~15 GB/s in f32 (up to 8
// rows, weight read once), and from 9 to 256 f32 rows their register tiles run at about twice
// the library's gemm (4 threads: ~300 against ~150 GFLOP/s at 16 to 64 rows); from 9 to 64 bf16
// rows theirs on the pair dot product run at 2 to 5 times the library's bf16 linear. Elsewhere a
// single f32 row goes through gemv on any device and, on the CPU, up to 4 f32 rows take one gemv
// each; other batches take the library's linear.
at::Tensor ModelLinear::forward(const at::Tensor& x) const {
  // The kernels get the first try and return an empty optional for inputs they do not take.
  if (auto y = kernels::small_batch_linear(x, weight_, bias_)) return *std::move(y);
  constexpr int64_t kMaxRowsPerRowGemv = 4;
  const int64_t in = weight_.size(1);
  const bool f32 = x.scalar_type() == at::kFloat && weight_.scalar_type() == at::kFloat;
  // The numel test also protects the division below: with `in` equal to 0, numel is 0 and the
  // branch is skipped. Inputs of another dtype or width go to at::linear at the end.
  if (f32 && x.dim() >= 1 && x.size(-1) == in && x.numel() > 0) {
    // Leading dimensions are flattened into rows: x of shape (1, 3, in) gives 3 rows, and the
    // result is viewed back as (1, 3, out).
    const int64_t rows = x.numel() / in;
    auto out_shape = x.sizes().vec();
    out_shape.back() = weight_.size(0);
    // W · v for one row equals that row of x · Wᵀ, so the matrix needs no transpose; addmv adds
    // the bias in the same call.
    auto row = [&](const at::Tensor& v) {
      return bias_ ? at::addmv(*bias_, weight_, v) : at::mv(weight_, v);
    };
    if (rows == 1) return row(x.reshape({in})).view(out_shape);
    if (rows <= kMaxRowsPerRowGemv && x.device().is_cpu()) {
      auto flat = x.reshape({rows, in});
      auto y = at::empty({rows, weight_.size(0)}, x.options());
      for (int64_t r = 0; r < rows; ++r) {
        // y[r] is a view into y, so the _out calls write the row straight into the result without
        // a temporary.
        auto out = y[r];
        if (bias_)
          at::addmv_out(out, *bias_, weight_, flat[r]);
        else
          at::mv_out(out, weight_, flat[r]);
      }
      return y.view(out_shape);
    }
  }
  return bias_ ? at::linear(x, weight_, *bias_) : at::linear(x, weight_);
}

at::Tensor ModelLinear::forward_added(const at::Tensor& x,
                                      const kernels::ProductAddend& addend) const {
  // If the kernels decline, the product is computed by forward and added in a separate step, with
  // addcmul giving residual + y * scale.
  if (auto y = kernels::small_batch_linear(x, weight_, bias_, &addend)) return *std::move(y);
  const at::Tensor y = forward(x);
  return addend.scale ? at::addcmul(addend.residual, y, *addend.scale) : addend.residual + y;
}

ModelEmbedding::ModelEmbedding(int64_t rows, int64_t width, std::optional<int64_t> low_rank,
                               const ModelWeights& vb) {
  // With rank r the table holds rows of r values and the projection maps r to width. For width
  // 1024 and r 64, the table is (rows, 64) and the projection weight (1024, 64).
  if (low_rank) {
    low_rank_ = ModelLinear(*low_rank, width, false, vb.push_prefix("low_rank"));
    table_ = vb.get({rows, *low_rank}, "weight");
  } else {
    table_ = vb.get({rows, width}, "weight");
  }
}

void ModelEmbedding::check_id(int64_t id) const {
  if (id < 0 || id >= rows())
    throw Error("embedding id " + std::to_string(id) + " is out of range for a table of " +
                std::to_string(rows()) + " rows");
}

// Without a low rank the result is a view of table_'s storage, so writing to it in place would
// change the weights.
at::Tensor ModelEmbedding::row(int64_t id) const {
  check_id(id);
  auto out = table_.narrow(0, id, 1).view({1, 1, -1});
  return low_rank_ ? low_rank_->forward(out) : out;
}

at::Tensor ModelEmbedding::forward(const at::Tensor& ids) const {
  if (at::isFloatingType(ids.scalar_type()) || ids.scalar_type() == at::kBool)
    throw Error("embedding ids must be integers, got " +
                std::string(c10::toString(ids.scalar_type())));
  auto flat = ids.reshape({-1}).to(at::kLong);
  // min and max have no value for an empty tensor, so the check is skipped and the lookup yields
  // an empty result.
  if (flat.numel() > 0) {
    // index_select checks bounds on the CPU but not everywhere; say which id is wrong.
    auto lo = flat.min().item<int64_t>(), hi = flat.max().item<int64_t>();
    // One call covers both ends: if the smallest id is not negative, only the largest can be out
    // of range. With 4 rows, ids {-1, 9} report -1 and {0, 9} report 9.
    check_id(lo < 0 ? lo : hi);
  }
  auto shape = ids.sizes().vec();
  // For a low-rank table this last dimension is the rank; the projection below turns it into the
  // model width.
  shape.push_back(table_.size(1));
  auto out = at::index_select(table_, 0, flat).view(shape);
  return low_rank_ ? low_rank_->forward(out) : out;
}

namespace {

// Whether summed_embeddings can add the lookups in one pass on the host.
bool sums_on_cpu(std::span<const EmbeddingLookup> lookups) {
  // Needs at least one lookup, which summed_embeddings checks before calling.
  const at::Tensor& first = lookups.front().table->table();
  const auto dtype = first.scalar_type();
  if (dtype != at::kFloat && dtype != at::kBFloat16) return false;
  for (const auto& l : lookups) {
    const at::Tensor& t = l.table->table();
    // sum_rows indexes raw pointers, so each table must be contiguous host memory of one dtype and
    // width, and each id tensor int64 on the host. Equal id shapes let position r mean the same
    // output row in each lookup.
    if (l.table->low_rank() || !t.is_cpu() || !t.is_contiguous() || t.scalar_type() != dtype ||
        t.size(1) != first.size(1) || !l.ids.is_cpu() || l.ids.scalar_type() != at::kLong ||
        !l.ids.sizes().equals(lookups.front().ids.sizes()))
      return false;
  }
  return true;
}

template <typename T>
void sum_rows(std::span<const EmbeddingLookup> lookups, std::span<const int64_t* const> ids, T* out,
              int64_t rows, int64_t width) {
  std::vector<const T*> tables;
  for (const auto& l : lookups) tables.push_back(l.table->table().template data_ptr<T>());
  kernels::parallel_for(0, rows, 4, [&](int64_t first, int64_t end) {
    // One buffer per chunk, so chunks running in parallel share no scratch space and write
    // separate rows of `out`.
    std::vector<float> sum(static_cast<size_t>(width));
    for (int64_t r = first; r < end; ++r) {
      for (size_t i = 0; i < tables.size(); ++i) {
        // Row starts are plain offsets: id 3 at width 512 begins at element 1536. The ids must
        // already be checked, as nothing here tests the range.
        const T* row = tables[i] + ids[i][r] * width;
        if (i == 0) {
          for (int64_t c = 0; c < width; ++c) sum[c] = static_cast<float>(row[c]);
        } else {
          // Going through T after each add keeps the rounding of a chain of tensor adds. In bf16,
          // 256 + 1 rounds back to 256, so adding 1 twice leaves 256, where a plain float sum
          // would reach 258.
          for (int64_t c = 0; c < width; ++c)
            sum[c] = static_cast<float>(static_cast<T>(sum[c] + static_cast<float>(row[c])));
        }
      }
      for (int64_t c = 0; c < width; ++c) out[r * width + c] = static_cast<T>(sum[c]);
    }
  });
}

}  // namespace

at::Tensor summed_embeddings(std::span<const EmbeddingLookup> lookups) {
  if (lookups.empty()) throw Error("a sum of embeddings needs at least one lookup");
  if (!sums_on_cpu(lookups)) {
    at::Tensor x = lookups.front().table->forward(lookups.front().ids);
    for (const auto& l : lookups.subspan(1)) x = x + l.table->forward(l.ids);
    return x;
  }
  // Keeps the contiguous id tensors alive while `ids` points into them. Growing this vector moves
  // only handles, so earlier pointers stay valid.
  std::vector<at::Tensor> kept;
  std::vector<const int64_t*> ids;
  for (const auto& l : lookups) {
    kept.push_back(l.ids.contiguous());
    const int64_t* p = kept.back().data_ptr<int64_t>();
    // minmax_element returns the end pointer for an empty range, which must not be dereferenced.
    if (kept.back().numel() > 0) {
      const auto [lo, hi] = std::minmax_element(p, p + kept.back().numel());
      l.table->check_id(*lo < 0 ? *lo : *hi);
    }
    ids.push_back(p);
  }
  const at::Tensor& first = lookups.front().table->table();
  const int64_t rows = kept.front().numel(), width = first.size(1);
  auto shape = lookups.front().ids.sizes().vec();
  shape.push_back(width);
  at::Tensor out = at::empty(shape, first.options());
  if (first.scalar_type() == at::kFloat)
    sum_rows<float>(lookups, ids, out.data_ptr<float>(), rows, width);
  else
    sum_rows<c10::BFloat16>(lookups, ids, out.data_ptr<c10::BFloat16>(), rows, width);
  return out;
}

at::Tensor token_ids_tensor(std::span<const uint32_t> ids, at::IntArrayRef shape,
                            at::Device device) {
  // Filled on the host because the loop writes through a raw pointer; the move to `device` comes
  // last. Ids fill the grid row by row: for shape {2, 3}, ids[4] lands at [1][1].
  auto t = at::empty(shape, at::TensorOptions().dtype(at::kLong));
  if (t.numel() != static_cast<int64_t>(ids.size()))
    throw Error("token grid of " + std::to_string(ids.size()) + " ids does not fit shape " +
                shape_string(shape));
  auto* dst = t.data_ptr<int64_t>();
  for (size_t i = 0; i < ids.size(); ++i) dst[i] = ids[i];
  return t.to(device);
}

}  // namespace zorvi
