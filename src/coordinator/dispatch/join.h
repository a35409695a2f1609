// The two halves of a node's join on its connection: the join offer's checks
// ending in a reachability challenge, and the signed echo that hands the node
// to admission.
//
//   co_await begin_admit(host, offer, ctx);            // challenge or typed refusal
//   co_await complete_reach_admit(host, response, ctx); // proof, clock, admission
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>

#include "coordinator/dispatch/dispatch.h"
#include "protocol/join_offer.h"
#include "protocol/join_refusals.h"

namespace quorvane::coordinator {

// The largest clock skew a joining node may have, in seconds.
inline constexpr int64_t kClockSkewBoundSecs = 30;
// The most round-trip time credited to a node whose clock is behind.
inline constexpr int64_t kRoundTripCreditCapSecs = 20;

// The node's skew (its offer time minus the arrival time), adjusted by the
// round trip: a node behind is credited the round trip in whole seconds,
// rounded up and capped, never past zero; a node ahead gets no credit.
int64_t adjusted_skew(uint64_t issued_at_unix, uint64_t received_unix,
                      std::chrono::nanoseconds round_trip);

// The trust a joining node needs: Hardware under the hardware-only setting,
// else the policy minimum raised to SelfSigned.
protocol::TrustLevel required_trust(const JoinSettings& s, protocol::TrustLevel policy_min);

boost::asio::awaitable<DispatchResult> begin_admit(DispatchHost& host,
                                                   const protocol::TrainJoinOffer& offer,
                                                   ConnContext& ctx);

boost::asio::awaitable<DispatchResult> complete_reach_admit(DispatchHost& host,
                                                            const protocol::ReachResponse& response,
                                                            ConnContext& ctx);

}  // namespace quorvane::coordinator
