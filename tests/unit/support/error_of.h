#pragma once
// What a call throws, as text, so a test can compare refusals from a table of cases.

#include <exception>
#include <string>
#include <utility>

namespace zorvi::testing {

// What error_of returns when the call throws nothing.
inline constexpr const char* kNoError = "<no error>";

// The what() of the `E` that `call` throws, or kNoError when it returns. Any other exception
// passes through, so the test fails on it.
template <class E = std::exception, class F>
std::string error_of(F&& call) {
  try {
    std::forward<F>(call)();
  } catch (const E& e) {
    return e.what();
  }
  return kNoError;
}

}  // namespace zorvi::testing
