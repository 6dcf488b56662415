/*
 * Exercises the safetensors reader and writer through real files in a per-test scratch directory.
 * Well-formed files are written by SafetensorsWriter or write_safetensors, then reopened to
 * compare values, types, shapes and metadata. Malformed files are assembled as raw strings, put on
 * disk by write_bytes and opened through error_of, which turns a thrown Error into text that the
 * case table can search.
 */
#include "model/safetensors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "base/error.h"
#include "temp_dir.h"

namespace zorvi {
namespace {

using testing::TempDir;

// Lays out a file image as an 8-byte header length, the JSON and the tensor data. The length is
// copied in host byte order, which matches the format's little-endian field on a little-endian
// host.
std::string with_header(const std::string& json, const std::string& data) {
  std::string out(8, '\0');
  uint64_t n = json.size();
  std::memcpy(out.data(), &n, 8);
  return out + json + data;
}

void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Gives an empty string when the open succeeds, so a malformed file that is accepted fails the
// substring checks. Exceptions other than Error escape and fail the test.
std::string error_of(const std::filesystem::path& p) {
  try {
    SafetensorsFile::open(p);
  } catch (const Error& e) {
    return e.full();
  }
  return "";
}

TEST(SafetensorsTest, RoundTripKeepsValuesTypesAndMetadata) {
  TempDir dir;
  auto f32 = at::arange(6, at::kFloat).view({2, 3}) * 0.5;
  auto bf16 = at::tensor({1.5f, -2.0f}).to(at::kBFloat16);
  // 2^40 needs more than 32 bits, so a narrowing path would change it.
  auto i64 = at::tensor({int64_t{-7}, int64_t{1} << 40});
  const uint32_t tokens[] = {0, 7, 4294967295u};
  SafetensorsWriter w;
  w.add("a.weight", f32);
  w.add("b", bf16);
  w.add("c", i64);
  // The zero dimension leaves no data bytes, yet the entry must survive with its full shape.
  w.add("empty", at::zeros({0, 4}));
  w.add_u32("tokens", {1, 3}, tokens);
  w.set_metadata("format", "pt");
  w.write(dir.file("m.safetensors"));

  auto file = SafetensorsFile::open(dir.file("m.safetensors"));
  EXPECT_EQ(file->tensors().size(), 5u);
  EXPECT_EQ(file->metadata().at("format"), "pt");
  EXPECT_TRUE(at::equal(file->load("a.weight"), f32));
  EXPECT_EQ(file->load("b").scalar_type(), at::kBFloat16);
  EXPECT_TRUE(at::equal(file->load("b"), bf16));
  EXPECT_TRUE(at::equal(file->load("c"), i64));
  EXPECT_EQ(file->load("empty").sizes(), (std::vector<int64_t>{0, 4}));
  // Unsigned tokens come back widened, the all-ones value intact.
  auto t = file->load("tokens");
  EXPECT_EQ(t.scalar_type(), at::kLong);
  EXPECT_EQ(t[0][2].item<int64_t>(), 4294967295ll);
  // Conversion on load.
  auto conv = file->load("a.weight", at::kBFloat16, at::kCPU);
  EXPECT_EQ(conv.scalar_type(), at::kBFloat16);
  EXPECT_EQ(file->find("missing"), nullptr);
}

TEST(SafetensorsTest, LoadedTensorsOutliveTheMapping) {
  TempDir dir;
  write_safetensors(dir.file("m.safetensors"), {{"x", at::arange(4, at::kFloat)}});
  at::Tensor x;
  {
    // The file object dies at the inner brace while x is still in use. The requested type equals
    // the stored one, so no type conversion forces a fresh buffer here.
    auto file = SafetensorsFile::open(dir.file("m.safetensors"));
    x = file->load("x", at::kFloat, at::kCPU);
  }
  EXPECT_TRUE(at::equal(x, at::arange(4, at::kFloat)));
}

TEST(SafetensorsTest, MalformedFilesAreRefusedNamingTheFile) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;
  };
  const std::string f32x2(8, '\0');
  std::string huge_header(8, '\0');
  // Only two bytes follow this length, so the header also runs past the end of the file. The
  // expected message shows that the limit is tested first.
  uint64_t huge = kSafetensorsMaxHeaderBytes + 1;
  std::memcpy(huge_header.data(), &huge, 8);
  std::string past_end(8, '\0');
  uint64_t past = 1000;
  std::memcpy(past_end.data(), &past, 8);
  past_end += "{}";
  // The data section is 8 bytes, room for two F32 values. Shape [3] needs 3 * 4 = 12 bytes against
  // a span of 8. 2^32 * 2^32 is 2^64, which wraps to 0 in 64 bits. 2^31 * 2^31 * 2 is 2^63, one
  // past the largest int64, and must be caught although the final 0 would make the element count
  // 0.
  const Case cases[] = {
      {"too short", "abc", "too short"},
      {"oversized header", huge_header + "{}", "exceeds the limit"},
      {"header past end", past_end, "runs past the end"},
      {"not json", with_header("{nope", ""), "not valid JSON"},
      {"not an object", with_header("[1]", ""), "not a JSON object"},
      {"unknown dtype",
       with_header(R"({"x":{"dtype":"F7","shape":[2],"data_offsets":[0,8]}})", f32x2),
       "unknown dtype F7"},
      {"offsets outside",
       with_header(R"({"x":{"dtype":"F32","shape":[2],"data_offsets":[0,16]}})", f32x2),
       "outside the data section"},
      {"offsets reversed",
       with_header(R"({"x":{"dtype":"F32","shape":[0],"data_offsets":[8,0]}})", f32x2),
       "outside the data section"},
      {"size mismatch",
       with_header(R"({"x":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", f32x2), "need 12"},
      {"negative dim",
       with_header(R"({"x":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})", f32x2),
       "non-negative"},
      {"overflowing shape",
       with_header(R"({"x":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,8]}})",
                   f32x2),
       "overflows"},
      {"overflowing shape before a zero",
       with_header(
           R"({"x":{"dtype":"F32","shape":[2147483648,2147483648,2,0],"data_offsets":[0,0]}})",
           f32x2),
       "tensor x: shape overflows"},
      {"missing offsets", with_header(R"({"x":{"dtype":"F32","shape":[2]}})", f32x2),
       "data_offsets"},
      {"bad metadata", with_header(R"({"__metadata__":{"k":1}})", ""), "not a string"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The path is reused, and opening the output stream truncates it, so no bytes of a longer
    // earlier case remain.
    auto p = dir.file("bad.safetensors");
    write_bytes(p, c.bytes);
    auto msg = error_of(p);
    EXPECT_NE(msg.find("invalid safetensors file " + p.string()), std::string::npos) << msg;
    EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
  }
  EXPECT_NE(error_of(dir.file("absent.safetensors")).find("cannot open"), std::string::npos);
}

TEST(SafetensorsTest, WriterRefusesDuplicatesAndMisfitGrids) {
  SafetensorsWriter w;
  w.add("x", at::zeros({1}));
  // This call stands outside EXPECT_THROW, so the repeated name has to be accepted here and
  // refused by to_bytes.
  w.add("x", at::zeros({1}));
  EXPECT_THROW(w.to_bytes(), Error);
  const uint32_t two[] = {1, 2};
  // Shape {3} asks for three values and the array has two.
  EXPECT_THROW(SafetensorsWriter().add_u32("t", {3}, two), Error);
}

}  // namespace
}  // namespace zorvi
