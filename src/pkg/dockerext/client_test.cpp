/*
 * Drives the engine client over unix sockets against a scripted stub engine that records its
 * requests, a path where nothing listens, and a socket that takes connections but stays silent.
 * The stub tests first set up containers, statistics or failures, then make a client for the
 * stub's socket and check both the returned value or error and, in several cases, what went over
 * the wire. Calls that must block, such as an open log stream, run in `std::async` while the test
 * thread writes, stops or cancels. The last tests need no engine and cover the time format, the id
 * check and the environment variable.
 */
#include "pkg/dockerext/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "base/eventually.h"
#include "engine_stub/engine_stub.h"

namespace mv::dockerext {
namespace {

using mv::testing::EngineStub;
using mv::testing::StubContainer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// Both ids have the full 64 hexadecimal digits. Tests that leave `kDbID` out of the stub's
// containers use it as the id the engine does not know.
const std::string kWebID = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kDbID = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// Checks with `EXPECT_TRUE` because the fatal `ASSERT` macros only work in functions returning
// void.
std::shared_ptr<EngineClient> MakeClient(
    const std::string& socket, std::chrono::nanoseconds timeout = kDefaultRequestTimeout) {
  EngineClient::Options opts;
  opts.socket_path = socket;
  opts.request_timeout = timeout;
  auto c = EngineClient::New(opts);
  EXPECT_TRUE(c.has_value());
  return *c;
}

TEST(EngineClientTest, NegotiatesTheLowerVersionOnceAtTheFirstRequest) {
  struct Case {
    std::string engine;
    bool send;
    std::string want;
  } cases[] = {
      {"1.41", true, "1.41"},                         // older engine: its version
      {"1.99", true, std::string(kMaxAPIVersion)},    // newer engine: ours
      {"", false, std::string(kMinAPIVersion)},       // no header
      {"garbage", true, std::string(kMinAPIVersion)}  // unreadable header
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine);
    EngineStub stub({.api_version = c.engine, .send_api_version = c.send});
    auto client = MakeClient(stub.socket_path());
    // Making the client sends nothing, so no version is known until the first list below.
    EXPECT_EQ(client->APIVersion(), "");
    auto ctx = base::Background();
    ASSERT_TRUE(client->ContainerList(ctx).has_value());
    ASSERT_TRUE(client->ContainerList(ctx).has_value());
    EXPECT_EQ(client->APIVersion(), c.want);
    // Two lists but a single ping: the version found by the first request is kept for the second.
    EXPECT_EQ(stub.RequestsTo("/_ping").size(), 1u);
    auto lists = stub.RequestsTo("/containers/json");
    ASSERT_EQ(lists.size(), 2u);
    // The second list is checked because it runs on the remembered version: an engine at 1.99 must
    // still be asked for "/v1.43/containers/json".
    EXPECT_EQ(lists[1].target, "/v" + c.want + "/containers/json");
  }
}

TEST(EngineClientTest, MissingEngineFailsRequestsNotTheClientAndIsRetried) {
  std::string dir = std::filesystem::temp_directory_path() / "dockerext-missing-XXXXXX";
  // `mkdtemp` replaces the X's in place, so from here `dir` names the directory really created. No
  // socket file is put in it, which makes every connect fail.
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  std::string socket = dir + "/engine.sock";
  Engine engine(socket);
  EXPECT_EQ(engine.SocketPath(), socket);
  auto client = engine.Client();
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ((*client)->socket_path(), socket);
  auto again = engine.Client();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(client->get(), again->get()) << "the engine's client is made once";

  auto list = (*client)->ContainerList(base::Background());
  ASSERT_FALSE(list.has_value());
  EXPECT_THAT(list.error().message(), HasSubstr("unix://" + socket));
  // The error names "/_ping" although a list was asked for, because negotiation comes first and is
  // the step that fails.
  EXPECT_THAT(list.error().message(), HasSubstr("/_ping"));
  EXPECT_EQ((*client)->APIVersion(), "");

  // The engine comes up at that socket: the same client negotiates and lists.
  std::filesystem::remove_all(dir);
  // The stub listens on a socket of its own, so the engine has to be pointed there before `Client`
  // can hand out a client that reaches it.
  EngineStub stub;
  engine.SetSocketPath(stub.socket_path());
  auto fresh = engine.Client();
  ASSERT_TRUE(fresh.has_value());
  // Comparing addresses is meaningful here because `client` still owns the first object, so its
  // memory cannot have been reused for the new one.
  EXPECT_NE(fresh->get(), client->get());
  EXPECT_EQ((*client)->socket_path(), socket) << "a client handed out keeps its socket";
  EXPECT_TRUE((*fresh)->ContainerList(base::Background()).has_value());
  // Another engine, the process's among them, is not pointed anywhere by this one.
  EXPECT_EQ(ProcessEngine().SocketPath(), kDefaultSocketPath);
  // Works on a machine without a container engine, since only the client is made and no request is
  // sent.
  auto process = Client();
  ASSERT_TRUE(process.has_value());
  EXPECT_EQ((*process)->socket_path(), kDefaultSocketPath);
}

TEST(EngineClientTest, ListsRunningContainersWithNamesImagesAndLabels) {
  EngineStub stub;
  // The second container has exited and must be missing from the list. The first sets no state and
  // is expected back as "running".
  stub.SetContainers({
      {.id = kWebID,
       .names = {"/web-1", "/web-alias"},
       .image = "nginx:1.25",
       .labels = {{"com.amazonaws.ecs.container-name", "web"}}},
      {.id = kDbID, .names = {"/db"}, .image = "postgres", .state = "exited"},
  });
  auto list = MakeClient(stub.socket_path())->ContainerList(base::Background());
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  const Container& c = list->front();
  EXPECT_EQ(c.id, kWebID);
  EXPECT_THAT(c.names, ElementsAre("/web-1", "/web-alias"));
  EXPECT_EQ(c.image, "nginx:1.25");
  EXPECT_EQ(c.state, "running");
  EXPECT_THAT(c.labels, ElementsAre(Pair("com.amazonaws.ecs.container-name", "web")));
}

TEST(EngineClientTest, InspectStatsAndEngineErrors) {
  EngineStub stub;
  stub.SetContainers({{.id = kWebID, .names = {"/web"}, .tty = true, .log_path = "/x.log"}});
  stub.SetStats(kWebID, R"({"cpu_stats":{"online_cpus":2}})");
  auto client = MakeClient(stub.socket_path());
  auto ctx = base::Background();

  auto info = client->ContainerInspect(ctx, kWebID);
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_TRUE(info->tty);
  EXPECT_TRUE(info->state.running);
  EXPECT_EQ(info->state.status, "running");
  EXPECT_EQ(info->name, "/web");
  EXPECT_EQ(info->log_path, "/x.log");

  auto stats = client->ContainerStatsOnce(ctx, kWebID);
  ASSERT_TRUE(stats.has_value()) << stats.error().message();
  // Compared as exact text: the sample is handed over as the engine wrote it, not parsed and
  // written again.
  EXPECT_EQ(*stats, R"({"cpu_stats":{"online_cpus":2}})");
  auto sent = stub.RequestsTo("/stats");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query, "stream=false");

  // The stub was never given `kDbID`, so it answers 404. Status code, engine message and error
  // kind are checked separately because callers may rely on the kind alone.
  auto missing = client->ContainerInspect(ctx, kDbID);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(base::kKindNotFound));
  EXPECT_THAT(missing.error().message(), HasSubstr("404"));
  EXPECT_THAT(missing.error().message(), HasSubstr("No such container: " + kDbID));

  stub.SetFailure("/containers/json", 500, R"({"message":"engine is sad"})");
  auto list = client->ContainerList(ctx);
  ASSERT_FALSE(list.has_value());
  EXPECT_THAT(list.error().message(), HasSubstr("unix://" + stub.socket_path()));
  EXPECT_THAT(list.error().message(), HasSubstr("500"));
  EXPECT_THAT(list.error().message(), HasSubstr("engine is sad"));
  EXPECT_FALSE(list.error().Is(base::kKindNotFound));

  stub.ClearFailures();
  // A 200 answer whose body is valid JSON but an object instead of an array. It gets past the
  // status check and has to fail while the list is being read.
  stub.SetFailure("/containers/json", 200, "{\"not\":\"a list\"}");
  list = client->ContainerList(ctx);
  ASSERT_FALSE(list.has_value());
  EXPECT_THAT(list.error().message(), HasSubstr("unreadable list"));
}

TEST(EngineClientTest, LogsAskWhatTheTailerNeedsAndStreamUntilTheContainerStops) {
  EngineStub stub;
  stub.SetContainers({{.id = kWebID, .names = {"/web"}}});
  // The request bound covers ordinary requests, not the log stream, which stays open past it.
  auto client = MakeClient(stub.socket_path(), std::chrono::milliseconds(500));
  LogsOptions opts;
  opts.since = "2026-12-15T13:00:00.000000001Z";
  std::mutex mu;
  std::string got;
  // Pings first so that the version is already negotiated when the log stream is opened on the
  // other thread.
  ASSERT_TRUE(client->Ping(base::Background()).has_value());
  auto done = std::async(std::launch::async, [&] {
    return client->ContainerLogs(base::Background(), kWebID, opts, [&](std::string_view b) {
      // The callback runs while the test thread is busy elsewhere, hence the lock. The later read
      // of `got` needs none, because `done.get()` returns only after the streaming call has ended.
      std::lock_guard lock(mu);
      got.append(b);
      return base::Ok();
    });
  });
  // Without this wait the frames could be written before any stream is open to receive them.
  ASSERT_TRUE(stub.WaitForLogStreams(kWebID, 1));
  // 700 ms outlasts the client's 500 ms request bound, so a stream wrongly held to that bound
  // would be cut before the frames arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  // One frame for stdout (1) and one for stderr (2). The test expects both back with their
  // headers, since the client passes the body on unchanged.
  std::string frames = EngineStub::Frame(1, "a\n") + EngineStub::Frame(2, "b\n");
  EXPECT_EQ(stub.WriteLogs(kWebID, frames), 1);
  // Ends the followed stream. While the container runs the call stays open, and `done.get()` would
  // wait for it.
  stub.StopContainer(kWebID);
  auto st = done.get();
  EXPECT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(got, frames);

  auto logs = stub.RequestsTo("/logs");
  ASSERT_EQ(logs.size(), 1u);
  // 1.41 is below the client's own maximum of 1.43, so this prefix can only come from negotiating
  // with the stub.
  EXPECT_EQ(logs[0].path, "/v1.41/containers/" + kWebID + "/logs");
  // The colons of the time are sent as "%3A", and the unset `tail` and `timestamps` do not appear
  // at all.
  EXPECT_EQ(logs[0].query, "stdout=1&stderr=1&since=2026-12-15T13%3A00%3A00.000000001Z&follow=1");
}

TEST(EngineClientTest, LogStreamEndsWithTheCallbacksErrorOrAnEngineError) {
  EngineStub stub;
  stub.SetContainers({{.id = kWebID, .names = {"/web"}}});
  auto client = MakeClient(stub.socket_path());
  auto done = std::async(std::launch::async, [&] {
    return client->ContainerLogs(base::Background(), kWebID, {}, [](std::string_view) {
      return base::Status(base::Fail("ingester gone"));
    });
  });
  ASSERT_TRUE(stub.WaitForLogStreams(kWebID, 1));
  stub.WriteLogs(kWebID, EngineStub::Frame(1, "x\n"));
  auto st = done.get();
  ASSERT_FALSE(st.has_value());
  // Tests for equality, not a substring: the callback's error must come back without a prefix or
  // other wrapping.
  EXPECT_EQ(st.error().message(), "ingester gone");

  bool called = false;
  // Here the engine refuses the request itself, so its 404 body must become the error and not
  // reach the callback.
  st = client->ContainerLogs(base::Background(), kDbID, {}, [&](std::string_view) {
    called = true;
    return base::Ok();
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(base::kKindNotFound));
  EXPECT_FALSE(called) << "an error body is not log output";
}

// A socket that accepts connections and never answers: a hung engine.
class HungEngine {
 public:
  // Nothing ever calls `accept`: the kernel completes connects by queueing them in the listen
  // backlog of 16. A client therefore connects and sends its request, then waits for an answer
  // that does not come.
  HungEngine() {
    dir_ = std::filesystem::temp_directory_path() / "dockerext-hung-XXXXXX";
    EXPECT_NE(::mkdtemp(dir_.data()), nullptr);
    path_ = dir_ + "/engine.sock";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // `sun_path` is a short fixed array, so the copy is bounded and always terminated.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
  }
  ~HungEngine() {
    ::close(fd_);
    // Closing a unix socket leaves its file behind, so the directory is removed with everything in
    // it.
    std::filesystem::remove_all(dir_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
  int fd_ = -1;
};

TEST(EngineClientTest, RequestsEndWithTheirContextOrTheirBound) {
  HungEngine hung;
  {
    // The context has no deadline, so only the 50 ms bound can end this request. It already
    // applies to the ping, the first thing a new client sends.
    auto client = MakeClient(hung.path(), std::chrono::milliseconds(50));
    auto r = client->ContainerList(base::Background());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(base::kKindDeadline)) << r.error().message();
    EXPECT_THAT(r.error().message(), HasSubstr("unix://" + hung.path()));
  }
  {
    // A zero timeout switches the bound off, leaving cancellation as the only way out.
    auto client = MakeClient(hung.path(), std::chrono::nanoseconds(0));
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto done = std::async(std::launch::async, [&] { return client->ContainerList(ctx); });
    // Still pending after 100 ms, which shows that the later result is caused by `cancel` and not
    // by an earlier failure.
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    cancel();
    auto r = done.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(base::kKindCanceled)) << r.error().message();
  }
  {
    auto client = MakeClient(hung.path());
    auto [ctx, cancel] = base::WithCancel(base::Background());
    // Cancelled before the request starts: the call must return the context's kind instead of
    // waiting for the hung engine.
    cancel();
    auto r = client->ContainerList(ctx);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(base::kKindCanceled));
  }
}

TEST(EngineClientTest, CancellingAbortsAnOpenLogStream) {
  EngineStub stub;
  stub.SetContainers({{.id = kWebID, .names = {"/web"}}});
  auto client = MakeClient(stub.socket_path());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto done = std::async(std::launch::async, [&] {
    return client->ContainerLogs(ctx, kWebID, {}, [](std::string_view) { return base::Ok(); });
  });
  ASSERT_TRUE(stub.WaitForLogStreams(kWebID, 1));
  // Comes after the stub has reported the stream open, so a running transfer is aborted and not
  // merely a request that had yet to start.
  cancel();
  auto st = done.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(base::kKindCanceled)) << st.error().message();
  // The stub sees the peer leave.
  EXPECT_TRUE(testwait::Eventually([&] { return stub.OpenLogStreams(kWebID) == 0; }));
}

TEST(DockerextTest, FormatSince) {
  using namespace std::chrono;
  // The last case is one nanosecond before the epoch. Seconds must be rounded down, giving second
  // 59 with fraction 999999999; rounding towards zero would leave a negative fraction.
  struct Case {
    system_clock::time_point t;
    std::string want;
  } cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00.000000000Z"},
      {system_clock::time_point{seconds(1765803600) + nanoseconds(123456789)},
       "2025-12-15T13:00:00.123456789Z"},
      {system_clock::time_point{nanoseconds(-1)}, "1969-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatSince(c.t), c.want);
}

TEST(DockerextTest, ValidContainerIDs) {
  // Twelve characters is the shortest id accepted, so the 11-character one fails on length alone.
  // "../../etc/pa" has exactly 12 and must fail on its characters, as it would otherwise alter a
  // request path.
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {kWebID, true}, {"0123456789ab", true},  {"0123456789AB", true},  {"0123456789a", false},
      {"", false},    {"../../etc/pa", false}, {"0123456789ag", false}, {"0123456789ab/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidContainerID(c.id), c.ok) << c.id;
}

TEST(DockerextTest, RunningAsContainerIsThePresenceOfTheVariable) {
  ::unsetenv("MORVANTIS_AS_DOCKER");
  EXPECT_FALSE(IsAgentRunningAsContainer());
  ::setenv("MORVANTIS_AS_DOCKER", "", 1);
  // The variable is set to an empty value here, so a check for non-empty text would fail. It is
  // unset afterwards because the environment is shared by the whole test process.
  EXPECT_TRUE(IsAgentRunningAsContainer());
  ::unsetenv("MORVANTIS_AS_DOCKER");
}

}  // namespace
}  // namespace mv::dockerext
