#include "protocol/kernel_manifest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "protocol/canonical_json.h"
#include "wire/wire.h"

namespace quorvane::protocol {
namespace {

namespace fs = std::filesystem;
using Kind = KernelArtifactError::Kind;

const std::string kHash(64, 'a');

fs::path fixture_dir() {
  const char* src = std::getenv("QV_SOURCE_DIR");
  return fs::path(src ? src : ".") / "src/protocol/testdata/kernel_manifests";
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The fixtures carry their expected refusal under "_expect", a key the
// manifest reader ignores.
struct Expectation {
  std::string expect;
  static constexpr std::string_view kName = "Expectation";
  static constexpr auto kFields = wire::fields(wire::field("_expect", &Expectation::expect));
};

std::vector<fs::path> fixtures(std::string_view sub) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(fixture_dir() / sub)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(KernelManifestFixtures, ValidManifestsReadAndValidate) {
  const auto files = fixtures("valid");
  ASSERT_EQ(files.size(), 3u) << fixture_dir();
  for (const auto& f : files) {
    auto m = read_kernel_manifest(read_file(f));
    ASSERT_TRUE(m) << f << ": " << m.error().message();
    auto ok = m->validate();
    EXPECT_TRUE(ok) << f << ": " << ok.error().message();
  }
  auto matmul = *read_kernel_manifest(read_file(fixture_dir() / "valid/matmul.json"));
  EXPECT_EQ(matmul.backend, Backend::kCuda);
  EXPECT_EQ(matmul.format, KernelFormat::kCubin);
  EXPECT_EQ(matmul.lifecycle, KernelLifecycle::kBlessed);
  EXPECT_EQ(matmul.entrypoints.backward, "qv_matmul_bwd");
  EXPECT_FALSE(matmul.entrypoints.infer);
  EXPECT_EQ(matmul.provenance.compiler_flags, (std::vector<std::string>{"-O3", "--use_fast_math"}));
  EXPECT_FALSE(matmul.provenance.parity_ref);

  auto rms = *read_kernel_manifest(read_file(fixture_dir() / "valid/rmsnorm_no_provenance.json"));
  EXPECT_EQ(rms.provenance, KernelProvenance{});

  auto softmax = *read_kernel_manifest(read_file(fixture_dir() / "valid/softmax_array_form.json"));
  EXPECT_EQ(softmax.capability, "softmax");
  EXPECT_EQ(softmax.lifecycle, KernelLifecycle::kResearchOnly);
  EXPECT_EQ(softmax.params_schema, (std::vector<ParamField>{{"dim", ParamType::kInt, false}}));
}

TEST(KernelManifestFixtures, RefusedManifestsGiveTheirTexts) {
  const auto files = fixtures("refused");
  ASSERT_GE(files.size(), 12u);
  for (const auto& f : files) {
    const std::string text = read_file(f);
    auto m = read_kernel_manifest(text);
    ASSERT_TRUE(m) << f << ": " << m.error().message();
    auto ok = m->validate();
    ASSERT_FALSE(ok) << f;
    EXPECT_EQ(ok.error().message(), wire::from_json<Expectation>(text)->expect) << f;
  }
}

TEST(KernelManifestFixtures, UnreadableManifestsAreRefusedByTheReader) {
  const auto files = fixtures("unreadable");
  ASSERT_GE(files.size(), 5u);
  for (const auto& f : files) {
    const std::string text = read_file(f);
    auto m = read_kernel_manifest(text);
    ASSERT_FALSE(m) << f;
    const std::string want = wire::from_json<Expectation>(text)->expect;
    if (!want.empty()) {
      EXPECT_EQ(m.error().text, want) << f;
    }
  }
}

KernelArtifact valid_manifest() {
  KernelArtifact m;
  m.capability = "matmul";
  m.artifact_hash = kHash;
  m.backend = Backend::kCpu;
  m.format = KernelFormat::kDylib;
  m.abi_version = 1;
  m.entrypoints.forward = "fwd";
  m.params_schema = {{"tile", ParamType::kInt, true}, {"scale", ParamType::kFloat, false}};
  m.lifecycle = KernelLifecycle::kLoadable;
  return m;
}

TEST(KernelArtifact, ValidateTable) {
  struct Row {
    const char* what;
    std::function<void(KernelArtifact&)> edit;
    std::optional<Kind> want;
    std::string field_or_capability = "";
    uint64_t len = 0;
  };
  const Row rows[] = {
      {"valid", [](auto&) {}, std::nullopt},
      {"capability of 128", [](auto& m) { m.capability = std::string(128, 'c'); }, std::nullopt},
      {"capability of 129, bad characters", [](auto& m) { m.capability = std::string(129, 'C'); },
       Kind::kCapabilityTooLong, "", 129},
      {"digits, underscores and hyphens", [](auto& m) { m.capability = "0mat_mul-2"; },
       std::nullopt},
      {"upper case", [](auto& m) { m.capability = "matMul"; }, Kind::kMalformedField, "capability"},
      {"leading underscore", [](auto& m) { m.capability = "_mm"; }, Kind::kMalformedField,
       "capability"},
      {"leading hyphen", [](auto& m) { m.capability = "-mm"; }, Kind::kMalformedField,
       "capability"},
      {"space", [](auto& m) { m.capability = "mat mul"; }, Kind::kMalformedField, "capability"},
      {"empty capability", [](auto& m) { m.capability = ""; }, Kind::kEmptyField, "capability"},
      {"empty hash", [](auto& m) { m.artifact_hash = ""; }, Kind::kEmptyField, "artifact_hash"},
      {"63-digit hash", [](auto& m) { m.artifact_hash = std::string(63, 'a'); },
       Kind::kMalformedField, "artifact_hash"},
      {"65-digit hash", [](auto& m) { m.artifact_hash = std::string(65, 'a'); },
       Kind::kMalformedField, "artifact_hash"},
      {"upper-case hash", [](auto& m) { m.artifact_hash = std::string(64, 'A'); },
       Kind::kMalformedField, "artifact_hash"},
      {"abi 2", [](auto& m) { m.abi_version = 2; }, Kind::kUnsupportedAbi, "matmul"},
      {"abi 0", [](auto& m) { m.abi_version = 0; }, Kind::kUnsupportedAbi, "matmul"},
      {"no entry point", [](auto& m) { m.entrypoints = {}; }, Kind::kNoEntrypoint, "matmul"},
      {"empty backward", [](auto& m) { m.entrypoints.backward = ""; }, Kind::kEmptyEntrypointSymbol,
       "matmul"},
      {"symbol of 256", [](auto& m) { m.entrypoints.infer = std::string(256, 's'); }, std::nullopt},
      {"symbol of 257", [](auto& m) { m.entrypoints.infer = std::string(257, 's'); },
       Kind::kEntrypointSymbolTooLong, "matmul", 257},
      {"64 flags", [](auto& m) { m.provenance.compiler_flags.assign(64, ""); }, std::nullopt},
      {"65 flags", [](auto& m) { m.provenance.compiler_flags.assign(65, "-O2"); },
       Kind::kTooManyCompilerFlags, "matmul"},
      {"flag of 257",
       [](auto& m) {
         m.provenance.compiler_flags = {"-O2", std::string(257, 'f')};
       },
       Kind::kCompilerFlagTooLong, "matmul", 257},
      {"duplicate param of another type",
       [](auto& m) {
         m.params_schema.push_back({"tile", ParamType::kString, false});
       },
       Kind::kDuplicateParam, "matmul"},
      {"lifecycle and format are not checked",
       [](auto& m) {
         m.lifecycle = KernelLifecycle::kRevoked;
         m.format = KernelFormat::kPtx;
       },
       std::nullopt},
      // Order: the ABI is checked before the entry points.
      {"abi before entry points",
       [](auto& m) {
         m.abi_version = 3;
         m.entrypoints = {};
       },
       Kind::kUnsupportedAbi, "matmul"},
  };
  for (const Row& row : rows) {
    KernelArtifact m = valid_manifest();
    row.edit(m);
    auto r = m.validate();
    if (!row.want) {
      EXPECT_TRUE(r) << row.what << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r) << row.what;
    EXPECT_EQ(r.error().kind, *row.want) << row.what << ": " << r.error().debug();
    if (r.error().kind == Kind::kEmptyField || r.error().kind == Kind::kMalformedField) {
      EXPECT_EQ(r.error().field, row.field_or_capability) << row.what;
    } else if (!row.field_or_capability.empty()) {
      EXPECT_EQ(r.error().capability, row.field_or_capability) << row.what;
    }
    if (row.len) {
      EXPECT_EQ(r.error().len, row.len) << row.what;
    }
  }
}

TEST(KernelArtifact, ErrorTextsAndDebug) {
  KernelArtifact m = valid_manifest();
  m.provenance.compiler_flags.assign(65, "");
  EXPECT_EQ(m.validate().error().debug(),
            R"(TooManyCompilerFlags { capability: "matmul", count: 65, max: 64 })");
  m = valid_manifest();
  m.capability = std::string(129, 'c');
  EXPECT_EQ(m.validate().error().debug(), "CapabilityTooLong { len: 129, max: 128 }");
  auto e = valid_manifest().validate_params(R"({"tile": "3"})").error();
  EXPECT_EQ(e.message(),
            "override params for `matmul` set `tile` to the wrong type (expected Int)");
  EXPECT_EQ(e.debug(),
            R"(ParamTypeMismatch { capability: "matmul", param: "tile", expected: Int })");
  EXPECT_EQ(valid_manifest().validate_params("{}").error().message(),
            "override params for `matmul` are missing required param `tile`");
  EXPECT_EQ(valid_manifest().validate_params(R"({"x": 1})").error().message(),
            "override params for `matmul` set unknown param `x` (not in the manifest schema)");
  EXPECT_EQ(valid_manifest().validate_params("[]").error().message(),
            "override params for `matmul` are not a JSON object");
}

TEST(KernelArtifact, ValidateParamsTable) {
  KernelArtifact m = valid_manifest();
  m.params_schema = {{"i", ParamType::kInt, false},
                     {"f", ParamType::kFloat, false},
                     {"b", ParamType::kBool, false},
                     {"s", ParamType::kString, false}};
  KernelArtifact req = m;
  req.params_schema.push_back({"need", ParamType::kInt, true});
  struct Row {
    const KernelArtifact* manifest;
    std::string params;
    std::optional<Kind> want;
    std::string param = "";
  };
  const Row rows[] = {
      {&m, "", std::nullopt},
      {&m, "{}", std::nullopt},
      {&m, " { } ", std::nullopt},
      {&req, "", Kind::kMissingRequiredParam, "need"},
      {&req, "{}", Kind::kMissingRequiredParam, "need"},
      {&req, R"({"need": 1})", std::nullopt},
      {&m, "null", Kind::kParamsNotObject},
      {&m, "[]", Kind::kParamsNotObject},
      {&m, "abc", Kind::kParamsNotObject},
      {&m, R"({"i": 1} x)", Kind::kParamsNotObject},
      {&m, R"({"i": 3})", std::nullopt},
      {&m, R"({"i": -9223372036854775808})", std::nullopt},
      {&m, R"({"i": 18446744073709551615})", std::nullopt},
      {&m, R"({"i": 18446744073709551616})", Kind::kParamTypeMismatch, "i"},
      {&m, R"({"i": 3.0})", Kind::kParamTypeMismatch, "i"},
      {&m, R"({"i": 1e3})", Kind::kParamTypeMismatch, "i"},
      {&m, R"({"i": "3"})", Kind::kParamTypeMismatch, "i"},
      {&m, R"({"f": 3})", std::nullopt},
      {&m, R"({"f": 3.5})", std::nullopt},
      {&m, R"({"b": true, "s": "x"})", std::nullopt},
      {&m, R"({"b": 1})", Kind::kParamTypeMismatch, "b"},
      {&m, R"({"s": 1})", Kind::kParamTypeMismatch, "s"},
      {&m, R"({"i": null})", Kind::kParamTypeMismatch, "i"},
      {&m, R"({"f": null})", Kind::kParamTypeMismatch, "f"},
      {&m, R"({"b": null})", Kind::kParamTypeMismatch, "b"},
      {&m, R"({"s": null})", Kind::kParamTypeMismatch, "s"},
      {&m, R"({"zz": 1, "i": "bad"})", Kind::kUnknownParam, "zz"},
      {&req, R"({"zz": 1})", Kind::kUnknownParam, "zz"},
  };
  for (const Row& row : rows) {
    auto r = row.manifest->validate_params(row.params);
    if (!row.want) {
      EXPECT_TRUE(r) << row.params << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r) << row.params;
    EXPECT_EQ(r.error().kind, *row.want) << row.params << ": " << r.error().debug();
    EXPECT_EQ(r.error().param, row.param) << row.params;
  }
}

TEST(KernelArtifact, IdentityPreimageCoversTheKernelNotItsLife) {
  const KernelArtifact base = valid_manifest();
  KernelArtifact moved = base;
  moved.lifecycle = KernelLifecycle::kRevoked;
  moved.provenance.signature = "resigned";
  moved.provenance.compiler_flags = {"-O3"};
  EXPECT_EQ(moved.identity_preimage(), base.identity_preimage());

  KernelArtifact swapped = base;
  std::swap(swapped.params_schema[0], swapped.params_schema[1]);
  EXPECT_NE(swapped.identity_preimage(), base.identity_preimage());
  KernelArtifact added = base;
  added.params_schema.push_back({"extra", ParamType::kBool, false});
  EXPECT_NE(added.identity_preimage(), base.identity_preimage());

  // The layout: u32 length + bytes per string, tag bytes, u32 ABI, three
  // optional strings, then the schema.
  KernelArtifact tiny;
  tiny.capability = "k";
  tiny.artifact_hash = "h";
  tiny.backend = Backend::kCpu;
  tiny.format = KernelFormat::kSource;
  tiny.abi_version = 1;
  tiny.entrypoints.infer = "i";
  tiny.params_schema = {{"p", ParamType::kBool, true}};
  const std::vector<uint8_t> want = {1, 0, 0, 0, 'k', 1,   0, 0, 0, 'h', 2, 4, 1, 0, 0,   0, 0, 0,
                                     1, 1, 0, 0, 0,   'i', 1, 0, 0, 0,   1, 0, 0, 0, 'p', 2, 1};
  EXPECT_EQ(tiny.identity_preimage(), want);
}

TEST(CanonicalJson, Table) {
  struct Row {
    const char* in;
    const char* want;
  } rows[] = {
      {R"({"b": 1, "a": [{"d": true, "c": null}]})", R"({"a":[{"c":null,"d":true}],"b":1})"},
      {R"([3, 1, {"z": 0, "y": [2, 1]}])", R"([3,1,{"y":[2,1],"z":0}])"},
      {"1.50", "1.5"},
      {"1e2", "100.0"},
      {"1E20", "1e20"},
      {"0.1", "0.1"},
      {"-0", "0"},
      {"-12", "-12"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {R"({"ab": 1, "a": 2, "b": 3})", R"({"a":2,"ab":1,"b":3})"},
      {R"({"a": 1, "b": 0, "a": 2})", R"({"a":2,"b":0})"},
      {R"({"\u00e9": 1, "z": 2})", "{\"z\":2,\"\xC3\xA9\":1}"},
      {R"("a\"b\\c\/d\u0001\b\t\n\f\r")", R"("a\"b\\c/d\u0001\b\t\n\f\r")"},
      {" \n true \t", "true"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(canonical_json_text(row.in), row.want) << row.in;
  }
  for (const char* bad : {"", "abc", "{", "[1,]", "{\"a\":1}{}", "\"\xff\"", "nul"}) {
    EXPECT_FALSE(canonical_json_text(bad)) << bad;
  }
}

TEST(NormalizeSha256Hex, Table) {
  const std::string upper(64, 'A');
  const std::string lower(64, 'a');
  struct Row {
    std::string in;
    std::optional<std::string> want;
  } rows[] = {
      {" 0X" + upper, lower},
      {"0x" + lower + "\n", lower},
      {lower, lower},
      {"0x", std::nullopt},
      {"   ", std::nullopt},
      {"0x0x" + lower, std::nullopt},
      {lower.substr(0, 32) + " " + lower.substr(32), std::nullopt},
      {lower.substr(1), std::nullopt},
      {lower + "a", std::nullopt},
      {std::string(63, 'a') + "g", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(normalize_sha256_hex(row.in), row.want) << row.in;
}

}  // namespace
}  // namespace quorvane::protocol
