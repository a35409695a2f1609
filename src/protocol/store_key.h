// The grammar of the strings in an assignment that name store objects and
// model directories, so that no consumer opens a path the coordinator (or
// anyone who can forge its frames) chose freely.
//
// Object keys: 1 to 1024 bytes of ASCII letters, digits and "-._=+@:,",
// split by "/" into non-empty segments none of which is "." or "..".
// Model directories: a relative path of 1 to 32 segments, each a plain name
// (letters, digits, "-", "." and "_", not "." or ".."), at most 1024 bytes;
// the node resolves it under its own models root.
//
//   is_object_key("jobs/7f3a/stage-0/step-100.qvs")   // true
//   is_object_key("../etc/passwd")                     // false
//   is_model_dir("org--name/snapshots/abc123")          // true
//   is_model_dir("/etc")                                // false
#pragma once

#include <string_view>

namespace quorvane::protocol {

bool is_object_key(std::string_view key);
bool is_model_dir(std::string_view dir);

}  // namespace quorvane::protocol
