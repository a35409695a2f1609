#include "protocol/kernel_manifest.h"

#include <fmt/format.h>

#include <algorithm>

#include "protocol/canonical_json.h"
#include "protocol/unicode_space.h"
#include "wire/wire.h"

namespace quorvane::protocol {
namespace {

using Error = KernelArtifactError;
using Kind = Error::Kind;

std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

bool lower_hex_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool capability_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool matches(const JsonValue& v, ParamType ty) {
  switch (ty) {
    case ParamType::kInt:
      return v.is_integer();
    case ParamType::kFloat:
      return v.kind == JsonValue::Kind::kNumber;
    case ParamType::kBool:
      return v.kind == JsonValue::Kind::kBool;
    case ParamType::kString:
      return v.kind == JsonValue::Kind::kString;
  }
  return false;
}

std::string quoted(std::string_view s) {
  std::string out;
  wire::append_json_string(out, s);
  return out;
}

}  // namespace

std::string_view debug_name(ParamType t) {
  return wire_enum(ParamType{}).alts[static_cast<size_t>(t)].debug;
}

std::expected<void, Error> KernelEntrypoints::validate(std::string_view capability) const {
  for (const auto* symbol : {&forward, &backward, &infer}) {
    if (!*symbol) continue;
    const size_t len = (*symbol)->size();
    if (len == 0) {
      return fail({.kind = Kind::kEmptyEntrypointSymbol, .capability = std::string(capability)});
    }
    if (len > kMaxSymbolLen) {
      return fail({.kind = Kind::kEntrypointSymbolTooLong,
                   .capability = std::string(capability),
                   .len = len,
                   .max = kMaxSymbolLen});
    }
  }
  return {};
}

std::expected<void, Error> KernelProvenance::validate(
    const std::vector<std::string>& compiler_flags, std::string_view capability) {
  if (compiler_flags.size() > kMaxFlags) {
    return fail({.kind = Kind::kTooManyCompilerFlags,
                 .capability = std::string(capability),
                 .count = compiler_flags.size(),
                 .max = kMaxFlags});
  }
  for (const std::string& flag : compiler_flags) {
    if (flag.size() > kMaxFlagLen) {
      return fail({.kind = Kind::kCompilerFlagTooLong,
                   .capability = std::string(capability),
                   .len = flag.size(),
                   .max = kMaxFlagLen});
    }
  }
  return {};
}

std::expected<void, Error> KernelArtifact::validate() const {
  if (capability.empty()) return fail({.kind = Kind::kEmptyField, .field = "capability"});
  if (capability.size() > kMaxCapabilityLen) {
    return fail(
        {.kind = Kind::kCapabilityTooLong, .len = capability.size(), .max = kMaxCapabilityLen});
  }
  const bool first_ok =
      capability_char(capability[0]) && capability[0] != '_' && capability[0] != '-';
  if (!first_ok || !std::all_of(capability.begin(), capability.end(), capability_char)) {
    return fail({.kind = Kind::kMalformedField, .field = "capability"});
  }
  if (artifact_hash.empty()) return fail({.kind = Kind::kEmptyField, .field = "artifact_hash"});
  if (artifact_hash.size() != 64 ||
      !std::all_of(artifact_hash.begin(), artifact_hash.end(), lower_hex_char)) {
    return fail({.kind = Kind::kMalformedField, .field = "artifact_hash"});
  }
  if (abi_version != kNodeAbi) {
    return fail({.kind = Kind::kUnsupportedAbi,
                 .capability = capability,
                 .abi = abi_version,
                 .expected_abi = kNodeAbi});
  }
  if (!entrypoints.forward && !entrypoints.backward && !entrypoints.infer) {
    return fail({.kind = Kind::kNoEntrypoint, .capability = capability});
  }
  if (auto ok = entrypoints.validate(capability); !ok) return ok;
  if (auto ok = KernelProvenance::validate(provenance.compiler_flags, capability); !ok) return ok;
  for (size_t i = 0; i < params_schema.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (params_schema[j].name == params_schema[i].name) {
        return fail({.kind = Kind::kDuplicateParam,
                     .capability = capability,
                     .param = params_schema[i].name});
      }
    }
  }
  return {};
}

std::expected<void, Error> KernelArtifact::check_required(
    const std::vector<std::string>& keys) const {
  for (const ParamField& f : params_schema) {
    if (f.required && std::find(keys.begin(), keys.end(), f.name) == keys.end()) {
      return fail({.kind = Kind::kMissingRequiredParam, .capability = capability, .param = f.name});
    }
  }
  return {};
}

std::expected<void, Error> KernelArtifact::validate_params(std::string_view params) const {
  std::vector<std::string> keys;
  if (!params.empty()) {
    auto doc = parse_json_value(params);
    if (!doc || doc->kind != JsonValue::Kind::kObject) {
      return fail({.kind = Kind::kParamsNotObject, .capability = capability});
    }
    for (const JsonMember& m : doc->members) {
      auto entry = std::find_if(params_schema.begin(), params_schema.end(),
                                [&](const ParamField& f) { return f.name == m.key; });
      if (entry == params_schema.end()) {
        return fail({.kind = Kind::kUnknownParam, .capability = capability, .param = m.key});
      }
      if (!matches(m.value, entry->ty)) {
        return fail({.kind = Kind::kParamTypeMismatch,
                     .capability = capability,
                     .param = m.key,
                     .expected = entry->ty});
      }
      keys.push_back(m.key);
    }
  }
  return check_required(keys);
}

std::vector<uint8_t> KernelArtifact::identity_preimage() const {
  // Only a string or list over 4 GiB fails to encode, which no manifest
  // read from a file of a sane size can hold.
  return wire::encode(*this).value_or(std::vector<uint8_t>{});
}

std::expected<KernelArtifact, wire::Error> read_kernel_manifest(std::string_view json) {
  return wire::from_json<KernelArtifact>(json);
}

std::string KernelArtifactError::message() const {
  switch (kind) {
    case Kind::kEmptyField:
      return fmt::format("kernel manifest has an empty {}", field);
    case Kind::kMalformedField:
      if (field == "capability") {
        return "kernel manifest `capability` is malformed (expected lowercase letters, digits, "
               "`_` and `-`, starting with a letter or digit)";
      }
      return fmt::format(
          "kernel manifest `{}` is malformed (expected a 64-char lowercase-hex sha256)", field);
    case Kind::kUnsupportedAbi:
      return fmt::format("kernel manifest `{}` declares unsupported ABI {} (node ABI {})",
                         capability, abi, expected_abi);
    case Kind::kNoEntrypoint:
      return fmt::format(
          "kernel manifest `{}` declares no entrypoint (needs forward/backward/infer)", capability);
    case Kind::kEmptyEntrypointSymbol:
      return fmt::format("kernel manifest `{}` declares an entrypoint with an empty symbol name",
                         capability);
    case Kind::kCapabilityTooLong:
      return fmt::format("kernel manifest declares a capability name of {} bytes (max {})", len,
                         max);
    case Kind::kEntrypointSymbolTooLong:
      return fmt::format("kernel manifest `{}` declares an entrypoint symbol of {} bytes (max {})",
                         capability, len, max);
    case Kind::kTooManyCompilerFlags:
      return fmt::format("kernel manifest `{}` declares {} compiler flags (max {})", capability,
                         count, max);
    case Kind::kCompilerFlagTooLong:
      return fmt::format("kernel manifest `{}` declares a compiler flag of {} bytes (max {})",
                         capability, len, max);
    case Kind::kDuplicateParam:
      return fmt::format("kernel manifest `{}` declares the param `{}` more than once", capability,
                         param);
    case Kind::kParamsNotObject:
      return fmt::format("override params for `{}` are not a JSON object", capability);
    case Kind::kUnknownParam:
      return fmt::format(
          "override params for `{}` set unknown param `{}` (not in the manifest schema)",
          capability, param);
    case Kind::kParamTypeMismatch:
      return fmt::format("override params for `{}` set `{}` to the wrong type (expected {})",
                         capability, param, debug_name(expected));
    case Kind::kMissingRequiredParam:
      return fmt::format("override params for `{}` are missing required param `{}`", capability,
                         param);
  }
  return {};
}

std::string KernelArtifactError::debug() const {
  switch (kind) {
    case Kind::kEmptyField:
      return fmt::format("EmptyField {{ field: {} }}", quoted(field));
    case Kind::kMalformedField:
      return fmt::format("MalformedField {{ field: {} }}", quoted(field));
    case Kind::kUnsupportedAbi:
      return fmt::format("UnsupportedAbi {{ capability: {}, abi: {}, expected: {} }}",
                         quoted(capability), abi, expected_abi);
    case Kind::kNoEntrypoint:
      return fmt::format("NoEntrypoint {{ capability: {} }}", quoted(capability));
    case Kind::kEmptyEntrypointSymbol:
      return fmt::format("EmptyEntrypointSymbol {{ capability: {} }}", quoted(capability));
    case Kind::kCapabilityTooLong:
      return fmt::format("CapabilityTooLong {{ len: {}, max: {} }}", len, max);
    case Kind::kEntrypointSymbolTooLong:
      return fmt::format("EntrypointSymbolTooLong {{ capability: {}, len: {}, max: {} }}",
                         quoted(capability), len, max);
    case Kind::kTooManyCompilerFlags:
      return fmt::format("TooManyCompilerFlags {{ capability: {}, count: {}, max: {} }}",
                         quoted(capability), count, max);
    case Kind::kCompilerFlagTooLong:
      return fmt::format("CompilerFlagTooLong {{ capability: {}, len: {}, max: {} }}",
                         quoted(capability), len, max);
    case Kind::kDuplicateParam:
      return fmt::format("DuplicateParam {{ capability: {}, param: {} }}", quoted(capability),
                         quoted(param));
    case Kind::kParamsNotObject:
      return fmt::format("ParamsNotObject {{ capability: {} }}", quoted(capability));
    case Kind::kUnknownParam:
      return fmt::format("UnknownParam {{ capability: {}, param: {} }}", quoted(capability),
                         quoted(param));
    case Kind::kParamTypeMismatch:
      return fmt::format("ParamTypeMismatch {{ capability: {}, param: {}, expected: {} }}",
                         quoted(capability), quoted(param), debug_name(expected));
    case Kind::kMissingRequiredParam:
      return fmt::format("MissingRequiredParam {{ capability: {}, param: {} }}", quoted(capability),
                         quoted(param));
  }
  return {};
}

std::optional<std::string> normalize_sha256_hex(std::string_view text) {
  std::string_view s = trim_unicode_space(text);
  if (s.starts_with("0x") || s.starts_with("0X")) s.remove_prefix(2);
  if (s.empty()) return std::nullopt;
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (out.size() != 64 || !std::all_of(out.begin(), out.end(), lower_hex_char)) return std::nullopt;
  return out;
}

}  // namespace quorvane::protocol
