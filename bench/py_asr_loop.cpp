// The Python speech-to-text model loop's own cost around a script: every slot fed ahead, a
// script whose step spins 5 ms + 0.2 ms per active slot and times itself, and the loop as the
// server runs it (drain, step, word collection, "Step" to every slot).
//
//   build/bench/py_asr_loop [--quick]
//
// Prints, per batch size, the loop's period and the script's own time (p50, p95) and their
// ratio; the largest batch whose p95 period stays within one 80 ms frame; and, for a module
// with no client, the share of time its loop holds the interpreter lock (seen by another
// thread that takes it at random moments). Each case runs in a child process of its own, so
// every loop starts on a fresh interpreter and ends with its process. Logging is not
// installed, so the per-step log line costs nothing here.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_usage.h"
#include "server/batched_asr/slots.h"
#include "server/py_asr/model_loop.h"
#include "server/python/interpreter.h"
#include "server/python/load_service.h"
#include "server/python/py_error.h"
#include "server/python/py_ref.h"

namespace zorvi::bench {
namespace {

namespace python = server::python;
using python::PyLockScope;
using python::PyRef;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFrame = 1920;
constexpr double kFrameMs = 80.0;

constexpr const char* kScript = R"(
import time

class Spin:
    def __init__(self):
        self.starts = []
        self.spins = []

    def step(self, batch_pcm, flags_out, tokens_out, extra_heads, updates):
        start = time.perf_counter()
        active = [1 if u != 0 else 0 for u in updates]
        flags_out[:] = active
        n = sum(active)
        if n == 0:
            return
        end = start + 0.005 + 0.0002 * n
        while time.perf_counter() < end:
            pass
        tokens_out[:] = 0
        self.starts.append(start)
        self.spins.append(time.perf_counter() - start)

def init(batch_size, config):
    return Spin()
)";

struct Stats {
  double period_p50 = 0, period_p95 = 0, spin_p50 = 0, spin_p95 = 0;
};

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

std::vector<double> float_list(PyObject* object, const char* name) {
  PyRef list = PyRef::steal(PyObject_GetAttrString(object, name));
  if (!list) python::throw_python_error();
  std::vector<double> out(static_cast<std::size_t>(PyList_Size(list.get())));
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = PyFloat_AsDouble(PyList_GetItem(list.get(), static_cast<Py_ssize_t>(i)));
  return out;
}

// A module of `batch` slots, each fed `frames` frames ahead, its loop running on a thread of
// its own; `service` is a second reference to the script's object.
struct LoopUnderTest {
  std::shared_ptr<server::batched_asr::AsrSlotTable> table;
  std::vector<server::batched_asr::AcquiredSlot> ends;
  PyRef service;
};

LoopUnderTest start_loop(std::size_t batch, std::size_t fed_slots, std::size_t frames) {
  python::PyService loaded =
      python::load_py_service("bench.py", kScript, std::nullopt, std::nullopt, batch);
  LoopUnderTest out;
  {
    PyLockScope lock;
    out.service = PyRef::borrow(loaded.object.get());
  }
  out.table = std::make_shared<server::batched_asr::AsrSlotTable>(batch);
  std::atomic<std::uint64_t> ids{1};
  for (std::size_t i = 0; i < fed_slots; ++i) {
    auto slot = *server::batched_asr::acquire_asr_slot(*out.table, ids);
    slot.in_tx.try_send(server::asr::InMsg{server::asr::in::Init{}});
    slot.in_tx.try_send(
        server::asr::InMsg{server::asr::in::Audio{std::vector<float>(frames * kFrame, 0.1f)}});
    out.ends.push_back(std::move(slot));
  }
  server::py_asr::PyAsrLoopParts parts{
      std::move(loaded), [](const std::vector<std::uint32_t>&) { return std::string("w"); },
      out.table, 0};
  std::thread([parts = std::move(parts)]() mutable {
    try {
      server::py_asr::py_asr_model_loop(std::move(parts));
    } catch (...) {
      std::fprintf(stderr, "the loop ended\n");
      std::_Exit(1);
    }
  }).detach();
  return out;
}

// Runs `batch` fed slots for `steps` steps with data.
Stats run_batch(std::size_t batch, std::size_t steps) {
  python::init_python_once();
  LoopUnderTest loop = start_loop(batch, batch, steps + 40);
  std::vector<double> starts, spins;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    PyLockScope lock;
    starts = float_list(loop.service.get(), "starts");
    if (starts.size() >= steps + 10) {
      spins = float_list(loop.service.get(), "spins");
      break;
    }
  }
  // The first steps (the reset and the first frames) warm the loop up.
  std::vector<double> periods;
  for (std::size_t i = 11; i < starts.size(); ++i) periods.push_back(starts[i] - starts[i - 1]);
  spins.erase(spins.begin(), spins.begin() + 10);
  return {percentile(periods, 0.5) * 1e3, percentile(periods, 0.95) * 1e3,
          percentile(spins, 0.5) * 1e3, percentile(spins, 0.95) * 1e3};
}

// The share of random moments at which another thread finds the lock taken by an idle loop.
Stats run_idle(std::size_t batch, std::size_t probes) {
  python::init_python_once();
  LoopUnderTest loop = start_loop(batch, 0, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pause_us(0, 3000);
  std::size_t waited = 0;
  std::vector<double> waits;
  for (std::size_t i = 0; i < probes; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
    const auto start = Clock::now();
    { PyLockScope lock; }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    waits.push_back(ms);
    waited += ms > 0.05 ? 1 : 0;
  }
  return {static_cast<double>(waited) / static_cast<double>(probes), percentile(waits, 0.5),
          percentile(waits, 0.95), 0};
}

// Runs `job` in a child process and reads its result back.
template <class Job>
Stats in_child(Job job) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const Stats s = job();
    if (write(fds[1], &s, sizeof s) != static_cast<ssize_t>(sizeof s)) std::_Exit(1);
    std::_Exit(0);
  }
  close(fds[1]);
  Stats s;
  const bool got = read(fds[0], &s, sizeof s) == static_cast<ssize_t>(sizeof s);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!got) {
    std::fprintf(stderr, "a case failed\n");
    std::exit(1);
  }
  return s;
}

int run(bool quick) {
  const std::size_t steps = quick ? 40 : 150;
  std::printf("%-8s %12s %12s %12s %12s %8s\n", "batch", "period p50", "period p95", "script p50",
              "script p95", "ratio");
  for (const std::size_t batch : {1, 8, 64}) {
    const Stats s = in_child([&] { return run_batch(batch, steps); });
    std::printf("%-8zu %10.2fms %10.2fms %10.2fms %10.2fms %7.3fx\n", batch, s.period_p50,
                s.period_p95, s.spin_p50, s.spin_p95, s.period_p50 / s.spin_p50);
  }
  std::size_t held = 0;
  double held_p95 = 0;
  const std::vector<std::size_t> sizes =
      quick ? std::vector<std::size_t>{256, 352} : std::vector<std::size_t>{256, 320, 352, 368};
  for (const std::size_t batch : sizes) {
    const Stats s = in_child([&] { return run_batch(batch, quick ? 20 : 60); });
    if (s.period_p95 > kFrameMs) break;
    held = batch;
    held_p95 = s.period_p95;
  }
  std::printf("streams held (p95 period <= %.0f ms, sizes tried:", kFrameMs);
  for (const std::size_t b : sizes) std::printf(" %zu", b);
  std::printf("): %zu (p95 %.2f ms)\n", held, held_p95);
  const Stats idle = in_child([&] { return run_idle(8, quick ? 300 : 2000); });
  std::printf(
      "idle module, 8 slots: lock found held at %.0f%% of random moments, wait p50 "
      "%.3f ms, p95 %.3f ms\n",
      idle.period_p50 * 100, idle.period_p95, idle.spin_p50);
  return 0;
}

}  // namespace
}  // namespace zorvi::bench

int main(int argc, char** argv) {
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
      continue;
    }
    return zorvi::bench::usage(argv[0], " [--quick]", argv[i]);
  }
  return zorvi::bench::run(quick);
}
