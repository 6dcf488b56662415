/*
 * Turns named attributes into tensors of the model's width. The provider builds one conditioner
 * per configured name, either a lookup table for text values or a sinusoidal embedding for
 * numbers, and routes each request by name and then by kind. An unknown name or a value of the
 * wrong kind throws. Each conditioner also holds a learnt padding tensor that can stand in for a
 * value.
 */
#include "model/conditioners.h"

#include <cmath>
#include <sstream>

#include "base/error.h"

namespace zorvi {

std::string Condition::debug_string() const {
  std::ostringstream out;
  out << "AddToInput(Tensor[" << shape_string(tensor.sizes()) << ", " << tensor.scalar_type()
      << ", " << tensor.device() << "])";
  return out.str();
}

// The embedding table has one row more than n_bins. Row numbers follow the order of
// possible_values, so reordering that list would pair the texts with other trained rows.
LutConditioner::LutConditioner(int64_t d_model, const LutConfig& cfg, const ModelWeights& vb)
    : embed_(static_cast<int64_t>(cfg.n_bins) + 1, static_cast<int64_t>(cfg.dim), std::nullopt,
             vb.pp("embed")),
      output_proj_(static_cast<int64_t>(cfg.dim), d_model, false, vb.pp("output_proj")),
      learnt_padding_(vb.get({1, 1, d_model}, "learnt_padding")) {
  for (size_t i = 0; i < cfg.possible_values.size(); ++i) {
    value_index_[cfg.possible_values[i]] = static_cast<int64_t>(i);  // a repeated text: last wins
  }
}

// The text must match a configured value exactly. Its index becomes a (1, 1) tensor of ids, which
// is embedded to (1, 1, dim) and projected to (1, 1, d_model).
Condition LutConditioner::condition(const std::string& value) const {
  const auto it = value_index_.find(value);
  if (it == value_index_.end()) throw Error("unknown value for lut conditioner '" + value + "'");
  const at::Tensor ids = at::full(
      {1, 1}, it->second, at::TensorOptions().dtype(at::kLong).device(embed_.table().device()));
  return Condition{output_proj_.forward(embed_.forward(ids))};
}

ContinuousAttributeConditioner::ContinuousAttributeConditioner(int64_t d_model,
                                                               const ContinuousAttributeConfig& cfg,
                                                               const ModelWeights& vb)
    : output_proj_(static_cast<int64_t>(cfg.dim), d_model, false, vb.pp("output_proj")),
      learnt_padding_(vb.get({1, 1, d_model}, "learnt_padding")),
      dim_(static_cast<int64_t>(cfg.dim)),
      scale_factor_(cfg.scale_factor),
      max_period_(cfg.max_period),
      device_(vb.device()) {}

// Embeds the scaled number as cosines followed by sines. With value 2, scale 10, dim 4 and
// max_period 10000, u is 20, the frequencies are 1 and 0.0001, and the embedding is cos 20, cos
// 0.002, sin 20, sin 0.002.
Condition ContinuousAttributeConditioner::condition(float value) const {
  const float u = value * scale_factor_;
  const auto f32 = at::TensorOptions().dtype(at::kFloat).device(device_);
  const at::Tensor t = at::full({1, 1, 1}, u, f32);
  const int64_t half = dim_ / 2;
  // f_i = 1 / max_period^(i / (half - 1)), computed in f32 as the checkpoints were trained.
  std::vector<float> freqs(static_cast<size_t>(half));
  for (int64_t i = 0; i < half; ++i) {
    const float exponent = static_cast<float>(i) / static_cast<float>(half - 1);
    freqs[static_cast<size_t>(i)] = 1.0f / std::pow(max_period_, exponent);
  }
  const at::Tensor f = at::tensor(freqs, at::kFloat).to(device_).view({1, 1, half});
  const at::Tensor x = t * f;
  const at::Tensor e = at::cat({at::cos(x), at::sin(x)}, -1);
  // The sinusoids are f32, so they are converted to the projection's own type, which may differ,
  // before the product.
  return Condition{output_proj_.forward(e.to(output_proj_.weight().scalar_type()))};
}

// Each conditioner reads its weights under "conditioners" and then its own name, so the configured
// names must match those in the weight file.
ConditionProvider::ConditionProvider(int64_t d_model,
                                     const std::map<std::string, ConditionerConfig>& conditioners,
                                     const ModelWeights& vb) {
  const ModelWeights base = vb.pp("conditioners");
  for (const auto& [name, cfg] : conditioners) {
    const ModelWeights cvb = base.pp(name);
    if (const auto* lut = std::get_if<LutConfig>(&cfg)) {
      conditioners_.emplace(name, LutConditioner(d_model, *lut, cvb));
    } else {
      // A configuration that is not a lookup table is taken to be the continuous kind; std::get
      // throws if it holds anything else.
      conditioners_.emplace(name, ContinuousAttributeConditioner(
                                      d_model, std::get<ContinuousAttributeConfig>(cfg), cvb));
    }
  }
}

const Conditioner& ConditionProvider::find(const std::string& name) const {
  const auto it = conditioners_.find(name);
  if (it == conditioners_.end()) throw Error("unknown conditioner " + name);
  return it->second;
}

Condition ConditionProvider::condition_str(const std::string& name,
                                           const std::string& value) const {
  // find throws first for an unknown name, so a null pointer here means that the name exists but
  // its conditioner takes numbers.
  const auto* lut = std::get_if<LutConditioner>(&find(name));
  if (lut == nullptr) throw Error("cannot use conditioner with a str value " + name);
  return lut->condition(value);
}

Condition ConditionProvider::condition_f32(const std::string& name, float value) const {
  const auto* cont = std::get_if<ContinuousAttributeConditioner>(&find(name));
  if (cont == nullptr) throw Error("cannot use conditioner with a f32 value " + name);
  return cont->condition(value);
}

// Works for either kind, since both load a padding of (1, 1, d_model), the shape a lookup result
// has. No value is needed and no projection is applied.
Condition ConditionProvider::padding_condition(const std::string& name) const {
  return std::visit([](const auto& c) { return Condition{c.learnt_padding()}; }, find(name));
}

}  // namespace zorvi
