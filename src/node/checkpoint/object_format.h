// Recognising a stored object by its first bytes, checking it against the
// format its assignment declares, the finiteness test of received floats,
// and the once-only size hook of a restore.
//
//   auto head = read_head(fd, uri);                            // up to 4 bytes
//   if (auto ok = check_declared_format(uri, ObjectFormat::kSealed, *head); !ok) ...
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "node/checkpoint/errors.h"
#include "store/http_store.h"

namespace quorvane::node::checkpoint {

using Head = std::vector<uint8_t>;  // at most 4 bytes

// Reads at most 4 bytes from the file's current position (its start),
// stopping early at the end. Failure: "read shard head {uri}" over the I/O error.
CkptResult<Head> read_head(int fd, std::string_view uri);

// The format a head shows: "QVA1" PlaintextArtifact, "OSS" SealedStream,
// "OSHD" Sealed, nothing for anything else or a head shorter than 4 bytes.
std::optional<ObjectFormat> sniff_format(std::span<const uint8_t> head);

// FormatMismatch when the sniffed format is not the declared one; for a
// declared SealedStream whose head is not exactly "OSS2", the stream error
// UnsupportedFormat (under "stream shard {uri}").
CkptResult<void> check_declared_format(std::string_view uri, ObjectFormat declared,
                                       std::span<const uint8_t> head);

// A stream error under the context "stream shard {uri}".
CkptError stream_error(std::string_view uri, backend::ShardStreamError e);

// "buffer has a non-finite value at index {i}" for the first infinity or NaN.
CkptResult<void> check_finite(std::span<const float> values);

using ReadSizedHook = store::ReadSizedHook;
// A shared hook whose callback runs at most once, whichever task fires it first.
std::shared_ptr<ReadSizedHook> make_read_sized(std::function<void(uint64_t)> fn);

}  // namespace quorvane::node::checkpoint
