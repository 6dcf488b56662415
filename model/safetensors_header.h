#pragma once
// The JSON header of a safetensors file: element types, tensor entries and the checks made on
// them before any data is touched. Needs no tensor library.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvi {

// Element types of the file format. U16/U32/U64 have no ATen type here; they are read widened
// to int64.
enum class SafetensorsDtype { F64, F32, F16, BF16, I64, I32, I16, I8, U8, Bool, U16, U32, U64 };

std::optional<SafetensorsDtype> safetensors_dtype_from_name(std::string_view name);
std::string_view safetensors_dtype_name(SafetensorsDtype dtype);
size_t safetensors_dtype_size(SafetensorsDtype dtype);

struct SafetensorsTensorInfo {
  std::string name;
  SafetensorsDtype dtype = SafetensorsDtype::F32;
  std::vector<int64_t> shape;
  uint64_t begin = 0;  // byte offsets into the data section
  uint64_t end = 0;
};

// Headers above this size are refused: no real model needs more, and it bounds what a bad file
// can make us parse.
inline constexpr uint64_t kSafetensorsMaxHeaderBytes = 100u * 1024 * 1024;

// Parses and checks a header against the size of the data section that follows it; the errors say
// what is wrong and `SafetensorsFile::open` puts the file name in front.
std::vector<SafetensorsTensorInfo> parse_safetensors_header(
    std::string_view header_json, uint64_t data_size, std::map<std::string, std::string>* metadata);

// "[2, 3]"
std::string safetensors_shape_text(const std::vector<int64_t>& shape);

}  // namespace zorvi
