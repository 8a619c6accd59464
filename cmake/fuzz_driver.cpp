// Runs a libFuzzer-style target without libFuzzer: a fixed number of inputs
// drawn from a seeded generator (random bytes, and mutations of printable
// text so that targets that look for structure get some). It keeps fuzz targets
// compiled and exercised as plain tests on compilers that lack -fsanitize=fuzzer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <random>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  long runs = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 10000;
  std::mt19937_64 rng(0x5eedULL);
  static const char kAlphabet[] =
      "0123456789 :-/.,T+Zabcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ[]{}()\n\t\"'%\\=_|*";
  std::string buf;
  for (long i = 0; i < runs; ++i) {
    size_t len = rng() % 256;
    buf.resize(len);
    bool text = (i % 3) != 0;
    for (size_t j = 0; j < len; ++j) {
      if (text) {
        buf[j] = kAlphabet[rng() % (sizeof(kAlphabet) - 1)];
      } else {
        buf[j] = static_cast<char>(rng() & 0xff);
      }
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
  }
  std::printf("fuzz driver: %ld inputs ran\n", runs);
  return 0;
}
