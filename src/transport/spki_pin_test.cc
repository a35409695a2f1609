// SPKI pinning against real TLS servers on loopback, with throw-away keys
// and certificates made by the openssl tool and by OpenSSL's API.
#include "transport/spki_pin.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/hex.h"
#include "transport/inbound.h"
#include "transport/outbound.h"
#include "transport/test_support.h"
#include "transport/write_loop.h"
#include "transport/ws_stream.h"

namespace quorvane::transport {
namespace {

using namespace testing;
namespace fs = std::filesystem;

std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << cmd;
  return out;
}

std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Keys and certificates, made once for the whole suite:
//   a.pem  key A, issued by a throw-away CA for coord.test
//   a_expired.pem  key A, self-signed for wrong.example, expired yesterday
//   b.pem  key B, self-signed for 127.0.0.1
class Pki : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/qv_spki_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    const std::string d = dir_.string();
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
    sh("cd " + d + " && openssl req -x509" + ec +
       "-keyout ca.key -out ca.pem -days 2 -subj '/CN=Throwaway CA' 2>&1");
    sh("cd " + d + " && openssl req -new" + ec +
       "-keyout a.key -out a.csr -subj '/CN=coord.test' 2>&1");
    sh("cd " + d +
       " && openssl x509 -req -in a.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
       "-out a.pem 2>&1");
    sh("cd " + d + " && openssl req -x509" + ec +
       "-keyout b.key -out b.pem -days 2 -subj '/CN=127.0.0.1' 2>&1");
    make_expired(dir_ / "a.key", dir_ / "a_expired.pem");
    for (const char* name : {"a", "a_expired", "b"}) {
      const std::string n = name;
      sh("openssl x509 -in " + d + "/" + n + ".pem -outform DER -out " + d + "/" + n + ".der");
    }
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // A certificate for the key in `key_pem`, valid from ten days ago until
  // yesterday, for another host name, signed by itself.
  static void make_expired(const fs::path& key_pem, const fs::path& out) {
    FILE* kf = std::fopen(key_pem.c_str(), "r");
    ASSERT_NE(kf, nullptr);
    EVP_PKEY* key = PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr);
    std::fclose(kf);
    ASSERT_NE(key, nullptr);
    X509* x = X509_new();
    ASSERT_EQ(X509_set_version(x, 2), 1);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_gmtime_adj(X509_getm_notBefore(x), -10L * 24 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(x), -1L * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("wrong.example"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key);
    ASSERT_GT(X509_sign(x, key, EVP_sha256()), 0);
    FILE* of = std::fopen(out.c_str(), "w");
    PEM_write_X509(of, x);
    std::fclose(of);
    X509_free(x);
    EVP_PKEY_free(key);
  }

  static std::vector<uint8_t> der(const char* name) {
    return read_file(dir_ / (std::string(name) + ".der"));
  }
  static SpkiFingerprint fp(const char* name) { return *spki_of_cert_der(der(name)); }
  static fs::path dir_;
};
fs::path Pki::dir_;

TEST_F(Pki, FingerprintIsTheSha256OfTheDerSubjectPublicKeyInfo) {
  for (const char* name : {"a", "b"}) {
    // Independently: the openssl tool's public key in DER, hashed.
    const std::string cmd = "openssl x509 -in " + (dir_ / name).string() +
                            ".pem -pubkey -noout | openssl pkey -pubin -outform DER | "
                            "openssl dgst -sha256 -r";
    const std::string want = sh(cmd).substr(0, 64);
    auto got = spki_of_cert_der(der(name));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->hex(), want);
  }
  EXPECT_EQ(fp("a"), fp("a_expired"));  // same key, different certificate
  EXPECT_NE(fp("a"), fp("b"));
}

TEST_F(Pki, CheckPinAcceptsThePinnedKeyAndBlocksAfterAViolation) {
  LogCapture logs;
  const auto garbage = std::vector<uint8_t>{0x30, 0x03, 0x02, 0x01, 0x00};
  auto trailing = der("a");
  trailing.push_back(0);
  struct Step {
    std::vector<uint8_t> cert;
    std::optional<std::string_view> refusal;
    bool blocked_after;
  };
  struct Case {
    const char* name;
    std::vector<SpkiFingerprint> pins;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"pinned key, whatever the issuer, dates or name",
       {fp("a")},
       {{der("a"), {}, false}, {der("a_expired"), {}, false}}},
      {"malformed certificates refused without blocking",
       {fp("a")},
       {{garbage, SpkiPinError::kUnparsable, false},
        {{}, SpkiPinError::kUnparsable, false},
        {trailing, SpkiPinError::kUnparsable, false},
        {der("a"), {}, false}}},
      {"another key refused, then even the pinned key",
       {fp("a")},
       {{der("b"), SpkiPinError::kNotPinned, true}, {der("a"), SpkiPinError::kBlocked, true}}},
      {"any pinned entry matches", {fp("b"), fp("a")}, {{der("a"), {}, false}}},
      {"empty pin list refuses all", {}, {{der("a"), SpkiPinError::kNotPinned, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AttestedSpkiVerifier v(c.pins);
    for (const auto& s : c.steps) {
      auto r = v.check_pin(s.cert);
      if (s.refusal) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, *s.refusal);
      } else {
        EXPECT_TRUE(r);
      }
      EXPECT_EQ(v.blocked(), s.blocked_after);
    }
  }
  // One warning per violation, with the presented key and the pin count.
  auto warns = logs.find(spdlog::level::warn, "TLS SPKI pin violation — peer blocked (E2)");
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_NE(warns[0].find("quorvane_transport::spki_pin"), std::string::npos);
  EXPECT_NE(warns[0].find("presented=" + fp("b").hex()), std::string::npos);
  EXPECT_NE(warns[0].find("pinned_count=1"), std::string::npos);
  EXPECT_NE(warns[1].find("presented=" + fp("a").hex()), std::string::npos);
  EXPECT_NE(warns[1].find("pinned_count=0"), std::string::npos);
}

TEST(SpkiPinError, Texts) {
  const SpkiPinError e{SpkiPinError::kNotPinned};
  EXPECT_EQ(e.message(),
            "TLS SPKI pin rejected: presented certificate SPKI is not in the attested set");
  EXPECT_EQ(e.debug(), "SpkiPinError(\"presented certificate SPKI is not in the attested set\")");
}

// A TLS WebSocket server presenting `cert`: it echoes every message back.
struct TlsEchoServer {
  TlsEchoServer(asio::io_context& ioc, const fs::path& cert, const fs::path& key) : listener(ioc) {
    tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    tls->use_certificate_chain_file(cert.string());
    tls->use_private_key_file(key.string(), asio::ssl::context::pem);
    asio::co_spawn(ioc, serve(), asio::detached);
  }
  asio::awaitable<void> serve() {
    auto sock = co_await listener.acceptor.async_accept(asio::use_awaitable);
    internal::TlsWs ws(std::move(sock), *tls);
    auto [hec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server,
                                                          asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;
    auto [aec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    auto link = internal::adopt(std::move(ws), tls);
    auto [tx, outbound] = LinkTx<TestMsg>::bounded(link->executor());
    asio::co_spawn(link->executor(), write_loop(link, std::move(outbound), std::nullopt),
                   asio::detached);
    Frames<TestMsg> frames(link);
    while (auto m = co_await frames.next()) (void)tx.try_send(std::move(*m));
  }
  std::string url() const { return "wss://127.0.0.1:" + std::to_string(listener.port()) + "/"; }
  Listener listener;
  std::shared_ptr<asio::ssl::context> tls;
};

// Dials, sends one message and waits for its echo.
asio::awaitable<std::expected<TestMsg, LinkError>> echo_once(std::string url,
                                                             std::vector<SpkiFingerprint> pins) {
  auto link = co_await connect_pinned(url, std::move(pins));
  if (!link) co_return std::unexpected(link.error());
  auto [tx, outbound] = LinkTx<TestMsg>::bounded((*link)->executor());
  asio::co_spawn((*link)->executor(), write_loop(*link, std::move(outbound), std::nullopt),
                 asio::detached);
  (void)tx.try_send(Hello{42});
  Frames<TestMsg> frames(*link);
  auto m = co_await frames.next();
  if (!m) co_return std::unexpected(LinkError{LinkErrorKind::kConnect, "no echo", ""});
  co_return *m;
}

TEST_F(Pki, PinnedDialOverRealTls) {
  struct Case {
    const char* name;
    const char* cert;
    const char* key;
    std::vector<SpkiFingerprint> pins;
    std::optional<std::string_view> refusal;
  };
  const Case cases[] = {
      {"expired, wrong host, pinned key", "a_expired", "a", {fp("a")}, {}},
      {"CA-issued for another name, pinned key second", "a", "a", {fp("b"), fp("a")}, {}},
      {"another key", "b", "b", {fp("a")}, SpkiPinError::kNotPinned},
      {"empty pin list", "a", "a", {}, SpkiPinError::kNotPinned},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    TlsEchoServer server(ioc, dir_ / (std::string(c.cert) + ".pem"),
                         dir_ / (std::string(c.key) + ".key"));
    auto r = run(ioc, echo_once(server.url(), c.pins));
    ASSERT_TRUE(r);
    if (!c.refusal) {
      ASSERT_TRUE(*r) << r->error().message();
      EXPECT_EQ(**r, TestMsg(Hello{42}));
      continue;
    }
    ASSERT_FALSE(*r);
    const LinkError& e = r->error();
    EXPECT_EQ(e.kind, LinkErrorKind::kConnect);
    EXPECT_EQ(e.pin, SpkiPinError{*c.refusal});
    EXPECT_EQ(e.message(), "pinned wss connect: TLS SPKI pin rejected: " + std::string(*c.refusal));
  }
}

TEST_F(Pki, PlainDialKeepsTheStandardCertificateChecks) {
  asio::io_context ioc;
  TlsEchoServer server(ioc, dir_ / "b.pem", dir_ / "b.key");
  auto r = run(ioc, connect(server.url()));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().kind, LinkErrorKind::kConnect);
  EXPECT_TRUE(r->error().message().starts_with("ws connect: ")) << r->error().message();
}

TEST_F(Pki, PinnedDialRefusesWhatCannotCarryThePin) {
  asio::io_context ioc;
  struct Case {
    const char* url;
    LinkErrorKind kind;
    std::string prefix;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:1/", LinkErrorKind::kPinRequiresTls, std::string(kPinRequiresTlsText)},
      {"not a url", LinkErrorKind::kInvalidUrl, "invalid wss url: not a url: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = run(ioc, connect_pinned(c.url, {fp("a")}));
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind, c.kind);
    EXPECT_TRUE(r->error().message().starts_with(c.prefix)) << r->error().message();
  }
}

TEST_F(Pki, VerifierDebugFormNamesItsFields) {
  AttestedSpkiVerifier v({fp("a")});
  const std::string d = v.debug();
  EXPECT_TRUE(d.starts_with("AttestedSpkiVerifier { pinned: [" + fp("a").hex() + "], state: "))
      << d;
  EXPECT_NE(d.find("blocked: false"), std::string::npos);
  EXPECT_NE(d.find("provider: "), std::string::npos);
}

}  // namespace
}  // namespace quorvane::transport
