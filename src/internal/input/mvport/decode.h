// Decoding a received batch (a JSON array of flattened records) one record at a time.
//
// The tailer's receiving tasks use it for an HTTP body and for a TCP line. A line from the TCP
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
  };
  Kind kind = Kind::kOk;
  std::string error;
  std::string tag;
  // The array's items looked at, the one that ended the decoding included.
  size_t examined = 0;
};

// Decodes `text` into `out` (replaced on success, untouched otherwise). With `want`, every record
// must carry that identity.
DecodeOutcome DecodeBatch(std::string_view text, const std::optional<Identity>& want,
                          std::vector<records::FlattenedObservation>& out);

// For a line still being read: the outcome for its first record once that record is complete,
// so that a foreign sender can be turned away before the rest of its line is held; nothing while
// the first record is incomplete or does not open with an object.
std::optional<DecodeOutcome> CheckFirstRecord(std::string_view partial, const Identity& want);

}  // namespace mv::input::mvport
