/*
 * Turns messages into JSON lines and uploads them in batches as objects in an S3 bucket. Archivers
 * format records on their callers' threads and hand them through an unbuffered channel to one
 * recorder thread, which appends them to a shared buffer. A flusher thread empties that buffer
 * once it is large or old enough, compresses the bytes if asked, and uploads them. A batch that
 * fails is held and retried with growing waits, and the flusher takes nothing newer meanwhile.
 * Stopping ends the recorder before the flusher, so that the final flush sees every record the
 * buffer accepted.
 */
#include "internal/input/digest/archive/archive.h"

#include <openssl/rand.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <random>
#include <vector>

#include "base/json.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "pkg/compressext/gzip.h"
#include "pkg/log/log.h"
#include "pkg/s3ext/client.h"
#include "pkg/s3ext/credentials.h"

namespace mv::input::digest::archive {

// Shared by the factory and its archivers. An archiver that outlives the factory keeps this alive,
// finds the sink closed and only counts its records as late.
struct Factory::State {
  base::Clock* clock = nullptr;
  std::string name;  // "<host>_<tag>"
  bool gzip = false;
  int64_t limit = 0;
  // Most bytes a memory buffer and a held batch may keep together; 0: no bound (files).
  size_t bound = 0;
  // The buffer is a directory of chunk files: what cannot be uploaded at stop stays there.
  std::string buffer_dir;
  std::shared_ptr<ObjectPutter> putter;
  base::Chan<std::string> sink{0};
  // The hand-over waits for the recorder only, never for a deadline; its end is the sink's close.
  base::ContextPtr forever = base::Background();

  // Guards the buffer and the byte counts below: a record's write and a `Len`-then-`Next`
  // pair never overlap. Never held across an upload.
  std::mutex mu;
  std::unique_ptr<buffer::B> buf;
  // Size of the held body as it is uploaded, so the compressed size under gzip. The recorder reads
  // it for the bound check, which is why it is guarded although the batch itself is not.
  size_t held_batch_bytes = 0;
  int64_t dropped_in_a_row = 0;

  std::atomic<int64_t> after_stop{0};
  std::atomic<int64_t> over_bound{0};
  std::atomic<int64_t> recorded{0};
  std::atomic<bool> warned_after_stop{false};

  // The flusher's own, and the stopping thread's once the flusher has ended.
  struct Batch {
    std::string key;
    std::string body;
    int64_t lines = 0;
    // The records as they were buffered when `body` is compressed and a chunk-file buffer may
    // have to take them back at stop; empty otherwise (`body` is then the records themselves).
    std::string raw;
  };
  base::SteadyTime last_upload;
  // One batch at most: Check settles it before looking at the buffer, and Stop moves it out before
  // its own flush, so Hold never overwrites one.
  std::optional<Batch> held;
  // Zero means that no failed batch is waiting, and the next failure starts from the shortest
  // wait.
  std::chrono::nanoseconds retry_wait{0};
  base::SteadyTime next_retry;

  base::ContextAndCancel flusher_ctx;
  base::NamedThread recorder;
  base::NamedThread flusher;

  void Record(std::string rec);
  void RunRecorder();
  void RunFlusher();
  void Check();
  void Flush();
  bool Upload(Batch& batch);
  void Hold(Batch batch);
  // At stop: the batches that could not be uploaded go back into a chunk-file buffer, or are
  // counted as lost.
  void KeepOrLose(std::vector<Batch>& failed);
};

namespace {

class Archiver final : public types::Digester {
 public:
  Archiver(const records::SourceDef& source, std::shared_ptr<Factory::State> state)
      : source_(source), state_(std::move(state)), name_(source_.ShortName()) {
    log::Debug("Archiver %s created", name_);
  }

  void Digest(const ilog::Message& msg) override {
    const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               state_->clock->Now().time_since_epoch())
                               .count();
    // The JSON is built here, on the caller's thread, so the single recorder only has to append.
    // The send blocks until the recorder takes the record, which slows callers down to the
    // buffer's pace.
    if (!state_->sink.Send(state_->forever, Record(source_, name_, msg.DataView(), now_ms))) {
      // The recorder has ended: a tailer that outlives its stop must not wait for it.
      state_->after_stop.fetch_add(1, std::memory_order_relaxed);
      // The flag is in the shared state, so one warning covers all archivers of the factory; later
      // losses show only in the count.
      if (!state_->warned_after_stop.exchange(true)) {
        log::Warn("S3 recorder is stopped, records of %s and later ones are not archived", name_);
      }
    }
  }
  std::string Name() const override { return name_; }
  base::Status Stop() override {
    log::Trace("Archiver %s stopped", name_);
    return base::Ok();
  }

 private:
  records::SourceDef source_;
  std::shared_ptr<Factory::State> state_;
  std::string name_;
};

class NoopArchiver final : public types::Digester {
 public:
  void Digest(const ilog::Message&) override {}
  void DigestBatch(std::span<const ilog::Message>) override {}
  std::string Name() const override { return "noopArchiver"; }
  base::Status Stop() override { return base::Ok(); }
};

class BucketPutter final : public ObjectPutter {
 public:
  BucketPutter(std::shared_ptr<s3ext::Uploader> up, std::string bucket)
      : up_(std::move(up)), bucket_(std::move(bucket)) {}
  base::Status Put(const std::string& key, std::string_view body) override {
    auto out = up_->Upload(bucket_, key, body);
    if (!out) return base::Fail(out.error());
    return base::Ok();
  }

 private:
  std::shared_ptr<s3ext::Uploader> up_;
  std::string bucket_;
};

// The first configured source wins and its failure is final: a file path, then the static pair if
// either half is set, then the environment. A key id without a secret therefore reports an error
// from the static pair and doesn't fall through to the environment.
base::Result<s3ext::Credentials> GetCredentials(const std::string& key_id,
                                                const std::string& secret,
                                                const std::string& path) {
  if (!path.empty()) {
    auto c = s3ext::SharedFileCredentials(path, "default");
    if (!c) {
      return base::Fail(base::Error::Wrap(
          base::Sprintf("aws shared credential from file %s error: %v", path, c.error()),
          c.error()));
    }
    return c;
  }
  if (!key_id.empty() || !secret.empty()) {
    auto c = s3ext::StaticCredentials(key_id, secret);
    if (!c) {
      return base::Fail(base::Error::Wrap(
          base::Sprintf("aws static credential error: %v", c.error()), c.error()));
    }
    return c;
  }
  auto c = s3ext::EnvironmentCredentials();
  if (!c) {
    return base::Fail(base::Error::Wrap(
        base::Sprintf("aws environment credential error: %v", c.error()), c.error()));
  }
  return c;
}

}  // namespace

// Builds one JSON object and a newline. Host h, tag t, type Demo, name web, data ab and time 5
// give {"timestamp":5,"host":"h","tag":"t","source_type":"Demo","source_name":"web","raw":"ab"}.
// JSON escapes newlines inside strings, so the one at the end is the only raw one, and Flush
// relies on that to count records.
std::string Record(const records::SourceDef& source, std::string_view short_name,
                   std::string_view data, int64_t now_ms) {
  std::string out;
  out.reserve(data.size() + source.Host.size() + source.Tag.size() + short_name.size() + 96);
  out += '{';
  bool first = true;
  auto key = [&](std::string_view k) {
    if (!first) out += ',';
    first = false;
    base::AppendJsonString(&out, k);
    out += ':';
  };
  auto text = [&](std::string_view k, std::string_view v) {
    // Empty fields are left out altogether, so an empty message yields an object without "raw"; a
    // time of 0 is likewise omitted.
    if (v.empty()) return;
    key(k);
    base::AppendJsonString(&out, v);
  };
  if (now_ms != 0) {
    key("timestamp");
    out += std::to_string(now_ms);
  }
  text("host", source.Host);
  text("tag", source.Tag);
  text("source_type", source.Type);
  text("source_name", short_name);
  text("raw", data);
  out += "}\n";
  return out;
}

std::string NewUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof(b)) != 1) {
    // The generator failed to seed: fall back to the standard one, still random enough for a key.
    std::random_device rd;
    for (unsigned char& c : b) c = static_cast<unsigned char>(rd());
  }
  // These two bytes carry the version and variant bits of a random (version 4) UUID: 0xab becomes
  // 0x4b in byte 6, and 0xff becomes 0xbf in byte 8. The other 122 bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0xf];
  }
  return out;
}

// The folders are the UTC year, month, day and hour, so hosts in different time zones share one
// layout. The epoch itself with name Web_A and extension log gives 1970/01/01/00/web_a/, then a
// UUID and .log. The UUID keeps batches of the same hour apart.
std::string ObjectKey(base::SysTime now, std::string_view name, std::string_view ext) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return base::Sprintf("%s/%s/%s.%s",
                       base::Sprintf("%04d/%02d/%02d/%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                                     tm.tm_mday, tm.tm_hour),
                       base::ToLower(name), NewUUID(), ext);
}

void Factory::State::Record(std::string rec) {
  std::lock_guard lock(mu);
  // With a bound of 100, 60 bytes buffered and 30 held, a record of 10 still fits and one of 11 is
  // dropped. The new record is the one given up, never those already taken.
  if (bound > 0 && buf->Len() + held_batch_bytes + rec.size() > bound) {
    over_bound.fetch_add(1, std::memory_order_relaxed);
    // Only the first drop of a run is logged; the total for the run follows when a record fits
    // again.
    if (dropped_in_a_row++ == 0) {
      log::Warn(
          "S3 archive buffer is full (%d bytes held), new records are dropped until an upload "
          "succeeds",
          static_cast<int64_t>(buf->Len() + held_batch_bytes));
    }
    return;
  }
  if (dropped_in_a_row > 0) {
    log::Info("S3 archive buffer takes records again, %d were dropped", dropped_in_a_row);
    dropped_in_a_row = 0;
  }
  if (auto w = buf->Write(rec); !w) log::Error("Failed to write in buffer %v", w.error());
}

void Factory::State::RunRecorder() {
  log::Info("S3 recorder started");
  // A closed sink is the stop signal; nothing is queued in a rendezvous, so nothing is lost.
  while (std::optional<std::string> rec = sink.Recv(forever)) {
    Record(std::move(*rec));
    // Counts each record the recorder has finished with, including those dropped at the bound. The
    // release pairs with the acquire in recorded(), so a reader that sees the count also sees the
    // effects of handling those records.
    recorded.fetch_add(1, std::memory_order_release);
  }
}

void Factory::State::RunFlusher() {
  log::Info("S3 flusher for %q started", name);
  // Whatever the buffer already holds at start goes out at once, without waiting for the size or
  // age limit.
  Flush();
  const base::ContextPtr& ctx = flusher_ctx.ctx;
  while (!ctx->Done()) {
    Check();
    (void)base::Sleep(ctx, kCheckInterval);
  }
}

void Factory::State::Hold(Batch batch) {
  // The wait begins at kCheckInterval and doubles with each further failure, to 2, 4 and 8 times
  // that, until kMaxRetryWait caps it.
  retry_wait = retry_wait.count() == 0
                   ? std::chrono::nanoseconds(kCheckInterval)
                   : std::min<std::chrono::nanoseconds>(2 * retry_wait, kMaxRetryWait);
  next_retry = clock->SteadyNow() + retry_wait;
  {
    std::lock_guard lock(mu);
    held_batch_bytes = batch.body.size();
  }
  held = std::move(batch);
}

bool Factory::State::Upload(Batch& batch) {
  log::Info("Uploading from %s bytes %d to %s", name, static_cast<int64_t>(batch.body.size()),
            batch.key);
  base::Status st = putter->Put(batch.key, batch.body);
  // Set after a failed attempt as well, so the age limit in Check runs from the last try and not
  // from the last success.
  last_upload = clock->SteadyNow();
  if (!st) {
    log::Error("Failed to upload S3 [%s] err: %v", batch.key, st.error());
    return false;
  }
  log::Debug("Successfully uploaded S3 [%s]", batch.key);
  return true;
}

void Factory::State::Check() {
  if (held) {
    if (clock->SteadyNow() < next_retry) return;
    Batch batch = std::move(*held);
    // held_batch_bytes is left alone until the upload succeeds, so the bound still counts this
    // batch while it is being sent.
    held.reset();
    if (!Upload(batch)) {
      Hold(std::move(batch));
      return;
    }
    retry_wait = std::chrono::nanoseconds(0);
    std::lock_guard lock(mu);
    held_batch_bytes = 0;
  }
  size_t len = 0;
  {
    std::lock_guard lock(mu);
    len = buf->Len();
  }
  // Either limit is enough: a full buffer goes out at the next check, and a slow source's few
  // lines go out once kUploadInterval has passed. The length may grow after the lock is released,
  // which does no harm because Flush reads it again.
  if (static_cast<int64_t>(len) >= limit || clock->Since(last_upload) >= kUploadInterval) {
    Flush();
  }
}

void Factory::State::Flush() {
  std::string bytes;
  {
    std::lock_guard lock(mu);
    // Length and read share one lock, so this takes exactly what is there. The bytes are copied
    // out before the lock ends, and the recorder can go on writing during compression and upload.
    auto taken = buf->Next(buf->Len());
    if (!taken) {
      log::Error("Failed to read the archive buffer %v", taken.error());
    } else {
      bytes.assign(taken->data(), taken->size());
    }
  }
  if (!bytes.empty()) {
    Batch batch;
    batch.lines = std::count(bytes.begin(), bytes.end(), '\n');
    std::string_view ext = "log";
    if (gzip) {
      compressext::Gzipped z = compressext::MakeGzip(bytes);
      if (!z.status) {
        log::Error("Gzip compression failed falling back to plan format err %q",
                   z.status.error().message());
        // The batch goes out uncompressed and keeps the plain extension, so the key still tells a
        // reader how to open the object.
        batch.body = std::move(bytes);
      } else {
        batch.body = std::move(z.bytes);
        // Only a buffer folder can take records back, so only then is the uncompressed copy worth
        // its memory.
        if (!buffer_dir.empty()) batch.raw = std::move(bytes);
        ext = "log.gz";
      }
    } else {
      batch.body = std::move(bytes);
    }
    // The key is fixed once per batch. A retry writes to the same key, so an attempt that did
    // arrive but was reported as failed is overwritten rather than duplicated.
    batch.key = ObjectKey(clock->Now(), name, ext);
    if (!Upload(batch)) Hold(std::move(batch));
  }
  // An empty buffer uploads nothing, but the half-hour count still starts again.
  last_upload = clock->SteadyNow();
  log::Debug("Logs archived");
}

void Factory::State::KeepOrLose(std::vector<Batch>& failed) {
  int64_t kept = 0;
  int64_t lost = 0;
  for (Batch& batch : failed) {
    bool back = false;
    if (!buffer_dir.empty()) {
      // The flush at stop took every byte, so the buffer holds these alone, oldest first.
      std::lock_guard lock(mu);
      // An empty raw means the body was never compressed and is itself the records. Compressed
      // bytes must not go back, since a later flush would mix them with plain lines.
      auto w = buf->Write(batch.raw.empty() ? batch.body : batch.raw);
      if (!w) log::Error("Failed to write in buffer %v", w.error());
      back = w.has_value();
    }
    (back ? kept : lost) += batch.lines;
  }
  if (kept > 0) {
    log::Warn("S3 archive could not upload %d lines at stop; they are kept in the buffer folder %s",
              kept, buffer_dir);
  }
  if (lost > 0) {
    log::Error(
        "S3 archive lost %d lines at stop: their upload failed and no buffer folder keeps them",
        lost);
  }
}

namespace {

// The object store's settings of an "s3" archive.
base::Result<s3ext::Config> StoreSettings(const std::string& key_id, const std::string& secret_key,
                                          const std::string& credential_path,
                                          const std::string& bucket, const std::string& region) {
  // Credentials are checked first, so a credential error is reported ahead of an empty bucket or
  // region.
  auto creds = GetCredentials(key_id, secret_key, credential_path);
  if (!creds) return base::Fail(creds.error());
  if (bucket.empty()) return base::Fail(std::string("Cannot specify empty string to bucket name"));
  if (region.empty()) return base::Fail(std::string("Cannot specify empty string to region"));
  return s3ext::NewConfig(region, *creds);
}

}  // namespace

// Runs the same checks as NewFactory but starts no threads and opens no buffer. Any name other
// than "s3" passes, just as NewFactory accepts it and archives nothing.
base::Status CheckSettings(const std::string& name, const std::string& key_id,
                           const std::string& secret_key, const std::string& credential_path,
                           const std::string& bucket, const std::string& region) {
  if (name != "s3") return base::Ok();
  auto cfg = StoreSettings(key_id, secret_key, credential_path, bucket, region);
  if (!cfg) return base::Fail(cfg.error());
  return base::Ok();
}

base::Result<std::shared_ptr<Factory>> NewFactory(
    const std::string& name, const std::string& key_id, const std::string& secret_key,
    const std::string& credential_path, const std::string& bucket, const std::string& region,
    const std::string& compress, const std::string& host, const std::string& tag,
    const std::string& buffer_path, int64_t size, Options options) {
  std::shared_ptr<Factory> f(new Factory());
  // Without a state the factory is inert: Create gives out no-op archivers, the counters read 0
  // and Stop returns at once.
  if (name != "s3") return f;

  auto cfg = StoreSettings(key_id, secret_key, credential_path, bucket, region);
  if (!cfg) return base::Fail(cfg.error());

  auto state = std::make_shared<Factory::State>();
  state->clock = options.clock != nullptr ? options.clock : &base::RealClock();
  state->name = base::Sprintf("%s_%s", host, tag);
  state->gzip = compress == "gzip";
  state->limit = size;
  // An upload whose peer stops answering would otherwise hold the flusher, and the instance's
  // stop with it, for ever.
  cfg->stall_timeout = kStallTimeout;
  if (options.putter) {
    state->putter = std::move(options.putter);
  } else {
    auto up = std::make_shared<s3ext::Uploader>(
        std::make_shared<s3ext::Client>(*cfg),
        s3ext::UploaderOptions{.part_size = kPartSize, .leave_parts_on_error = true});
    state->putter = std::make_shared<BucketPutter>(std::move(up), bucket);
  }
  auto buf = buffer::New(buffer_path, size);
  if (!buf) return base::Fail(buf.error());
  state->buf = std::move(*buf);
  if (buffer_path.empty()) {
    // The floor keeps a small or negative size from giving a bound too tight to use: anything
    // below kMinHeldBound counts as kMinHeldBound before the factor of 4.
    state->bound = static_cast<size_t>(4 * std::max<int64_t>(size, kMinHeldBound));
  } else {
    state->buffer_dir = buffer_path;
  }
  state->last_upload = state->clock->SteadyNow();
  state->flusher_ctx = base::WithCancel(base::Background(*state->clock));
  // The threads get a plain pointer because the state owns them; a shared one would keep the state
  // alive through its own threads. Stop joins both before the factory lets go of the state. All
  // steps that can fail come earlier, so no error return leaves a thread running.
  Factory::State* s = state.get();
  state->flusher = base::NamedThread("s3-flusher", [s] { s->RunFlusher(); });
  state->recorder = base::NamedThread("s3-recorder", [s] { s->RunRecorder(); });
  f->state_ = std::move(state);
  return f;
}

Factory::~Factory() { (void)Stop(); }

base::Result<std::unique_ptr<types::Digester>> Factory::Create(const std::string& /*workflow*/,
                                                               const records::SourceDef& source) {
  if (!state_) return std::unique_ptr<types::Digester>(std::make_unique<NoopArchiver>());
  return std::unique_ptr<types::Digester>(std::make_unique<Archiver>(source, state_));
}

Drops Factory::drops() const {
  if (!state_) return {};
  return {state_->after_stop.load(), state_->over_bound.load()};
}

int64_t Factory::recorded() const {
  return state_ ? state_->recorded.load(std::memory_order_acquire) : 0;
}

// Counts the buffer alone; a batch held for retry is not included.
size_t Factory::buffered() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mu);
  return state_->buf->Len();
}

base::Status Factory::Stop() {
  // The exchange lets one caller through, so an explicit Stop followed by the destructor does the
  // work once.
  if (!state_ || stopped_.exchange(true)) return base::Ok();
  State& s = *state_;
  log::Info("S3 recorder stopped");
  // Closing the sink ends the recorder's loop and makes later sends fail. After the join nothing
  // more is written to the buffer by the recorder.
  s.sink.Close();
  s.recorder.join();
  log::Info("S3 flusher for %q received stop signal", s.name);
  s.flusher_ctx.cancel();
  // An upload under way is waited for. From here on this thread alone uses held and last_upload,
  // which no lock guards.
  s.flusher.join();
  // The last flush: a held batch gets one more try, then whatever the buffer still has. What
  // still fails goes back into a chunk-file buffer, or is lost (and counted in the log).
  std::vector<State::Batch> failed;
  // The held batch is the oldest, so it is tried first and added to failed first. Emptying held
  // also leaves room for Flush to hold a failure of its own, which is collected after it.
  if (s.held) {
    State::Batch batch = std::move(*s.held);
    s.held.reset();
    if (!s.Upload(batch)) failed.push_back(std::move(batch));
    std::lock_guard lock(s.mu);
    s.held_batch_bytes = 0;
  }
  s.Flush();
  if (s.held) {
    failed.push_back(std::move(*s.held));
    s.held.reset();
    std::lock_guard lock(s.mu);
    s.held_batch_bytes = 0;
  }
  s.KeepOrLose(failed);
  log::Info("S3 flusher for %q stopped", s.name);
  return base::Ok();
}

}  // namespace mv::input::digest::archive
