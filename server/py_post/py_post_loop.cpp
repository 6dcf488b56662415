/*
 * Answers voice queries one at a time: the samples go to the script as a NumPy array, and the
 * floats and shape it returns are copied into an embedding that is sent as the reply. The loop
 * owns both the receiver and the Python service, and leaves each query to a function that throws
 * on failure. Results are copied out under the interpreter lock, while logging and replying happen
 * after its release.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "server/py_post/py_post_loop.h"

#include <charconv>
#include <chrono>
#include <optional>

#include "base/error.h"
#include "server/logging/log.h"
#include "server/metrics.h"
#include "server/python/numpy_arrays.h"
#include "server/python/py_error.h"

namespace zorvi::server::py_post {

namespace {

// Adds ".0" to whole numbers: 1 becomes "1.0", while "0.5", "1e+20", "inf" and "nan" already hold
// one of the searched characters.
std::string float_text(float value) {
  char digits[32];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  std::string text(digits, end);
  if (text.find_first_of(".eni") == std::string::npos) text += ".0";
  return text;
}

template <class T, class F>
std::string list_text(const std::vector<T>& values, F text_of) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += text_of(values[i]);
  }
  return out + "]";
}

std::string shape_text(const std::vector<std::uint64_t>& shape) {
  return list_text(shape, [](std::uint64_t d) { return std::to_string(d); });
}

}  // namespace

// Two values of shape 2 give, for instance, "([0.5, 1.0], [2])".
std::string debug_text(const VoiceEmbedding& embedding) {
  return "(" + list_text(embedding.embeddings, float_text) + ", " + shape_text(embedding.shape) +
         ")";
}

void run_voice_embedding(PyObject* processor, VoiceQuery& query) {
  const auto start = std::chrono::steady_clock::now();
  auto result = std::make_shared<VoiceEmbedding>();
  std::optional<Error> unreadable;
  {
    // The Python references are declared after the lock, so they are released before it on every
    // way out of the block, a throw included.
    python::PyLockScope lock;
    python::PyRef pcm = python::numpy_own(std::move(query.pcm));
    python::PyRef returned =
        python::PyRef::steal(PyObject_CallMethod(processor, "run_one", "O", pcm.get()));
    if (!returned) python::throw_script_error();
    auto array = python::ReturnedArray::downcast<float>(returned.get());
    // Read before the copy, so that the shape can be logged even when copying fails.
    result->shape = array.shape();
    try {
      result->embeddings = array.copy_out<float>();
    } catch (const Error& e) {
      unreadable = e;
    }
  }
  // Logged once the lock is given back, still before the refusal of an unreadable array.
  ZLOG_INFO(kPyPostLogTarget, "generated embeddings",
            {{"shape", log::debug(shape_text(result->shape))}});
  if (unreadable) throw *unreadable;

  // The time includes the wait for the interpreter lock; a query that threw above is not measured.
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  metrics::py_post_model_duration().observe(elapsed.count());
  if (!query.reply.send(result)) {
    throw Error("failed to send response: " + debug_text(*result));
  }
}

void py_post_loop(BlockingReceiver<VoiceQuery> queries, python::PyService processor) {
  for (;;) {
    std::optional<VoiceQuery> query;
    try {
      query.emplace(queries.recv());
    } catch (const ChannelClosed&) {
      break;
    }
    try {
      run_voice_embedding(processor.object.get(), *query);
    } catch (...) {
      ZLOG_ERROR(kPyPostLogTarget, "failed to handle query",
                 {{"err", log::display(current_error_full())}});
    }
    // The reply of a failed query is dropped only now, so the request's own error comes after
    // the reason in the log.
    query.reset();
  }
  // Released without the lock: queued for the next thread that takes it.
  processor = python::PyService{};
}

}  // namespace zorvi::server::py_post
