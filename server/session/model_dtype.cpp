/*
 * Turns an optional dtype name into the tensor library's element type, falling back to a default
 * that depends on the device.
 */
#include "server/session/model_dtype.h"

#include <utility>

#include "base/error.h"

namespace zorvi::server {

c10::ScalarType model_dtype(const std::optional<std::string>& dtype_override,
                            const c10::Device& device) {
  if (!dtype_override) return device.is_cuda() ? c10::ScalarType::BFloat16 : c10::ScalarType::Float;
  static const std::pair<const char*, c10::ScalarType> kNames[] = {
      {"u8", c10::ScalarType::Byte},       {"i64", c10::ScalarType::Long},
      {"bf16", c10::ScalarType::BFloat16}, {"f16", c10::ScalarType::Half},
      {"f32", c10::ScalarType::Float},     {"f64", c10::ScalarType::Double},
  };
  for (const auto& [name, type] : kNames) {
    // The match is exact: "F32" or an empty override finds no entry and ends in an error, not in
    // the device default.
    if (*dtype_override == name) return type;
  }
  // Tested apart from the table so that a known but unsupported name gets its own message.
  if (*dtype_override == "u32") throw Error("the tensor library has no u32 element type");
  throw Error("cannot parse '" + *dtype_override + "' as a dtype");
}

}  // namespace zorvi::server
