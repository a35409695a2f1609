// ConstructError: why the coordinator's state could not be built. Each
// refusal names the setting and its issue number; the coordinator does not
// start.
//
//   auto state = CoordinatorState::new_with_import(std::move(config), inputs);
//   if (!state) return fail(state.error().message());
#pragma once

#include <cstdint>
#include <string>

namespace quorvane::coordinator {

struct ConstructError {
  enum class Kind : uint8_t {
    kSpartaWindow,
    kReaper,
    kDrivenResumeTtl,
    kServingTimeouts,
    kColdWait,
    kAdapterIdle,
    kLoginAuth,
    kStateBase,
    kHttpAuth,
    kSigner,
    kAppleRoot,
    kNvidiaRoot,
    kGenesisSeams,
    kUnstakedRegistry,
    kProtocolCustody,
    kWalOpen,
    kRng,
  };
  Kind kind = Kind::kRng;
  std::string detail;     // the inner reason, when the text carries one
  uint64_t a = 0, b = 0;  // kSpartaWindow: block window, interval; kColdWait: value, 50;
                          // kAppleRoot / kNvidiaRoot: index

  std::string message() const;
};

}  // namespace quorvane::coordinator
