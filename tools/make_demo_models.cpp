// Writes the demo and mid-size model files with seeded random weights: language models with every
// optional part (depth transformer, conditioners, extra heads, cross-attention), the codec in its
// standard and a reduced configuration, a voice file and a SentencePiece tokenizer trained with
// spm_train on a built-in text. The same arguments give the same files.
//
// Usage: make_demo_models OUT_DIR [--mid]  (--help tells more)

#include <ATen/ATen.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/safetensors.h"
#include "model/speaker_conditioner.h"
#include "model/testing/codec_weights.h"
#include "model/testing/lm_weights.h"
#include "model/tokenizer.h"
#include "model/yeno.h"

namespace {

namespace fs = std::filesystem;
using namespace zorvi;

// spm_train gets this as its vocabulary size, and the demo language models are configured with the
// same number, so their text vocabulary follows the tokenizer.
constexpr uint64_t kTokenizerPieces = 128;
// The conditioner that encodes the demo voice is opened with this width, while write_lm stores its
// tensors with the cross-attention width of the TTS config. The two have to agree.
constexpr int64_t kSpeakerDim = 128;
constexpr int64_t kSpeakers = 2;

// A small English text with enough distinct words for the tokenizer's pieces.
std::string corpus() {
  const char* sentences[] = {
      "hello there how are you doing today",
      "the quick brown fox jumps over the lazy dog",
      "speech servers stream audio frames to many clients at once",
      "a model turns text into speech and speech into text",
      "please say that again a little more slowly",
      "we are testing the voice of the demo model",
      "every frame lasts eighty milliseconds of sound",
      "numbers like one two three four five six seven eight nine ten",
      "good morning good evening and good night",
      "what time is it where you are right now",
      "the weather is sunny with a light breeze from the west",
      "thank you very much for listening to this conversation",
  };
  std::ostringstream out;
  for (int round = 0; round < 40; ++round) {
    for (size_t i = 0; i < std::size(sentences); ++i) {
      // 7 and 12 share no factor, so each round writes all twelve sentences once, and `round`
      // shifts the starting point: round 0 begins with sentences 0, 7, 2. Forty rounds make 480
      // lines.
      out << sentences[(i * 7 + static_cast<size_t>(round)) % std::size(sentences)] << "\n";
    }
  }
  return out.str();
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  // Nothing is special to the shell inside single quotes except the quote itself, so each one
  // closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void train_tokenizer(const fs::path& dir) {
  const fs::path text = dir / "tokenizer-corpus.txt";
  // The temporary stream closes at the end of this statement, so the text is complete on disk
  // before spm_train reads it.
  std::ofstream(text) << corpus();
  // Run inside the folder with relative names: the model records its training arguments, and
  // only relative ones keep the file the same wherever it is written.
  const std::string cmd = "cd " + shell_quote(dir.string()) +
                          " && spm_train --input=tokenizer-corpus.txt --model_prefix=tokenizer"
                          " --vocab_size=" +
                          std::to_string(kTokenizerPieces) +
                          " --model_type=unigram --character_coverage=1.0 --num_threads=1"
                          " --pad_id=3 --minloglevel=2 > tokenizer-train.log 2>&1";
  // A failed cd also ends up here, because && passes its status on.
  if (std::system(cmd.c_str()) != 0) {
    throw Error("spm_train failed, see " + (dir / "tokenizer-train.log").string());
  }
  // Only the .model file is loaded, so the vocabulary listing is dropped.
  fs::remove(dir / "tokenizer.vocab");
  const Tokenizer tok = Tokenizer::load(dir / "tokenizer.model");
  // The language models are sized by the same constant, so a different count would leave their
  // token ids out of step with the tokenizer.
  if (tok.vocab_size() != kTokenizerPieces) {
    throw Error("tokenizer has " + std::to_string(tok.vocab_size()) + " pieces, expected " +
                std::to_string(kTokenizerPieces));
  }
}

// The quotes are part of the result, so callers insert it into the TOML as it is.
std::string toml_kind(NormKind k) {
  return k == NormKind::RmsNorm ? "\"RmsNorm\"" : "\"LayerNorm\"";
}

std::string toml_transformer(const TransformerConfig& t) {
  std::ostringstream o;
  const char* pe = t.positional_embedding == PositionalEmbedding::Rope  ? "Rope"
                   : t.positional_embedding == PositionalEmbedding::Sin ? "Sin"
                                                                        : "None";
  // This has to stay on one line as a TOML inline table. causal, norm_first, use_conv_block,
  // use_conv_bias and conv_layout are written as constants, while the other keys follow the
  // config.
  o << "{ d_model = " << t.d_model << ", num_heads = " << t.num_heads
    << ", num_layers = " << t.num_layers
    << ", causal = true, norm_first = true, bias_ff = " << (t.bias_ff ? "true" : "false")
    << ", bias_attn = " << (t.bias_attn ? "true" : "false") << ", positional_embedding = \"" << pe
    << "\", use_conv_block = false"
    << ", conv_kernel_size = " << t.conv_kernel_size << ", use_conv_bias = true"
    << ", norm = " << toml_kind(t.norm) << ", context = " << t.context
    << ", max_period = " << t.max_period << ", max_seq_len = " << t.max_seq_len
    << ", kv_repeat = " << t.kv_repeat << ", dim_feedforward = " << t.dim_feedforward
    << ", conv_layout = false";
  // TOML has no null, so an absent option is expressed by leaving its key out.
  if (t.gating) o << ", gating = \"silu\"";
  if (t.cross_attention) {
    // The array holds the kind, the norm and the width, in that order.
    o << ", cross_attention = [\"ConditionalGatedSigmoid\", " << toml_kind(t.cross_attention->norm)
      << ", " << t.cross_attention->dim << "]";
  }
  o << " }";
  return o.str();
}

// The `model` table of a module entry for `cfg`, in TOML.
std::string toml_model(const std::string& name, const LmConfig& cfg) {
  std::ostringstream o;
  o << "# " << name << "\n[" << name << "]\n";
  o << "transformer = " << toml_transformer(cfg.transformer) << "\n";
  o << "text_in_vocab_size = " << cfg.text_in_vocab_size << "\n";
  o << "text_out_vocab_size = " << cfg.text_out_vocab_size << "\n";
  o << "audio_vocab_size = " << cfg.audio_vocab_size << "\n";
  o << "audio_codebooks = " << cfg.audio_codebooks << "\n";
  if (cfg.depformer) {
    o << "depformer = { num_slices = " << cfg.depformer->num_slices;
    if (cfg.depformer->low_rank_embeddings) {
      o << ", low_rank_embeddings = " << *cfg.depformer->low_rank_embeddings;
    }
    o << ", transformer = " << toml_transformer(cfg.depformer->transformer) << " }\n";
  }
  if (cfg.extra_heads) {
    o << "extra_heads = { num_heads = " << cfg.extra_heads->num_heads
      << ", dim = " << cfg.extra_heads->dim << " }\n";
  }
  if (cfg.conditioners) {
    // Each conditioner opens a table of its own, and in TOML that ends the keys of the model's
    // table. A new key for the model must therefore be written above this loop.
    for (const auto& [cname, c] : *cfg.conditioners) {
      o << "[" << name << ".conditioners." << cname << "]\n";
      if (const auto* lut = std::get_if<LutConfig>(&c)) {
        o << "type = \"Lut\"\nn_bins = " << lut->n_bins << "\ndim = " << lut->dim
          << "\npossible_values = [";
        for (size_t i = 0; i < lut->possible_values.size(); ++i) {
          o << (i ? ", " : "") << "\"" << lut->possible_values[i] << "\"";
        }
        o << "]\n";
      } else {
        // std::get throws for any other alternative, so a new conditioner kind needs its own
        // branch here.
        const auto& ca = std::get<ContinuousAttributeConfig>(c);
        o << "type = \"ContinuousAttribute\"\ndim = " << ca.dim
          << "\nscale_factor = " << ca.scale_factor << "\nmax_period = " << ca.max_period << "\n";
      }
    }
  }
  o << "\n";
  return o.str();
}

// Writes one weight file and appends the matching table to `toml`, which main saves once at the
// end. `speaker` requires a config with cross-attention, since value() throws without one.
void write_lm(const fs::path& dir, const std::string& file, const LmConfig& cfg, uint64_t seed,
              bool speaker, std::ostringstream& toml, const std::string& name) {
  testing::WeightList list;
  testing::add_lm_tensors(list, cfg);
  if (speaker) {
    // The voice source has the width the cross-attention expects.
    testing::add_speaker_conditioner_tensors(
        list, static_cast<int64_t>(cfg.transformer.cross_attention.value().dim),
        YenoConfig::standard().seanet.dimension);
  }
  testing::write_random_weights(dir / file, list, seed);
  toml << toml_model(name, cfg);
  std::printf("wrote %s\n", (dir / file).c_str());
}

// A deterministic voiced sound: a few harmonics with a slow vibrato, 10 s at 24 kHz.
at::Tensor synthetic_voice(int64_t samples) {
  // Time in seconds, in double so that the phase summed over 240000 samples stays exact enough.
  const at::Tensor t = at::arange(samples, at::kDouble) / 24000.0;
  // The pitch swings between 130 and 150 Hz, 0.7 times a second.
  at::Tensor f0 = 140.0 + 10.0 * at::sin(2 * M_PI * 0.7 * t);
  // With a changing pitch the phase is the running sum of the frequency, not f0 times t; at 140 Hz
  // each sample adds 140/24000 of a turn.
  const at::Tensor phase = 2 * M_PI * at::cumsum(f0 / 24000.0, 0);
  at::Tensor x = at::zeros_like(t);
  // Harmonic h has the amplitude 1/h. The five add up to at most about 2.28, so the factor 0.1
  // below keeps the signal under 0.23.
  for (int h = 1; h <= 5; ++h) x = x + at::sin(phase * h) / h;
  return (0.1 * x).to(at::kFloat).view({1, 1, samples});
}

// This is a printf format that takes the program name as its one argument, so a literal percent
// sign in the text would have to be doubled.
constexpr const char* kUsage =
    "usage: %s OUT_DIR [--mid]\n"
    "Writes the demo model files (random weights, the same for the same arguments) into "
    "OUT_DIR.\n"
    "  --mid   also write the mid-size variants that the benchmarks use (about 1 GB each)\n"
    "  --help  print this message\n";

}  // namespace

// Returns 0 on success or after --help, 1 when writing the files fails and 2 for wrong arguments.
int main(int argc, char** argv) {
  std::optional<fs::path> out;
  bool mid = false;
  // Options may stand before or after OUT_DIR. A lone "-" is taken as a folder name, because an
  // option needs at least two characters.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::printf(kUsage, argv[0]);
      return 0;
    }
    if (arg == "--mid") {
      mid = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr, "%s: unknown option %s\n", argv[0], argv[i]);
      std::fprintf(stderr, kUsage, argv[0]);
      return 2;
    } else if (out) {
      std::fprintf(stderr, "%s: one OUT_DIR only, got a second: %s\n", argv[0], argv[i]);
      return 2;
    } else {
      out = arg;
    }
  }
  if (!out) {
    std::fprintf(stderr, kUsage, argv[0]);
    return 2;
  }
  const fs::path dir = *out;
  try {
    // Nothing is trained here, so autograd bookkeeping is switched off for all tensors made in
    // this block.
    c10::InferenceMode inference;
    fs::create_directories(dir);
    // The tokenizer comes first, so a missing spm_train stops the run before any weights are
    // written.
    train_tokenizer(dir);
    std::printf("wrote %s\n", (dir / "tokenizer.model").c_str());

    const YenoConfig standard = YenoConfig::standard();
    // Each file gets its own fixed seed, here and in the calls below, so adding or changing one
    // model does not alter the weights of another.
    testing::write_random_codec(dir / "codec.safetensors", standard, 100);
    testing::write_random_codec(dir / "codec-tiny.safetensors", testing::tiny_yeno_config(8), 101);
    std::printf("wrote %s and codec-tiny.safetensors\n", (dir / "codec.safetensors").c_str());

    std::ostringstream toml;
    toml << "# `model` tables of the demo language models (table form).\n\n";
    write_lm(dir, "lm-conversation.safetensors",
             testing::demo_conversation_config(kTokenizerPieces), 200, false, toml, "conversation");
    // The one demo model with speaker tensors. It has to be written before the voice block, which
    // opens this file.
    write_lm(dir, "lm-tts.safetensors", testing::demo_tts_config(kTokenizerPieces), 201, true, toml,
             "tts");
    write_lm(dir, "lm-stt.safetensors", testing::demo_stt_config(kTokenizerPieces, true), 202,
             false, toml, "stt");
    write_lm(dir, "lm-stt-plain.safetensors", testing::demo_stt_config(kTokenizerPieces, false),
             203, false, toml, "stt_plain");

    // The voice: a synthetic sample through the voice conditioner of the demo TTS model.
    {
      // Both files were written above, and reading them back ties the demo voice to exactly the
      // weights that are shipped with it.
      const auto codec_vb = ModelWeights::open(dir / "codec.safetensors", at::kFloat, at::kCPU);
      const auto lm_vb = ModelWeights::open(dir / "lm-tts.safetensors", at::kFloat, at::kCPU);
      SpeakerWavsConditioner cond(Yeno::create(standard, codec_vb), kSpeakerDim, kSpeakers,
                                  at::kFloat, lm_vb);
      // 240000 samples are ten seconds at 24 kHz.
      const at::Tensor voice = synthetic_voice(240000);
      // The same sample fills both speaker slots. "ca_src" is the tensor name that
      // load_voice_table looks up, so the file can be used as a preloaded voice.
      write_safetensors(dir / "voice.safetensors", {{"ca_src", cond.encode({voice, voice})}});
      std::printf("wrote %s\n", (dir / "voice.safetensors").c_str());
    }

    // The tables of these models go into the same models.toml. A later run without --mid rewrites
    // that file without them but leaves the mid-size weight files in place.
    if (mid) {
      using testing::MidSizeVariant;
      write_lm(dir, "mid-conversation.safetensors",
               testing::mid_size_config(MidSizeVariant::Conversation), 300, false, toml,
               "mid_conversation");
      write_lm(dir, "mid-conversation-16.safetensors",
               testing::mid_size_config(MidSizeVariant::Conversation, 16), 301, false, toml,
               "mid_conversation_16");
      write_lm(dir, "mid-tts.safetensors", testing::mid_size_config(MidSizeVariant::TextToSpeech),
               302, true, toml, "mid_tts");
      write_lm(dir, "mid-stt.safetensors", testing::mid_size_config(MidSizeVariant::SpeechToText),
               303, false, toml, "mid_stt");
    }
    // Written last, so a run that fails earlier leaves any previous models.toml unchanged.
    std::ofstream(dir / "models.toml") << toml.str();
    std::printf("wrote %s\n", (dir / "models.toml").c_str());
  } catch (const std::exception& e) {
    // Files finished before the failure stay in the folder; nothing is rolled back.
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  }
  return 0;
}
