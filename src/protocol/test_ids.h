// Fixed identifiers for tests, so that byte-exact expectations stay stable.
#pragma once

#include "protocol/ids.h"

namespace quorvane::protocol::test_ids {

inline JobId job() { return *JobId::parse("0f0e0d0c-0b0a-4908-8706-050403020100"); }
inline NodeId node() { return *NodeId::parse("11111111-2222-4333-8444-555555555555"); }
inline RequestId request() { return *RequestId::parse("99999999-8888-4777-8666-555555555555"); }

}  // namespace quorvane::protocol::test_ids
