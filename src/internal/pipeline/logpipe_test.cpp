#include "internal/pipeline/logpipe.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/eventually.h"
#include "base/task/context.h"
#include "internal/logprocessors/context_ring.h"
#include "internal/logprocessors/field_steps.h"
#include "internal/logprocessors/filter.h"
#include "internal/pipeline/pipeline_testing.h"
#include "pkg/delivery/delivery.h"
#include "pkg/health/health.h"
#include "pkg/log/capture.h"
#include "pkg/log/log.h"

namespace mv::pipeline {
namespace {

using namespace std::chrono_literals;
using testing::CountingPipe;
using testing::FakeLimiter;
using testing::FakeRecorder;
using testing::Gate;
using testing::MakeLog;
using testing::RecordingProcessor;
using Strings = std::vector<std::string>;

// A head pipe with the given processors and one recording successor.
struct Chain {
  std::shared_ptr<RecordingProcessor> tail = std::make_shared<RecordingProcessor>("tail");
  std::shared_ptr<DefaultLogPipe> succ = NewLogPipe("succ", {WithProcessors({tail})});
  std::shared_ptr<DefaultLogPipe> head;

  explicit Chain(std::vector<Option> head_options) {
    head = NewLogPipe("head", std::move(head_options));
    head->AddSuccessor(succ);
  }
  // Stopping the head waits for the batch in flight and then stops the
  // successor: afterwards everything offered was processed.
  void Drain() { (void)head->Stop(); }
};

TEST(LogPipe, ResultsOfASteps) {
  const struct {
    const char* name;
    ptypes::LogProcessResult first;
    bool later_sees;
  } cases[] = {
      {"continue", ptypes::ContinueResult, true},
      {"error goes on", ptypes::ErrorResult(base::Error("bad")), true},
      {"stop", ptypes::StopResult, false},
      {"error and stop", ptypes::ErrorResult(base::Error("bad"), true), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = std::make_shared<RecordingProcessor>("first", c.first);
    auto second = std::make_shared<RecordingProcessor>("second");
    Chain chain({WithProcessors({first, second})});
    (void)chain.head->Start();
    chain.head->Add(MakeLog("a"));
    chain.head->AddBatch({MakeLog("b"), MakeLog("c")});
    chain.Drain();
    EXPECT_EQ(first->Seen(), (Strings{"a", "b", "c"}));
    const Strings later = c.later_sees ? Strings{"a", "b", "c"} : Strings{};
    EXPECT_EQ(second->Seen(), later);
    EXPECT_EQ(chain.tail->Seen(), later);
  }
}

TEST(LogPipe, TraceLinesOfFailedAndStoppingSteps) {
  auto lines = std::make_shared<log::CapturedLines>();
  auto previous = log::SetWriterForTest(lines);
  log::SetLevelWithName("debug");
  log::SetTraceFilesForTest("*");
  auto failing =
      std::make_shared<RecordingProcessor>("parse", ptypes::ErrorResult(base::Error("bad")));
  auto stopping = std::make_shared<RecordingProcessor>("filter", ptypes::StopResult);
  auto pipe = NewLogPipe("traced", {WithProcessors({failing, stopping})});
  (void)pipe->Start();
  pipe->Add(MakeLog("GET /"));
  (void)pipe->Stop();
  log::SetTraceFilesForTest("");
  log::SetLevelWithName("info");
  log::SetWriterForTest(previous);
  const std::string text = lines->Text();
  const std::string log_text = "SourceID=\"src\",RawData=\"GET /\",Fields=map[],Metadata=map[]";
  EXPECT_NE(text.find("Processing step \"parse\" failed for log: " + log_text + ", err: bad"),
            std::string::npos)
      << text;
  EXPECT_NE(
      text.find("Processor \"filter\" stopped the pipeline \"traced\" and its successors for log " +
                log_text),
      std::string::npos)
      << text;
}

TEST(LogPipe, WithoutProcessorsHandsStraightOn) {
  Chain chain({});
  (void)chain.head->Start();
  chain.head->AddBatch({MakeLog("1"), MakeLog("2"), MakeLog("3")});
  chain.Drain();
  EXPECT_EQ(chain.tail->Seen(), (Strings{"1", "2", "3"}));
}

TEST(LogPipe, RateLimiters) {
  const struct {
    const char* name;
    std::vector<bool> allow;
    std::vector<int> asked;  // per limiter, for two offered logs
    bool entered;
  } cases[] = {
      {"none", {}, {}, true},
      {"all allow", {true, true}, {2, 2}, true},
      {"first refuses", {false, true}, {2, 0}, false},
      {"second refuses", {true, false}, {2, 2}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<FakeLimiter>> limiters;
    std::vector<std::shared_ptr<ratelimit::RateLimiter>> as_limiters;
    for (bool a : c.allow) {
      limiters.push_back(std::make_shared<FakeLimiter>(a));
      as_limiters.push_back(limiters.back());
    }
    auto rec = std::make_shared<FakeRecorder>();
    auto proc = std::make_shared<RecordingProcessor>("p");
    Chain chain({WithProcessors({proc}), WithRateLimiters(as_limiters), WithDropRateRecorder(rec)});
    (void)chain.head->Start();
    chain.head->Add(MakeLog("x"));
    chain.head->AddBatch({MakeLog("y")});
    chain.Drain();
    for (size_t i = 0; i < limiters.size(); ++i) {
      EXPECT_EQ(limiters[i]->asked, c.asked[i]) << "limiter " << i;
      EXPECT_EQ(limiters[i]->starts, 1);
      EXPECT_EQ(limiters[i]->stops, 1);
    }
    EXPECT_EQ(proc->Seen(), c.entered ? (Strings{"x", "y"}) : Strings{});
    EXPECT_EQ(rec->GetPassCount(), c.entered ? 2 : 0);
    EXPECT_EQ(rec->GetDropCount(), c.entered ? 0 : 2);
    EXPECT_EQ(chain.head->DroppedCount(), 0u);
  }
}

// Writes every call it gets as "<name>:<raw>", "<name>:begin" or "<name>:end" into a list that
// the steps of several pipes share; stops the logs whose raw text is "drop".
std::string Join(const Strings& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

class BatchStep : public ptypes::LogProcessor {
 public:
  // kMessages: an observer that takes messages as well (`ObservesMessages`).
  enum Kind { kStep, kIdle, kObserver, kMessages };
  BatchStep(std::string name, std::vector<std::string>& calls, bool idle = false)
      : BatchStep(std::move(name), calls, idle ? kIdle : kStep) {}
  BatchStep(std::string name, std::vector<std::string>& calls, Kind kind)
      : name_(std::move(name)),
        calls_(calls),
        idle_(kind == kIdle),
        observes_(kind == kObserver || kind == kMessages),
        messages_(kind == kMessages) {}
  std::string Name() const override { return name_; }
  bool Idle() const override { return idle_; }
  bool Observes() const override { return observes_; }
  bool ObservesMessages() const override { return messages_; }
  void ObserveMessages(std::span<const ilog::Message> msgs) override {
    std::string seen;
    for (const ilog::Message& m : msgs)
      seen += (seen.empty() ? "" : ",") + std::string(m.DataView());
    calls_.push_back(name_ + ":{" + seen + "}");
  }
  ptypes::LogProcessResult Process(const ilog::LogPtr& log) override {
    calls_.push_back(name_ + ":" + std::string(log->Raw()));
    // An observer lets every log on.
    return log->Raw() == "drop" && !observes_ ? ptypes::StopResult : ptypes::ContinueResult;
  }
  void ObserveBatch(std::span<const ilog::LogPtr* const> logs) override {
    std::string seen;
    for (const ilog::LogPtr* log : logs)
      seen += (seen.empty() ? "" : ",") + std::string((*log)->Raw());
    calls_.push_back(name_ + ":[" + seen + "]");
  }
  void BeginBatch() override { calls_.push_back(name_ + ":begin"); }
  void EndBatch() override { calls_.push_back(name_ + ":end"); }
  base::Status Start(ptypes::LogPipeHead&) override { return base::Ok(); }
  base::Status Stop() override { return base::Ok(); }

 private:
  const std::string name_;
  std::vector<std::string>& calls_;
  const bool idle_;
  const bool observes_;
  const bool messages_;
};

// Every step sees each batch opened before its first log and closed after the last log went
// through all steps, also when a step stopped logs or all of them, and before a successor sees
// the survivors; batches the pipe never runs open nothing. An idle step is given no log, but its
// batches are opened and closed.
TEST(LogPipe, EveryBatchIsOpenedAndClosedOnEveryStep) {
  std::vector<std::string> calls;  // one producer, so one task at a time writes it
  auto a = std::make_shared<BatchStep>("a", calls);
  auto b = std::make_shared<BatchStep>("b", calls);
  auto s = std::make_shared<BatchStep>("s", calls);
  auto i = std::make_shared<BatchStep>("i", calls, /*idle=*/true);
  auto succ = NewLogPipe("hooks-succ", {WithProcessors({i, s})});
  auto head = NewLogPipe("hooks", {WithProcessors({a, b})});
  head->AddSuccessor(succ);
  head->AddBatch({MakeLog("before start")});
  (void)head->Start();
  head->Add(MakeLog("x"));
  head->AddBatch({MakeLog("1"), MakeLog("drop"), MakeLog("2")});
  head->AddBatch({MakeLog("drop")});
  head->AddBatch({});
  (void)head->Stop();
  head->Add(MakeLog("after stop"));
  const Strings want = {
      "a:begin b:begin a:x b:x a:end b:end",                 // one log
      "i:begin s:begin s:x i:end s:end",                     // handed on after the close
      "a:begin b:begin a:1 b:1 a:drop a:2 b:2 a:end b:end",  // b never sees "drop"
      "i:begin s:begin s:1 s:2 i:end s:end",                 // the survivors
      "a:begin b:begin a:drop a:end b:end",                  // none left to hand on
  };
  EXPECT_EQ(Join(calls), Join(want));
}

// Observers before the first other step and after the last one see a batch's logs in one call,
// the survivors of the steps before them; an observer between other steps gets each log in turn,
// so the steps around it still take the logs one after the other. The logs all observers pass
// on are the batch as it came.
TEST(LogPipe, ObserversAtEitherEndSeeTheBatchInOneCall) {
  std::vector<std::string> calls;
  auto step = [&](const char* name, BatchStep::Kind kind) {
    return std::make_shared<BatchStep>(name, calls, kind);
  };
  auto succ = NewLogPipe("obs-succ", {WithProcessors({step("s", BatchStep::kStep)})});
  auto head = NewLogPipe(
      "obs", {WithProcessors({step("o1", BatchStep::kObserver), step("o2", BatchStep::kObserver),
                              step("a", BatchStep::kStep), step("m", BatchStep::kObserver),
                              step("b", BatchStep::kStep), step("t", BatchStep::kObserver)})});
  head->AddSuccessor(succ);
  auto only = NewLogPipe(
      "only", {WithProcessors({step("x", BatchStep::kObserver), step("y", BatchStep::kObserver)})});
  (void)head->Start();
  (void)only->Start();
  head->AddBatch({MakeLog("1"), MakeLog("drop"), MakeLog("2")});
  head->AddBatch({MakeLog("drop")});
  only->AddBatch({MakeLog("1"), MakeLog("drop"), MakeLog("2")});
  (void)head->Stop();
  (void)only->Stop();
  const Strings want = {
      "o1:begin o2:begin a:begin m:begin b:begin t:begin",
      "o1:[1,drop,2] o2:[1,drop,2] a:1 m:1 b:1 a:drop a:2 m:2 b:2 t:[1,2]",
      "o1:end o2:end a:end m:end b:end t:end",
      "s:begin s:1 s:2 s:end",
      // All stopped: the trailing observer has nothing to see.
      "o1:begin o2:begin a:begin m:begin b:begin t:begin",
      "o1:[drop] o2:[drop] a:drop",
      "o1:end o2:end a:end m:end b:end t:end",
      // A pipe of observers only passes everything.
      "x:begin y:begin x:[1,drop,2] y:[1,drop,2] x:end y:end",
  };
  EXPECT_EQ(Join(calls), Join(want));
}

// A context ring keeps the last logs it saw whether its pipe passes the logs on (it copies them)
// or not (it takes them out of the batch once the batch ended), the ones a later step stops
// included; a successor still gets every survivor whole.
TEST(LogPipe, AContextRingKeepsItsLogsWhetherThePipePassesThemOnOrNot) {
  for (bool passes_on : {false, true}) {
    SCOPED_TRACE(passes_on);
    std::vector<std::string> calls, succ_calls;
    auto ring = logprocessors::NewAnomalyContextRecorder("g", 4);
    auto pipe =
        NewLogPipe("ring", {WithProcessors({ring, std::make_shared<BatchStep>("d", calls)})});
    auto succ =
        NewLogPipe("ring-succ", {WithProcessors({std::make_shared<BatchStep>("s", succ_calls)})});
    if (passes_on) pipe->AddSuccessor(succ);
    (void)pipe->Start();
    EXPECT_EQ(pipe->PassesOn(), passes_on);
    auto raws = [&] {
      Strings out;
      for (const auto& log : ring->Read()) out.emplace_back(log->Raw());
      return out;
    };
    pipe->AddBatch({MakeLog("1"), MakeLog("drop"), MakeLog("2")});
    EXPECT_EQ(raws(), (Strings{"1", "drop", "2"}));
    pipe->AddBatch({MakeLog("3"), MakeLog("4"), MakeLog("5"), MakeLog("6"), MakeLog("drop")});
    EXPECT_EQ(raws(), (Strings{"4", "5", "6", "drop"}));
    pipe->Add(MakeLog("7"));
    EXPECT_EQ(raws(), (Strings{"5", "6", "drop", "7"}));
    (void)pipe->Stop();
    EXPECT_EQ(
        Join(succ_calls),
        passes_on ? "s:begin s:1 s:2 s:end s:begin s:3 s:4 s:5 s:6 s:end s:begin s:7 s:end" : "");
  }
}

// Keeps a copy of every log whose bytes start with "keep", as a step that buffers logs does.
class CopyKeeper : public ptypes::LogProcessor {
 public:
  std::string Name() const override { return "copy-keeper"; }
  ptypes::LogProcessResult Process(const ilog::LogPtr& log) override {
    if (log->Raw().starts_with("keep")) kept.push_back(log);
    return ptypes::ContinueResult;
  }
  base::Status Start(ptypes::LogPipeHead&) override { return base::Ok(); }
  base::Status Stop() override { return base::Ok(); }
  std::vector<ilog::LogPtr> kept;
};

// The end of a chain gives back for reuse the logs nobody else holds, the stopped ones and the
// ones the head stopped included; a log a step kept stays as it was, and a log made afterwards
// is a fresh one.
TEST(LogPipe, TheEndOfAChainGivesBackOnlyTheLogsNobodyKept) {
  if (ilog::detail::PoolLimitForTest() == 0) GTEST_SKIP() << "logs are not reused in this build";
  std::vector<std::string> calls;
  auto keeper = std::make_shared<CopyKeeper>();
  auto end = NewLogPipe("end", {WithProcessors({keeper})});
  auto head = NewLogPipe("head", {WithProcessors({std::make_shared<BatchStep>("d", calls)})});
  head->AddSuccessor(end);
  (void)head->Start();
  ilog::ReleaseThreadStock();
  ilog::LogPtr keep1 = MakeLog("keep 1");
  keep1->Fields["f"] = "1";
  const ilog::Log* kept_record = keep1.get();
  // Moved in one by one: a list built from braces would hold copies until the call returned.
  ptypes::LogBatch batch;
  batch.push_back(std::move(keep1));
  for (const char* raw : {"plain", "drop", "keep 2"}) batch.push_back(MakeLog(raw));
  head->AddBatch(std::move(batch));
  // "drop" where the head stopped it; "plain" at the end of the chain, in the list the chain gave
  // back whole.
  EXPECT_EQ(ilog::detail::PooledLogsForTest(), 1u);
  ptypes::LogBatch given_back;
  ilog::TakeKeptLogs(given_back);
  ASSERT_EQ(given_back.size(), 1u);
  EXPECT_FALSE(given_back[0]->RawData);
  ASSERT_EQ(keeper->kept.size(), 2u);
  EXPECT_NE(given_back[0].get(), keeper->kept[0].get());
  EXPECT_NE(given_back[0].get(), keeper->kept[1].get());
  EXPECT_EQ(keeper->kept[0].get(), kept_record);
  EXPECT_EQ(keeper->kept[0]->Raw(), "keep 1");
  EXPECT_EQ(keeper->kept[0]->Fields, (ilog::FieldMap{{"f", "1"}}));
  EXPECT_EQ(keeper->kept[1]->Raw(), "keep 2");
  for (int i = 0; i < 2; ++i) {
    ilog::LogPtr made = ilog::MakeLog();
    EXPECT_NE(made.get(), keeper->kept[0].get());
    EXPECT_NE(made.get(), keeper->kept[1].get());
    EXPECT_FALSE(made->RawData);
    EXPECT_TRUE(made->SourceID.empty() && made->Fields.empty());
  }
  (void)head->Stop();
  ilog::ReleaseThreadStock();
}

// Counts what the pipe tells it: one call per offered batch with the batch's counts.
class BatchRecorder : public ratelimit::DropRateRecorder {
 public:
  void Add(bool) override { ++singles; }
  void AddMany(uint64_t passed, uint64_t offered) override { calls.emplace_back(passed, offered); }
  double GetDropCount() const override { return 0; }
  double GetPassCount() const override { return 0; }
  std::string Name() const override { return "batch-recorder"; }
  base::Status Start() override { return base::Ok(); }
  base::Status Stop() override { return base::Ok(); }
  int singles = 0;
  std::vector<std::pair<uint64_t, uint64_t>> calls;
};

// Lets every other line pass, starting with the first.
class AlternateLimiter : public ratelimit::RateLimiter {
 public:
  bool Allow() override { return n_++ % 2 == 0; }
  std::string Name() const override { return "alternate"; }
  base::Status Start() override { return base::Ok(); }
  base::Status Stop() override { return base::Ok(); }

 private:
  int n_ = 0;
};

// Keeps the address of every log it is given in a batch and, when the batch ends, reads the logs
// through those addresses: a pipe keeps its batch in place until every step ended it.
class AddressKeeper : public ptypes::LogProcessor {
 public:
  std::string Name() const override { return "keeper"; }
  ptypes::LogProcessResult Process(const ilog::LogPtr& log) override {
    kept_.push_back(&log);
    return ptypes::ContinueResult;
  }
  void EndBatch() override {
    for (const ilog::LogPtr* log : kept_) {
      read_.push_back(*log != nullptr ? std::string((*log)->Raw()) : "<moved>");
    }
    kept_.clear();
  }
  base::Status Start(ptypes::LogPipeHead&) override { return base::Ok(); }
  base::Status Stop() override { return base::Ok(); }
  const Strings& read() const { return read_; }

 private:
  std::vector<const ilog::LogPtr*> kept_;
  Strings read_;
};

TEST(LogPipe, ABatchStaysInPlaceUntilEveryStepEndedIt) {
  std::vector<std::string> calls;
  auto dropper = std::make_shared<BatchStep>("d", calls);
  auto keeper = std::make_shared<AddressKeeper>();
  std::vector<std::string> succ_calls;
  auto succ =
      NewLogPipe("keep-succ", {WithProcessors({std::make_shared<BatchStep>("s", succ_calls)})});
  auto pipe = NewLogPipe("keep", {WithProcessors({dropper, keeper})});
  pipe->AddSuccessor(succ);
  (void)pipe->Start();
  (void)succ->Start();
  pipe->AddBatch({MakeLog("1"), MakeLog("drop"), MakeLog("2"), MakeLog("drop"), MakeLog("3")});
  EXPECT_EQ(keeper->read(), (Strings{"1", "2", "3"}));
  // The stopped ones still leave before the survivors go on.
  EXPECT_EQ(succ_calls, (Strings{"s:begin", "s:1", "s:2", "s:3", "s:end"}));
  (void)pipe->Stop();
  (void)succ->Stop();
}

TEST(LogPipe, TheRecorderHearsEachBatchOnce) {
  for (bool limited : {false, true}) {
    SCOPED_TRACE(limited);
    auto rec = std::make_shared<BatchRecorder>();
    std::vector<std::shared_ptr<ratelimit::RateLimiter>> limiters;
    if (limited) limiters.push_back(std::make_shared<AlternateLimiter>());
    auto proc = std::make_shared<RecordingProcessor>("p");
    auto pipe = NewLogPipe("recorded", {WithProcessors({proc}), WithRateLimiters(limiters),
                                        WithDropRateRecorder(rec)});
    (void)pipe->Start();
    pipe->AddBatch({MakeLog("1"), MakeLog("2"), MakeLog("3")});
    pipe->Add(MakeLog("4"));
    pipe->AddBatch({});
    (void)pipe->Stop();
    using Calls = std::vector<std::pair<uint64_t, uint64_t>>;
    EXPECT_EQ(rec->calls, limited ? (Calls{{2, 3}, {0, 1}}) : (Calls{{3, 3}, {1, 1}}));
    EXPECT_EQ(rec->singles, 0);
    EXPECT_EQ(proc->Seen(), limited ? (Strings{"1", "3"}) : (Strings{"1", "2", "3", "4"}));
  }
}

TEST(LogPipe, StringForm) {
  auto p1 = std::make_shared<RecordingProcessor>("p1");
  auto p2 = std::make_shared<RecordingProcessor>("p2");
  auto bare = NewLogPipe("bare");
  EXPECT_EQ(bare->String(), "name=[bare] processors=[] successors=[] dependents=[]");
  auto full = NewLogPipe("full", {WithProcessors({p1, p2})});
  full->AddSuccessor(NewLogPipe("s1"));
  full->AddSuccessor(NewLogPipe("s2"));
  full->AddDependent(std::make_shared<CountingPipe>("d1"));
  EXPECT_EQ(full->String(), "name=[full] processors=[p1,p2] successors=[s1,s2] dependents=[d1]");
}

TEST(LogPipe, OptionsAndScope) {
  EXPECT_EQ(NewLogPipe("a")->Scope(), ptypes::kRuleSourceScope);
  auto p = NewLogPipe("b", {WithScope(std::string(ptypes::kSourceScope)),
                            WithScope(std::string(ptypes::kWorkflowScope))});
  EXPECT_EQ(p->Scope(), ptypes::kWorkflowScope);  // the later option wins
}

TEST(LogPipe, StartAndStopOnceEach) {
  const runtime::ServicesPtr services = runtime::OwnServices();
  health::Registry& health = services->health();
  auto proc = std::make_shared<RecordingProcessor>("p");
  auto dep = std::make_shared<CountingPipe>("dep");
  auto succ_proc = std::make_shared<RecordingProcessor>("sp");
  auto succ = NewLogPipe("lifecycle-succ", {WithProcessors({succ_proc}), WithServices(services)});
  auto pipe = NewLogPipe("lifecycle", {WithProcessors({proc}), WithServices(services)});
  pipe->AddSuccessor(succ);
  pipe->AddDependent(dep);

  (void)pipe->Stop();  // never started: nothing happens
  EXPECT_EQ(proc->stops, 0);
  EXPECT_TRUE(health.View("lifecycle").is_null());

  (void)pipe->Start();
  (void)pipe->Start();
  EXPECT_TRUE(pipe->IsRunning());
  EXPECT_EQ(proc->starts, 1);
  EXPECT_EQ(proc->head_, pipe.get());
  // The steps register their health where the pipe does.
  EXPECT_EQ(&proc->head_->Services(), services.get());
  EXPECT_EQ(succ_proc->starts, 1);
  EXPECT_EQ(dep->starts, 1);
  EXPECT_FALSE(health.View("lifecycle").is_null());
  EXPECT_FALSE(health.View("lifecycle-succ").is_null());
  EXPECT_TRUE(health::DefaultRegistry().View("lifecycle").is_null());

  (void)pipe->Stop();
  (void)pipe->Stop();
  EXPECT_FALSE(pipe->IsRunning());
  EXPECT_FALSE(succ->IsRunning());
  EXPECT_EQ(proc->stops, 1);
  EXPECT_EQ(succ_proc->stops, 1);
  EXPECT_EQ(dep->stops, 1);
  EXPECT_TRUE(health.View("lifecycle").is_null());

  (void)pipe->Start();  // a stopped pipe stays stopped
  EXPECT_FALSE(pipe->IsRunning());
  EXPECT_EQ(proc->starts, 1);
}

// A member whose stop fails keeps none of the others from stopping, and its error comes back from
// the pipe's own stop.
TEST(LogPipe, AFailedMemberStopIsReturnedAndTheOthersStillStop) {
  struct FailingPipe : CountingPipe {
    using CountingPipe::CountingPipe;
    base::Status Stop() override {
      (void)CountStop();
      return base::Fail("dependent stuck");
    }
  };
  auto proc = std::make_shared<RecordingProcessor>("p");
  auto failing = std::make_shared<FailingPipe>("dep");
  auto other = std::make_shared<CountingPipe>("dep2");
  const runtime::ServicesPtr services = runtime::OwnServices();
  health::Registry& health = services->health();
  auto pipe = NewLogPipe("failing-stop", {WithProcessors({proc}), WithServices(services)});
  pipe->AddDependent(failing);
  pipe->AddDependent(other);
  ASSERT_TRUE(pipe->Start().has_value());
  auto st = pipe->Stop();
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("dependent stuck"), std::string::npos)
      << st.error().message();
  EXPECT_EQ(proc->stops, 1);
  EXPECT_EQ(failing->stops, 1);
  EXPECT_EQ(other->stops, 1);
  EXPECT_FALSE(pipe->IsRunning());
  EXPECT_TRUE(health.View("failing-stop").is_null());
  EXPECT_TRUE(pipe->Stop().has_value());  // stopped already: nothing to report
}

TEST(LogPipe, OfferToAPipeNotRunningIsDropped) {
  auto rec = std::make_shared<FakeRecorder>();
  auto proc = std::make_shared<RecordingProcessor>("p");
  auto pipe = NewLogPipe("idle", {WithProcessors({proc}), WithDropRateRecorder(rec)});
  pipe->AddBatch({MakeLog("before"), MakeLog("start")});  // returns at once
  (void)pipe->Start();
  (void)pipe->Stop();
  pipe->Add(MakeLog("after"));
  EXPECT_TRUE(proc->Seen().empty());
  EXPECT_EQ(pipe->DroppedCount(), 3u);
  // The recorder hears what the limiters decided (no limiter: every log passed), not what the
  // stopped pipe did with the logs afterwards.
  EXPECT_EQ(rec->GetDropCount(), 0);
  EXPECT_EQ(rec->GetPassCount(), 3);
}

// A started pipe whose processor holds the log "first" until `release` opens. "first" is added
// on a task of its own, and the pipe is held once the constructor returns.
struct HeldPipe {
  explicit HeldPipe(const std::string& name) {
    proc->on_log = [this](const ilog::LogPtr& log) {
      if (log->Raw() == "first") {
        entered_.Open();
        release.Wait();
      }
    };
    pipe = NewLogPipe(name, {WithProcessors({proc}), WithDropRateRecorder(rec)});
    (void)pipe->Start();
    first = std::async(std::launch::async, [this] { pipe->Add(MakeLog("first")); });
    entered_.Wait();
  }
  HeldPipe(const HeldPipe&) = delete;
  HeldPipe& operator=(const HeldPipe&) = delete;

  Gate release;
  std::shared_ptr<RecordingProcessor> proc = std::make_shared<RecordingProcessor>("slow");
  std::shared_ptr<FakeRecorder> rec = std::make_shared<FakeRecorder>();
  std::shared_ptr<DefaultLogPipe> pipe;
  std::future<void> first;

 private:
  Gate entered_;
};

// A producer waiting for its turn is released by Stop, even while another
// producer's log is still running through the pipe, and Stop returns once that
// one is through.
TEST(LogPipe, StopReleasesABlockedProducer) {
  HeldPipe held("blocked");  // "first" holds the pipe
  auto& pipe = held.pipe;
  auto& proc = held.proc;
  auto& rec = held.rec;

  auto producer = std::async(std::launch::async, [&] { pipe->Add(MakeLog("second")); });
  auto stopper = std::async(std::launch::async, [&] { (void)pipe->Stop(); });
  ASSERT_EQ(producer.wait_for(testwait::ScaledWait(60s)), std::future_status::ready)
      << "producer not released";
  EXPECT_EQ(stopper.wait_for(0s), std::future_status::timeout)
      << "Stop must wait for the batch in flight";
  held.release.Open();
  ASSERT_EQ(stopper.wait_for(testwait::ScaledWait(60s)), std::future_status::ready);
  held.first.get();
  EXPECT_EQ(proc->Seen(), (Strings{"first"}));
  EXPECT_EQ(pipe->DroppedCount(), 1u);
  EXPECT_EQ(rec->GetDropCount(), 0);
  EXPECT_EQ(rec->GetPassCount(), 2);
}

// A producer that hands over with a context gives up when it ends while the pipe is busy: the
// batch is dropped and counted, and the pipe takes the next batch as usual.
TEST(LogPipe, AProducerThatGivesUpDropsItsBatch) {
  HeldPipe held("busy");  // "first" holds the pipe
  auto& pipe = held.pipe;
  auto& proc = held.proc;
  auto& rec = held.rec;

  auto give_up = base::WithCancel(base::Background());
  auto producer = std::async(std::launch::async, [&] {
    return pipe->AddBatchUntil({MakeLog("a"), MakeLog("b")}, give_up.ctx);
  });
  EXPECT_EQ(producer.wait_for(0s), std::future_status::timeout) << "must wait for its turn";
  give_up.cancel();
  ASSERT_EQ(producer.wait_for(testwait::ScaledWait(60s)), std::future_status::ready);
  EXPECT_EQ(producer.get(), 2u);
  held.release.Open();
  held.first.get();
  EXPECT_EQ(pipe->AddBatchUntil({MakeLog("c")}, base::Background()), 0u);
  (void)pipe->Stop();
  EXPECT_EQ(proc->Seen(), (Strings{"first", "c"}));
  EXPECT_EQ(pipe->DroppedCount(), 2u);
  EXPECT_EQ(rec->GetDropCount(), 0);
  EXPECT_EQ(rec->GetPassCount(), 4);
}

// Eight producers into one pipe: nothing lost, each producer's order kept.
TEST(LogPipe, ManyProducersKeepTheirOrder) {
  constexpr int kProducers = 8, kPerProducer = 2000;
  std::vector<int> next(kProducers, 0);
  bool in_order = true;
  auto proc = std::make_shared<RecordingProcessor>("order");
  proc->on_log = [&](const ilog::LogPtr& log) {  // one batch at a time
    const std::string raw(log->Raw());
    const int producer = raw[0] - 'a';
    const int seq = std::stoi(raw.substr(1));
    if (seq != next[producer]) in_order = false;
    next[producer] = seq + 1;
  };
  auto pipe = NewLogPipe("many", {WithProcessors({proc})});
  (void)pipe->Start();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      ptypes::LogBatch batch;
      for (int i = 0; i < kPerProducer; ++i) {
        auto log = MakeLog(std::string(1, char('a' + p)) + std::to_string(i));
        // Mixed forms: single logs and batches of several sizes.
        if (i % 3 == 0) {
          pipe->AddBatch(std::move(batch));
          batch.clear();
          pipe->Add(std::move(log));
          continue;
        }
        batch.push_back(std::move(log));
        if (batch.size() >= size_t(1 + i % 7)) {
          pipe->AddBatch(std::move(batch));
          batch.clear();
        }
      }
      pipe->AddBatch(std::move(batch));
    });
  }
  for (auto& t : producers) t.join();
  (void)pipe->Stop();
  EXPECT_TRUE(in_order);
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kPerProducer) << "producer " << p;
  EXPECT_EQ(pipe->DroppedCount(), 0u);
}

// Sibling successors each write fields on their own task: each must own its
// map (a shared one is a data race ThreadSanitizer reports), while the raw
// bytes stay one shared buffer.
TEST(LogPipe, EachSuccessorOwnsItsFields) {
  constexpr int kLogs = 3000;
  auto head_proc = std::make_shared<RecordingProcessor>("mark");
  head_proc->on_log = [](const ilog::LogPtr& log) { log->Fields["from"] = "head"; };
  auto head = NewLogPipe("fork", {WithProcessors({head_proc})});

  struct Sibling {
    std::shared_ptr<RecordingProcessor> proc;
    std::shared_ptr<DefaultLogPipe> pipe;
    std::vector<const void*> raw;  // the raw bytes' blocks seen
    bool clean = true;
  };
  std::vector<std::unique_ptr<Sibling>> sibs;
  for (const char* name : {"start", "finish"}) {
    auto s = std::make_unique<Sibling>();
    s->proc = std::make_shared<RecordingProcessor>(name);
    s->proc->on_log = [s = s.get(), name](const ilog::LogPtr& log) {
      // Sees the predecessor's field but none of the sibling's.
      if (log->Fields["from"] != "head" || log->Fields.size() != 1) s->clean = false;
      log->Fields[name] = std::string(log->Raw());
      log->Metadata[name] = "1";
      for (int i = 0; i < 4; ++i) log->Fields[std::string(name) + std::to_string(i)] = "v";
      log->Fields.erase(std::string(name) + "0");
      s->raw.push_back(log->RawData.get());
      log->Fields.clear();
      log->Fields["from"] = "head";  // leave it as it came for the next check
    };
    s->pipe = NewLogPipe(std::string("fork-") + name, {WithProcessors({s->proc})});
    head->AddSuccessor(s->pipe);
    sibs.push_back(std::move(s));
  }
  (void)head->Start();
  ptypes::LogBatch batch;
  for (int i = 0; i < kLogs; ++i) {
    batch.push_back(MakeLog("line" + std::to_string(i)));
    if (batch.size() == 64) head->AddBatch(std::move(batch));
  }
  head->AddBatch(std::move(batch));
  (void)head->Stop();
  for (const auto& s : sibs) {
    EXPECT_TRUE(s->clean) << s->proc->Name();
    EXPECT_EQ(s->proc->Seen().size(), size_t(kLogs));
  }
  ASSERT_EQ(sibs[0]->raw.size(), sibs[1]->raw.size());
  EXPECT_EQ(sibs[0]->raw, sibs[1]->raw);  // the same bytes, never copied
}

// The router asks a pipe whether it would take a record before it makes a log for it: a pipe
// answers no only where its leading steps would surely stop the log with nothing counted.
TEST(LogPipe, MayTakeAsksTheLeadingInertSteps) {
  auto re = [](const char* p) { return std::make_shared<re2::RE2>(p); };
  auto errors = [&] { return logprocessors::NewRegexFilter("r", re("(?i)(error|fail)")); };
  records::FilterDef counted;
  counted.Name = "wf";
  counted.Pattern = re("x");
  const struct {
    const char* name;
    std::vector<Option> options;
    bool on_fine, on_error;
    // Whether the pipe's screen comes down to one prefilter (`RawScreen`).
    bool by_prefilter;
  } cases[] = {
      {"no steps", {}, true, true, false},
      {"regex filter", {WithProcessors({errors()})}, false, true, true},
      {"after the shared no-op filter",
       {WithProcessors({logprocessors::SharedNoOpFilter(), errors()})},
       false,
       true,
       true},
      {"regex parser",
       {WithProcessors({logprocessors::NewRegexParser("p", re("(?P<w>error)"))})},
       false,
       true,
       true},
      // Two steps are asked in turn: no one prefilter stands for both.
      {"regex filter and parser",
       {WithProcessors({errors(), logprocessors::NewRegexParser("p", re("(?P<w>(?i)fine)"))})},
       false,
       false,
       false},
      // A step that counts what it sees must see every log: nothing after it is asked.
      {"after a counting filter",
       {WithProcessors({logprocessors::NewFilter("f", counted), errors()})},
       true,
       true,
       false},
      {"after a step of unknown kind",
       {WithProcessors({std::make_shared<RecordingProcessor>("any"), errors()})},
       true,
       true,
       false},
      // The limiters' recorder hears of every offered log.
      {"with a rate limiter",
       {WithProcessors({errors()}), WithRateLimiters({std::make_shared<FakeLimiter>(true)})},
       true,
       true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pipe = NewLogPipe("p", c.options);
    EXPECT_EQ(pipe->MayTake("all is fine", {}), c.on_fine);
    EXPECT_EQ(pipe->MayTake("an ERROR here", {}), c.on_error);
    // Only a pipe that may refuse is asked per record.
    EXPECT_EQ(pipe->TakesAll(), c.on_fine && c.on_error);
    const logprocessors::LiteralPrefilter* screen = pipe->RawScreen();
    EXPECT_EQ(screen != nullptr, c.by_prefilter);
    if (screen != nullptr) {
      EXPECT_EQ(screen->MayMatch("all is fine"), c.on_fine);
      EXPECT_EQ(screen->MayMatch("an ERROR here"), c.on_error);
    }
  }
  // A filter on a field judges the field's text.
  auto on_field =
      NewLogPipe("f", {WithProcessors({logprocessors::NewRegexFilter(
                          "r", re("error"), {logprocessors::WithRegexDataFromField("msg")})})});
  EXPECT_FALSE(on_field->MayTake("error", {{"msg", "fine"}}));
  EXPECT_TRUE(on_field->MayTake("fine", {{"msg", "an error"}}));
  EXPECT_FALSE(on_field->MayTake("error", {}));
  // Its screen reads a field, not the bytes: the pipe is asked.
  EXPECT_EQ(on_field->RawScreen(), nullptr);
}

}  // namespace
}  // namespace mv::pipeline

namespace mv::pipeline {
namespace {

// A recording step that says whether it takes the lines read again.
class ReplayStep final : public testing::RecordingProcessor {
 public:
  ReplayStep(std::string name, bool replays, ptypes::LogProcessResult result)
      : RecordingProcessor(std::move(name), std::move(result)), replays_(replays) {}
  bool Replays() const override { return replays_; }

 private:
  const bool replays_;
};

TEST(LogPipe, LinesReadAgainReachOnlyTheStepsThatDeliverOrDropThem) {
  // A filter, a counter and a forwarder, and a rule pipe behind them that counts too; a pipe whose
  // first step drops every line on purpose keeps a line read again from the forwarder as well.
  auto filter = std::make_shared<ReplayStep>("filter", true, ptypes::ContinueResult);
  auto counter = std::make_shared<ReplayStep>("counter", false, ptypes::ContinueResult);
  auto forwarder = std::make_shared<ReplayStep>("forwarder", true, ptypes::ContinueResult);
  auto rule = std::make_shared<ReplayStep>("rule", false, ptypes::ContinueResult);
  auto dropper = std::make_shared<ReplayStep>("dropper", true, ptypes::StopResult);
  auto succ = NewLogPipe("replay-succ", {WithProcessors({rule})});
  auto head = NewLogPipe("replay", {WithProcessors({filter, counter, forwarder})});
  head->AddSuccessor(succ);
  auto dropping = NewLogPipe("replay-drop", {WithProcessors({dropper, forwarder})});
  (void)head->Start();
  (void)dropping->Start();
  head->AddBatch({testing::MakeLog("new 1")});
  {
    delivery::Replay replay(true);
    head->AddBatch({testing::MakeLog("again 1"), testing::MakeLog("again 2")});
    dropping->AddBatch({testing::MakeLog("dropped on purpose")});
  }
  head->AddBatch({testing::MakeLog("new 2")});
  (void)head->Stop();
  (void)dropping->Stop();
  EXPECT_EQ(filter->Seen(), (Strings{"new 1", "again 1", "again 2", "new 2"}));
  EXPECT_EQ(forwarder->Seen(), (Strings{"new 1", "again 1", "again 2", "new 2"}));
  EXPECT_EQ(counter->Seen(), (Strings{"new 1", "new 2"}));
  EXPECT_EQ(rule->Seen(), (Strings{"new 1", "new 2"}));
  EXPECT_EQ(dropper->Seen(), (Strings{"dropped on purpose"}));
}

std::vector<ilog::Message> Messages(std::initializer_list<std::string> raws) {
  std::vector<ilog::Message> out;
  for (const std::string& raw : raws)
    out.emplace_back(ilog::SharedText("src"), ilog::MakeBytes(raw));
  return out;
}

// A pipe whose steps all observe what a message holds (idle ones aside), that passes nothing on
// and limits no rate, takes a batch as the messages themselves: each step observes them in one
// call between the batch's open and close. Any other pipe does not take messages; a pipe that is
// not running drops them and counts them, as it drops logs.
TEST(LogPipe, APipeOfMessageObserversTakesTheMessagesThemselves) {
  std::vector<std::string> calls;
  auto step = [&](const char* name, BatchStep::Kind kind) {
    return std::make_shared<BatchStep>(name, calls, kind);
  };
  auto rec = std::make_shared<FakeRecorder>();
  auto pipe = NewLogPipe(
      "msgs", {WithProcessors({step("x", BatchStep::kMessages), step("i", BatchStep::kIdle),
                               step("y", BatchStep::kMessages)}),
               WithDropRateRecorder(rec)});
  EXPECT_TRUE(pipe->TakesMessages());
  EXPECT_EQ(pipe->AddMessagesUntil(Messages({"before"}), nullptr), 1u);
  (void)pipe->Start();
  EXPECT_EQ(pipe->AddMessagesUntil(Messages({"1", "2"}), nullptr), 0u);
  EXPECT_EQ(pipe->AddMessagesUntil({}, nullptr), 0u);
  (void)pipe->Stop();
  EXPECT_EQ(pipe->AddMessagesUntil(Messages({"after"}), nullptr), 1u);
  EXPECT_EQ(Join(calls), "x:begin i:begin y:begin x:{1,2} y:{1,2} x:end i:end y:end");
  EXPECT_EQ(pipe->DroppedCount(), 2u);
  EXPECT_EQ(rec->GetPassCount(), 4);

  struct Case {
    const char* name;
    std::vector<std::shared_ptr<ptypes::LogProcessor>> steps;
    bool successor = false;
    bool limiter = false;
  };
  const Case others[] = {
      {"a step per log", {step("m", BatchStep::kMessages), step("s", BatchStep::kStep)}},
      {"an observer of logs only",
       {step("m", BatchStep::kMessages), step("o", BatchStep::kObserver)}},
      {"a successor", {step("m", BatchStep::kMessages)}, true},
      {"a rate limiter", {step("m", BatchStep::kMessages)}, false, true},
  };
  for (const Case& c : others) {
    SCOPED_TRACE(c.name);
    std::vector<Option> options{WithProcessors(c.steps)};
    if (c.limiter) options.push_back(WithRateLimiters({std::make_shared<AlternateLimiter>()}));
    auto p = NewLogPipe(c.name, std::move(options));
    if (c.successor) p->AddSuccessor(NewLogPipe("succ"));
    EXPECT_FALSE(p->TakesMessages());
  }
  // A context ring takes messages while it keeps no line, and wants logs once it keeps them.
  auto ring = logprocessors::NewAnomalyContextRecorder("g", 4, /*read=*/false);
  auto with_ring = NewLogPipe("ring-msgs", {WithProcessors({ring})});
  EXPECT_TRUE(with_ring->TakesMessages());
  ring->KeepLines();
  EXPECT_FALSE(with_ring->TakesMessages());
}

}  // namespace
}  // namespace mv::pipeline
