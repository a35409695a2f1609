#include "coordinator/options/state_base.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace quorvane::coordinator {
namespace {

namespace fs = std::filesystem;

class TempTree : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-state-base-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

CoordinatorConfig with_bases(std::optional<fs::path> state, std::optional<fs::path> store) {
  CoordinatorConfig c;
  if (state) c.state_base = state->string();
  if (store) c.checkpoint_store_base = store->string();
  return c;
}

TEST_F(TempTree, StateBaseInsideTheStoreIsRefused) {
  const fs::path store = root_ / "ckpt";
  fs::create_directories(store / "sub");
  fs::create_symlink(store / "sub", root_ / "link");
  struct Case {
    const char* name;
    fs::path state;
    bool refused;
  };
  const Case cases[] = {
      {"same", store, true},
      {"inside", store / "sub" / "state", true},
      {"through ..", root_ / "other" / ".." / "ckpt" / "x", true},
      {"through a symlink", root_ / "link" / "state", true},
      {"beside it", root_ / "state", false},
      {"prefix of the name only", root_ / "ckpt-state", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refusal = check_state_base(with_bases(c.state, store));
    EXPECT_EQ(refusal.has_value(), c.refused);
    if (refusal) {
      EXPECT_EQ(refusal->display(),
                "the state base " + c.state.string() + " is the checkpoint store " +
                    store.string() +
                    " or inside it: it holds the recorded object digests and job manifests, which "
                    "the store's writers must not reach — set --state-base to a directory outside "
                    "the store");
    }
  }
  // A store that does not exist yet, and either base missing, pass.
  EXPECT_FALSE(check_state_base(with_bases(root_ / "s", root_ / "missing")));
  EXPECT_FALSE(check_state_base(with_bases(std::nullopt, store)));
  EXPECT_FALSE(check_state_base(with_bases(store, std::nullopt)));
}

TEST_F(TempTree, StateBaseReachingTheStoreThroughALinkedParentIsRefused) {
  // The store reached by a hard path that shares no lexical prefix: a
  // symbolic link to the store's parent defeats the lexical test, and the
  // resolved test catches it.
  fs::create_directories(root_ / "real" / "ckpt");
  fs::create_symlink(root_ / "real", root_ / "alias");
  EXPECT_TRUE(
      check_state_base(with_bases(root_ / "alias" / "ckpt" / "s", root_ / "real" / "ckpt")));
}

TEST_F(TempTree, LockIsExclusiveAndOwnerOnly) {
  const CoordinatorConfig c = with_bases(root_ / "state", root_ / "ckpt");
  auto first = lock_state_base(c);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(first->has_value());
  const fs::path lock = root_ / "state" / "coordinator.lock";
  EXPECT_EQ((*first)->path(), lock);
  struct stat st {};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second holder in this process opens the file again: flock locks are per
  // open file, so it contends like another process would.
  for (bool unguarded : {false, true}) {
    CoordinatorConfig again = c;
    again.unguarded_state_base = unguarded;
    auto second = lock_state_base(again);
    ASSERT_FALSE(second);
    const auto* locked = second.error().find<StateBaseLocked>();
    ASSERT_NE(locked, nullptr);
    EXPECT_EQ(locked->state_base, (root_ / "state").string());
    EXPECT_EQ(locked->lock, lock.string());
    StartError remedied = with_remedy(std::move(second.error()), kCoordinatorLockRemedy);
    EXPECT_EQ(remedied.message(), kCoordinatorLockRemedy);
    EXPECT_EQ(remedied.chain().at(1),
              "another coordinator is running on the state base " + (root_ / "state").string() +
                  " (it holds " + lock.string() + "): only one coordinator may use a state base");
  }
  first->reset();
  EXPECT_TRUE(lock_state_base(c).value().has_value()) << "closing released the lock";
}

TEST_F(TempTree, LockFallsBackToTheStoreAndNeedsABase) {
  auto none = lock_state_base(CoordinatorConfig{});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto store_only = lock_state_base(with_bases(std::nullopt, root_ / "ckpt"));
  ASSERT_TRUE(store_only && store_only->has_value());
  EXPECT_EQ((*store_only)->path(), root_ / "ckpt" / "coordinator.lock");
}

int no_locks(int) { return ENOLCK; }

TEST_F(TempTree, LockThatCannotBeTakenRefusesUnlessUnguarded) {
  CoordinatorConfig c = with_bases(root_ / "state", std::nullopt);
  auto refused = lock_state_base(c, no_locks);
  ASSERT_FALSE(refused);
  const auto* failed = refused.error().find<StateBaseLockFailed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_TRUE(refused.error().message().starts_with(
      "could not lock the state base (" + (root_ / "state" / "coordinator.lock").string() +
      "): No locks available (os error 37); keep the state base on a file system that locks "
      "files"))
      << refused.error().message();
  // Not a lock held by another coordinator: the remedy is not added.
  EXPECT_EQ(with_remedy(std::move(refused.error()), kCoordinatorLockRemedy).chain().size(), 1u);

  c.unguarded_state_base = true;
  auto unguarded = lock_state_base(c, no_locks);
  ASSERT_TRUE(unguarded);
  EXPECT_FALSE(unguarded->has_value());
}

TEST(StartChecks, RunInOrder) {
  CoordinatorConfig c;
  c.serving_model_dir = "/m";
  c.serve_artifact = true;
  c.hf_serve_streamed = true;
  c.queued_call_allowance_secs = kLongestCallBudgetSecs + 1;
  c.save_deadline_secs = kLongestCallBudgetSecs + 1;
  c.local_http_token = SecretText("t");
  c.require_api_key = true;
  auto first = run_start_checks(c);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(),
            "--queued-call-allowance-secs 2592001 is beyond the longest budget a driven call may "
            "carry (2592000 s, 30 days)");
  c.queued_call_allowance_secs = kLongestCallBudgetSecs;
  EXPECT_EQ(run_start_checks(c).error().find<CallDeadlineOutOfRange>()->flag,
            std::string_view("save-deadline-secs"));
  c.save_deadline_secs.reset();
  EXPECT_EQ(run_start_checks(c).error().message(),
            "--serving-model-dir cannot be combined with --hf-serve-streamed: it serves "
            "--hf-model-dir, and a coordinator has one serving model");
  c.serving_model_dir.reset();
  EXPECT_NE(run_start_checks(c).error().find<LocalTokenWithRequiredKeys>(), nullptr);
  c.require_api_key = false;
  EXPECT_TRUE(run_start_checks(c));
}

TEST(StartChecks, ServingSourceConflictOrder) {
  CoordinatorConfig c;
  c.serving_model_dir = "/m";
  EXPECT_FALSE(check_serving_source(c));
  c.infer_from_checkpoint = "vyre://j/weights/w";
  EXPECT_EQ(std::string_view(check_serving_source(c)->flag), "infer-from-checkpoint");
  c.serve_artifact = true;
  EXPECT_EQ(std::string_view(check_serving_source(c)->flag), "serve-artifact");
}

TEST(Lexical, Forms) {
  EXPECT_EQ(lexical("/a/./b/../c"), fs::path("/a/c"));
  EXPECT_EQ(lexical("/../x"), fs::path("/x"));
  EXPECT_EQ(lexical(""), fs::path(""));
  EXPECT_EQ(resolved("/nonexistent-qv/a/../b"), fs::path("/nonexistent-qv/b"));
}

}  // namespace
}  // namespace quorvane::coordinator

namespace quorvane::coordinator {
namespace {

TEST(Refusals, DebugFormsNameTheTypeAndFields) {
  EXPECT_EQ((StateBaseLocked{"/s", "/s/coordinator.lock"}).debug(),
            "StateBaseLocked { state_base: \"/s\", lock: \"/s/coordinator.lock\" }");
  EXPECT_EQ((CallDeadlineOutOfRange{"save-deadline-secs", 5, 2}).debug(),
            "CallDeadlineOutOfRange { flag: \"save-deadline-secs\", secs: 5, max: 2 }");
  EXPECT_EQ((ServingSourceConflict{"serve-artifact", "x\"y"}).debug(),
            "ServingSourceConflict { flag: \"serve-artifact\", why: \"x\\\"y\" }");
}

}  // namespace
}  // namespace quorvane::coordinator
