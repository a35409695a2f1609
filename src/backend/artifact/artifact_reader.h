// The two readers of a serving artifact.
//
// `Artifact` (whole-file): reads the file once into a private read-only map,
// checks the content hash before anything else, and hands out Quant and Raw
// tensors as windows of that map. The file is read through checked reads,
// never mapped, so a file truncated or rewritten by someone else while it is
// in use can't fault the process; the copy lives as long as any tensor
// window of it.
//
// `ArtifactReader` (streaming): reads the file once front to back in 1 MiB
// windows with caching off, hands each block to a callback as soon as it is
// complete, and checks the content hash at the end; a caller must discard
// what it received when the result is an error. The reads run ahead on one
// thread and the hash on another, beside the caller's thread.
//
//   auto r = ArtifactReader::open_for_load(path);
//   auto checked = check_for_load(std::move(*r), path, key, arch);
//   auto hash = checked->read_with([&](uint32_t b, BlockParams p, uint64_t at) { ... });
//   if (!hash && hash.error().is<ArtifactError>()) remove_refused(path, dev, ino, ...);
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "backend/artifact/artifact_format.h"
#include "backend/error/backend_error.h"
#include "backend/formats/shard_records.h"
#include "crypto/blake3_hash.h"

namespace quorvane::models {
struct ArchSpec;
}

namespace quorvane::backend::artifact {

struct ArtifactKey;

// Why the whole-file open failed.
struct OpenFault {
  struct Io {
    std::string_view op;  // static text
    std::error_code kind;
  };
  struct HashMismatch {};
  std::variant<Fault, Io, HashMismatch> value;

  // The BackendError::Io of this fault ("artifact: bad magic", "artifact
  // version 2 ≠ 3", "artifact open: ...", "artifact: content hash mismatch
  // — corrupt or tampered artifact, refusing to serve").
  BackendError into_error() const;
  // The fault as an ArtifactError (removed false).
  ArtifactError refusal() const;
};

class Artifact {
 public:
  static std::expected<Artifact, OpenFault> open_typed(const std::filesystem::path& path);
  static std::expected<Artifact, BackendError> open(const std::filesystem::path& path);

  const Layout& layout() const { return layout_; }
  // The file's bytes (its private copy).
  std::span<const uint8_t> bytes() const { return map_->bytes(); }
  const std::shared_ptr<const ByteMap>& map() const { return map_; }

  // One BlockParams per declared block; Quant and Raw tensors are windows.
  std::expected<std::vector<BlockParams>, BackendError> to_blocks() const;

 private:
  Layout layout_;
  std::shared_ptr<const ByteMap> map_;
};

// Identity of an opened file, so a later deletion removes only that file.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
};

// Applies the deletion rule: Stale, and Corrupt other than "not an QVAF
// artifact", delete the file when the path still names `id`; the refusal
// comes back with `removed` set to whether the unlink happened.
ArtifactError remove_refused(const std::filesystem::path& path, FileId id, ArtifactError err);

class ArtifactReader {
 public:
  using BlockFn = std::function<std::expected<void, BackendError>(
      uint32_t block, BlockParams params, uint64_t read_so_far)>;

  static std::expected<ArtifactReader, ArtifactError> open(const std::filesystem::path& path);
  // As open, but deletes a file refused for its version or structure.
  static std::expected<ArtifactReader, ArtifactError> open_for_load(
      const std::filesystem::path& path);

  ArtifactReader(ArtifactReader&& other) noexcept;
  ArtifactReader& operator=(ArtifactReader&&) = delete;
  ArtifactReader(const ArtifactReader&) = delete;
  ~ArtifactReader();

  const Layout& layout() const { return layout_; }
  FileId file_id() const { return id_; }

  // Streams the file, calling `fn` once per complete block in file order;
  // the content hash, or the error (a hash mismatch wins over a pending
  // tensor or callback error). The file is closed at the end.
  std::expected<crypto::Blake3Digest, BackendError> read_with(const BlockFn& fn) &&;

 private:
  ArtifactReader() = default;
  Layout layout_;  // entries sorted by (offset, length)
  int fd_ = -1;
  crypto::Blake3Digest stored_{};
  FileId id_;
  uint64_t size_ = 0;
};

// The identity check before a load: check_built against the header, then the
// declared block count against the architecture's blocks + 2. A stale file
// is deleted (by the identity the reader recorded); a wrong count keeps it.
std::expected<ArtifactReader, BackendError> check_for_load(ArtifactReader reader,
                                                           const std::filesystem::path& path,
                                                           const ArtifactKey& key,
                                                           const models::ArchSpec& arch);

}  // namespace quorvane::backend::artifact
