#include "coordinator/construct/construct_error.h"

#include <fmt/format.h>

namespace quorvane::coordinator {

std::string ConstructError::message() const {
  switch (kind) {
    case Kind::kSpartaWindow:
      return fmt::format(
          "SPARTA join-blocking-window invariant violated: block_window ({}) * 2 must be strictly "
          "less than sparta_sync_interval ({}) — otherwise the ±block_window windows around "
          "adjacent averaging rounds overlap and a joining peer can never read a clean "
          "pre/post-round model (the window never clears) (#182)",
          a, b);
    case Kind::kReaper:
      return fmt::format("invalid reaper config (#1315): {}", detail);
    case Kind::kDrivenResumeTtl:
      return "invalid driven resume TTL (#3405): driven_resume_ttl_secs must be above 0";
    case Kind::kServingTimeouts:
      return fmt::format("invalid serving timeouts (#2803 SM-9): {}", detail);
    case Kind::kColdWait:
      return fmt::format("invalid cold_wait_secs (#3615): {} is over {}", a, b);
    case Kind::kAdapterIdle:
      return fmt::format("invalid adapter_idle (#3615): {}", detail);
    case Kind::kLoginAuth:
      return fmt::format("invalid login_auth config (#2809): {}", detail);
    case Kind::kStateBase:
      return fmt::format("invalid state base (#2807): {}", detail);
    case Kind::kHttpAuth:
      return fmt::format("invalid HTTP auth config (#2236): {}", detail);
    case Kind::kSigner:
      return fmt::format("--vyre-signer-key-file could not be loaded: {}", detail);
    case Kind::kAppleRoot:
      return fmt::format("extra_apple_roots[{}] is not a valid P-256 CA cert: {}", a, detail);
    case Kind::kNvidiaRoot:
      return fmt::format("extra_nvidia_roots[{}] is not a valid ed25519 key: {}", a, detail);
    case Kind::kGenesisSeams:
      return "GenesisPointsOnly profile must wire neither a stake escrow nor a slash authority";
    case Kind::kUnstakedRegistry:
      return "allow_unstaked requires the E1 on-chain registry (the soft-stake tier's only Sybil "
             "bound); refusing to boot a stake-gated coordinator without it";
    case Kind::kProtocolCustody:
      return "owner=protocol on mainnet requires an on-chain custody authorizer and a non-local "
             "(dstack-cdk) custody backend; refusing to boot a coordinator whose threshold "
             "release would fail open";
    case Kind::kWalOpen:
      return detail;
    case Kind::kRng:
      return "OS RNG unavailable";
  }
  return {};
}

}  // namespace quorvane::coordinator
