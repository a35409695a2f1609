#include "protocol/tokenizer_transfer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "protocol/client_log_metrics.h"
#include "wire/wire.h"

namespace quorvane::protocol {
namespace {

namespace fs = std::filesystem;

class TokenizerDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("qv_tok_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
            JobId::make().to_string());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A file of `size` bytes whose byte i is i mod 251.
  void write(std::string_view name, uint64_t size) {
    std::ofstream out(dir_ / name, std::ios::binary);
    for (uint64_t i = 0; i < size; ++i) out.put(static_cast<char>(i % 251));
  }
  void sparse(std::string_view name, uint64_t size) {
    { std::ofstream out(dir_ / name, std::ios::binary); }
    fs::resize_file(dir_ / name, size);
  }
  BaseTokenizerChunk fetch(BaseTokenizerFile f, uint64_t offset) {
    return serve_base_tokenizer_fetch(dir_, BaseTokenizerFetch{f, offset, BaseModelImport{}});
  }
  fs::path dir_;
};

TEST_F(TokenizerDir, ServesAWholeFileInChunks) {
  write("tokenizer.json", kBaseTokenizerChunkBytes + 1);
  std::vector<uint8_t> got;
  uint64_t offset = 0;
  std::vector<size_t> sizes;
  for (;;) {
    auto c = fetch(BaseTokenizerFile::kTokenizer, offset);
    ASSERT_FALSE(c.refusal);
    EXPECT_EQ(c.total, kBaseTokenizerChunkBytes + 1);
    EXPECT_EQ(c.offset, offset);
    sizes.push_back(c.bytes.size());
    got.insert(got.end(), c.bytes.begin(), c.bytes.end());
    offset += c.bytes.size();
    if (offset == c.total) break;
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{kBaseTokenizerChunkBytes, 1}));
  for (size_t i = 0; i < got.size(); i += 4099) ASSERT_EQ(got[i], i % 251) << i;
  EXPECT_EQ(got.back(), kBaseTokenizerChunkBytes % 251);
}

TEST_F(TokenizerDir, RefusalsAndEdges) {
  write("tokenizer_config.json", 10);
  sparse("tokenizer.json", kBaseTokenizerMaxFileBytes + 1);
  fs::create_directories(dir_ / "chat_template.jinja");
  struct Case {
    const char* name;
    BaseTokenizerChunk chunk;
    std::optional<BaseTokenizerRefusal> refusal;
    uint64_t total;
    size_t bytes;
  };
  std::vector<Case> cases = {
      {"offset at end", fetch(BaseTokenizerFile::kTokenizerConfig, 10), std::nullopt, 10, 0},
      {"offset past end", fetch(BaseTokenizerFile::kTokenizerConfig, 11),
       BaseTokenizerRefusal::kBadOffset, 0, 0},
      {"middle", fetch(BaseTokenizerFile::kTokenizerConfig, 4), std::nullopt, 10, 6},
      {"too large", fetch(BaseTokenizerFile::kTokenizer, 0), BaseTokenizerRefusal::kTooLarge, 0, 0},
      {"not a file", fetch(BaseTokenizerFile::kChatTemplate, 0), BaseTokenizerRefusal::kUnreadable,
       0, 0},
      {"no import",
       serve_base_tokenizer_fetch(
           std::nullopt, BaseTokenizerFetch{BaseTokenizerFile::kTokenizer, 0, BaseModelImport{}}),
       BaseTokenizerRefusal::kNoImport, 0, 0},
      {"busy",
       serve_base_tokenizer_fetch(
           dir_, BaseTokenizerFetch{BaseTokenizerFile::kTokenizerConfig, 0, BaseModelImport{}},
           true),
       BaseTokenizerRefusal::kBusy, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.chunk.refusal, c.refusal) << c.name;
    EXPECT_EQ(c.chunk.total, c.total) << c.name;
    EXPECT_EQ(c.chunk.bytes.size(), c.bytes) << c.name;
  }
  fs::remove_all(dir_ / "chat_template.jinja");
  EXPECT_EQ(fetch(BaseTokenizerFile::kChatTemplate, 0).refusal, BaseTokenizerRefusal::kAbsent);
  // The largest file that is served.
  fs::resize_file(dir_ / "tokenizer.json", kBaseTokenizerMaxFileBytes);
  auto c = fetch(BaseTokenizerFile::kTokenizer, kBaseTokenizerMaxFileBytes - 3);
  EXPECT_FALSE(c.refusal);
  EXPECT_EQ(c.bytes.size(), 3u);
  EXPECT_EQ(c.total, kBaseTokenizerMaxFileBytes);
}

TEST(TokenizerTransfer, Encoding) {
  BaseTokenizerChunk refused{
      BaseTokenizerFile::kChatTemplate, 5, 0, BaseTokenizerRefusal::kBusy, {}};
  auto bytes = *wire::encode(refused);
  ASSERT_EQ(bytes.size(), 1u + 8 + 8 + 2 + 4);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 17, bytes.end()),
            (std::vector<uint8_t>{1, 5, 0, 0, 0, 0}));
  EXPECT_EQ(wire::encoded_len(BaseTokenizerFetch{}), 10u);  // 9 + the Import tag
  BaseTokenizerChunk data{BaseTokenizerFile::kTokenizer, 0, 3, std::nullopt, {1, 2, 3}};
  EXPECT_EQ(
      wire::debug(data),
      "BaseTokenizerChunk { file: Tokenizer, offset: 0, total: 3, refusal: None, bytes_len: 3 }");

  auto with = [&](size_t at, uint8_t v) {
    auto b = bytes;
    b[at] = v;
    auto r = wire::decode<BaseTokenizerChunk>(b);
    return r ? std::string("decoded") : r.error().text;
  };
  EXPECT_EQ(with(0, 3), "Unexpected variant tag: 3");
  EXPECT_EQ(with(18, 6), "Unexpected variant tag: 6");
  EXPECT_EQ(with(17, 2), "Invalid Option representation: 2. The first byte must be 0 or 1");
}

TEST(ClientLogMetrics, EncodingAndNaN) {
  ClientLogMetrics m;
  EXPECT_EQ(wire::encoded_len(m), 28u);
  m.metrics = {{"loss", 2.5f}, {"reward", std::numeric_limits<float>::infinity()}};
  auto bytes = *wire::encode(m);
  EXPECT_EQ(bytes.size(), 28u + (4 + 4 + 4) + (4 + 6 + 4));
  EXPECT_EQ(*wire::decode<ClientLogMetrics>(bytes), m);
  m.metrics[0].second = std::numeric_limits<float>::quiet_NaN();
  auto e = wire::encode(m);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text, "For portability reasons we do not allow to serialize NaNs.");
  // The NaN bytes decoded: refused too.
  bytes[28 + 4 + 4 + 0] = 0x00;
  bytes[28 + 4 + 4 + 1] = 0x00;
  bytes[28 + 4 + 4 + 2] = 0xc0;
  bytes[28 + 4 + 4 + 3] = 0x7f;
  auto d = wire::decode<ClientLogMetrics>(bytes);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text, "For portability reasons we do not allow to deserialize NaNs.");
}

}  // namespace
}  // namespace quorvane::protocol
