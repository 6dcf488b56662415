/*
 * Keeps a batch's step buffers in vectors and lends them to Python as NumPy views, so the script's
 * results land directly in memory the server reads by row. The vectors get their size in the
 * constructor and must not be resized later, since the views point at their data. Each step passes
 * those same views plus a fresh list of update codes.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "server/py_asr/step_arrays.h"

#include <algorithm>

#include "server/python/numpy_arrays.h"
#include "server/python/py_error.h"

namespace zorvi::server::py_asr {

StepArrays::StepArrays(std::size_t batch)
    : pcm_(batch * kRowSamples), flags_(batch), tokens_(batch), heads_(batch * kExtraHeads) {
  view();
}

void StepArrays::view() {
  const auto rows = static_cast<std::int64_t>(batch());
  // The order of the step contract: flags, tokens, heads, then the audio.
  flags_view_ = python::numpy_view(flags_.data(), {rows});
  tokens_view_ = python::numpy_view(tokens_.data(), {rows});
  heads_view_ = python::numpy_view(heads_.data(), {rows, static_cast<std::int64_t>(kExtraHeads)});
  // Flat, unlike the heads: 8 rows make 15360 samples, with row 2 starting at 3840.
  pcm_view_ = python::numpy_view(pcm_.data(), {rows * static_cast<std::int64_t>(kRowSamples)});
}

// Filling in place leaves the data addresses as they were; the views are still replaced because
// the array objects themselves may have been altered.
void StepArrays::rebuild() {
  std::fill(pcm_.begin(), pcm_.end(), 0.0f);
  std::fill(flags_.begin(), flags_.end(), 0);
  std::fill(tokens_.begin(), tokens_.end(), 0);
  std::fill(heads_.begin(), heads_.end(), 0.0f);
  view();
}

const char* StepArrays::check_pcm() const {
  return python::numpy_contiguous(pcm_view_.get(), /*writable=*/true)
             ? ""
             : "pcm is not contiguous or not writable";
}

const char* StepArrays::check_outputs() const {
  if (!python::numpy_contiguous(flags_view_.get())) return "mask is not contiguous";
  if (!python::numpy_contiguous(tokens_view_.get())) return "tokens is not contiguous";
  return "";
}

void StepArrays::step(PyObject* service, const std::vector<std::int32_t>& updates) const {
  python::PyRef list = python::PyRef::steal(PyList_New(static_cast<Py_ssize_t>(updates.size())));
  if (!list) python::throw_python_error();
  for (std::size_t i = 0; i < updates.size(); ++i) {
    PyObject* code = PyLong_FromLong(updates[i]);
    if (!code) python::throw_python_error();
    // The list takes over the reference, so nothing releases it here. Should a later code fail,
    // the list is freed with its unfilled slots still null, which Python allows.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), code);
  }
  python::PyRef name = python::PyRef::steal(PyUnicode_FromString("step"));
  if (!name) python::throw_python_error();
  python::PyRef result = python::PyRef::steal(
      PyObject_CallMethodObjArgs(service, name.get(), pcm_view_.get(), flags_view_.get(),
                                 tokens_view_.get(), heads_view_.get(), list.get(), nullptr));
  if (!result) python::throw_script_error();
}

// Returns a copy, which the next step cannot overwrite; `b` = 2 takes elements 8 to 11.
std::vector<float> StepArrays::heads(std::size_t b) const {
  const auto first = heads_.begin() + static_cast<std::ptrdiff_t>(b * kExtraHeads);
  return {first, first + static_cast<std::ptrdiff_t>(kExtraHeads)};
}

}  // namespace zorvi::server::py_asr
