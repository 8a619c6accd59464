// A stand-in of the Kubernetes API server for tests: HTTPS on 127.0.0.1 at a free port with
// certificates made for the run, and a temporary service-account folder ("token", "ca.crt") that
// points the agent's API client at it.
//
// It answers "GET /api/v1/pods/" with the pods of the node that the "fieldSelector" names
// ("spec.nodeName=<node>"; all pods without a selector) and "GET /api/v1/events?watch=true" with a
// chunked stream of the JSON lines the test pushes. Every request must carry
// "Authorization: Bearer <token>", else it gets 401. Scripted replies (403, 500, bad JSON) stand
// in for the next pod listings or watches, and a stream can be ended cleanly or dropped.
//
// Safe from any thread: the server's request threads and the test thread share it under one lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class SSLServer;
}

namespace mv::k8s_stub {

struct ContainerState {
  std::string name;
  std::string id;  // as the API gives it, such as "docker://<hex>"
};

struct PodSpec {
  std::string name;
  std::string ns;
  std::string uid;
  std::string node;
  std::map<std::string, std::string> labels;
  std::vector<std::pair<std::string, std::string>> owners;  // kind, name
  std::vector<ContainerState> containers;
  // Written into the pod's spec as a container environment value, as real pod lists carry them.
  std::string env_value = "env-value-of-the-pod";
};

struct Reply {
  int status = 200;
  std::string body;
};

struct RecordedRequest {
  std::string path;   // without the query
  std::string query;  // the raw query text as sent
  bool authorized = false;
};

class K8sStub {
 public:
  // Starts serving at once when test certificates can be made.
  K8sStub();
  ~K8sStub();
  K8sStub(const K8sStub&) = delete;
  K8sStub& operator=(const K8sStub&) = delete;

  // False when no certificates could be made (no openssl command): nothing is served then.
  bool ok() const { return ok_; }
  // "https://127.0.0.1:<port>".
  std::string Address() const;
  std::string ServiceAccountDir() const { return sa_dir_; }
  std::string Token() const { return token_; }

  void SetPods(std::vector<PodSpec> pods);
  void AddPod(PodSpec pod);
  void RemovePod(const std::string& uid);
  // Replies given once each, in order, to the next pod listings instead of the list.
  void QueuePodsReply(Reply reply);

  // The next watch request is answered with `reply` instead of a stream.
  void QueueWatchReply(Reply reply);
  // Bytes for the open event stream (or the next one), sent as one chunk; a line needs its "\n".
  void PushEventLine(std::string bytes);
  // One watch event line with these fields.
  void PushEvent(const std::string& type, const std::string& reason,
                 const std::string& last_timestamp);
  // Ends the open stream (or the next one) with the chunked body's last chunk.
  void EndStream();
  // Drops the open stream's connection (or the next one's) without ending the body.
  void DropStream();

  // Waits until `n` watch requests were answered with a stream or a scripted reply.
  bool WaitForWatches(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  size_t Watches() const;
  size_t PodRequests() const;
  std::vector<RecordedRequest> Requests() const;

 private:
  enum class ItemKind { kBytes, kEnd, kDrop };
  struct Item {
    ItemKind kind;
    std::string bytes;
  };

  std::string PodListBody(const std::string& node) const;
  void Push(Item item);

  bool ok_ = false;
  std::string sa_dir_;
  std::string token_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<PodSpec> pods_;
  std::deque<Reply> pod_replies_;
  std::deque<Reply> watch_replies_;
  std::deque<Item> stream_;
  size_t watches_ = 0;
  std::vector<RecordedRequest> requests_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace mv::k8s_stub
