// The Python text-to-speech model loop in-process, against a script whose step spins for
// 10 ms + 0.4 ms per active slot and times itself: how much the server adds to each step
// (gathering, the updates list, copying the arrays out, encoding and sending every slot's
// frame) at batch 1, 8 and 64 for "Pcm" and "OggOpus", and how many streams one loop holds
// with the p95 step period at most 80 ms (a frame is 80 ms of audio).
//
//   build/bench/py_tts_loop [--quick]
//
// The formats and batches are interleaved round by round, so a shared machine's load falls on
// all of them alike.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "bench/bench_timing.h"
#include "bench/bench_usage.h"
#include "server/protocol/output_format.h"
#include "server/py_tts/model_loop.h"
#include "server/py_tts/slots.h"
#include "server/python/load_service.h"
#include "server/python/py_error.h"
#include "server/python/py_ref.h"

namespace zorvi::bench {
namespace {

namespace python = server::python;
namespace py_tts = server::py_tts;
using server::OutputFormat;

constexpr double kRealTime = 0.080;  // one frame

// Every started entry gets AR_STEP|HAS_PCM and a tone; the step spins for its cost and keeps
// the start of each step and its own time.
constexpr const char* kScript = R"(import math
import time
import numpy as np

class Service:
    def __init__(self, batch_size):
        self.active = [False] * batch_size
        self.starts = []
        self.times = []
        t = np.arange(1920) / 24000
        self.tone = (0.3 * np.sin(2 * math.pi * 220 * t)).astype(np.float32)

    def step(self, updates, pcm_out, flags_out, code_out):
        start = time.perf_counter()
        self.starts.append(start)
        for b, tokens, voice in updates:
            if tokens[0] == -1:
                self.active[b] = True
        n = sum(self.active)
        until = start + 0.010 + 0.0004 * n
        while time.perf_counter() < until:
            pass
        flags_out[:] = 0
        for b, active in enumerate(self.active):
            if active:
                flags_out[b] = 8 | 1
                pcm_out[b] = self.tone
        self.times.append(time.perf_counter() - start)

def init(batch_size, config):
    return Service(batch_size)
)";

struct Sample {
  std::vector<double> periods;  // seconds between step starts
  std::vector<double> script;   // the script's own time per step
};

std::vector<double> float_list(PyObject* object, const char* name) {
  python::PyRef list = python::PyRef::steal(PyObject_GetAttrString(object, name));
  if (!list) python::throw_python_error();
  std::vector<double> out;
  for (Py_ssize_t i = 0; i < PyList_Size(list.get()); ++i)
    out.push_back(PyFloat_AsDouble(PyList_GetItem(list.get(), i)));
  return out;
}

// One loop serving `batch` streams of `format` for `steps` steps.
Sample run(const std::filesystem::path& script, std::size_t batch, OutputFormat format,
           std::size_t steps) {
  python::PyService service =
      python::load_py_service("tts.py", "", script.string(), std::nullopt, batch);
  python::PyRef kept;
  {
    python::PyLockScope lock;
    kept = python::PyRef::borrow(service.object.get());
  }
  auto table = std::make_shared<py_tts::PyTtsSlotTable>(batch);
  std::vector<py_tts::AcquiredPySlot> slots;
  for (std::size_t b = 0; b < batch; ++b) {
    auto slot = py_tts::acquire_py_slot(*table, format, std::nullopt);
    slot->input.send_now(py_tts::input::Word{"word", {1, 2, 3}});
    slots.push_back(std::move(*slot));
  }
  std::thread loop([table, service = std::move(service)]() mutable {
    py_tts::py_tts_model_loop(std::move(table), std::move(service));
  });
  // The streams' readers: take every chunk as it comes.
  std::atomic<bool> stop{false};
  std::thread readers([&] {
    while (!stop.load()) {
      for (auto& slot : slots) {
        while (slot.output.try_recv().has_value()) {
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  const auto enough = [&] {
    python::PyLockScope lock;
    python::PyRef times = python::PyRef::steal(PyObject_GetAttrString(kept.get(), "times"));
    return static_cast<std::size_t>(PyList_Size(times.get())) >= steps + 2;
  };
  while (!enough()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop.store(true);
  readers.join();
  slots.clear();  // the loop empties the slots at its next gather
  table.reset();  // and ends once nothing else holds the table
  loop.join();

  python::PyLockScope lock;
  const std::vector<double> starts = float_list(kept.get(), "starts");
  const std::vector<double> times = float_list(kept.get(), "times");
  Sample sample;
  // The first two steps take the words in; then every slot is active.
  for (std::size_t i = 2; i + 1 < starts.size() && sample.periods.size() < steps; ++i) {
    sample.periods.push_back(starts[i + 1] - starts[i]);
    sample.script.push_back(times[i]);
  }
  kept = python::PyRef{};
  return sample;
}

}  // namespace
}  // namespace zorvi::bench

int main(int argc, char** argv) {
  using namespace zorvi::bench;
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else {
      return usage(argv[0], " [--quick]", argv[i]);
    }
  }
  const auto script = std::filesystem::temp_directory_path() /
                      ("zorvi_py_tts_loop_" + std::to_string(::getpid()) + ".py");
  std::ofstream(script) << kScript;

  const std::size_t rounds = quick ? 1 : 3;
  const std::size_t steps = quick ? 10 : 40;
  const std::vector<std::size_t> batches{1, 8, 64};
  const std::vector<OutputFormat> formats{OutputFormat::Pcm, OutputFormat::OggOpus};
  std::map<std::pair<std::size_t, OutputFormat>, Sample> samples;
  for (std::size_t r = 0; r < rounds; ++r) {
    for (const std::size_t b : batches) {
      for (const OutputFormat f : formats) {
        Sample s = run(script, b, f, steps);
        auto& all = samples[{b, f}];
        all.periods.insert(all.periods.end(), s.periods.begin(), s.periods.end());
        all.script.insert(all.script.end(), s.script.begin(), s.script.end());
      }
    }
  }
  std::printf("%-8s %5s %12s %12s %12s %12s %7s\n", "format", "batch", "period p50", "period p95",
              "script p50", "server p50", "ratio");
  for (const OutputFormat f : formats) {
    for (const std::size_t b : batches) {
      const Sample& s = samples[{b, f}];
      const double period = median(s.periods);
      const double own = median(s.script);
      std::printf("%-8s %5zu %10.2fms %10.2fms %10.2fms %10.2fms %6.2fx\n",
                  std::string(zorvi::server::output_format_name(f)).c_str(), b, period * 1e3,
                  percentile(s.periods, 0.95) * 1e3, own * 1e3, (period - own) * 1e3, period / own);
    }
  }

  // Streams held: the largest batch of these whose p95 period stays within real time.
  const std::vector<std::size_t> held_batches =
      quick ? std::vector<std::size_t>{96, 144}
            : std::vector<std::size_t>{96, 112, 128, 144, 160, 168};
  std::printf("\n%-8s %5s %12s %s\n", "format", "batch", "period p95", "within 80 ms");
  for (const OutputFormat f : formats) {
    std::size_t held = 0;
    for (const std::size_t b : held_batches) {
      const Sample s = run(script, b, f, steps);
      const double p95 = percentile(s.periods, 0.95);
      const bool within = p95 <= kRealTime;
      if (within) held = b;
      std::printf("%-8s %5zu %10.2fms %s\n",
                  std::string(zorvi::server::output_format_name(f)).c_str(), b, p95 * 1e3,
                  within ? "yes" : "no");
    }
    std::printf("%-8s streams held: %zu\n",
                std::string(zorvi::server::output_format_name(f)).c_str(), held);
  }
  std::filesystem::remove(script);
  return 0;
}
