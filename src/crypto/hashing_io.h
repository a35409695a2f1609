// A writer and a reader that SHA-256 what passes through them, in the same
// pass, plus the inner writers and readers the program uses them with.
//
// An inner writer has
//   std::expected<size_t, IoError> write(std::span<const uint8_t>);  // bytes accepted
//   std::expected<void, IoError> flush();
// and an inner reader has
//   std::expected<size_t, IoError> read(std::span<uint8_t>);  // 0 at end of input
//
//   auto file = FileWriter::create(path);
//   HashingWriter w(std::move(*file));
//   if (auto r = w.write(chunk); !r) return r.error();
//   std::expected<Digest, IoError> d = std::move(w).digest();  // flushes first
//
// The digest covers exactly the bytes the inner writer accepted (or the inner
// reader returned). `digest()` flushes the inner writer and reports a failed
// flush instead of a digest of bytes that never reached their destination.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "crypto/hash.h"

namespace quorvane::crypto {

// An input/output failure of an inner writer or reader.
struct IoError {
  enum class Kind : uint8_t {
    kInterrupted,  // retried by the hashing wrappers
    kWriteZero,    // "failed to write whole buffer"
    kOther,
  };
  Kind kind = Kind::kOther;
  int os_error = 0;  // errno, when the failure came from the system
  std::string text;

  static IoError from_errno(int err);
  static IoError write_zero() { return {Kind::kWriteZero, 0, "failed to write whole buffer"}; }
  bool operator==(const IoError&) const = default;
};

template <typename W>
concept InnerWriter = requires(W w, std::span<const uint8_t> data) {
  { w.write(data) } -> std::same_as<std::expected<size_t, IoError>>;
  { w.flush() } -> std::same_as<std::expected<void, IoError>>;
};

template <typename R>
concept InnerReader = requires(R r, std::span<uint8_t> buf) {
  { r.read(buf) } -> std::same_as<std::expected<size_t, IoError>>;
};

// Hashes exactly the bytes its inner writer accepts.
template <InnerWriter W>
class HashingWriter {
 public:
  explicit HashingWriter(W inner) : inner_(std::move(inner)) {}

  // Writes all of `data`: offers the remainder to the inner writer and hashes
  // the prefix it accepted, until done. An interrupted inner write is retried;
  // an inner write that accepts nothing ends with IoError::write_zero(); any
  // other inner error is returned unchanged (the digest then covers what
  // reached the inner writer).
  std::expected<void, IoError> write(std::span<const uint8_t> data) {
    while (!data.empty()) {
      auto n = inner_.write(data);
      if (!n) {
        if (n.error().kind == IoError::Kind::kInterrupted) continue;
        return std::unexpected(std::move(n.error()));
      }
      if (*n == 0) return std::unexpected(IoError::write_zero());
      const size_t taken = std::min(*n, data.size());
      hash_.update(data.first(taken));
      data = data.subspan(taken);
    }
    return {};
  }

  std::expected<void, IoError> flush() { return inner_.flush(); }

  // The inner writer, for what only it can do (for example a durable sync
  // before the digest is taken).
  W& inner() { return inner_; }

  // Flushes the inner writer and answers the SHA-256 of everything accepted;
  // a failed flush is returned as the error. The inner writer is destroyed
  // with this value.
  std::expected<Digest, IoError> digest() && {
    for (;;) {
      auto f = inner_.flush();
      if (f) break;
      if (f.error().kind != IoError::Kind::kInterrupted) return std::unexpected(f.error());
    }
    return hash_.finish();
  }

 private:
  W inner_;
  Sha256 hash_;
};

// Hashes exactly the bytes its inner reader returns.
template <InnerReader R>
class HashingReader {
 public:
  explicit HashingReader(R inner) : inner_(std::move(inner)) {}

  // Reads into `buf`; 0 means end of input. Inner errors pass through unchanged.
  std::expected<size_t, IoError> read(std::span<uint8_t> buf) {
    auto n = inner_.read(buf);
    if (n) hash_.update(std::span<const uint8_t>(buf.data(), std::min(*n, buf.size())));
    return n;
  }

  R& inner() { return inner_; }

  // The SHA-256 of everything read so far; the inner reader is destroyed with this value.
  Digest digest() && { return hash_.finish(); }

 private:
  R inner_;
  Sha256 hash_;
};

// Writes to a file through a 64 KiB buffer. Closing does not flush: call
// flush() (HashingWriter::digest does) and check it.
class FileWriter {
 public:
  static std::expected<FileWriter, IoError> create(const std::string& path);
  // Takes ownership of an open descriptor.
  explicit FileWriter(int fd);
  FileWriter(FileWriter&& other) noexcept;
  FileWriter& operator=(FileWriter&& other) noexcept;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  ~FileWriter();

  std::expected<size_t, IoError> write(std::span<const uint8_t> data);
  std::expected<void, IoError> flush();
  // Flushes and then fsyncs the file.
  std::expected<void, IoError> sync();

 private:
  int fd_ = -1;
  std::vector<uint8_t> buf_;
};

// Discards what it is given, accepting all of it.
struct SinkWriter {
  std::expected<size_t, IoError> write(std::span<const uint8_t> data) { return data.size(); }
  std::expected<void, IoError> flush() { return {}; }
};

// Reads a file with plain read(2) calls.
class FileReader {
 public:
  static std::expected<FileReader, IoError> open(const std::string& path);
  explicit FileReader(int fd);
  FileReader(FileReader&& other) noexcept;
  FileReader& operator=(FileReader&& other) noexcept;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader();

  std::expected<size_t, IoError> read(std::span<uint8_t> buf);

 private:
  int fd_ = -1;
};

// Hashes a whole file through a HashingReader.
std::expected<Digest, IoError> sha256_file(const std::string& path);

}  // namespace quorvane::crypto
