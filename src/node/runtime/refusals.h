// The typed refusals that end a node's session when the coordinator will not
// have the node, and NodeError, the general error value a session ends with:
// one cause (a typed refusal or a plain message) under a chain of context
// texts. Callers test for a refusal by type, never by text:
//
//   NodeError e = NodeError(VersionRefused{90, 89, ""}).context("join session");
//   if (auto* v = e.find<VersionRefused>()) code = v->required < 89 ? 75 : 76;
//   e.display();     // "join session"
//   e.chain_text();  // "join session: coordinator rejected protocol v89 — ..."
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "node/transport/errors.h"
#include "protocol/hold_messages.h"
#include "protocol/node_control.h"

namespace quorvane::node {

// The coordinator found the machine too small for the serving model.
struct TooSmallRefused {
  protocol::TooSmall too_small;
  std::string message() const;
  std::string debug() const;
};

// The pool speaks another protocol version.
struct VersionRefused {
  uint32_t required = 0;
  uint32_t offered = 0;
  std::string required_binary_hash;
  std::string message() const;
  std::string debug() const;
};

// The coordinator refused the node's clock.
struct ClockSkewRefused {
  protocol::ClockSkewReject reject;
  std::string message() const;
  std::string debug() const;
};

// The coordinator refused the offer at admission.
struct AdmissionRefused {
  protocol::AdmissionRefusal reason;
  std::string message() const;
  std::string debug() const;
};

// The node's serving slot was rejected or failed.
struct SlotFailed {
  std::string detail;
  std::string message() const { return "serving slot failed: " + detail; }
  std::string debug() const { return "SlotFailed(" + detail + ")"; }
};

// Any other failure, by its text.
struct OtherError {
  std::string text;
  std::string message() const { return text; }
  std::string debug() const { return text; }
};

// The reason text of an admission refusal ("this node's X25519 key is a
// low-order point").
std::string admission_reason_text(const protocol::AdmissionRefusal& r);

// A session's failure: a cause and the context texts wrapped around it
// (outermost first). A restore failure is context of its own kind: it names
// the restore refusal's short kind ("sibling_missing").
class NodeError {
 public:
  using Cause = std::variant<OtherError, Disconnected, SlotFailed, ClockSkewRefused,
                             AdmissionRefused, VersionRefused, TooSmallRefused>;
  NodeError(Cause c) : cause_(std::move(c)) {}  // NOLINT(google-explicit-constructor)
  static NodeError other(std::string text) { return NodeError(OtherError{std::move(text)}); }

  // Wraps the error in one more context text (returns the wrapped error).
  NodeError context(std::string text) &&;
  NodeError context(std::string text) const&;
  // Marks the chain as a failed handoff or rollback restore.
  NodeError restore_failed(std::string refusal_kind) &&;

  template <class T>
  const T* find() const {
    return std::get_if<T>(&cause_);
  }
  const Cause& cause() const { return cause_; }
  // The restore refusal kind when a restore failure is in the chain.
  const std::optional<std::string>& restore_refusal_kind() const { return restore_kind_; }
  const std::vector<std::string>& contexts() const { return contexts_; }

  // The outermost text: the first context, or the cause's own text.
  std::string display() const;
  // The cause's own text, whatever context surrounds it.
  std::string cause_text() const;
  // Every text from the outermost in, joined by ": ".
  std::string chain_text() const;
  // The debug rendering: the display text, then "Caused by:" and each inner
  // text on its own numbered line, then the cause's debug form.
  std::string debug() const;

 private:
  Cause cause_;
  std::vector<std::string> contexts_;
  std::optional<std::string> restore_kind_;
};

}  // namespace quorvane::node
