#include "node/checkpoint/errors.h"

#include <fmt/format.h>

namespace quorvane::node::checkpoint {

std::string_view format_name(ObjectFormat f) {
  switch (f) {
    case ObjectFormat::kSealedStream:
      return "SealedStream";
    case ObjectFormat::kSealed:
      return "Sealed";
    case ObjectFormat::kPlaintextArtifact:
      return "PlaintextArtifact";
  }
  return "?";
}

std::string FormatMismatch::message() const {
  if (!found)
    return fmt::format("store object {} is declared {}, but its bytes are of no known format", uri,
                       format_name(declared));
  return fmt::format("store object {} is declared {}, but its bytes are {}", uri,
                     format_name(declared), format_name(*found));
}

std::string UnsupportedObjectFormat::message() const {
  return fmt::format("store object {} is a {} declared {}; a {} is always a sealed object", uri,
                     kind, format_name(declared), kind);
}

std::string PlaintextRefused::message() const {
  if (kind == Kind::kNotOptedIn)
    return fmt::format(
        "store object {} is declared a plaintext artifact, and this node has not opted into "
        "trusted-local plaintext weights",
        uri);
  return fmt::format(
      "store object {} is declared a plaintext artifact; plaintext weights are read only from "
      "this node's local store, never through a store gateway",
      uri);
}

DigestRefused DigestRefused::missing(std::string uri, std::string_view kind) {
  return DigestRefused{Kind::kMissing, std::move(uri), std::string(kind), {}, {}};
}
DigestRefused DigestRefused::placeholder(std::string uri, std::string_view kind) {
  return DigestRefused{Kind::kPlaceholder, std::move(uri), std::string(kind), {}, {}};
}
DigestRefused DigestRefused::mismatch(std::string uri, std::string_view kind, ObjectDigest expected,
                                      ObjectDigest found) {
  return DigestRefused{Kind::kMismatch, std::move(uri), std::string(kind), expected, found};
}

std::string DigestRefused::message() const {
  switch (kind) {
    case Kind::kMissing:
      return fmt::format("store object {} (a {}) carries no recorded digest; it is not read", uri,
                         object_kind);
    case Kind::kPlaceholder:
      return fmt::format("store object {} (a {}) carries a placeholder digest; it is not read", uri,
                         object_kind);
    case Kind::kMismatch:
      break;
  }
  return fmt::format(
      "store object {} (a {}) is not the object recorded at that key: expected digest {}, read {}",
      uri, object_kind, expected.to_hex(), found.to_hex());
}

std::string ShapeRefused::message() const {
  std::string g = got ? std::to_string(*got) : "none";
  if (kind == Kind::kRows) return fmt::format("declared leading product {}, expected {}", g, want);
  return fmt::format("declared last axis {}, expected {}", g, want);
}

std::string SiblingRefused::message() const {
  if (kind == Kind::kUndecided)
    return fmt::format(
        "the assignment names weight object {} without a reducer-sibling decision; it is not read",
        uri);
  return fmt::format("reducer-state sibling {} is recorded with its weight but is not in the store",
                     uri);
}

std::string LoadObjectRefused::message() const {
  switch (kind) {
    case Kind::kNotAVersionedSave:
      return "the load's object is not a client save's versioned key";
    case Kind::kOtherJob:
      return "the load's object belongs to another job";
    case Kind::kOtherStage:
      return fmt::format("the load's object is stage {}'s, not this node's stage {}", got, want);
    case Kind::kNotSealed:
      break;
  }
  return fmt::format("the load's object is declared {}, not a sealed object",
                     format_name(declared));
}

std::string BudgetExceeded::message() const {
  return fmt::format("budget exceeded before {}", mutation);
}

CkptError CkptError::wrap(std::string context) && {
  context_.insert(context_.begin(), std::move(context));
  return std::move(*this);
}

CkptError CkptError::mark_restore_failed() && {
  restore_failed_ = true;
  return std::move(*this);
}

std::string CkptError::leaf_message() const {
  return std::visit([](const auto& l) { return l.message(); }, leaf_);
}

std::string CkptError::message() const {
  std::string out;
  if (restore_failed_) out = "handoff restore failed: ";
  for (const auto& c : context_) out += c + ": ";
  return out + leaf_message();
}

}  // namespace quorvane::node::checkpoint
