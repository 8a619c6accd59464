/*
 * Tests the pusher from two sides. The `InfluxDBPusher` tests inspect the URLs, escaped texts and
 * request bytes it produces, using loopback listeners with a canned reply or no reply at all. The
 * `InfluxDBServerTest` tests push into a real influxd and read the points back with SELECT. Both
 * build batches from the same small helpers, and where log timestamps matter they use a frozen
 * clock, so exact times can be asserted. The influxd process is started once for its suite and
 * each test that uses it makes its own database.
 */
#include "internal/integration/influxdb/pusher.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "backend/store/metric/metric_influxd_testing.h"
#include "base/eventually.h"
#include "base/free_port.h"
#include "base/testpeer.h"
#include "internal/runtime/environment_testing.h"
#include "pkg/cleanhttp/cleanhttp.h"
#include "pkg/cleanhttp/cleanhttp_testing.h"
#include "pkg/host/host.h"

extern char** environ;

namespace mv::influxdb {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The two times differ so that an assertion shows which one a line carries: texts get the time of
// the push, numbers keep the timestamp of their observation.
constexpr int64_t kPushTime = 1600000000000000000;
constexpr int64_t kObsTime = 1500000000000000000;

// The clock returns the same instant on each call, so a step between two log lines can only come
// from the pusher itself.
PusherOptions FixedClock() {
  PusherOptions o;
  o.now = [] { return kPushTime; };
  return o;
}

// "cluster_sample" is left out on purpose: a text in a group of that log type is refused while a
// number in it still goes out.
records::Features AllFeatures() {
  records::Features f;
  for (const char* d : {"log", "metric", "mvac"}) f.Set[d] = true;
  return f;
}

// Either value may be left empty, so a test picks whether the number arrives as a float or as an
// integer; the pusher writes both as a float `value` field.
std::shared_ptr<const records::Observation> Num(std::optional<double> f, std::optional<double> i,
                                                int64_t ts = kObsTime) {
  auto o = std::make_shared<records::Observation>();
  o->FloatValue = f;
  o->IntValue = i;
  o->Timestamp = ts;
  return o;
}

// A non-empty `capture_id` becomes an observation tag, which reads back from the server as the
// "mvac" tag of the point. When it is empty the tag is not set at all.
std::shared_ptr<const records::Observation> Text(std::string s, std::string capture_id = "") {
  auto o = std::make_shared<records::Observation>();
  o->StringValue = std::move(s);
  o->Timestamp = kObsTime;
  if (!capture_id.empty()) o->Tags[std::string(records::kTagCaptureID)] = capture_id;
  return o;
}

std::shared_ptr<const records::ObservationGroup> Group(
    std::string name, std::string source_type, std::string source_name, std::string log_type,
    std::vector<std::shared_ptr<const records::Observation>> obs) {
  auto attrs = std::make_shared<records::ObservationAttributes>();
  attrs->Name = std::move(name);
  attrs->SourceType = std::move(source_type);
  attrs->SourceName = std::move(source_name);
  attrs->LogType = std::move(log_type);
  auto g = std::make_shared<records::ObservationGroup>();
  g->Attributes = attrs;
  g->Observations = std::move(obs);
  return g;
}

// Percent-encodes all but the unreserved URL characters, so a blank becomes "%20". The loop
// variable is unsigned because `isalnum` is undefined for negative values and because a
// sign-extended byte would print more than two hex digits; `buf` holds exactly "%", two digits and
// the terminator.
std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof(buf), "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// Unpadded base64url, as JWT segments need it. The buffer has four characters per started group of
// three bytes plus one for the NUL that `EVP_EncodeBlock` writes; the returned length leaves that
// NUL out. A 32-byte MAC gives 4 * 11 = 44 characters, of which one is padding, so 43 remain.
std::string Base64URL(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  // Plain base64 uses "+" and "/", which the URL-safe alphabet replaces with "-" and "_".
  for (auto& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// A token as the server's shared-secret authentication takes it: HS256 over "username" and "exp".
std::string JWT(const std::string& user, const std::string& secret) {
  // Taken from the real clock and not from `FixedClock`, because the server compares the expiry
  // with its own time. One hour ahead is far longer than a test runs.
  const int64_t exp = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count() +
                      3600;
  // The MAC covers the encoded header and claims joined by a dot, exactly as they are sent;
  // encoding them again later could change the bytes and break the signature.
  std::string signing = Base64URL(R"({"alg":"HS256","typ":"JWT"})") + "." +
                        Base64URL(nlohmann::json{{"username", user}, {"exp", exp}}.dump());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(signing.data()), signing.size(), mac, &len);
  return signing + "." + Base64URL(std::string_view(reinterpret_cast<char*>(mac), len));
}

// influxd 1.6 in a temporary directory on free loopback ports, with authentication on and one
// admin user; shared by the tests of the suite.
class InfluxServer : public metric::testing::InfluxdProcess {
 public:
  static constexpr char kUser[] = "admin";
  static constexpr char kPassword[] = "admin-pw";
  // Goes into the server's configuration in `Start` and signs the tokens made by `JWT`; both must
  // use the same value, or the server answers 401.
  static constexpr char kSecret[] = "shared-secret-of-the-tests";

  // Returns false with the reason in `why` when the process does not come up or the admin user
  // cannot be created.
  bool Start(std::string& why) {
    why = InfluxdProcess::Start(
        "/tmp/mv_influx",
        std::string("  auth-enabled = true\n  shared-secret = \"") + kSecret + "\"\n");
    if (!why.empty()) return false;
    // Sent without a token, since influxd with authentication on accepts the creation of the first
    // admin user while none exists. Later requests need credentials. The name and password in the
    // statement must match `kUser` and `kPassword`.
    return Query("CREATE USER admin WITH PASSWORD 'admin-pw' WITH ALL PRIVILEGES", "", false, why);
  }

  // Carries no port, because the pusher takes the port as a separate argument and ignores one in
  // the endpoint.
  std::string URL() const { return "http://127.0.0.1"; }

  // Sends one request with the admin's token when `auth` is set. The tests read back through this
  // path, independent of the credentials given to the pusher under test.
  base::Result<cleanhttp::Response> Get(const std::string& path_query, bool auth,
                                        std::string method = "GET") {
    cleanhttp::Request req = NewRequest(std::move(method), path_query);
    if (auth) req.headers.emplace_back("Authorization", "Bearer " + JWT(kUser, kSecret));
    return Do(req);
  }

  // Runs a statement by POST, as statements that change the server need. `why` is written only on
  // failure, with the response body or, if there was no response, the transport error.
  bool Query(const std::string& q, const std::string& db, bool auth, std::string& why) {
    auto r = Get("/query?q=" + QueryEscape(q) + (db.empty() ? "" : "&db=" + db), auth, "POST");
    if (!r || r->status != 200) {
      why = "query failed: " + q + ": " + (r ? r->body : r.error().message());
      return false;
    }
    return true;
  }

  // The rows of one SELECT, each as column name to value.
  std::vector<nlohmann::json> Select(const std::string& db, const std::string& q) {
    // "epoch=ns" makes the server return times as integer nanoseconds instead of RFC 3339 strings,
    // so they compare directly with `kPushTime` and `kObsTime`.
    auto r = Get("/query?epoch=ns&db=" + db + "&q=" + QueryEscape(q), true);
    std::vector<nlohmann::json> rows;
    if (!r || r->status != 200) {
      ADD_FAILURE() << "select failed: " << (r ? r->body : r.error().message());
      return rows;
    }
    auto doc = nlohmann::json::parse(r->body);
    auto& result = doc["results"][0];
    // A query that matches no points has no "series" key, which gives an empty list and not a
    // failure.
    if (!result.contains("series")) return rows;
    // Reading the first series is enough for a query on one measurement without GROUP BY: the
    // server then returns all its points in one series, with tags as columns.
    auto& series = result["series"][0];
    for (auto& values : series["values"]) {
      nlohmann::json row;
      for (size_t i = 0; i < series["columns"].size(); ++i) {
        // Columns and values are matched by position. A row without a value for a column still has
        // the key, holding null.
        row[series["columns"][i].get<std::string>()] = values[i];
      }
      rows.push_back(row);
    }
    return rows;
  }
};

// Shares one server among its tests and keeps them apart by database. When the build has no
// influxd path, nothing is started and `SetUp` skips each test.
class InfluxDBServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::string(MV_INFLUXD).empty()) return;
    server_ = new InfluxServer();
    // A failed start leaves `server_` null and the reason in `why_`, so that `SetUp` can report it
    // for each test.
    if (!server_->Start(why_)) {
      delete server_;
      server_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // The fatal assertion here keeps the test body from running without a server, which is why the
  // tests use `server_` unchecked.
  void SetUp() override {
    if (std::string(MV_INFLUXD).empty()) {
      MV_SKIP_WITHOUT_PEER("influxd is not installed (Debian package influxdb)");
    }
    ASSERT_NE(server_, nullptr) << why_;
  }
  // A fresh database for the test.
  std::string NewDB() {
    // The counter is static since the fixture object is new for each test while the server stays;
    // names run "db1", "db2" and so on.
    std::string db = "db" + std::to_string(++dbs_);
    std::string why;
    EXPECT_TRUE(server_->Query("CREATE DATABASE " + db, "", true, why)) << why;
    return db;
  }
  // Builds a pusher for the shared server with the frozen clock. A failure is recorded and null
  // returned, so callers assert on the result before using it.
  std::shared_ptr<Pusher> Make(const std::string& db, const std::string& token,
                               const std::string& user, const std::string& password,
                               records::Features features = AllFeatures()) {
    auto p = NewPusher(features, "prod", server_->URL(), server_->port(), db, {}, token, user,
                       password, FixedClock());
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : nullptr;
  }

  static InfluxServer* server_;
  static std::string why_;
  static int dbs_;
};
InfluxServer* InfluxDBServerTest::server_ = nullptr;
std::string InfluxDBServerTest::why_;
int InfluxDBServerTest::dbs_ = 0;

TEST(InfluxDBPusher, WriteURL) {
  struct Case {
    std::string endpoint;
    uint64_t port;
    std::string want;
  } cases[] = {
      {"https://metrics.example.com:9999/some/path?x=1&y=2", 0,
       "https://metrics.example.com:8086/write?db=agent"},
      {"http://127.0.0.1", 9090, "http://127.0.0.1:9090/write?db=agent"},
      {"http://[::1]:1234/", 0, "http://[::1]:8086/write?db=agent"},
      {"http://user:pw@influx:1/", 8087, "http://user:pw@influx:8087/write?db=agent"},
  };
  for (const auto& c : cases) {
    auto url = MakeWriteURL(c.endpoint, c.port, "agent");
    ASSERT_TRUE(url) << c.endpoint << ": " << url.error().message();
    EXPECT_EQ(*url, c.want) << c.endpoint;
  }
  // In turn: a missing scheme, a blank in the host, a line break in the host and a port that is
  // not a number.
  for (const char* bad : {"://nohost", "http://bad host/", "http://host\n/", "http://h:12ab/"}) {
    auto p = NewPusher(AllFeatures(), "prod", bad, 0, "agent", {}, "", "", "");
    ASSERT_FALSE(p) << bad;
    EXPECT_THAT(p.error().message(), StartsWith("invalid influxdb config err parse ")) << bad;
  }
  auto p = NewPusher(AllFeatures(), "prod", "http://user:pw@influx/", 0, "agent", {}, "", "", "");
  ASSERT_TRUE(p);
  // The name appears in error messages, so the password must not show in it, though the user name
  // does.
  EXPECT_THAT((*p)->Name(), StartsWith("InfluxDBPusher: http://user:"));
  EXPECT_THAT((*p)->Name(), ::testing::Not(HasSubstr(":pw@")));
}

// The expected texts are raw strings, so each backslash is one character of the output. Line
// breaks have to become blanks before blanks are escaped: "x\ny" turns into "x y" and then gets
// its backslash. A bare blank would end the tag set, and a bare line break the whole line.
TEST(InfluxDBPusher, LineProtocolEscaping) {
  struct Case {
    void (*append)(std::string&, std::string_view);
    std::string in, want;
  } cases[] = {
      {AppendName, "cpu load,total=1", R"(cpu\ load\,total=1)"},
      {AppendName, "two\nlines\r", R"(two\ lines\ )"},
      {AppendTagValue, "a b,c=d", R"(a\ b\,c\=d)"},
      {AppendTagValue, "x\ny", R"(x\ y)"},
      {AppendFieldString, R"(say "hi" \)", R"(say \"hi\" \\)"},
      {AppendFieldString, "keep\nbreaks, = and blanks", "keep\nbreaks, = and blanks"},
  };
  for (const auto& c : cases) {
    std::string out;
    c.append(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// The bodies and headers as sent: one request of log lines, then one of metric lines, per group;
// a token alone is sent when both a token and a user are given.
TEST(InfluxDBPusher, RequestsPerGroupAndCredentials) {
  cleanhttp::testing::RawServer server("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
  auto p = NewPusher(AllFeatures(), "prod", url + "/ignored?q=1", server.port(), "agent", {},
                     "tok-123", "user", "pw", FixedClock());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ((*p)->Name(), "InfluxDBPusher: " + url + "/write?db=agent");
  records::Observations batch;
  // Gives four requests: two for "a", which has texts and a number, one for "b", which has numbers
  // only, and one for "c", whose text is refused. The number between the two texts of "a" moves to
  // the second request.
  batch.Groups = {
      Group("a", "system", "ignored", "log", {Text("one"), Num(1, std::nullopt), Text("two")}),
      Group("b", "file", "/var/log/x", "log", {Num(std::nullopt, 2), Num(3.5, std::nullopt)}),
      Group("c", "file", "y", "cluster_sample", {Text("not accepted"), Num(4, std::nullopt)}),
  };
  ASSERT_TRUE((*p)->BatchPush(batch));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  const std::string host = host::HostName();
  // Cuts off the head: the body starts four characters after the start of the first empty line.
  auto body = [](const std::string& r) { return r.substr(r.find("\r\n\r\n") + 4); };
  // The clock stands still, so the second text gets the push time plus one nanosecond.
  EXPECT_EQ(body(reqs[0]), "a,env=prod,host=" + host + ",kind=system message=\"one\" " +
                               std::to_string(kPushTime) + "\na,env=prod,host=" + host +
                               ",kind=system message=\"two\" " + std::to_string(kPushTime + 1) +
                               "\n");
  EXPECT_EQ(body(reqs[1]), "a,env=prod,host=" + host + ",kind=system value=1.000000 " +
                               std::to_string(kObsTime) + "\n");
  // The integer 2 is written as 2.000000, which keeps the field a float; InfluxDB refuses a point
  // whose field type conflicts with the stored one. Both lines share series and time, which is
  // fine here because only the bytes are compared.
  EXPECT_EQ(body(reqs[2]),
            "b,env=prod,host=" + host + ",kind=file,source=/var/log/x value=2.000000 " +
                std::to_string(kObsTime) + "\nb,env=prod,host=" + host +
                ",kind=file,source=/var/log/x value=3.500000 " + std::to_string(kObsTime) + "\n");
  EXPECT_THAT(body(reqs[3]), StartsWith("c,env=prod,host=" + host + ",kind=file,source=y value=4"));
  for (const auto& r : reqs) {
    EXPECT_THAT(r, StartsWith("POST /write?db=agent HTTP/1.1\r\n"));
    EXPECT_THAT(r, HasSubstr("Authorization: Bearer tok-123\r\n"));
    EXPECT_THAT(r, ::testing::Not(HasSubstr("Basic")));
  }

  // Without a token the user name and password are sent as Basic credentials. This pusher runs on
  // the system clock, which does not matter for a batch of numbers.
  auto basic = NewPusher(AllFeatures(), "prod", url, server.port(), "agent", {}, "", "user", "pw");
  ASSERT_TRUE(basic);
  batch.Groups = {Group("m", "file", "f", "log", {Num(1, std::nullopt)})};
  ASSERT_TRUE((*basic)->BatchPush(batch));
  EXPECT_THAT(server.Requests().back(), HasSubstr("Authorization: Basic dXNlcjpwdw==\r\n"));

  // Nothing accepted: no request at all.
  const size_t before = server.Requests().size();
  auto none = NewPusher(records::Features{}, "prod", url, server.port(), "agent", {}, "", "", "");
  ASSERT_TRUE(none);
  batch.Groups = {Group("m", "file", "f", "log", {Text("x"), Num(1, std::nullopt)})};
  EXPECT_TRUE((*none)->BatchPush(batch));
  // The server keeps the requests of the earlier pushers too, so the count is compared with the
  // one taken before.
  EXPECT_EQ(server.Requests().size(), before);
}

// The stream's keys reach the pusher: the write URL from "endpoint", "port" and "db", the
// instance's tag as "env", the credentials as headers (a token winning over the user).
TEST(InfluxDBPusher, FromStreamReadsTheEntry) {
  cleanhttp::testing::RawServer server("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
  struct Case {
    const char* name;
    std::string token, user, password;
    const char* authorization;
  } cases[] = {
      {"user and password", "", "user", "pw", "Authorization: Basic dXNlcjpwdw==\r\n"},
      {"token", "tok-123", "user", "pw", "Authorization: Bearer tok-123\r\n"},
  };
  // Outlives the pushers, which report to its registry.
  const runtime::EnvironmentPtr env = runtime::testing::Tagged("prod");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::InfluxDBStream e;
    // The endpoint has a path but no port: the path must vanish from the write URL and the port
    // must come from `Port`.
    e.Endpoint = "http://127.0.0.1/ignored";
    e.Port = server.port();
    e.DB = "agent";
    e.Token = c.token;
    e.HTTPUsername = c.user;
    e.HTTPPassword = c.password;
    auto p = FromStream(AllFeatures(), env, e);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ((*p)->Name(), "InfluxDBPusher: http://127.0.0.1:" + std::to_string(server.port()) +
                                "/write?db=agent");
    records::Observations batch;
    batch.Groups = {Group("m", "file", "f", "metric", {Num(1, std::nullopt)})};
    ASSERT_TRUE((*p)->BatchPush(batch));
    // Both cases use one server, so the last request is the one just pushed.
    const std::string r = server.Requests().back();
    EXPECT_THAT(r, StartsWith("POST /write?db=agent HTTP/1.1\r\n"));
    EXPECT_THAT(r, HasSubstr(c.authorization));
    EXPECT_THAT(r.substr(r.find("\r\n\r\n") + 4),
                StartsWith("m,env=prod,host=" + host::HostName() + ",kind=file,source=f value=1"));
    EXPECT_TRUE((*p)->Stop());
  }

  config::InfluxDBStream bad;
  bad.Endpoint = "http://bad host/";
  auto p = FromStream(AllFeatures(), env, bad);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().String(),
            "invalid influxdb config err parse \"http://bad host/\": invalid character \" \" in "
            "host name");
}

// A socket that takes connections but never answers, as a stopped or stuck server does.
class SilentListener {
 public:
  // Nothing calls `accept`. The kernel still completes connections from the listen backlog, so a
  // client connects and sends but waits for the reply until its own time-out.
  SilentListener() { fd_ = testport::ListenLoopback(&port_); }
  ~SilentListener() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// An unreachable or silent server costs one failed request: the rest of the batch is skipped and
// counted, so the caller is held one time-out at most.
TEST(InfluxDBPusher, TransportFailureSkipsTheRestOfTheBatch) {
  // A server opened and destroyed in the inner scope yields a port that was free a moment ago and
  // has no listener now, so connecting to it is refused.
  int closed_port;
  {
    cleanhttp::testing::RawServer closed("");
    closed_port = closed.port();
  }
  SilentListener silent;
  // Covers both ways an exchange can fail: at once by a refused connection, and late by the
  // time-out.
  for (int port : {closed_port, silent.port()}) {
    SCOPED_TRACE(port == closed_port ? "closed port" : "silent server");
    PusherOptions o;
    // Shortens the wait for the silent server from the default 3 s.
    o.timeout = std::chrono::milliseconds(300);
    auto p = NewPusher(AllFeatures(), "prod", "http://127.0.0.1", port, "agent", {}, "", "", "", o);
    ASSERT_TRUE(p);
    records::Observations batch;
    // Worth three requests: the texts of "a", its numbers and the numbers of "b". The first one
    // fails, so the error has two items: that failure and a note that 2 were skipped.
    batch.Groups = {
        Group("a", "file", "f", "log", {Text("x"), Num(1, std::nullopt)}),
        Group("b", "file", "f", "log", {Num(2, std::nullopt)}),
    };
    auto st = (*p)->BatchPush(batch);
    ASSERT_FALSE(st);
    ASSERT_EQ(st.error().items().size(), 2u) << st.error().message();
    EXPECT_THAT(st.error().items()[0].message(),
                StartsWith("failed InfluxDB during submit logs, err: "));
    EXPECT_EQ(st.error().items()[1].message(),
              "skipped 2 InfluxDB requests of this batch after a transport failure");

    // `Stop` may be called twice. A push after it fails with a single "not running" error in place
    // of the transport and skip errors seen before.
    EXPECT_TRUE((*p)->Stop());
    EXPECT_TRUE((*p)->Stop());
    st = (*p)->BatchPush(batch);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "InfluxDBPusher: http://127.0.0.1:" + std::to_string(port) +
                  "/write?db=agent is not running so cannot process BatchPush");
  }
}

TEST_F(InfluxDBServerTest, TextsAndNumbersReadBackAsWritten) {
  const std::string db = NewDB();
  auto p = Make(db, "", InfluxServer::kUser, InfluxServer::kPassword);
  ASSERT_TRUE(p);
  // Holds each character that tag values treat specially. Only the line break is lost: it reads
  // back as a blank.
  const std::string odd_source = "my source, with=odd\nchars";
  records::Observations batch;
  // The two equal texts would collapse into one point if they had the same time. "systems" differs
  // from "system" by one letter, which shows that only the exact word drops the source tag. The
  // numbers get distinct timestamps for the same reason as the texts get distinct push times.
  batch.Groups = {
      Group("log.lines", "system", "not a tag", "log",
            {Text(R"(say "hi")"), Text(R"(ends with \)"), Text("two\nlines"), Text("same"),
             Text("same")}),
      Group("cpu.value", "systems", odd_source, "mvac",
            {Text("captured", "cap-1"), Num(1.5, std::nullopt, kObsTime + 1),
             Num(std::nullopt, 2, kObsTime + 2)}),
  };
  auto st = p->BatchPush(batch);
  ASSERT_TRUE(st) << st.error().message();

  auto logs = server_->Select(db, R"(SELECT * FROM "log.lines")");
  ASSERT_EQ(logs.size(), 5u);
  std::vector<std::string> messages;
  for (size_t i = 0; i < logs.size(); ++i) {
    messages.push_back(logs[i]["message"]);
    EXPECT_EQ(logs[i]["time"], kPushTime + static_cast<int64_t>(i))
        << "the push time, one ns apart";
    EXPECT_EQ(logs[i]["kind"], "system");
    EXPECT_EQ(logs[i]["env"], "prod");
    // SELECT * returns a column for each tag found in the measurement, so a missing key means that
    // no line of it was written with a source.
    EXPECT_FALSE(logs[i].contains("source")) << "no source tag for \"system\"";
  }
  EXPECT_THAT(messages, ElementsAre(R"(say "hi")", R"(ends with \)", "two\nlines", "same", "same"));

  auto cpu = server_->Select(db, R"(SELECT * FROM "cpu.value")");
  ASSERT_EQ(cpu.size(), 3u);
  // Rows come back in time order, so the numbers with their older observation times precede the
  // text that was first in the batch.
  EXPECT_EQ(cpu[0]["time"], kObsTime + 1);
  EXPECT_EQ(cpu[0]["value"], 1.5);
  EXPECT_EQ(cpu[1]["time"], kObsTime + 2);
  EXPECT_EQ(cpu[1]["value"], 2.0);
  // The five texts of the first group used the offsets 0 to 4. The sequence belongs to the pusher
  // and runs on across groups, so this sixth text gets 5.
  EXPECT_EQ(cpu[2]["time"], kPushTime + 5);
  EXPECT_EQ(cpu[2]["message"], "captured");
  EXPECT_EQ(cpu[2]["mvac"], "cap-1");
  for (const auto& row : cpu) {
    EXPECT_EQ(row["source"], "my source, with=odd chars");
    EXPECT_EQ(row["kind"], "systems");
  }
}

TEST_F(InfluxDBServerTest, CredentialsAndStatusErrors) {
  const std::string db = NewDB();
  records::Observations batch;
  // Three requests again: the text of "m", its number, and the number of "n".
  batch.Groups = {Group("m", "file", "f", "log", {Text("x"), Num(1, std::nullopt)}),
                  Group("n", "file", "f", "log", {Num(2, std::nullopt)})};

  // A token signed with the server's shared secret is taken; a user name beside it is not sent.
  auto bearer = Make(db, JWT(InfluxServer::kUser, InfluxServer::kSecret), "nobody", "wrong");
  ASSERT_TRUE(bearer);
  auto st = bearer->BatchPush(batch);
  EXPECT_TRUE(st) << st.error().message();
  // The text and the number of "m" share their tags but not their time, so they stay two points.
  EXPECT_EQ(server_->Select(db, "SELECT * FROM m").size(), 2u);

  // "401" comes from failed authentication; "404" needs valid credentials, since the server must
  // get as far as looking up the database.
  struct Case {
    const char* name;
    std::string db, token, user, password;
    std::string status;
  } cases[] = {
      {"wrong password", db, "", InfluxServer::kUser, "wrong", "401"},
      {"foreign token", db, JWT(InfluxServer::kUser, "another secret"), "", "", "401"},
      {"unknown database", "nosuchdb", "", InfluxServer::kUser, InfluxServer::kPassword, "404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Make(c.db, c.token, c.user, c.password);
    ASSERT_TRUE(p);
    st = p->BatchPush(batch);
    ASSERT_FALSE(st);
    // A refused request does not end the batch: all three are tried.
    ASSERT_EQ(st.error().items().size(), 3u) << st.error().message();
    EXPECT_EQ(st.error().items()[0].message(),
              "failed InfluxDB during submit logs, err: influxDB returned unexpected status "
              "code: " +
                  c.status);
    // The last item belongs to the number of "n", which shows that sending went on after the
    // refusals for "m".
    EXPECT_EQ(st.error().items()[2].message(),
              "failed InfluxDB during submit metrics, err: influxDB returned unexpected status "
              "code: " +
                  c.status);
    // In the first case "wrong" is the password sent, so this checks that the credential does not
    // leak into the error text.
    EXPECT_THAT(st.error().message(), ::testing::Not(HasSubstr("wrong")));
  }
}

}  // namespace
}  // namespace mv::influxdb
