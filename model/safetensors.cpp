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

namespace zorvi {

static_assert(std::endian::native == std::endian::little, "safetensors data is little-endian");

namespace {

struct DtypeRow {
  SafetensorsDtype dtype;
  std::string_view name;
  size_t size;
};

constexpr DtypeRow kDtypes[] = {
    {SafetensorsDtype::F64, "F64", 8}, {SafetensorsDtype::F32, "F32", 4},
    {SafetensorsDtype::F16, "F16", 2}, {SafetensorsDtype::BF16, "BF16", 2},
    {SafetensorsDtype::I64, "I64", 8}, {SafetensorsDtype::I32, "I32", 4},
    {SafetensorsDtype::I16, "I16", 2}, {SafetensorsDtype::I8, "I8", 1},
    {SafetensorsDtype::U8, "U8", 1},   {SafetensorsDtype::Bool, "BOOL", 1},
    {SafetensorsDtype::U16, "U16", 2}, {SafetensorsDtype::U32, "U32", 4},
    {SafetensorsDtype::U64, "U64", 8},
};

const DtypeRow& row_of(SafetensorsDtype dtype) {
  for (const auto& r : kDtypes)
    if (r.dtype == dtype) return r;
  throw Error("unknown safetensors dtype");
}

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

std::string shape_text(const std::vector<int64_t>& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + "]";
}

uint64_t read_u64_le(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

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

std::optional<SafetensorsDtype> safetensors_dtype_from_name(std::string_view name) {
  for (const auto& r : kDtypes)
    if (r.name == name) return r.dtype;
  return std::nullopt;
}

std::string_view safetensors_dtype_name(SafetensorsDtype dtype) {
  return row_of(dtype).name;
}
size_t safetensors_dtype_size(SafetensorsDtype dtype) {
  return row_of(dtype).size;
}

std::vector<SafetensorsTensorInfo> parse_safetensors_header(
    std::string_view header_json, uint64_t data_size,
    std::map<std::string, std::string>* metadata) {
  nlohmann::json header;
  try {
    header = nlohmann::json::parse(header_json);
  } catch (const std::exception& e) {
    throw Error(std::string("header is not valid JSON: ") + e.what());
  }
  if (!header.is_object()) throw Error("header is not a JSON object");

  std::vector<SafetensorsTensorInfo> out;
  for (const auto& [name, entry] : header.items()) {
    if (name == "__metadata__") {
      if (!entry.is_object()) throw Error("__metadata__ is not an object");
      for (const auto& [key, value] : entry.items()) {
        if (!value.is_string()) throw Error("metadata value of " + key + " is not a string");
        if (metadata) (*metadata)[key] = value.get<std::string>();
      }
      continue;
    }
    auto fail = [&](const std::string& why) { return Error("tensor " + name + ": " + why); };
    if (!entry.is_object()) throw fail("entry is not an object");
    auto dtype_it = entry.find("dtype");
    auto shape_it = entry.find("shape");
    auto offsets_it = entry.find("data_offsets");
    if (dtype_it == entry.end() || !dtype_it->is_string()) throw fail("missing dtype");
    if (shape_it == entry.end() || !shape_it->is_array()) throw fail("missing shape");
    if (offsets_it == entry.end() || !offsets_it->is_array() || offsets_it->size() != 2)
      throw fail("data_offsets must be a pair");

    SafetensorsTensorInfo info;
    info.name = name;
    auto dtype = safetensors_dtype_from_name(dtype_it->get<std::string>());
    if (!dtype) throw fail("unknown dtype " + dtype_it->get<std::string>());
    info.dtype = *dtype;

    // Element count with overflow checks: a shape may not claim more bytes than the file has.
    // The product of the non-zero dimensions must fit in int64 too, so that no later product
    // of the shape (in any order, before a zero) can overflow.
    uint64_t count = 1;
    uint64_t nonzero = 1;
    bool has_zero = false;
    for (const auto& d : *shape_it) {
      if (!d.is_number_unsigned()) throw fail("shape entries must be non-negative integers");
      uint64_t dim = d.get<uint64_t>();
      if (dim > static_cast<uint64_t>(INT64_MAX)) throw fail("dimension too large");
      info.shape.push_back(static_cast<int64_t>(dim));
      if (dim == 0) {
        has_zero = true;
        continue;
      }
      if (nonzero > static_cast<uint64_t>(INT64_MAX) / dim) throw fail("shape overflows");
      nonzero *= dim;
    }
    count = has_zero ? 0 : nonzero;
    const uint64_t elem = safetensors_dtype_size(info.dtype);
    if (count > UINT64_MAX / elem) throw fail("shape overflows");
    const uint64_t bytes = count * elem;

    for (const auto& o : *offsets_it)
      if (!o.is_number_unsigned()) throw fail("data_offsets must be non-negative integers");
    info.begin = (*offsets_it)[0].get<uint64_t>();
    info.end = (*offsets_it)[1].get<uint64_t>();
    if (info.begin > info.end || info.end > data_size)
      throw fail("data_offsets [" + std::to_string(info.begin) + ", " + std::to_string(info.end) +
                 "] lie outside the data section of " + std::to_string(data_size) + " bytes");
    if (info.end - info.begin != bytes)
      throw fail("holds " + std::to_string(info.end - info.begin) + " bytes but dtype " +
                 std::string(safetensors_dtype_name(info.dtype)) + " and shape " +
                 shape_text(info.shape) + " need " + std::to_string(bytes));
    out.push_back(std::move(info));
  }
  return out;
}

std::shared_ptr<const SafetensorsFile> SafetensorsFile::open(const std::filesystem::path& path) {
  std::shared_ptr<SafetensorsFile> file(new SafetensorsFile());
  file->path_ = path;
  try {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Error(std::string("cannot open: ") + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      int err = errno;
      ::close(fd);
      throw Error(std::string("cannot stat: ") + std::strerror(err));
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      throw Error("not a regular file");
    }
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size < 8) {
      ::close(fd);
      throw Error("file of " + std::to_string(size) + " bytes is too short for a header");
    }
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    int err = errno;
    ::close(fd);
    if (map == MAP_FAILED) throw Error(std::string("cannot map: ") + std::strerror(err));
    file->map_ = static_cast<const uint8_t*>(map);
    file->map_size_ = size;

    const uint64_t header_len = read_u64_le(file->map_);
    if (header_len > kSafetensorsMaxHeaderBytes)
      throw Error("header of " + std::to_string(header_len) + " bytes exceeds the limit of " +
                  std::to_string(kSafetensorsMaxHeaderBytes));
    if (header_len > size - 8)
      throw Error("header of " + std::to_string(header_len) +
                  " bytes runs past the end of the file");
    std::string_view header(reinterpret_cast<const char*>(file->map_ + 8), header_len);
    file->data_ = file->map_ + 8 + header_len;
    file->tensors_ = parse_safetensors_header(header, size - 8 - header_len, &file->metadata_);
    for (size_t i = 0; i < file->tensors_.size(); ++i) file->index_[file->tensors_[i].name] = i;
  } catch (...) {
    throw Error::wrap_current("invalid safetensors file " + path.string());
  }
  return file;
}

SafetensorsFile::~SafetensorsFile() {
  if (map_) ::munmap(const_cast<uint8_t*>(map_), map_size_);
}

const SafetensorsTensorInfo* SafetensorsFile::find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &tensors_[it->second];
}

at::Tensor SafetensorsFile::load_info(const SafetensorsTensorInfo& info) const {
  const uint8_t* bytes = data_ + info.begin;
  int64_t count = 1;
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
  return load(name).to(device, dtype);
}

void SafetensorsWriter::add(std::string name, const at::Tensor& tensor) {
  auto cpu = tensor.detach().to(at::kCPU).contiguous();
  Entry e{std::move(name), dtype_of(cpu.scalar_type()), cpu.sizes().vec(), {}};
  e.bytes.assign(static_cast<const char*>(cpu.data_ptr()), cpu.numel() * cpu.element_size());
  entries_.push_back(std::move(e));
}

void SafetensorsWriter::add_u32(std::string name, std::vector<int64_t> shape,
                                std::span<const uint32_t> values) {
  int64_t count = 1;
  for (auto d : shape) count *= d;
  if (count != static_cast<int64_t>(values.size()))
    throw Error("tensor " + name + ": shape " + shape_text(shape) + " does not match " +
                std::to_string(values.size()) + " values");
  Entry e{std::move(name), SafetensorsDtype::U32, std::move(shape), {}};
  e.bytes.assign(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(uint32_t));
  entries_.push_back(std::move(e));
}

void SafetensorsWriter::set_metadata(std::string key, std::string value) {
  metadata_[std::move(key)] = std::move(value);
}

std::string SafetensorsWriter::to_bytes() const {
  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  if (!metadata_.empty()) header["__metadata__"] = metadata_;
  uint64_t offset = 0;
  for (const auto& e : entries_) {
    if (header.contains(e.name)) throw Error("tensor " + e.name + " is added twice");
    header[e.name] = {{"dtype", safetensors_dtype_name(e.dtype)},
                      {"shape", e.shape},
                      {"data_offsets", {offset, offset + e.bytes.size()}}};
    offset += e.bytes.size();
  }
  std::string json = header.dump();
  // Pad so the data section starts 8-byte aligned, as other writers do.
  while ((json.size() + 8) % 8 != 0) json.push_back(' ');
  std::string out(8, '\0');
  const uint64_t len = json.size();
  std::memcpy(out.data(), &len, sizeof len);
  out += json;
  for (const auto& e : entries_) out += e.bytes;
  return out;
}

void SafetensorsWriter::write(const std::filesystem::path& path) const {
  const std::string bytes = to_bytes();
  auto tmp = path;
  tmp += ".tmp";
  try {
    {
      std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
      if (!f) throw Error(std::string("cannot create: ") + std::strerror(errno));
      f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      f.flush();
      if (!f) throw Error("write failed");
    }
    std::filesystem::rename(tmp, path);
  } catch (...) {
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
