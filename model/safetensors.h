#pragma once
// safetensors files: an 8-byte little-endian header length, a JSON header naming every tensor
// (dtype, shape, byte range in the data section), then the raw little-endian data.
//
// The reader memory-maps the file and checks the whole header before any tensor data is touched;
// tensors are copied out (converted to the asked dtype and device) so nothing handed out refers
// to the mapping. The writer is used by the session logs and the test models.

#include <ATen/ATen.h>

#include "model/safetensors_header.h"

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
  // The same, readable by the owner only (mode 0600 whatever the umask): for logs.
  void write_private(const std::filesystem::path& path) const;

 private:
  void write_to(const std::filesystem::path& path, bool owner_only) const;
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
