// A stand-in of a search store (version 7 API) for tests and benchmarks: an HTTP server on
// 127.0.0.1 at a free port that keeps documents in memory and answers
//   POST /<index>/_bulk and /_bulk    NDJSON "create"/"index" items, one answer per item
//   POST|PUT /<index>/_doc            one document, with its "pipeline" parameter recorded
//   PUT|DELETE /<index>               index creation (400 when it exists) and deletion (404)
//   GET|POST /<index>/_search         bool filters (term, range), sort, size, terms aggregations
//                                     with sum/max sub-aggregations, composite aggregations of
//                                     terms and date-histogram sources with after keys
//   POST|DELETE /_security/api_key    API-key creation and invalidation (404 for an unknown id)
// Every request's credentials are checked: an API key must exist and not be invalidated, a user
// must match one added with `AddUser`; without users, requests without credentials pass. An API
// key may only write documents into indices its patterns name. Replies can be scripted per
// route, per item and with delays (a delayed reply ends early when the stand-in is destroyed).
//
// Safe from any thread: the server's request threads and the test thread share it under one lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace mv::search_stub {

struct RecordedRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // the raw query text
  std::map<std::string, std::string> params;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct Reply {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
};

// How one bulk item is refused.
struct ItemError {
  int status = 400;
  std::string type;
  std::string reason;
};

struct StoredDocument {
  std::string id;
  nlohmann::json source;
  std::string pipeline;  // empty for bulk-created documents
};

struct APIKeyRecord {
  std::string id, name, key;
  nlohmann::json role_descriptors;
  bool invalidated = false;
};

class SearchStub {
 public:
  SearchStub();
  ~SearchStub();
  SearchStub(const SearchStub&) = delete;
  SearchStub& operator=(const SearchStub&) = delete;

  // "http://127.0.0.1:<port>".
  std::string URL() const;

  void AddUser(const std::string& user, const std::string& password);
  // Replies of `method` and `path` that replace the stand-in's own answer: queued ones once each,
  // in order, then the standing one.
  void SetReply(const std::string& method, const std::string& path, Reply reply);
  void QueueReply(const std::string& method, const std::string& path, Reply reply);
  // Called for each bulk document; an error refuses that item.
  void SetItemCheck(std::function<std::optional<ItemError>(const nlohmann::json& doc)> check);
  // When false, bulk documents are counted but neither parsed nor kept (for benchmarks).
  void SetKeepDocuments(bool keep);

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsTo(const std::string& path) const;
  // Bulk documents taken so far, kept or not.
  uint64_t BulkDocumentCount() const;
  std::vector<StoredDocument> Documents(const std::string& index) const;
  bool HasIndex(const std::string& index) const;
  // Adds documents directly, creating the index.
  void Seed(const std::string& index, const std::vector<nlohmann::json>& docs);
  std::vector<APIKeyRecord> APIKeys() const;
  // Whether requests are recorded (on by default; benchmarks switch it off).
  void SetRecording(bool on);

 private:
  struct Answer {
    int status = 200;
    std::string body;
  };
  void Handle(const httplib::Request& hreq, httplib::Response& hres);
  Answer Route(const RecordedRequest& req);
  // Empty when the request may pass; the key record when it came with an API key.
  std::optional<Answer> Authenticate(const RecordedRequest& req, const APIKeyRecord** key);
  Answer Bulk(const RecordedRequest& req, const std::string& index, const APIKeyRecord* key);
  Answer IndexDoc(const RecordedRequest& req, const std::string& index, const APIKeyRecord* key);
  Answer Search(const RecordedRequest& req, const std::string& indices);
  Answer CreateKey(const RecordedRequest& req);
  Answer InvalidateKey(const RecordedRequest& req);
  bool MayWrite(const APIKeyRecord* key, const std::string& index) const;
  std::string NextID();

  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  bool recording_ = true;
  bool keep_documents_ = true;
  uint64_t next_id_ = 0;
  uint64_t bulk_documents_ = 0;
  std::map<std::string, std::string> users_;
  std::map<std::string, Reply> standing_;
  std::map<std::string, std::deque<Reply>> queued_;
  std::function<std::optional<ItemError>(const nlohmann::json&)> item_check_;
  std::vector<RecordedRequest> requests_;
  std::map<std::string, std::vector<StoredDocument>> indices_;
  std::map<std::string, APIKeyRecord> keys_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace mv::search_stub
