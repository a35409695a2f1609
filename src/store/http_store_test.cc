#include "store/http_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "store/test_support.h"

namespace quorvane::store {
namespace {

using namespace std::chrono_literals;
using testing::AsyncHarness;
using testing::ScriptedServer;

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace
void PrintTo(const ChunkFetchError& e, std::ostream* os) { *os << e.debug(); }
namespace {

HttpStore make_store(AsyncHarness& h, const std::string& base,
                     std::optional<std::string> token = std::nullopt) {
  auto s = HttpStore::create(base, h.blocking());
  EXPECT_TRUE(s) << s.error().message();
  auto t = std::move(*s).with_token(std::move(token));
  EXPECT_TRUE(t);
  Phases quick;
  quick.setup = 2s;
  quick.read_stall = 2s;
  t->set_phases(quick);
  return std::move(*t);
}

TEST(GatewayConfig, BaseAddressRules) {
  AsyncHarness h;
  struct Row {
    const char* base;
    const char* kept;  // nullptr: refused
  };
  const Row rows[] = {
      {"https://coord.example/gw/", "https://coord.example/gw"},
      {"https://coord.example///", "https://coord.example"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"https://coord.example/?a=1", nullptr},
      {"http://localhost:8080", nullptr},
      {"http://[::1]:8080", nullptr},
      {"http://10.0.0.1", nullptr},
      {"http://127.0.0.1/x?y", nullptr},
      {"ftp://127.0.0.1", nullptr},
  };
  for (const auto& r : rows) {
    auto s = HttpStore::create(r.base, h.blocking());
    if (r.kept) {
      ASSERT_TRUE(s) << r.base;
      EXPECT_EQ(s->base(), r.kept);
      EXPECT_EQ(s->phases(), kDefaultPhases);
    } else {
      ASSERT_FALSE(s) << r.base;
      EXPECT_EQ(s.error().message(),
                "store backend configure failed: checkpoint gateway must use HTTPS or loopback "
                "HTTP without a query")
          << r.base;
    }
  }
  auto bad = HttpStore::create("ht tp://x", h.blocking());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text.starts_with("invalid checkpoint gateway URL: ")) << bad.error().text;
}

TEST(GatewayConfig, TokenRules) {
  AsyncHarness h;
  auto base = [&] { return *HttpStore::create("https://c.example", h.blocking()); };
  EXPECT_EQ(base().with_token(std::string()).error().text,
            "checkpoint gateway token is empty — leave it unset to run without one");
  for (const char* t : {"a b", "abc\n", "é", "a\tb"}) {
    EXPECT_EQ(base().with_token(std::string(t)).error().text,
              "checkpoint gateway token must be visible ASCII (no spaces, control bytes, or "
              "newlines)");
  }
  EXPECT_TRUE(base().with_token(std::string("~abc!")));
  EXPECT_TRUE(base().with_token(std::nullopt));
}

TEST(GatewayConfig, Addresses) {
  AsyncHarness h;
  auto s = *HttpStore::create("https://c.example", h.blocking());
  EXPECT_EQ(*s.object_url("job/weights/x"), "https://c.example/objects/job/weights/x");
  EXPECT_EQ(*s.object_url("a-b/replica=0.bin"),
            "https://c.example/objects/a%2Db/replica%3D0%2Ebin");
  EXPECT_EQ(*s.object_url("é"), "https://c.example/objects/%C3%A9");
  for (const char* k : {"a//b", "/a", "a/../b"}) {
    EXPECT_EQ(s.object_url(k).error(), StoreError::uri_escapes_root(k));
  }
  EXPECT_EQ(job_segment("8d1c2b3a-0000-4000-8000-000000000000"),
            "8d1c2b3a-0000-4000-8000-000000000000");
  EXPECT_EQ(job_segment("a/b"), "a%2Fb");
  EXPECT_EQ(job_segment("é"), "%C3%A9");
  EXPECT_TRUE(s.serving_chunk_url("j", 3, 0).ends_with("/v1/serving/chunks/j/3/0"));
  std::array<uint8_t, 32> root{};
  root[0] = 0xab;
  root[31] = 0x01;
  EXPECT_EQ(s.adapter_chunk_url("j", root, 2, 5),
            "https://c.example/v1/serving/adapters/j/ab" + std::string(60, '0') + "01/2/5");
  EXPECT_EQ(s.progress_url("a b"), "https://c.example/v1/serving/progress/a%20b");
}

TEST(GatewayConfig, PutBudgets) {
  Phases p;
  EXPECT_EQ(p.put_budget(0), (PutBudget{90s, 390s, 391s}));
  EXPECT_EQ(p.put_budget(1073741824), (PutBudget{1114s, 1414s, 1415s}));
  Phases slow;
  slow.floor_bytes_per_sec = 0;
  EXPECT_EQ(slow.put_budget(5).transfer, 95s);
  EXPECT_EQ(p.put_budget(UINT64_MAX).outer, nanoseconds::max());
  EXPECT_EQ(duration_debug(1415s), "1415s");
  EXPECT_EQ(duration_debug(1250ms), "1.25s");
}

TEST(GatewayConfig, RefusalClassification) {
  struct Row {
    uint16_t status;
    const char* body;
    const char* code;
    bool retryable;
  };
  const Row rows[] = {
      {503, "", "unknown", true},
      {404, "", "unknown", false},
      {429, "nonsense", "unknown", true},
      {400, R"({"code":"chunk_server_busy"})", "chunk_server_busy", true},
      {503, R"({"code":"no_such_chunk","x":1})", "no_such_chunk", false},
      {404, R"({"code":"made_up"} {"code":"no_such_chunk"})", "unknown", false},
      {500, R"({"code": "no_such_chunk"})", "unknown", true},
      {500, R"({"code":"no_such_chunk)", "unknown", true},
      {401, R"({"code":"unauthorized"})", "unauthorized", false},
      {503, R"({"code":"serving_source_unavailable"})", "serving_source_unavailable", true},
  };
  for (const auto& r : rows) {
    auto got = classify_refusal(r.status, r.body);
    EXPECT_STREQ(got.code, r.code) << r.body;
    EXPECT_EQ(got.retryable, r.retryable) << r.body;
  }
}

TEST(GatewayConfig, ChunkFetchErrorTexts) {
  using K = ChunkFetchError::Kind;
  EXPECT_EQ((ChunkFetchError{.kind = K::kFinal, .status = 404, .code = "no_such_chunk"}).message(),
            "serving chunk refused: 404 no_such_chunk");
  EXPECT_EQ((ChunkFetchError{.kind = K::kRetry, .status = 503, .code = "unknown"}).message(),
            "serving chunk refused for now: 503 unknown");
  EXPECT_EQ((ChunkFetchError{.kind = K::kShortBody, .got = 3, .expected = 8}).message(),
            "serving chunk body cut short: 3 of 8 bytes");
  EXPECT_EQ((ChunkFetchError{.kind = K::kTransport, .io = IoKind::kTimedOut}).message(),
            "serving chunk transport: timed out");
  EXPECT_EQ((ChunkFetchError{.kind = K::kWrongLength, .expected = 8}).message(),
            "serving chunk declares None bytes, not the frame's 8");
  EXPECT_EQ((ChunkFetchError{.kind = K::kWrongLength, .expected = 8, .declared = 9}).message(),
            "serving chunk declares Some(9) bytes, not the frame's 8");
  EXPECT_EQ((ChunkFetchError{.kind = K::kCancelled, .got = 4, .expected = 8}).message(),
            "serving chunk read cancelled after 4 of 8 bytes");
}

// --- object downloads -------------------------------------------------------

TEST(GatewayGet, ObjectReadsAndRefusals) {
  AsyncHarness h;
  ScriptedServer srv([](const ScriptedServer::Request& r, int fd) {
    if (r.target == "/objects/j/x%2Ebin")
      ScriptedServer::send_all(fd, ScriptedServer::answer(200, "payload"));
    else if (r.target == "/objects/j/moved")
      ScriptedServer::send_all(fd,
                               ScriptedServer::answer(302, "", "Location: /objects/j/x%2Ebin\r\n"));
    else if (r.target == "/objects/j/boom")
      ScriptedServer::send_all(fd, ScriptedServer::answer(500, "no"));
    else if (r.target == "/objects/j/cut")
      ScriptedServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
    else
      ScriptedServer::send_all(fd, ScriptedServer::answer(404, ""));
  });
  auto s = make_store(h, srv.base(), "tok");
  EXPECT_EQ(*h.run(s.get("j/x.bin")), bytes("payload"));
  EXPECT_EQ(srv.requests().back().header("authorization"), "Bearer tok");
  auto missing = h.run(s.get("j/none"));
  EXPECT_EQ(missing.error(), StoreError::not_found("j/none"));
  auto moved = h.run(s.get("j/moved"));
  EXPECT_EQ(moved.error().kind, StoreError::Kind::kBackend);
  EXPECT_EQ(moved.error().message(),
            "store backend get failed: server answered with HTTP status 302");
  auto boom = h.run(s.get("j/boom"));
  EXPECT_TRUE(boom.error().text.ends_with("500"));
  auto cut = h.run(s.get("j/cut"));
  EXPECT_EQ(cut.error().kind, StoreError::Kind::kBackend);
  EXPECT_EQ(std::string_view(cut.error().op), "get");
  size_t before = srv.requests().size();
  EXPECT_EQ(h.run(s.get("j/../x")).error().kind, StoreError::Kind::kUriEscapesRoot);
  EXPECT_EQ(srv.requests().size(), before);
  EXPECT_EQ(h.run(s.list("j")).error().kind, StoreError::Kind::kBackend);
}

TEST(GatewayGet, FileDownloadWithTeeAndSharedSizeHook) {
  AsyncHarness h;
  std::string body(50000, 'z');
  ScriptedServer srv([&](const ScriptedServer::Request& r, int fd) {
    if (r.target.starts_with("/objects/k/"))
      ScriptedServer::send_all(fd, ScriptedServer::answer(200, body));
    else if (r.target == "/objects/moved")
      ScriptedServer::send_all(fd, ScriptedServer::answer(307, "", "Location: /x\r\n"));
    else
      ScriptedServer::send_all(fd, ScriptedServer::answer(404, ""));
  });
  auto s = make_store(h, srv.base());
  auto dir = testing::temp_dir("gwfile");
  auto calls = std::make_shared<std::vector<uint64_t>>();
  auto hook = std::make_shared<ReadSizedHook>();
  hook->fn = [calls](uint64_t n) { calls->push_back(n); };
  for (const char* key : {"k/a", "k/b"}) {
    UniqueFd fd(::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    auto seen = std::make_shared<size_t>(0);
    auto r = h.run(s.get_into_file_tee_sized(
        key, std::move(fd), [seen](std::span<const uint8_t> b) { *seen += b.size(); }, hook));
    ASSERT_TRUE(r) << r.error().message();
    (*r)(std::span<const uint8_t>());  // the tee comes back
    EXPECT_EQ(*seen, body.size());
    EXPECT_EQ(std::filesystem::file_size(dir / "out"), body.size());
  }
  EXPECT_EQ(*calls, std::vector<uint64_t>{body.size()});
  UniqueFd fd(::open((dir / "out2").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  auto missing = h.run(s.get_into_file_tee_sized("gone", std::move(fd), nullptr, nullptr));
  EXPECT_EQ(missing.error(), StoreError::not_found("gone"));
  UniqueFd fd2(::open((dir / "out3").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  auto moved = h.run(s.get_into_file_tee_sized("moved", std::move(fd2), nullptr, nullptr));
  EXPECT_EQ(moved.error().kind, StoreError::Kind::kBackend);
  EXPECT_EQ(std::string_view(moved.error().op), "get_to_file");
  std::filesystem::remove_all(dir);
}

// --- frame fetches: the fault table ------------------------------------------

TEST(GatewayFrames, FaultTable) {
  using K = ChunkFetchError::Kind;
  const std::string frame = "0123456789abcdef";
  struct Row {
    const char* name;
    std::string answer;
    std::optional<ChunkFetchError> want;  // nothing: the frame is delivered
  };
  const std::vector<Row> rows = {
      {"ok", ScriptedServer::answer(200, frame), std::nullopt},
      {"partial content is a refusal", ScriptedServer::answer(206, frame),
       ChunkFetchError{.kind = K::kFinal, .status = 206, .code = "unknown"}},
      {"no stated length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" + frame + "\r\n0\r\n\r\n",
       ChunkFetchError{.kind = K::kWrongLength, .expected = 16}},
      {"length one off", ScriptedServer::answer(200, frame + "x"),
       ChunkFetchError{.kind = K::kWrongLength, .expected = 16, .declared = 17}},
      {"busy with retry-after",
       ScriptedServer::answer(503, R"({"code":"chunk_server_busy"})", "Retry-After:  7 \r\n"),
       ChunkFetchError{.kind = K::kRetry, .status = 503, .code = "chunk_server_busy", .after = 7s}},
      {"negative retry-after",
       ScriptedServer::answer(503, R"({"code":"chunk_server_busy"})", "Retry-After: -1\r\n"),
       ChunkFetchError{.kind = K::kRetry, .status = 503, .code = "chunk_server_busy"}},
      {"retry-after with unit",
       ScriptedServer::answer(503, R"({"code":"chunk_server_busy"})", "Retry-After: 7s\r\n"),
       ChunkFetchError{.kind = K::kRetry, .status = 503, .code = "chunk_server_busy"}},
      {"no such chunk", ScriptedServer::answer(404, R"({"code":"no_such_chunk"})"),
       ChunkFetchError{.kind = K::kFinal, .status = 404, .code = "no_such_chunk"}},
      {"huge refusal body counts as empty",
       ScriptedServer::answer(503, R"({"code":"no_such_chunk"})" + std::string(9000, ' ')),
       ChunkFetchError{.kind = K::kRetry, .status = 503, .code = "unknown"}},
      {"cut body", "HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n0123",
       ChunkFetchError{.kind = K::kShortBody, .got = 4, .expected = 16}},
  };
  for (const auto& row : rows) {
    AsyncHarness h;
    ScriptedServer srv(
        [&](const ScriptedServer::Request&, int fd) { ScriptedServer::send_all(fd, row.answer); });
    auto s = make_store(h, srv.base(), "tok");
    auto buf = *ChunkBuf::anonymous(64);
    auto progress = std::make_shared<std::atomic<uint64_t>>(0);
    auto r =
        h.run(s.get_serving_chunk_into("job-1", 3, 0, std::move(buf), 8, 24, nullptr, progress));
    EXPECT_EQ(srv.requests().at(0).target, "/v1/serving/chunks/job-1/3/0") << row.name;
    EXPECT_EQ(srv.requests().at(0).header("authorization"), "Bearer tok");
    if (!row.want) {
      ASSERT_TRUE(r) << row.name << ": " << r.error().message();
      auto b = r->bytes();
      EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 24), frame);
      EXPECT_EQ(b[7], 0);
      EXPECT_EQ(b[24], 0);
      EXPECT_EQ(progress->load(), 16u);
    } else {
      ASSERT_FALSE(r) << row.name;
      EXPECT_EQ(r.error(), *row.want) << row.name << ": " << r.error().debug();
    }
  }
}

TEST(GatewayFrames, TransportFailures) {
  AsyncHarness h;
  int port = testing::free_port();
  auto s = make_store(h, "http://127.0.0.1:" + std::to_string(port));
  auto r = h.run(s.get_sealed_frame_into(s.serving_chunk_url("j", 0, 0), *ChunkBuf::anonymous(8), 0,
                                         8, nullptr, nullptr));
  EXPECT_EQ(r.error(), (ChunkFetchError{.kind = ChunkFetchError::Kind::kTransport,
                                        .io = IoKind::kConnectionRefused}));
  ScriptedServer silent(
      [](const ScriptedServer::Request&, int) { std::this_thread::sleep_for(600ms); });
  auto s2 = make_store(h, silent.base());
  Phases quick = s2.phases();
  quick.setup = 300ms;
  s2.set_phases(quick);
  auto t = h.run(s2.get_sealed_frame_into(s2.serving_chunk_url("j", 0, 0), *ChunkBuf::anonymous(8),
                                          0, 8, nullptr, nullptr));
  EXPECT_EQ(t.error(),
            (ChunkFetchError{.kind = ChunkFetchError::Kind::kTransport, .io = IoKind::kTimedOut}));
}

TEST(GatewayFrames, CancelBeforeAndMidway) {
  AsyncHarness h;
  const std::string half(4096, 'a');
  ScriptedServer srv([&](const ScriptedServer::Request&, int fd) {
    ScriptedServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 8192\r\n\r\n" + half);
    std::this_thread::sleep_for(800ms);
    ScriptedServer::send_all(fd, half);
  });
  auto s = make_store(h, srv.base());
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  auto r = h.run(s.get_sealed_frame_into(s.serving_chunk_url("j", 0, 0), *ChunkBuf::anonymous(8192),
                                         0, 8192, cancel, nullptr));
  EXPECT_EQ(r.error(),
            (ChunkFetchError{.kind = ChunkFetchError::Kind::kCancelled, .expected = 8192}));
  EXPECT_TRUE(srv.requests().empty());

  cancel->store(false);
  auto progress = std::make_shared<std::atomic<uint64_t>>(0);
  std::thread watcher([&] {
    while (progress->load() < 4096) std::this_thread::sleep_for(1ms);
    cancel->store(true);
  });
  auto m = h.run(s.get_sealed_frame_into(s.serving_chunk_url("j", 0, 0), *ChunkBuf::anonymous(8192),
                                         0, 8192, cancel, progress));
  watcher.join();
  EXPECT_EQ(
      m.error(),
      (ChunkFetchError{.kind = ChunkFetchError::Kind::kCancelled, .got = 4096, .expected = 8192}));
  EXPECT_EQ(progress->load(), 4096u);
}

TEST(GatewayProgress, EmptyPostAndRefusal) {
  AsyncHarness h;
  ScriptedServer srv([](const ScriptedServer::Request& r, int fd) {
    ScriptedServer::send_all(fd,
                             ScriptedServer::answer(r.target.ends_with("/bad") ? 500 : 204, ""));
  });
  auto s = make_store(h, srv.base(), "tok");
  ASSERT_TRUE(h.run(s.post_serving_progress("job-1")));
  auto req = srv.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/serving/progress/job-1");
  EXPECT_TRUE(req.body.empty());
  EXPECT_EQ(req.header("authorization"), "Bearer tok");
  auto bad = h.run(s.post_serving_progress("bad"));
  EXPECT_EQ(bad.error().message(),
            "store backend serving progress failed: server answered with HTTP status 500");
}

// --- uploads ------------------------------------------------------------------

std::shared_ptr<PutParts> parts_of(std::vector<std::vector<uint8_t>> p) {
  auto h = std::make_shared<PutParts>();
  h->parts = std::move(p);
  return h;
}

TEST(GatewayPutBody, ReadsNeverSpanBuffersAndFreeAfterLastByte) {
  auto holder = parts_of({bytes("abc"), {}, bytes("defgh")});
  PutBody body(holder, 8, std::nullopt);
  uint8_t buf[64];
  EXPECT_EQ(*body.read(buf), 3u);
  EXPECT_TRUE(holder->parts.has_value());
  EXPECT_EQ(*body.read(buf), 5u);
  EXPECT_EQ(std::string(buf, buf + 5), "defgh");
  EXPECT_FALSE(holder->parts.has_value());
  EXPECT_EQ(*body.read(buf), 0u);
}

TEST(GatewayPutBody, DeadlineAbandonAndShrink) {
  uint8_t buf[4];
  {
    auto holder = parts_of({bytes("abcdefgh")});
    PutBody body(holder, 8, std::chrono::steady_clock::now() - 1ms);
    EXPECT_EQ(body.read(buf).error().message, "upload exceeded its body budget");
    EXPECT_FALSE(holder->parts.has_value());
  }
  {
    auto holder = parts_of({bytes("abcdefgh")});
    PutBody body(holder, 8, std::nullopt);
    EXPECT_EQ(*body.read(buf), 4u);
    { TakeBack drop(holder); }
    EXPECT_EQ(body.read(buf).error().message, "upload abandoned");
    EXPECT_EQ(body.pos(), 4u);
  }
  {
    auto holder = parts_of({bytes("abcdefgh")});
    PutBody body(holder, 8, std::nullopt);
    EXPECT_EQ(*body.read(buf), 4u);
    (*holder->parts)[0].resize(3);
    EXPECT_EQ(body.read(buf).error().message, "object shorter than its declared length");
  }
}

TEST(GatewayPut, UploadsPartsBackToBack) {
  AsyncHarness h;
  ScriptedServer srv([](const ScriptedServer::Request& r, int fd) {
    std::string big =
        r.target.ends_with("bighead") ? "X-Big: " + std::string(9000, 'a') + "\r\n" : "";
    ScriptedServer::send_all(
        fd, ScriptedServer::answer(r.target.ends_with("missing") ? 404 : 201, "", big));
  });
  auto s = make_store(h, srv.base(), "tok");
  std::vector<std::vector<uint8_t>> parts{std::vector<uint8_t>(70000, 'a'), {}, bytes("tail")};
  ASSERT_TRUE(h.run(s.put_owned("j/weights/x.bin", std::move(parts))));
  auto req = srv.requests().at(0);
  EXPECT_EQ(req.method, "PUT");
  EXPECT_EQ(req.target, "/objects/j/weights/x%2Ebin");
  EXPECT_EQ(req.body, std::string(70000, 'a') + "tail");
  EXPECT_EQ(req.header("content-length"), "70004");
  EXPECT_EQ(req.header("content-type"), "application/octet-stream");
  EXPECT_EQ(req.header("authorization"), "Bearer tok");

  ASSERT_TRUE(h.run(s.put_owned("j/empty", {})));
  EXPECT_EQ(srv.requests().at(1).header("content-length"), "0");
  EXPECT_TRUE(srv.requests().at(1).body.empty());

  auto missing = h.run(s.put_owned("j/missing", {bytes("x")}));
  EXPECT_EQ(missing.error().kind, StoreError::Kind::kBackend);
  EXPECT_EQ(std::string_view(missing.error().op), "put");
  auto big = h.run(s.put_owned("j/bighead", {bytes("x")}));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "store backend put failed: response head over its size limit");
  Store& as_store = s;
  auto data = bytes("via interface");
  ASSERT_TRUE(h.run(as_store.put("j/i", data)));
  EXPECT_EQ(srv.requests().back().body, "via interface");
  size_t before = srv.requests().size();
  EXPECT_EQ(h.run(s.put_owned("a//b", {bytes("x")})).error().kind,
            StoreError::Kind::kUriEscapesRoot);
  EXPECT_EQ(srv.requests().size(), before);
}

TEST(GatewayPut, CallBudgetAndOuterBudget) {
  AsyncHarness h;
  ScriptedServer srv([](const ScriptedServer::Request&, int) { std::this_thread::sleep_for(1s); });
  auto s = make_store(h, srv.base());
  Phases tight;
  tight.floor_bytes_per_sec = 1 << 30;
  tight.setup = 50ms;
  tight.answer = 100ms;
  s.set_phases(tight);  // transfer 150 ms, call 250 ms, outer 1.25 s
  auto call = h.run(s.put_owned("j/x", {bytes("abc")}));
  ASSERT_FALSE(call);
  EXPECT_EQ(std::string_view(call.error().op), "put");
  EXPECT_TRUE(call.error().text.starts_with("timed out")) << call.error().text;

  // A pool whose only thread is busy: the caller gives up at the outer budget.
  boost::asio::thread_pool one(1);
  auto busy = HttpStore::create(srv.base(), one.get_executor());
  busy->set_phases(tight);
  boost::asio::post(one, [] { std::this_thread::sleep_for(1500ms); });
  auto outer = h.run(busy->put_owned("j/x", {}));
  ASSERT_FALSE(outer);
  EXPECT_EQ(outer.error().message(),
            "store backend put failed: timeout: upload of 0 bytes exceeded its 1.25s call budget");
  one.join();
}

}  // namespace
}  // namespace quorvane::store
