// What adding and taking down a source costs the pipeline manager: N file sources (default 1,000)
// of one workflow without rules, as discovery adds them when N files appear under a followed glob,
// each "Add" building the source's pipes through the real builder, router, combined-source
// manager, event bus and store, and then the manager's stop taking all of them down. The tailers
// are stand-ins that only start and stop (the file tailer has a bench of its own), so the figures
// are the manager's share of a source's set-up and take-down.
//
// With --lines N, each source's pipes are given a batch of N lines (through the router, as its
// tailer would hand on a read) before the stop, so that the stop also reports every source's last
// partial interval to the workflow's store and feeds, as an agent that read its files does.
//
// The "Add"s are handed over in batches of 64 (as the source watcher sends them) and, as the
// baseline of the same run, one at a time. For each it prints the wall and CPU time (user + system
// of the whole process) per source of the adds and of the stop, medians of --runs runs. For
// instruction counts run it under `valgrind --tool=callgrind` with --runs 1: the adds are
// `mv::pipeline::Manager::Handle`, the stop `mv::pipeline::Manager::Stop`.
//
//   sources_bench [--sources N] [--runs N] [--lines N]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/task/chan.h"
#include "base/task/context.h"
#include "file_add_op.h"
#include "internal/event/event.h"
#include "internal/input/combined/manager.h"
#include "internal/pipeline/manager.h"
#include "internal/store/store.h"
#include "pkg/log/log.h"
#include "pkg/stopper/stopper.h"
#include "records/source.h"

namespace {

using namespace mv;
using Clock = std::chrono::steady_clock;

class StandInTailer : public input::Tailer {
 public:
  base::Status Start() override { return base::Ok(); }
  base::Status Stop() override { return base::Ok(); }
  std::string Name() const override { return "stand-in"; }
};

class StandInIngester : public types::Ingester {
 public:
  void Ingest(ilog::Message) override {}
  std::string Name() const override { return "stand-in"; }
  base::Status Stop() override { return base::Ok(); }
};

class StandInIngesters : public types::IngesterFactory {
 public:
  base::Result<std::unique_ptr<types::Ingester>> Create(const std::string&,
                                                        const std::shared_ptr<types::MessageSink>&,
                                                        const records::SourceDef&) override {
    return std::make_unique<StandInIngester>();
  }
};

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

struct Phase {
  double wall_us = 0;  // per source
  double cpu_us = 0;
};

struct Run {
  Phase add, stop;
};

Run Measure(int sources, size_t batch, int lines) {
  pipeline::ManagerOptions o;
  o.new_tailer =
      [](const records::SourceDef&, std::shared_ptr<types::Ingester>,
         std::shared_ptr<attributes::Provider>) -> base::Result<std::unique_ptr<input::Tailer>> {
    return std::make_unique<StandInTailer>();
  };
  auto mgr =
      pipeline::NewManager(std::make_shared<StandInIngesters>(), input::combined::NewManager(),
                           nullptr, std::make_shared<event::Manager>(), std::move(o));
  mgr->Start();
  auto wc = std::make_shared<ptypes::WorkflowContext>();
  wc->Name = "wf";
  auto store = store::New(nullptr, nullptr, {store::WithName("sources-bench")});
  wc->Store = store;
  mgr->RegisterWorkflow(wc);

  std::vector<records::PipelineOp> ops;
  std::vector<std::string> ids;
  for (int i = 0; i < sources; ++i) {
    ops.push_back(
        bench::FileAddOp("wf", "bench", "/var/log/bench/part-" + std::to_string(i) + ".log"));
    ids.push_back(ops.back().Source.Name());
  }
  // An unknown operation is only logged: once it is taken, every "Add" before it is done.
  records::PipelineOp sync;
  sync.Operation = "Sync";
  ops.push_back(std::move(sync));

  const auto per = [&](Clock::time_point t0, double c0) {
    return Phase{std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / sources,
                 (CpuSeconds() - c0) * 1e6 / sources};
  };
  Run r;
  auto t0 = Clock::now();
  double c0 = CpuSeconds();
  for (size_t from = 0; from < ops.size(); from += batch) {
    std::vector<records::PipelineOp> part(
        std::make_move_iterator(ops.begin() + static_cast<long>(from)),
        std::make_move_iterator(ops.begin() +
                                static_cast<long>(std::min(ops.size(), from + batch))));
    mgr->Notification().SendMany(base::Background(), part);
  }
  r.add = per(t0, c0);
  if (lines > 0) {
    std::vector<ilog::Message> read;
    for (const std::string& id : ids) {
      const ilog::SharedText source(id);
      for (int l = 0; l < lines; ++l) {
        read.emplace_back(source,
                          ilog::MakeLine("a line of the source's file " + std::to_string(l)));
      }
      (void)mgr->router().Deliver(read, nullptr);
    }
  }
  t0 = Clock::now();
  c0 = CpuSeconds();
  stopper::Done done;
  mgr->Stop(done);
  r.stop = per(t0, c0);
  (void)store->Stop();
  return r;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int sources = 1000;
  int runs = 5;
  int lines = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--sources") == 0) sources = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--lines") == 0) lines = std::atoi(argv[i + 1]);
  }
  log::SetLevelWithName("warn");
  std::printf(
      "%d sources of one workflow without rules, %d lines each, %d runs (medians per source)\n",
      sources, lines, runs);
  std::printf("  %-24s %12s %12s %12s %12s\n", "", "add wall us", "add cpu us", "stop wall us",
              "stop cpu us");
  // The two ways alternate, so that neither gets the process's warmer or colder state.
  struct Way {
    const char* name;
    size_t batch;
    std::vector<double> aw, ac, sw, sc;
  };
  Way ways[] = {{"adds in batches of 64", 64, {}, {}, {}, {}},
                {"adds one at a time", 1, {}, {}, {}, {}}};
  for (int r = 0; r < runs; ++r) {
    for (Way& w : ways) {
      const Run m = Measure(sources, w.batch, lines);
      w.aw.push_back(m.add.wall_us);
      w.ac.push_back(m.add.cpu_us);
      w.sw.push_back(m.stop.wall_us);
      w.sc.push_back(m.stop.cpu_us);
    }
  }
  for (const Way& w : ways) {
    std::printf("  %-24s %12.1f %12.1f %12.1f %12.1f\n", w.name, Median(w.aw), Median(w.ac),
                Median(w.sw), Median(w.sc));
  }
  return 0;
}
