// Helpers of the artifact tests: a scratch directory, tensors of each kind,
// small artifacts written through the real writer and publish.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "backend/artifact/artifact_writer.h"
#include "backend/artifact/publish.h"
#include "backend/formats/shard_records.h"

namespace quorvane::backend::artifact::testing {

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-artifact-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path_)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

 private:
  std::filesystem::path path_;
};

inline std::vector<uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& p, std::span<const uint8_t> bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline NamedTensor dense(std::string name, std::vector<uint32_t> shape, float start = 0.5f) {
  size_t n = 1;
  for (uint32_t d : shape) n *= d;
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i);
  return NamedTensor::make(name, std::move(shape), std::move(v));
}

inline NamedTensor q8(std::string name, uint32_t n, uint8_t fill = 7) {
  return NamedTensor{
      std::move(name),
      {n},
      QuantBlob{Bytes(std::vector<uint8_t>(n / 32 * 34, fill)), n, QuantScheme::kQ8_0}};
}

inline NamedTensor raw_u16(std::string name, uint32_t n, uint8_t fill = 3) {
  return NamedTensor{
      std::move(name), {n}, RawBlob{Bytes(std::vector<uint8_t>(n * 2, fill)), RawDtype::kU16}};
}

// Writes `blocks` (block index = position) into memory.
inline std::vector<uint8_t> build(const std::string& header, const std::vector<BlockParams>& blocks,
                                  uint32_t declared) {
  auto w = ArtifactWriter<VectorSink>::begin(VectorSink{}, header);
  for (uint32_t b = 0; b < blocks.size(); ++b) {
    for (const NamedTensor& t : blocks[b].tensors) {
      auto bytes = artifact_bytes(t.payload);
      (void)w->write_tensor(TensorSpec::of(b, t), bytes.bytes());
    }
  }
  return std::move(std::move(*w).finish(declared)->first.bytes);
}

}  // namespace quorvane::backend::artifact::testing
