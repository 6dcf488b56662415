/*
 * Checks how AsrModule::create fails on a bad configuration and how model_dtype reads type names.
 * Each case starts from one base configuration with a real model file but no codec or tokenizer
 * file, changes a little and looks for part of the error text. As several problems exist at once,
 * the text found shows which check comes first: dtype, model file, conditioning_delay, then codec.
 */
#include <gtest/gtest.h>

#include "base/error.h"
#include "model/testing/lm_weights.h"
#include "model/testing/random_weights.h"
#include "server/asr/asr_module.h"
#include "server/session/model_dtype.h"
#include "tests/unit/model/temp_dir.h"

namespace zorvi::server::asr {
namespace {

std::string construction_error(const AsrModuleConfig& config) {
  try {
    AsrModule::create(config, Config{}, c10::Device(c10::kCPU));
  } catch (const Error& e) {
    return e.full();
  }
  // Returned when nothing was thrown, so an unexpected success fails the text search and shows up
  // in its message.
  return "<built>";
}

TEST(AsrModuleConstruction, FailsWithTheFirstProblem) {
  zorvi::testing::TempDir dir;
  zorvi::testing::SmallLmOptions with_conditioners;
  // A model with conditioners is what makes conditioning_delay a required setting in the cases
  // below.
  with_conditioners.conditioners = true;
  const LmConfig lm = zorvi::testing::small_lm_config(with_conditioners);
  zorvi::testing::WeightList tensors;
  zorvi::testing::add_lm_tensors(tensors, lm);
  // The weights must be loadable, or the later checks would not be reached. The codec and
  // tokenizer paths below name files that are not written.
  zorvi::testing::write_random_weights(dir.file("lm.safetensors"), tensors, 1);

  AsrModuleConfig base;
  base.lm_model_file = dir.file("lm.safetensors").string();
  base.audio_tokenizer_file = dir.file("no-codec.safetensors").string();
  base.text_tokenizer_file = dir.file("no-tokenizer.model").string();
  base.model = lm;

  struct Case {
    const char* name;
    std::function<void(AsrModuleConfig&)> change;
    std::string expected;  // part of the error's full text
  };
  const Case cases[] = {
      {"unknown dtype, before any file is opened",
       [&](AsrModuleConfig& c) {
         c.dtype_override = "f17";
         // The file is missing as well, so the expected dtype error proves that the name is parsed
         // before the file is opened.
         c.lm_model_file = dir.file("missing.safetensors").string();
       },
       "cannot parse 'f17' as a dtype"},
      {"conditioners without conditioning_delay", [](AsrModuleConfig&) {},
       "missing conditioning_delay in config"},
      {"learnt padding does not help this module",
       [](AsrModuleConfig& c) { c.conditioning_learnt_padding = true; },
       "missing conditioning_delay in config"},
      {"with conditioning_delay the codec is next",
       [](AsrModuleConfig& c) { c.conditioning_delay = 0.5f; }, "no-codec.safetensors"},
      {"missing model file",
       [&](AsrModuleConfig& c) { c.lm_model_file = dir.file("absent").string(); }, "absent"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one case's change out of the next.
    AsrModuleConfig config = base;
    c.change(config);
    const std::string error = construction_error(config);
    EXPECT_NE(error.find(c.expected), std::string::npos) << c.name << ": " << error;
  }
}

TEST(AsrModuleConstruction, DtypeNames) {
  const c10::Device cpu(c10::kCPU);
  // No name at all gives Float on the CPU. The names are matched exactly, so F32 and float are
  // refused below although f32 is known.
  const std::pair<std::optional<std::string>, c10::ScalarType> cases[] = {
      {std::nullopt, c10::ScalarType::Float}, {"f16", c10::ScalarType::Half},
      {"bf16", c10::ScalarType::BFloat16},    {"f32", c10::ScalarType::Float},
      {"f64", c10::ScalarType::Double},       {"i64", c10::ScalarType::Long},
      {"u8", c10::ScalarType::Byte},
  };
  for (const auto& [name, type] : cases)
    EXPECT_EQ(model_dtype(name, cpu), type) << name.value_or("none");
  for (const char* bad : {"F32", "float", "", "u32"}) {
    EXPECT_THROW(model_dtype(std::string(bad), cpu), Error) << bad;
  }
}

}  // namespace
}  // namespace zorvi::server::asr
