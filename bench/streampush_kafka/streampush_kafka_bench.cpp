// Messages per second from the Kafka pusher's `BatchPush` into librdkafka's mock cluster, against
// the baseline of the same run: librdkafka's own producer loop writing the same message texts
// with the same producer settings. Each round builds a producer, writes kBatchesPerRound batches
// of 1000 numbers and flushes, so every counted message reached the mock broker. Compare the
// messages_per_second columns; absolute figures depend on the machine.
#include <benchmark/benchmark.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "internal/integration/kafka/kafka_pusher.h"

namespace {

using namespace mv;

// One batch is 10 x 100 = 1000 messages, and a round of 100 batches is 100000.
constexpr int kGroups = 10;
constexpr int kPerGroup = 100;
constexpr int kBatchesPerRound = 100;
constexpr char kTopic[] = "bench";

// The mock broker lives inside a librdkafka handle, which is needed only to host it; the
// benchmarked producers are separate handles that connect through bootstraps.
struct Cluster {
  rd_kafka_t* handle = nullptr;
  rd_kafka_mock_cluster_t* mock = nullptr;
  std::string bootstraps;
  Cluster() {
    char errstr[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "log_level", "0", errstr, sizeof(errstr));
    // On success librdkafka takes over conf, so it is not destroyed here.
    handle = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof(errstr));
    mock = rd_kafka_mock_cluster_new(handle, 1);
    // A single partition, so whichever partitioner is set, all messages end up in the same one.
    rd_kafka_mock_topic_create(mock, kTopic, 1, 1);
    bootstraps = rd_kafka_mock_cluster_bootstraps(mock);
  }
  ~Cluster() {
    // The cluster belongs to the handle and has to go first.
    rd_kafka_mock_cluster_destroy(mock);
    rd_kafka_destroy(handle);
  }
};

// Built on the first call and kept until the process exits, so both benchmarks write to the same
// broker and topic.
Cluster& TheCluster() {
  static Cluster c;
  return c;
}

// Values run from 12.5 to 111.5 in each group, under the names rule0.count to rule9.count.
// BM_KafkaPusher pushes this batch itself, while the baseline sends what Texts makes of it.
records::Observations MakeBatch() {
  records::Observations b;
  for (int g = 0; g < kGroups; ++g) {
    auto attrs = std::make_shared<records::ObservationAttributes>();
    attrs->Name = "rule" + std::to_string(g) + ".count";
    attrs->LogType = "metric";
    auto group = std::make_shared<records::ObservationGroup>();
    group->Attributes = attrs;
    for (int i = 0; i < kPerGroup; ++i) {
      auto o = std::make_shared<records::Observation>();
      o->FloatValue = 12.5 + i;
      group->Observations.push_back(o);
    }
    b.Groups.push_back(group);
  }
  return b;
}

// The texts the pusher writes for one batch.
std::vector<std::string> Texts(const records::Observations& b) {
  // The first entry is "rule0.count: 12.500000". FloatValue is read without a check, so this works
  // only for batches made of numbers, as those of MakeBatch are.
  std::vector<std::string> out;
  for (const auto& g : b.Groups) {
    for (const auto& o : g->Observations) {
      char buf[64];
      std::snprintf(buf, sizeof(buf), "%.6f", *o->FloatValue);
      out.push_back(g->Attributes->Name + ": " + buf);
    }
  }
  return out;
}

// The batch is made once outside the timed loop, but creating and stopping the pusher are timed,
// just as the baseline times its producer's creation and flush.
void BM_KafkaPusher(benchmark::State& state) {
  const auto batch = MakeBatch();
  kafka::KafkaOptions o;
  o.properties["log_level"] = "0";
  for (auto _ : state) {
    auto p = kafka::NewKafkaPusher(records::Features{}, {TheCluster().bootstraps}, kTopic,
                                   std::nullopt, std::nullopt, o);
    if (!p) {
      state.SkipWithError(p.error().message().c_str());
      return;
    }
    for (int i = 0; i < kBatchesPerRound; ++i) {
      if (!(*p)->BatchPush(batch)) state.SkipWithError("BatchPush failed");
    }
    if (!(*p)->Stop()) state.SkipWithError("Stop failed");
  }
  // Three iterations, for example, give 300000 messages. kIsRate divides the total by the elapsed
  // time, which UseRealTime makes wall time.
  const double msgs =
      static_cast<double>(state.iterations()) * kBatchesPerRound * kGroups * kPerGroup;
  state.counters["messages_per_second"] = benchmark::Counter(msgs, benchmark::Counter::kIsRate);
}

// librdkafka's own loop: produce each prepared text, serve delivery reports, flush.
void BM_LibrdkafkaProducerLoop(benchmark::State& state) {
  const auto texts = Texts(MakeBatch());
  char errstr[256];
  for (auto _ : state) {
    // A new configuration is needed every round because rd_kafka_new takes it over.
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", TheCluster().bootstraps.c_str(), errstr,
                      sizeof(errstr));
    // These settings have to stay equal to the pusher's, or the two columns would compare
    // different producers.
    rd_kafka_conf_set(conf, "partitioner", "murmur2_random", errstr, sizeof(errstr));
    rd_kafka_conf_set(conf, "message.timeout.ms", "60000", errstr, sizeof(errstr));
    rd_kafka_conf_set(conf, "socket.connection.setup.timeout.ms", "30000", errstr, sizeof(errstr));
    rd_kafka_conf_set(conf, "log_level", "0", errstr, sizeof(errstr));
    // The callback does nothing, but having one makes librdkafka issue a delivery report per
    // message, whose cost then counts here too.
    rd_kafka_conf_set_dr_msg_cb(conf, [](rd_kafka_t*, const rd_kafka_message_t*, void*) {});
    rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof(errstr));
    rd_kafka_topic_t* rkt = rd_kafka_topic_new(rk, kTopic, nullptr);
    for (int i = 0; i < kBatchesPerRound; ++i) {
      for (const auto& t : texts) {
        // A nonzero result, as when the local queue is full, leads to a poll of up to 10 ms, which
        // serves reports and so frees room before the retry. With the copy flag librdkafka does
        // not keep the pointer, so the texts can be sent again.
        while (rd_kafka_produce(rkt, RD_KAFKA_PARTITION_UA, RD_KAFKA_MSG_F_COPY,
                                const_cast<char*>(t.data()), t.size(), nullptr, 0, nullptr) != 0) {
          rd_kafka_poll(rk, 10);
        }
        // A zero timeout serves whatever reports are ready without blocking.
        rd_kafka_poll(rk, 0);
      }
    }
    rd_kafka_flush(rk, 10000);
    // The topic handle is released before the producer it was made from.
    rd_kafka_topic_destroy(rkt);
    rd_kafka_destroy(rk);
  }
  const double msgs = static_cast<double>(state.iterations()) * kBatchesPerRound * texts.size();
  state.counters["messages_per_second"] = benchmark::Counter(msgs, benchmark::Counter::kIsRate);
}

// The pair is registered twice so that the two alternate; a gap between equal rows shows how much
// the machine itself varies.
BENCHMARK(BM_LibrdkafkaProducerLoop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KafkaPusher)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibrdkafkaProducerLoop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KafkaPusher)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
