// Streamed text-to-speech through the real server: for 1 to 4 concurrent streams, one `tts`
// module each, on the demo model and on the mid-size text-to-speech variant. Clients speak
// WebSocket to an in-process server on 127.0.0.1 and send their words as a client would (one Text
// message per word, then the end-of-text byte). The table gives the time to first audio, the
// real-time factor, and the server's time per step against the bare model step of the same
// model, timed in the same run at the same concurrency; then the bare step's language-model part
// against its memory bound, a probe reading what that part reads, timed in turns with it by each
// stream at once (so with 3 streams the bound is what the memory gives three readers).
//
// Usage: tts_stream [--quick] [--models DIR] [--threads N]
//   --models DIR (or ZORVI_BENCH_MODELS): the files of make_demo_models, with --mid for the
//   mid-size rows; without either, make_demo_models writes them into a temporary folder.
//   --quick: the demo model only, shorter texts, one round. --threads: intra-op threads.
// The modules of one model share its weights, as the streams of one module would; every stream
// still has its own caches, codec state and synthesis lock.

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>

#include "model/kernel_pool.h"
#include "model/cpu_threads.h"
#include "model/safetensors.h"
#include "model/speaker_conditioner.h"
#include "model/testing/lm_weights.h"
#include "model/tokenizer.h"
#include "server/http/connection.h"
#include "server/logging/log.h"
#include "server/modules/module.h"
#include "server/runtime/runtime.h"
#include "server/tts/tts_module.h"

#include "bench/bench_options.h"
#include "bench/bench_run.h"
#include "bench/bench_timing.h"
#include "bench/demo_model_files.h"
#include "bench/lm_step_probe.h"
#include "bench/lm_step_timing.h"
#include "bench/tts_stream_client.h"

namespace {

namespace fs = std::filesystem;
using namespace zorvi;
using namespace zorvi::server;
using tcp = asio::ip::tcp;

constexpr int kMaxStreams = 4;
constexpr const char* kVoice = "bench";

// Keeps the warnings and errors of the server, which would otherwise go unseen: a stream that
// failed must not pass for a fast one.
class ProblemLog : public log::Dispatcher {
 public:
  log::LevelFilter max_level() const override { return log::LevelFilter(log::Level::Warn); }
  void dispatch(const log::Record& record) override {
    std::lock_guard lock(mutex_);
    if (count_++ == 0) {
      first_ = record.message;
      if (const std::string* err = record.field("err")) first_ += ": " + *err;
    }
  }
  std::pair<int, std::string> problems() {
    std::lock_guard lock(mutex_);
    return {count_, first_};
  }

 private:
  std::mutex mutex_;
  int count_ = 0;
  std::string first_;
};

struct Variant {
  std::string name;
  LmConfig model;
  fs::path lm_file;
  fs::path voice_file;
};

TtsGenerationConfig generation(const LmConfig& model) {
  TtsGenerationConfig g;
  g.acoustic_delay = 2;
  g.text_pad_token = 3;
  g.text_bos_token = 1;
  g.text_eos_token = 2;
  g.text_eop_token = 0;
  g.text_start_token = static_cast<std::uint32_t>(model.text_in_vocab_size - 1);
  g.text_audio_delay_in_tokens = 16;
  g.max_consecutive_pads = 10;
  g.extra_steps = 5;
  g.speaker_cond_duration_s = 10;
  g.speaker_cond_dim = model.transformer.cross_attention.value().dim;
  g.speaker_cond_n_speakers = 2;
  return g;
}

// A voice for a model that has none among the demo files: random, like its weights, in the
// shape the voice conditioner gives.
fs::path write_random_voice(const fs::path& dir, const LmConfig& model) {
  const auto dim = static_cast<int64_t>(model.transformer.cross_attention.value().dim);
  const fs::path file = dir / "mid-voice.safetensors";
  at::manual_seed(7);
  write_safetensors(file, {{"ca_src", at::randn({1, 2 * kEmptySourceFramesPerSpeaker, dim})}});
  return file;
}

std::vector<Variant> variants(const fs::path& models, const fs::path& scratch, bool quick) {
  const auto pieces = Tokenizer::load(models / "tokenizer.model").vocab_size();
  std::vector<Variant> out;
  out.push_back({"demo tts", testing::demo_tts_config(pieces), models / "lm-tts.safetensors",
                 models / "voice.safetensors"});
  if (quick) return out;
  if (!fs::exists(models / "mid-tts.safetensors")) {
    std::fprintf(stderr, "no mid-tts.safetensors in %s (make_demo_models --mid): demo only\n",
                 models.c_str());
    return out;
  }
  const LmConfig mid = testing::mid_size_config(testing::MidSizeVariant::TextToSpeech);
  out.push_back(
      {"mid-size tts", mid, models / "mid-tts.safetensors", write_random_voice(scratch, mid)});
  return out;
}

// `kMaxStreams` modules over one load of the model's files.
std::vector<std::shared_ptr<TtsModule>> load_modules(const Variant& v, const fs::path& models,
                                                     const Config& server) {
  TtsModuleConfig config;
  config.lm_model_file = v.lm_file.string();
  config.text_tokenizer_file = (models / "tokenizer.model").string();
  config.audio_tokenizer_file = (models / "codec.safetensors").string();
  config.speaker_tokenizer_file = config.audio_tokenizer_file;
  config.voices = {{kVoice, v.voice_file.string()}};
  config.voice_dir = server.log_dir;
  config.model = v.model;
  config.generation = generation(v.model);
  std::vector<std::shared_ptr<TtsModule>> modules{TtsModule::create(config, server, at::kCPU)};
  while (modules.size() < kMaxStreams)
    modules.push_back(std::make_shared<TtsModule>(modules.front()->parts()));
  return modules;
}

std::vector<std::string> text_words(int count) {
  static const char* kText[] = {
      "hello", "there",  "how",          "are",  "you",   "doing", "today",  "the",   "quick",
      "brown", "fox",    "jumps",        "over", "the",   "lazy",  "dog",    "every", "frame",
      "lasts", "eighty", "milliseconds", "of",   "sound", "good",  "morning"};
  std::vector<std::string> words;
  for (int i = 0; i < count; ++i) words.emplace_back(kText[i % std::size(kText)]);
  return words;
}

std::string random_key() {
  std::random_device rd;
  char buffer[33];
  for (int i = 0; i < 32; i += 8) std::snprintf(buffer + i, 9, "%08x", rd());
  return buffer;
}

// Runs `count` calls of `f(i)` at once, each on its own thread.
template <class F>
void concurrently(int count, F f) {
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) threads.emplace_back([&f, i] { f(i); });
  for (auto& t : threads) t.join();
}

// The bare model step and its language model's part, with that part's memory bound: the time a
// probe takes to read what the part reads (bench/lm_step_probe.h), run by each thread after each
// of its steps, so the bound sees the same streams reading at once. Medians over the threads.
struct BareStep {
  double step_ms = 0;
  double lm_ms = 0;
  double lm_bound_ms = 0;
};

// The bare model step at the same concurrency: each thread on its own copy of one module's
// model and codec, with the voice and condition a stream uses.
BareStep bare_step(const LmConfig& model, const std::vector<std::shared_ptr<TtsModule>>& modules,
                   int streams, int steps) {
  testing::WeightList list;
  testing::add_lm_tensors(list, model);
  std::vector<double> step_ms(static_cast<std::size_t>(streams)),
      lm_ms(static_cast<std::size_t>(streams)), bound_ms(static_cast<std::size_t>(streams));
  std::barrier all_counted(streams);
  concurrently(streams, [&](int i) {
    c10::InferenceMode inference;
    // A share of the cores as the server's model threads take, sized once all are counted.
    KernelThreadShare cores;
    cores.apply();
    all_counted.arrive_and_wait();
    cores.apply();
    const TtsModule::Parts& parts = modules[static_cast<std::size_t>(i)]->parts();
    MultistreamLm lm = parts.lm_model;
    Yeno codec = parts.audio_tokenizer;
    codec.reset_state();
    std::optional<Condition> condition;
    if (const ConditionProvider* provider = lm.condition_provider())
      condition = provider->condition_str("control", "also_good");
    bench::StepExtras extras;
    extras.cross_source = parts.voices.at(kVoice);
    extras.condition = condition ? &*condition : nullptr;
    bench::ReadProbe probe = bench::step_probe(
        model, list, lm.dtype(), extras.cross_source ? extras.cross_source->size(1) : 0);
    // The copy starts with empty caches: after its n-th step each ring holds min(n, context) rows.
    const auto context = static_cast<double>(model.transformer.context);
    const auto read = [&](int taken) {
      probe.read(std::min(static_cast<double>(taken), context) / context);
    };
    const bench::StepTimes times = bench::time_lm_steps(lm, &codec, extras, 5, steps, read);
    const auto at = static_cast<std::size_t>(i);
    step_ms[at] = times.total_ms();
    lm_ms[at] = times.lm_ms;
    bound_ms[at] = times.probe_ms;
  });
  return {bench::median(step_ms), bench::median(lm_ms), bench::median(bound_ms)};
}

struct Row {
  std::string model;
  int streams = 0;
  std::size_t runs = 0;
  double ttfa_p50_ms = 0, ttfa_p95_ms = 0;
  double rtf_p50 = 0, rtf_max = 0;
  double server_step_ms = 0;
  BareStep bare;
  std::string failure;
};

std::string target(int module, const std::string& key, int seed) {
  return "/api/tts" + std::to_string(module) + "_streaming?format=Pcm&voice=" + kVoice +
         "&seed=" + std::to_string(seed) + "&max_seq_len=1500&auth_id=" + key;
}

// `rounds` rounds of `streams` clients at once, client i on module i.
std::vector<bench::TtsStreamTimes> run_streams(unsigned short port, const std::string& key,
                                               int streams, int rounds,
                                               const std::vector<std::string>& words) {
  std::vector<bench::TtsStreamTimes> runs;
  std::mutex mutex;
  for (int round = 0; round < rounds; ++round) {
    concurrently(streams, [&](int i) {
      auto times = bench::stream_words(port, target(i, key, 100 * round + i), words);
      std::lock_guard lock(mutex);
      runs.push_back(std::move(times));
    });
  }
  return runs;
}

Row measure(const std::string& name, const LmConfig& model,
            const std::vector<std::shared_ptr<TtsModule>>& modules, unsigned short port,
            const std::string& key, int streams, int rounds,
            const std::vector<std::string>& words) {
  Row row;
  row.model = name;
  row.streams = streams;
  std::vector<double> ttfa, rtf, step, frames;
  for (const auto& r : run_streams(port, key, streams, rounds, words)) {
    if (!r.close_reason.empty() || r.frames < 2) {
      row.failure = r.close_reason.empty() ? "a stream gave fewer than two frames" : r.close_reason;
      continue;
    }
    ttfa.push_back(1000 * r.first_audio_s);
    rtf.push_back(r.real_time_factor());
    step.push_back(r.step_ms());
    frames.push_back(static_cast<double>(r.frames));
  }
  row.runs = ttfa.size();
  row.ttfa_p50_ms = bench::percentile(ttfa, 0.5);
  row.ttfa_p95_ms = bench::percentile(ttfa, 0.95);
  row.rtf_p50 = bench::percentile(rtf, 0.5);
  row.rtf_max = bench::percentile(rtf, 1.0);
  row.server_step_ms = bench::median(step);
  // As many steps as a stream decodes, from an empty cache as a stream starts.
  const int bare_steps = std::max(10, static_cast<int>(bench::median(frames)));
  row.bare = bare_step(model, modules, streams, bare_steps);
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = bench::parse_shared_options(argc, argv);
  if (!options) return 2;
  const bool quick = options->quick;
  std::optional<fs::path> models_arg;
  if (!options->models_dir.empty()) {
    models_arg = options->models_dir;
  } else if (const char* env = std::getenv("ZORVI_BENCH_MODELS"); env != nullptr && *env != '\0') {
    models_arg = env;
  }
  auto problems = std::make_shared<ProblemLog>();
  log::install_global(problems);

  std::vector<Row> rows;
  const int status = bench::run_reporting_errors([&] {
    const bench::ScratchDir scratch_dir("zorvi-bench-tts");
    const fs::path& scratch = scratch_dir.path();
    c10::InferenceMode inference;
    const fs::path models = models_arg ? *models_arg : scratch / "models";
    if (!models_arg) bench::make_models(models, !quick);
    fs::create_directories(scratch / "logs");

    auto config = std::make_shared<Config>();
    const std::string key = random_key();
    config->authorized_ids = {key};
    config->log_dir = (scratch / "logs").string();
    config->instance_name = "bench";

    const std::vector<std::string> words = text_words(quick ? 8 : 30);
    for (const Variant& v : variants(models, scratch, quick)) {
      std::fprintf(stderr, "loading %s ...\n", v.name.c_str());
      const auto modules = load_modules(v, models, *config);
      release_kernel_threads();  // as the server does after loading
      Runtime runtime;
      Router router;
      for (int i = 0; i < kMaxStreams; ++i) {
        Module module{ModuleKind::Tts, "/api/tts" + std::to_string(i), "", "",
                      modules[static_cast<std::size_t>(i)]};
        router.merge(module_router(module, config));
      }
      auto shared_router = std::make_shared<Router>(std::move(router));
      tcp::acceptor acceptor(runtime.executor(),
                             tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      const unsigned short port = acceptor.local_endpoint().port();
      asio::co_spawn(runtime.executor(), serve(acceptor, shared_router), asio::detached);

      // Warm-up: every module once, all at the same time.
      run_streams(port, key, 1, 1, text_words(4));
      const bool mid = v.name.rfind("mid", 0) == 0;
      const int rounds = quick ? 1 : mid ? 2 : 4;
      for (int streams : {1, 2, 3, kMaxStreams}) {
        std::fprintf(stderr, "%s, %d stream(s) ...\n", v.name.c_str(), streams);
        rows.push_back(measure(v.name, v.model, modules, port, key, streams, rounds, words));
      }
      boost::system::error_code ec;
      acceptor.close(ec);
    }
    return 0;
  });
  if (status != 0) return status;

  std::printf("intra-op threads %d, %s on %u cores\n", zorvi::kernels::kernel_threads(),
              bench::load_average_text().c_str(), std::thread::hardware_concurrency());
  std::printf(
      "\n| model | streams | runs | first audio p50 ms | first audio p95 ms | RTF p50 | RTF max | "
      "server step ms | bare step ms | overhead | bare LM ms | LM bound ms | LM / bound |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const auto& r : rows) {
    std::printf(
        "| %s | %d | %zu | %.0f | %.0f | %.3f | %.3f | %.2f | %.2f | %.2fx | %.2f | %.2f | %.2fx "
        "|%s\n",
        r.model.c_str(), r.streams, r.runs, r.ttfa_p50_ms, r.ttfa_p95_ms, r.rtf_p50, r.rtf_max,
        r.server_step_ms, r.bare.step_ms, r.server_step_ms / r.bare.step_ms, r.bare.lm_ms,
        r.bare.lm_bound_ms, r.bare.lm_ms / r.bare.lm_bound_ms,
        r.failure.empty() ? "" : (" failed: " + r.failure).c_str());
  }
  const auto [count, first] = problems->problems();
  if (count > 0)
    std::printf("\nserver warnings and errors: %d, the first: %s\n", count, first.c_str());
  return 0;
}
