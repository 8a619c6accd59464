// Masks and clusters each Loghub sample with both clustering algorithms and
// prints, per dataset: the number of clusters, the grouping accuracy against
// the ground-truth event ids (the share of lines whose cluster holds exactly
// the lines of their event), and clustering throughput in lines per second
// on the masked lines, next to a baseline measured in the same run (splitting
// the same masked lines into tokens) and the similarity walk done plainly.
//
//   clustering_tool [--raw] [--detail DATASET] [loghub dir]
// --raw clusters whole log lines instead of the message column; --detail
// lists, for one dataset, the events the prefix tree splits or merges.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/cluster/algo/drain/drain.h"
#include "internal/cluster/preprocess.h"
#include "internal/cluster/similarity.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> ParseCsvLine(const std::string& line) {
  std::vector<std::string> out(1);
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        out.back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        out.back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

struct Dataset {
  std::string name;
  std::vector<std::string> text;    // what is clustered, before masking
  std::vector<std::string> events;  // ground-truth event id per line
};

bool Load(const std::string& dir, const std::string& name, bool raw, Dataset& d) {
  std::ifstream csv(dir + "/" + name + "/" + name + "_2k.log_structured.csv");
  std::ifstream log(dir + "/" + name + "/" + name + "_2k.log");
  if (!csv || !log) return false;
  std::string line;
  std::getline(csv, line);
  auto header = ParseCsvLine(line);
  size_t content = 0, event = 0;
  for (size_t i = 0; i < header.size(); ++i) {
    if (header[i] == "Content") content = i;
    if (header[i] == "EventId") event = i;
  }
  d.name = name;
  std::string raw_line;
  while (std::getline(csv, line)) {
    auto f = ParseCsvLine(line);
    if (f.size() != header.size()) continue;
    std::getline(log, raw_line);
    d.text.push_back(raw ? raw_line : f[content]);
    d.events.push_back(f[event]);
  }
  return true;
}

double GroupingAccuracy(const std::vector<uint64_t>& clusters,
                        const std::vector<std::string>& events) {
  std::map<std::string, size_t> event_size;
  std::map<uint64_t, std::pair<std::set<std::string>, size_t>> cluster_events;
  for (size_t i = 0; i < events.size(); ++i) {
    ++event_size[events[i]];
    auto& ce = cluster_events[clusters[i]];
    ce.first.insert(events[i]);
    ++ce.second;
  }
  size_t correct = 0;
  for (const auto& [id, ce] : cluster_events) {
    if (ce.first.size() == 1 && event_size[*ce.first.begin()] == ce.second) correct += ce.second;
  }
  return events.empty() ? 0 : static_cast<double>(correct) / static_cast<double>(events.size());
}

// Runs `pass` (one full pass over the lines with fresh state) until at least
// 0.3 s have gone by; returns lines per second.
template <typename Pass>
double Rate(size_t lines, Pass&& pass) {
  size_t runs = 0;
  auto start = Clock::now();
  double secs = 0;
  do {
    pass();
    ++runs;
    secs = std::chrono::duration<double>(Clock::now() - start).count();
  } while (secs < 0.3);
  return static_cast<double>(lines * runs) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  bool raw = false;
  std::string dir = MV_LOGHUB_DIR;
  std::string detail;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--raw") == 0) {
      raw = true;
    } else if (std::strcmp(argv[i], "--detail") == 0 && i + 1 < argc) {
      detail = argv[++i];
    } else {
      dir = argv[i];
    }
  }
  std::printf("input: %s\n", raw ? "whole lines" : "message column");
  std::printf("%-10s %6s | %8s %6s %10s %10s | %8s %6s %10s | %10s\n", "dataset", "lines",
              "sim.clus", "GA", "lines/s", "plain l/s", "tree.clu", "GA", "lines/s", "split l/s");
  double sum_sim = 0, sum_tree = 0;
  int count = 0;
  for (const char* name :
       {"Apache", "BGL", "HDFS", "HealthApp", "Linux", "OpenSSH", "Spark", "Zookeeper"}) {
    Dataset d;
    if (!Load(dir, name, raw, d)) {
      std::printf("%-10s missing\n", name);
      continue;
    }
    std::vector<std::string> masked;
    for (const auto& t : d.text) masked.push_back(mv::cluster::PreprocessV1Ragel(t));

    std::vector<uint64_t> sim_ids, tree_ids;
    size_t sim_clusters = 0, tree_clusters = 0;
    {
      mv::types::ClusterList list;
      for (const auto& m : masked) {
        auto r = mv::cluster::ApplyV1(list, m);
        if (r->is_new) list.push_back(r->cluster);
        sim_ids.push_back(r->cluster->ID);
      }
      sim_clusters = list.size();
      auto parser = mv::drain::NewLogParser();
      for (const auto& m : masked) tree_ids.push_back(parser->Parse({}, m)->cluster->ID);
      tree_clusters = parser->size();
    }
    if (detail == name) {
      // Per event: its clusters, with one masked line each.
      std::map<std::string, std::map<uint64_t, std::string>> by_event;
      std::map<uint64_t, std::set<std::string>> events_of;
      for (size_t i = 0; i < masked.size(); ++i) {
        by_event[d.events[i]].emplace(tree_ids[i], masked[i]);
        events_of[tree_ids[i]].insert(d.events[i]);
      }
      for (const auto& [ev, cl] : by_event) {
        bool merged = false;
        for (const auto& [id, line] : cl) merged |= events_of[id].size() > 1;
        if (cl.size() == 1 && !merged) continue;
        std::printf("%s: %zu clusters%s\n", ev.c_str(), cl.size(), merged ? " (merged)" : "");
        int shown = 0;
        for (const auto& [id, line] : cl) {
          if (shown++ < 3)
            std::printf("    [%llu] %s\n", static_cast<unsigned long long>(id), line.c_str());
        }
      }
    }
    double sim_rate = Rate(masked.size(), [&] {
      mv::types::ClusterList list;
      for (const auto& m : masked) {
        auto r = mv::cluster::ApplyV1(list, m);
        if (r->is_new) list.push_back(r->cluster);
      }
    });
    double plain_rate = Rate(masked.size(), [&] {
      mv::types::ClusterList list;
      for (const auto& m : masked) {
        auto tokens = mv::cluster::Tokenize(m);
        if (mv::cluster::detail::FirstSimilarPlain(list, tokens) < 0) {
          list.push_back(std::make_shared<mv::types::ClusterData>(0, m, 1, tokens, ""));
        }
      }
    });
    double tree_rate = Rate(masked.size(), [&] {
      auto parser = mv::drain::NewLogParser();
      for (const auto& m : masked) parser->Parse({}, m);
    });
    size_t sink = 0;
    double split_rate = Rate(masked.size(), [&] {
      for (const auto& m : masked) sink += mv::cluster::Tokenize(m).size();
    });
    double ga_sim = GroupingAccuracy(sim_ids, d.events);
    double ga_tree = GroupingAccuracy(tree_ids, d.events);
    sum_sim += ga_sim;
    sum_tree += ga_tree;
    ++count;
    std::printf("%-10s %6zu | %8zu %6.3f %10.0f %10.0f | %8zu %6.3f %10.0f | %10.0f\n", name,
                masked.size(), sim_clusters, ga_sim, sim_rate, plain_rate, tree_clusters, ga_tree,
                tree_rate, split_rate + static_cast<double>(sink % 2) * 0);
  }
  if (count > 0) {
    std::printf("mean grouping accuracy: similarity %.3f, prefix tree %.3f\n", sum_sim / count,
                sum_tree / count);
  }
  return 0;
}
