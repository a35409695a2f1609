#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/dispatch.h"
#include "node/session/daemon_pid.h"

namespace quorvane::cli {
namespace {

namespace fs = std::filesystem;

std::string node_down_output() {
  std::ostringstream out;
  auto* saved = std::cout.rdbuf(out.rdbuf());
  boost::asio::io_context ioc;
  auto f = boost::asio::co_spawn(ioc, run(Cli{NodeArgs{NodeDown{}}}), boost::asio::use_future);
  ioc.run();
  std::cout.rdbuf(saved);
  EXPECT_TRUE(f.get().has_value());
  return out.str();
}

TEST(NodeDownVerb, ReadsThePidFileOfTheHomeAndClearsAStaleOne) {
  char tmpl[] = "/tmp/qv_home_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path home = tmpl;
  ::setenv("QUORVANE_HOME", tmpl, 1);
  EXPECT_EQ(node_down_output(), "no provider node is running (no pidfile).\n");
  fs::create_directories(home / "node");
  std::ofstream(home / "node" / node::kPidFileName) << "0\n";  // never signalled
  EXPECT_EQ(node_down_output(), "no provider node is running (stale pidfile cleared).\n");
  EXPECT_FALSE(fs::exists(home / "node" / node::kPidFileName));
  ::unsetenv("QUORVANE_HOME");
  fs::remove_all(home);
}

}  // namespace
}  // namespace quorvane::cli
