/*
 * Turns the entry of a Kafka stream into librdkafka properties, starts a producer from them and
 * writes batches of numbers to it as text. Settings pass through plain string maps, so the TLS and
 * SASL parts are checked apart and merged before anything is created. Writers queue under a shared
 * lock, while the close takes the same lock alone. Delivery results come back later, as callbacks
 * on whichever thread polls the producer: the poll thread, a writer or the closing thread. They
 * meet in counters under a second mutex, from which the next batch, the close and the periodic log
 * line each draw.
 */
#include "internal/integration/kafka/kafka_pusher.h"

#include <librdkafka/rdkafka.h>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <charconv>
#include <cmath>
#include <condition_variable>
#include <string_view>
#include <utility>

#include "base/sprintf.h"
#include "internal/integration/stream/walk.h"
#include "pkg/log/log.h"

namespace mv::kafka {
namespace {

using base::Sprintf;

constexpr std::string_view kPlain = "PLAIN";
constexpr std::string_view kScram256 = "SCRAM-SHA-256";
constexpr std::string_view kScram512 = "SCRAM-SHA-512";
// Connections that have not completed set-up within this time are dropped.
constexpr int kConnectionSetupMs = 30000;
// How often the poll thread serves delivery reports when no batch does.
constexpr std::chrono::milliseconds kPollPeriod{50};

// Frees the configuration on the error returns before rd_kafka_new has taken it over.
struct ConfDeleter {
  void operator()(rd_kafka_conf_t* c) const { rd_kafka_conf_destroy(c); }
};
using ConfPtr = std::unique_ptr<rd_kafka_conf_t, ConfDeleter>;

base::Status Set(rd_kafka_conf_t* conf, const std::string& key, const std::string& value) {
  char errstr[512];
  if (rd_kafka_conf_set(conf, key.c_str(), value.c_str(), errstr, sizeof(errstr)) !=
      RD_KAFKA_CONF_OK) {
    return base::Fail(std::string(errstr));
  }
  return base::Ok();
}

// PEM text written by `write` into a memory buffer.
template <typename F>
base::Result<std::string> ToPEM(F&& write) {
  // The BIO owns the bytes and BIO_get_mem_data only points into its buffer, so the text is copied
  // into the result before the BIO is freed on return.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || write(bio.get()) != 1) return base::Fail("failed to encode PEM");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// The message text "%s: %f": plain decimal with six digits; non-finite values as the system's
// formatting writes them.
void FormatValue(std::string& out, const std::string& name, double v) {
  out.assign(name);
  out.append(": ");
  if (!std::isfinite(v)) {
    out.append(Sprintf("%f", v));
    return;
  }
  // to_chars with a precision writes exactly what printf's "%.6f" does, without its locale work.
  char buf[400];
  // The largest double has 309 digits before the point; with a sign, the point and six decimals
  // that is 317 characters, so 400 hold any finite value. The value 2.5 under the name x gives "x:
  // 2.500000".
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed, 6);
  if (ec == std::errc()) {
    out.append(buf, end);
  } else {
    out.append(Sprintf("%f", v));
  }
}

void LogFromLibrary(const rd_kafka_t*, int level, const char* fac, const char* buf) {
  // librdkafka's own lines (connection attempts, retries) are detail for debugging; failures that
  // matter reach the caller through the delivery reports.
  if (level <= 3) {
    log::Debug("kafka %s: %s", fac, buf);
  } else if (log::TraceOn()) {
    log::Trace("kafka %s: %s", fac, buf);
  }
}

}  // namespace

base::Result<std::vector<std::string>> parseKafkaEndpoint(const std::string& endpoint) {
  std::vector<std::string> brokers;
  size_t start = 0;
  // `<=` lets the loop also look at the empty part after a trailing comma, or at an empty
  // endpoint, where start equals the size; the step at the end then moves start past it.
  while (start <= endpoint.size()) {
    size_t comma = endpoint.find(',', start);
    if (comma == std::string::npos) comma = endpoint.size();
    std::string_view part(endpoint.data() + start, comma - start);
    const auto first = part.find_first_not_of(" \t\n\r\v\f");
    if (first != std::string_view::npos) {
      const auto last = part.find_last_not_of(" \t\n\r\v\f");
      brokers.emplace_back(part.substr(first, last - first + 1));
    }
    start = comma + 1;
  }
  if (brokers.empty()) {
    return base::Fail(
        Sprintf("Invalid kafka config, no valid broker found in Kafka endpoint: %q", endpoint));
  }
  return brokers;
}

base::Result<StreamSettings> ReadStream(const config::KafkaStream& entry) {
  auto brokers = parseKafkaEndpoint(entry.Endpoint);
  if (!brokers) return base::Fail(brokers.error());
  StreamSettings s;
  s.brokers = std::move(*brokers);
  s.topic = entry.Topic;
  if (entry.TLS) {
    const config::TLS& t = *entry.TLS;
    s.tls = tlsext::Config{t.DisableVerify, t.CAFile,      t.CAPath,        t.CRTFile,
                           t.KeyFile,       t.KeyPassword, t.ClientAuthType};
  }
  if (entry.SASL) {
    // value_or replaces only an absent mechanism. One that is present but empty stays empty, and
    // loadSASLConfig then gives no properties, which leaves SASL off.
    s.sasl = SASLConfig{entry.SASL->Username, entry.SASL->Password,
                        entry.SASL->Mechanism.value_or(std::string(kPlain))};
  }
  return s;
}

base::Result<std::shared_ptr<types::StoppablePusher>> FromStream(
    const records::Features& features, const runtime::EnvironmentPtr& /*env*/,
    const config::KafkaStream& entry) {
  auto s = ReadStream(entry);
  if (!s) return base::Fail(s.error());
  // `s->tls` is a plain record and so fills the optional parameter even without a tls block:
  // producers built on this path use ssl or sasl_ssl.
  auto p = NewKafkaPusher(features, s->brokers, s->topic, s->tls, s->sasl);
  if (!p) return base::Fail(Sprintf("failed to initialize kafka pusher. err: %v", p.error()));
  return std::shared_ptr<types::StoppablePusher>(std::move(*p));
}

base::Result<std::map<std::string, std::string>> loadSASLConfig(const SASLConfig& sasl) {
  std::map<std::string, std::string> props;
  if (sasl.Mechanism.empty()) return props;
  if (sasl.Mechanism != kPlain && sasl.Mechanism != kScram256 && sasl.Mechanism != kScram512) {
    return base::Fail(Sprintf("invalid SASL mechanism: %s supported mechanisms: %s/%s/%s",
                              sasl.Mechanism, kPlain, kScram256, kScram512));
  }
  props["sasl.mechanisms"] = sasl.Mechanism;
  props["sasl.username"] = sasl.Username;
  props["sasl.password"] = sasl.Password;
  return props;
}

base::Result<std::map<std::string, std::string>> TLSProperties(const tlsext::TLSConfig& tls) {
  std::map<std::string, std::string> props;
  if (!tls.roots.empty()) {
    std::string pem;
    for (const auto& root : tls.roots) {
      auto one = ToPEM([&](BIO* b) { return PEM_write_bio_X509(b, root.get()); });
      if (!one) return base::Fail(one.error());
      pem += *one;
    }
    props["ssl.ca.pem"] = std::move(pem);
  }
  // A client certificate is passed on only with its chain, and its key goes with it, so neither
  // property is set without the other.
  if (!tls.certificates.empty() && !tls.certificates.front().chain.empty()) {
    const auto& cert = tls.certificates.front();
    std::string chain;
    for (const auto& c : cert.chain) {
      auto one = ToPEM([&](BIO* b) { return PEM_write_bio_X509(b, c.get()); });
      if (!one) return base::Fail(one.error());
      chain += *one;
    }
    // The key was decrypted when the settings were loaded; it only travels in memory from here.
    auto key = ToPEM([&](BIO* b) {
      // A null cipher writes the key unencrypted, so librdkafka needs no password for it.
      return PEM_write_bio_PrivateKey(b, cert.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    if (!key) return base::Fail(key.error());
    props["ssl.certificate.pem"] = std::move(chain);
    props["ssl.key.pem"] = std::move(*key);
  }
  if (tls.insecure_skip_verify) {
    props["enable.ssl.certificate.verification"] = "false";
    props["ssl.endpoint.identification.algorithm"] = "none";
  } else {
    props["ssl.endpoint.identification.algorithm"] = "https";
  }
  return props;
}

base::Result<std::shared_ptr<KafkaPusher>> NewKafkaPusher(const records::Features& features,
                                                          const std::vector<std::string>& brokers,
                                                          const std::string& topic,
                                                          const std::optional<tlsext::Config>& tls,
                                                          const std::optional<SASLConfig>& sasl,
                                                          KafkaOptions options) {
  std::map<std::string, std::string> props;
  bool use_tls = false;
  if (tls) {
    auto conf = tlsext::LoadTLSConfig(*tls);
    if (!conf) return base::Fail(Sprintf("invalid tls config %v", conf.error()));
    auto tls_props = TLSProperties(**conf);
    if (!tls_props) return base::Fail(Sprintf("invalid tls config %v", tls_props.error()));
    props.merge(*tls_props);
    use_tls = true;
  }
  bool use_sasl = false;
  std::string mechanism;
  if (sasl) {
    auto sasl_props = loadSASLConfig(*sasl);
    if (!sasl_props) return base::Fail(Sprintf("invalid sasl config %v", sasl_props.error()));
    // Read before the merge below, which moves the entries out and leaves sasl_props empty.
    use_sasl = !sasl_props->empty();
    mechanism = sasl->Mechanism;
    props.merge(*sasl_props);
  }
  if (brokers.empty()) return base::Fail("kafka producer needs at least one broker");
  if (topic.empty()) return base::Fail("kafka producer needs a topic");

  std::string servers;
  for (const auto& b : brokers) {
    if (!servers.empty()) servers += ',';
    servers += b;
  }
  props["bootstrap.servers"] = servers;
  props["security.protocol"] =
      use_tls ? (use_sasl ? "sasl_ssl" : "ssl") : (use_sasl ? "sasl_plaintext" : "plaintext");
  props["partitioner"] = "murmur2_random";
  props["socket.connection.setup.timeout.ms"] = std::to_string(kConnectionSetupMs);
  props["message.timeout.ms"] = std::to_string(options.message_timeout.count());
  props["client.id"] = "morvantis-agent";
  // Set last and by assignment, so an option replaces the pusher's own value for the same name,
  // security.protocol included.
  for (const auto& [k, v] : options.properties) props[k] = v;

  ConfPtr conf(rd_kafka_conf_new());
  for (const auto& [key, value] : props) {
    auto st = Set(conf.get(), key, value);
    if (st) continue;
    if (key == "sasl.mechanisms") {
      return base::Fail(Sprintf("invalid sasl config %v",
                                Sprintf("SASL mechanism %s error:%v", mechanism, st.error())));
    }
    if (key.starts_with("ssl.") || key.starts_with("enable.ssl")) {
      return base::Fail(Sprintf("invalid tls config %v", st.error()));
    }
    // The property's value may be a secret: name only the property.
    return base::Fail(Sprintf("invalid kafka producer setting %s: %v", key, st.error()));
  }

  // The pusher must exist before the producer, as its address goes into the configuration for the
  // callbacks. That address is a raw pointer: Stop, which the destructor calls, destroys the
  // producer while the pusher still lives.
  std::shared_ptr<KafkaPusher> p(new KafkaPusher(features, topic, std::move(options)));
  rd_kafka_conf_set_opaque(conf.get(), p.get());
  rd_kafka_conf_set_dr_msg_cb(conf.get(), &KafkaPusher::OnDelivery);
  rd_kafka_conf_set_log_cb(conf.get(), &LogFromLibrary);
  rd_kafka_conf_set_error_cb(conf.get(), &KafkaPusher::OnError);

  char errstr[512];
  // On success rd_kafka_new owns the configuration.
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf.get(), errstr, sizeof(errstr));
  // On failure the configuration still belongs to `conf`. With running_ cleared, the destructor's
  // Stop returns at once.
  if (rk == nullptr) {
    p->running_ = false;
    return base::Fail(std::string(errstr));
  }
  conf.release();
  rd_kafka_topic_t* rkt = rd_kafka_topic_new(rk, topic.c_str(), nullptr);
  if (rkt == nullptr) {
    // The cause is fetched first, since destroying the producer may overwrite the last error.
    std::string cause = rd_kafka_err2str(rd_kafka_last_error());
    rd_kafka_destroy(rk);
    p->running_ = false;
    return base::Fail(Sprintf("invalid kafka topic %q: %s", topic, cause));
  }
  p->rk_ = rk;
  p->rkt_ = rkt;
  // Started last: PollLoop uses rk_ without a lock, so the handle must be in place before the
  // thread runs.
  p->poller_ =
      base::NamedThread("kafka-poll", [raw = p.get()](std::stop_token st) { raw->PollLoop(st); });
  return p;
}

// Starting the log clock at construction holds back the first failure line for a full
// kKafkaFailureLogPeriod, unless Stop forces it; until then failures are only counted.
KafkaPusher::KafkaPusher(records::Features features, std::string topic, KafkaOptions options)
    : features_(std::move(features)),
      topic_(std::move(topic)),
      options_(std::move(options)),
      last_log_(std::chrono::steady_clock::now()) {}

KafkaPusher::~KafkaPusher() { (void)Stop(); }

// Runs inside rd_kafka_poll or rd_kafka_flush, on the thread that called it. It takes
// failures_mu_, so nobody may poll or flush while holding that mutex. A failure enters three
// counters: the total that stays, the pending one drained by TakeFailures and the unlogged one
// drained by LogFailures; draining one leaves the others as they are.
void KafkaPusher::OnDelivery(rd_kafka_t*, const rd_kafka_message_t* msg, void* opaque) {
  if (msg->err == RD_KAFKA_RESP_ERR_NO_ERROR) return;
  auto* self = static_cast<KafkaPusher*>(opaque);
  self->failures_total_.fetch_add(1);
  std::lock_guard lock(self->failures_mu_);
  ++self->failures_pending_;
  ++self->failures_unlogged_;
  self->last_failure_ = rd_kafka_err2str(msg->err);
}

// Counts nothing, as a connection-level complaint is no lost message. Only the latest text is
// kept, to explain failures in LastCause, and it stays until another replaces it.
void KafkaPusher::OnError(rd_kafka_t*, int, const char* reason, void* opaque) {
  auto* self = static_cast<KafkaPusher*>(opaque);
  std::lock_guard lock(self->failures_mu_);
  self->last_transport_error_ = reason != nullptr ? reason : "";
}

void KafkaPusher::PollLoop(std::stop_token stop) {
  // Serves delivery reports every poll period without waiting on the producer's queue: a waiting
  // poller would be woken for every delivered message, and those wake-ups cost the writers more
  // than the reports themselves. Writers serve what is ready after each batch.
  std::mutex mu;
  // The _any variant can wait on a stop token: request_stop wakes the wait, so Stop need not sit
  // out the 50 ms. The predicate stays false, so otherwise a wait runs its full period. The mutex
  // guards no data; the wait just requires one.
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  while (!stop.stop_requested()) {
    rd_kafka_poll(rk_, 0);
    LogFailures(false);
    cv.wait_for(lock, stop, kPollPeriod, [] { return false; });
  }
}

void KafkaPusher::LogFailures(bool force) {
  uint64_t n = 0;
  std::string last;
  {
    std::lock_guard lock(failures_mu_);
    const auto now = std::chrono::steady_clock::now();
    // With the last line at 0 s, 3 failures at 10 s and 5 at 40 s stay counted, and the first
    // round from 60 s on logs one line for 8. `force` skips the period but not the check for zero.
    if (failures_unlogged_ == 0 || (!force && now - last_log_ < kKafkaFailureLogPeriod)) return;
    n = std::exchange(failures_unlogged_, 0);
    last = LastCause();
    last_log_ = now;
  }
  log::Error("%s: %d messages were not delivered, last error: %s", Name(), n, last);
}

std::string KafkaPusher::LastCause() const {
  if (last_transport_error_.empty()) return last_failure_;
  return last_failure_ + " (" + last_transport_error_ + ")";
}

base::Status KafkaPusher::TakeFailures() {
  std::lock_guard lock(failures_mu_);
  if (failures_pending_ == 0) return base::Ok();
  // Zeroing the count under the lock gives each failure to one caller; with several batches
  // running, the first to get here takes them all, whichever batch queued the messages.
  const uint64_t n = std::exchange(failures_pending_, 0);
  return base::Fail(
      Sprintf("%s: %d messages were not delivered, last error: %s", Name(), n, LastCause()));
}

base::Status KafkaPusher::BatchPush(const records::Observations& batch) {
  base::MultiError errs;
  std::shared_lock lock(producer_mu_);
  // Read once for the batch. The shared lock keeps Stop from closing the producer, so the handles
  // stay valid to the end even if running_ turns false meanwhile.
  const bool open = running_.load() && rk_ != nullptr;
  const auto deadline = std::chrono::steady_clock::now() + options_.queue_wait;
  bool gave_up = false;
  uint64_t unwritten = 0;
  std::string msg;
  const stream::WalkRules numbers_only{.texts = false, .numbers_whatever_features = true};
  stream::Walk(
      batch, features_,
      [&](const stream::Accepted& a) {
        if (gave_up) {
          ++unwritten;
          return;
        }
        FormatValue(msg, a.attrs->Name, a.number);
        if (!open) {
          errs.Append(base::Error(Sprintf("%s is not running so cannot write %q", Name(), msg)));
          return;
        }
        for (;;) {
          // The producer copies the payload (MSG_F_COPY), so `msg` can be reused for the next
          // value. An unassigned partition and no key leave the choice to the partitioner, which
          // picks at random.
          if (rd_kafka_produce(rkt_, RD_KAFKA_PARTITION_UA, RD_KAFKA_MSG_F_COPY, msg.data(),
                               msg.size(), nullptr, 0, nullptr) == 0) {
            return;
          }
          const rd_kafka_resp_err_t err = rd_kafka_last_error();
          // Only a full queue is worth another try. Checking running_ here lets a Stop that waits
          // for the lock cut the wait short; the deadline is shared by the whole batch and can be
          // overrun by one 10 ms poll.
          if (err == RD_KAFKA_RESP_ERR__QUEUE_FULL && running_.load() &&
              std::chrono::steady_clock::now() < deadline) {
            // Room comes back as deliveries are reported; serve them here too.
            rd_kafka_poll(rk_, 10);
            continue;
          }
          // After the first value that finds no room in time, the rest are counted without a try.
          // With room for 2 and 10 values, the third gives up and the other 7 follow: 8 unwritten,
          // in a single error. Other refusals cost just their own value and get an error each.
          if (err == RD_KAFKA_RESP_ERR__QUEUE_FULL) {
            gave_up = true;
            ++unwritten;
          } else {
            errs.Append(base::Error(Sprintf("failed to write to kafka topic %s, err: %s", topic_,
                                            rd_kafka_err2str(err))));
          }
          return;
        }
      },
      numbers_only);
  // Serving the delivery reports queued so far here frees their messages on the thread that
  // made them, which keeps the allocator's caches warm; the poll thread serves the rest.
  if (open) rd_kafka_poll(rk_, 0);
  if (gave_up) {
    errs.Append(base::Error(Sprintf(
        "%s: producer queue still full after %v, %d values not written", Name(),
        std::chrono::duration_cast<std::chrono::nanoseconds>(options_.queue_wait), unwritten)));
  }
  // Taken after the poll above, so failures it served are already included; they may belong to
  // earlier batches.
  errs.Append(TakeFailures());
  return errs.ErrorOrNil();
}

base::Status KafkaPusher::Stop() {
  // The exchange lets one caller through. A later or concurrent call returns nil at once, possibly
  // before the first has finished closing.
  if (!running_.exchange(false)) return base::Ok();
  log::Debug("%s is stopping", Name());
  std::unique_lock lock(producer_mu_);
  if (rk_ == nullptr) return base::Ok();
  // The poll thread uses rk_ without producer_mu_, so it must be gone before the handle is
  // destroyed. The flush below serves the delivery reports itself.
  poller_.request_stop();
  if (poller_.joinable()) poller_.join();

  const rd_kafka_resp_err_t flushed =
      rd_kafka_flush(rk_, static_cast<int>(options_.flush_timeout.count()));
  // Read before the purge, which empties the queue; the figure is used only if no failure is
  // pending in the end.
  const int left = rd_kafka_outq_len(rk_);
  if (flushed != RD_KAFKA_RESP_ERR_NO_ERROR) {
    // What did not go out in time is dropped now, and reported through the delivery callback.
    rd_kafka_purge(rk_, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
    rd_kafka_poll(rk_, 0);
  }
  // The topic handle goes first, as librdkafka wants its topic objects released before the
  // producer.
  rd_kafka_topic_destroy(rkt_);
  rkt_ = nullptr;
  rd_kafka_destroy(rk_);
  rk_ = nullptr;

  LogFailures(true);
  base::Status failures = TakeFailures();
  log::Debug("%s stopped", Name());
  if (flushed != RD_KAFKA_RESP_ERR_NO_ERROR) {
    std::string cause =
        failures
            ? Sprintf("%d messages still queued after %v", left,
                      std::chrono::duration_cast<std::chrono::nanoseconds>(options_.flush_timeout))
            : failures.error().message();
    return base::Fail(Sprintf("KafkaPusher: %s closure error: %v ", topic_, cause));
  }
  // The queue was emptied in time, but failed deliveries that no batch has returned yet still make
  // Stop fail.
  return failures;
}

}  // namespace mv::kafka
