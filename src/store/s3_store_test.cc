#include "store/s3_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "store/test_support.h"

namespace quorvane::store {

void PrintTo(const StoreError& e, std::ostream* os) { *os << e.debug(); }

namespace {

using testing::AsyncHarness;

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::string s3rver_binary() {
  std::filesystem::path src =
      std::getenv("QV_SOURCE_DIR")
          ? std::filesystem::path(std::getenv("QV_SOURCE_DIR"))
          : std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
  auto bin = src / "scripts/s3rver/node_modules/.bin/s3rver";
  if (::access(bin.c_str(), X_OK) != 0 || testing::find_program({"node"}).empty()) return {};
  return bin.string();
}

TEST(S3Keys, PrefixNormalisationAndObjectNames) {
  EXPECT_EQ(normalize_prefix(std::string("/base/")), "base");
  EXPECT_EQ(normalize_prefix(std::string("///")), "");
  EXPECT_EQ(normalize_prefix(std::nullopt), "");
  EXPECT_EQ(normalize_prefix(std::string("a/b")), "a/b");
  AsyncHarness h;
  S3Store with(S3Config{.bucket = "b", .prefix = "/base/", .region = "us-east-1"}, h.blocking());
  EXPECT_EQ(*with.key("t/x.json"), "base/t/x.json");
  S3Store without(S3Config{.bucket = "b", .prefix = "//", .region = "us-east-1"}, h.blocking());
  EXPECT_EQ(*without.key("t/x.json"), "t/x.json");
  EXPECT_EQ(with.key("a/../b").error(), StoreError::uri_escapes_root("a/../b"));
}

// One s3rver for the suite, on a loopback port, with bucket "qv-test".
class S3 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bin_ = new std::string(s3rver_binary());
    if (bin_->empty()) return;
    dir_ = new std::filesystem::path(testing::temp_dir("s3"));
    port_ = testing::free_port();
    // s3rver makes its continuation tokens with DES, which needs OpenSSL's
    // legacy provider under Node 17 and later.
    server_ = new testing::ChildServer(
        {testing::find_program({"node"}), "--openssl-legacy-provider", *bin_, "-d",
         (*dir_ / "data").string(), "-a", "127.0.0.1", "-p", std::to_string(port_), "-s",
         "--no-vhost-buckets", "--configure-bucket", "qv-test"},
        port_, *dir_ / "s3rver.log");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    if (dir_) std::filesystem::remove_all(*dir_);
    delete dir_;
    dir_ = nullptr;
    delete bin_;
  }
  void SetUp() override {
    if (bin_->empty()) {
      GTEST_SKIP() << "s3rver is not installed (scripts/setup.sh installs it with npm)";
    }
    ASSERT_TRUE(server_->ready()) << "s3rver did not start; see " << *dir_ << "/s3rver.log";
    ::setenv("AWS_ACCESS_KEY_ID", "S3RVER", 1);
    ::setenv("AWS_SECRET_ACCESS_KEY", "S3RVER", 1);
    ::unsetenv("AWS_SESSION_TOKEN");
  }
  S3Config config(std::optional<std::string> prefix, std::string bucket = "qv-test") {
    return S3Config{.bucket = std::move(bucket),
                    .prefix = std::move(prefix),
                    .region = "us-east-1",
                    .endpoint = "http://127.0.0.1:" + std::to_string(port_),
                    .path_style = true};
  }

  static inline std::string* bin_ = nullptr;
  static inline std::filesystem::path* dir_ = nullptr;
  static inline int port_ = 0;
  static inline testing::ChildServer* server_ = nullptr;
  AsyncHarness h_;
};

TEST_F(S3, RoundTripsUnderThePrefix) {
  S3Store s(config("/base/"), h_.blocking());
  Store& store = s;
  auto data = bytes(std::string("binary\0\xff payload", 16));
  auto first = h_.run(store.put("t/x.json", data));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*h_.run(store.get("t/x.json")), data);
  auto replaced = bytes("second");
  ASSERT_TRUE(h_.run(store.put("t/x.json", replaced)));
  EXPECT_EQ(*h_.run(store.get("t/x.json")), replaced);
  ASSERT_TRUE(h_.run(store.put("t/deeper/y.json", data)));
  ASSERT_TRUE(h_.run(store.put("other/z", data)));

  auto t = *h_.run(store.list("t"));
  std::sort(t.begin(), t.end());
  EXPECT_EQ(t, (std::vector<std::string>{"t/deeper/y.json", "t/x.json"}));
  EXPECT_TRUE(h_.run(store.list("te"))->empty());
  auto all = *h_.run(store.list(""));
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"other/z", "t/deeper/y.json", "t/x.json"}));

  // Stored under the prefix: a store without one sees the full names.
  S3Store raw(config(std::nullopt), h_.blocking());
  auto base = *raw.list_now("base");
  std::sort(base.begin(), base.end());
  EXPECT_EQ(base,
            (std::vector<std::string>{"base/other/z", "base/t/deeper/y.json", "base/t/x.json"}));
}

TEST_F(S3, MissingKeysAndDeletes) {
  S3Store s(config("gone"), h_.blocking());
  auto missing = s.get_now("never/written");
  EXPECT_EQ(missing.error(), StoreError::not_found("never/written"));
  EXPECT_TRUE(s.remove_now("never/written"));
  ASSERT_TRUE(s.put_now("k", bytes("v")));
  ASSERT_TRUE(s.remove_now("k"));
  EXPECT_EQ(s.get_now("k").error(), StoreError::not_found("k"));
}

TEST_F(S3, KeysThatNeedEncodingSurviveSigning) {
  S3Store s(config("enc"), h_.blocking());
  for (const char* k :
       {"job/weights/best/v=3/stage=0/replica=1.bin", "a b/c+d", "ünï/çødé", "x~y_z.-"}) {
    ASSERT_TRUE(s.put_now(k, bytes(k))) << k;
    EXPECT_EQ(*s.get_now(k), bytes(k)) << k;
  }
  auto keys = *s.list_now("");
  EXPECT_EQ(keys.size(), 4u);
  EXPECT_NE(std::find(keys.begin(), keys.end(), "ünï/çødé"), keys.end());
}

TEST_F(S3, ListingFollowsEveryPage) {
  S3Store s(config("paged"), h_.blocking());
  s.set_list_page_size(3);
  std::vector<std::string> want;
  for (int i = 0; i < 10; ++i) {
    want.push_back("p/k" + std::to_string(i));
    ASSERT_TRUE(s.put_now(want.back(), bytes("x")));
  }
  auto listed = s.list_now("p");
  ASSERT_TRUE(listed) << listed.error().message();
  auto got = *listed;
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST_F(S3, MissingBucketIsABackendFailure) {
  S3Store s(config(std::nullopt, "no-such-bucket"), h_.blocking());
  auto r = s.get_now("k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreError::Kind::kBackend);
  EXPECT_TRUE(r.error().message().starts_with("store backend get failed: ")) << r.error().message();
  EXPECT_EQ(s.list_now("").error().kind, StoreError::Kind::kBackend);
}

TEST_F(S3, EscapingKeysSendNothing) {
  // An endpoint nobody listens on: any request would be a Backend failure.
  auto c = config(std::nullopt);
  c.endpoint = "http://127.0.0.1:" + std::to_string(testing::free_port());
  S3Store s(c, h_.blocking());
  EXPECT_EQ(s.put_now("a/../b", bytes("x")).error().kind, StoreError::Kind::kUriEscapesRoot);
  EXPECT_EQ(s.get_now("a/../b").error().kind, StoreError::Kind::kUriEscapesRoot);
  EXPECT_EQ(s.list_now("a/../b").error().kind, StoreError::Kind::kUriEscapesRoot);
  EXPECT_EQ(s.remove_now("a/../b").error().kind, StoreError::Kind::kUriEscapesRoot);
  EXPECT_EQ(s.get_now("a").error().kind, StoreError::Kind::kBackend);
}

TEST_F(S3, UnknownOrMissingCredentialsAreRefused) {
  ::setenv("AWS_ACCESS_KEY_ID", "NOT-A-KEY", 1);
  S3Store s(config(std::nullopt), h_.blocking());
  auto r = s.put_now("k", bytes("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreError::Kind::kBackend);
  EXPECT_EQ(std::string_view(r.error().op), "put");
  ::unsetenv("AWS_ACCESS_KEY_ID");
  ::unsetenv("AWS_SECRET_ACCESS_KEY");
  ::setenv("AWS_SHARED_CREDENTIALS_FILE", "/nonexistent", 1);
  S3Store none(config(std::nullopt), h_.blocking());
  auto n = none.get_now("k");
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().text.find("no credentials"), std::string::npos);
  ::unsetenv("AWS_SHARED_CREDENTIALS_FILE");
}

}  // namespace
}  // namespace quorvane::store

// s3rver does not check signature V4, so the signatures are checked here the
// way the service does: the canonical request rebuilt from what arrived.
#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace quorvane::store {
namespace {

std::string hex(const uint8_t* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", p[i]);
  return out;
}

std::string sha256_hex(std::string_view s) {
  uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(s.data()), s.size(), d);
  return hex(d, sizeof d);
}

std::string hmac(std::string_view key, std::string_view msg) {
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string field_after(std::string_view s, std::string_view label, char end) {
  auto at = s.find(label);
  if (at == std::string_view::npos) return {};
  auto rest = s.substr(at + label.size());
  return std::string(rest.substr(0, rest.find(end)));
}

// Empty when the request carries a valid signature V4 for `secret`.
std::string sigv4_fault(const testing::ScriptedServer::Request& r, const std::string& secret) {
  std::string auth = r.header("authorization");
  if (!auth.starts_with("AWS4-HMAC-SHA256 ")) return "no signature V4: " + auth;
  std::string credential = field_after(auth, "Credential=", ',');
  std::string signed_headers = field_after(auth, "SignedHeaders=", ',');
  std::string signature = field_after(auth, "Signature=", ',');
  std::string scope = credential.substr(credential.find('/') + 1);
  std::string date = scope.substr(0, scope.find('/'));
  std::string region =
      scope.substr(date.size() + 1, scope.find('/', date.size() + 1) - date.size() - 1);
  std::string payload = r.header("x-amz-content-sha256");
  if (payload != sha256_hex(r.body)) return "payload hash does not match the body";
  auto q = r.target.find('?');
  std::string path = r.target.substr(0, q);
  std::vector<std::string> params;
  if (q != std::string::npos) {
    std::string query = r.target.substr(q + 1);
    for (size_t start = 0; start <= query.size();) {
      auto amp = query.find('&', start);
      if (amp == std::string::npos) amp = query.size();
      std::string p = query.substr(start, amp - start);
      if (p.find('=') == std::string::npos) p += "=";
      params.push_back(p);
      start = amp + 1;
    }
  }
  std::sort(params.begin(), params.end());
  std::string canonical_query;
  for (const auto& p : params) canonical_query += (canonical_query.empty() ? "" : "&") + p;
  std::string canonical_headers;
  for (size_t start = 0; start <= signed_headers.size();) {
    auto semi = signed_headers.find(';', start);
    if (semi == std::string::npos) semi = signed_headers.size();
    std::string name = signed_headers.substr(start, semi - start);
    canonical_headers += name + ":" + r.header(name) + "\n";
    start = semi + 1;
  }
  std::string canonical = r.method + "\n" + path + "\n" + canonical_query + "\n" +
                          canonical_headers + "\n" + signed_headers + "\n" + payload;
  std::string to_sign =
      "AWS4-HMAC-SHA256\n" + r.header("x-amz-date") + "\n" + scope + "\n" + sha256_hex(canonical);
  std::string k = hmac("AWS4" + secret, date);
  k = hmac(k, region);
  k = hmac(k, "s3");
  k = hmac(k, "aws4_request");
  std::string want = hmac(k, to_sign);
  std::string want_hex = hex(reinterpret_cast<const uint8_t*>(want.data()), want.size());
  if (want_hex != signature) return "signature mismatch for canonical request:\n" + canonical;
  return {};
}

TEST(S3Signing, RequestsCarryValidSignaturesOverEncodedNamesAndQueries) {
  ::setenv("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", 1);
  ::unsetenv("AWS_SESSION_TOKEN");
  testing::ScriptedServer srv([](const testing::ScriptedServer::Request& r, int fd) {
    using S = testing::ScriptedServer;
    if (r.method == "GET" && r.target.find("list-type=2") != std::string::npos) {
      bool first = r.target.find("continuation-token") == std::string::npos;
      std::string doc = first ? "<ListBucketResult><IsTruncated>true</IsTruncated>"
                                "<Contents><Key>base/p/a&amp;b</Key></Contents>"
                                "<NextContinuationToken>tok/+=&amp;</NextContinuationToken>"
                                "</ListBucketResult>"
                              : "<ListBucketResult><IsTruncated>false</IsTruncated>"
                                "<Contents><Key>base/p/c</Key></Contents></ListBucketResult>";
      S::send_all(fd, S::answer(200, doc));
    } else {
      S::send_all(fd, S::answer(200, r.method == "GET" ? "stored" : ""));
    }
  });
  AsyncHarness h;
  S3Store s(S3Config{.bucket = "bkt",
                     .prefix = "base",
                     .region = "eu-west-3",
                     .endpoint = srv.base(),
                     .path_style = true},
            h.blocking());
  s.set_list_page_size(1);
  ASSERT_TRUE(s.put_now("p/ä b+c=1~x", bytes("payload")));
  EXPECT_EQ(*s.get_now("p/ä b+c=1~x"), bytes("stored"));
  auto listed = s.list_now("p");
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(*listed, (std::vector<std::string>{"p/a&b", "p/c"}));
  ASSERT_TRUE(s.remove_now("p/x"));
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].target, "/bkt/base/p/%C3%A4%20b%2Bc%3D1~x");
  EXPECT_NE(reqs[3].target.find("continuation-token=tok%2F%2B%3D%26"), std::string::npos)
      << reqs[3].target;
  for (const auto& r : reqs) {
    EXPECT_EQ(sigv4_fault(r, "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"), "")
        << r.method << " " << r.target;
    EXPECT_EQ(sigv4_fault(r, "another secret").empty(), false);
  }
  ::unsetenv("AWS_ACCESS_KEY_ID");
  ::unsetenv("AWS_SECRET_ACCESS_KEY");
}

}  // namespace
}  // namespace quorvane::store
