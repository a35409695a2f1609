#include "backend/error/backend_error.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "wire/debug.h"

namespace quorvane::backend {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string list(const std::vector<uint32_t>& v) { return fmt::format("[{}]", fmt::join(v, ", ")); }

void list(wire::DebugWriter& d, const std::vector<uint32_t>& v) { d.text(list(v)); }

void unit(wire::DebugWriter& d, std::string_view name) { d.text(name); }

void one(wire::DebugWriter& d, std::string_view name, std::string_view quoted) {
  d.begin_tuple(name);
  d.item();
  d.quoted(quoted);
  d.end();
}

void write_debug(wire::DebugWriter& d, const WeightFault& f) {
  std::visit(Overloaded{
                 [&](const WeightFault::Missing&) { unit(d, "Missing"); },
                 [&](const WeightFault::Shape& s) {
                   d.begin_struct("Shape");
                   d.field("want");
                   list(d, s.want);
                   d.field("got");
                   list(d, s.got);
                   d.end_struct();
                 },
                 [&](const WeightFault::Payload& p) { one(d, "Payload", p.dtype); },
                 [&](const WeightFault::Ambiguous&) { unit(d, "Ambiguous"); },
                 [&](const WeightFault::Unsupported& u) { one(d, "Unsupported", u.what); },
             },
             f.value);
}

void named_text(wire::DebugWriter& d, std::string_view name, std::string_view field,
                std::string_view text) {
  d.begin_struct(name);
  d.field(field);
  d.quoted(text);
  d.end_struct();
}

void write_debug(wire::DebugWriter& d, const AdapterRefusal& r) {
  std::visit(
      Overloaded{
          [&](const AdapterRefusal::Format&) { unit(d, "Format"); },
          [&](const AdapterRefusal::Empty&) { unit(d, "Empty"); },
          [&](const AdapterRefusal::NoSlot& v) { named_text(d, "NoSlot", "name", v.name); },
          [&](const AdapterRefusal::Incomplete& v) { named_text(d, "Incomplete", "slot", v.slot); },
          [&](const AdapterRefusal::Shape& v) {
            d.begin_struct("Shape");
            d.field("slot");
            d.quoted(v.slot);
            d.field("want");
            d.text(fmt::format("({}, {})", v.want[0], v.want[1]));
            d.field("a");
            list(d, v.a);
            d.field("b");
            list(d, v.b);
            d.field("scale");
            list(d, v.scale);
            d.end_struct();
          },
          [&](const AdapterRefusal::NonFinite& v) { named_text(d, "NonFinite", "slot", v.slot); },
          [&](const AdapterRefusal::Partial& v) {
            d.begin_struct("Partial");
            d.field("covered");
            d.text(std::to_string(v.covered));
            d.field("layers");
            d.text(std::to_string(v.layers));
            d.end_struct();
          },
          [&](const AdapterRefusal::Experts& v) {
            d.begin_struct("Experts");
            d.field("layer");
            d.text(std::to_string(v.layer));
            d.end_struct();
          },
          [&](const AdapterRefusal::Unsupported& v) {
            named_text(d, "Unsupported", "what", v.what);
          },
          [&](const AdapterRefusal::NoRoom&) { unit(d, "NoRoom"); },
      },
      r.value);
}

void flag_struct(wire::DebugWriter& d, std::string_view name, std::string_view field,
                 std::string_view text, bool removed) {
  d.begin_struct(name);
  d.field(field);
  d.quoted(text);
  d.field("removed");
  d.text(removed ? "true" : "false");
  d.end_struct();
}

void write_debug(wire::DebugWriter& d, const ArtifactError& e) {
  std::visit(Overloaded{
                 [&](const ArtifactError::Io& v) {
                   d.begin_struct("Io");
                   d.field("op");
                   d.quoted(v.op);
                   d.field("kind");
                   d.quoted(v.kind.message());
                   d.end_struct();
                 },
                 [&](const ArtifactError::Refused& v) { named_text(d, "Refused", "knob", v.knob); },
                 [&](const ArtifactError::Stale& v) {
                   flag_struct(d, "Stale", "field", v.field, v.removed);
                 },
                 [&](const ArtifactError::Corrupt& v) {
                   flag_struct(d, "Corrupt", "what", v.what, v.removed);
                 },
             },
             e.value);
}

template <class T>
void wrapped(wire::DebugWriter& d, std::string_view name, const T& inner) {
  d.begin_tuple(name);
  d.item();
  write_debug(d, inner);
  d.end();
}

}  // namespace

std::string WeightFault::message() const {
  return std::visit(
      Overloaded{
          [](const Missing&) { return std::string("missing"); },
          [](const Shape& s) {
            return fmt::format("shape {}, want {}", list(s.got), list(s.want));
          },
          [](const Payload& p) { return fmt::format("a {} payload, want f32 or bf16", p.dtype); },
          [](const Ambiguous&) { return std::string("present as both `.w` and `.wt`"); },
          [](const Unsupported& u) { return fmt::format("unsupported: {}", u.what); },
      },
      value);
}

std::string WeightFault::debug() const {
  wire::DebugWriter d;
  write_debug(d, *this);
  return d.take();
}

std::string AdapterRefusal::message() const {
  return std::visit(
      Overloaded{
          [](const Format&) { return std::string("not a v2 adapter shard of one block"); },
          [](const Empty&) { return std::string("the adapter holds no tensor"); },
          [](const NoSlot& v) {
            return fmt::format("tensor `{}` has no adapter slot on this stage", v.name);
          },
          [](const Incomplete& v) {
            return fmt::format("slot `{}` needs all of .a, .b and .scale", v.slot);
          },
          [](const Shape& v) {
            return fmt::format(
                "slot `{}`: a {}, b {} and scale {} do not fit a projection of [{}, {}]", v.slot,
                list(v.a), list(v.b), list(v.scale), v.want[0], v.want[1]);
          },
          [](const NonFinite& v) {
            return fmt::format("slot `{}` holds a non-finite value", v.slot);
          },
          [](const Partial& v) {
            return fmt::format("the adapter covers {} of the model's {} layers", v.covered,
                               v.layers);
          },
          [](const Experts& v) {
            return fmt::format("layer {}: expert adapters are not served on the device", v.layer);
          },
          [](const Unsupported& v) {
            return fmt::format("{}: no adapter is served on this stage's layers", v.what);
          },
          [](const NoRoom&) { return std::string("the slice could not be staged on the host"); },
      },
      value);
}

std::string AdapterRefusal::debug() const {
  wire::DebugWriter d;
  write_debug(d, *this);
  return d.take();
}

std::string ArtifactError::message() const {
  return std::visit(
      Overloaded{
          [](const Io& v) { return fmt::format("artifact {}: {}", v.op, v.kind.message()); },
          [](const Refused& v) {
            return fmt::format("artifact refused: `{}` changes what an artifact holds", v.knob);
          },
          [](const Stale& v) {
            return fmt::format("artifact stale: `{}` differs (removed: {})", v.field, v.removed);
          },
          [](const Corrupt& v) {
            return fmt::format("artifact corrupt: {} (removed: {})", v.what, v.removed);
          },
      },
      value);
}

std::string ArtifactError::debug() const {
  wire::DebugWriter d;
  write_debug(d, *this);
  return d.take();
}

BackendError BackendError::shape(std::vector<uint32_t> expected, std::vector<uint32_t> got) {
  return Shape{std::move(expected), std::move(got)};
}
BackendError BackendError::unimplemented(std::string_view what) { return Unimplemented{what}; }
BackendError BackendError::io(std::string message) { return Io{std::move(message)}; }
BackendError BackendError::config(std::string message) { return Config{std::move(message)}; }
BackendError BackendError::out_of_memory(std::string_view backend, std::string detail) {
  return OutOfMemory{backend, std::move(detail)};
}
BackendError BackendError::weights(uint32_t block, std::string tensor, WeightFault fault) {
  return Weights{block, std::move(tensor), std::move(fault)};
}
BackendError BackendError::serve_only(std::string_view what) { return ServeOnly{what}; }
BackendError BackendError::frozen_base(std::string_view what) { return FrozenBase{what}; }
BackendError BackendError::token_out_of_vocab(size_t position, uint32_t vocab) {
  return TokenOutOfVocab{position, vocab};
}
BackendError BackendError::update_overflowed(std::string_view step) {
  return UpdateOverflowed{step};
}

std::string BackendError::message() const {
  return std::visit(
      Overloaded{
          [](const Shape& v) {
            return fmt::format("shape mismatch: expected {}, got {}", list(v.expected),
                               list(v.got));
          },
          [](const Unimplemented& v) {
            return fmt::format("kernel not implemented on this backend: {}", v.what);
          },
          [](const Io& v) { return fmt::format("backend i/o: {}", v.message); },
          [](const Config& v) { return fmt::format("serving config rejected: {}", v.message); },
          [](const OutOfMemory& v) {
            return fmt::format("{} out of memory: {}", v.backend, v.detail);
          },
          [](const Weights& v) {
            return fmt::format("block {} tensor `{}`: {}", v.block, v.tensor, v.fault.message());
          },
          [](const ServeOnly& v) {
            return fmt::format(
                "serve-only stage: `{}` needs host weights, which this stage does not hold",
                v.what);
          },
          [](const FrozenBase& v) {
            return fmt::format(
                "QLoRA stage: `{}` is refused: the base is the frozen int4 artifact, and only "
                "LoRA adapters train",
                v.what);
          },
          [](const TokenOutOfVocab& v) {
            return fmt::format("token at position {} is outside the vocabulary of {}", v.position,
                               v.vocab);
          },
          [](const UpdateOverflowed& v) {
            return fmt::format(
                "`{}`: update overflowed: a finite gradient wrote a non-finite weight or "
                "momentum (#3308)",
                v.step);
          },
          [](const Artifact& v) { return v.message(); },
          [](const Adapter& v) { return fmt::format("serving adapter refused: {}", v.message()); },
      },
      value_);
}

std::string BackendError::debug() const {
  wire::DebugWriter d;
  std::visit(
      Overloaded{
          [&](const Shape& v) {
            d.begin_struct("Shape");
            d.field("expected");
            list(d, v.expected);
            d.field("got");
            list(d, v.got);
            d.end_struct();
          },
          [&](const Unimplemented& v) { one(d, "Unimplemented", v.what); },
          [&](const Io& v) { one(d, "Io", v.message); },
          [&](const Config& v) { one(d, "Config", v.message); },
          [&](const OutOfMemory& v) {
            d.begin_struct("OutOfMemory");
            d.field("backend");
            d.quoted(v.backend);
            d.field("detail");
            d.quoted(v.detail);
            d.end_struct();
          },
          [&](const Weights& v) {
            d.begin_struct("Weights");
            d.field("block");
            d.text(std::to_string(v.block));
            d.field("tensor");
            d.quoted(v.tensor);
            d.field("fault");
            write_debug(d, v.fault);
            d.end_struct();
          },
          [&](const ServeOnly& v) { named_text(d, "ServeOnly", "what", v.what); },
          [&](const FrozenBase& v) { named_text(d, "FrozenBase", "what", v.what); },
          [&](const TokenOutOfVocab& v) {
            d.begin_struct("TokenOutOfVocab");
            d.field("position");
            d.text(std::to_string(v.position));
            d.field("vocab");
            d.text(std::to_string(v.vocab));
            d.end_struct();
          },
          [&](const UpdateOverflowed& v) { named_text(d, "UpdateOverflowed", "step", v.step); },
          [&](const Artifact& v) { wrapped(d, "Artifact", v); },
          [&](const Adapter& v) { wrapped(d, "Adapter", v); },
      },
      value_);
  return d.take();
}

const AdapterRefusal* BackendError::cause() const { return std::get_if<Adapter>(&value_); }

}  // namespace quorvane::backend
