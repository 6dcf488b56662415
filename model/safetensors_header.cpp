/*
 * Turns the JSON header into a list of tensor entries whose shapes and byte ranges are proven
 * consistent, so that loading code can multiply dimensions and copy ranges without checking again.
 * One table ties each dtype to its name in the file and its element size, and the lookups in both
 * directions go through it. The parser checks each entry's structure first, then its element
 * count, then its byte range, and throws at the first problem.
 */
#include "model/safetensors_header.h"

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace zorvi {
namespace {

struct DtypeRow {
  SafetensorsDtype dtype;
  std::string_view name;
  size_t size;
};

// A new enumerator needs a row here, or row_of throws for it. Names are matched exactly, including
// case.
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

}  // namespace

std::string safetensors_shape_text(const std::vector<int64_t>& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + "]";
}

// An unknown name is not an error here, which lets the parser report it together with the tensor's
// name.
std::optional<SafetensorsDtype> safetensors_dtype_from_name(std::string_view name) {
  for (const auto& r : kDtypes)
    if (r.name == name) return r.dtype;
  return std::nullopt;
}

// The view points at a string literal in the table, so it stays valid for the whole program.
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
  // The JSON object holds its keys sorted and unique, so entries come out in name order rather
  // than file order, and no name occurs twice.
  for (const auto& [name, entry] : header.items()) {
    if (name == "__metadata__") {
      if (!entry.is_object()) throw Error("__metadata__ is not an object");
      for (const auto& [key, value] : entry.items()) {
        if (!value.is_string()) throw Error("metadata value of " + key + " is not a string");
        // Metadata values are checked even when the caller passes null and does not want them.
        if (metadata) (*metadata)[key] = value.get<std::string>();
      }
      continue;
    }
    // Builds the error without throwing it, so each check reads as a throw at its own place.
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
      // The JSON library stores non-negative integer literals as unsigned, so this rejects -1 and
      // 2.0, and also integers too large for 64 bits, which it parses as floating point.
      if (!d.is_number_unsigned()) throw fail("shape entries must be non-negative integers");
      uint64_t dim = d.get<uint64_t>();
      if (dim > static_cast<uint64_t>(INT64_MAX)) throw fail("dimension too large");
      info.shape.push_back(static_cast<int64_t>(dim));
      if (dim == 0) {
        // A zero empties the tensor but does not end the checks: [0, 2^40, 2^40] is still refused,
        // since the other two dimensions multiply to 2^80.
        has_zero = true;
        continue;
      }
      // Dividing first tests the product before it can wrap; dim is not zero here.
      if (nonzero > static_cast<uint64_t>(INT64_MAX) / dim) throw fail("shape overflows");
      nonzero *= dim;
    }
    // An empty shape leaves the product at 1, the count of a scalar.
    count = has_zero ? 0 : nonzero;
    const uint64_t elem = safetensors_dtype_size(info.dtype);
    // A count that fits int64 can still overflow in bytes: 2^62 F64 elements would need 2^65
    // bytes, which wraps to 0 and would match an empty range.
    if (count > UINT64_MAX / elem) throw fail("shape overflows");
    const uint64_t bytes = count * elem;

    for (const auto& o : *offsets_it)
      if (!o.is_number_unsigned()) throw fail("data_offsets must be non-negative integers");
    info.begin = (*offsets_it)[0].get<uint64_t>();
    info.end = (*offsets_it)[1].get<uint64_t>();
    // Checking begin against end first keeps the subtraction below from wrapping.
    if (info.begin > info.end || info.end > data_size)
      throw fail("data_offsets [" + std::to_string(info.begin) + ", " + std::to_string(info.end) +
                 "] lie outside the data section of " + std::to_string(data_size) + " bytes");
    // The size must match exactly, neither shorter nor longer: F32 with shape [2, 3] needs 24
    // bytes. Loading copies the whole range into a tensor sized from the shape, so a longer range
    // would write past its end.
    if (info.end - info.begin != bytes)
      throw fail("holds " + std::to_string(info.end - info.begin) + " bytes but dtype " +
                 std::string(safetensors_dtype_name(info.dtype)) + " and shape " +
                 safetensors_shape_text(info.shape) + " need " + std::to_string(bytes));
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace zorvi
