// Store: the object-store interface the coordinator's persistence writes its
// tables and records through, with its error and a local-disk implementation
// (objects as files under one root). This is the least the persistence code
// needs of the object store; the store area's own implementations (S3, HTTP)
// plug in behind the same interface.
//
//   std::shared_ptr<Store> s = std::make_shared<LocalDiskStore>(root, pool.get_executor());
//   auto put = co_await s->put("jobs/driven-resume.json", bytes);
//   auto got = co_await s->get("jobs/driven-resume.json");
//   if (!got && got.error().kind == StoreError::Kind::kNotFound) { ... absent ... }
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "coordinator/persist/io_error.h"

namespace quorvane::coordinator {

struct StoreError {
  enum class Kind : uint8_t { kNotFound, kIo, kUriEscapesRoot, kReservedName, kBackend };
  Kind kind = Kind::kBackend;
  // NotFound: the key; UriEscapesRoot: the uri; ReservedName: the name;
  // Backend: the message.
  std::string text;
  // Io: the platform error.
  IoError io;
  // Backend: the operation ("fenced-write", "durable-json-write", ...).
  std::string op;

  static StoreError not_found(std::string key) { return {Kind::kNotFound, std::move(key), {}, {}}; }
  static StoreError from_io(IoError e) { return {Kind::kIo, {}, std::move(e), {}}; }
  static StoreError backend(std::string op, std::string msg) {
    return {Kind::kBackend, std::move(msg), {}, std::move(op)};
  }

  // "not found: {key}", "i/o: {io}", "uri {uri} escapes the store root",
  // "name \"{name}\" is reserved by the system; choose another",
  // "store backend {op} failed: {msg}".
  std::string message() const;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

class Store {
 public:
  virtual ~Store() = default;
  // Stores `bytes` under `key`, replacing any earlier object whole.
  virtual boost::asio::awaitable<StoreResult<void>> put(std::string key,
                                                        std::vector<uint8_t> bytes) = 0;
  // The object's bytes; NotFound when the key holds none.
  virtual boost::asio::awaitable<StoreResult<std::vector<uint8_t>>> get(std::string key) = 0;
  // Keys that start with `prefix`, sorted.
  virtual boost::asio::awaitable<StoreResult<std::vector<std::string>>> list(
      std::string prefix) = 0;
  // Deletes the object (`delete` of the interface).
  virtual boost::asio::awaitable<StoreResult<void>> remove(std::string key) = 0;
};

// Objects as files under `root`, written durably (temporary file, flush,
// rename, directory flush). Keys are relative paths; an absolute key or one
// with a ".." or "." component is refused as escaping the root. File work
// runs on `blocking`.
class LocalDiskStore final : public Store {
 public:
  LocalDiskStore(std::filesystem::path root, boost::asio::any_io_executor blocking);

  boost::asio::awaitable<StoreResult<void>> put(std::string key,
                                                std::vector<uint8_t> bytes) override;
  boost::asio::awaitable<StoreResult<std::vector<uint8_t>>> get(std::string key) override;
  boost::asio::awaitable<StoreResult<std::vector<std::string>>> list(std::string prefix) override;
  boost::asio::awaitable<StoreResult<void>> remove(std::string key) override;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::expected<std::filesystem::path, StoreError> path_of(const std::string& key) const;

  std::filesystem::path root_;
  boost::asio::any_io_executor blocking_;
};

}  // namespace quorvane::coordinator
