// The collector-port tailer: receives the observations other agents forward with their mvport
// pusher and hands each one, as a message of fields, to the source's ingester.
//
// Serves one entry of the configuration's "mv_ports" input (a source of type "mvportcollector"),
// over HTTP (POST "/v0/collect" with the sender's identity in headers) or over plain TCP (one JSON
// array per line, the identity in every record). `Start` opens the port, so a port that cannot be
// opened fails `Start` and leaves nothing running. One task accepts and waits for the port's
// connections; a small fixed pool of workers reads a connection when it has bytes, decodes each
// batch and queues it (2000 batches); one forwarding task turns batches into messages, in record
// order.
//
// What peers may hold is bounded: at most kMaxConns connections, kMaxConnsPerAddress from one
// address (at a limit a waiting connection is closed to make room: the one that has waited
// longest without sending a byte, else the one whose last bytes came longest ago, counted as
// "evicted_connections" in the health; when every connection is on a worker the new one is
// closed at once, counted as "refused_connections"; "connections" counts those open), and
// kMaxBytesInFlight bytes read and not yet forwarded, partial lines and bodies included
// ("bytes_in_flight"; a connection that finds no room stops reading until there is). A request
// body or a TCP line is bounded by kMaxBatchBytes: a longer body is answered 413, a longer line
// ends its connection. A batch is checked whole before any of it is forwarded, and is held as
// its text with at most its first records decoded (decode.h); the forwarding task decodes and
// hands on the rest a slice at a time, so what the port's batches take stays a few times their
// bytes whatever their items ("record_meter"). A batch of more than kMaxBatchRecords records is
// refused (HTTP: 413; TCP: the line is dropped), with an error in the log. A TCP line's records are
// checked for this agent's identity while they are decoded, and the first foreign one ends the
// line's decoding. Each TCP connection is read for at most kConnDeadline after it was accepted. An
// HTTP connection must send its first byte within kFirstByteIdle, each request's headers and body
// within kRequestDeadline, and may stay idle between requests for kIdleTimeout; headers and the
// body (by its length or its chunks, "100 Continue" answered there) are gathered without holding
// a worker. `Stop` shuts the server down (waiting up to 5 s for requests
// and connections in progress, then cutting them), ends the forwarding task and stops the ingester;
// a batch still waiting for room in the queue then is dropped with a warning, so no task outlives
// `Stop`.
//
// Thread-safety: `Start` and `Stop` are guarded by the running flag; the caller does not call them
// at the same time. The health function may run on any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/task/chan.h"
#include "base/task/context.h"
#include "base/task/thread.h"
#include "internal/ilog/message.h"
#include "internal/input/mvport/decode.h"
#include "internal/input/mvport/limits.h"
#include "internal/input/tailer_base.h"
#include "internal/runtime/runtime.h"
#include "internal/types/interfaces.h"
#include "pkg/health/health.h"
#include "records/features.h"
#include "records/source.h"

namespace mv::input::mvport {

inline constexpr std::string_view kCollectPath = "/v0/collect";
inline constexpr size_t kQueueSize = 2000;
// The largest request body or TCP line taken as one batch. A sender puts one push (a workflow's
// stats of one report, or one buffer of lines) on a line, some hundred bytes a record: 16 MiB
// holds well over 40,000 records.
inline constexpr size_t kMaxBatchBytes = size_t{16} << 20;
// Bytes read from all connections and not yet forwarded.
inline constexpr size_t kMaxBytesInFlight = size_t{64} << 20;
inline constexpr size_t kMaxConns = 256;
inline constexpr size_t kMaxConnsPerAddress = 32;
// Workers that read connections with bytes; waiting ones hold none.
inline constexpr size_t kWorkers = 4;
inline constexpr size_t kReadBufferSize = 4096;
inline constexpr std::chrono::seconds kWriteTimeout{10};
// HTTP: a new connection's first byte, a request's headers and body, the idle time between
// requests.
inline constexpr std::chrono::seconds kFirstByteIdle{5};
inline constexpr std::chrono::seconds kRequestDeadline{10};
inline constexpr std::chrono::seconds kIdleTimeout{15};
// HTTP: the largest header block, and the requests served on one connection.
inline constexpr size_t kMaxHeaderBytes = 16 << 10;
inline constexpr int kMaxRequestsPerConn = 5;
// How long a TCP connection is read after it was accepted.
inline constexpr std::chrono::seconds kConnDeadline{10};
// How long `Stop` waits for the server's requests and connections before cutting them.
inline constexpr std::chrono::seconds kServerStopLimit{5};

struct TailerOptions {
  // The host part of the listen address; empty listens on all interfaces. Tests keep to
  // loopback with "127.0.0.1".
  std::string listen_host;
  std::chrono::nanoseconds conn_deadline = kConnDeadline;
  std::chrono::nanoseconds stop_limit = kServerStopLimit;
  size_t max_batch_bytes = kMaxBatchBytes;
  size_t max_bytes_in_flight = kMaxBytesInFlight;
  size_t max_conns = kMaxConns;
  size_t max_conns_per_address = kMaxConnsPerAddress;
  std::chrono::nanoseconds first_byte_idle = kFirstByteIdle;
  std::chrono::nanoseconds request_deadline = kRequestDeadline;
  std::chrono::nanoseconds idle_timeout = kIdleTimeout;
  // The agent instance whose configuration id and tag a sender must present; default the empty
  // environment.
  runtime::EnvironmentPtr env = nullptr;
};

// Records of a batch decoded and built at a time (a slice), and their cost: at most
// kRecordCostPerByte times the batch's bytes, and at most kSliceCost.
inline constexpr size_t kSliceRecords = 1024;
inline constexpr size_t kRecordCostPerByte = 4;
inline constexpr size_t kSliceCost = size_t{1} << 20;

// One received batch: its first records decoded, the rest still text.
struct IncomingData {
  std::string host;  // the "X-MV-Host" header, or the TCP peer's address
  std::vector<records::FlattenedObservation> observations;  // the first records
  RecordMeter::Charge observations_cost;
  std::string text;    // the batch, when not all of its records are in `observations`
  size_t rest = 0;     // where the records not in `observations` start in `text`
  size_t records = 0;  // the batch's records
  int64_t size = 0;    // the body's length, or the line's with its newline
  Reservation held;    // the batch's share of the bytes in flight
};

class HTTPServer;
class TCPServer;

// Its health name is "mv-<protocol>-port-tailer-<port>". `Start` opens the port and starts the
// receiving and forwarding tasks; it fails with the open error ("Failed to start server, err: %v"
// or "Failed to listen on address %q, err: %v"), after which nothing runs. A stopped tailer does
// not start again.
class Tailer : public TailerBase {
 public:
  ~Tailer() override;

  std::shared_ptr<health::Health> Health() const override;
  // The bound port (the chosen one for port 0); 0 before `Start`.
  int Port() const { return bound_port_.load(); }
  // What the decoded records of the port's batches take while held (queued or being forwarded).
  const RecordMeter& record_meter() const { return meter_; }

 private:
  friend base::Result<std::unique_ptr<Tailer>> NewTailer(const records::SourceDef& def,
                                                         std::shared_ptr<types::Ingester> ing,
                                                         TailerOptions options);
  friend class HTTPServer;
  friend class TCPServer;

  Tailer(const records::SourceDef& def, std::shared_ptr<types::Ingester> ing,
         TailerOptions options);
  // Queues a batch, waiting for room; false (the batch dropped with a warning) once the tailer
  // is stopping.
  bool HandOver(IncomingData batch);
  // Checks the batch `text` from `host` into `batch` (its first records, its count), and logs
  // why one is refused; the outcome's kind.
  DecodeOutcome::Kind Decode(std::string_view text, const std::string& host,
                             const std::optional<Identity>& want, IncomingData& batch);
  void Forward();
  void ForwardBatch(IncomingData& batch);

  base::Status StartTasks() override;
  // Shuts the receiving tasks down. The ingester is stopped next, before the forwarding task
  // ends, so that a forwarding task waiting in Ingest for a pipeline that has already ended gives
  // up and can take its stop.
  void EndProducer() override;
  void EndTasks() override;
  void Stopped() override;

  const std::string address_;
  const base::Chan<IncomingData> data_{kQueueSize};
  std::shared_ptr<types::Ingester> ing_;
  const base::Chan<bool> stop_forward_{0};
  const records::SourceDef def_;
  bool stopped_ = false;
  const ilog::SharedText src_name_;  // the source id every message carries, shared
  const TailerOptions options_;
  // Cancelled when the receiving tasks must give up handing over.
  const base::ContextAndCancel handover_;
  ByteBudget budget_;
  RecordMeter meter_;
  std::atomic<int> bound_port_{0};
  std::unique_ptr<HTTPServer> srv_;
  std::unique_ptr<TCPServer> listener_;
  base::NamedThread forwarder_;
};

// The source type whose tailer `NewTailer` makes; its row in the tailer factory's table.
inline constexpr std::string_view kTailerType = records::kSourceMVPortCollector;

// Fails with "Protocol %q is not supported by mvport tailer" unless the protocol is exactly
// "http" or "tcp". Opens no port.
base::Result<std::unique_ptr<Tailer>> NewTailer(const records::SourceDef& def,
                                                std::shared_ptr<types::Ingester> ing,
                                                TailerOptions options = {});

}  // namespace mv::input::mvport
