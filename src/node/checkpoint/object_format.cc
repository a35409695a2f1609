#include "node/checkpoint/object_format.h"

#include <fmt/format.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

namespace quorvane::node::checkpoint {

CkptResult<Head> read_head(int fd, std::string_view uri) {
  Head head(4);
  size_t got = 0;
  while (got < 4) {
    ssize_t n = ::read(fd, head.data() + got, 4 - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(CkptError(IoFailure{std::error_code(errno, std::generic_category())})
                      .wrap(fmt::format("read shard head {}", uri)));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  head.resize(got);
  return head;
}

std::optional<ObjectFormat> sniff_format(std::span<const uint8_t> head) {
  if (head.size() < 4) return std::nullopt;
  auto starts = [&](std::string_view m) {
    return std::memcmp(head.data(), m.data(), m.size()) == 0;
  };
  if (starts("QVA1")) return ObjectFormat::kPlaintextArtifact;
  if (starts("OSS")) return ObjectFormat::kSealedStream;
  if (starts("OSHD")) return ObjectFormat::kSealed;
  return std::nullopt;
}

CkptResult<void> check_declared_format(std::string_view uri, ObjectFormat declared,
                                       std::span<const uint8_t> head) {
  auto found = sniff_format(head);
  if (found != declared) return fail(FormatMismatch{std::string(uri), declared, found});
  if (declared == ObjectFormat::kSealedStream && std::memcmp(head.data(), "OSS2", 4) != 0) {
    std::array<uint8_t, 4> magic{};
    std::memcpy(magic.data(), head.data(), 4);
    return fail(stream_error(uri, backend::ShardStreamError::UnsupportedFormat{magic}));
  }
  return {};
}

CkptError stream_error(std::string_view uri, backend::ShardStreamError e) {
  return CkptError(std::move(e)).wrap(fmt::format("stream shard {}", uri));
}

CkptResult<void> check_finite(std::span<const float> values) {
  for (size_t i = 0; i < values.size(); ++i) {
    if ((std::bit_cast<uint32_t>(values[i]) & 0x7FFFFFFFu) > 0x7F7FFFFFu)
      return fail_text(fmt::format("buffer has a non-finite value at index {}", i));
  }
  return {};
}

std::shared_ptr<ReadSizedHook> make_read_sized(std::function<void(uint64_t)> fn) {
  auto h = std::make_shared<ReadSizedHook>();
  h->fn = std::move(fn);
  return h;
}

}  // namespace quorvane::node::checkpoint
