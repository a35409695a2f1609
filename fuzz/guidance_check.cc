// A planted bug behind a chain of single-byte branches: blind random input
// reaches it about once in 2^48 tries, libFuzzer with working edge and
// comparison feedback within a few tens of thousands of runs.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  if (data[0] != 'q') return 0;
  if (data[1] != 'v') return 0;
  if (data[2] != 'F') return 0;
  if (data[3] != 'u') return 0;
  if (data[4] != 'z') return 0;
  if (data[5] != '!') return 0;
  std::fputs("planted bug reached\n", stderr);
  std::abort();
}
