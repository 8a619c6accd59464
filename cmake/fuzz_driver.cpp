// Runs a libFuzzer-style target without libFuzzer, so that fuzz targets stay compiled and
// exercised as plain tests on compilers that lack -fsanitize=fuzzer.
//
//   <target> [RUNS]     RUNS inputs (10000 by default) drawn from a fixed-seed generator; the
//                       environment's MV_FUZZ_SEED picks another seed, for a search elsewhere
//   <target> FILE...    each file once, as one input (to replay a crash)
//
// Without coverage feedback, random bytes seldom get past a parser's first check. So besides
// random bytes and random printable text, the driver mutates the target's seeds (base/fuzz_seeds.h)
// the way libFuzzer's mutators do: digits changed, bytes replaced, inserted and erased, numbers
// swapped for boundary values, tokens of other seeds inserted, two inputs spliced, inputs cut
// short; mutants are kept in a small pool and mutated again. The same runs give the same inputs,
// so a failure reproduces; when a run dies the driver prints the input that killed it.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/fuzz_seeds.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#define MV_FUZZ_HAVE_SANITIZER 1
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// UndefinedBehaviorSanitizer's findings end the run through abort, so that the driver can say
// which input it was, with the stack of the finding. (Its own copy of the sanitizer runtime does
// not call the death callback set below.) Options in UBSAN_OPTIONS still win.
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1:abort_on_error=1"; }

// Named, so that in a unity build the driver's helpers stay apart from the target's own.
namespace mv_fuzz_driver {
namespace {

constexpr size_t kMaxInput = 8192;
constexpr size_t kPoolSize = 256;

constexpr std::string_view kAlphabet =
    "0123456789 :-/.,T+Zabcdefghijklmnopqrstuvwxyz "
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ[]{}()\n\t\"'%\\=_|*<>@#";

// Numbers at the edges of the usual integer, date and time ranges.
constexpr std::string_view kNumbers[] = {
    "0",
    "1",
    "-1",
    "00",
    "9",
    "99",
    "999",
    "9999",
    "0000",
    "1000",
    "0001",
    "1677",
    "1678",
    "2262",
    "2263",
    "1969",
    "1970",
    "10000",
    "60",
    "24",
    "13",
    "32",
    "255",
    "256",
    "65535",
    "65536",
    "2147483647",
    "2147483648",
    "-2147483649",
    "4294967296",
    "9223372036854775807",
    "9223372036854775808",
    "-9223372036854775809",
    "18446744073709551616",
    "99999999999999999999",
    "1e308",
    "1e309",
    "-0",
    "0.0",
    "NaN",
};

// The input being run, for the report of a run that dies.
const uint8_t* g_current = nullptr;
size_t g_current_size = 0;
long g_current_index = -1;

void WriteAll(const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(STDERR_FILENO, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Async-signal-safe: plain writes from a stack buffer.
void ReportCurrent() {
  if (g_current == nullptr) return;
  const uint8_t* const current = g_current;
  g_current = nullptr;  // once, however the run ends
  char buf[512];
  size_t n = 0;
  auto flush = [&] {
    WriteAll(buf, n);
    n = 0;
  };
  auto put = [&](std::string_view s) {
    for (char c : s) {
      if (n == sizeof(buf)) flush();
      buf[n++] = c;
    }
  };
  char num[24];
  size_t k = 0;
  unsigned long v = static_cast<unsigned long>(g_current_index < 0 ? 0 : g_current_index);
  do {
    num[k++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  put("\nfuzz driver: input ");
  while (k > 0) put(std::string_view(&num[--k], 1));
  put(" failed; as a C string:\n\"");
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < g_current_size; ++i) {
    const unsigned char c = current[i];
    if (c == '\\' || c == '"') {
      const char esc[2] = {'\\', static_cast<char>(c)};
      put(std::string_view(esc, 2));
    } else if (c >= 0x20 && c < 0x7f) {
      const char ch = static_cast<char>(c);
      put(std::string_view(&ch, 1));
    } else {
      // Written as "\xHH" followed by a string break, so that a hex digit after it stays apart.
      const char esc[8] = {'\\', 'x', kHex[c >> 4], kHex[c & 15], '"', '"'};
      put(std::string_view(esc, 6));
    }
  }
  put("\"\n");
  flush();
}

void OnFatalSignal(int sig) {
  ReportCurrent();
  signal(sig, SIG_DFL);
  raise(sig);
}

void RunOne(const std::string& input, long index) {
  g_current = reinterpret_cast<const uint8_t*>(input.data());
  g_current_size = input.size();
  g_current_index = index;
  LLVMFuzzerTestOneInput(g_current, g_current_size);
  g_current = nullptr;
}

class Mutator {
 public:
  Mutator(std::vector<std::string> seeds, uint64_t seed) : seeds_(std::move(seeds)), rng_(seed) {
    for (const std::string& s : seeds_) AddTokens(s);
  }

  bool HasSeeds() const { return !seeds_.empty(); }

  // Random bytes (a third of the time) or random printable text, up to 255 bytes.
  std::string Random() {
    std::string buf(Below(256), '\0');
    const bool text = Below(3) != 0;
    for (char& c : buf) c = text ? Pick(kAlphabet) : static_cast<char>(Below(256));
    return buf;
  }

  // A seed or an earlier mutant, changed one to five times.
  std::string Mutant() {
    std::string s = (!pool_.empty() && Below(2) == 0) ? pool_[Below(pool_.size())]
                                                      : seeds_[Below(seeds_.size())];
    const size_t rounds = 1 + Below(Below(2) == 0 ? 2 : 5);
    for (size_t i = 0; i < rounds; ++i) MutateOnce(&s);
    if (s.size() > kMaxInput) s.resize(kMaxInput);
    if (pool_.size() < kPoolSize) {
      pool_.push_back(s);
    } else {
      pool_[Below(kPoolSize)] = s;
    }
    return s;
  }

 private:
  size_t Below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng_() % n); }
  char Pick(std::string_view from) { return from[Below(from.size())]; }

  // Runs of letters and digits and single punctuation marks of a seed: inserted elsewhere, they
  // give inputs the keywords and delimiters a target looks for.
  void AddTokens(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
      size_t j = i;
      auto word = [](unsigned char c) { return std::isalnum(c) != 0 || c == '_'; };
      if (word(static_cast<unsigned char>(s[i]))) {
        while (j < s.size() && word(static_cast<unsigned char>(s[j]))) ++j;
      } else {
        ++j;
      }
      if (tokens_.size() < 4096) tokens_.emplace_back(s.substr(i, j - i));
      i = j;
    }
  }

  // The start and end of a run of digits in `s` at a random place; false when there are none.
  bool NumberAt(const std::string& s, size_t* start, size_t* end) {
    std::vector<size_t> starts;
    for (size_t i = 0; i < s.size(); ++i) {
      if (std::isdigit(static_cast<unsigned char>(s[i])) &&
          (i == 0 || !std::isdigit(static_cast<unsigned char>(s[i - 1])))) {
        starts.push_back(i);
      }
    }
    if (starts.empty()) return false;
    *start = starts[Below(starts.size())];
    *end = *start;
    while (*end < s.size() && std::isdigit(static_cast<unsigned char>(s[*end]))) ++*end;
    return true;
  }

  void MutateOnce(std::string* s) {
    const size_t at = Below(s->size() + 1);
    switch (Below(11)) {
      case 0:
      case 1: {  // a digit for another (twice as likely: numbers carry ranges)
        std::vector<size_t> digits;
        for (size_t i = 0; i < s->size(); ++i) {
          if (std::isdigit(static_cast<unsigned char>((*s)[i]))) digits.push_back(i);
        }
        if (!digits.empty())
          (*s)[digits[Below(digits.size())]] = static_cast<char>('0' + Below(10));
        return;
      }
      case 2:  // any byte
        if (!s->empty()) (*s)[Below(s->size())] = static_cast<char>(Below(256));
        return;
      case 3:  // a printable byte
        if (!s->empty()) (*s)[Below(s->size())] = Pick(kAlphabet);
        return;
      case 4:  // a few printable bytes inserted
        for (size_t n = 1 + Below(4); n > 0; --n) s->insert(s->begin() + at, Pick(kAlphabet));
        return;
      case 5:  // a range erased
        if (at < s->size()) s->erase(at, 1 + Below(std::min<size_t>(16, s->size() - at)));
        return;
      case 6: {  // a number swapped for a boundary value
        size_t b, e;
        if (NumberAt(*s, &b, &e)) s->replace(b, e - b, kNumbers[Below(std::size(kNumbers))]);
        return;
      }
      case 7:  // a token of a seed inserted
        if (!tokens_.empty()) s->insert(at, tokens_[Below(tokens_.size())]);
        return;
      case 8: {  // spliced: this input's start, another's end
        const std::string& other = seeds_[Below(seeds_.size())];
        s->resize(at);
        s->append(other, Below(other.size() + 1));
        return;
      }
      case 9:  // cut short
        s->resize(at);
        return;
      case 10: {  // a piece of itself repeated elsewhere
        if (s->empty()) return;
        const size_t from = Below(s->size());
        const std::string piece = s->substr(from, 1 + Below(32));
        s->insert(Below(s->size() + 1), piece);
        return;
      }
    }
  }

  std::vector<std::string> seeds_;
  std::vector<std::string> tokens_;
  std::vector<std::string> pool_;
  std::mt19937_64 rng_;
};

std::vector<std::string> TargetSeeds() {
  std::vector<std::string> out;
  // Read through a volatile pointer: in a unity build the target's definition may be in sight,
  // and the compiler would call the test pointless.
  size_t (*volatile seeds_of)(const std::string_view**) = &MvFuzzSeeds;
  if (seeds_of == nullptr) return out;
  const std::string_view* seeds = nullptr;
  const size_t n = seeds_of(&seeds);
  for (size_t i = 0; i < n; ++i) out.emplace_back(seeds[i]);
  return out;
}

bool IsCount(const char* s) {
  if (*s == '\0') return false;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

}  // namespace
}  // namespace mv_fuzz_driver

int main(int argc, char** argv) {
  using namespace mv_fuzz_driver;
  // Failed checks of the target abort. The sanitizers report their own findings (and own the
  // fault signals), then call back before the process ends.
  signal(SIGABRT, OnFatalSignal);
#ifdef MV_FUZZ_HAVE_SANITIZER
  __sanitizer_set_death_callback(ReportCurrent);
#else
  signal(SIGSEGV, OnFatalSignal);
  signal(SIGFPE, OnFatalSignal);
  signal(SIGBUS, OnFatalSignal);
#endif

  if (argc > 1 && !IsCount(argv[1])) {
    for (int i = 1; i < argc; ++i) {
      std::ifstream in(argv[i], std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "fuzz driver: cannot read %s\n", argv[i]);
        return 2;
      }
      std::ostringstream text;
      text << in.rdbuf();
      RunOne(text.str(), i - 1);
    }
    std::printf("fuzz driver: %d files ran\n", argc - 1);
    return 0;
  }

  const long runs = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 10000;
  const std::vector<std::string> seeds = TargetSeeds();
  uint64_t rng_seed = 0x5eedULL;
  if (const char* s = std::getenv("MV_FUZZ_SEED"); s != nullptr && *s != '\0') {
    rng_seed = std::strtoull(s, nullptr, 0);
  }
  Mutator mutator(seeds, rng_seed);
  long index = 0;
  for (const std::string& s : seeds) RunOne(s, index++);
  long mutants = 0;
  for (long i = 0; i < runs; ++i) {
    // With seeds, three inputs in four are mutants; the rest stay random.
    const bool mutate = mutator.HasSeeds() && (i % 4) != 0;
    RunOne(mutate ? mutator.Mutant() : mutator.Random(), index++);
    mutants += mutate;
  }
  std::printf("fuzz driver: %ld inputs ran (%ld mutated from %zu seeds), generator seed %#llx\n",
              index, mutants, seeds.size(), static_cast<unsigned long long>(rng_seed));
  return 0;
}
