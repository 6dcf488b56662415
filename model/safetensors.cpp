/*
 * Reads tensors out of a memory-mapped safetensors file and builds such files from tensors in
 * memory. Opening maps the file, bounds the header length, has parse_safetensors_header check each
 * entry against the data section, then indexes the entries by name; loading relies on those checks
 * and does plain byte copies. The mapping belongs to the SafetensorsFile object and lasts until
 * its destructor. On the writing side, entries collect their own byte copies in the order they are
 * added, to_bytes lays out header and data in that order, and write_to puts the result on disk.
 */
#include "model/safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/private_file.h"

namespace zorvi {

// The header length and the element bytes are copied with memcpy and no byte swapping, in both
// directions.
static_assert(std::endian::native == std::endian::little, "safetensors data is little-endian");

namespace {

// ATen type that holds the stored bytes as they are, when there is one.
std::optional<at::ScalarType> aten_type(SafetensorsDtype dtype) {
  switch (dtype) {
    case SafetensorsDtype::F64:
      return at::kDouble;
    case SafetensorsDtype::F32:
      return at::kFloat;
    case SafetensorsDtype::F16:
      return at::kHalf;
    case SafetensorsDtype::BF16:
      return at::kBFloat16;
    case SafetensorsDtype::I64:
      return at::kLong;
    case SafetensorsDtype::I32:
      return at::kInt;
    case SafetensorsDtype::I16:
      return at::kShort;
    case SafetensorsDtype::I8:
      return at::kChar;
    case SafetensorsDtype::U8:
      return at::kByte;
    case SafetensorsDtype::Bool:
      return at::kBool;
    default:
      return std::nullopt;
  }
}

// The writing direction of aten_type. The unsigned types that reading widens cannot come from
// here; U32 is written through add_u32 instead.
SafetensorsDtype dtype_of(at::ScalarType type) {
  switch (type) {
    case at::kDouble:
      return SafetensorsDtype::F64;
    case at::kFloat:
      return SafetensorsDtype::F32;
    case at::kHalf:
      return SafetensorsDtype::F16;
    case at::kBFloat16:
      return SafetensorsDtype::BF16;
    case at::kLong:
      return SafetensorsDtype::I64;
    case at::kInt:
      return SafetensorsDtype::I32;
    case at::kShort:
      return SafetensorsDtype::I16;
    case at::kChar:
      return SafetensorsDtype::I8;
    case at::kByte:
      return SafetensorsDtype::U8;
    case at::kBool:
      return SafetensorsDtype::Bool;
    default:
      throw Error(std::string("cannot store tensors of type ") + c10::toString(type));
  }
}

uint64_t read_u64_le(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Copies each element through memcpy because the data may start at an address not aligned for Int.
// The fresh tensor is contiguous, so flat index i matches the file's row-major order.
template <class Int>
at::Tensor widen_unsigned(const uint8_t* bytes, int64_t count, const std::vector<int64_t>& shape) {
  auto out = at::empty(shape, at::TensorOptions().dtype(at::kLong));
  auto* dst = out.data_ptr<int64_t>();
  for (int64_t i = 0; i < count; ++i) {
    Int v;
    std::memcpy(&v, bytes + i * sizeof(Int), sizeof(Int));
    dst[i] = static_cast<int64_t>(v);
  }
  return out;
}

}  // namespace

std::shared_ptr<const SafetensorsFile> SafetensorsFile::open(const std::filesystem::path& path) {
  // The constructor is private, so make_shared could not reach it. Holding the object from the
  // start also means its destructor unmaps the file if a later header check throws.
  std::shared_ptr<SafetensorsFile> file(new SafetensorsFile());
  file->path_ = path;
  try {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Error(std::string("cannot open: ") + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      // Saved before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      throw Error(std::string("cannot stat: ") + std::strerror(err));
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      throw Error("not a regular file");
    }
    const auto size = static_cast<uint64_t>(st.st_size);
    // Must precede the length read, which takes 8 bytes, and it keeps size - 8 below from wrapping
    // around.
    if (size < 8) {
      ::close(fd);
      throw Error("file of " + std::to_string(size) + " bytes is too short for a header");
    }
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    // Again taken before close can change it. The descriptor is not needed afterwards, since a
    // mapping stays valid once its file is closed.
    int err = errno;
    ::close(fd);
    if (map == MAP_FAILED) throw Error(std::string("cannot map: ") + std::strerror(err));
    file->map_ = static_cast<const uint8_t*>(map);
    file->map_size_ = size;

    const uint64_t header_len = read_u64_le(file->map_);
    if (header_len > kSafetensorsMaxHeaderBytes)
      throw Error("header of " + std::to_string(header_len) + " bytes exceeds the limit of " +
                  std::to_string(kSafetensorsMaxHeaderBytes));
    // Written as a subtraction so that a huge header_len cannot overflow a sum. A 100-byte file
    // admits a header of at most 92 bytes.
    if (header_len > size - 8)
      throw Error("header of " + std::to_string(header_len) +
                  " bytes runs past the end of the file");
    std::string_view header(reinterpret_cast<const char*>(file->map_ + 8), header_len);
    file->data_ = file->map_ + 8 + header_len;
    file->tensors_ = parse_safetensors_header(header, size - 8 - header_len, &file->metadata_);
    // The index stores positions in tensors_, which does not change after this, so find can hand
    // out pointers that last as long as the file object.
    for (size_t i = 0; i < file->tensors_.size(); ++i) file->index_[file->tensors_[i].name] = i;
  } catch (...) {
    throw Error::wrap_current("invalid safetensors file " + path.string());
  }
  return file;
}

SafetensorsFile::~SafetensorsFile() {
  // map_ is still null when opening failed before the mapping was made.
  if (map_) ::munmap(const_cast<uint8_t*>(map_), map_size_);
}

const SafetensorsTensorInfo* SafetensorsFile::find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &tensors_[it->second];
}

at::Tensor SafetensorsFile::load_info(const SafetensorsTensorInfo& info) const {
  const uint8_t* bytes = data_ + info.begin;
  int64_t count = 1;
  // This product cannot overflow, because the parser bounds the product of the non-zero dimensions
  // by INT64_MAX. A scalar has an empty shape and a count of 1.
  for (auto d : info.shape) count *= d;
  switch (info.dtype) {
    case SafetensorsDtype::U16:
      return widen_unsigned<uint16_t>(bytes, count, info.shape);
    case SafetensorsDtype::U32:
      return widen_unsigned<uint32_t>(bytes, count, info.shape);
    case SafetensorsDtype::U64: {
      auto t = widen_unsigned<uint64_t>(bytes, count, info.shape);
      // Values above INT64_MAX would wrap; refuse them rather than hand out wrong numbers.
      if (count > 0 && t.lt(0).any().item<bool>())
        throw Error("tensor " + info.name + " holds U64 values beyond the int64 range");
      return t;
    }
    default:
      break;
  }
  // The mapping may not be aligned for the element type; copy the bytes into a fresh tensor.
  auto out = at::empty(info.shape, at::TensorOptions().dtype(*aten_type(info.dtype)));
  // The parser has matched this range to dtype and shape, so it fills the new tensor exactly. An
  // empty tensor may have a null data pointer, which memcpy must not get even for zero bytes.
  if (info.end > info.begin) std::memcpy(out.data_ptr(), bytes, info.end - info.begin);
  return out;
}

at::Tensor SafetensorsFile::load(std::string_view name) const {
  const auto* info = find(name);
  if (!info) throw Error("cannot find tensor " + std::string(name) + " in " + path_.string());
  return load_info(*info);
}

at::Tensor SafetensorsFile::load(std::string_view name, at::ScalarType dtype,
                                 at::Device device) const {
  // The first load already made a private copy, so the result is independent of the mapping even
  // when no conversion is needed.
  return load(name).to(device, dtype);
}

void SafetensorsWriter::add(std::string name, const at::Tensor& tensor) {
  // Views such as a transpose have strides; contiguous() puts the elements in row-major order so
  // that one flat copy matches the stored shape.
  auto cpu = tensor.detach().to(at::kCPU).contiguous();
  Entry e{std::move(name), dtype_of(cpu.scalar_type()), cpu.sizes().vec(), {}};
  e.bytes.assign(static_cast<const char*>(cpu.data_ptr()), cpu.numel() * cpu.element_size());
  entries_.push_back(std::move(e));
}

void SafetensorsWriter::add_u32(std::string name, std::vector<int64_t> shape,
                                std::span<const uint32_t> values) {
  // An empty shape counts as one value, and a zero dimension requires an empty span.
  int64_t count = 1;
  for (auto d : shape) count *= d;
  if (count != static_cast<int64_t>(values.size()))
    throw Error("tensor " + name + ": shape " + safetensors_shape_text(shape) + " does not match " +
                std::to_string(values.size()) + " values");
  Entry e{std::move(name), SafetensorsDtype::U32, std::move(shape), {}};
  e.bytes.assign(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(uint32_t));
  entries_.push_back(std::move(e));
}

void SafetensorsWriter::set_metadata(std::string key, std::string value) {
  metadata_[std::move(key)] = std::move(value);
}

std::string SafetensorsWriter::to_bytes() const {
  // The ordered variant keeps insertion order, so header entries appear in the same order as their
  // data.
  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  if (!metadata_.empty()) header["__metadata__"] = metadata_;
  uint64_t offset = 0;
  for (const auto& e : entries_) {
    if (header.contains(e.name)) throw Error("tensor " + e.name + " is added twice");
    // Offsets are relative to the data section and packed without gaps: an F32 tensor of shape [2,
    // 3] gets [0, 24], and an I64 tensor of shape [2] after it gets [24, 40]. The data loop below
    // must follow the same order.
    header[e.name] = {{"dtype", safetensors_dtype_name(e.dtype)},
                      {"shape", e.shape},
                      {"data_offsets", {offset, offset + e.bytes.size()}}};
    offset += e.bytes.size();
  }
  std::string json = header.dump();
  // Pad so the data section starts 8-byte aligned, as other writers do.
  while ((json.size() + 8) % 8 != 0) json.push_back(' ');
  std::string out(8, '\0');
  // The length includes the padding, which is valid trailing whitespace in JSON. A 61-byte header
  // gets 3 spaces and is recorded as 64, so the data starts at byte 72.
  const uint64_t len = json.size();
  std::memcpy(out.data(), &len, sizeof len);
  out += json;
  for (const auto& e : entries_) out += e.bytes;
  return out;
}

void SafetensorsWriter::write(const std::filesystem::path& path) const {
  write_to(path, false);
}

void SafetensorsWriter::write_private(const std::filesystem::path& path) const {
  write_to(path, true);
}

void SafetensorsWriter::write_to(const std::filesystem::path& path, bool owner_only) const {
  // Built before the try block, so a duplicate name fails before any file is created.
  const std::string bytes = to_bytes();
  auto tmp = path;
  // Appends to the file name, keeping the temporary file in the target's directory so the rename
  // stays within one directory.
  tmp += ".tmp";
  try {
    if (owner_only) {
      write_private_file(tmp, bytes);
    } else {
      // The stream's scope ends before the rename, so the file is closed by then. The flush makes
      // buffered write errors show up in the check after it.
      std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
      if (!f) throw Error(std::string("cannot create: ") + std::strerror(errno));
      f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      f.flush();
      if (!f) throw Error("write failed");
    }
    std::filesystem::rename(tmp, path);
  } catch (...) {
    // With an error_code, a failed cleanup does not throw and so cannot replace the exception
    // being handled, which wrap_current is called under.
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    throw Error::wrap_current("cannot write safetensors file " + path.string());
  }
}

void write_safetensors(const std::filesystem::path& path,
                       const std::vector<std::pair<std::string, at::Tensor>>& tensors) {
  SafetensorsWriter w;
  for (const auto& [name, t] : tensors) w.add(name, t);
  w.write(path);
}

}  // namespace zorvi
