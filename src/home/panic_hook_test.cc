#include "home/panic_hook.h"

#include <gtest/gtest.h>

#include <thread>

#include "home/test_env.h"

namespace quorvane::home {
namespace {

TEST(PanicHook, NeverPrintsThePayload) {
  EXPECT_EQ(
      format_panic_report("main", {"src/a.cc", 12, 5}, {PayloadKind::kOwnedString, 3}),
      "\nthread 'main' panicked at src/a.cc:12:5: payload withheld (owned string, 3 bytes)\n");
  EXPECT_EQ(describe_payload({PayloadKind::kStaticString, 7}), "borrowed string, 7 bytes");
  EXPECT_EQ(describe_payload({PayloadKind::kOther, 99}), "non-string payload");
  const auto p = payload_of(std::make_exception_ptr(std::runtime_error("abc")));
  EXPECT_EQ(p.kind, PayloadKind::kOwnedString);
  EXPECT_EQ(p.length, 3u);
  EXPECT_EQ(payload_of(std::make_exception_ptr(42)).kind, PayloadKind::kOther);
}

TEST(PanicHook, ThreadNames) {
  EXPECT_EQ(current_thread_name(), "main");
  std::string unnamed, named;
  std::thread([&] { unnamed = current_thread_name(); }).join();
  std::thread([&] {
    set_current_thread_name("qv-worker");
    named = current_thread_name();
  }).join();
  EXPECT_EQ(unnamed, "<unnamed>");
  EXPECT_EQ(named, "qv-worker");
}

TEST(PanicHook, BacktraceFollowsTheVariable) {
  struct Case {
    const char* value;
    bool block;
    bool addresses;
  };
  for (const Case& c : {Case{nullptr, false, false}, Case{"0", false, false},
                        Case{"1", true, false}, Case{"full", true, true}}) {
    testing::ScopedEnv env("QUORVANE_BACKTRACE", c.value);
    ::testing::internal::CaptureStderr();
    write_withheld({PayloadKind::kOwnedString, 6});
    const std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("thread 'main' panicked at "), std::string::npos);
    EXPECT_NE(out.find("panic_hook_test.cc:"), std::string::npos);
    EXPECT_EQ(out.find("stack backtrace:\n") != std::string::npos, c.block) << out;
    EXPECT_EQ(out.find("[0x") != std::string::npos, c.addresses) << out;
  }
}

TEST(PanicHook, TerminateReportsKindAndLengthOnly) {
  EXPECT_DEATH(
      {
        install_panic_hook();
        std::thread([] { throw std::runtime_error("sekret"); }).join();
      },
      "payload withheld \\(owned string, 6 bytes\\)");
}

}  // namespace
}  // namespace quorvane::home
