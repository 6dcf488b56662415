#pragma once
// The error type of the whole program: a message and a chain of causes, outermost first.
//
// Errors travel as exceptions inside a task and are caught at task and handler boundaries,
// where they are logged or turned into replies. Wrapping keeps the inner error as a cause, so
// nothing said deeper down is lost.

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvi {

class Error : public std::exception {
 public:
  explicit Error(std::string message) : chain_{std::move(message)} {}

  // An error whose causes are the chain of `cause` (its message first).
  Error(std::string message, const std::exception& cause);

  // The error's own message (the short form).
  const char* what() const noexcept override { return chain_.front().c_str(); }
  const std::string& message() const { return chain_.front(); }

  // Causes, outermost first; empty when the error has none.
  std::vector<std::string> causes() const { return {chain_.begin() + 1, chain_.end()}; }

  // The message, then "Caused by:" and one line per cause (numbered when there are two or more).
  std::string full() const;

  // Wraps the exception being handled (call from a catch block) as the cause of `message`.
  static Error wrap_current(std::string message);

  // The chain of any exception: an Error's own chain, or the single text of what().
  static std::vector<std::string> chain_of(const std::exception& e);

 private:
  explicit Error(std::vector<std::string> chain) : chain_(std::move(chain)) {}
  std::vector<std::string> chain_;
};

// The full form of whatever exception is being handled (call from a catch block).
std::string current_error_full();

// Runs `f`; an exception from it is rethrown as an Error with `message` and the exception as
// its cause.
template <class F>
auto with_context(std::string message, F&& f) -> decltype(f()) {
  try {
    return std::forward<F>(f)();
  } catch (...) {
    throw Error::wrap_current(std::move(message));
  }
}

}  // namespace zorvi
