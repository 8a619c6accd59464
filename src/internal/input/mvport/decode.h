// Decoding a received batch (a JSON array of flattened records) one record at a time.
//
// The tailer's receiving tasks use it for an HTTP body and for a TCP line. A batch is checked
// whole first (`CheckBatch`): every item is read into one scratch record and dropped, so that a
// batch is all or nothing without a record per item being held; at most its first records are
// kept, within a cost the caller gives. The forwarding task reads the rest in slices of bounded
// cost (`BatchReader`). What a batch costs so stays a small multiple of its bytes whatever its
// items are: `[{},{},...]` makes a record of some hundred bytes out of 3 bytes. A batch of more
// than kMaxBatchRecords records is refused (kTooManyRecords), and a record that nests deeper
// than kMaxRecordDepth or holds more than kMaxRecordValues values is invalid, both found by a
// scan of the text before any document is built. A line from the TCP
// port carries the sender's identity in every record, so there each record is checked against
// this agent's identity before anything is built from it: a record is first scanned without a
// document tree (only its "config_id" and "tag" are looked at), and the first foreign record ends
// the decoding. What an unauthenticated peer costs is then one record's scan, whatever the line
// holds. Records are read with the same rules as `records::FromJSON` (keys matched exactly, then
// without regard to case; null leaves a field empty), and a batch is all or nothing.
//
// Thread-safety: a pure function of its arguments.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/features.h"

namespace mv::input::mvport {

// The most records one batch may hold: a batch of kMaxBatchBytes at some hundred and sixty bytes
// a record.
inline constexpr size_t kMaxBatchRecords = 100'000;
// Nesting within one record (the record's object is level 1), and the values it may hold.
inline constexpr int kMaxRecordDepth = 32;
inline constexpr size_t kMaxRecordValues = 10'000;

// The identity every record must carry.
struct Identity {
  std::string_view config_id;
  std::string_view tag;
};

struct DecodeOutcome {
  enum class Kind {
    kOk,
    kInvalid,          // not a JSON array of records: `error` says why
    kForeignConfigID,  // a record with another agent's config ID
    kForeignTag,       // a record with another tag: `tag` holds it
    kTooManyRecords,   // more than kMaxBatchRecords records
  };
  Kind kind = Kind::kOk;
  std::string error;
  std::string tag;
  // The array's items looked at, the one that ended the decoding included: for a batch taken,
  // its records.
  size_t examined = 0;
  // For a batch taken: where the first record not kept starts (the text's size when all were
  // kept), for a `BatchReader`.
  size_t rest = 0;
};

// What a decoded record is taken to cost in memory: its own size and what its texts and tags
// hold beyond it.
size_t RecordCost(const records::FlattenedObservation& r);

// Checks the batch `text`. With `want`, every record must carry that identity. On success
// `first` (replaced; untouched otherwise) holds the batch's first records, as many as fit in
// `keep_cost` (by RecordCost) and at most `keep_records`.
DecodeOutcome CheckBatch(std::string_view text, const std::optional<Identity>& want,
                         size_t keep_cost, size_t keep_records,
                         std::vector<records::FlattenedObservation>& first);

// Decodes `text` into `out` (replaced on success, untouched otherwise): `CheckBatch` keeping
// every record, for batches known to be small.
DecodeOutcome DecodeBatch(std::string_view text, const std::optional<Identity>& want,
                          std::vector<records::FlattenedObservation>& out);

// Reads the records of a batch that `CheckBatch` took, from the offset it gave, a slice at a
// time.
class BatchReader {
 public:
  BatchReader(std::string_view text, size_t from) : text_(text), i_(from) {}
  // The next records into `out` (replaced): at least one and at most `max_records`, until their
  // cost (by RecordCost) reaches `max_cost`; false when none is left.
  bool Next(size_t max_cost, size_t max_records, std::vector<records::FlattenedObservation>& out);

 private:
  std::string_view text_;
  size_t i_;
};

// For a line still being read: the outcome for its first record once that record is complete,
// so that a foreign sender can be turned away before the rest of its line is held; nothing while
// the first record is incomplete or does not open with an object.
std::optional<DecodeOutcome> CheckFirstRecord(std::string_view partial, const Identity& want);

}  // namespace mv::input::mvport
