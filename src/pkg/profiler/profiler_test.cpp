#include "pkg/profiler/profiler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "pkg/log/capture.h"

namespace mv::profiler {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

class ProfilerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto port = internal::Serve("127.0.0.1", "0");
    ASSERT_TRUE(port.has_value()) << port.error().String();
    port_ = *port;
  }
  void TearDown() override {
    internal::StopForTest();
    SetHeapSampler(nullptr);
  }
  httplib::Result Get(const std::string& path) {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(30s);
    return cli.Get(path);
  }
  int port_ = 0;
};

// The legacy CPU profile starts with five machine words: 0, 3 (header words), 0 (version), the
// sampling period in microseconds and 0.
void ExpectCPUProfileHeader(const std::string& bytes) {
  ASSERT_GE(bytes.size(), 5 * sizeof(uintptr_t));
  uintptr_t words[5];
  std::memcpy(words, bytes.data(), sizeof(words));
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_EQ(words[2], 0u);
  EXPECT_GT(words[3], 0u);
}

TEST_F(ProfilerTest, IndexCmdlineAndRequestLog) {
  auto captured = std::make_shared<log::CapturedLines>();
  log::SetWriterForTest(captured);
  log::SetLevelWithName("debug");
  auto index = Get("/debug/pprof/");
  ASSERT_TRUE(index);
  for (const char* page : {"cmdline", "profile", "heap", "symbol"}) {
    EXPECT_THAT(index->body, HasSubstr(std::string("href=\"") + page)) << page;
  }
  auto cmdline = Get("/debug/pprof/cmdline");
  ASSERT_TRUE(cmdline);
  EXPECT_THAT(cmdline->body, HasSubstr("profiler_test"));
  EXPECT_THAT(captured->Text(), HasSubstr("127.0.0.1 GET /debug/pprof/cmdline"));
  log::SetWriterForTest(nullptr);
}

TEST_F(ProfilerTest, CPUProfileIsAPprofProfile) {
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    volatile uint64_t x = 0;
    while (!stop) x = x * 31 + 7;
  });
  auto res = Get("/debug/pprof/profile?seconds=1");
  stop = true;
  busy.join();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");
  ExpectCPUProfileHeader(res->body);
}

TEST_F(ProfilerTest, RefusedRequests) {
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {"/debug/pprof/profile?seconds=abc", 400, "invalid seconds"},
           {"/debug/pprof/profile?seconds=0", 400, "invalid seconds"},
           {"/debug/pprof/profile?seconds=99999999999999999999", 400, "invalid seconds"},
           // Longer than the write time-out: the answer could never be written.
           {"/debug/pprof/profile?seconds=9000000000", 400,
            "profile duration exceeds server's WriteTimeout"},
           {"/debug/pprof/profile?seconds=61", 400,
            "profile duration exceeds server's WriteTimeout"},
           {"/debug/pprof/heap", 501, "heap profiles need tcmalloc"},
           {"/debug/pprof/trace", 501, "execution traces are not available"},
       }) {
    auto res = Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    EXPECT_THAT(res->body, HasSubstr(c.body)) << c.path;
  }
}

TEST_F(ProfilerTest, OneCPUProfileAtATime) {
  std::thread first([] { EXPECT_TRUE(internal::CPUProfile(1500ms).has_value()); });
  while (!internal::CPUProfileRunning()) std::this_thread::sleep_for(1ms);
  auto res = Get("/debug/pprof/profile?seconds=1");
  first.join();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_THAT(res->body, HasSubstr("cpu profiling already in use"));
}

// A client that stops waiting frees the profiler instead of holding it for the whole duration.
TEST_F(ProfilerTest, ProfileEndsWhenItsClientGoes) {
  {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(1s);
    auto res = cli.Get("/debug/pprof/profile?seconds=60");
    EXPECT_FALSE(res);  // gave up waiting
  }                     // the connection closes here
  // Ends within a check interval or so once the server sees the closed connection; the bound
  // is far below the 60 s asked for.
  // On a loaded machine the server may start the abandoned profile only after the client gave
  // up, so a profile of ours can still find it running once: wait for it to end again.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  auto gone = internal::CPUProfile(60s, [] { return true; });
  while (!gone && gone.error().String().find("already in use") != std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    gone = internal::CPUProfile(60s, [] { return true; });
  }
  EXPECT_FALSE(internal::CPUProfileRunning());
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().String(), HasSubstr("the client went away"));
}

// Request bodies are bounded: a huge POST to the symbol page is refused, not read whole.
TEST_F(ProfilerTest, SymbolBodiesAreBounded) {
  httplib::Client cli("127.0.0.1", port_);
  auto big = cli.Post("/debug/pprof/symbol", std::string(8 << 20, '1'), "text/plain");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  auto small = cli.Post("/debug/pprof/symbol", "0x1", "text/plain");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200);
}

TEST_F(ProfilerTest, HeapPageServesTheInstalledSampler) {
  SetHeapSampler([] { return std::string("heap profile: 1: 2 [3: 4] @ heap_v2/524288\n"); });
  auto res = Get("/debug/pprof/heap");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_THAT(res->body, StartsWith("heap profile:"));
}

TEST(Symbols, ResolvesExportedAddressesAndSkipsTheRest) {
  const auto pc = reinterpret_cast<uintptr_t>(&getpid);
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%#lx", static_cast<unsigned long>(pc));
  const std::string out = internal::Symbols(std::string(buf) + "+0x1+nonsense+");
  EXPECT_THAT(out, StartsWith("num_symbols: 1\n"));
  EXPECT_THAT(out, HasSubstr(std::string(buf) + " "));
  EXPECT_THAT(out, HasSubstr("getpid\n"));
  EXPECT_THAT(out, Not(HasSubstr("0x1 ")));
  EXPECT_EQ(internal::Symbols(""), "num_symbols: 1\n");
}

TEST(Serve, BadAndTakenPorts) {
  auto bad = internal::Serve("127.0.0.1", "60x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().String(), HasSubstr("invalid port"));

  // Another process's listener on the port: the bind must fail, not share the port.
  httplib::Server other;
  const int port = other.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  auto taken = internal::Serve("127.0.0.1", std::to_string(port));
  ASSERT_FALSE(taken.has_value());
  EXPECT_THAT(taken.error().String(), HasSubstr("bind"));
}

}  // namespace
}  // namespace mv::profiler
