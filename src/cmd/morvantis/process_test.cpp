// Runs the built program as a newcomer would and reads what it writes.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend_stub/backend_stub.h"
#include "base/eventually.h"
#include "base/testpeer.h"
#include "cmd/morvantis/morvantis_testing.h"
#include "influx_stub/influx_stub.h"
#include "pkg/s3ext/client.h"
#include "pkg/s3ext/s3ext_s3rver_peer_testing.h"
#include "pkg/s3ext/s3ext_scoped_env_testing.h"
#include "search_stub/search_stub.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using mv::cmd::testing::Binary;
using mv::cmd::testing::Slurp;
namespace testwait = mv::testwait;

void WriteDoc(const fs::path& p, const std::string& tag) {
  std::ofstream(p) << "version: v2\nagent_settings:\n  tag: " << tag
                   << "\n  log:\n    level: debug\n";
}

// A document of tag "proc" logging at debug level whose one input is `file`, labelled "a";
// `rest` (more sections) follows.
std::string FileDoc(const fs::path& file, const std::string& rest) {
  return "version: v2\n"
         "agent_settings:\n  tag: proc\n  log:\n    level: debug\n"
         "inputs:\n  files:\n    - {path: " +
         file.string() + ", labels: a}\n" + rest;
}

// One run of the program in its own folder, with its output in a numbered file.
class Process : public mv::cmd::testing::Program {
 public:
  Process(const fs::path& dir, std::vector<std::string> args, std::vector<std::string> env)
      : Program(dir, std::move(args), std::move(env), "out-" + std::to_string(++runs_) + ".log") {}
  // The exit code, or -1 when it did not end in time.
  int Wait() { return Program::Wait(testwait::ScaledWait(std::chrono::seconds(60))); }
  bool WaitForOutput(const std::string& part) {
    return testwait::Eventually([&] { return Output().find(part) != std::string::npos; },
                                std::chrono::seconds(60), 10ms);
  }

 private:
  static inline int runs_ = 0;
};

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(Binary()))
      MV_SKIP_WITHOUT_PEER("the morvantis binary is not built beside the test");
    dir_ = fs::temp_directory_path() /
           ("morvantis-process-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    WriteDoc(dir_ / "config.yml", "first");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ProcessTest, HelpAndBadFlags) {
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  const Case cases[] = {{{"-h"}, 0}, {{"-nope"}, 2}, {{"-c"}, 2}};
  for (const Case& c : cases) {
    Process p(dir_, c.args, {});
    EXPECT_EQ(p.Wait(), c.code) << c.args[0];
    EXPECT_THAT(p.Output(), ::testing::HasSubstr("Interactive non-service mode"));
  }
}

TEST_F(ProcessTest, ReloadsAChangedFileAndStopsOnSigterm) {
  Process p(dir_, {"-i"},
            {"MORVANTIS_AS_DOCKER=", "MV_BACKEND_DISABLED=1", "MV_CONF_CHECK_INTERVAL=100ms"});
  ASSERT_TRUE(p.WaitForOutput("Configuration loaded and running")) << p.Output();
  EXPECT_THAT(p.Output(), ::testing::ContainsRegex(
                              "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+(Z|[+-][0-9]{4})\tINFO\t"
                              "morvantis/entry.cpp:[0-9]+\tRunning agent in non-service mode"));
  WriteDoc(dir_ / "config.yml", "second");
  ASSERT_TRUE(p.WaitForOutput("Successfully stopped existing workflows.")) << p.Output();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_THAT(p.Output(), ::testing::HasSubstr("Received termination signal \"terminated\""));
  EXPECT_THAT(p.Output(), ::testing::HasSubstr("Agent runner stopped gracefully. Exiting"));
  EXPECT_THAT(p.Output(), ::testing::Not(::testing::HasSubstr("Agent stopped unexpectedly")));
}

TEST_F(ProcessTest, ABadCheckIntervalKeepsTheDefaultWithAWarning) {
  for (const char* v : {"abc", "0s", "-5s"}) {
    Process p(dir_, {"-i"},
              {"MORVANTIS_AS_DOCKER=", "MV_BACKEND_DISABLED=1",
               std::string("MV_CONF_CHECK_INTERVAL=") + v});
    ASSERT_TRUE(p.WaitForOutput("Poller started with period 1m0s")) << v << p.Output();
    EXPECT_THAT(p.Output(), ::testing::HasSubstr("\tWARN\t"));
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(), 0) << v;
  }
}

TEST_F(ProcessTest, TheLogFileIsWrittenInTheWorkingDirectory) {
  Process p(dir_, {"-i"}, {"MV_BACKEND_DISABLED=1"});
  ASSERT_TRUE(testwait::Eventually([&] {
    return Slurp(dir_ / "morvantis.log").find("Configuration loaded and running") !=
           std::string::npos;
  }));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

// A JSON string literal of `s`.
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The registry file that holds the agent's API key.
void WriteKey(const fs::path& dir, const std::string& key) {
  std::ofstream(dir / "key.reg") << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvantis]\n\"ApiKey\"=\""
                                 << key << "\"\n";
}

// The backend's answers: the configuration `doc` for `key`, the organisation's dataset toggles
// (a JSON object text) and one discovered resource of `type`.
void ServeConf(mv::backend_stub::BackendStub& backend, const std::string& key,
               const std::string& doc) {
  backend.SetReply("GET", "/v1/orgs/-/confs/" + key,
                   {200,
                    R"({"id":"conf","orgID":"org","content":)" + Quoted(doc) +
                        R"(,"updated":"2026-12-15 07:00:00 +0000 UTC"})",
                    {}});
}
void ServeToggles(mv::backend_stub::BackendStub& backend, const std::string& toggles) {
  backend.SetReply("GET", "/v1/orgs/-/settings/data-preferences",
                   {200,
                    R"({"orgID":"org","type":"data-preferences","payload":)" +
                        Quoted(R"({"toggles":)" + toggles + "}") + "}",
                    {}});
}
void ServeDiscovery(mv::backend_stub::BackendStub& backend, const std::string& type,
                    const std::string& payload) {
  backend.SetReply("GET", "/v1/orgs/-/discovery/" + type,
                   {200, R"([{"type":")" + type + R"(","payload":)" + Quoted(payload) + "}]", {}});
}

// The environment of an agent that takes its configuration from `backend` with the key that
// `WriteKey` wrote in `dir`, plus `extra`.
std::vector<std::string> BackendEnv(const mv::backend_stub::BackendStub& backend,
                                    const fs::path& dir, std::vector<std::string> extra) {
  std::vector<std::string> env{"MORVANTIS_AS_DOCKER=", "MV_API_ENDPOINT=" + backend.URL(),
                               "MV_REGISTRY_FILE=" + (dir / "key.reg").string(),
                               "AWS_EC2_METADATA_DISABLED=true"};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The bytes of a gzip stream, unpacked.
std::string Gunzip(std::string packed) {
  z_stream zs{};
  inflateInit2(&zs, 15 + 16);
  zs.next_in = reinterpret_cast<Bytef*>(packed.data());
  zs.avail_in = static_cast<uInt>(packed.size());
  std::string text;
  char buf[65536];
  for (int rc = Z_OK; rc == Z_OK;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    text.append(buf, sizeof(buf) - zs.avail_out);
  }
  inflateEnd(&zs);
  return text;
}

std::string ConfReply(const std::string& tag, const std::string& updated) {
  return R"({"id":"conf","orgID":"org","content":"version: v2\nagent_settings:\n  tag: )" + tag +
         R"(\n  log:\n    level: debug\n","updated":")" + updated + R"("})";
}

// The configuration comes from the backend; the document changes there and is reloaded; a bad
// "STORE_PORT" is logged without stopping start-up.
TEST_F(ProcessTest, RunsTheBackendsConfigurationAndReloadsIt) {
  const std::string key = "0f8fad5b-d9cb-469f-a165-70867728950e";
  WriteKey(dir_, key);
  mv::backend_stub::BackendStub backend;
  const std::string conf_path = "/v1/orgs/-/confs/" + key;
  backend.SetReply("GET", conf_path,
                   {200, ConfReply("first", "2026-12-15 07:00:00 +0000 UTC"), {}});
  Process p(dir_, {"-i"},
            {"MORVANTIS_AS_DOCKER=", "MV_API_ENDPOINT=" + backend.URL(),
             "MV_REGISTRY_FILE=" + (dir_ / "key.reg").string(), "MV_CONF_CHECK_INTERVAL=100ms",
             "STORE_PORT=9090x"});
  ASSERT_TRUE(p.WaitForOutput("Configuration loaded and running")) << p.Output();
  EXPECT_THAT(p.Output(),
              ::testing::HasSubstr("Failed to parse environment variable 9090x as port err"));
  auto requests = backend.RequestsTo(conf_path);
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].headers["x-mv-config-id"], key);
  EXPECT_FALSE(requests[0].headers["x-host-id"].empty());
  EXPECT_THAT(p.Output(), ::testing::Not(::testing::HasSubstr(key)))
      << "the API key must never be logged whole";

  backend.SetReply("GET", conf_path,
                   {200, ConfReply("second", "2026-12-15 07:00:01 +0000 UTC"), {}});
  ASSERT_TRUE(p.WaitForOutput("Successfully stopped existing workflows.")) << p.Output();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

// With the backend on and metrics, logs, cluster patterns and alerts in the organisation's
// preferences, a file workflow's counts reach the discovered time-series store with the agent's
// tags and its lines the search store, and no credential of the stores appears in a trace-level
// log. (The discovered search store has no cloud id here, so the client takes the address from
// "ELASTICSEARCH_URL": a cloud id always names an https host under a domain.)
TEST_F(ProcessTest, BackendDataReachesTheDiscoveredStores) {
  const std::string key = "6b2f3c1e-7d4a-4e5b-9c8d-0a1b2c3d4e5f";
  const std::string influx_token = "influx-tok-5ecret";
  WriteKey(dir_, key);
  std::ofstream(dir_ / "app.log") << "before the agent\n";
  mv::influx_stub::InfluxStub influx;
  mv::search_stub::SearchStub search;
  mv::backend_stub::BackendStub backend;
  // The organisation's key of the search store, allowed to write its log index.
  search.AddUser("admin", "admin-pw");
  std::string es_token;
  {
    httplib::Client c(search.URL());
    c.set_basic_auth("admin", "admin-pw");
    auto res = c.Post(
        "/_security/api_key",
        R"({"name":"agent","role_descriptors":{"w":{"index":[{"names":["logs-*","mv-agent-health"],"privileges":["create_doc"]}]}}})",
        "application/json");
    ASSERT_TRUE(res && res->status == 200);
    es_token = nlohmann::json::parse(res->body).value("encoded", "");
    ASSERT_FALSE(es_token.empty());
  }
  const std::string doc = FileDoc(dir_ / "app.log",
                                  "processors:\n  regexes:\n"
                                  "    - {name: errors, pattern: error, interval: 1s}\n"
                                  "workflows:\n  wf: {input_labels: [a], processors: [errors]}\n");
  ServeConf(backend, key, doc);
  ServeToggles(backend, R"({"metric":{"ingest":true},"log":{"ingest":true},)"
                        R"("cluster_pattern":{"ingest":true},"alert":{"ingest":true}})");
  const std::string influx_payload = R"({"host":")" + influx.URL() +
                                     R"(","influx_org_id":"o1","bucket_name":"b1",)"
                                     R"("bucket_id":"bid","token":")" +
                                     influx_token + R"(","token_id":"t1"})";
  ServeDiscovery(backend, "influxdb", influx_payload);
  const std::string es_payload =
      R"({"cloud_id":"","index":"logs-1","token":")" + es_token + R"("})";
  ServeDiscovery(backend, "elasticco", es_payload);

  Process p(dir_, {"-i"},
            BackendEnv(backend, dir_,
                       {"ELASTICSEARCH_URL=" + search.URL(), "MV_LOG_BUFFER_FLUSH_INTERVAL=1s",
                        "MV_TRACE_FILES=*"}));
  ASSERT_TRUE(p.WaitForOutput("Configuration loaded and running")) << p.Output();
  ASSERT_TRUE(p.WaitForOutput("File tailer started for")) << p.Output();
  std::this_thread::sleep_for(2s);
  {
    std::ofstream f(dir_ / "app.log", std::ios::app);
    for (int i = 0; i < 5; ++i) f << "an error line\n";
  }
  auto counted = [&] {
    for (const auto& w : influx.Writes()) {
      for (const auto& line : w.lines) {
        if (line.find("configid=") != std::string::npos &&
            line.find("source=") != std::string::npos &&
            line.find("sourceType=") != std::string::npos &&
            line.find("statType=") != std::string::npos) {
          return true;
        }
      }
    }
    return false;
  };
  ASSERT_TRUE(testwait::Eventually(counted, std::chrono::seconds(60), 100ms)) << p.Output();
  const auto writes = influx.Writes();
  EXPECT_EQ(writes[0].headers.at("authorization"), "Token " + influx_token);
  EXPECT_EQ(writes[0].params.at("bucket"), "b1");
  auto logged = [&] {
    size_t n = 0;
    for (const auto& d : search.Documents("logs-1")) {
      if (d.source.value("msg", "").starts_with("an error line") &&
          d.source.value("type", "") == "log" && d.source.value("tag", "") == "proc") {
        ++n;
      }
    }
    return n;
  };
  testwait::Eventually([&] { return logged() >= 5; }, std::chrono::seconds(60), 100ms);
  EXPECT_EQ(logged(), 5u) << p.Output();

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
  const std::string out = p.Output() + Slurp(dir_ / "morvantis.log");
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr(influx_token)));
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr(es_token)));
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr(key)));
}

// The records of one self-log post: base64 of gzip of JSON lines.
std::vector<nlohmann::json> SelfLogRecords(const std::string& body) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string content = nlohmann::json::parse(body).value("content", "");
  std::string packed;
  int bits = 0, acc = 0;
  for (char c : content) {
    const size_t v = kAlphabet.find(c);
    if (v == std::string::npos) continue;
    acc = (acc << 6) | static_cast<int>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      packed.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  const std::string text = Gunzip(std::move(packed));
  std::vector<nlohmann::json> records;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) records.push_back(nlohmann::json::parse(line));
  }
  return records;
}

// With self-logs and heartbeats in the organisation's preferences, the agent's own lines are
// posted to the backend within seconds, a beat reaches the time-series store at start through
// the backend pusher, and the lines logged at SIGTERM go out before the uploader stops.
TEST_F(ProcessTest, SelfLogsAndTheHeartbeatReachTheBackend) {
  const std::string key = "1c9e2d4f-3a5b-4c6d-8e7f-9a0b1c2d3e4f";
  WriteKey(dir_, key);
  mv::influx_stub::InfluxStub influx;
  mv::backend_stub::BackendStub backend;
  const std::string doc = "version: v2\nagent_settings:\n  tag: proc\n  log:\n    level: debug\n";
  ServeConf(backend, key, doc);
  ServeToggles(backend, R"({"metric":{"ingest":true},"agent_self_log":{"ingest":true},)"
                        R"("heartbeat":{"ingest":true}})");
  const std::string influx_payload = R"({"host":")" + influx.URL() +
                                     R"(","influx_org_id":"o1","bucket_name":"b1",)"
                                     R"("bucket_id":"bid","token":"tok","token_id":"t1"})";
  ServeDiscovery(backend, "influxdb", influx_payload);
  ServeDiscovery(backend, "agent_log_ingest", R"({"enabled":true,"size_byte":1000})");

  Process p(dir_, {"-i"}, BackendEnv(backend, dir_, {"HEARTBEAT_URL="}));
  ASSERT_TRUE(p.WaitForOutput("Configuration loaded and running")) << p.Output();
  const std::string posts = "/v1/orgs/-/agents/logs";
  auto eventually = [](const std::function<bool()>& cond) {
    return testwait::Eventually(cond, std::chrono::seconds(60), 100ms);
  };
  EXPECT_TRUE(eventually([&] { return !backend.RequestsTo(posts).empty(); })) << p.Output();
  EXPECT_TRUE(eventually([&] {
    for (const auto& w : influx.Writes()) {
      for (const auto& line : w.lines) {
        if (line.starts_with("heartbeat")) return true;
      }
    }
    return false;
  })) << p.Output();

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
  const auto requests = backend.RequestsTo(posts);
  ASSERT_FALSE(requests.empty());
  // The stop's lines go out in the uploader's closing posts, up to its own stop.
  bool signal_posted = false, own_stop_last = false;
  for (const auto& req : requests) {
    for (const auto& r : SelfLogRecords(req.body)) {
      if (r.value("raw", "").find("Received termination signal") != std::string::npos) {
        signal_posted = true;
      }
      own_stop_last =
          &req == &requests.back() && r.value("raw", "") == "RunConfig stopping SelfLogUploader.";
    }
  }
  EXPECT_TRUE(signal_posted);
  EXPECT_TRUE(own_stop_last) << requests.back().body;
}

// With the archive in the organisation's preferences, a file workflow's raw lines reach the
// discovered object store as one gzip object of JSON records within the store's window.
TEST_F(ProcessTest, RawLinesReachTheOrganisationsArchive) {
  mv::s3ext::testing::S3rverPeer peer{MV_NODE_PROGRAM, MV_NODE_PEERS_DIR};
  if (const std::string why = peer.Unavailable(); !why.empty()) MV_SKIP_WITHOUT_PEER(why);
  ASSERT_TRUE(peer.Start("arch"));
  const std::string key = "2d8e4f6a-1b3c-4d5e-8f9a-0b1c2d3e4f5a";
  const std::string s3key(mv::s3ext::testing::kPeerKey);
  WriteKey(dir_, key);
  std::ofstream(dir_ / "app.log") << "before the agent\n";
  mv::backend_stub::BackendStub backend;
  const std::string doc = FileDoc(dir_ / "app.log", "workflows:\n  wf: {input_labels: [a]}\n");
  ServeConf(backend, key, doc);
  ServeToggles(backend, R"({"archive":{"ingest":true}})");
  const std::string s3_payload = R"({"region":"us-east-1","bucket":"arch","access_key_id":")" +
                                 s3key + R"(","access_key_secret":")" + s3key +
                                 R"(","window":"2s","size_byte":"1000000"})";
  ServeDiscovery(backend, "s3", s3_payload);

  Process p(
      dir_, {"-i"},
      BackendEnv(backend, dir_, {"AWS_ENDPOINT_URL_S3=" + peer.Endpoint(), "MV_TRACE_FILES=*"}));
  ASSERT_TRUE(p.WaitForOutput("Configuration loaded and running")) << p.Output();
  ASSERT_TRUE(p.WaitForOutput("File tailer started for")) << p.Output();
  std::this_thread::sleep_for(2s);
  {
    std::ofstream f(dir_ / "app.log", std::ios::app);
    for (int i = 0; i < 3; ++i) f << "archived line " << i << "\n";
  }
  // The reader finds the local store as the agent does.
  mv::s3ext::testing::ScopedEnv env;
  env.Set("AWS_ENDPOINT_URL_S3", peer.Endpoint());
  auto config = mv::s3ext::NewConfig("us-east-1", {s3key, s3key, "", "test"});
  ASSERT_TRUE(config);
  mv::s3ext::Client reader(*config);
  // Every window cuts an object (empty ones too); one of them holds the three lines.
  auto archived = [&](std::string* key_out) {
    auto listed = reader.ListObjects("arch", "");
    if (!listed) return false;
    for (const std::string& k : *listed) {
      auto got = reader.GetObject("arch", k);
      if (!got) continue;
      const std::string text = Gunzip(std::move(*got));
      bool all = true;
      for (int i = 0; i < 3; ++i) {
        all = all && text.find("archived line " + std::to_string(i)) != std::string::npos;
      }
      if (all) {
        *key_out = k;
        return true;
      }
    }
    return false;
  };
  std::string found;
  testwait::Eventually([&] { return archived(&found); }, std::chrono::seconds(60), 500ms);
  ASSERT_FALSE(found.empty()) << p.Output();
  EXPECT_THAT(found, ::testing::HasSubstr("/proc/"));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
  EXPECT_THAT(p.Output() + Slurp(dir_ / "morvantis.log"),
              ::testing::Not(::testing::HasSubstr(key)));
}

// A command the agent runs (the shell line of an exec input) lists its descriptors, reads its
// parent's environment block and writes into the descriptors an agent would hold (the signal pipe
// among them): it finds only its standard streams, none of the agent's credentials, and the agent
// runs on. The agent's other variables reach the command and stay readable.
TEST_F(ProcessTest, CommandsReachNeitherTheAgentsDescriptorsNorItsCredentials) {
  // A shell line (`sh -c`), so that no script file the shell opens shows among its descriptors;
  // they are listed by the shell itself, no redirection under way (the shell keeps a copy of a
  // descriptor it redirects), and what its glob opened to list them is gone once tested.
  const std::string d = dir_.string();
  const std::string probe =
      "fds=; for f in /proc/$$/fd/*; do [ -e $f ] && fds=\"$fds ${f##*/}\"; done; "
      "n=$(cat " +
      d + "/runs 2>/dev/null || echo 0); echo $((n + 1)) > " + d + "/runs.tmp; " + "echo $fds > " +
      d + "/fds.tmp; " + "tr \"\\000\" \"\\n\" < /proc/$PPID/environ > " + d + "/parent_env.tmp; " +
      "env > " + d + "/child_env.tmp; " +
      "for fd in 3 4 5 6 7 8 9; do printf abcd >&$fd; done 2>/dev/null; " +
      "for f in fds parent_env child_env runs; do mv " + d + "/$f.tmp " + d + "/$f; done";
  ASSERT_EQ(probe.find('\''), std::string::npos) << "it is quoted with ' in the document";
  std::ofstream(dir_ / "config.yml")
      << "version: v2\nagent_settings:\n  tag: proc\n  log:\n    level: debug\n"
         "inputs:\n  execs:\n    - name: probe\n      command: /bin/sh -c\n      script: '"
      << probe
      << "'\n      interval: 1s\n      labels: p\n"
         "processors:\n  regexes:\n    - name: probe_lines\n      pattern: x\n"
         "workflows:\n  probe:\n    input_labels: [p]\n    processors: [probe_lines]\n";
  Process p(dir_, {"-i"},
            {"MORVANTIS_AS_DOCKER=", "MV_BACKEND_DISABLED=1", "PATH=/usr/bin:/bin",
             "INFLUX_TOKEN=influx-secret-7731", "AWS_SECRET_ACCESS_KEY=aws-secret-5519",
             "MV_PROBE_PLAIN=plain-4242"});
  // A second run shows that the first one's writes did not end the agent.
  ASSERT_TRUE(testwait::Eventually([&] { return std::atoi(Slurp(dir_ / "runs").c_str()) >= 2; },
                                   std::chrono::seconds(60), 10ms))
      << p.Output();
  EXPECT_EQ(Slurp(dir_ / "fds"), "0 1 2\n");
  const std::string parent_env = Slurp(dir_ / "parent_env");
  const std::string child_env = Slurp(dir_ / "child_env");
  for (const std::string& env : {parent_env, child_env}) {
    EXPECT_THAT(env, ::testing::HasSubstr("MV_PROBE_PLAIN=plain-4242\n"));
    EXPECT_THAT(env, ::testing::Not(::testing::HasSubstr("influx-secret-7731")));
    EXPECT_THAT(env, ::testing::Not(::testing::HasSubstr("aws-secret-5519")));
  }
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(p.Count("Received termination signal"), 1u) << p.Output();
}

// SIGHUP checks the document at once, long before the check period, and never ends the agent.
TEST_F(ProcessTest, ASighupChecksTheDocumentAtOnce) {
  Process p(dir_, {"-i"},
            {"MORVANTIS_AS_DOCKER=", "MV_BACKEND_DISABLED=1", "MV_CONF_CHECK_INTERVAL=1h"});
  ASSERT_TRUE(p.WaitForOutput("Configuration loaded and running")) << p.Output();
  const std::string kCheck = "checking with backend for config updates";
  // Unchanged: a check, and the instance stays.
  const size_t checks = p.Count(kCheck);
  p.Signal(SIGHUP);
  ASSERT_TRUE(testwait::Eventually([&] { return p.Count(kCheck) > checks; },
                                   std::chrono::seconds(60), 10ms))
      << p.Output();
  EXPECT_EQ(p.Count("Successfully stopped existing workflows."), 0u);
  // Changed: the new document replaces the running one.
  WriteDoc(dir_ / "config.yml", "second");
  p.Signal(SIGHUP);
  ASSERT_TRUE(p.WaitForOutput("Successfully stopped existing workflows.")) << p.Output();
  EXPECT_TRUE(testwait::Eventually([&] { return p.Count("Configuration loaded and running") == 2; },
                                   std::chrono::seconds(60), 10ms))
      << p.Output();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_THAT(p.Output(), ::testing::HasSubstr("Agent runner stopped gracefully. Exiting"));
}

// With the log in its file, a start that fails says why on the console as well, in one line.
TEST_F(ProcessTest, AFailedStartSaysWhyOnTheConsole) {
  Process p(dir_, {"-i", "-c", "typo.yml"}, {"MV_BACKEND_DISABLED=1"});
  EXPECT_EQ(p.Wait(), 1);
  const std::string console = p.Output();
  EXPECT_THAT(console, ::testing::HasSubstr("Running agent in non-service mode\n"));
  const size_t at = console.find("failed to fetch config. err: ");
  ASSERT_NE(at, std::string::npos) << console;
  const std::string reason = console.substr(at, console.find('\n', at) - at);
  EXPECT_THAT(reason, ::testing::HasSubstr("typo.yml"));
  EXPECT_THAT(console, ::testing::Not(::testing::HasSubstr("running goroutines")));
  const std::string log = Slurp(dir_ / "morvantis.log");
  EXPECT_THAT(log, ::testing::HasSubstr("\tFATAL\t"));
  EXPECT_THAT(log, ::testing::HasSubstr(reason));
}

// There is no service manager here: a service command is refused, not carried out on nothing.
TEST_F(ProcessTest, ServiceCommandsAreRefusedWithoutAServiceManager) {
  for (const char* command : {"install", "start", "stop", "restart", "uninstall"}) {
    Process p(dir_, {"-s", command}, {"MORVANTIS_AS_DOCKER=", "MV_BACKEND_DISABLED=1"});
    EXPECT_EQ(p.Wait(), 1) << command;
    EXPECT_THAT(p.Output(), ::testing::HasSubstr("Failed to initialize agent service: this system "
                                                 "has no service manager"))
        << command;
    EXPECT_THAT(p.Output(), ::testing::Not(::testing::HasSubstr("service control command mode")));
  }
}

TEST_F(ProcessTest, AProfilingPortThatCannotBeServedEndsTheProcess) {
  Process p(dir_, {"-i"}, {"MORVANTIS_AS_DOCKER=", "MV_BACKEND_DISABLED=1", "PROFILER_PORT=60x"});
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_THAT(p.Output(), ::testing::HasSubstr("Starting pprof webserver on port:60x"));
  EXPECT_THAT(p.Output(), ::testing::HasSubstr("Can not start pprof webserver, err: "));
}

}  // namespace
