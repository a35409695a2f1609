#include "backend/error/backend_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace quorvane::backend {
namespace {

struct TextCase {
  BackendError error;
  std::string message;
  std::string debug;
};

TEST(BackendError, EveryKindHasItsSentence) {
  const std::vector<TextCase> cases = {
      {BackendError::shape({1}, {2, 3}), "shape mismatch: expected [1], got [2, 3]",
       "Shape { expected: [1], got: [2, 3] }"},
      {BackendError::unimplemented("infer_prefill"),
       "kernel not implemented on this backend: infer_prefill", "Unimplemented(\"infer_prefill\")"},
      {BackendError::io("plan refused"), "backend i/o: plan refused", "Io(\"plan refused\")"},
      {BackendError::config("kv bits 5"), "serving config rejected: kv bits 5",
       "Config(\"kv bits 5\")"},
      {BackendError::out_of_memory("host", "4096 bytes"), "host out of memory: 4096 bytes",
       "OutOfMemory { backend: \"host\", detail: \"4096 bytes\" }"},
      {BackendError::weights(3, "attn.q", WeightFault{WeightFault::Shape{{4, 4}, {4, 8}}}),
       "block 3 tensor `attn.q`: shape [4, 8], want [4, 4]",
       "Weights { block: 3, tensor: \"attn.q\", fault: Shape { want: [4, 4], got: [4, 8] } }"},
      {BackendError::weights(0, "mlp.up", WeightFault{WeightFault::Missing{}}),
       "block 0 tensor `mlp.up`: missing",
       "Weights { block: 0, tensor: \"mlp.up\", fault: Missing }"},
      {BackendError::weights(1, "x", WeightFault{WeightFault::Payload{"i8"}}),
       "block 1 tensor `x`: a i8 payload, want f32 or bf16",
       "Weights { block: 1, tensor: \"x\", fault: Payload(\"i8\") }"},
      {BackendError::weights(1, "x", WeightFault{WeightFault::Ambiguous{}}),
       "block 1 tensor `x`: present as both `.w` and `.wt`",
       "Weights { block: 1, tensor: \"x\", fault: Ambiguous }"},
      {BackendError::weights(2, "y", WeightFault{WeightFault::Unsupported{"nvfp4"}}),
       "block 2 tensor `y`: unsupported: nvfp4",
       "Weights { block: 2, tensor: \"y\", fault: Unsupported(\"nvfp4\") }"},
      {BackendError::serve_only("train_step"),
       "serve-only stage: `train_step` needs host weights, which this stage does not hold",
       "ServeOnly { what: \"train_step\" }"},
      {BackendError::frozen_base("export_weights"),
       "QLoRA stage: `export_weights` is refused: the base is the frozen int4 artifact, and only "
       "LoRA adapters train",
       "FrozenBase { what: \"export_weights\" }"},
      {BackendError::token_out_of_vocab(7, 50257),
       "token at position 7 is outside the vocabulary of 50257",
       "TokenOutOfVocab { position: 7, vocab: 50257 }"},
      {BackendError::update_overflowed("adamw_update"),
       "`adamw_update`: update overflowed: a finite gradient wrote a non-finite weight or "
       "momentum (#3308)",
       "UpdateOverflowed { step: \"adamw_update\" }"},
      {BackendError(ArtifactError{ArtifactError::Corrupt{"index out of range", true}}),
       "artifact corrupt: index out of range (removed: true)",
       "Artifact(Corrupt { what: \"index out of range\", removed: true })"},
      {BackendError(ArtifactError{ArtifactError::Stale{"arch_hash", false}}),
       "artifact stale: `arch_hash` differs (removed: false)",
       "Artifact(Stale { field: \"arch_hash\", removed: false })"},
      {BackendError(ArtifactError{ArtifactError::Refused{"QUORVANE_KV_BITS"}}),
       "artifact refused: `QUORVANE_KV_BITS` changes what an artifact holds",
       "Artifact(Refused { knob: \"QUORVANE_KV_BITS\" })"},
      {BackendError(AdapterRefusal{AdapterRefusal::Partial{3, 28}}),
       "serving adapter refused: the adapter covers 3 of the model's 28 layers",
       "Adapter(Partial { covered: 3, layers: 28 })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(BackendError, ArtifactIoNamesTheStepAndTheSystemText) {
  const std::error_code kind(ENOENT, std::generic_category());
  const BackendError e(ArtifactError{ArtifactError::Io{"open", kind}});
  EXPECT_EQ(e.message(), "artifact open: " + kind.message());
}

TEST(BackendError, OnlyAnAdapterRefusalIsACause) {
  const BackendError adapter(AdapterRefusal{AdapterRefusal::Incomplete{"attn.q"}});
  ASSERT_NE(adapter.cause(), nullptr);
  EXPECT_EQ(adapter.cause()->message(), "slot `attn.q` needs all of .a, .b and .scale");
  EXPECT_TRUE(adapter.is<BackendError::Adapter>());

  const BackendError artifact(ArtifactError{ArtifactError::Corrupt{"trailer", false}});
  EXPECT_EQ(artifact.cause(), nullptr);
  EXPECT_EQ(artifact.message(), "artifact corrupt: trailer (removed: false)");
  EXPECT_EQ(BackendError::io("x").cause(), nullptr);
}

TEST(AdapterRefusal, Texts) {
  const std::vector<std::pair<AdapterRefusal, std::string>> cases = {
      {{AdapterRefusal::Format{}}, "not a v2 adapter shard of one block"},
      {{AdapterRefusal::Empty{}}, "the adapter holds no tensor"},
      {{AdapterRefusal::NoSlot{"mlp.gate.a"}},
       "tensor `mlp.gate.a` has no adapter slot on this stage"},
      {{AdapterRefusal::Shape{"attn.q", {64, 64}, {8, 64}, {64, 4}, {1}}},
       "slot `attn.q`: a [8, 64], b [64, 4] and scale [1] do not fit a projection of [64, 64]"},
      {{AdapterRefusal::NonFinite{"attn.v"}}, "slot `attn.v` holds a non-finite value"},
      {{AdapterRefusal::Experts{5}}, "layer 5: expert adapters are not served on the device"},
      {{AdapterRefusal::Unsupported{"hybrid stage"}},
       "hybrid stage: no adapter is served on this stage's layers"},
      {{AdapterRefusal::NoRoom{}}, "the slice could not be staged on the host"},
  };
  for (const auto& [refusal, text] : cases) EXPECT_EQ(refusal.message(), text);
  EXPECT_EQ((AdapterRefusal{AdapterRefusal::Shape{"s", {2, 3}, {1}, {2}, {3}}}.debug()),
            "Shape { slot: \"s\", want: (2, 3), a: [1], b: [2], scale: [3] }");
}

}  // namespace
}  // namespace quorvane::backend
