// The logs a router makes of a delivery, whichever way it routes a source's run: each pipe's
// logs are compared with those of the per-record loop, which a router takes when its screened
// pipes are asked themselves instead of their prefilters.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/task/clock.h"
#include "base/task/context.h"
#include "internal/logprocessors/literal_prefilter.h"
#include "internal/pipeline/pipeline_testing.h"
#include "internal/pipeline/router.h"
#include "pkg/health/health.h"

namespace mv::pipeline {
namespace {

// Takes every record, or those its prefilter may match: given to the router as its screen
// (`direct`) or only asked through `MayTake`.
class Taker : public ptypes::LogPipe {
 public:
  // `messages`: it takes a batch as the router's messages when the router offers them so.
  Taker(std::string name, const logprocessors::LiteralPrefilter* screen, bool direct,
        bool messages = false)
      : name_(std::move(name)), screen_(screen), direct_(direct), messages_(messages) {}

  std::string Name() const override { return name_; }
  ptypes::Scope Scope() const override { return std::string(ptypes::kRuleSourceScope); }
  bool MayTake(std::string_view raw, const ilog::FieldMap&) const override {
    return screen_ == nullptr || screen_->MayMatch(raw);
  }
  bool TakesAll() const override { return screen_ == nullptr; }
  const logprocessors::LiteralPrefilter* RawScreen() const override {
    return direct_ ? screen_ : nullptr;
  }
  void AddDependent(std::shared_ptr<ptypes::Pipe>) override {}
  void AddSuccessor(std::shared_ptr<ptypes::LogPipe>) override {}
  void Add(ilog::LogPtr log) override {
    ptypes::LogBatch b{std::move(log)};
    AddBatch(std::move(b));
  }
  void AddBatch(ptypes::LogBatch&& logs) override {
    (void)AddBatchUntil(std::move(logs), base::Background());
  }
  size_t AddBatchUntil(ptypes::LogBatch&& logs, const base::ContextPtr&) override {
    std::lock_guard lock(mu_);
    for (auto& l : logs) logs_.push_back(std::move(l));
    logs.clear();
    return 0;
  }
  bool TakesMessages() const override { return messages_; }
  size_t AddMessagesUntil(std::span<const ilog::Message> msgs, const base::ContextPtr&) override {
    std::lock_guard lock(mu_);
    for (const ilog::Message& m : msgs) {
      messages_got_.push_back(std::string(m.DataView()) + " ts " + std::to_string(m.Timestamp) +
                              " size " + std::to_string(static_cast<int>(m.Size())));
    }
    return 0;
  }
  base::Status Start() override { return base::Ok(); }
  base::Status Stop() override { return base::Ok(); }

  std::vector<ilog::LogPtr> Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  // "<raw> ts <time> size <size>" of each message it took as a message.
  std::vector<std::string> Messages() {
    std::lock_guard lock(mu_);
    return messages_got_;
  }

 private:
  const std::string name_;
  const logprocessors::LiteralPrefilter* const screen_;
  const bool direct_;
  const bool messages_;
  std::mutex mu_;
  std::vector<ilog::LogPtr> logs_;
  std::vector<std::string> messages_got_;
};

// A started router on a fake clock, with a health registry and a source table of its own.
struct Rig {
  explicit Rig(bool measure_process_durations)
      : router(testing::StartRouter(combined, clock, health, measure_process_durations)) {}
  ~Rig() { (void)router->Stop(); }
  // The routing time the router stamps on a message that has none.
  int64_t RoutedAt() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch())
        .count();
  }
  base::FakeClock clock;
  health::Registry health;
  std::shared_ptr<input::combined::Manager> combined = input::combined::NewManager(health);
  std::shared_ptr<Router> router;
};

// What a pipe got of one line, as far as it can be compared across routers.
struct Got {
  std::string raw;
  int64_t timestamp;
  double size;
  std::string source_id;
  ilog::FieldMap fields;
  bool own_id;  // the log holds the message's own id, not a copy of its group's
  bool operator==(const Got&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Got& g) {
  return os << "{" << g.raw << " ts " << g.timestamp << " size " << g.size << " id " << g.source_id
            << (g.own_id ? " (own)" : "") << " fields " << g.fields.size() << "}";
}

// Every mix of pipes gets the logs the per-record loop makes, whatever logs the thread kept.
TEST(RouterDeliverTest, EveryMixOfPipesGetsTheLogsOfThePerRecordLoop) {
  auto shared = std::make_shared<logprocessors::SharedLiterals>();
  const re2::RE2 errors_re("(?i)(error|fail|exception)"), warnings_re("(?i)warn");
  const logprocessors::LiteralPrefilter errors(errors_re, shared), warnings(warnings_re, shared);
  ASSERT_TRUE(errors.shares() && warnings.shares());
  const logprocessors::LiteralPrefilter* const all = nullptr;

  struct Pipe {
    const char* group;  // "": filed under the source itself
    const logprocessors::LiteralPrefilter* screen;
    int same_as = -1;  // the pipe filed again, in this group, instead of a new one
  };
  struct Case {
    const char* name;
    std::vector<Pipe> pipes;  // in filing order
  };
  const Case cases[] = {
      {"one pipe that takes all", {{"", all}}},
      {"two pipes that take all", {{"", all}, {"", all}}},
      {"all, then one screened", {{"", all}, {"", &errors}}},
      {"one screened, then all", {{"", &errors}, {"", all}}},
      {"screened between two that take all", {{"", all}, {"", &errors}, {"", all}}},
      {"all and two screened", {{"", all}, {"", &errors}, {"", &warnings}}},
      {"one screened alone", {{"", &errors}}},
      {"two screened alone", {{"", &warnings}, {"", &errors}}},
      {"all for the source, screened in a group", {{"", all}, {"g1", &errors}}},
      {"screened for the source, all in a group", {{"", &errors}, {"g1", all}}},
      {"grouped only, all and screened", {{"g1", all}, {"g1", &errors}}},
      {"two groups, screened in the second", {{"g1", all}, {"g2", &errors}}},
      {"one pipe in two groups beside a screened one",
       {{"g1", all}, {"g2", all, 0}, {"", &errors}}},
  };
  // Lines that match, lines that do not, lines with fields or their own time, a line of a byte
  // above 0x80 (let through by every screen), one empty line.
  struct Line {
    std::string data;
    int64_t ts;
    ilog::FieldMap fields;
  };
  const std::vector<Line> lines = {
      {"all is fine 1", 0, {}},
      {"ERROR 2", 0, {}},
      {"a warning 3", 7, {}},
      {"failed 4", 0, {{"f", "1"}}},
      {"fine with fields 5", 9, {{"f", "2"}, {"g", "3"}}},
      {"no exception, a warning 6", 0, {}},
      {"caf\xc3\xa9 7", 0, {}},
      {"", 0, {}},
      {"fine again 9", 0, {}},
  };

  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/deliver-" + std::to_string(n++) + ".log";
    // The first router asks the prefilters directly where it can, the second asks every pipe.
    std::vector<std::vector<std::vector<Got>>> results;  // [router][pipe][log]
    for (const bool direct : {true, false}) {
      SCOPED_TRACE(direct ? "direct" : "asked");
      Rig rig(/*measure_process_durations=*/false);
      Router* const router = rig.router.get();
      std::vector<std::shared_ptr<Taker>> pipes;
      records::SourceDef src;
      for (const Pipe& p : c.pipes) {
        src = testing::FileSource(path, p.group);
        auto pipe = p.same_as >= 0 ? pipes[p.same_as]
                                   : std::make_shared<Taker>("p" + std::to_string(pipes.size()),
                                                             p.screen, direct);
        router->RegisterPipe(src, pipe);
        rig.combined->Add(src.Name(), src.GroupID());
        pipes.push_back(std::move(pipe));
      }
      // Two runs of the source with a run of an unknown source between them.
      std::vector<ilog::Message> batch;
      std::map<const char*, size_t> own_ids;  // the text of each message's own id -> its line
      for (size_t round = 0; round < 2; ++round) {
        for (size_t i = 0; i < lines.size(); ++i) {
          ilog::Message m;
          m.ID = src.Name();
          own_ids[m.ID.c_str()] = i;
          m.Data = ilog::MakeBytes(std::string(lines[i].data));
          m.Timestamp = lines[i].ts;
          m.Fields = lines[i].fields;
          batch.push_back(std::move(m));
        }
        if (round == 0) {
          ilog::Message stranger;
          stranger.ID = ilog::SharedText("/nobody.log");
          stranger.Data = ilog::MakeBytes(std::string("ERROR from nobody"));
          batch.push_back(std::move(stranger));
        }
      }
      const int64_t routed_at = rig.RoutedAt();
      // Logs the thread's last round gave back whole (fewer than a run needs, or more) are
      // filled in place, or given back, as new ones would be.
      std::vector<ilog::LogPtr> used;
      for (size_t k = 0; k < (n % 2 == 0 ? 3 : 40); ++k) {
        ilog::LogPtr& log = used.emplace_back(ilog::MakeLog());
        log->RawData = ilog::MakeLine("used");
        log->Fields["old"] = "x";
        log->Timestamp = 1;
      }
      ilog::RecycleList(used);
      ASSERT_EQ(router->Deliver(batch, nullptr), 0u);
      EXPECT_TRUE(batch.empty());
      auto& mine = results.emplace_back();
      for (size_t i = 0; i < pipes.size(); ++i) {
        SCOPED_TRACE("pipe " + std::to_string(i));
        const logprocessors::LiteralPrefilter* screen = c.pipes[i].screen;
        auto& got = mine.emplace_back();
        // A pipe filed twice gets the logs of both filings, one after the other for each line.
        size_t filings = 0;
        for (const Pipe& p : c.pipes) {
          if (p.same_as == static_cast<int>(i)) ++filings;
        }
        if (c.pipes[i].same_as >= 0) continue;
        std::vector<std::string> want;
        for (size_t round = 0; round < 2; ++round) {
          for (const Line& l : lines) {
            if (screen != nullptr && !screen->MayMatch(l.data)) continue;
            for (size_t k = 0; k <= filings; ++k) want.push_back(l.data);
          }
        }
        std::vector<std::string> raws;
        for (const ilog::LogPtr& l : pipes[i]->Logs()) {
          raws.emplace_back(l->Raw());
          got.push_back({std::string(l->Raw()), l->Timestamp, l->OriginalByteSize, l->SourceID,
                         l->Fields, own_ids.contains(l->SourceID.c_str())});
          // Stamped with the routing time when the message had none of its own.
          if (l->Timestamp != 7 && l->Timestamp != 9) {
            EXPECT_EQ(l->Timestamp, routed_at);
          }
          EXPECT_EQ(l->OriginalByteSize, static_cast<double>(l->Raw().size()));
          // A scan a log carries is of its own bytes and says what a scan of them says.
          if (l->Scanned.set != 0) {
            EXPECT_EQ(l->Scanned.set, shared->id());
            EXPECT_EQ(l->Scanned.data, l->Raw().data());
            EXPECT_EQ(l->Scanned.size, l->Raw().size());
            for (const auto* judge : {&errors, &warnings}) {
              EXPECT_EQ(judge->Judge(l->Raw(), l->Scanned), judge->Judge(std::string(l->Raw())));
            }
          } else if (screen != nullptr && direct && !l->Raw().empty()) {
            ADD_FAILURE() << "a screened log without its scan: " << l->Raw();
          }
        }
        EXPECT_EQ(raws, want);
      }
      // Of the logs of each line, one at most holds the message's own id, and only when its
      // pipe is filed under the source itself.
      std::map<const char*, int> holders;
      for (size_t i = 0; i < pipes.size(); ++i) {
        if (c.pipes[i].same_as >= 0) continue;
        for (const ilog::LogPtr& l : pipes[i]->Logs()) {
          if (!own_ids.contains(l->SourceID.c_str())) continue;
          EXPECT_EQ(c.pipes[i].group, std::string()) << "pipe " << i;
          ++holders[l->SourceID.c_str()];
        }
      }
      for (const auto& [id, count] : holders) EXPECT_EQ(count, 1) << "line " << own_ids[id];
    }
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0], results[1]);
  }
}

// A source whose one pipe takes messages hands it each run's messages themselves, stamped with
// the routing time where they had none, in order; beside another pipe of the source it gets
// logs, as any pipe does.
TEST(RouterDeliverTest, APipeThatTakesMessagesGetsTheRunsOfItsSourceAsTheyAre) {
  for (const bool beside : {false, true}) {
    SCOPED_TRACE(beside ? "beside another pipe" : "alone");
    Rig rig(/*measure_process_durations=*/true);
    Router* const router = rig.router.get();
    const records::SourceDef src = testing::FileSource("/messages.log");
    auto observer = std::make_shared<Taker>("observer", nullptr, true, /*messages=*/true);
    auto other = std::make_shared<Taker>("other", nullptr, true);
    router->RegisterPipe(src, observer);
    if (beside) router->RegisterPipe(src, other);
    rig.combined->Add(src.Name(), src.GroupID());
    const int64_t routed_at = rig.RoutedAt();
    // Two runs of the source, a stranger's line between them.
    std::vector<ilog::Message> batch;
    auto add = [&](const std::string& id, const std::string& raw, int64_t ts) {
      ilog::Message& m = batch.emplace_back(ilog::SharedText(id), ilog::MakeBytes(raw));
      m.Timestamp = ts;
    };
    add(src.Name(), "one", 0);
    add(src.Name(), "two", 5);
    add("/nobody.log", "stranger", 0);
    add(src.Name(), "three", 0);
    ASSERT_EQ(router->Deliver(batch, nullptr), 0u);
    EXPECT_TRUE(batch.empty());
    const std::string at = " ts " + std::to_string(routed_at);
    const std::vector<std::string> want = {"one" + at + " size 3", "two ts 5 size 3",
                                           "three" + at + " size 5"};
    for (Taker* pipe : {observer.get(), other.get()}) {
      SCOPED_TRACE(pipe->Name());
      std::vector<std::string> logs;
      for (const ilog::LogPtr& l : pipe->Logs()) {
        logs.push_back(std::string(l->Raw()) + " ts " + std::to_string(l->Timestamp) + " size " +
                       std::to_string(static_cast<int>(l->OriginalByteSize)));
      }
      const bool as_messages = pipe == observer.get() && !beside;
      const bool reached = pipe == observer.get() || beside;
      EXPECT_EQ(pipe->Messages(), as_messages ? want : std::vector<std::string>{});
      EXPECT_EQ(logs, reached && !as_messages ? want : std::vector<std::string>{});
    }
  }
}

}  // namespace
}  // namespace mv::pipeline
