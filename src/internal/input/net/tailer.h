// The syslog port tailer: serves one entry of the configuration's "ports" input (a source of
// type "Port") and hands every syslog message received on it, as one line of key:value pairs, to
// the source's ingester.
//
// The constructor binds the port (TCP, TLS over TCP, or UDP on all interfaces), so the port is
// taken from then on and a taken port fails construction. `Start` boots the syslog server and a
// forwarding task that turns each parsed message into its line; `Stop` kills the server (which
// closes every open connection), waits for its tasks, stops the ingester and ends the forwarding
// task. There is no producer task of its own: the server's tasks hand each message over directly,
// without a queue, so a slow pipeline holds back the senders.
//
// Besides "running" and "component", the health view shows the listener's figures (server.h):
// "connections", "max_connections", "connections_closed_at_limit", "connections_refused",
// "connections_closed_idle" and "handshake_timeouts" for a TCP port; "udp_receive_buffer" (the
// bytes the kernel granted) and "udp_kernel_drops" (datagrams it dropped for a full buffer) for
// a UDP port.
//
// Thread-safety: `Start` and `Stop` are guarded by the running flag; the caller does not call
// them at the same time. The health function may run on any thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/task/chan.h"
#include "base/task/thread.h"
#include "internal/ilog/message.h"
#include "internal/input/net/server.h"
#include "internal/input/tailer_base.h"
#include "internal/types/interfaces.h"
#include "pkg/health/health.h"
#include "records/source.h"

namespace mv::input::net {

struct TailerOptions {
  // The host part of the listen address; empty listens on all interfaces. Tests keep to
  // loopback with "127.0.0.1".
  std::string listen_host;
  // The time of receipt; null: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
  // The bounds of the port's listener (connection limit, time-outs, UDP receive buffer); zero
  // values take the server's defaults.
  ListenerOptions listener;
};

// The record split of a port's streams: plain lines for an empty pattern, else records cut
// before each match of the pattern; a pattern that does not compile falls back to plain lines
// with a warning.
bufioext::SplitFunc GetSplitFunc(const std::string& line_pattern);

// Names a TLS peer by the common name of its certificate's subject, or "unknown"; always
// accepts (whether a certificate is demanded is the TLS settings' client-authentication mode).
std::pair<std::string, bool> RelaxedTLSPeerName(SSL* ssl);

// Its health name is "Net-Tailer-<listen address>", such as Net-Tailer-:514, with "/udp" added
// for a UDP port (Net-Tailer-:514/udp), so that TCP and UDP on one number keep apart. `Start` boots
// the server and starts the forwarding task (the server's boot error as it is); `Stop` kills the
// server, waits for its tasks, stops the ingester and ends the forwarding task.
class Tailer : public TailerBase {
 public:
  ~Tailer() override;

  std::shared_ptr<health::Health> Health() const override;
  // The bound port (the chosen one for port 0).
  int Port() const { return server_->LocalPort(); }

 private:
  friend base::Result<std::unique_ptr<Tailer>> NewTailer(const records::SourceDef& def,
                                                         std::shared_ptr<types::Ingester> ing,
                                                         TailerOptions options);
  bool udp_ = false;
  Tailer(const records::SourceDef& def, std::shared_ptr<types::Ingester> ing,
         const TailerOptions& options);
  base::Status Listen(const records::SourceDef& def);
  void listen();

  base::Status StartTasks() override;
  // Kills the server and waits for its tasks. The ingester is stopped next, before the forwarding
  // task ends, so that a forwarding task waiting in Ingest for a pipeline that has already ended
  // gives up and can take its stop.
  void EndProducer() override;
  void EndTasks() override;
  void Stopped() override;
  void IngesterStopFailed(const base::Error& err) override;

  const base::Chan<Batch> incoming_{0};
  std::unique_ptr<SyslogServer> server_;
  std::shared_ptr<types::Ingester> ing_;
  const base::Chan<bool> stop_{0};
  const std::string address_;
  const ilog::SharedText src_name_;  // the source id every message carries, shared
  base::NamedThread forwarder_;
};

// The source type whose tailer `NewTailer` makes; its row in the tailer factory's table.
inline constexpr std::string_view kTailerType = records::kSourcePort;

// Binds the port of `def` ("tcp", with TLS when its listener settings hold TLS settings, or "udp").
// Fails with "Not supported protocol %s", "Failed to load tls cert for port %d, err: %v" (settings
// that do not load or hold no server certificate), or "Failed to listen tcp|udp port %d, err: %v"
// once the retries of 500 ms have passed.
base::Result<std::unique_ptr<Tailer>> NewTailer(const records::SourceDef& def,
                                                std::shared_ptr<types::Ingester> ing,
                                                TailerOptions options = {});

}  // namespace mv::input::net
