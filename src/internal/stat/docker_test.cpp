/*
 * Checks container figures from two sides: the parser alone on recorded engine answers, and the
 * beater against engines served over a Unix socket. The fixture gives a test its own registries,
 * gauge tables, clock and log capture, so the effects of a beat are read back as labels, values
 * and log text. One test drives beats by hand while the stub's container list changes between
 * them. The last one starts the beater for real and stops it while a request hangs, which needs an
 * engine of its own that withholds the answer.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "engine_stub/engine_stub.h"
#include "internal/stat/beater.h"
#include "internal/stat/gauges.h"
#include "pkg/log/capture.h"
#include "pkg/log/log.h"
#include "pkg/metrics/registry.h"

namespace mv::stat {
namespace {

// A file that cannot be opened gives an empty string rather than an error, so callers that depend
// on the content assert that it is not empty.
std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(MV_TEST_DATA_DIR) + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Changes the first occurrence and returns the text as it was when there is none. An edited
// fixture can therefore turn a variant back into the plain body without notice.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Both the presence and the absence loops walk this list, so a figure left out of it goes
// unchecked there.
const std::vector<std::string> kContainerNames = {
    "cpu_system_perc.value", "cpu_user_perc.value",    "cpu_host_perc.value",
    "memory_total.value",    "memory_used.value",      "memory_used_perc.value",
    "disk_read_bytes.value", "disk_write_bytes.value", "net_received_bytes.value",
    "net_sent_bytes.value"};

TEST(ContainerStatsTest, FiguresOfRecordedAnswers) {
  const std::string linux_body = Fixture("linux_stats.json");
  const std::string windows_body = Fixture("windows_stats.json");
  ASSERT_FALSE(linux_body.empty());
  ASSERT_FALSE(windows_body.empty());
  EXPECT_EQ(ContainerOSType(linux_body), "linux");
  EXPECT_EQ(ContainerOSType(windows_body), "windows");

  // "online_cpus" 0: the number of per-CPU entries (four) counts instead.
  std::string no_online = linux_body;
  // Replace changes one hit per call. After the first pass that entry reads 0 and no longer
  // matches, so the second pass reaches the next one.
  for (int i = 0; i < 2; ++i)
    no_online = Replace(no_online, "\"online_cpus\":4", "\"online_cpus\":0");
  std::string idle =
      Replace(Replace(linux_body, "\"usage_in_kernelmode\":100000000", "\"usage_in_kernelmode\":0"),
              "\"usage_in_usermode\":300000000", "\"usage_in_usermode\":0");
  // With the cache entry, used memory is 104857600 - 4857600 = 100000000. Without it nothing is
  // subtracted, and 104857600 of 1048576000 is exactly 10 percent.
  std::string no_cache = Replace(linux_body, "\"cache\":4857600,", "");

  // The numbers in `want` fill the figures by position: system, user and host CPU percent, memory
  // total, used and used percent, disk read and written, network received and sent. Reordering the
  // fields of ContainerFigures would shift them silently.
  struct Case {
    std::string name, body, os;
    ContainerFigures want;
  } cases[] = {
      {"linux",
       linux_body,
       "linux",
       {25, 75, 20, 1048576000, 100000000, 100000000.0 / 1048576000 * 100, 5096, 8192, 1010, 2020}},
      {"linux, online_cpus 0",
       no_online,
       "linux",
       {25, 75, 20, 1048576000, 100000000, 100000000.0 / 1048576000 * 100, 5096, 8192, 1010, 2020}},
      {"no kernel or user time",
       idle,
       "linux",
       {0, 0, 20, 1048576000, 100000000, 100000000.0 / 1048576000 * 100, 5096, 8192, 1010, 2020}},
      {"no cache entry",
       no_cache,
       "linux",
       {25, 75, 20, 1048576000, 104857600, 10, 5096, 8192, 1010, 2020}},
      // Windows: no memory limit, disks from the storage statistics, CPU over 100 ns units.
      {"windows",
       windows_body,
       "windows",
       {5.0 / 15 * 100, 10.0 / 15 * 100, 25, 0, 52428800, 0, 7000, 3000, 300, 400}},
      {"another OS", linux_body, "freebsd", {25, 75, 20, 1048576000, 0, 0, 5096, 8192, 1010, 2020}},
  };
  // A missing result has to end the test, as reading an empty optional is undefined. The figures
  // use EXPECT instead, so one run shows each wrong figure of a case, and the case name tells
  // which row it came from.
  for (const auto& c : cases) {
    auto got = ParseContainerStats(c.body, c.os);
    ASSERT_TRUE(got.has_value()) << c.name;
    const ContainerFigures& g = *got;
    const ContainerFigures& w = c.want;
    EXPECT_DOUBLE_EQ(g.cpu_system_perc, w.cpu_system_perc) << c.name;
    EXPECT_DOUBLE_EQ(g.cpu_user_perc, w.cpu_user_perc) << c.name;
    EXPECT_DOUBLE_EQ(g.cpu_host_perc, w.cpu_host_perc) << c.name;
    EXPECT_DOUBLE_EQ(g.memory_total, w.memory_total) << c.name;
    EXPECT_DOUBLE_EQ(g.memory_used, w.memory_used) << c.name;
    EXPECT_DOUBLE_EQ(g.memory_used_perc, w.memory_used_perc) << c.name;
    EXPECT_DOUBLE_EQ(g.disk_read_bytes, w.disk_read_bytes) << c.name;
    EXPECT_DOUBLE_EQ(g.disk_write_bytes, w.disk_write_bytes) << c.name;
    EXPECT_DOUBLE_EQ(g.net_received_bytes, w.net_received_bytes) << c.name;
    EXPECT_DOUBLE_EQ(g.net_sent_bytes, w.net_sent_bytes) << c.name;
  }
  // Malformed JSON must give no result at all; a set of zeros would be published as if it had been
  // measured.
  EXPECT_FALSE(ParseContainerStats("{not json", "linux").has_value());
}

// Holds what a container beat writes to. The two workflow registries exist before the test body
// runs, since a gauge cannot be registered in a registry that is not there.
class ContainerBeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = log::SetWriterForTest(lines_);
    for (const char* r : {"wf-c1", "wf-c2"}) ASSERT_TRUE(registries_.AddRegistry(r).has_value());
  }
  // Puts the earlier log writer back, so that later tests do not write into this fixture's
  // capture. It runs before the members are destroyed, so both workflow registries are already
  // removed when the gauge tables unregister what they hold.
  void TearDown() override {
    log::SetWriterForTest(previous_);
    for (const char* r : {"wf-c1", "wf-c2"}) registries_.RemoveRegistry(r);
  }
  BeaterOptions Options(const std::string& socket) {
    BeaterOptions o;
    o.clock = &clock_;
    o.gauges = &gauges_;
    // The path is captured by value because the beater calls this factory later, when the argument
    // of Options may be gone.
    o.engine_client = [socket] {
      dockerext::EngineClient::Options eo;
      eo.socket_path = socket;
      return dockerext::EngineClient::New(eo);
    };
    return o;
  }
  // Includes "expvar", which the tests neither add nor activate: a container gauge is expected
  // there as well as in the workflow registries.
  bool InAll(const std::string& label) {
    for (const char* r : {"expvar", "wf-c1", "wf-c2"}) {
      if (!registries_.HasLabel(r, label)) return false;
    }
    return true;
  }
  // Not the negation of InAll. A label left behind in a single registry makes both return false,
  // which is how a partial cleanup shows up.
  bool InNone(const std::string& label) {
    for (const char* r : {"expvar", "wf-c1", "wf-c2"}) {
      if (registries_.HasLabel(r, label)) return false;
    }
    return true;
  }

  // Must stay declared before gauges_, which keeps a reference to it and unregisters its gauges
  // through it when destroyed.
  metrics::Registries registries_;
  Gauges gauges_{registries_};  // the beaters' own tables
  base::FakeClock clock_;
  std::shared_ptr<log::CapturedLines> lines_ = std::make_shared<log::CapturedLines>();
  std::shared_ptr<log::Writer> previous_;
};

TEST_F(ContainerBeatTest, MeasuresRunningContainersAndForgetsVanishedOnes) {
  // Ids are 64 characters long: 12 letters, then 52 digits. The label keeps the first 12, so it
  // ends exactly where the letters do, and a wrong cut would show a digit.
  const std::string lin = std::string(12, 'a') + std::string(52, '1');
  const std::string win = std::string(12, 'b') + std::string(52, '2');
  const std::string gone = std::string(12, 'c') + std::string(52, '3');
  testing::EngineStub engine;
  testing::StubContainer c1{.id = lin, .names = {"/web"}, .image = "nginx:1.25"};
  testing::StubContainer c2{.id = win, .names = {"/win"}, .image = "mcr/servercore"};
  testing::StubContainer c3{.id = gone, .names = {"/gone"}, .image = "busybox"};
  // The container without statistics is listed first, so that the figures of the other two prove
  // the loop went on after a failure.
  engine.SetContainers({c3, c1, c2});
  engine.SetStats(lin, Fixture("linux_stats.json"));
  engine.SetStats(win, Fixture("windows_stats.json"));  // none for c3: its request fails

  auto beater = NewBeater("tag", Options(engine.socket_path()));
  // Two activations on one beater: a single beat has to publish the same gauges for both
  // workflows.
  beater->Activate(StatBeatType::kContainer, "wf-c1");
  beater->Activate(StatBeatType::kContainer, "wf-c2");
  beater->BeatOnce();

  const std::string lin_label = "nginx:1.25-" + lin.substr(0, 12);
  const std::string win_label = "mcr/servercore-" + win.substr(0, 12);
  for (const auto& name : kContainerNames) {
    EXPECT_TRUE(InAll(lin_label + "/" + name)) << name;
    EXPECT_TRUE(InAll(win_label + "/" + name)) << name;
  }
  // The failing container is reported and skipped; the ones after it are still measured.
  EXPECT_NE(lines_->Text().find("error occurred in docker stats err:"), std::string::npos);
  EXPECT_FALSE(gauges_.DockerGaugeValue(gone, "cpu_host_perc.value").has_value());
  // Comparing an optional with a number is false when the optional is empty, so a missing gauge
  // fails here too. That matters for the next line, where 0 must have been published.
  EXPECT_EQ(gauges_.DockerGaugeValue(lin, "cpu_host_perc.value"), 20);
  EXPECT_EQ(gauges_.DockerGaugeValue(win, "memory_total.value"), 0);
  EXPECT_EQ(gauges_.DockerGaugeValue(win, "disk_read_bytes.value"), 7000);

  auto snap = registries_.Snapshot("wf-c1");
  ASSERT_TRUE(snap.has_value());
  // Without this flag the loop would pass when no gauge matched its filter.
  bool seen = false;
  for (const auto& g : snap->Groups) {
    if (g->Attributes->Name != "net_sent_bytes.value" || g->Attributes->SourceName != lin_label) {
      continue;
    }
    seen = true;
    // Compares just the end of the source, because the part before it contains the name of the
    // host running the test.
    EXPECT_TRUE(g->Attributes->Source.ends_with("|docker|" + lin_label)) << g->Attributes->Source;
    EXPECT_EQ(g->Attributes->SourceType, "system");
  }
  EXPECT_TRUE(seen);

  // A container that went away: its ten gauges leave every registry.
  engine.RemoveContainer(lin);
  beater->BeatOnce();
  for (const auto& name : kContainerNames) {
    EXPECT_TRUE(InNone(lin_label + "/" + name)) << name;
    EXPECT_TRUE(InAll(win_label + "/" + name)) << name;
  }
  // The table has to forget the container as well, not just the registries. Otherwise the gauges
  // of its return would be the old ones.
  EXPECT_FALSE(gauges_.DockerGaugeValue(lin, "cpu_host_perc.value").has_value());

  // Listed again later: new gauges.
  engine.AddContainer(c1);
  beater->BeatOnce();
  EXPECT_TRUE(InAll(lin_label + "/cpu_host_perc.value"));

  // None running: no container gauge is left.
  engine.SetContainers({});
  // An empty list must still run the cleanup; a beat that returned early on it would leave the
  // last container's gauges in place.
  beater->BeatOnce();
  EXPECT_EQ(gauges_.DockerContainerCount(), 0u);
  EXPECT_TRUE(InNone(win_label + "/cpu_host_perc.value"));
}

// An engine that answers the ping and the list but never the statistics request.
class HungEngine {
 public:
  // The process id in the path keeps test processes running side by side apart, and a leftover
  // socket file is unlinked first because bind refuses an existing path. When bind or listen
  // fails, fd_ becomes -1 and no thread starts, so ok() has to be checked before use.
  HungEngine() {
    path_ = (std::filesystem::temp_directory_path() /
             ("hung-engine-" + std::to_string(::getpid()) + ".sock"))
                .string();
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd_, 16) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    accept_ = std::thread([this] { Serve(); });
  }
  // The order matters. done_ releases connections held in the statistics branch, the shutdown
  // wakes the blocked accept, and accept_ is joined before conns_ is walked because Serve appends
  // to that vector.
  ~HungEngine() {
    done_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accept_.join();
    for (auto& t : conns_) t.join();
    ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  bool ok() const { return fd_ >= 0; }
  bool stats_asked() const { return stats_asked_; }

 private:
  // Leaves when accept fails, which the destructor brings about by shutting the socket down.
  void Serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      conns_.emplace_back([this, c] { Talk(c); });
    }
  }
  void Talk(int c) {
    std::string req;
    char buf[4096];
    for (;;) {
      // A connection can carry several requests. Each is cut off at its blank line, and what
      // follows stays in `req` as the start of the next one, so a request with a body would be
      // misread.
      size_t end = req.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = req.substr(0, end);
        req.erase(0, end + 4);
        std::string body;
        if (head.find("/_ping") != std::string::npos) {
          body = "OK";
        } else if (head.find("/containers/json") != std::string::npos) {
          body = "[{\"Id\":\"" + std::string(64, 'd') + "\",\"Image\":\"img\",\"Names\":[\"/x\"]}]";
        } else {
          // Reached by any path that is neither the ping nor the list. The flag is raised before
          // waiting, so the test knows the request is pending, and done_ is looked at every 10 ms.
          stats_asked_ = true;
          while (!done_) ::usleep(10'000);  // never answers
          break;
        }
        // Content-Length tells the client where the body ends, as the connection stays open for
        // the next request.
        std::string resp =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nAPI-Version: "
            "1.41\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
        if (::write(c, resp.data(), resp.size()) < 0) break;
        continue;
      }
      ssize_t n = ::read(c, buf, sizeof(buf));
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    ::close(c);
  }

  std::string path_;
  int fd_ = -1;
  std::thread accept_;
  std::vector<std::thread> conns_;
  std::atomic<bool> done_{false};
  std::atomic<bool> stats_asked_{false};
};

TEST_F(ContainerBeatTest, StopCancelsARequestTheEngineNeverAnswers) {
  // Declared before the beater and so destroyed after it; the socket is served for as long as the
  // beater exists.
  HungEngine engine;
  ASSERT_TRUE(engine.ok());
  BeaterOptions o = Options(engine.path());
  const std::string socket = engine.path();
  o.engine_client = [socket] {
    dockerext::EngineClient::Options eo;
    eo.socket_path = socket;
    eo.request_timeout = std::chrono::hours(1);  // only the cancellation can end the request
    return dockerext::EngineClient::New(eo);
  };
  auto beater = NewBeater("tag", o);
  beater->Activate(StatBeatType::kContainer, "wf-c1");
  (void)beater->Start();
  // Stopping before the statistics request is pending would prove nothing about cancelling it.
  ASSERT_TRUE(testwait::Eventually([&] { return engine.stats_asked(); }));
  EXPECT_TRUE(beater->Stop().has_value());  // returns although the engine never answers
  // The interrupted beat cleans nothing up and measures nothing.
  EXPECT_EQ(gauges_.DockerContainerCount(), 0u);
  EXPECT_NE(lines_->Text().find("failed to collect docker stats"), std::string::npos);
}

}  // namespace
}  // namespace mv::stat
