// One stored object's record and how it lives in a file: the record file is
// the versioned envelope around an `ObjectRecord`, named after the SHA-256 of
// the object's key, so a record written again under the same key replaces it.
//
//   ObjectRecord rec{.uri = key, .digest = d, .len = n, .writer = RecordWriter::node(0, 1)};
//   std::string text = write_record_file(rec);
//   auto back = read_record_file(text);          // or the reason it is refused
//   auto p = record_path(job_dir, rec.uri);      // job_dir / "<sha256 hex>.json"
//   auto named = SavedName::of_uri("J/weights/best/v=3/stage=0/replica=1.bin");
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "coordinator/persist/io_error.h"
#include "protocol/ids.h"
#include "protocol/save_identity.h"
#include "wire/record.h"

namespace quorvane::coordinator {

struct RecordWriterCoordinator {
  static constexpr std::string_view kName = "Coordinator";
  static constexpr auto kFields = wire::fields();
  bool operator==(const RecordWriterCoordinator&) const = default;
};
struct RecordWriterNode {
  uint32_t stage = 0;
  uint32_t replica = 0;
  static constexpr std::string_view kName = "Node";
  static constexpr auto kFields = wire::fields(wire::field("stage", &RecordWriterNode::stage),
                                               wire::field("replica", &RecordWriterNode::replica));
  bool operator==(const RecordWriterNode&) const = default;
};
// Who wrote an object: the coordinator itself, or the node holding a lane.
// Tagged by "by".
struct RecordWriter : std::variant<RecordWriterCoordinator, RecordWriterNode> {
  using variant::variant;
  static constexpr auto kVariants =
      wire::enumeration("RecordWriter", wire::alt("Coordinator", "coordinator"),
                        wire::alt("Node", "node"))
          .internally_tagged("by");
  static RecordWriter coordinator() { return RecordWriterCoordinator{}; }
  static RecordWriter node(uint32_t stage, uint32_t replica) {
    return RecordWriterNode{stage, replica};
  }
  bool operator==(const RecordWriter&) const = default;
};

struct ObjectRecord {
  // The object's key in the object store.
  std::string uri;
  // The digest of the object's bytes as its writer reported it.
  protocol::ObjectDigest digest;
  uint64_t len = 0;
  RecordWriter writer;
  // Sequence number within the job; 0 for shared records.
  uint64_t seq = 0;
  // Digest of the paired ".reducer" sibling, set by receipt-paired commits.
  std::optional<protocol::ObjectDigest> sibling;

  static constexpr std::string_view kName = "ObjectRecord";
  static constexpr auto kFields = wire::fields(
      wire::field("uri", &ObjectRecord::uri), wire::field("digest", &ObjectRecord::digest),
      wire::field("len", &ObjectRecord::len), wire::field("writer", &ObjectRecord::writer),
      wire::field("seq", &ObjectRecord::seq),
      wire::field("sibling", &ObjectRecord::sibling, wire::kDefault));
  bool operator==(const ObjectRecord&) const = default;
};

// The record file's text: {"schema_version": 0, "config": {...}}, pretty.
std::string write_record_file(const ObjectRecord& rec);
// Reads a record file; a newer schema, a missing required key, a repeated key
// or a bad digest is refused with its reason.
std::expected<ObjectRecord, std::string> read_record_file(std::string_view text);

// The record file name of `uri`: lower-case hex SHA-256 of the key + ".json".
std::string record_file_name(std::string_view uri);
// `dir` joined with record_file_name(uri).
std::filesystem::path record_path(const std::filesystem::path& dir, std::string_view uri);

// The error of every record-book operation.
struct RecordError {
  enum class Kind : uint8_t { kNoBase, kIo, kLoad };
  Kind kind = Kind::kNoBase;
  // The object key (Io) or the job id text (Load).
  std::string subject;
  // Absent for NoBase.
  std::optional<IoError> source;

  static RecordError no_base() { return RecordError{}; }
  static RecordError io(std::string uri, IoError e) {
    return RecordError{Kind::kIo, std::move(uri), std::move(e)};
  }
  static RecordError load(std::string job, IoError e) {
    return RecordError{Kind::kLoad, std::move(job), std::move(e)};
  }
  // "no state base to record object digests in (set the coordinator's state
  // base)", "record object digest for {uri}: {source}", "read object records
  // of job {job}: {source}".
  std::string message() const;
};

// Weights or adapters, as the object key says.
enum class SaveKind : uint8_t { kWeights, kAdapters };

// A saved object's name, independent of its version.
struct SavedName {
  std::string name;
  protocol::JobId job{protocol::JobId::from_bytes({})};
  SaveKind kind = SaveKind::kWeights;

  static SavedName make(protocol::JobId job, SaveKind kind, std::string name) {
    return SavedName{std::move(name), job, kind};
  }
  // The name and version of a named-save key whose job segment is a UUID in
  // lower-case hyphenated form; nothing for any other key.
  static std::optional<std::pair<SavedName, uint64_t>> of_uri(std::string_view uri);

  bool operator==(const SavedName&) const = default;
  auto operator<=>(const SavedName&) const = default;
};

// A job id text that is exactly the lower-case hyphenated form of a UUID.
std::optional<protocol::JobId> parse_canonical_job_id(std::string_view text);

// The object keys a training run names; checkpoint retention never prunes
// them. A shared handle: copies see the same set.
class NamedObjects {
 public:
  NamedObjects() : inner_(std::make_shared<Inner>()) {}
  std::set<std::string> get() const;
  void set(std::set<std::string> keys);

 private:
  struct Inner {
    std::mutex mu;
    std::set<std::string> keys;
  };
  std::shared_ptr<Inner> inner_;
};

}  // namespace quorvane::coordinator
