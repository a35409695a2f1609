// The client protocol's independent vectors (testdata/client_vectors.txt,
// made once with tweetnacl and @noble/hashes by client_vectors.mjs), for the
// tests of this folder. Lines are name=value.
#pragma once

#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

namespace quorvane::crypto::testing {

inline const std::map<std::string, std::string>& client_vectors() {
  static const std::map<std::string, std::string> vectors = [] {
    const char* root = std::getenv("QV_SOURCE_DIR");
    std::string base = root ? std::string(root) + "/" : std::string();
    std::ifstream in(base + "src/crypto/testdata/client_vectors.txt");
    if (!in) {
      // Beside this header, when the test runs outside ctest.
      std::string here = __FILE__;
      in.open(here.substr(0, here.rfind('/') + 1) + "testdata/client_vectors.txt");
    }
    if (!in) throw std::runtime_error("client_vectors.txt not found; set QV_SOURCE_DIR");
    std::map<std::string, std::string> m;
    std::string line;
    while (std::getline(in, line)) {
      auto eq = line.find('=');
      if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return m;
  }();
  return vectors;
}

inline const std::string& client_vec(const std::string& name) {
  auto it = client_vectors().find(name);
  if (it == client_vectors().end()) throw std::runtime_error("no vector " + name);
  return it->second;
}

}  // namespace quorvane::crypto::testing
