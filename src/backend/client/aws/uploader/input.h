// What one upload to the object store takes, and what takes it.
//
// The backend pusher uploads raw-log archive buffers through an `Uploader`; the object-store client
// of this package is the one that writes them to S3. Kept apart from the client so that callers
// and their tests need nothing of the network stack.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/task/context.h"

namespace mv::uploader {

// One object to upload.
struct Input {
  std::string Key;     // the object key, used unchanged
  std::string Bucket;  // the bucket name
  // The content; shared because archive buffers are handed on without copying and never changed.
  std::shared_ptr<const std::string> Data;
  // Gzip the content before the upload (archive buffers are compressed already).
  bool Compressed = false;
};

// Uploads objects. `Upload` may run on several threads at once; `Stop` ends the uploader for good
// and must not overlap an upload (its callers keep the two apart).
class Uploader {
 public:
  virtual ~Uploader() = default;
  virtual base::Status Upload(const base::ContextPtr& ctx, const Input& in) = 0;
  virtual base::Status Stop() = 0;
};

}  // namespace mv::uploader
