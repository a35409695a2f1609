#include "crypto/assign_kernel_identity.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorvane::crypto {
namespace {

namespace fs = std::filesystem;

std::string read_fixture(std::string_view name) {
  const char* src = std::getenv("QV_SOURCE_DIR");
  const fs::path p =
      fs::path(src ? src : ".") / "src/protocol/testdata/kernel_manifests/valid" / name;
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Identities computed independently (Python hashlib over the preimage laid
// out by hand from each fixture's values).
TEST(KernelArtifactIdentity, FixtureIdentities) {
  struct Row {
    const char* file;
    const char* identity;
  } rows[] = {
      {"matmul.json", "e1fcdfade7556b802f7529946574804e632a562a1ceed92157e008e702646ffa"},
      {"rmsnorm_no_provenance.json",
       "b191de7674b135b08253ff1117a685d462dc9687b7988f126b17bf1e9642aca2"},
      {"softmax_array_form.json",
       "49887d1d96005c00fe284c7c1a1f154d428139df38ccd8fd7c9fbfcfd5cd042f"},
  };
  for (const Row& row : rows) {
    auto m = protocol::read_kernel_manifest(read_fixture(row.file));
    ASSERT_TRUE(m) << row.file << ": " << m.error().message();
    const std::string id = kernel_artifact_identity(*m);
    std::printf("kernel manifest %s identity %s\n", row.file, id.c_str());
    EXPECT_EQ(id, row.identity) << row.file;
  }
}

TEST(KernelArtifactIdentity, LifecycleAndProvenanceDoNotCount) {
  auto m = *protocol::read_kernel_manifest(read_fixture("matmul.json"));
  const std::string id = kernel_artifact_identity(m);
  m.lifecycle = protocol::KernelLifecycle::kRevoked;
  m.provenance = {};
  EXPECT_EQ(kernel_artifact_identity(m), id);
  m.entrypoints.infer = "x";
  EXPECT_NE(kernel_artifact_identity(m), id);
}

}  // namespace
}  // namespace quorvane::crypto
