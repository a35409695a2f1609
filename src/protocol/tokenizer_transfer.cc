#include "protocol/tokenizer_transfer.h"

#include <algorithm>
#include <fstream>
#include <system_error>

namespace quorvane::protocol {

std::string_view base_tokenizer_file_name(BaseTokenizerFile f) {
  switch (f) {
    case BaseTokenizerFile::kTokenizer:
      return "tokenizer.json";
    case BaseTokenizerFile::kTokenizerConfig:
      return "tokenizer_config.json";
    case BaseTokenizerFile::kChatTemplate:
      return "chat_template.jinja";
  }
  return "tokenizer.json";
}

BaseTokenizerChunk serve_base_tokenizer_fetch(
    const std::optional<std::filesystem::path>& import_dir, const BaseTokenizerFetch& fetch,
    bool busy) {
  BaseTokenizerChunk out;
  out.file = fetch.file;
  out.offset = fetch.offset;
  auto refuse = [&](BaseTokenizerRefusal r) {
    out.refusal = r;
    return out;
  };
  if (busy) return refuse(BaseTokenizerRefusal::kBusy);
  if (!import_dir) return refuse(BaseTokenizerRefusal::kNoImport);
  const auto path = *import_dir / base_tokenizer_file_name(fetch.file);
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) {
    return refuse(BaseTokenizerRefusal::kAbsent);
  }
  if (ec || !std::filesystem::is_regular_file(status)) {
    return refuse(BaseTokenizerRefusal::kUnreadable);
  }
  const uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return refuse(BaseTokenizerRefusal::kUnreadable);
  if (size > kBaseTokenizerMaxFileBytes) return refuse(BaseTokenizerRefusal::kTooLarge);
  if (fetch.offset > size) return refuse(BaseTokenizerRefusal::kBadOffset);
  const uint64_t n = std::min(kBaseTokenizerChunkBytes, size - fetch.offset);
  std::vector<uint8_t> bytes(n);
  if (n > 0) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return refuse(BaseTokenizerRefusal::kUnreadable);
    in.seekg(static_cast<std::streamoff>(fetch.offset));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(n));
    if (!in || static_cast<uint64_t>(in.gcount()) != n) {
      return refuse(BaseTokenizerRefusal::kUnreadable);
    }
  }
  out.total = size;
  out.bytes = std::move(bytes);
  return out;
}

}  // namespace quorvane::protocol
