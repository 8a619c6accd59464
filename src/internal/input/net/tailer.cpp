/*
 * Turns one configured port into text lines for an ingester. `NewTailer` builds the server around
 * the `incoming_` channel and then binds through `Listen`, so a tailer the caller receives already
 * holds its port. After the start, batches of parsed messages cross `incoming_` to the net-forward
 * thread, which renders each message and passes it to `Ingest`. Shutdown depends on order: the
 * server ends first, then the ingester, then the forwarding thread.
 */
#include "internal/input/net/tailer.h"

#include <openssl/x509.h>

#include <optional>

#include "base/sprintf.h"
#include "base/task/select.h"
#include "internal/ilog/message.h"
#include "pkg/bufioext/regex_split.h"
#include "pkg/log/log.h"
#include "pkg/retry/retry.h"

namespace mv::input::net {

namespace {

constexpr auto kListenFirstWait = std::chrono::milliseconds(200);
constexpr auto kListenMaxElapsed = std::chrono::milliseconds(500);

std::string ListenAddress(const records::SourceDef& def, const TailerOptions& options) {
  return base::Sprintf("%s:%d", options.listen_host, def.Port);
}

// A TCP and a UDP port may share a number: the UDP one is told apart, so that each keeps its own
// entry on the health views (TCP keeps the plain name, as every TCP or TLS port had).
std::string TailerName(const records::SourceDef& def, const TailerOptions& options) {
  std::string name = "Net-Tailer-" + ListenAddress(def, options);
  if (def.Protocol == "udp") name += "/udp";
  return name;
}

}  // namespace

bufioext::SplitFunc GetSplitFunc(const std::string& line_pattern) {
  if (line_pattern.empty()) return bufioext::ScanLines;
  auto split = bufioext::SplitLinesByRegexFunc(line_pattern);
  if (split) return *split;
  log::Warn("line pattern %q does not compile, falling back to the default line splitting: %v",
            line_pattern, split.error());
  return bufioext::ScanLines;
}

std::pair<std::string, bool> RelaxedTLSPeerName(SSL* ssl) {
  std::string name;
  // The get1 call takes a reference, hence the `X509_free` below. The subject and its entry are
  // borrowed from the certificate and must not be used after that.
  if (X509* cert = SSL_get1_peer_certificate(ssl); cert != nullptr) {
    X509_NAME* subject = X509_get_subject_name(cert);
    const int i = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
    if (i >= 0) {
      ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
      unsigned char* utf8 = nullptr;
      const int n = ASN1_STRING_to_UTF8(&utf8, data);
      // A failed conversion gives a negative length and leaves `name` empty; `OPENSSL_free`
      // accepts the null pointer that then remains.
      if (n > 0) name.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
      OPENSSL_free(utf8);
    }
    X509_free(cert);
  }
  // Covers a peer without a certificate, a subject without a common name, and an empty or
  // unconvertible one.
  if (name.empty()) name = "unknown";
  return {std::move(name), true};
}

// The base is initialised before the members, so it gets its copy of `ing` before `ing_` moves
// from it. `incoming_` must stay declared ahead of `server_`, which receives it here.
Tailer::Tailer(const records::SourceDef& def, std::shared_ptr<types::Ingester> ing,
               const TailerOptions& options)
    : TailerBase({TailerName(def, options), ing}),
      server_(NewSyslogServer(PortFormat(GetSplitFunc(def.LinePattern)), incoming_, options.now,
                              options.listener)),
      ing_(std::move(ing)),
      address_(ListenAddress(def, options)),
      src_name_(def.Name()) {
  server_->SetTlsPeerNameFunc(RelaxedTLSPeerName);
}

// Stops here rather than in the base destructor, where the overrides and members that the shutdown
// steps use would already be gone.
Tailer::~Tailer() { (void)Stop(); }

// Protocol names match exactly: "TCP" or an empty string falls through to the last error.
base::Status Tailer::Listen(const records::SourceDef& def) {
  const int port = static_cast<int>(def.Port);
  if (def.Protocol == "tcp") {
    tlsext::TLSConfigPtr tls;
    const auto& settings = def.SettingsOf<records::PortListenerSettings>().TLS;
    if (settings) {
      auto conf = tlsext::LoadTLSConfig(*settings);
      if (conf && (*conf)->certificates.empty()) {
        // Without a certificate every handshake would fail: refuse the port instead.
        conf = base::Fail("no server certificate (crt_file) in the tls settings");
      }
      if (!conf) {
        return base::Fail(
            base::Sprintf("Failed to load tls cert for port %d, err: %v", port, conf.error()));
      }
      tls = *conf;
    }
    // Only the bind is retried; TLS settings were loaded once above, so their errors return
    // without delay. A null `tls` selects plain TCP.
    auto st = retry::DoWithExpBackoff(
        [&] { return tls ? server_->ListenTCPTLS(address_, tls) : server_->ListenTCP(address_); },
        kListenFirstWait, kListenMaxElapsed);
    if (!st) {
      return base::Fail(base::Sprintf("Failed to listen tcp port %d, err: %v", port, st.error()));
    }
    return base::Ok();
  }
  if (def.Protocol == "udp") {
    // Selects the metric set in `Health`. It is written only here, before `NewTailer` hands the
    // tailer out.
    udp_ = true;
    auto st = retry::DoWithExpBackoff([&] { return server_->ListenUDP(address_); },
                                      kListenFirstWait, kListenMaxElapsed);
    if (!st) {
      return base::Fail(base::Sprintf("Failed to listen udp port %d, err: %v", port, st.error()));
    }
    return base::Ok();
  }
  return base::Fail(base::Sprintf("Not supported protocol %s", def.Protocol));
}

base::Status Tailer::StartTasks() {
  // Boot comes first so that a failure leaves no forwarding thread to join.
  if (auto st = server_->Boot(); !st) return st;
  forwarder_ = base::NamedThread("net-forward", [this] { listen(); });
  log::Debug("%s started", Name());
  return base::Ok();
}

void Tailer::EndProducer() {
  if (auto st = server_->Kill(); !st)
    log::Error("%s failed to kill syslog server. err: %v", Name(), st.error());
  // Waits even when `Kill` reported an error. The forwarding thread is still running at this point
  // and can take a batch that a server task is handing over.
  server_->Wait();
}

void Tailer::IngesterStopFailed(const base::Error& err) {
  log::Error("%s failed to stop ingester. err: %v", Name(), err);
}

// `stop_` has no buffer, so the send needs `listen()` running to receive it; the join then waits
// for that thread to return.
void Tailer::EndTasks() {
  (void)stop_.Send(true);
  forwarder_.join();
}

void Tailer::Stopped() { log::Info("%s stopped", Name()); }

std::shared_ptr<health::Health> Tailer::Health() const {
  auto h = HealthView();
  const ServerStats s = server_->Stats();
  auto num = [](int64_t v) { return static_cast<double>(v); };
  // The other protocol's keys are left out rather than reported as zero.
  if (udp_) {
    h->Metrics["udp_receive_buffer"] = num(s.udp_receive_buffer);
    h->Metrics["udp_kernel_drops"] = num(s.udp_kernel_drops);
  } else {
    h->Metrics["connections"] = num(s.connections);
    h->Metrics["max_connections"] = num(s.max_connections);
    h->Metrics["connections_closed_at_limit"] = num(s.closed_at_limit);
    h->Metrics["connections_refused"] = num(s.refused);
    h->Metrics["connections_closed_idle"] = num(s.idle_closed);
    h->Metrics["handshake_timeouts"] = num(s.handshake_timeouts);
  }
  return h;
}

void Tailer::listen() {
  std::optional<Batch> batch;
  std::optional<bool> stop;
  base::Select sel;
  sel.Recv(incoming_, &batch);
  const int k_stop = sel.Recv(stop_, &stop);
  std::string text;
  while (true) {
    // The stop is noticed only between batches, so a blocked `Ingest` delays it.
    if (sel.Wait() == k_stop) return;
    if (!batch) continue;
    for (const Parts& parts : *batch) {
      // The buffer is shared by all messages; without clearing, a line would still carry the text
      // before it.
      text.clear();
      AppendLine(parts, &text);
      ilog::Message msg;
      msg.ID = src_name_;
      msg.Data = ilog::MakeBytes(text);
      ing_->Ingest(std::move(msg));
    }
    // Emptied so that the check above cannot mistake an old batch for a new one.
    batch.reset();
  }
}

base::Result<std::unique_ptr<Tailer>> NewTailer(const records::SourceDef& def,
                                                std::shared_ptr<types::Ingester> ing,
                                                TailerOptions options) {
  // Plain `new` because the constructor is private and only this friend function may call it.
  std::unique_ptr<Tailer> t(new Tailer(def, std::move(ing), options));
  // On failure `t` is destroyed, so `Stop` also runs on a tailer that was never started.
  if (auto st = t->Listen(def); !st) return base::Fail(st.error());
  return t;
}

}  // namespace mv::input::net
