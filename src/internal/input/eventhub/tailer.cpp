/*
 * Takes events from an event hub, checks that each is a JSON object with text under the keys it
 * uses, and hands the accepted ones on as messages. Prepare builds one of two clients, a hub
 * client or a processor host, and StartTasks opens it with HandleEvent as the callback, whose
 * status decides whether the event's position may be recorded. At a stop `stopping_` is set first
 * and the client closed last. HandleEvent may run on several threads, so the flag and the counter
 * are atomic and the set of warned kinds has a mutex.
 */
#include "internal/input/eventhub/tailer.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "base/sprintf.h"
#include "internal/ilog/message.h"
#include "pkg/eventhubs/auth.h"
#include "pkg/log/log.h"

namespace mv::input::eventhub {

namespace {

// The keys of an event and the message fields they become; the invocation ids share one field.
struct Key {
  std::string_view json;
  std::string_view field;
};
constexpr Key kTimestamp{"@t", "timestamp"};
constexpr Key kMessage{"@mt", "message"};
constexpr Key kSourceContext{"SourceContext", "source_context"};
constexpr std::string_view kInvocationID = "InvocationId";
constexpr std::string_view kMSInvocationID = "MS_FunctionInvocationId";
constexpr std::string_view kInvocationField = "invocation_id";

// The event hub settings of a source (zero ones for a source of another kind).
const records::EventHubSettings& Hub(const records::SourceDef& def) {
  return def.SettingsOf<records::EventHubSettings>();
}

}  // namespace

// The base is built first, so it copies `ing` and reads def.Name() before either argument is moved
// from. Members follow the order of their declaration: `def_` has to stay ahead of `src_name_`,
// `hub_details_` and `group_`, which read it.
Tailer::Tailer(records::SourceDef def, std::shared_ptr<types::Ingester> ing,
               std::shared_ptr<attributes::Provider> attrs, TailerOptions options)
    : TailerBase({base::Sprintf("%s-%s", def.Name(), "tailer"), ing}),
      ing_(std::move(ing)),
      def_(std::move(def)),
      src_name_(def_.Name()),
      attr_prov_(std::move(attrs)),
      hub_details_(records::ParseEventHubConnStr(Hub(def_).ConnectionString)),
      group_(Hub(def_).ConsumerGroup.empty() ? std::string(kDefaultConsumerGroup)
                                             : Hub(def_).ConsumerGroup),
      options_(std::move(options)) {}

// Stops here, while the overrides and the members they use still exist; in the base destructor
// virtual calls would no longer reach EndProducer or EndTasks.
Tailer::~Tailer() { (void)Stop(); }

// On success exactly one of `hub_` and `eph_processor_` is set, and StartTasks and EndTasks choose
// their branch by that. The first step that fails returns, so the error text names it.
base::Status Tailer::Prepare() {
  auto handler_options = [&] {
    eventhubs::ReceiverOptions ro;
    ro.open_timeout = options_.limit;
    ro.recovery_interval = options_.recovery_interval;
    return ro;
  };
  if (!Hub(def_).PartitionIDs.empty()) {
    eventhubs::ConnectionString details;
    details.Endpoint = hub_details_.Endpoint;
    auto persister = eventhubs::FilePersister::New(Hub(def_).CheckpointDirectory,
                                                   details.Namespace(), hub_details_.EntityPath);
    if (!persister) {
      return base::Fail(
          base::Sprintf("failed to create eventhub file persister for directory %q, err: %v",
                        Hub(def_).CheckpointDirectory, persister.error()));
    }
    eventhubs::HubOptions ho;
    ho.amqp_url = options_.amqp_url;
    ho.receiver = handler_options();
    auto hub = eventhubs::Hub::New(Hub(def_).ConnectionString, std::move(*persister), ho);
    if (!hub) {
      return base::Fail(base::Sprintf("failed to create eventhub client, hub: %+v, err: %v",
                                      hub_details_, hub.error()));
    }
    hub_ = std::move(*hub);
    return base::Ok();
  }

  auto cs = eventhubs::ParseConnectionString(Hub(def_).ConnectionString);
  if (!cs) {
    return base::Fail(
        base::Sprintf("failed to parse event hub connection string, err: %v", cs.error()));
  }
  auto cred = eventhubs::SharedKeyCredential::New(Hub(def_).StorageAccountName,
                                                  Hub(def_).StorageAccountKey);
  if (!cred) {
    return base::Fail(base::Sprintf(
        "failed to create shared key credential for azure storage account, err: %v", cred.error()));
  }
  auto store = eventhubs::BlobLeaserCheckpointer::New(*cred, Hub(def_).StorageContainerName,
                                                      options_.blob_endpoint, options_.limit);
  if (!store) {
    return base::Fail(base::Sprintf("failed to create eventhub storage leasercheckpointer, err: %v",
                                    store.error()));
  }
  auto tokens = eventhubs::TokenProvider::New(cs->KeyName, cs->Key);
  if (!tokens) {
    return base::Fail(
        base::Sprintf("failed to create new token provider, err: %v", tokens.error()));
  }
  eventhubs::ProcessorOptions po;
  po.amqp_url = options_.amqp_url;
  po.rebalance_interval = options_.rebalance_interval;
  po.receiver = handler_options();
  po.start_timeout = options_.limit;
  auto host = eventhubs::ProcessorHost::New(
      cs->Host(), cs->EntityPath, std::make_shared<const eventhubs::TokenProvider>(*tokens),
      std::move(*store), group_, po);
  if (!host) {
    return base::Fail(
        base::Sprintf("failed to create event processor host, err: %v", host.error()));
  }
  eph_processor_ = std::move(*host);
  return base::Ok();
}

// Returns at the first partition that fails and leaves the links opened before it to the caller,
// which closes the hub.
base::Status Tailer::StartPartitions() {
  // One limit for all the partitions' links together.
  const auto deadline = std::chrono::steady_clock::now() + options_.limit;
  for (const std::string& id : Hub(def_).PartitionIDs) {
    // Rounded up to a millisecond and never below 1 ms: with 299.4 ms of a 300 ms limit left,
    // Receive gets 300 ms, and once the deadline has passed it still gets a positive limit.
    const auto left = std::max<std::chrono::nanoseconds>(
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
        std::chrono::milliseconds(1));
    auto st = hub_->Receive(
        id, group_, [this](const eventhubs::Event& ev) { return HandleEvent(ev); }, left);
    if (!st) {
      return base::Fail(
          base::Sprintf("failed to start receiving from partition %v, hub: %+v, err: %v", id,
                        hub_details_, st.error()));
    }
    log::Debug("Started eventhub receive handler for partition %s, hub: %+v", id, hub_details_);
  }
  return base::Ok();
}

base::Status Tailer::StartTasks() {
  base::Status st;
  if (eph_processor_) {
    // Registered before Start, so that the host has a handler when its first event arrives.
    eph_handler_id_ = eph_processor_->RegisterHandler(
        [this](const eventhubs::Event& ev) { return HandleEvent(ev); });
    log::Debug("Registered handler with id %q to event hub processor", eph_handler_id_);
    if (auto started = eph_processor_->Start(); !started) {
      st = base::Fail(base::Sprintf("failed to start eph processor, err: %v", started.error()));
      (void)eph_processor_->UnregisterHandler(eph_handler_id_);
      (void)eph_processor_->Close();
    }
  } else {
    st = StartPartitions();
    // The links already open would otherwise keep reading under a tailer the manager drops.
    if (!st) (void)hub_->Close();
  }
  if (!st) return st;
  log::Info("Tailer %s started for eventhub: %+v", Name(), hub_details_);
  return base::Ok();
}

void Tailer::EndProducer() {
  log::Info("Tailer %s is stopping", Name());
  stopping_.store(true);
}

// The handler is taken off before the host closes. A failed close is logged and goes no further,
// since this returns nothing.
void Tailer::EndTasks() {
  if (eph_processor_) {
    (void)eph_processor_->UnregisterHandler(eph_handler_id_);
    if (auto st = eph_processor_->Close(); !st) {
      log::Error("Failed to close event processor host, err: %v", st.error());
    }
  } else if (auto st = hub_->Close(); !st) {
    log::Error("Failed to close event hub client, err: %v", st.error());
  }
}

void Tailer::Stopped() { log::Info("Tailer %s stopped.", Name()); }

std::shared_ptr<health::Health> Tailer::Health() const {
  auto h = HealthView();
  h->Metrics["rejected.count"] = static_cast<double>(rejected_.load());
  return h;
}

// Counts each rejected event but warns just for the first of its kind. The kinds are fixed texts
// and key names, never event content, so `warned_` holds at most seven: not JSON, not an object,
// and one for each of the five keys.
base::Status Tailer::Reject(const std::string& kind) {
  rejected_.fetch_add(1);
  bool first = false;
  {
    std::lock_guard lock(warned_mu_);
    first = warned_.insert(kind).second;
  }
  if (first) log::Warn("Tailer %s rejected an event: %s", Name(), kind);
  return base::Fail(kind);
}

base::Status Tailer::HandleEvent(const eventhubs::Event& ev) {
  if (log::TraceOn()) log::Trace("Got event: %s", std::string(ev.Data));
  // With exceptions off, a parse error gives a discarded value. Text after the object, as in
  // `{"@t":"x"} tail`, is such an error.
  const nlohmann::json doc = nlohmann::json::parse(ev.Data, nullptr, false);
  if (doc.is_discarded()) return Reject("event is not JSON");
  if (!doc.is_object()) return Reject("event is not a JSON object");
  ilog::FieldMap fields;
  std::string invocation, ms_invocation;
  // A missing key is accepted and leaves `out` empty; a value of another type, null included, is
  // refused.
  auto text = [&](std::string_view key, std::string* out) -> bool {
    auto it = doc.find(key);
    if (it == doc.end()) return true;
    if (!it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
  };
  for (const Key& k : {kTimestamp, kMessage, kSourceContext}) {
    std::string value;
    if (!text(k.json, &value)) return Reject(base::Sprintf("event key %q is not a text", k.json));
    fields.emplace(std::string(k.field), std::move(value));
  }
  if (!text(kInvocationID, &invocation)) {
    return Reject(base::Sprintf("event key %q is not a text", kInvocationID));
  }
  if (!text(kMSInvocationID, &ms_invocation)) {
    return Reject(base::Sprintf("event key %q is not a text", kMSInvocationID));
  }
  // The first id wins unless it is empty. Both types were checked before, so a number under the
  // second key rejects the event even when the first is usable. With neither, a new UUID is made,
  // and the same event read again gets a different one.
  if (invocation.empty()) invocation = std::move(ms_invocation);
  if (invocation.empty()) invocation = eventhubs::NewUUID();
  fields.emplace(std::string(kInvocationField), std::move(invocation));

  // Past this point the pipeline may be gone: such an event must be read again, not recorded.
  if (stopping_.load()) return base::Fail("tailer is stopping");
  ilog::Message msg;
  msg.ID = src_name_;
  // The body is the event's own bytes, not the parsed document written out again. "@t" goes into
  // the fields and leaves `Timestamp` alone.
  msg.Data = ilog::MakeBytes(std::string(ev.Data));
  msg.Fields = std::move(fields);
  ing_->Ingest(std::move(msg));
  // Ingest reports nothing back, so a hand-over that gave up looks like one that succeeded. The
  // flag is therefore tested again and the event left unrecorded; one that the ingester did take
  // may be read twice.
  if (stopping_.load()) return base::Fail("tailer stopped while handing the event over");
  return base::Ok();
}

base::Result<std::unique_ptr<Tailer>> NewTailer(records::SourceDef def,
                                                std::shared_ptr<types::Ingester> ing,
                                                std::shared_ptr<attributes::Provider> attrs,
                                                TailerOptions options) {
  // The constructor is private, so make_unique cannot reach it. If Prepare fails, `t` is destroyed
  // and its destructor calls Stop on a tailer that never started.
  std::unique_ptr<Tailer> t(
      new Tailer(std::move(def), std::move(ing), std::move(attrs), std::move(options)));
  if (auto st = t->Prepare(); !st) return base::Fail(st.error());
  return t;
}

}  // namespace mv::input::eventhub
