/*
 * Receives one partition's events over AMQP and, separately, asks the hub for its partition ids.
 * Opening a receiver loads the checkpoint and starts a container thread, where a connection sends
 * a token over the `$cbs` link and, once that is accepted, opens the event link with a filter
 * built from the last accepted position. Accepted events advance that position and go through the
 * pacer to the checkpointer. A lost connection is replaced after a delay by one that repeats these
 * steps, until the recoveries run out, the link is stolen or the receiver is closed. The partition
 * id request has its own connection and thread.
 */
#include "pkg/eventhubs/receiver.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <proton/codec/encoder.hpp>
#include <proton/connection.hpp>
#include <proton/connection_options.hpp>
#include <proton/container.hpp>
#include <proton/delivery.hpp>
#include <proton/error_condition.hpp>
#include <proton/message.hpp>
#include <proton/messaging_handler.hpp>
#include <proton/receiver.hpp>
#include <proton/receiver_options.hpp>
#include <proton/sender.hpp>
#include <proton/source_options.hpp>
#include <proton/ssl.hpp>
#include <proton/target_options.hpp>
#include <proton/timestamp.hpp>
#include <proton/tracker.hpp>
#include <proton/transport.hpp>
#include <proton/types.hpp>
#include <proton/work_queue.hpp>

#include "base/sprintf.h"
#include "base/task/thread.h"
#include "base/task/timer_service.h"
#include "pkg/log/log.h"

namespace mv::eventhubs {

namespace {

// Ends an opened receiver without a recovery: reconnecting would contend with whoever holds the
// link now.
constexpr std::string_view kStolen = "amqp:link:stolen";
constexpr std::string_view kSelectorFilter = "apache.org:selector-filter:string";

proton::connection_options ConnectionOptions(const Endpoint& ep) {
  proton::connection_options opts;
  // The hub authorises each link by its put-token, not by the SASL exchange.
  opts.sasl_allowed_mechs("ANONYMOUS");
  // The namespace's name is sent even when the url leads elsewhere, as it does for the local hub
  // of the tests.
  opts.virtual_host(ep.host);
  if (ep.url.starts_with("amqps://")) {
    opts.ssl_client_options(proton::ssl_client_options(proton::ssl::VERIFY_PEER_NAME));
  }
  return opts;
}

// The text of an error condition, or `fallback` when it carries none.
std::string ConditionText(const proton::error_condition& err, std::string_view fallback) {
  if (err.empty()) return std::string(fallback);
  std::string text = err.name();
  if (!err.description().empty()) text += ": " + err.description();
  return text;
}

// The status of a claims-based-security or management reply; 0 when it has none.
int StatusOf(const proton::message& m, std::string* description) {
  // A property that cannot be converted also ends as 0, which `IsSuccess` rejects, so an
  // unreadable reply counts as a refusal.
  try {
    const auto& props = m.properties();
    for (const char* key : {"status-description", "statusDescription"}) {
      if (props.exists(key)) *description = proton::to_string(props.get(key));
    }
    for (const char* key : {"status-code", "statusCode"}) {
      if (props.exists(key)) return proton::coerce<int>(props.get(key));
    }
  } catch (const std::exception&) {
  }
  return 0;
}

bool IsSuccess(int status) { return status >= 200 && status < 300; }

// Gives the body as text: binary and string bodies unchanged, other types in their printed form. A
// null or unreadable body gives an empty string, so the event is still delivered.
std::string BodyText(const proton::message& m) {
  const proton::value& body = m.body();
  try {
    switch (body.type()) {
      case proton::BINARY: {
        const auto bin = proton::get<proton::binary>(body);
        return std::string(bin.begin(), bin.end());
      }
      case proton::STRING:
        return proton::get<std::string>(body);
      case proton::NULL_TYPE:
        return std::string();
      default:
        return proton::to_string(body);
    }
  } catch (const std::exception&) {
    return std::string();
  }
}

// The "x-opt-enqueued-time" annotation of an event. One that is missing, unreadable or outside
// what a time point holds gives the zero time: the event is still handed over, and its offset,
// not its time, is what positions the reader.
TimePoint EnqueuedTime(const proton::message::annotation_map& ann) {
  try {
    const proton::annotation_key time_key(proton::symbol("x-opt-enqueued-time"));
    if (!ann.exists(time_key)) return kZeroTime;
    const proton::value t = ann.get(time_key);
    const int64_t ms = t.type() == proton::TIMESTAMP
                           ? proton::get<proton::timestamp>(t).milliseconds()
                           : proton::coerce<int64_t>(t);
    return FromUnixMillis(ms).value_or(kZeroTime);
  } catch (const std::exception&) {
    return kZeroTime;
  }
}

// Reads the position annotations of an event; false when the offset is missing.
bool ReadPosition(const proton::message& m, Checkpoint* cp) {
  try {
    const auto& ann = m.message_annotations();
    const proton::annotation_key offset_key(proton::symbol("x-opt-offset"));
    if (!ann.exists(offset_key)) return false;
    const proton::value offset = ann.get(offset_key);
    // The offset comes as a string or as a number; 120 becomes "120", so the checkpoint and the
    // selector see one form.
    cp->Offset = offset.type() == proton::STRING ? proton::get<std::string>(offset)
                                                 : std::to_string(proton::coerce<int64_t>(offset));
    const proton::annotation_key seq_key(proton::symbol("x-opt-sequence-number"));
    cp->SequenceNumber = ann.exists(seq_key) ? proton::coerce<int64_t>(ann.get(seq_key)) : 0;
    cp->EnqueueTime = EnqueuedTime(ann);
    return true;
  } catch (const std::exception&) {
    // `*cp` may be partly filled by now, so a caller must drop it on false.
    return false;
  }
}

}  // namespace

Endpoint MakeEndpoint(const ConnectionString& cs, std::shared_ptr<const TokenProvider> tokens,
                      std::string url) {
  Endpoint ep;
  ep.host = cs.Host();
  ep.hub = cs.EntityPath;
  // An empty url means AMQP over TLS at port 5671 of the namespace's host. A given url changes
  // only where to connect; the host keeps its part in the connection options.
  ep.url = url.empty() ? "amqps://" + ep.host + ":5671" : std::move(url);
  ep.tokens = std::move(tokens);
  return ep;
}

// Builds the filter that makes the hub start after a checkpoint. The comparison is strict, so
// offset "42" asks for events after 42 and the one already accepted is not sent again. Without an
// offset the enqueue time decides.
std::string SelectorFor(const Checkpoint& cp) {
  if (!cp.Offset.empty()) return "amqp.annotation.x-opt-offset > '" + cp.Offset + "'";
  // Nothing is enqueued before the Unix epoch, so an earlier bound (the zero time of a new
  // partition) is sent as 0 rather than as a negative number the service might refuse.
  const int64_t ms = std::max<int64_t>(0, UnixMillis(cp.EnqueueTime));
  return "amqp.annotation.x-opt-enqueued-time > '" + std::to_string(ms) + "'";
}

// The connection of one partition receiver. Everything but the open-state hand-over and the
// flags runs on the container's thread.
class ReceiverImpl : public proton::messaging_handler {
 public:
  // The initialisers of `address_` and `pacer_` read `ep_`, `group_` and `partition_`, so these
  // must stay declared before them. Hub "orders", group "$Default" and partition "0" give the
  // address "orders/ConsumerGroups/$Default/Partitions/0".
  ReceiverImpl(Endpoint ep, std::string group, std::string partition, Checkpointer* cps,
               Handler handler, ReceiverOptions options)
      : ep_(std::move(ep)),
        group_(std::move(group)),
        partition_(std::move(partition)),
        address_(ep_.hub + "/ConsumerGroups/" + group_ + "/Partitions/" + partition_),
        cps_(cps),
        handler_(std::move(handler)),
        opts_(options),
        container_(*this, "mv-eventhub-" + NewUUID()),
        pacer_(cps, group_, partition_, base::RealClock(), options.checkpoint_interval) {}

  ~ReceiverImpl() override { Close(); }

  // Blocks until the event link is open, the first attempt fails or `open_timeout` passes. A
  // failure during this first attempt is returned to the caller; recoveries start only for a
  // receiver that has been open.
  base::Status Open() {
    pos_ = cps_->Read(group_, partition_);
    // Writing the position straight back shows that the checkpoint can be written before any event
    // is read; if it cannot, no connection is made.
    if (auto st = cps_->Write(group_, partition_, pos_); !st) {
      return base::Fail(base::Error::Context("failed to write checkpoint", st.error()));
    }
    // By default the container stops when its last connection closes, which would leave no running
    // loop for the reconnect that follows a loss.
    container_.auto_stop(false);
    thread_ = base::NamedThread("eventhub-recv", [this] {
      try {
        container_.run();
      } catch (const std::exception& e) {
        log::Error("eventhub receiver of partition %s ended: %s", partition_, e.what());
        Fail(e.what());
      }
      ended_.store(true);
    });
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, opts_.open_timeout, [&] { return state_ != State::kOpening; })) {
      // `Close` joins the container's thread, which may itself be waiting for `mu_` in `Fail` or
      // in the scheduled open; holding the lock here would deadlock.
      lock.unlock();
      Close();
      return base::Fail(base::Error(base::Sprintf("timed out after %v waiting for the link to %s",
                                                  opts_.open_timeout, address_),
                                    std::string(base::kKindTimeout)));
    }
    if (state_ == State::kFailed) {
      std::string why = open_error_;
      lock.unlock();
      Close();
      return base::Fail(std::move(why));
    }
    return base::Ok();
  }

  // Stops the timers, then the container, and writes the last position once its thread is gone. A
  // later call finds the flag set and at most joins. It must not be called from the handler, which
  // runs on the thread being joined.
  void Close() {
    if (closing_.exchange(true)) {
      if (thread_.joinable()) thread_.join();
      return;
    }
    {
      // `closing_` is already set, and `Later` checks it under this mutex. A timer is therefore
      // either stored before this point and cancelled here, or not scheduled.
      std::lock_guard lock(timer_mu_);
      recover_timer_.Cancel();
      renew_timer_.Cancel();
      flush_timer_.Cancel();
    }
    container_.stop();
    if (thread_.joinable()) thread_.join();
    // The container's thread has ended: the last accepted position is written from here.
    (void)pacer_.Flush();
  }

  bool Ended() const { return ended_.load(); }
  int Recoveries() const { return recoveries_.load(); }

  // ---- container thread --------------------------------------------------------------------

  void on_container_start(proton::container&) override { Connect(); }

  void on_connection_open(proton::connection& c) override {
    // Callbacks of a connection that has been given up can still arrive; comparing with `conn_`
    // here and in the close callbacks keeps them from touching its successor.
    if (c != conn_) return;
    // The same address is the target of the receiving link and the reply-to of the token message,
    // which is how the hub's answer finds its way back.
    reply_to_ = "cbs-reply-" + NewUUID();
    cbs_send_ = c.open_sender("$cbs");
    proton::target_options target;
    target.address(reply_to_);
    proton::receiver_options ro;
    ro.target(target);
    cbs_recv_ = c.open_receiver("$cbs", ro);
    // The token cannot go out before the hub grants credit, so it is only marked as due here and
    // `on_sendable` sends it.
    token_due_ = true;
  }

  void on_sendable(proton::sender& s) override {
    if (s == cbs_send_) SendToken();
  }

  void on_message(proton::delivery& d, proton::message& m) override {
    const proton::receiver r = d.receiver();
    if (r == cbs_recv_) {
      OnTokenReply(m);
    } else if (r == events_) {
      OnEvent(m);
    }
  }

  void on_receiver_open(proton::receiver& r) override {
    if (r != events_) return;
    // A hub that refuses a link attaches it with no source (it made no terminus) and detaches it
    // with the reason at once. The detach can come in a later read than the attach, so a link
    // without a source never counts as open: its detach tells why. A link whose attach names the
    // source counts as open when no detach came with the attach.
    if (r.source().address().empty()) return;
    // The open is put off to a task that runs after the callbacks of the current read. If one of
    // them was a detach, `Lost` has raised the generation and the task does nothing.
    const int gen = generation_;
    container_.schedule(proton::duration(0), [this, gen] {
      if (gen != generation_ || !events_ || closing_.load()) return;
      // An open link gives back the full number of recovery attempts.
      attempts_ = 0;
      std::lock_guard lock(mu_);
      if (state_ == State::kOpening) {
        state_ = State::kOpen;
        cv_.notify_all();
      }
    });
  }

  // Losing the `$cbs` link counts as losing the whole connection, since the token could no longer
  // be renewed over it.
  void on_receiver_close(proton::receiver& r) override {
    if (r != events_ && r != cbs_recv_) return;
    Lost(ConditionText(r.error(), "link detached by the hub"), r.error().name());
  }
  void on_sender_close(proton::sender& s) override {
    if (s != cbs_send_) return;
    Lost(ConditionText(s.error(), "security link detached by the hub"), s.error().name());
  }
  void on_connection_close(proton::connection& c) override {
    if (c != conn_) return;
    Lost(ConditionText(c.error(), "connection closed by the hub"), c.error().name());
  }
  void on_transport_close(proton::transport& t) override {
    if (t.connection() != conn_) return;
    Lost(ConditionText(t.error(), "connection lost"), t.error().name());
  }

  // Failures are handled where the endpoint closes; the defaults would throw.
  void on_transport_error(proton::transport&) override {}
  void on_connection_error(proton::connection&) override {}
  void on_session_error(proton::session&) override {}
  void on_receiver_error(proton::receiver&) override {}
  void on_sender_error(proton::sender&) override {}
  void on_error(const proton::error_condition&) override {}

 private:
  enum class State { kOpening, kOpen, kFailed };

  // Starts a connection from nothing, both the first time and for each recovery. The old links are
  // dropped because an empty `events_` is what tells `OnTokenReply` to open the event link.
  void Connect() {
    if (closing_.load()) return;
    ++generation_;
    token_due_ = false;
    events_ = proton::receiver();
    cbs_send_ = proton::sender();
    cbs_recv_ = proton::receiver();
    conn_ = container_.connect(ep_.url, ConnectionOptions(ep_));
  }

  void SendToken() {
    // Called when credit arrives and when a renewal is due. Without credit the due flag stays set,
    // so the next `on_sendable` sends the token.
    if (!token_due_ || !cbs_send_ || cbs_send_.credit() <= 0) return;
    token_due_ = false;
    const auto expiry = std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now() + opts_.token_lifetime);
    proton::message m;
    m.id(NewUUID());
    m.reply_to(reply_to_);
    m.properties().put("operation", "put-token");
    m.properties().put("type", "servicebus.windows.net:sastoken");
    m.properties().put("name", ep_.Audience());
    m.body(ep_.tokens->Token(ep_.Audience(), TimePoint(expiry.time_since_epoch())));
    cbs_send_.send(m);
  }

  void OnTokenReply(const proton::message& m) {
    std::string description;
    const int status = StatusOf(m, &description);
    if (!IsSuccess(status)) {
      const std::string why =
          base::Sprintf("the hub refused the token: status %d %s", status, description);
      // `Fail` hands the reason to the waiting `Open`; once the receiver has been open nobody
      // waits, so the refusal is logged instead.
      if (!Fail(why)) log::Error("eventhub partition %s: %s", partition_, why);
      return;
    }
    const int gen = generation_;
    // Renews with a quarter of the lifetime to spare: a token good for 60 minutes is replaced 45
    // minutes after the hub accepted it. The generation check drops a renewal that belongs to an
    // earlier connection, as the new one sends its own token.
    Later(&renew_timer_, opts_.token_lifetime * 3 / 4, [this, gen] {
      if (gen != generation_) return;
      token_due_ = true;
      SendToken();
    });
    if (events_) return;  // a renewal
    // The selector travels as an AMQP described value: the filter's name as descriptor, then the
    // selector text. `pos_` is the last accepted position, so a reconnected link continues right
    // after it.
    proton::source::filter_map filters;
    proton::value selector;
    proton::codec::encoder enc(selector);
    enc << proton::codec::start::described() << proton::symbol(std::string(kSelectorFilter))
        << SelectorFor(pos_) << proton::codec::finish();
    filters.put(proton::symbol(std::string(kSelectorFilter)), selector);
    proton::source_options source;
    source.address(address_).filters(filters);
    proton::receiver_options ro;
    ro.source(source).credit_window(opts_.credit);
    events_ = conn_.open_receiver(address_, ro);
  }

  // Hands one event to the handler on the container's thread, so a slow handler also holds up
  // token renewal and recovery for this partition.
  void OnEvent(const proton::message& m) {
    Checkpoint cp;
    if (!ReadPosition(m, &cp)) {
      log::Warn("eventhub partition %s: event without an offset ignored", partition_);
      return;
    }
    const std::string data = BodyText(m);
    Event ev{data, partition_, cp.Offset, cp.SequenceNumber, cp.EnqueueTime};
    // A refused event leaves `pos_` as it was, so its position is neither checkpointed nor used
    // for a reconnect.
    if (!handler_(ev)) return;
    pos_ = std::move(cp);
    // A returned delay means the pacer did not write at once; the timer makes sure the position is
    // still written if no further event comes.
    if (auto due = pacer_.Accepted(pos_)) {
      Later(&flush_timer_, *due, [this] { (void)pacer_.Flush(); });
    }
  }

  // Marks a failed first open; false when the receiver had opened before.
  bool Fail(const std::string& why) {
    std::lock_guard lock(mu_);
    if (state_ != State::kOpening) return false;
    state_ = State::kFailed;
    open_error_ = why;
    cv_.notify_all();
    return true;
  }

  // The single place where a connection is given up, whichever link, connection or transport
  // reported it. It detaches the connection first, then decides between failing the open, ending
  // the receiver and scheduling a reconnect.
  void Lost(const std::string& why, const std::string& condition) {
    // Closing the lost connection may report its links once more: one loss, one recovery.
    if (closing_.load() || !conn_) return;
    proton::connection old = conn_;
    // Cleared before the close below, so that callbacks caused by that close find no current
    // connection and return.
    conn_ = proton::connection();
    // Invalidates a scheduled open and the token renewal of the lost connection.
    ++generation_;
    try {
      if (old && !old.closed()) old.close();
    } catch (const std::exception&) {
    }
    if (Fail(why)) return;
    if (condition == kStolen) {
      log::Warn("eventhub receiver of partition %s closed: %s", partition_, why);
      // Only sets the flag that `Ended` reports; the container's thread keeps running until
      // `Close`.
      ended_.store(true);
      return;
    }
    // With a maximum of 3, three losses in a row are each followed by a reconnect and the fourth
    // ends the receiver, unless a link opened in between and reset the count.
    if (attempts_ >= opts_.max_recoveries) {
      log::Error("eventhub receiver of partition %s closed after %d recoveries: %s", partition_,
                 attempts_, why);
      ended_.store(true);
      return;
    }
    ++attempts_;
    recoveries_.fetch_add(1);
    log::Warn("eventhub link of partition %s lost (%s), recovery %d of %d in %v", partition_, why,
              attempts_, opts_.max_recoveries, opts_.recovery_interval);
    Later(&recover_timer_, opts_.recovery_interval, [this] { Connect(); });
  }

  // Runs `fn` on the container's thread after `delay`. The wait runs on the shared timer service:
  // a timer pending in the container would keep its `run` from returning after `stop`.
  void Later(base::TimerHandle* timer, std::chrono::nanoseconds delay, std::function<void()> fn) {
    std::lock_guard lock(timer_mu_);
    if (closing_.load()) return;
    *timer = base::TimerService::Default().ScheduleOnce(delay, [this, fn = std::move(fn)] {
      container_.schedule(proton::duration(0), [this, fn] {
        // Checked again because closing may begin between the timer firing and this task running.
        if (!closing_.load()) fn();
      });
    });
  }

  const Endpoint ep_;
  const std::string group_, partition_, address_;
  // Not owned: it must outlive the receiver, whose `Close` still writes through it.
  Checkpointer* const cps_;
  const Handler handler_;
  const ReceiverOptions opts_;
  proton::container container_;

  // Container thread only.
  proton::connection conn_;
  proton::sender cbs_send_;
  proton::receiver cbs_recv_;
  proton::receiver events_;
  std::string reply_to_;
  bool token_due_ = false;
  // Raised by each connect and each loss; delayed work keeps the value it started with and does
  // nothing once it differs.
  int generation_ = 0;
  // Recoveries since the link last opened, unlike `recoveries_`, which counts over the receiver's
  // whole life.
  int attempts_ = 0;
  Checkpoint pos_;
  // The container's thread, and the closing thread once that one ended.
  CheckpointPacer pacer_;

  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::kOpening;
  std::string open_error_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> ended_{false};
  std::atomic<int> recoveries_{0};
  std::mutex timer_mu_;
  base::TimerHandle recover_timer_;
  base::TimerHandle renew_timer_;
  base::TimerHandle flush_timer_;
  base::NamedThread thread_;
};

PartitionReceiver::PartitionReceiver(std::string partition, std::unique_ptr<ReceiverImpl> impl)
    : partition_(std::move(partition)), impl_(std::move(impl)) {}

PartitionReceiver::~PartitionReceiver() { Close(); }

base::Result<std::unique_ptr<PartitionReceiver>> PartitionReceiver::Open(
    Endpoint ep, std::string group, std::string partition, Checkpointer* cps, Handler handler,
    ReceiverOptions options) {
  // The partition is copied here because the returned object takes the original below.
  auto impl = std::make_unique<ReceiverImpl>(std::move(ep), std::move(group), partition, cps,
                                             std::move(handler), options);
  if (auto st = impl->Open(); !st) return base::Fail(st.error());
  return std::unique_ptr<PartitionReceiver>(
      new PartitionReceiver(std::move(partition), std::move(impl)));
}

void PartitionReceiver::Close() {
  if (impl_) impl_->Close();
}
bool PartitionReceiver::Ended() const { return impl_->Ended(); }
int PartitionReceiver::Recoveries() const { return impl_->Recoveries(); }

namespace {

// One read request to the management node on a connection of its own.
class ManagementRequest : public proton::messaging_handler {
 public:
  explicit ManagementRequest(const Endpoint& ep) : ep_(ep) {}

  void on_container_start(proton::container& c) override {
    conn_ = c.connect(ep_.url, ConnectionOptions(ep_));
  }
  void on_connection_open(proton::connection& c) override {
    reply_to_ = "mgmt-reply-" + NewUUID();
    send_ = c.open_sender("$management");
    proton::target_options target;
    target.address(reply_to_);
    proton::receiver_options ro;
    ro.target(target);
    recv_ = c.open_receiver("$management", ro);
  }
  void on_sendable(proton::sender& s) override {
    // Credit may be reported more than once, but the request must go out a single time.
    if (sent_ || s != send_) return;
    sent_ = true;
    const auto expiry = std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now() + std::chrono::minutes(5));
    proton::message m;
    m.id(NewUUID());
    m.reply_to(reply_to_);
    m.properties().put("operation", "READ");
    m.properties().put("name", ep_.hub);
    m.properties().put("type", "com.microsoft:eventhub");
    m.properties().put("security_token",
                       ep_.tokens->Token(ep_.Audience(), TimePoint(expiry.time_since_epoch())));
    s.send(m);
  }
  void on_message(proton::delivery&, proton::message& m) override {
    std::string description;
    const int status = StatusOf(m, &description);
    if (!IsSuccess(status)) {
      Finish(base::Fail(base::Sprintf("the hub refused the partition request: status %d %s", status,
                                      description)));
      return;
    }
    try {
      std::map<std::string, proton::value> body;
      proton::get(m.body(), body);
      std::vector<std::string> ids;
      proton::get(body.at("partition_ids"), ids);
      Finish(std::move(ids));
    } catch (const std::exception& e) {
      Finish(base::Fail(base::Sprintf("unreadable partition reply: %s", e.what())));
    }
  }
  // Also runs after the request's own close; `Finish` then already has a result and ignores this
  // one.
  void on_connection_close(proton::connection& c) override {
    Finish(base::Fail(ConditionText(c.error(), "connection closed by the hub")));
  }
  void on_transport_close(proton::transport& t) override {
    Finish(base::Fail(ConditionText(t.error(), "connection lost")));
  }
  void on_transport_error(proton::transport&) override {}
  void on_connection_error(proton::connection&) override {}
  void on_session_error(proton::session&) override {}
  void on_receiver_error(proton::receiver&) override {}
  void on_sender_error(proton::sender&) override {}
  void on_error(const proton::error_condition&) override {}

  // Called from the requesting thread while the callbacks run on the container's. The result is
  // copied out under the lock.
  base::Result<std::vector<std::string>> Wait(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return result_.has_value(); })) {
      return base::Fail(
          base::Error(base::Sprintf("timed out after %v waiting for the partition ids", timeout),
                      std::string(base::kKindTimeout)));
    }
    return *result_;
  }

 private:
  // The first result wins. The lock is released before the connection is closed, so the mutex is
  // not held during calls into the library.
  void Finish(base::Result<std::vector<std::string>> r) {
    {
      std::lock_guard lock(mu_);
      if (result_) return;
      result_ = std::move(r);
      cv_.notify_all();
    }
    try {
      if (conn_ && !conn_.closed()) conn_.close();
    } catch (const std::exception&) {
    }
  }

  const Endpoint& ep_;
  proton::connection conn_;
  proton::sender send_;
  proton::receiver recv_;
  std::string reply_to_;
  bool sent_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<base::Result<std::vector<std::string>>> result_;
};

}  // namespace

// Blocks for at most about `timeout` plus the time the container takes to stop. `ep` is held by
// reference throughout, so it must stay valid until this returns.
base::Result<std::vector<std::string>> GetPartitionIDs(const Endpoint& ep,
                                                       std::chrono::nanoseconds timeout) {
  ManagementRequest req(ep);
  proton::container container(req, "mv-eventhub-mgmt-" + NewUUID());
  container.auto_stop(false);
  base::NamedThread thread("eventhub-mgmt", [&] {
    try {
      container.run();
    } catch (const std::exception& e) {
      log::Error("eventhub management request ended: %s", e.what());
    }
  });
  auto result = req.Wait(timeout);
  // After a timeout the connection may still be open, so the container is stopped explicitly. The
  // join has to come before the return, because the thread uses the local `req` and `container`.
  container.stop();
  thread.join();
  return result;
}

}  // namespace mv::eventhubs
