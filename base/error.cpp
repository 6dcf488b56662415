/*
 * Builds and prints chains of error texts: wrapping puts the new message in front of a copy of the
 * cause's chain. wrap_current and current_error_full reach the exception in flight by rethrowing
 * it, so outside a handler their `throw;` would end the program.
 */
#include "base/error.h"

#include <cstdio>

namespace zorvi {

std::vector<std::string> Error::chain_of(const std::exception& e) {
  if (auto* err = dynamic_cast<const Error*>(&e)) return err->chain_;
  return {e.what()};
}

Error::Error(std::string message, const std::exception& cause) : chain_{std::move(message)} {
  auto inner = chain_of(cause);
  chain_.insert(chain_.end(), inner.begin(), inner.end());
}

Error Error::wrap_current(std::string message) {
  std::vector<std::string> chain{std::move(message)};
  try {
    throw;
  } catch (const std::exception& e) {
    auto inner = chain_of(e);
    chain.insert(chain.end(), inner.begin(), inner.end());
  } catch (...) {
    chain.emplace_back("unknown error");
  }
  return Error(std::move(chain));
}

std::string Error::full() const {
  std::string out = chain_.front();
  if (chain_.size() == 1) return out;
  out += "\n\nCaused by:";
  if (chain_.size() == 2) {
    out += "\n    " + chain_[1];
    return out;
  }
  // Numbering starts at 0 for the first cause, right-aligned to five places: "    0: ", then "
  // 1: ".
  for (size_t i = 1; i < chain_.size(); ++i) {
    char number[32];
    std::snprintf(number, sizeof number, "%5zu: ", i - 1);
    out += "\n";
    out += number;
    out += chain_[i];
  }
  return out;
}

std::string current_error_full() {
  try {
    // Caught ahead of std::exception, whose what() would give only the outermost message.
    throw;
  } catch (const Error& e) {
    return e.full();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace zorvi
