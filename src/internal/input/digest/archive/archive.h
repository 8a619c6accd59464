// The raw-log archive: every record of every source, as one JSON line, copied into a buffer and
// uploaded from there as objects to the user's bucket.
//
// The agent assembly makes one factory per instance (`NewFactory`) and hands its `Create` to the
// ingester factory, so each source's ingester holds one archiver; with archiving off every
// archiver does nothing. With it on, one recorder thread takes the records of all sources, one at
// a time, through a rendezvous and appends each with its newline to the buffer in one write; one
// flusher thread checks the buffer every second and uploads it when it reaches the size limit or
// 30 minutes after the last upload, and once at start and at stop. An empty buffer uploads
// nothing. A failed upload keeps its batch and tries it again with back-off (up to 5 minutes)
// before newer bytes are taken; a memory buffer then holds at most 4 times the size limit (at
// least 4 MiB) and drops new records beyond that, with one warning.
//
// Thread-safety: `Digest` may be called from any number of tailer threads; after the factory's
// `Stop` it returns at once and drops the record. `Stop` is called once by the stop register
// (later calls do nothing).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/task/chan.h"
#include "base/task/clock.h"
#include "base/task/context.h"
#include "base/task/thread.h"
#include "internal/ilog/message.h"
#include "internal/types/interfaces.h"
#include "pkg/buffer/buffer.h"
#include "pkg/stopper/stopper.h"
#include "records/source.h"

namespace mv::input::digest::archive {

inline constexpr int64_t kPartSize = 16777216;
inline constexpr std::chrono::seconds kCheckInterval{1};
inline constexpr std::chrono::minutes kUploadInterval{30};
inline constexpr std::chrono::minutes kMaxRetryWait{5};
inline constexpr int64_t kMinHeldBound = 4 * 1024 * 1024;
// A transfer that moves no byte for this long fails (and is tried again as the client does).
inline constexpr std::chrono::seconds kStallTimeout{60};

// Where the flusher puts its objects.
class ObjectPutter {
 public:
  virtual ~ObjectPutter() = default;
  virtual base::Status Put(const std::string& key, std::string_view body) = 0;
};

struct Options {
  // Record times, object keys and the flusher's checks. Default: the real clock.
  base::Clock* clock = nullptr;
  // Replaces the object-store upload (tests, benchmarks); credentials, bucket and region are
  // still read and checked.
  std::shared_ptr<ObjectPutter> putter;
};

// What the records of a source were not archived for, since the factory was made.
struct Drops {
  int64_t after_stop = 0;
  int64_t over_bound = 0;
};

class Factory;

// The archive's JSON line for one message (newline included), stamped `now_ms`.
std::string Record(const records::SourceDef& source, std::string_view short_name,
                   std::string_view data, int64_t now_ms);

// "YYYY/MM/DD/HH/<lower-case name>/<uuid>.<ext>" for the UTC hour of `now`.
std::string ObjectKey(base::SysTime now, std::string_view name, std::string_view ext);
// A random (version 4) UUID, canonical lower-case form.
std::string NewUUID();

// What `NewFactory` reads of the object store when `name` is exactly "s3" (the credentials, the
// bucket and the region), failing as it would on them; makes and starts nothing, takes neither
// the buffer nor a connection. Any other `name` passes.
base::Status CheckSettings(const std::string& name, const std::string& key_id,
                           const std::string& secret_key, const std::string& credential_path,
                           const std::string& bucket, const std::string& region);

// Builds the archive for the `archive` settings (see the header comment). A `name` other than
// exactly "s3" gives a factory that archives nothing and starts no thread.
base::Result<std::shared_ptr<Factory>> NewFactory(
    const std::string& name, const std::string& key_id, const std::string& secret_key,
    const std::string& credential_path, const std::string& bucket, const std::string& region,
    const std::string& compress, const std::string& host, const std::string& tag,
    const std::string& buffer_path, int64_t size, Options options = {});

class Factory final : public types::DigesterFactory {
 public:
  ~Factory() override;

  base::Result<std::unique_ptr<types::Digester>> Create(const std::string& workflow,
                                                        const records::SourceDef& source) override;
  std::string Name() const override { return "ArchiveFactory"; }
  base::Status Stop() override;

  bool enabled() const { return state_ != nullptr; }
  Drops drops() const;
  // Bytes written into the buffer and not yet taken by a flush.
  size_t buffered() const;
  // Records the recorder has dealt with (written, dropped or failed to write).
  int64_t recorded() const;

  // The shared parts of the recorder, the flusher and the archivers.
  struct State;

 private:
  friend base::Result<std::shared_ptr<Factory>> NewFactory(const std::string&, const std::string&,
                                                           const std::string&, const std::string&,
                                                           const std::string&, const std::string&,
                                                           const std::string&, const std::string&,
                                                           const std::string&, const std::string&,
                                                           int64_t, Options);
  Factory() = default;

  std::shared_ptr<State> state_;
  std::atomic<bool> stopped_{false};
};

}  // namespace mv::input::digest::archive
