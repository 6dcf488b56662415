#pragma once
// The language model's debug printing, switched on by YENO_VERBOSE.

#include <ATen/ATen.h>

#include <optional>
#include <string>
#include <string_view>

namespace zorvi {

// True when YENO_VERBOSE is valid UTF-8 other than "" and "0". Read once per thread, at the
// first call in that thread, and kept for the thread's life.
bool verbose_enabled();

// The rule itself, for a value read from the environment (nothing when unset).
bool verbose_value_enabled(std::optional<std::string_view> value);

// "[3, 17]": integer ids flattened and copied to the host.
std::string ids_string(const at::Tensor& ids);

}  // namespace zorvi
