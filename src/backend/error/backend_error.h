// BackendError: the one error type of the compute backend. Every fallible
// stage, backend, device-factory and decoder operation, and the loaders and
// planners beside them, return it. Each kind has a fixed sentence; callers
// test the kind (`is<BackendError::Unimplemented>()`), never the text.
//
//   return std::unexpected(BackendError::unimplemented("infer_prefill"));
//   ...
//   if (err.is<BackendError::Unimplemented>()) return capability_missing();
//   log(err.message());  // "kernel not implemented on this backend: infer_prefill"
//
// Fields documented as "static text" name a fixed thing (an operation, a
// setting, a routine) and must point at storage that outlives the error,
// in practice a string literal.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quorvane::backend {

// Why one weight tensor of a block can't be used.
struct WeightFault {
  struct Missing {};
  // `want` is the shape the stage needs, `got` the stored one; the text
  // prints the stored shape first.
  struct Shape {
    std::vector<uint32_t> want;
    std::vector<uint32_t> got;
  };
  // The stored element type (static text), neither f32 nor bf16.
  struct Payload {
    std::string_view dtype;
  };
  // Present both as `.w` and as its transposed `.wt`.
  struct Ambiguous {};
  struct Unsupported {
    std::string_view what;  // static text
  };

  std::variant<Missing, Shape, Payload, Ambiguous, Unsupported> value;

  // "missing", "shape [4, 8], want [4, 4]", "a i8 payload, want f32 or bf16",
  // "present as both `.w` and `.wt`", "unsupported: <what>".
  std::string message() const;
  std::string debug() const;
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
};

// Why a serving LoRA adapter is refused. A slot is one adapted projection,
// held as the three tensors "<slot>.a", "<slot>.b" and "<slot>.scale".
struct AdapterRefusal {
  struct Format {};
  struct Empty {};
  struct NoSlot {
    std::string name;
  };
  struct Incomplete {
    std::string slot;
  };
  struct Shape {
    std::string slot;
    std::array<uint32_t, 2> want{};  // the projection's two dimensions
    std::vector<uint32_t> a;
    std::vector<uint32_t> b;
    std::vector<uint32_t> scale;
  };
  struct NonFinite {
    std::string slot;
  };
  struct Partial {
    size_t covered = 0;
    size_t layers = 0;
  };
  struct Experts {
    size_t layer = 0;
  };
  struct Unsupported {
    std::string_view what;  // static text naming the stage kind
  };
  struct NoRoom {};

  std::variant<Format, Empty, NoSlot, Incomplete, Shape, NonFinite, Partial, Experts, Unsupported,
               NoRoom>
      value;

  std::string message() const;
  std::string debug() const;
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
};

// Why a serving-artifact file is refused. `removed` says whether the refused
// file was deleted.
struct ArtifactError {
  struct Io {
    std::string_view op;  // static text naming the failed step
    std::error_code kind;
  };
  struct Refused {
    std::string_view knob;  // static text naming a setting
  };
  struct Stale {
    std::string_view field;  // static text naming an identity field
    bool removed = false;
  };
  struct Corrupt {
    std::string_view what;  // static text
    bool removed = false;
  };

  std::variant<Io, Refused, Stale, Corrupt> value;

  // "artifact <op>: <kind's text>", "artifact refused: `<knob>` changes what
  // an artifact holds", "artifact stale: `<field>` differs (removed: true)",
  // "artifact corrupt: <what> (removed: false)".
  std::string message() const;
  std::string debug() const;
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
};

class BackendError {
 public:
  struct Shape {
    std::vector<uint32_t> expected;
    std::vector<uint32_t> got;
  };
  struct Unimplemented {
    std::string_view what;  // static text naming the missing operation
  };
  struct Io {
    std::string message;
  };
  struct Config {
    std::string message;
  };
  struct OutOfMemory {
    std::string_view backend;  // static text naming the memory that ran out
    std::string detail;
  };
  struct Weights {
    uint32_t block = 0;
    std::string tensor;
    WeightFault fault;
  };
  struct ServeOnly {
    std::string_view what;  // static text naming the refused operation
  };
  struct FrozenBase {
    std::string_view what;  // static text naming the refused operation
  };
  struct TokenOutOfVocab {
    size_t position = 0;
    uint32_t vocab = 0;
  };
  struct UpdateOverflowed {
    std::string_view step;  // static text naming the update routine
  };
  using Artifact = ArtifactError;
  using Adapter = AdapterRefusal;

  using Value = std::variant<Shape, Unimplemented, Io, Config, OutOfMemory, Weights, ServeOnly,
                             FrozenBase, TokenOutOfVocab, UpdateOverflowed, Artifact, Adapter>;

  // Implicit from any kind, so `return BackendError::Io{...};` reads plainly.
  template <class V>
  requires std::is_constructible_v<Value, V&&> BackendError(V&& v)
      : value_(std::forward<V>(v)) {}  // NOLINT(google-explicit-constructor)

  static BackendError shape(std::vector<uint32_t> expected, std::vector<uint32_t> got);
  static BackendError unimplemented(std::string_view what);
  static BackendError io(std::string message);
  static BackendError config(std::string message);
  static BackendError out_of_memory(std::string_view backend, std::string detail);
  static BackendError weights(uint32_t block, std::string tensor, WeightFault fault);
  static BackendError serve_only(std::string_view what);
  static BackendError frozen_base(std::string_view what);
  static BackendError token_out_of_vocab(size_t position, uint32_t vocab);
  static BackendError update_overflowed(std::string_view step);

  const Value& value() const { return value_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value_);
  }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value_);
  }

  // The display text of the kind, e.g. "shape mismatch: expected [1], got [2, 3]".
  std::string message() const;
  // The variant name with its fields: `Shape { expected: [1], got: [2, 3] }`,
  // `Unimplemented("infer_prefill")`.
  std::string debug() const;
  // The underlying cause: the inner refusal of an `Adapter` error, nothing
  // for every other kind (an `Artifact` error's own text stands in for one).
  const AdapterRefusal* cause() const;

 private:
  Value value_;
};

}  // namespace quorvane::backend
