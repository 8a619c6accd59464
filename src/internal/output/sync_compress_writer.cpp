/*
 * Feeds lines through one zlib stream into a growing heap buffer and cuts that buffer into
 * self-contained gzip members. Writes and cuts both go through DeflateLocked, which appends its
 * output at size_; a cut or reset then calls RestartLocked to ready the stream and header for the
 * next member. The Locked helpers expect mu_ to be held, except in the constructor, where no other
 * task can reach the object yet.
 */
#include "internal/output/sync_compress_writer.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>

namespace mv::output {

namespace {

constexpr unsigned char kFirstMemberName[] = "morvantis";
constexpr int kUnknownOS = 255;
// Room kept free before each call, so that a short line rarely needs a second round.
constexpr size_t kMinFree = 4096;

base::Error ZlibError(const char* what, int code, const z_stream& zs) {
  return base::Error(std::string("gzip: ") + what +
                     " failed: " + (zs.msg != nullptr ? zs.msg : std::to_string(code)));
}

}  // namespace

// zlib keeps a pointer to the header instead of copying it, so the header lives beside the stream
// at a fixed heap address. `ok` tells whether deflateInit2 succeeded; without it zs must not be
// used.
struct SyncCompressBinaryWriter::Compressor {
  z_stream zs{};
  gz_header header{};
  bool ok = false;
};

// The writer keeps only the address, so the clock must outlive it. Options run before the first
// header is filled, so that header already takes its time from this clock.
SyncCompressWriterOption WithWriterClock(base::Clock& clock) {
  return [&clock](SyncCompressBinaryWriter& w) { w.clock_ = &clock; };
}

SyncCompressBinaryWriter::SyncCompressBinaryWriter(
    size_t init_size, std::shared_ptr<const records::ObservationAttributes> attr,
    const std::vector<SyncCompressWriterOption>& options)
    : init_size_(init_size),
      z_(std::make_unique<Compressor>()),
      attr_(attr ? std::move(attr) : std::make_shared<const records::ObservationAttributes>()),
      clock_(&base::RealClock()) {
  for (const auto& option : options) option(*this);
  cap_ = std::max(init_size_, kMinFree);
  data_.reset(new unsigned char[cap_]);
  // windowBits 15 + 16: a gzip wrapper around the deflate stream.
  z_->ok = deflateInit2(&z_->zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                        Z_DEFAULT_STRATEGY) == Z_OK;
  RestartLocked(/*first=*/true);
}

SyncCompressBinaryWriter::~SyncCompressBinaryWriter() {
  if (z_->ok) deflateEnd(&z_->zs);
}

void SyncCompressBinaryWriter::RestartLocked(bool first) {
  size_ = 0;
  len_ = 0;
  if (!z_->ok) return;
  // deflateReset keeps zlib's allocated state; it has to come before deflateSetHeader, which in
  // turn must precede the member's first deflate call.
  if (!first) deflateReset(&z_->zs);
  // Clearing drops the first member's name and time. Later members still need a header of their
  // own, because zlib would otherwise write the code of its own platform as the operating system.
  z_->header = gz_header{};
  z_->header.os = kUnknownOS;
  if (first) {
    z_->header.name = const_cast<Bytef*>(kFirstMemberName);
    z_->header.time = static_cast<uLong>(
        std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count());
  }
  deflateSetHeader(&z_->zs, &z_->header);
}

base::Status SyncCompressBinaryWriter::DeflateLocked(std::string_view data, int flush) {
  if (!z_->ok) return base::Fail("gzip: compressor could not be initialised");
  z_stream& zs = z_->zs;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  for (;;) {
    // One doubling is enough, as cap_ is never below kMinFree: with cap_ 4096 and size_ 20 only
    // 4076 bytes are free, so cap_ becomes 8192 and 8172 are free.
    if (cap_ - size_ < kMinFree) {
      size_t cap = cap_ * 2;
      std::unique_ptr<unsigned char[]> grown(new unsigned char[cap]);
      std::memcpy(grown.get(), data_.get(), size_);
      data_ = std::move(grown);
      cap_ = cap;
    }
    size_t avail = std::min<size_t>(cap_ - size_, UINT32_MAX);
    zs.next_out = data_.get() + size_;
    zs.avail_out = static_cast<uInt>(avail);
    int rc = deflate(&zs, flush);
    size_ += avail - zs.avail_out;
    if (rc == Z_STREAM_END) return base::Ok();
    // Z_BUF_ERROR only says that no progress was possible, as when the round before took the last
    // input and exactly filled the output. The check below then ends a plain write, while Z_FINISH
    // loops until Z_STREAM_END.
    if (rc != Z_OK && rc != Z_BUF_ERROR) return base::Fail(ZlibError("deflate", rc, zs));
    // With output room left over, deflate has taken all the input it was given.
    if (zs.avail_out != 0 && zs.avail_in == 0 && flush == Z_NO_FLUSH) return base::Ok();
  }
}

base::Result<size_t> SyncCompressBinaryWriter::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  // Line and newline in one call: half the compressor calls for the archive's short records.
  scratch_.assign(line);
  scratch_.push_back('\n');
  if (auto st = DeflateLocked(scratch_, Z_NO_FLUSH); !st) return std::unexpected(st.error());
  len_ += line.size() + 1;
  return line.size() + 1;
}

size_t SyncCompressBinaryWriter::Len() const {
  std::lock_guard lock(mu_);
  return len_;
}

void SyncCompressBinaryWriter::Reset() {
  std::lock_guard lock(mu_);
  RestartLocked(/*first=*/false);
}

base::Result<records::Observations> SyncCompressBinaryWriter::GetDataAsObservationsAndReset() {
  std::lock_guard lock(mu_);
  // Finish, copy and restart share one lock, since a finished stream takes no more lines until it
  // is reset. With nothing written this still gives a valid member, made of header and trailer
  // around no text.
  if (auto st = DeflateLocked({}, Z_FINISH); !st) return std::unexpected(st.error());
  // A copy of exactly the used bytes: the receiver keeps it for as long as the upload takes, and
  // the reserved buffer stays here for the next member.
  auto bytes =
      std::make_shared<const std::string>(reinterpret_cast<const char*>(data_.get()), size_);
  RestartLocked(/*first=*/false);

  auto obs = std::make_shared<records::Observation>();
  obs->Timestamp =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch())
          .count();
  obs->BinaryValue = std::move(bytes);
  auto group = std::make_shared<records::ObservationGroup>();
  group->Attributes = attr_;
  group->Observations.push_back(std::move(obs));
  records::Observations batch;
  batch.Groups.push_back(std::move(group));
  return batch;
}

std::shared_ptr<SyncCompressBinaryWriter> NewSyncCompressBinaryWriter(
    size_t init_size, std::shared_ptr<const records::ObservationAttributes> attr,
    const std::vector<SyncCompressWriterOption>& options) {
  return std::make_shared<SyncCompressBinaryWriter>(init_size, std::move(attr), options);
}

}  // namespace mv::output
