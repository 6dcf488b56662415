#pragma once
// Conditioners: named attributes (a text chosen from a list, or a number) turned into a vector of
// the model width that the speech language model adds to its input at every step.

#include <ATen/ATen.h>

#include <map>
#include <string>
#include <variant>

#include "model/config.h"
#include "model/weights.h"

namespace zorvi {

// A tensor of shape (1, 1, d_model) in the model's dtype, added to the model input at every step,
// broadcast over batch and time.
struct Condition {
  at::Tensor tensor;

  // "AddToInput" followed by a summary of the tensor (shape, dtype, device); for logs.
  std::string debug_string() const;
};

// A text attribute: a learnt lookup table over a fixed list of values.
class LutConditioner {
 public:
  // "embed.weight" (n_bins + 1, dim), "output_proj.weight" (d_model, dim), "learnt_padding".
  LutConditioner(int64_t d_model, const LutConfig& cfg, const ModelWeights& vb);
  Condition condition(const std::string& value) const;
  const at::Tensor& learnt_padding() const { return learnt_padding_; }

 private:
  ModelEmbedding embed_;
  ModelLinear output_proj_;
  at::Tensor learnt_padding_;
  std::map<std::string, int64_t> value_index_;
};

// A number attribute: a sinusoidal embedding of the scaled value, then a learnt projection.
class ContinuousAttributeConditioner {
 public:
  // "output_proj.weight" (d_model, dim), "learnt_padding" (1, 1, d_model).
  ContinuousAttributeConditioner(int64_t d_model, const ContinuousAttributeConfig& cfg,
                                 const ModelWeights& vb);
  Condition condition(float value) const;
  const at::Tensor& learnt_padding() const { return learnt_padding_; }

 private:
  ModelLinear output_proj_;
  at::Tensor learnt_padding_;
  int64_t dim_;
  float scale_factor_;
  float max_period_;
  at::Device device_;
};

using Conditioner = std::variant<LutConditioner, ContinuousAttributeConditioner>;

class ConditionProvider {
 public:
  // `vb` narrowed by "condition_provider"; each conditioner sits under conditioners.<name>.
  ConditionProvider(int64_t d_model, const std::map<std::string, ConditionerConfig>& conditioners,
                    const ModelWeights& vb);

  Condition condition_str(const std::string& name, const std::string& value) const;
  Condition condition_f32(const std::string& name, float value) const;
  // The named conditioner's learnt padding, shared (no copy).
  Condition padding_condition(const std::string& name) const;

 private:
  const Conditioner& find(const std::string& name) const;
  std::map<std::string, Conditioner> conditioners_;
};

}  // namespace zorvi
