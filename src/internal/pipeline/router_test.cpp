#include "internal/pipeline/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/eventually.h"
#include "base/task/clock.h"
#include "base/task/context.h"
#include "base/task/timer_service.h"
#include "internal/logprocessors/literal_prefilter.h"
#include "internal/pipeline/pipeline_testing.h"
#include "pkg/health/health.h"
#include "pkg/log/capture.h"
#include "pkg/log/log.h"
#include "pkg/metrics/registry.h"

namespace mv::pipeline {
namespace {

using namespace std::chrono_literals;

// A log pipe that records what reaches it. A held pipe takes nothing until it is released, or
// until the producer gives up.
class RecordingPipe : public ptypes::LogPipe {
 public:
  explicit RecordingPipe(std::string name,
                         ptypes::Scope scope = std::string(ptypes::kRuleSourceScope))
      : name_(std::move(name)), scope_(std::move(scope)) {}

  std::string Name() const override { return name_; }
  ptypes::Scope Scope() const override { return scope_; }
  bool MayTake(std::string_view raw, const ilog::FieldMap&) const override {
    if (screen_ != nullptr) return screen_->MayMatch(raw);
    return refuse_.empty() || raw.find(refuse_) == std::string_view::npos;
  }
  bool TakesAll() const override { return refuse_.empty() && screen_ == nullptr; }
  const logprocessors::LiteralPrefilter* RawScreen() const override { return screen_; }
  // Records holding `text` are refused before a log is made for them.
  void Refuse(std::string text) { refuse_ = std::move(text); }
  // Only records that `screen` may match are taken; the router may ask it directly.
  void Screen(const logprocessors::LiteralPrefilter* screen) { screen_ = screen; }
  void AddDependent(std::shared_ptr<ptypes::Pipe>) override {}
  void AddSuccessor(std::shared_ptr<ptypes::LogPipe>) override {}
  void Add(ilog::LogPtr log) override {
    ptypes::LogBatch b{std::move(log)};
    AddBatch(std::move(b));
  }
  void AddBatch(ptypes::LogBatch&& logs) override {
    (void)AddBatchUntil(std::move(logs), base::Background());
  }
  size_t AddBatchUntil(ptypes::LogBatch&& logs, const base::ContextPtr& give_up) override {
    // Registered before the lock is taken: a context that has already ended runs it at once.
    base::CancelRegistration wake = give_up->OnCancel([this] { Wake(); });
    std::unique_lock lock(mu_);
    ++offers_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_ || give_up->Done(); });
    if (held_) {
      const size_t n = logs.size();
      given_up_ += n;
      logs.clear();
      return n;
    }
    ++batches_;
    for (auto& l : logs) logs_.push_back(std::move(l));
    logs.clear();
    cv_.notify_all();
    return 0;
  }
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // Waits (bounded, as a safety net only) until the producer has offered `n` batches.
  bool WaitForOffers(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testwait::ScaledWait(60s), [&] { return offers_ >= n; });
  }
  size_t given_up() {
    std::lock_guard lock(mu_);
    return given_up_;
  }
  base::Status Start() override {
    std::lock_guard lock(mu_);
    ++starts_;
    running_ = true;
    return base::Ok();
  }
  base::Status Stop() override {
    std::lock_guard lock(mu_);
    ++stops_;
    running_ = false;
    return base::Ok();
  }

  // Waits (bounded, as a safety net only) until `n` logs arrived.
  std::vector<ilog::LogPtr> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, testwait::ScaledWait(60s), [&] { return logs_.size() >= n; });
    return logs_;
  }
  std::vector<ilog::LogPtr> Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  int starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }
  int stops() {
    std::lock_guard lock(mu_);
    return stops_;
  }
  bool running() {
    std::lock_guard lock(mu_);
    return running_;
  }
  int batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }

 private:
  const std::string name_;
  const ptypes::Scope scope_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ilog::LogPtr> logs_;
  void Wake() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

  std::string refuse_;
  const logprocessors::LiteralPrefilter* screen_ = nullptr;
  int starts_ = 0, stops_ = 0, batches_ = 0, offers_ = 0;
  size_t given_up_ = 0;
  bool running_ = false;
  bool held_ = false;
};

class CountingCollector : public ptypes::StatCollector {
 public:
  void EnqueueAll(const ptypes::StatValues&) override { ++calls; }
  void Enqueue(const std::string&, double) override { ++calls; }
  ptypes::StatValues Peek() override { return {}; }
  std::atomic<int> calls{0};
};

// Records which histograms started.
class RecordingPublisher : public metrics::HistogramPublisher {
 public:
  void Publish(const std::string& var_name, std::function<nlohmann::json()> value) override {
    std::lock_guard lock(mu);
    published.push_back(var_name);
    values[var_name] = std::move(value);
  }
  void Withdraw(const std::string& var_name) override {
    std::lock_guard lock(mu);
    withdrawn.push_back(var_name);
  }
  health::Registration RegisterHealth(const std::string&, health::Fn) override { return {}; }
  std::mutex mu;
  std::vector<std::string> published, withdrawn;
  std::map<std::string, std::function<nlohmann::json()>> values;
};

// A clock whose steady time moves on by `step` at every reading, so that routing a batch takes
// exactly one step.
class SteppingClock : public base::FakeClock {
 public:
  explicit SteppingClock(std::chrono::nanoseconds step) : step_(step) {}
  base::SteadyTime SteadyNow() const override {
    return base::FakeClock::SteadyNow() + step_ * reads_.fetch_add(1);
  }

 private:
  const std::chrono::nanoseconds step_;
  mutable std::atomic<int64_t> reads_{0};
};

using testing::FileSource;

ilog::Message Msg(const records::SourceDef& src, std::string data, int64_t ts = 0,
                  ilog::FieldMap fields = {}) {
  ilog::Message m;
  m.ID = src.Name();
  m.Data = ilog::MakeBytes(std::move(data));
  m.Timestamp = ts;
  m.Fields = std::move(fields);
  return m;
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override { router_ = testing::StartRouter(combined_, clock_, health_); }
  void TearDown() override { (void)router_->Stop(); }

  // Delivers one message as an ingester does; true when nothing was dropped.
  bool Deliver(ilog::Message m) {
    std::vector<ilog::Message> one;
    one.push_back(std::move(m));
    return router_->Deliver(one, nullptr) == 0 && one.empty();
  }

  // Files a pipe the way the pipeline manager does: pipe first, then the membership.
  void File(const records::SourceDef& src, const std::shared_ptr<RecordingPipe>& pipe) {
    router_->RegisterPipe(src, pipe);
    combined_->Add(src.Name(), src.GroupID());
  }

  base::FakeClock clock_;
  health::Registry health_;
  std::shared_ptr<input::combined::Manager> combined_ = input::combined::NewManager(health_);
  std::shared_ptr<Router> router_;
};

TEST_F(RouterTest, LogFieldsFromMessage) {
  const auto src = FileSource("/a.log");
  auto pipe = std::make_shared<RecordingPipe>("p");
  File(src, pipe);
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()).count();
  struct Case {
    const char* name;
    std::string data;
    int64_t ts;
    int64_t custom_size;
    int64_t want_ts;
    double want_size;
  };
  const std::vector<Case> cases = {
      {"zero timestamp stamped", "hello", 0, 0, now, 5},
      {"timestamp kept", "hello!", 42, 0, 42, 6},
      {"custom size without bytes", "", 7, 300, 7, 300},
      {"bytes win over custom size", "abc", 7, 300, 7, 3},
  };
  for (const auto& c : cases) {
    auto m = Msg(src, c.data, c.ts, {{"k", "v"}});
    m.CustomSize = c.custom_size;
    ASSERT_TRUE(Deliver(std::move(m)));
  }
  auto logs = pipe->WaitFor(cases.size());
  ASSERT_EQ(logs.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(logs[i]->Timestamp, cases[i].want_ts);
    EXPECT_EQ(logs[i]->OriginalByteSize, cases[i].want_size);
    EXPECT_EQ(logs[i]->Raw(), cases[i].data);
    EXPECT_EQ(logs[i]->SourceID, src.GroupID());
    EXPECT_EQ(logs[i]->Fields, (ilog::FieldMap{{"k", "v"}}));
    EXPECT_TRUE(logs[i]->Metadata.empty());
  }
}

TEST_F(RouterTest, SourceInTwoGroupsGivesEachPipeItsOwnLog) {
  // One source, two workflows with different combined names: two groups.
  const auto in_g1 = FileSource("/shared.log", "g1");
  const auto in_g2 = FileSource("/shared.log", "g2");
  auto p1a = std::make_shared<RecordingPipe>("p1a");
  auto p1b = std::make_shared<RecordingPipe>("p1b");
  auto p2 = std::make_shared<RecordingPipe>("p2");
  File(in_g1, p1a);
  File(in_g1, p1b);
  File(in_g2, p2);
  ASSERT_EQ(in_g1.Name(), in_g2.Name());

  ASSERT_TRUE(Deliver(Msg(in_g1, "line", 5, {{"f", "1"}})));
  auto a = p1a->WaitFor(1), b = p1b->WaitFor(1), c = p2->WaitFor(1);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(a[0]->SourceID, in_g1.GroupID());
  EXPECT_EQ(b[0]->SourceID, in_g1.GroupID());
  EXPECT_EQ(c[0]->SourceID, in_g2.GroupID());
  // Raw bytes shared, logs and field maps distinct.
  EXPECT_EQ(a[0]->RawData.get(), c[0]->RawData.get());
  EXPECT_NE(a[0].get(), b[0].get());
  a[0]->Fields["added"] = "by p1a";
  EXPECT_EQ(b[0]->Fields, (ilog::FieldMap{{"f", "1"}}));
  EXPECT_EQ(c[0]->Fields, (ilog::FieldMap{{"f", "1"}}));
}

TEST_F(RouterTest, UngroupedSourceOnlyCounts) {
  const auto known = FileSource("/known.log");
  auto pipe = std::make_shared<RecordingPipe>("p");
  File(known, pipe);
  ASSERT_TRUE(Deliver(Msg(FileSource("/unknown.log"), "lost")));
  ASSERT_TRUE(Deliver(Msg(known, "kept")));
  auto logs = pipe->WaitFor(1);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]->Raw(), "kept");
  EXPECT_EQ(router_->IncomingLines(), 2);
  auto h = router_->Health();
  EXPECT_EQ(std::get<double>(h->Metrics["incoming_lines_total"]), 2);
  EXPECT_EQ(std::get<bool>(h->Metrics["running"]), true);
  EXPECT_EQ(std::get<std::string>(h->Metrics["component"]), "router");
  EXPECT_FALSE(health_.View("router").is_null());
}

// One delivery of interleaved runs of several sources, longer than a round of routing: a source
// whose only pipe takes every record, one in a named group, one in two groups (two pipes), and one
// with no pipe. Each pipe gets every record of its sources in order, with its bytes, fields, time
// (stamped where the message had none), size and group id, and every message is counted.
TEST_F(RouterTest, InterleavedRunsOfOneDeliveryReachEachPipeInOrder) {
  const auto own = FileSource("/own.log");
  const auto named = FileSource("/named.log", "g");
  const auto twice_a = FileSource("/twice.log", "ga");
  const auto twice_b = FileSource("/twice.log", "gb");
  const auto none = FileSource("/none.log");
  auto p_own = std::make_shared<RecordingPipe>("own");
  auto p_named = std::make_shared<RecordingPipe>("named");
  auto p_a = std::make_shared<RecordingPipe>("a");
  auto p_b = std::make_shared<RecordingPipe>("b");
  File(own, p_own);
  File(named, p_named);
  File(twice_a, p_a);
  File(twice_b, p_b);
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()).count();

  struct Run {
    const records::SourceDef* src;
    size_t length;
  };
  const Run pattern[] = {{&own, 7},   {&named, 1},  {&none, 3},    {&twice_a, 2},
                         {&own, 300}, {&named, 40}, {&twice_a, 1}, {&none, 1}};
  std::vector<ilog::Message> batch;
  std::map<std::string, std::vector<size_t>> sent;  // source path -> message numbers, in order
  for (size_t round = 0; batch.size() < 1500; ++round) {
    for (const Run& run : pattern) {
      for (size_t i = 0; i < run.length; ++i) {
        const size_t n = batch.size();
        // Every third message has a time and fields of its own; the others are plain lines.
        const bool own_time = n % 3 == 0;
        batch.push_back(
            Msg(*run.src, "line " + std::to_string(n), own_time ? 1000 + n : 0,
                own_time ? ilog::FieldMap{{"n", std::to_string(n)}} : ilog::FieldMap{}));
        sent[run.src->Path].push_back(n);
      }
    }
  }
  const size_t total = batch.size();
  ASSERT_EQ(router_->Deliver(batch, nullptr), 0u);
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(router_->IncomingLines(), static_cast<double>(total));

  const auto check = [&](RecordingPipe& pipe, const std::vector<size_t>& want,
                         const std::string& group) {
    SCOPED_TRACE(pipe.Name());
    const std::vector<ilog::LogPtr> logs = pipe.WaitFor(want.size());
    ASSERT_EQ(logs.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      const size_t n = want[i];
      const bool own_time = n % 3 == 0;
      ASSERT_EQ(logs[i]->Raw(), "line " + std::to_string(n));
      EXPECT_EQ(logs[i]->SourceID, group);
      EXPECT_EQ(logs[i]->Timestamp, own_time ? static_cast<int64_t>(1000 + n) : now);
      EXPECT_EQ(logs[i]->OriginalByteSize, static_cast<double>(logs[i]->Raw().size()));
      const ilog::FieldMap want_fields =
          own_time ? ilog::FieldMap{{"n", std::to_string(n)}} : ilog::FieldMap{};
      EXPECT_EQ(logs[i]->Fields, want_fields);
    }
  };
  check(*p_own, sent["/own.log"], own.GroupID());
  check(*p_named, sent["/named.log"], named.GroupID());
  check(*p_a, sent["/twice.log"], twice_a.GroupID());
  check(*p_b, sent["/twice.log"], twice_b.GroupID());
  // The two groups' logs of one record share its bytes.
  EXPECT_EQ(p_a->Logs().front()->RawData.get(), p_b->Logs().front()->RawData.get());
}

// A pipe that says it would stop a record at once gets no log for it; the other pipes of the
// source still get theirs, in order, each with the record's bytes, fields and group id, whichever
// of them is filed last (the last pipe that takes a record is handed the message's own), and
// every message is counted.
TEST_F(RouterTest, APipeThatRefusesARecordGetsNoLogForIt) {
  struct Case {
    const char* name;
    std::vector<std::string> refused;  // per pipe in filing order; empty: takes all
  };
  const Case cases[] = {
      {"refusing pipe first", {"fine", ""}},
      {"refusing pipe last", {"", "fine"}},
      {"both refuse, each other records", {"fine", "error"}},
  };
  const std::vector<std::string> lines = {"fine 1", "error 2", "fine 3", "error 4"};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto src = FileSource("/refusing-" + std::to_string(n++) + ".log");
    std::vector<std::shared_ptr<RecordingPipe>> pipes;
    for (size_t i = 0; i < c.refused.size(); ++i) {
      auto pipe = std::make_shared<RecordingPipe>("p" + std::to_string(i));
      if (!c.refused[i].empty()) pipe->Refuse(c.refused[i]);
      File(src, pipe);
      pipes.push_back(std::move(pipe));
    }
    const double before = router_->IncomingLines();
    std::vector<ilog::Message> batch;
    for (const auto& line : lines) batch.push_back(Msg(src, line, 0, {{"line", line}}));
    ASSERT_EQ(router_->Deliver(batch, nullptr), 0u);
    for (size_t i = 0; i < pipes.size(); ++i) {
      std::vector<std::string> want;
      for (const auto& line : lines) {
        if (c.refused[i].empty() || line.find(c.refused[i]) == std::string::npos) {
          want.push_back(line);
        }
      }
      std::vector<std::string> got;
      for (const auto& l : pipes[i]->Logs()) {
        got.emplace_back(l->Raw());
        EXPECT_EQ(l->Fields, (ilog::FieldMap{{"line", std::string(l->Raw())}}));
        EXPECT_EQ(l->SourceID, src.GroupID());
      }
      EXPECT_EQ(got, want) << "pipe " << i;
    }
    EXPECT_EQ(router_->IncomingLines() - before, 4);
    // A batch none of whose records a pipe takes is not offered to it at all.
    for (const auto& p : pipes) EXPECT_EQ(p->batches(), 1);
    batch.push_back(Msg(src, "fine 5"));
    ASSERT_EQ(router_->Deliver(batch, nullptr), 0u);
    for (size_t i = 0; i < pipes.size(); ++i) {
      EXPECT_EQ(pipes[i]->batches(), c.refused[i] == "fine" ? 1 : 2) << "pipe " << i;
    }
  }
}

// Pipes whose screen is a prefilter get the records it may match, as when they are asked, alone
// or beside other screened pipes; the logs carry the scan their record was screened with, which
// the prefilters of its set read instead of scanning the bytes again.
TEST_F(RouterTest, PipesScreenedByPrefiltersGetTheirRecordsWithTheScan) {
  auto shared = std::make_shared<logprocessors::SharedLiterals>();
  const re2::RE2 errors_re("(?i)(error|fail)"), warnings_re("(?i)warn");
  const logprocessors::LiteralPrefilter errors(errors_re, shared), warnings(warnings_re, shared);
  ASSERT_TRUE(errors.shares() && warnings.shares());
  struct Case {
    const char* name;
    // Per pipe in filing order: its prefilter, or none with the text it refuses ("": takes all).
    std::vector<std::pair<const logprocessors::LiteralPrefilter*, std::string>> pipes;
  };
  const Case cases[] = {
      {"one screened pipe beside one that takes all", {{&errors, ""}, {nullptr, ""}}},
      {"one screened pipe alone", {{&errors, ""}}},
      {"two screened pipes", {{nullptr, ""}, {&errors, ""}, {&warnings, ""}}},
      {"beside a pipe asked itself", {{&errors, ""}, {nullptr, "fine"}}},
  };
  const std::vector<std::string> lines = {"fine 1", "ERROR 2", "a warning 3", "failed 4",
                                          "no error, a warning 5"};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto src = FileSource("/screened-" + std::to_string(n++) + ".log");
    std::vector<std::shared_ptr<RecordingPipe>> pipes;
    for (size_t i = 0; i < c.pipes.size(); ++i) {
      auto pipe = std::make_shared<RecordingPipe>("p" + std::to_string(i));
      if (c.pipes[i].first != nullptr) pipe->Screen(c.pipes[i].first);
      if (!c.pipes[i].second.empty()) pipe->Refuse(c.pipes[i].second);
      File(src, pipe);
      pipes.push_back(std::move(pipe));
    }
    std::vector<ilog::Message> batch;
    for (const auto& line : lines) batch.push_back(Msg(src, line));
    ASSERT_EQ(router_->Deliver(batch, nullptr), 0u);
    for (size_t i = 0; i < pipes.size(); ++i) {
      SCOPED_TRACE("pipe " + std::to_string(i));
      std::vector<std::string> want;
      for (const auto& line : lines) {
        if (pipes[i]->MayTake(line, {})) want.push_back(line);
      }
      std::vector<std::string> got;
      for (const auto& l : pipes[i]->Logs()) {
        got.emplace_back(l->Raw());
        if (c.pipes[i].first == nullptr) continue;
        // The scan the log carries is of its own bytes, and says what a scan of them says.
        EXPECT_EQ(l->Scanned.set, shared->id());
        EXPECT_EQ(l->Scanned.data, l->Raw().data());
        EXPECT_EQ(l->Scanned.size, l->Raw().size());
        for (const auto* judge : {&errors, &warnings}) {
          EXPECT_EQ(judge->Judge(l->Raw(), l->Scanned), judge->Judge(std::string(l->Raw())));
        }
      }
      EXPECT_EQ(got, want);
    }
  }
}

TEST_F(RouterTest, RemovingSourcesOfACombinedGroup) {
  const auto a = FileSource("/a.log", "grp");
  const auto b = FileSource("/b.log", "grp");
  auto pipe = std::make_shared<RecordingPipe>("grp-pipe");
  File(a, pipe);
  File(b, pipe);  // the same pipe again under its name: kept, not stopped
  EXPECT_EQ(pipe->stops(), 0);

  router_->RemovePipes(a);
  EXPECT_EQ(pipe->stops(), 0);
  EXPECT_TRUE(pipe->running());
  ASSERT_TRUE(Deliver(Msg(b, "from b")));
  EXPECT_EQ(pipe->WaitFor(1).size(), 1u);
  EXPECT_TRUE(combined_->GetGroupsBySourceID(a.Name()).empty());

  router_->RemovePipes(b);
  EXPECT_EQ(pipe->stops(), 1);
  EXPECT_TRUE(combined_->GetSourceByGroupID(b.GroupID()).empty());
}

TEST_F(RouterTest, ReplacingPipeUnderSameNameStopsTheOldOne) {
  const auto src = FileSource("/a.log");
  auto old_pipe = std::make_shared<RecordingPipe>("same");
  auto new_pipe = std::make_shared<RecordingPipe>("same");
  File(src, old_pipe);
  File(src, new_pipe);
  EXPECT_EQ(old_pipe->stops(), 1);
  EXPECT_EQ(new_pipe->starts(), 1);
  ASSERT_TRUE(Deliver(Msg(src, "x")));
  EXPECT_EQ(new_pipe->WaitFor(1).size(), 1u);
  EXPECT_TRUE(old_pipe->Logs().empty());
}

// The pipes of one definition, filed in one call: each is started, the workflow-scope one kept
// aside, a null one skipped, and a later pipe under a name the group holds (an earlier one of the
// same call, or one filed before) takes its place and stops it. The group's pipes all take the
// source's lines, once.
TEST_F(RouterTest, PipesOfOneDefinitionAreFiledTogether) {
  const auto src = FileSource("/a.log", "grp");
  auto before = std::make_shared<RecordingPipe>("b");
  File(src, before);
  auto wf = std::make_shared<RecordingPipe>("wf", std::string(ptypes::kWorkflowScope));
  auto a = std::make_shared<RecordingPipe>("a");
  auto a2 = std::make_shared<RecordingPipe>("a");
  auto b = std::make_shared<RecordingPipe>("b");
  auto c = std::make_shared<RecordingPipe>("c");
  router_->RegisterPipes(src.Name(), src.GroupID(), {wf, a, nullptr, b, a2, c});
  for (const auto& p : {wf, a, b, a2, c}) EXPECT_EQ(p->starts(), 1) << p->Name();
  EXPECT_EQ(a->stops(), 1);
  EXPECT_EQ(before->stops(), 1);
  for (const auto& p : {wf, b, a2, c}) EXPECT_EQ(p->stops(), 0) << p->Name();

  ASSERT_TRUE(Deliver(Msg(src, "x")));
  for (const auto& p : {b, a2, c}) {
    const auto logs = p->WaitFor(1);
    ASSERT_EQ(logs.size(), 1u) << p->Name();
    EXPECT_EQ(logs[0]->SourceID, src.GroupID());
  }
  for (const auto& p : {wf, a, before}) EXPECT_TRUE(p->Logs().empty()) << p->Name();

  router_->RemovePipes(src);
  for (const auto& p : {b, a2, c}) EXPECT_EQ(p->stops(), 1) << p->Name();
  EXPECT_EQ(wf->stops(), 0);
}

TEST_F(RouterTest, WorkflowScopePipeStartedNeverFedStoppedAtStop) {
  const auto src = FileSource("/a.log");
  auto wf = std::make_shared<RecordingPipe>("wf", std::string(ptypes::kWorkflowScope));
  auto fed = std::make_shared<RecordingPipe>("fed");
  File(src, wf);
  File(src, fed);
  EXPECT_EQ(wf->starts(), 1);
  ASSERT_TRUE(Deliver(Msg(src, "x")));
  EXPECT_EQ(fed->WaitFor(1).size(), 1u);
  router_->RemovePipes(src);
  EXPECT_EQ(wf->stops(), 0);
  EXPECT_EQ(fed->stops(), 1);
  (void)router_->Stop();
  EXPECT_EQ(wf->stops(), 1);
  EXPECT_TRUE(wf->Logs().empty());
  EXPECT_TRUE(health_.View("router").is_null());
}

TEST_F(RouterTest, StopStopsEveryPipe) {
  auto p1 = std::make_shared<RecordingPipe>("p1");
  auto p2 = std::make_shared<RecordingPipe>("p2");
  File(FileSource("/1.log"), p1);
  File(FileSource("/2.log", "g"), p2);
  log::TraceCapture capture;
  (void)router_->Stop();
  (void)router_->Stop();
  capture.Release();
  // Both stops say they began and ended, the second with nothing left to stop.
  const std::string text = capture.Text();
  size_t stopped = 0;
  for (size_t at = text.find("Stopped router"); at != std::string::npos;
       at = text.find("Stopped router", at + 1)) {
    ++stopped;
  }
  EXPECT_EQ(stopped, 2u) << text;
  EXPECT_EQ(p1->stops(), 1);
  EXPECT_EQ(p2->stops(), 1);
  // A stopped router does not hang its callers.
  router_->RemovePipes(FileSource("/1.log"));
  router_->RegisterPipe(FileSource("/1.log"), p1);
}

// Sources delivering from threads of their own at once: each pipe sees each source's logs in
// the order delivered, one hand-over per pipe per batch, and a pipe of a combined group takes the
// logs of all of its sources.
TEST_F(RouterTest, ConcurrentSourcesKeepTheirOrder) {
  constexpr int kSources = 4;
  constexpr int kBatches = 100;
  constexpr int kPerBatch = 10;
  auto shared = std::make_shared<RecordingPipe>("shared");
  std::vector<records::SourceDef> sources;
  std::vector<std::shared_ptr<RecordingPipe>> own;
  for (int s = 0; s < kSources; ++s) {
    sources.push_back(FileSource("/" + std::to_string(s) + ".log", "grp"));
    File(sources.back(), shared);
    own.push_back(std::make_shared<RecordingPipe>("own"));
    File(FileSource("/" + std::to_string(s) + ".log"), own.back());
  }
  std::vector<std::thread> feeders;
  for (int s = 0; s < kSources; ++s) {
    feeders.emplace_back([&, s] {
      for (int b = 0; b < kBatches; ++b) {
        std::vector<ilog::Message> batch;
        for (int i = 0; i < kPerBatch; ++i) {
          batch.push_back(Msg(sources[s], std::to_string(b * kPerBatch + i), 1));
        }
        EXPECT_EQ(router_->Deliver(batch, nullptr), 0u);
      }
    });
  }
  for (auto& t : feeders) t.join();
  constexpr int kLines = kBatches * kPerBatch;
  EXPECT_EQ(router_->IncomingLines(), kSources * kLines);
  EXPECT_EQ(shared->batches(), kSources * kBatches);
  std::vector<int> next(kSources, 0);
  const auto logs = shared->Logs();
  ASSERT_EQ(logs.size(), static_cast<size_t>(kSources * kLines));
  for (const auto& l : logs) EXPECT_EQ(l->SourceID, sources[0].GroupID());
  for (int s = 0; s < kSources; ++s) {
    const auto mine = own[s]->Logs();
    ASSERT_EQ(mine.size(), static_cast<size_t>(kLines));
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(mine[i]->Raw(), std::to_string(i));
  }
  // In the shared pipe every source's lines come in its own order, interleaved by batch.
  std::vector<int> seen(kSources, 0);
  for (size_t i = 0; i < logs.size(); i += kPerBatch) {
    const int first = std::stoi(std::string(logs[i]->Raw()));
    int s = -1;
    for (int k = 0; k < kSources; ++k) {
      if (seen[k] == first) s = k;
    }
    ASSERT_GE(s, 0) << "batch at " << i << " starts at line " << first;
    for (int j = 0; j < kPerBatch; ++j) ASSERT_EQ(logs[i + j]->Raw(), std::to_string(first + j));
    seen[s] += kPerBatch;
  }
}

// Sources filed and removed while another source delivers on: the steady source's pipes get every
// one of its logs in order, and its group's pipe stays running while the other members come and
// go; each passing source's pipe gets what it was delivered and is stopped once when it goes, and
// the shared group's pipe is not stopped while the steady source is still in it.
TEST_F(RouterTest, SourcesComeAndGoWhileAnotherDelivers) {
  constexpr int kPassing = 200;
  constexpr int kSteadyBatches = 400;
  const auto steady = FileSource("/steady.log");
  const auto steady_in_group = FileSource("/steady.log", "grp");
  auto steady_pipe = std::make_shared<RecordingPipe>("own");
  auto group_pipe = std::make_shared<RecordingPipe>("grp-pipe");
  File(steady, steady_pipe);
  File(steady_in_group, group_pipe);

  std::atomic<bool> done{false};
  std::thread feeder([&] {
    for (int b = 0; b < kSteadyBatches; ++b) {
      std::vector<ilog::Message> batch;
      batch.push_back(Msg(steady, std::to_string(b), 1));
      EXPECT_EQ(router_->Deliver(batch, nullptr), 0u);
    }
    done = true;
  });
  std::vector<std::shared_ptr<RecordingPipe>> passed;
  for (int i = 0; i < kPassing || !done; ++i) {
    const auto own = FileSource("/passing-" + std::to_string(i) + ".log");
    const auto joined = FileSource("/passing-" + std::to_string(i) + ".log", "grp");
    auto pipe = std::make_shared<RecordingPipe>("own");
    File(own, pipe);
    File(joined, group_pipe);  // already filed under its name: kept as it is
    ASSERT_TRUE(Deliver(Msg(own, "passing " + std::to_string(i), 1)));
    router_->RemovePipes(own);
    router_->RemovePipes(joined);
    passed.push_back(std::move(pipe));
  }
  feeder.join();

  const auto mine = steady_pipe->Logs();
  ASSERT_EQ(mine.size(), static_cast<size_t>(kSteadyBatches));
  for (int b = 0; b < kSteadyBatches; ++b) ASSERT_EQ(mine[b]->Raw(), std::to_string(b));
  EXPECT_TRUE(steady_pipe->running());
  EXPECT_TRUE(group_pipe->running());
  EXPECT_EQ(group_pipe->stops(), 0);
  // The group's pipe took the steady source's logs and one of each passing source.
  EXPECT_EQ(group_pipe->Logs().size(), kSteadyBatches + passed.size());
  for (size_t i = 0; i < passed.size(); ++i) {
    const auto got = passed[i]->Logs();
    ASSERT_EQ(got.size(), 1u) << i;
    EXPECT_EQ(got[0]->Raw(), "passing " + std::to_string(i));
    EXPECT_EQ(passed[i]->starts(), 1) << i;
    EXPECT_EQ(passed[i]->stops(), 1) << i;
  }
}

// A delivery whose ingester stopped while a pipe held it back drops that pipe's logs (the other
// pipes take theirs), says so to the ingester, and the router's stop names the pipe in a warning.
TEST(RouterGiveUpTest, ADeliveryThatGivesUpDropsAndTheStopWarns) {
  health::Registry health;
  auto captured = std::make_shared<log::CapturedLines>();
  auto previous = log::SetWriterForTest(captured);
  base::FakeClock clock;
  auto combined = input::combined::NewManager();
  RouterOptions opts;
  opts.health = &health;
  opts.clock = &clock;
  opts.measure_process_durations = false;
  auto router = NewRouter(combined, opts);
  (void)router->Start();
  const auto src = FileSource("/stuck.log");
  auto stuck = std::make_shared<RecordingPipe>("stuck");
  auto other = std::make_shared<RecordingPipe>("other");
  for (const auto& p : {stuck, other}) router->RegisterPipe(src, p);
  combined->Add(src.Name(), src.GroupID());

  stuck->Hold();
  auto give_up = base::WithCancel(base::Background());
  size_t lost = 0;
  std::thread feeding([&] {
    std::vector<ilog::Message> batch;
    batch.push_back(Msg(src, "a", 1));
    batch.push_back(Msg(src, "b", 1));
    lost = router->Deliver(batch, give_up.ctx);
  });
  ASSERT_TRUE(stuck->WaitForOffers(1));
  give_up.cancel();
  feeding.join();
  stuck->Release();
  (void)router->Stop();
  log::SetWriterForTest(previous);

  EXPECT_EQ(lost, 2u);
  EXPECT_TRUE(stuck->Logs().empty());
  EXPECT_EQ(stuck->given_up(), 2u);
  EXPECT_EQ(other->Logs().size(), 2u);
  EXPECT_EQ(router->IncomingLines(), 2);
  EXPECT_EQ(stuck->stops(), 1);
  EXPECT_NE(
      captured->Text().find("Router gave up waiting for pipes [stuck]: 2 logs were not taken"),
      std::string::npos)
      << captured->Text();
}

TEST(RouterDurationTest, MeasuredOnlyWhenOnAndCollectorFiled) {
  health::Registry health;
  auto captured = std::make_shared<log::CapturedLines>();
  auto previous = log::SetWriterForTest(captured);
  log::SetLevelWithName("debug");
  base::FakeClock clock;
  base::TimerService timers(clock, 0);
  RecordingPublisher publisher;

  for (bool on : {false, true}) {
    SCOPED_TRACE(on ? "on" : "off");
    auto combined = input::combined::NewManager();
    RouterOptions opts;
    opts.health = &health;
    opts.clock = &clock;
    opts.measure_process_durations = on;
    opts.histogram_options = {metrics::WithTimerService(timers), metrics::WithPublisher(publisher)};
    auto router = NewRouter(combined, opts);
    EXPECT_EQ(router->MeasuresProcessDurations(), on);
    (void)router->Start();
    const auto with = FileSource(on ? "/with-on.log" : "/with-off.log");
    const auto without = FileSource(on ? "/without-on.log" : "/without-off.log");
    auto collector = std::make_shared<CountingCollector>();
    router->RegisterStatCollector(with.Name(), collector);
    for (const auto& s : {with, without}) {
      auto pipe = std::make_shared<RecordingPipe>("p");
      router->RegisterPipe(s, pipe);
      combined->Add(s.Name(), s.GroupID());
      std::vector<ilog::Message> one;
      one.push_back(Msg(s, "x", 1));
      ASSERT_EQ(router->Deliver(one, nullptr), 0u);
      EXPECT_EQ(pipe->Logs().size(), 1u);
    }
    (void)router->Stop();
    std::lock_guard lock(publisher.mu);
    const bool made =
        std::find(publisher.published.begin(), publisher.published.end(),
                  "histograms." + with.Name() + "|router_process_dur") != publisher.published.end();
    EXPECT_EQ(made, on);
    EXPECT_EQ(publisher.published.size(), on ? 1u : 0u);
    const bool missing_logged = captured->Text().find("No stat collector found for source " +
                                                      without.Name()) != std::string::npos;
    EXPECT_EQ(missing_logged, on);
  }
  log::SetWriterForTest(previous);
  log::SetLevelWithName("info");
}

// A message's routing time is its share of its batch's: four messages routed in one step of
// 4000 ns average 1000 ns each, not 4000.
TEST(RouterDurationTest, EachMessageRecordsItsShareOfTheBatch) {
  health::Registry health;
  SteppingClock stepping(4000ns);
  base::FakeClock clock;
  base::TimerService timers(clock, 0);
  RecordingPublisher publisher;
  auto combined = input::combined::NewManager();
  RouterOptions opts;
  opts.health = &health;
  opts.clock = &stepping;
  opts.measure_process_durations = true;
  opts.histogram_options = {metrics::WithTimerService(timers), metrics::WithPublisher(publisher)};
  auto router = NewRouter(combined, opts);
  (void)router->Start();
  const auto src = FileSource("/timed.log");
  router->RegisterStatCollector(src.Name(), std::make_shared<CountingCollector>());
  auto pipe = std::make_shared<RecordingPipe>("p");
  router->RegisterPipe(src, pipe);
  combined->Add(src.Name(), src.GroupID());
  std::vector<ilog::Message> batch;
  for (int i = 0; i < 4; ++i) batch.push_back(Msg(src, "x", 1));
  ASSERT_EQ(router->Deliver(batch, nullptr), 0u);
  // The minute layer takes the average at its roll-up.
  clock.Advance(61s);
  std::function<nlohmann::json()> value;
  {
    std::lock_guard lock(publisher.mu);
    value = publisher.values["histograms." + src.Name() + "|router_process_dur"];
  }
  ASSERT_TRUE(value);
  const nlohmann::json view = value();
  std::vector<double> averages;
  for (const auto& [layer, stats] : view.items()) {
    for (const auto& [stat, v] : stats.items()) {
      if (stat.find("avg") != std::string::npos && v.is_number())
        averages.push_back(v.get<double>());
    }
  }
  EXPECT_THAT(averages, ::testing::Contains(1000.0)) << view.dump();
  EXPECT_THAT(averages, ::testing::Not(::testing::Contains(4000.0))) << view.dump();
  (void)router->Stop();
}

TEST(RouterDurationTest, LayersAreValid) {
  EXPECT_TRUE(metrics::ValidateLayerDefs(ProcessDurationLayers()).has_value());
}

}  // namespace
}  // namespace mv::pipeline
