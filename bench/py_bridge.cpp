// The Python bridge's own costs, without any model: lock scopes, one step-shaped call of a
// script function that does nothing, handing a voice sample over and copying a latent out.
//
//   build/bench/py_bridge [--quick]
//
// Prints p50 and p99 per case. Scope times are the mean of 1000 enters and leaves per sample,
// so the clock's own cost does not swamp them.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_timing.h"
#include "bench/bench_usage.h"
#include "server/python/interpreter.h"
#include "server/python/numpy_arrays.h"
#include "server/python/py_error.h"
#include "server/python/py_ref.h"

namespace zorvi::bench {
namespace {

namespace python = server::python;
using python::PyLockScope;
using python::PyRef;

constexpr int kScopeOps = 1000;
constexpr std::size_t kFrame = 1920;
constexpr std::size_t kCodes = 33;
constexpr std::size_t kVoiceSample = 240000;

struct Row {
  std::string name;
  std::vector<double> seconds;  // per operation
};

std::vector<double> time_each(int samples, int ops, const std::function<void()>& op) {
  std::vector<double> out;
  for (int s = 0; s < samples; ++s) {
    const auto start = Clock::now();
    for (int i = 0; i < ops; ++i) op();
    out.push_back(std::chrono::duration<double>(Clock::now() - start).count() / ops);
  }
  return out;
}

PyRef checked(PyObject* object) {
  if (!object) python::throw_python_error();
  return PyRef::steal(object);
}

// The script side: functions that take their arguments and do nothing with them.
PyRef script_namespace() {
  PyLockScope lock;
  PyRef globals = checked(PyDict_New());
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  checked(
      PyRun_String("def step(updates, pcm_out, flags_out, code_out):\n    pass\n"
                   "def run_one(pcm):\n    return pcm\n",
                   Py_file_input, globals.get(), globals.get()));
  return globals;
}

// A batch of B slots as the text-to-speech loop hands it to `step`: server-owned, zeroed,
// C-ordered step arrays viewed once, and each step's updates list (one word per slot) built
// under the lock; after the call the flags and every row of audio are read back.
struct StepBatch {
  explicit StepBatch(std::size_t b, PyObject* step)
      : batch(b), pcm(b * kFrame), flags(b), codes(b * kCodes), step(step) {
    PyLockScope lock;
    const auto rows = static_cast<std::int64_t>(b);
    pcm_view = python::numpy_view(pcm.data(), {rows, static_cast<std::int64_t>(kFrame)});
    flags_view = python::numpy_view(flags.data(), {rows});
    codes_view = python::numpy_view(codes.data(), {rows, static_cast<std::int64_t>(kCodes)});
    out.resize(b * kFrame);
  }

  void run() {
    PyLockScope lock;
    PyRef updates = checked(PyList_New(0));
    for (std::size_t i = 0; i < batch; ++i) {
      PyRef tokens = checked(Py_BuildValue("[iii]", 17, 402, 9));
      PyRef update =
          checked(Py_BuildValue("(nOO)", static_cast<Py_ssize_t>(i), tokens.get(), Py_None));
      PyList_Append(updates.get(), update.get());
    }
    checked(PyObject_CallFunctionObjArgs(step, updates.get(), pcm_view.get(), flags_view.get(),
                                         codes_view.get(), nullptr));
    std::memcpy(out.data(), pcm.data(), pcm.size() * sizeof(float));
    flags_seen += flags[0];
  }

  std::size_t batch;
  std::vector<float> pcm;
  std::vector<std::uint8_t> flags;
  std::vector<std::int32_t> codes;
  PyObject* step;
  PyRef pcm_view, flags_view, codes_view;
  std::vector<float> out;
  unsigned flags_seen = 0;
};

void print_table(const std::vector<Row>& rows) {
  std::printf("| case | p50 | p99 |\n|---|---|---|\n");
  for (const Row& row : rows) {
    const auto text = [](double s) {
      char buf[32];
      if (s < 1e-6) {
        std::snprintf(buf, sizeof buf, "%.1f ns", s * 1e9);
      } else {
        std::snprintf(buf, sizeof buf, "%.1f us", s * 1e6);
      }
      return std::string(buf);
    };
    std::printf("| %s | %s | %s |\n", row.name.c_str(), text(percentile(row.seconds, 0.5)).c_str(),
                text(percentile(row.seconds, 0.99)).c_str());
  }
}

int run(bool quick) {
  python::init_python_once();
  const int samples = quick ? 200 : 2000;
  const int call_samples = quick ? 300 : 3000;
  PyRef globals = script_namespace();
  PyObject* step = nullptr;
  PyObject* run_one = nullptr;
  {
    PyLockScope lock;
    step = PyDict_GetItemString(globals.get(), "step");  // borrowed: globals keeps them
    run_one = PyDict_GetItemString(globals.get(), "run_one");
  }
  StepBatch batch1(1, step);
  StepBatch batch64(64, step);
  std::vector<float> latent_source(512 * 125, 0.25f);
  PyRef latent;
  {
    PyLockScope lock;
    latent = python::numpy_own(std::move(latent_source), {1, 512, 125});
  }

  std::vector<Row> rows = {{"outermost scope (enter + leave)", {}},
                           {"nested scope (enter + leave)", {}},
                           {"step call, batch 1 (updates, 3 arrays, audio read back)", {}},
                           {"step call, batch 64 (updates, 3 arrays, audio read back)", {}},
                           {"voice sample hand-over (240000 f32, no copy) + call", {}},
                           {"latent copy-out (1 x 512 x 125 f32)", {}}};
  // The cases take turns, so a busy moment of the machine touches all of them alike.
  for (int round = 0; round < 10; ++round) {
    auto add = [&](std::size_t row, std::vector<double> times) {
      rows[row].seconds.insert(rows[row].seconds.end(), times.begin(), times.end());
    };
    add(0, time_each(samples / 10, kScopeOps, [] { PyLockScope lock; }));
    {
      PyLockScope outer;
      add(1, time_each(samples / 10, kScopeOps, [] { PyLockScope lock; }));
    }
    add(2, time_each(call_samples / 10, 1, [&] { batch1.run(); }));
    add(3, time_each(call_samples / 10, 1, [&] { batch64.run(); }));
    std::vector<std::vector<float>> voice_samples(call_samples / 10,
                                                  std::vector<float>(kVoiceSample, 0.1f));
    std::size_t next = 0;
    add(4, time_each(call_samples / 10, 1, [&] {
          PyLockScope lock;
          PyRef pcm = python::numpy_own(std::move(voice_samples[next++]));
          checked(PyObject_CallFunctionObjArgs(run_one, pcm.get(), nullptr));
        }));
    add(5, time_each(call_samples / 10, 1, [&] {
          PyLockScope lock;
          auto array = python::ReturnedArray::downcast<float>(latent.get());
          std::vector<float> values = array.copy_out<float>();
          if (values.empty()) std::abort();
        }));
  }
  std::printf("py_bridge: Python %s, %s (shared machine)\n", Py_GetVersion(),
              load_average_text().c_str());
  print_table(rows);
  return batch1.flags_seen + batch64.flags_seen == 0 ? 0 : 1;
}

}  // namespace
}  // namespace zorvi::bench

int main(int argc, char** argv) {
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") != 0)
      return zorvi::bench::usage(argv[0], " [--quick]", argv[i]);
    quick = true;
  }
  return zorvi::bench::run(quick);
}
