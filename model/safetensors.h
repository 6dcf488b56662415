#pragma once
// safetensors files: an 8-byte little-endian header length, a JSON header naming every tensor
// (dtype, shape, byte range in the data section), then the raw little-endian data.
//
// The reader memory-maps the file and checks the whole header before any tensor data is touched;
// tensors are copied out (converted to the asked dtype and device) so nothing handed out refers
// to the mapping. The writer is used by the session logs and the test models.

#include <ATen/ATen.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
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

class SafetensorsFile {
 public:
  // Maps the file and validates its header; a malformed file fails naming the file.
  static std::shared_ptr<const SafetensorsFile> open(const std::filesystem::path& path);

  ~SafetensorsFile();
  SafetensorsFile(const SafetensorsFile&) = delete;
  SafetensorsFile& operator=(const SafetensorsFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const std::vector<SafetensorsTensorInfo>& tensors() const { return tensors_; }
  const std::map<std::string, std::string>& metadata() const { return metadata_; }
  const SafetensorsTensorInfo* find(std::string_view name) const;

  // A copy of the tensor in its own type (unsigned types widened to int64), on the CPU.
  at::Tensor load(std::string_view name) const;
  // A copy of the tensor converted to `dtype` on `device`.
  at::Tensor load(std::string_view name, at::ScalarType dtype, at::Device device) const;

 private:
  SafetensorsFile() = default;
  at::Tensor load_info(const SafetensorsTensorInfo& info) const;

  std::filesystem::path path_;
  const uint8_t* map_ = nullptr;
  size_t map_size_ = 0;
  const uint8_t* data_ = nullptr;  // start of the data section inside the mapping
  std::vector<SafetensorsTensorInfo> tensors_;
  std::map<std::string, size_t, std::less<>> index_;
  std::map<std::string, std::string> metadata_;
};

// Parses and checks a header against the size of the data section that follows it; the errors say
// what is wrong and `SafetensorsFile::open` puts the file name in front.
std::vector<SafetensorsTensorInfo> parse_safetensors_header(
    std::string_view header_json, uint64_t data_size, std::map<std::string, std::string>* metadata);

// Builds a file in memory, then writes it through a temporary file and a rename, so a crash
// never leaves a truncated file under the final name.
class SafetensorsWriter {
 public:
  // Any contiguous-able tensor of a type the format has; copied to the CPU.
  void add(std::string name, const at::Tensor& tensor);
  // Token grids stay unsigned on the host.
  void add_u32(std::string name, std::vector<int64_t> shape, std::span<const uint32_t> values);
  void set_metadata(std::string key, std::string value);

  std::string to_bytes() const;
  void write(const std::filesystem::path& path) const;

 private:
  struct Entry {
    std::string name;
    SafetensorsDtype dtype;
    std::vector<int64_t> shape;
    std::string bytes;
  };
  std::vector<Entry> entries_;
  std::map<std::string, std::string> metadata_;
};

void write_safetensors(const std::filesystem::path& path,
                       const std::vector<std::pair<std::string, at::Tensor>>& tensors);

}  // namespace zorvi
