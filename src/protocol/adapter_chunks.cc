#include "protocol/adapter_chunks.h"

namespace quorvane::protocol {

uint64_t adapter_chunk_count(uint64_t total_bytes) {
  if (total_bytes <= kAdapterChunkBytes) return 1;
  return total_bytes / kAdapterChunkBytes + (total_bytes % kAdapterChunkBytes != 0);
}

uint64_t adapter_chunk_len(uint64_t total_bytes, uint64_t index) {
  if (index >= total_bytes / kAdapterChunkBytes + 1) return 0;
  const uint64_t start = index * kAdapterChunkBytes;
  return std::min(kAdapterChunkBytes, total_bytes - start);
}

ChunkError ChunkError::too_large(uint64_t total, uint64_t bound) {
  ChunkError e{Kind::kTooLarge};
  e.total_bytes = total;
  e.bound = bound;
  return e;
}
ChunkError ChunkError::out_of_order(uint64_t expected, uint64_t got) {
  ChunkError e{Kind::kOutOfOrder};
  e.expected = expected;
  e.got = got;
  return e;
}
ChunkError ChunkError::inconsistent(uint64_t index, uint64_t count, uint64_t total) {
  ChunkError e{Kind::kInconsistent};
  e.index = index;
  e.count = count;
  e.total_bytes = total;
  return e;
}
ChunkError ChunkError::length(uint64_t index, uint64_t len, uint64_t expected) {
  ChunkError e{Kind::kLength};
  e.index = index;
  e.got = len;
  e.expected = expected;
  return e;
}
ChunkError ChunkError::incomplete(uint64_t received, uint64_t count) {
  ChunkError e{Kind::kIncomplete};
  e.received = received;
  e.count = count;
  return e;
}
ChunkError ChunkError::unbound(uint64_t index) {
  ChunkError e{Kind::kUnbound};
  e.index = index;
  return e;
}
ChunkError ChunkError::seal(uint64_t index) {
  ChunkError e{Kind::kSeal};
  e.index = index;
  return e;
}
ChunkError ChunkError::unregistered(uint64_t index) {
  ChunkError e{Kind::kUnregistered};
  e.index = index;
  return e;
}
ChunkError ChunkError::reserve(uint64_t total) {
  ChunkError e{Kind::kReserve};
  e.total_bytes = total;
  return e;
}

std::string ChunkError::message() const {
  auto n = [](uint64_t v) { return std::to_string(v); };
  switch (kind) {
    case Kind::kTooLarge:
      return "a " + n(total_bytes) + "-byte adapter is over the " + n(bound) +
             "-byte bound on an adapter";
    case Kind::kOutOfOrder:
      return "adapter chunk " + n(got) + " arrived where chunk " + n(expected) +
             " was due: a chunk was lost, reordered or repeated";
    case Kind::kInconsistent:
      return "adapter chunk " + n(index) + " names " + n(count) + " chunks of a " +
             n(total_bytes) + "-byte adapter, which does not match its export";
    case Kind::kLength:
      return "adapter chunk " + n(index) + " is " + n(got) + " sealed bytes, not " + n(expected);
    case Kind::kIncomplete:
      return "the export ended after " + n(received) + " of its " + n(count) + " adapter chunks";
    case Kind::kUnbound:
      return "adapter chunk " + n(index) + " does not open as chunk " + n(index) +
             " of this export";
    case Kind::kSeal:
      return "sealing adapter chunk " + n(index) + " failed";
    case Kind::kUnregistered:
      return "adapter chunk " + n(index) + " continues no registration this node holds";
    case Kind::kReserve:
      return "a " + n(total_bytes) + "-byte adapter registration could not be reserved";
  }
  return {};
}

std::string ChunkError::debug() const {
  auto n = [](uint64_t v) { return std::to_string(v); };
  switch (kind) {
    case Kind::kTooLarge:
      return "TooLarge { total_bytes: " + n(total_bytes) + ", bound: " + n(bound) + " }";
    case Kind::kOutOfOrder:
      return "OutOfOrder { expected: " + n(expected) + ", got: " + n(got) + " }";
    case Kind::kInconsistent:
      return "Inconsistent { index: " + n(index) + ", count: " + n(count) +
             ", total_bytes: " + n(total_bytes) + " }";
    case Kind::kLength:
      return "Length { index: " + n(index) + ", len: " + n(got) + ", expected: " + n(expected) +
             " }";
    case Kind::kIncomplete:
      return "Incomplete { received: " + n(received) + ", count: " + n(count) + " }";
    case Kind::kUnbound:
      return "Unbound { index: " + n(index) + " }";
    case Kind::kSeal:
      return "Seal { index: " + n(index) + " }";
    case Kind::kUnregistered:
      return "Unregistered { index: " + n(index) + " }";
    case Kind::kReserve:
      return "Reserve { total_bytes: " + n(total_bytes) + " }";
  }
  return {};
}

std::expected<void, ChunkError> ChunkOrder::admit(const AdapterChunk& h, uint64_t len,
                                                  uint64_t overhead) {
  const uint32_t due = accepted_;
  if (h.index != due) return std::unexpected(ChunkError::out_of_order(due, h.index));
  if (!header_ && h.total_bytes > bound_)
    return std::unexpected(ChunkError::too_large(h.total_bytes, bound_));
  const AdapterChunk& fixed = header_ ? *header_ : h;
  // The index check keeps a chunk past the last one (which the geometry
  // would give 0 bytes) from being accepted as part of the adapter.
  if (h.total_bytes != fixed.total_bytes || h.count != fixed.count ||
      fixed.count != adapter_chunk_count(fixed.total_bytes) || h.index >= fixed.count)
    return std::unexpected(ChunkError::inconsistent(due, h.count, h.total_bytes));
  const uint64_t expected = adapter_chunk_len(fixed.total_bytes, due) + overhead;
  if (len != expected) return std::unexpected(ChunkError::length(due, len, expected));
  if (!header_) header_ = h;
  ++accepted_;
  return {};
}

bool HostAdapterBuffer::reserve(uint64_t total_bytes) {
  if (total_bytes > bytes_.max_size()) return false;
  try {
    bytes_.reserve(static_cast<size_t>(total_bytes));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void HostAdapterBuffer::append(std::span<const uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

AdapterPush::AdapterPush(MakeBuffer make_buffer, uint64_t bound)
    : make_buffer_(std::move(make_buffer)), bound_(bound), order_(bound) {}

void AdapterPush::reset() {
  registration_.reset();
  order_ = ChunkOrder(bound_);
  buffer_.reset();
}

std::expected<bool, ChunkError> AdapterPush::receive(const RegisterAdapter& msg) {
  if (registration_ != msg.registration) {
    // A stray continuation leaves a registration in progress alone; a first
    // chunk of another registration replaces it.
    if (msg.chunk.index > 0) return std::unexpected(ChunkError::unregistered(msg.chunk.index));
    reset();
    registration_ = msg.registration;
  }
  const bool first = !order_.header().has_value();
  if (auto ok = order_.admit(msg.chunk, msg.bytes.size(), 0); !ok) {
    reset();
    return std::unexpected(ok.error());
  }
  if (first) {
    buffer_ = make_buffer_();
    if (!buffer_ || !buffer_->reserve(msg.chunk.total_bytes)) {
      reset();
      return std::unexpected(ChunkError::reserve(msg.chunk.total_bytes));
    }
  }
  buffer_->append(msg.bytes);
  return order_.complete();
}

std::unique_ptr<AdapterBuffer> AdapterPush::take() {
  std::unique_ptr<AdapterBuffer> out = order_.complete() ? std::move(buffer_) : nullptr;
  reset();
  return out;
}

}  // namespace quorvane::protocol
