#include "node/dataset/assigned_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>

#include "base/le_bytes.h"
#include "models/arch_spec.h"
#include "wire/wire.h"

namespace quorvane::node {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

struct Dir {
  fs::path path = fs::temp_directory_path() / ("qv_stream_" + std::to_string(::getpid()) + "_" +
                                               std::to_string(reinterpret_cast<uintptr_t>(this)));
  Dir() { fs::create_directories(path); }
  ~Dir() { fs::remove_all(path); }
};

protocol::MeshAssign corpus(std::string uri) {
  auto a = protocol::MeshAssign::defaults();
  models::ArchSpec spec;
  spec.vocab_size = 64;
  a.model.arch_spec_json = *spec.to_json();
  protocol::DataCorpus c;
  c.shard_uri = std::move(uri);
  c.batch = 1;
  c.seq_len = 3;
  a.data = c;
  return a;
}

protocol::WireDatum datum(uint32_t tag) {
  protocol::WireDatum d;
  d.tokens = {tag, tag + 1};
  d.seq = 2;
  d.batch = 1;
  d.targets = {tag + 1, tag + 2};
  return d;
}

std::vector<StreamItem> take(asio::io_context& ioc, StreamRx& rx, size_t n) {
  std::vector<StreamItem> out;
  bool done = false;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        while (out.size() < n) {
          auto item = co_await rx.recv();
          if (!item) break;
          out.push_back(std::move(*item));
        }
        done = true;
      },
      asio::detached);
  for (int i = 0; i < 1000 && !done; ++i) {
    ioc.restart();
    ioc.run_for(std::chrono::milliseconds(2));
  }
  return out;
}

TEST(AssignedStream, CorpusStreamHandsOutTheAssignedBatches) {
  Dir d;
  asio::io_context ioc;
  auto rx = spawn_assigned_stream_reader(corpus("synthetic://predictable?seed=4"),
                                         protocol::TrainStreamSource::kAssignedCorpus, 0, {d.path},
                                         ioc.get_executor());
  ASSERT_TRUE(rx) << rx.error();
  EXPECT_EQ(rx->capacity(), 1u);
  auto items = take(ioc, *rx, 3);
  ASSERT_EQ(items.size(), 3u);
  auto ref = *Predictable::create(4, 1, 3, 64);
  for (auto& it : items) {
    ASSERT_TRUE(it);
    EXPECT_EQ(*it, datum_from_batch(*ref->next()));
    EXPECT_TRUE(it->advantages.empty() && it->weights.empty() && it->old_logprobs.empty());
  }
  auto deep = spawn_assigned_stream_reader(corpus("synthetic://predictable?seed=4"),
                                           protocol::TrainStreamSource::kAssignedCorpus, 1000,
                                           {d.path}, ioc.get_executor());
  EXPECT_EQ(deep->capacity(), 64u);
}

TEST(AssignedStream, Refusals) {
  Dir d;
  asio::io_context ioc;
  auto a = corpus("synthetic://predictable?seed=4");
  EXPECT_EQ(spawn_assigned_stream_reader(a, protocol::TrainStreamSource::kPushedBatches, 4,
                                         {d.path}, ioc.get_executor())
                .error(),
            "pushed stream has no local assignment reader");
  EXPECT_EQ(spawn_assigned_stream_reader(a, protocol::TrainStreamSource::kAssignedTrajectories, 4,
                                         {d.path}, ioc.get_executor())
                .error(),
            "assigned trajectory stream needs DataAssignment::RlLearner");
  a.model.arch_spec_json.reset();
  EXPECT_EQ(spawn_assigned_stream_reader(a, protocol::TrainStreamSource::kAssignedCorpus, 4,
                                         {d.path}, ioc.get_executor())
                .error(),
            "assignment has no local corpus reader");
}

std::vector<uint8_t> trajectory(const std::vector<protocol::WireDatum>& records) {
  std::vector<uint8_t> out = {'Q', 'V', 'T', 'R', 'J', '0', '0', '1'};
  for (const auto& r : records) {
    auto b = *wire::encode(r);
    append_le(out, static_cast<uint32_t>(b.size()));
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

protocol::MeshAssign learner(const fs::path& file, const std::vector<uint8_t>& bytes) {
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  auto a = protocol::MeshAssign::defaults();
  a.data = protocol::DataRlLearner{"file://" + file.string()};
  return a;
}

TEST(AssignedStream, TrajectoriesComeRoundAgainAndErrorsEndTheStream) {
  Dir d;
  asio::io_context ioc;
  auto rx = spawn_assigned_stream_reader(
      learner(d.path / "t.trj", trajectory({datum(1), datum(5)})),
      protocol::TrainStreamSource::kAssignedTrajectories, 2, {d.path}, ioc.get_executor());
  ASSERT_TRUE(rx) << rx.error();
  auto items = take(ioc, *rx, 5);
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(*items[0], datum(1));
  EXPECT_EQ(*items[1], datum(5));
  EXPECT_EQ(*items[2], datum(1));
  EXPECT_EQ(*items[4], datum(1));

  auto only_magic = spawn_assigned_stream_reader(learner(d.path / "m.trj", trajectory({})),
                                                 protocol::TrainStreamSource::kAssignedTrajectories,
                                                 2, {d.path}, ioc.get_executor());
  ASSERT_TRUE(only_magic);
  auto end = take(ioc, *only_magic, 5);
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0].error(), "trajectory shard truncated record length");

  auto cut = trajectory({datum(1)});
  cut.pop_back();
  auto truncated = spawn_assigned_stream_reader(learner(d.path / "c.trj", cut),
                                                protocol::TrainStreamSource::kAssignedTrajectories,
                                                2, {d.path}, ioc.get_executor());
  auto cut_items = take(ioc, *truncated, 5);
  ASSERT_EQ(cut_items.size(), 1u);
  EXPECT_EQ(cut_items[0].error(), "trajectory shard truncated record");

  auto garbage = trajectory({});
  append_le(garbage, uint32_t{2});
  garbage.push_back(0xff);
  garbage.push_back(0xff);
  auto undecodable = spawn_assigned_stream_reader(
      learner(d.path / "g.trj", garbage), protocol::TrainStreamSource::kAssignedTrajectories, 2,
      {d.path}, ioc.get_executor());
  auto g_items = take(ioc, *undecodable, 5);
  ASSERT_EQ(g_items.size(), 1u);
  EXPECT_EQ(g_items[0].error().rfind("decode trajectory record: ", 0), 0u);

  EXPECT_EQ(spawn_assigned_stream_reader(learner(d.path / "x.trj", {'Q', 'V'}),
                                         protocol::TrainStreamSource::kAssignedTrajectories, 2,
                                         {d.path}, ioc.get_executor())
                .error(),
            "trajectory shard has invalid magic");
}

}  // namespace
}  // namespace quorvane::node
