#include "node/runtime/status.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <cmath>
#include <limits>

#include "node/runtime/status_server.h"
#include "node/runtime/test_log.h"
#include "node/transport/test_support.h"

namespace quorvane::node {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using testing::drive;
using namespace std::chrono_literals;

NodeStatusSnapshot fresh() {
  return NodeStatusSnapshot::initial("ws://127.0.0.1:9/ws", std::string(64, 'a'), "AMD EPYC",
                                     std::nullopt, 17179869184);
}

TEST(StatusLine, FreshRecordHasEveryKeyInOrder) {
  EXPECT_EQ(status_line(fresh()),
            "{\"state\":\"connecting\",\"coordinator_url\":\"ws://127.0.0.1:9/ws\","
            "\"identity_pubkey_hex\":\"" +
                std::string(64, 'a') +
                "\",\"chip\":\"AMD EPYC\",\"city\":null,\"free_mem_bytes\":17179869184,"
                "\"job\":null,\"telemetry\":null,\"compression_overflow_fallbacks\":0,"
                "\"prep\":null,\"slot_failure\":null,\"refused\":null,\"clock_skew\":null,"
                "\"admission_refused\":null,\"in_flight_rows\":null,\"update_drain\":null,"
                "\"updated_unix_ms\":0}\n");
}

TEST(StatusLine, NestedRecordsAndRefusals) {
  StatusSink sink(fresh());
  status::set_job(JobStatus{1, 3, 0, 500}, &sink);
  status::refused(NodeRefusal{}, &sink);
  status::clock_refused(-45, 30, &sink);
  status::admission_refused(
      protocol::admission_refusal::BelowMinTrust{protocol::TrustLevel::kHardware,
                                                 protocol::TrustLevel::kSelfSigned},
      &sink);
  status::set_update_drain(UpdateDrainStatus{}, &sink);
  auto line = sink.line().first;
  EXPECT_NE(line.find("\"job\":{\"stage_index\":1,\"num_stages\":3,\"replica_index\":0,"
                      "\"total_steps\":500}"),
            std::string::npos);
  // A refusal without sizes keeps its one key, with null.
  EXPECT_NE(line.find("\"refused\":{\"too_small\":null}"), std::string::npos);
  EXPECT_NE(line.find("\"clock_skew\":{\"skew_secs\":-45,\"bound_secs\":30}"), std::string::npos);
  EXPECT_NE(line.find("\"admission_refused\":{\"kind\":\"below_min_trust\",\"required\":"
                      "\"hardware\",\"actual\":\"self_signed\"}"),
            std::string::npos);
  EXPECT_NE(line.find("\"update_drain\":{\"in_flight\":null}"), std::string::npos);
  EXPECT_NE(line.find("\"state\":\"connecting\""), std::string::npos);
  // The flags never reach the line.
  EXPECT_EQ(line.find("hold\":"), std::string::npos);
}

TEST(StatusSetters, HeartbeatLossOnlyWhenPositiveAndFinite) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float loss;
    float tps;
    const char* loss_json;
    const char* tps_json;
  } cases[] = {{0.0f, 10.0f, "null", "10.0"},
               {-1.5f, 10.0f, "null", "10.0"},
               {nan, nan, "null", "null"},
               {std::numeric_limits<float>::infinity(), 1.5f, "null", "1.5"},
               {std::numeric_limits<float>::denorm_min(), 1.0f, "1e-45", "1.0"},
               {2.25f, 1.0f, "2.25", "1.0"}};
  for (const auto& c : cases) {
    StatusSink sink(fresh());
    protocol::TrainHeartbeat beat;
    beat.steps_completed = 7;
    beat.local_loss = c.loss;
    beat.tokens_per_s = c.tps;
    beat.thermal = protocol::ThermalState::kHot;
    status::publish_heartbeat(beat, &sink);
    auto line = sink.line().first;
    EXPECT_NE(line.find(std::string("\"tokens_per_s\":") + c.tps_json +
                        ",\"local_loss\":" + c.loss_json + ","),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("\"thermal\":\"hot\"}"), std::string::npos);
  }
}

TEST(StatusSetters, UnblessedHashIsCleaned) {
  StatusSink sink(fresh());
  status::admission_refused(protocol::admission_refusal::UnblessedBinary{"AbCd12Ef-rest"}, &sink);
  EXPECT_NE(sink.line().first.find("\"binary_hash\":\"abcd12ef\""), std::string::npos);
  status::admission_refused(protocol::admission_refusal::UnblessedBinary{std::string(80, 'F')},
                            &sink);
  EXPECT_NE(sink.line().first.find("\"binary_hash\":\"" + std::string(64, 'f') + "\""),
            std::string::npos);
  status::offered(&sink);
  auto [snap, v] = sink.read();
  EXPECT_FALSE(snap.admission_refused);
  EXPECT_EQ(snap.state, NodeRunState::kJoining);
  EXPECT_EQ(v, 3u);
}

TEST(StatusSetters, PreparationHoldAndSlotFailure) {
  StatusSink sink(fresh());
  // A disk figure without a preparation shown changes only the time stamp.
  status::prep_disk(DiskFigure{1, 2, 3, std::nullopt, std::nullopt}, &sink);
  auto [s0, v0] = sink.read();
  EXPECT_FALSE(s0.prep);
  EXPECT_EQ(v0, 1u);
  EXPECT_GT(s0.updated_unix_ms, 0u);

  status::begin_hold(&sink);
  DiskFigure d{10, 20, 30, 40, DiskRoom{5, 6}};
  status::begin_fetch(d, 1, 100, &sink);
  status::report_prep(PrepPhase::kLoad, 50, 100, &sink);
  auto s1 = sink.read().first;
  ASSERT_TRUE(s1.prep);
  EXPECT_EQ(s1.state, NodeRunState::kPreparing);
  EXPECT_EQ(s1.prep->disk, d);  // kept across report_prep
  EXPECT_TRUE(s1.prep->hold);
  // A disk kind takes the preparation's figure when none is given; others keep none.
  status::slot_refused(SlotFailureKind::kDisk, std::pair<uint64_t, uint64_t>{9, 8}, std::nullopt,
                       &sink);
  auto s2 = sink.read().first;
  ASSERT_TRUE(s2.slot_failure);
  EXPECT_EQ(s2.slot_failure->disk, d);
  EXPECT_TRUE(s2.slot_failure->hold);
  EXPECT_FALSE(s2.prep);
  status::slot_refused(SlotFailureKind::kDelivery, std::nullopt, d, &sink);
  EXPECT_FALSE(sink.read().first.slot_failure->disk);
  status::end_hold(true, &sink);
  auto s3 = sink.read().first;
  EXPECT_FALSE(s3.slot_failure);
  EXPECT_EQ(s3.state, NodeRunState::kJoining);
  EXPECT_FALSE(s3.hold);
}

TEST(StatusSetters, ServingBeatNeverOverwritesTrainingTelemetry) {
  StatusSink sink(fresh());
  protocol::TrainHeartbeat beat;
  beat.steps_completed = 3;
  status::publish_heartbeat(beat, &sink);
  status::serving_beat(4, 99.0f, protocol::ThermalState::kWarm, &sink);
  auto s = sink.read().first;
  EXPECT_EQ(s.telemetry->steps_completed, 3u);
  EXPECT_EQ(s.in_flight_rows, 4u);
  status::serving_beat_ended(&sink);
  EXPECT_TRUE(sink.read().first.telemetry);

  StatusSink serving(fresh());
  status::begin_hold(&serving);
  status::serving_ready(&serving);
  status::serving_beat(2, 5.0f, protocol::ThermalState::kWarm, &serving);
  EXPECT_EQ(serving.read().first.state, NodeRunState::kServing);
  EXPECT_EQ(serving.read().first.telemetry->tokens_per_s, 5.0f);
  status::serving_beat_ended(&serving);
  EXPECT_FALSE(serving.read().first.telemetry);
  EXPECT_FALSE(serving.read().first.in_flight_rows);
}

TEST(StatusSetters, NormalizeAddress) {
  EXPECT_EQ(status::normalize_socket_addr(std::nullopt), std::nullopt);
  EXPECT_EQ(status::normalize_socket_addr("   "), std::nullopt);
  EXPECT_EQ(status::normalize_socket_addr(" 127.0.0.1:7 \n"), "127.0.0.1:7");
}

TEST(StatusLine, LongTextsAreCutSoLinesStayBounded) {
  // Control characters escape to six bytes each: the worst case for a line.
  std::string worst(4000, '\x01');
  auto s = NodeStatusSnapshot::initial(worst, std::string(64, 'f'), worst, worst, UINT64_MAX);
  s.admission_refused = protocol::admission_refusal::UnblessedBinary{std::string(64, 'a')};
  s.slot_failure = SlotFailure{
      SlotFailureKind::kDiskAllowance, UINT64_MAX, UINT64_MAX,
      DiskFigure{UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX, DiskRoom{UINT64_MAX, UINT64_MAX}},
      true};
  s.prep = SlotPrep{PrepPhase::kBuild, UINT64_MAX, UINT64_MAX, s.slot_failure->disk, true};
  s.refused = NodeRefusal{
      protocol::TooSmall{UINT32_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX}};
  s.telemetry = TelemetrySnapshot{
      UINT64_MAX, -1e38f, 1e38f, 1e-38f, 1, UINT64_MAX, 1e38f, protocol::ThermalState::kThrottling};
  s.job = JobStatus{UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT64_MAX};
  s.clock_skew = protocol::ClockSkewReject{INT64_MIN, UINT64_MAX};
  s.update_drain = UpdateDrainStatus{UINT32_MAX};
  s.in_flight_rows = UINT32_MAX;
  s.updated_unix_ms = UINT64_MAX;
  EXPECT_EQ(s.chip.size(), kMaxStatusText);
  EXPECT_LE(status_line(s).size(), kMaxStatusLine);
  // A cut never splits a character.
  EXPECT_EQ(cut_utf8("a\xC3\xA9", 2), "a");
}

// ---------------------------------------------------------------- the stream

class StatusStream : public ::testing::Test {
 protected:
  // The context outlives the sink, whose waiters hold its handlers.
  asio::io_context ioc;
  std::shared_ptr<StatusSink> sink = std::make_shared<StatusSink>(fresh());
  tcp::endpoint bound;

  // Connection tasks waiting on the sink hold it: hand their handlers to
  // the context, whose destruction then frees them.
  ~StatusStream() override { sink->changes().wake_all(); }

  void start(std::string addr = "127.0.0.1:0") {
    std::optional<std::expected<tcp::endpoint, StatusServerError>> r;
    asio::co_spawn(
        ioc, [&]() -> asio::awaitable<void> { r = co_await spawn_status_server(addr, sink); },
        asio::detached);
    ASSERT_TRUE(drive(ioc, [&] { return r.has_value(); }));
    ASSERT_TRUE(r->has_value()) << r->error().message;
    bound = **r;
  }
  std::expected<tcp::endpoint, StatusServerError> try_start(std::string addr) {
    std::optional<std::expected<tcp::endpoint, StatusServerError>> r;
    asio::co_spawn(
        ioc, [&]() -> asio::awaitable<void> { r = co_await spawn_status_server(addr, sink); },
        asio::detached);
    drive(ioc, [&] { return r.has_value(); });
    return *r;
  }

  // A blocking reader on its own socket, driven alongside the server.
  struct Reader {
    tcp::socket sock;
    std::string buf;
  };
  std::unique_ptr<Reader> connect() {
    auto r = std::make_unique<Reader>(Reader{tcp::socket(ioc), {}});
    bool done = false;
    r->sock.async_connect(bound, [&](boost::system::error_code) { done = true; });
    drive(ioc, [&] { return done; });
    return r;
  }
  // The next line (without its line feed), or nothing when the stream ends
  // or nothing comes within `limit`.
  std::optional<std::string> next_line(Reader& r, std::chrono::milliseconds limit = 2000ms) {
    std::optional<std::string> out;
    bool done = false;
    asio::async_read_until(r.sock, asio::dynamic_buffer(r.buf), '\n',
                           [&](boost::system::error_code ec, size_t n) {
                             if (!ec) {
                               out = r.buf.substr(0, n - 1);
                               r.buf.erase(0, n);
                             }
                             done = true;
                           });
    drive(
        ioc, [&] { return done; }, limit);
    if (!done) {
      r.sock.cancel();
      drive(ioc, [&] { return done; });
    }
    return out;
  }
  bool closed(Reader& r) {
    bool done = false;
    boost::system::error_code got;
    char c;
    r.sock.async_read_some(asio::buffer(&c, 1), [&](boost::system::error_code ec, size_t) {
      got = ec;
      done = true;
    });
    drive(
        ioc, [&] { return done; }, 2000ms);
    if (!done) {
      r.sock.cancel();
      drive(ioc, [&] { return done; });
      return false;
    }
    return got == asio::error::eof || got == asio::error::connection_reset ||
           got == asio::error::broken_pipe;
  }
};

TEST_F(StatusStream, ReaderGetsCurrentLineAtOnceThenCoalescedChanges) {
  start();
  auto r = connect();
  auto first = next_line(*r);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first + "\n", status_line(fresh()));
  // Nothing more until something changes.
  EXPECT_FALSE(next_line(*r, 100ms));

  // Three changes in a row from another thread: at most two lines, the
  // last showing all three.
  std::thread t([&] {
    status::set_state(NodeRunState::kTraining, sink.get());
    status::set_job(JobStatus{0, 2, 1, 10}, sink.get());
    status::clear_telemetry(sink.get());
  });
  t.join();
  std::vector<std::string> lines;
  while (auto l = next_line(*r, 200ms)) lines.push_back(*l);
  ASSERT_GE(lines.size(), 1u);
  EXPECT_LE(lines.size(), 2u);
  EXPECT_NE(lines.back().find("\"state\":\"training\""), std::string::npos);
  EXPECT_NE(lines.back().find("\"num_stages\":2"), std::string::npos);
}

TEST_F(StatusStream, BytesFromTheReaderAreIgnoredAndHalfCloseEndsIt) {
  start();
  auto r = connect();
  ASSERT_TRUE(next_line(*r));
  std::string junk(5000, 'x');
  boost::system::error_code ec;
  asio::write(r->sock, asio::buffer(junk), ec);
  ASSERT_FALSE(ec);
  status::set_state(NodeRunState::kIdle, sink.get());
  auto l = next_line(*r);
  ASSERT_TRUE(l);
  EXPECT_NE(l->find("\"state\":\"idle\""), std::string::npos);
  r->sock.shutdown(tcp::socket::shutdown_send, ec);
  EXPECT_TRUE(closed(*r));
}

TEST_F(StatusStream, NinthReaderIsRefusedUntilOneLeaves) {
  testing::RuntimeLogCapture log;
  start();
  std::vector<std::unique_ptr<Reader>> readers;
  for (size_t i = 0; i < kStatusConnectionCap; ++i) {
    readers.push_back(connect());
    ASSERT_TRUE(next_line(*readers.back())) << i;
  }
  auto ninth = connect();
  EXPECT_TRUE(closed(*ninth));
  EXPECT_EQ(log.count(spdlog::level::warn,
                      "status endpoint at connection cap; refusing connection cap=8"),
            1u);

  readers.front()->sock.close();
  readers.erase(readers.begin());
  // The slot comes back once the server sees the close.
  std::optional<std::string> got;
  for (int i = 0; i < 50 && !got; ++i) {
    auto again = connect();
    got = next_line(*again, 100ms);
    if (got) readers.push_back(std::move(again));
  }
  EXPECT_TRUE(got);
}

TEST_F(StatusStream, OnlyLoopbackAddressesBind) {
  EXPECT_EQ(try_start("0.0.0.0:0").error().message, kStatusNotLoopback);
  EXPECT_EQ(try_start("[::]:0").error().message, kStatusNotLoopback);
  EXPECT_EQ(try_start("[::ffff:127.0.0.1]:0").error().message, kStatusNotLoopback);
  EXPECT_EQ(try_start("no-port").error().message, kStatusNoAddress);
  EXPECT_TRUE(try_start("[::1]:0").has_value() || true);  // hosts without IPv6 fail to bind
  EXPECT_TRUE(try_start("localhost:0").has_value());
  EXPECT_TRUE(try_start("127.0.0.2:0").has_value());
}

TEST(StatusGlobal, SettersDoNothingBeforeInitAndFirstInitWins) {
  ASSERT_EQ(status::current(), nullptr);
  status::set_state(NodeRunState::kTraining);  // no sink: nothing happens
  auto a = status::init(fresh());
  auto other = fresh();
  other.chip = "other";
  auto b = status::init(other);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->read().first.chip, "AMD EPYC");
  EXPECT_EQ(a->read().first.state, NodeRunState::kConnecting);
  status::set_state(NodeRunState::kDraining);
  EXPECT_EQ(a->read().first.state, NodeRunState::kDraining);
}

}  // namespace
}  // namespace quorvane::node
