// The checkpoint code's one error type, `CkptError`: a typed leaf (a store,
// crypto, stream or backend error, one of the refusals below, or a plain
// text) wrapped in context texts, outermost first. Callers and
// `restore_refusal_kind` test the leaf by type, never by its text.
//
//   CkptError e = CkptError(DigestRefused::missing("k", kKindWeightShard)).wrap("restore");
//   e.find<DigestRefused>();   // the refusal
//   e.message();               // "restore: store object k (a weight shard) carries ..."
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "backend/error/backend_error.h"
#include "backend/formats/shard_stream_error.h"
#include "crypto/crypto_error.h"
#include "protocol/save_identity.h"
#include "store/store_error.h"

namespace quorvane::node::checkpoint {

using protocol::ObjectDigest;
using protocol::ObjectFormat;

// The words naming the kind of a stored object in every message.
inline constexpr std::string_view kKindWeightShard = "weight shard";
inline constexpr std::string_view kKindLoraAdapter = "LoRA adapter";
inline constexpr std::string_view kKindPlaintextArtifact = "plaintext artifact";
inline constexpr std::string_view kKindReducerState = "reducer state";
inline constexpr std::string_view kKindVisionTower = "vision tower";
inline constexpr std::string_view kKindAudioTower = "audio tower";

// "SealedStream", "Sealed", "PlaintextArtifact".
std::string_view format_name(ObjectFormat f);

// "store object {uri} is declared {declared}, but its bytes are {found}" /
// "... but its bytes are of no known format".
struct FormatMismatch {
  std::string uri;
  ObjectFormat declared = ObjectFormat::kSealed;
  std::optional<ObjectFormat> found;
  std::string message() const;
};

// "store object {uri} is a {kind} declared {declared}; a {kind} is always a sealed object".
struct UnsupportedObjectFormat {
  std::string uri;
  std::string kind;
  ObjectFormat declared = ObjectFormat::kSealed;
  std::string message() const;
};

struct PlaintextRefused {
  enum class Kind : uint8_t { kNotOptedIn, kRemoteStore };
  Kind kind = Kind::kNotOptedIn;
  std::string uri;
  std::string message() const;
};

struct DigestRefused {
  enum class Kind : uint8_t { kMissing, kPlaceholder, kMismatch };
  Kind kind = Kind::kMissing;
  std::string uri;
  std::string object_kind;
  ObjectDigest expected;  // kMismatch
  ObjectDigest found;     // kMismatch
  static DigestRefused missing(std::string uri, std::string_view kind);
  static DigestRefused placeholder(std::string uri, std::string_view kind);
  static DigestRefused mismatch(std::string uri, std::string_view kind, ObjectDigest expected,
                                ObjectDigest found);
  std::string message() const;
};

// "declared leading product {got}, expected {want}" /
// "declared last axis {got}, expected {want}"; an absent got prints "none".
struct ShapeRefused {
  enum class Kind : uint8_t { kRows, kWidth };
  Kind kind = Kind::kWidth;
  std::optional<uint64_t> got;
  uint64_t want = 0;
  std::string message() const;
};

struct SiblingRefused {
  enum class Kind : uint8_t { kUndecided, kMissing };
  Kind kind = Kind::kUndecided;
  std::string uri;
  std::string message() const;
};

struct LoadObjectRefused {
  enum class Kind : uint8_t { kNotAVersionedSave, kOtherJob, kOtherStage, kNotSealed };
  Kind kind = Kind::kNotAVersionedSave;
  uint32_t got = 0;                               // kOtherStage
  uint32_t want = 0;                              // kOtherStage
  ObjectFormat declared = ObjectFormat::kSealed;  // kNotSealed
  std::string message() const;
};

// "budget exceeded before {mutation}".
struct BudgetExceeded {
  std::string mutation;
  std::string message() const;
};

// An operating-system failure; its text is the error's own.
struct IoFailure {
  std::error_code code;
  std::string message() const { return code.message(); }
};

// A plain text leaf.
struct Text {
  std::string text;
  std::string message() const { return text; }
};

class CkptError {
 public:
  using Leaf = std::variant<Text, IoFailure, store::StoreError, crypto::CryptoError,
                            backend::ShardStreamError, backend::BackendError, FormatMismatch,
                            UnsupportedObjectFormat, PlaintextRefused, DigestRefused, ShapeRefused,
                            SiblingRefused, LoadObjectRefused, BudgetExceeded>;

  template <class L>
  requires std::is_constructible_v<Leaf, L&&> CkptError(L&& leaf)  // NOLINT
      : leaf_(std::forward<L>(leaf)) {}
  static CkptError text(std::string t) { return CkptError(Text{std::move(t)}); }

  // Adds an outer context text.
  CkptError wrap(std::string context) &&;
  // Marks a failed handoff restore ("handoff restore failed").
  CkptError mark_restore_failed() &&;

  template <class T>
  const T* find() const {
    return std::get_if<T>(&leaf_);
  }
  const Leaf& leaf() const { return leaf_; }
  const std::vector<std::string>& context() const { return context_; }
  bool restore_failed() const { return restore_failed_; }

  // The contexts, outermost first, and the leaf, joined by ": ".
  std::string message() const;
  // The leaf's own text.
  std::string leaf_message() const;

 private:
  std::vector<std::string> context_;  // outermost first
  Leaf leaf_;
  bool restore_failed_ = false;
};

template <class T>
using CkptResult = std::expected<T, CkptError>;

inline std::unexpected<CkptError> fail(CkptError e) { return std::unexpected(std::move(e)); }
inline std::unexpected<CkptError> fail_text(std::string t) {
  return std::unexpected(CkptError::text(std::move(t)));
}

}  // namespace quorvane::node::checkpoint
