// A small client of the blob store's REST interface, signed with the storage account's shared
// key, for the event-processor host's leases and checkpoints.
//
// Requests go through the agent's pooled HTTP transport (libcurl); each carries the
// "Authorization: SharedKey <account>:<signature>" header, an HMAC-SHA256 over the request's
// canonical form made with the decoded account key. The key never appears in an error text.
//
// Thread-safety: all methods may be called from several threads at once.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "pkg/cleanhttp/cleanhttp.h"

namespace mv::eventhubs {

// The account name and its decoded key.
class SharedKeyCredential {
 public:
  // Fails when the name is empty or the key is not base64.
  static base::Result<SharedKeyCredential> New(std::string account, std::string_view key);
  const std::string& Account() const { return account_; }
  // "SharedKey <account>:<signature of string_to_sign>".
  std::string Authorization(std::string_view string_to_sign) const;

 private:
  SharedKeyCredential(std::string account, std::string key)
      : account_(std::move(account)), key_(std::move(key)) {}
  std::string account_;
  std::string key_;
};

struct BlobRequest {
  std::string method = "GET";
  std::string blob;  // empty: the container itself
  std::vector<std::pair<std::string, std::string>> query;
  cleanhttp::Headers headers;  // "x-ms-*" and the standard ones that are signed
  std::string body;
};

// The text that the shared-key signature covers, for a request to `path` (escaped, starting with
// "/") whose headers are complete.
std::string StringToSign(const std::string& account, const std::string& method,
                         const std::string& path,
                         const std::vector<std::pair<std::string, std::string>>& query,
                         const cleanhttp::Headers& headers);

class BlobClient {
 public:
  // `endpoint` such as "https://<account>.blob.core.windows.net" or a local emulator's
  // "http://127.0.0.1:10000/<account>".
  BlobClient(SharedKeyCredential cred, std::string endpoint, std::string container,
             std::chrono::nanoseconds timeout);

  // Any status below 300 is success; others fail with "<op> <blob>: status <code> <error code>"
  // and the error kind "status:<code>".
  base::Result<cleanhttp::Response> Do(const BlobRequest& req) const;

  // Creates the container; one that exists already is fine.
  base::Status CreateContainer() const;
  // Creates the block blob unless it exists.
  base::Status CreateIfAbsent(const std::string& blob, const std::string& body) const;
  base::Result<std::string> Get(const std::string& blob) const;
  // Replaces the content; with a lease id the write holds only while the lease does.
  base::Status Put(const std::string& blob, const std::string& body, const std::string& lease_id,
                   const std::map<std::string, std::string>& metadata) const;
  // The blob's properties as response headers (lease state, "x-ms-meta-*").
  base::Result<cleanhttp::Response> Head(const std::string& blob) const;
  // action "acquire" (with `lease_id` proposed and `seconds`), "renew", "release" or "break".
  base::Status Lease(const std::string& blob, const std::string& action,
                     const std::string& lease_id, int seconds = 0) const;

 private:
  const SharedKeyCredential cred_;
  const std::string endpoint_;
  const std::string container_;
  const std::chrono::nanoseconds timeout_;
  std::unique_ptr<cleanhttp::Client> http_;
};

// The status code carried by a failed blob request's kind; 0 for other failures.
int BlobStatus(const base::Error& err);

}  // namespace mv::eventhubs
