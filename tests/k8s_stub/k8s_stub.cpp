/*
 * Serves a small part of the Kubernetes API over HTTPS from state that the test scripts. One GET
 * handler records each request, checks its bearer token and then routes by path. Pod listings are
 * built from pods_ unless a scripted reply is queued, and watches stay open as chunked bodies fed
 * from stream_. mu_ guards the state shared between threads, and cv_ signals both ways: pushed
 * items wake a stream, and arriving watches wake WaitForWatches. Construction can stop early, so
 * ok() has to be checked before the stub is used.
 */
#include "k8s_stub/k8s_stub.h"

#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "pkg/tlsext/tlsext_testing.h"

namespace mv::k8s_stub {
namespace {

using nlohmann::ordered_json;

// Form decoding of one query value: "+" is a blank, "%XX" a byte.
std::string FormDecode(std::string_view s) {
  // "spec.nodeName%3Dn1" becomes "spec.nodeName=n1". A "%" without two hex digits after it, such
  // as a trailing "%2", is kept as it stands.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() &&
               std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      // The two digits were checked above, so stoi cannot throw here.
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The node a "fieldSelector=spec.nodeName=<node>" query names; `all` when there is none.
std::string SelectedNode(std::string_view query, bool& all) {
  // Kept apart from the returned name because "spec.nodeName=" selects an empty node name, which
  // is not the same as having no selector.
  all = true;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    // Without a further "&", `amp` is npos and substr takes the whole rest.
    std::string_view part = query.substr(0, amp);
    if (part.starts_with("fieldSelector=")) {
      // Both prefixes are 14 characters long. For "limit=5&fieldSelector=spec.nodeName%3Dn1" the
      // first part is skipped, the second decodes to "spec.nodeName=n1", and "n1" is returned.
      const std::string sel = FormDecode(part.substr(14));
      if (sel.starts_with("spec.nodeName=")) {
        all = false;
        return sel.substr(14);
      }
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return "";
}

// A new token for each stub, so a client still holding another stub's token gets 401.
std::string RandomToken() {
  std::random_device rd;
  std::string out = "stub-token-";
  const char* hex = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) out += hex[rd() % 16];
  return out;
}

// Made once per process (key generation takes a while) and removed at its end.
const tlsext::testing::TestCerts& Certs() {
  struct Holder {
    tlsext::testing::TestCerts certs = tlsext::testing::TestCerts::Make();
    ~Holder() { certs.Remove(); }
  };
  // A function-local static is initialized once even when several threads call at the same time,
  // and its destructor runs at normal process exit.
  static Holder holder;
  return holder.certs;
}

}  // namespace

// Each early return leaves ok_ false and server_ null, a state the destructor copes with.
K8sStub::K8sStub() {
  const auto& certs = Certs();
  if (!certs.ok) return;
  // mkdtemp writes the final name over the X characters, so this must be a writable array.
  char tmpl[] = "/tmp/mv_k8s_saXXXXXX";
  if (mkdtemp(tmpl) == nullptr) return;
  sa_dir_ = tmpl;
  token_ = RandomToken();
  // The temporary stream closes at the end of the statement, so the token is in the file before
  // the server starts.
  std::ofstream(sa_dir_ + "/token", std::ios::binary) << token_;
  std::filesystem::copy_file(certs.ca, sa_dir_ + "/ca.crt");

  server_ = std::make_unique<httplib::SSLServer>(certs.server.c_str(), certs.server_key.c_str());
  tlsext::testing::MakePatient(*server_);
  auto handle = [this](const httplib::Request& hreq, httplib::Response& hres) {
    RecordedRequest rec;
    rec.path = hreq.path;
    if (auto q = hreq.target.find('?'); q != std::string::npos) {
      rec.query = hreq.target.substr(q + 1);
    }
    rec.authorized = hreq.get_header_value("Authorization") == "Bearer " + token_;
    // Held until the handler returns, which PodListBody relies on. The stream provider below runs
    // later and takes the lock itself.
    std::unique_lock lock(mu_);
    // Recorded before the token check, so rejected requests show up in Requests() as well.
    requests_.push_back(rec);
    if (!rec.authorized) {
      hres.status = 401;
      hres.set_content(
          R"({"kind":"Status","status":"Failure","message":"Unauthorized","code":401})",
          "application/json");
      return;
    }
    if (rec.path == "/api/v1/pods/") {
      // Reached only with a valid token, so a 401 does not use up a scripted reply.
      if (!pod_replies_.empty()) {
        Reply r = std::move(pod_replies_.front());
        pod_replies_.pop_front();
        hres.status = r.status;
        hres.set_content(r.body, "application/json");
        return;
      }
      bool all = true;
      const std::string node = SelectedNode(rec.query, all);
      // The marker starts with a control character, which no real node name contains. It must stay
      // the same literal as in PodListBody.
      hres.set_content(all ? PodListBody("\x01all") : PodListBody(node), "application/json");
      return;
    }
    // The query has to match exactly; a watch with further parameters falls through to the 404.
    if (rec.path == "/api/v1/events" && rec.query == "watch=true") {
      // Counted on arrival, before anything is streamed, and for scripted replies too. Items
      // pushed before the provider runs simply wait in stream_.
      ++watches_;
      cv_.notify_all();
      if (!watch_replies_.empty()) {
        Reply r = std::move(watch_replies_.front());
        watch_replies_.pop_front();
        hres.status = r.status;
        hres.set_content(r.body, "application/json");
        return;
      }
      // The server library may ask again after the body ended; such calls must not take the
      // next stream's items.
      auto finished = std::make_shared<bool>(false);
      // The library calls the provider repeatedly, and each call sends at most one item. Returning
      // false aborts the response.
      hres.set_chunked_content_provider(
          "application/json", [this, finished](size_t, httplib::DataSink& sink) {
            if (*finished) return false;
            std::unique_lock l(mu_);
            // Waiting releases mu_, so the test can go on pushing. All streams draw from one
            // queue, so with two watches open an item goes to just one of them.
            cv_.wait(l, [this] { return stopping_ || !stream_.empty(); });
            // Checked before the queue, so items left over at shutdown are not sent.
            if (stopping_) return false;
            Item item = std::move(stream_.front());
            stream_.pop_front();
            // Unlocked before the socket write, so a slow client does not block the test's calls
            // or other requests.
            l.unlock();
            switch (item.kind) {
              case ItemKind::kBytes:
                return sink.write(item.bytes.data(), item.bytes.size());
              case ItemKind::kEnd:
                *finished = true;
                // Writes the closing chunk, so the client sees a complete body.
                sink.done();
                return true;
              case ItemKind::kDrop:
                *finished = true;
                // No closing chunk is written, so the client sees the body cut off.
                return false;
            }
            return false;
          });
      return;
    }
    hres.status = 404;
    hres.set_content(R"({"kind":"Status","status":"Failure","code":404})", "application/json");
  };
  // One request per connection: a dropped stream then really closes its connection, since the
  // server library would otherwise wait on it for a next request.
  server_->set_keep_alive_max_count(1);
  // Matches every path, which leaves the routing and the 404 to the handler. Methods such as POST
  // have no handler and are not recorded.
  server_->Get(".*", handle);
  port_ = server_->bind_to_any_port("127.0.0.1");
  // The port is already bound, so the thread only has to accept. It borrows the server, which the
  // destructor keeps alive until the join.
  httplib::SSLServer* raw = server_.get();
  thread_ = std::thread([raw] { raw->listen_after_bind(); });
  while (!raw->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ok_ = true;
}

// The flag and the wake-up come before stop and join: a provider still waiting on cv_ would occupy
// a server thread, and the join would not return.
K8sStub::~K8sStub() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
  // The error_code overload reports a failed removal without throwing, which matters in a
  // destructor.
  std::error_code ec;
  if (!sa_dir_.empty()) std::filesystem::remove_all(sa_dir_, ec);
}

std::string K8sStub::Address() const { return "https://127.0.0.1:" + std::to_string(port_); }

void K8sStub::SetPods(std::vector<PodSpec> pods) {
  std::lock_guard lock(mu_);
  pods_ = std::move(pods);
}

void K8sStub::AddPod(PodSpec pod) {
  std::lock_guard lock(mu_);
  pods_.push_back(std::move(pod));
}

void K8sStub::RemovePod(const std::string& uid) {
  std::lock_guard lock(mu_);
  // An unknown uid removes nothing; pods sharing the uid all go.
  std::erase_if(pods_, [&](const PodSpec& p) { return p.uid == uid; });
}

void K8sStub::QueuePodsReply(Reply reply) {
  std::lock_guard lock(mu_);
  pod_replies_.push_back(std::move(reply));
}

void K8sStub::QueueWatchReply(Reply reply) {
  std::lock_guard lock(mu_);
  watch_replies_.push_back(std::move(reply));
}

// Wakes all waiters because streams and WaitForWatches share cv_; waking just one could pick a
// thread that cannot use the item.
void K8sStub::Push(Item item) {
  {
    std::lock_guard lock(mu_);
    stream_.push_back(std::move(item));
  }
  cv_.notify_all();
}

void K8sStub::PushEventLine(std::string bytes) { Push({ItemKind::kBytes, std::move(bytes)}); }

// Only the type, reason and time vary; the event is about the pod "default/web-1". Reason
// "Killing" gives uid "ev-Killing" and message "event Killing", so repeating a reason repeats the
// uid.
void K8sStub::PushEvent(const std::string& type, const std::string& reason,
                        const std::string& last_timestamp) {
  ordered_json ev = {
      {"type", type},
      {"object",
       {{"apiVersion", "v1"},
        {"metadata", {{"namespace", "default"}, {"uid", "ev-" + reason}}},
        {"involvedObject", {{"kind", "Pod"}, {"namespace", "default"}, {"name", "web-1"}}},
        {"reason", reason},
        {"message", "event " + reason},
        {"type", "Normal"},
        {"firstTimestamp", last_timestamp},
        {"lastTimestamp", last_timestamp},
        {"count", 1}}},
  };
  // The newline ends the event; a client reading by lines would otherwise keep waiting for the
  // rest.
  PushEventLine(ev.dump() + "\n");
}

// The end travels through the same queue as the bytes, so lines pushed earlier are sent first.
// DropStream works the same way.
void K8sStub::EndStream() { Push({ItemKind::kEnd, ""}); }

void K8sStub::DropStream() { Push({ItemKind::kDrop, ""}); }

bool K8sStub::WaitForWatches(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The count is a running total that never goes down: to wait for a reconnect after the first
  // watch, pass 2. Returns at once when the total is already reached.
  return cv_.wait_for(lock, timeout, [&] { return watches_ >= n; });
}

size_t K8sStub::Watches() const {
  std::lock_guard lock(mu_);
  return watches_;
}

size_t K8sStub::PodRequests() const {
  std::lock_guard lock(mu_);
  // Includes listings that got 401 or a scripted reply.
  return static_cast<size_t>(std::count_if(
      requests_.begin(), requests_.end(), [](const auto& r) { return r.path == "/api/v1/pods/"; }));
}

std::vector<RecordedRequest> K8sStub::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// Called with mu_ held.
std::string K8sStub::PodListBody(const std::string& node) const {
  // Created as an array so that a list without pods is written as [] and not null.
  ordered_json items = ordered_json::array();
  for (const PodSpec& p : pods_) {
    if (node != "\x01all" && p.node != node) continue;
    ordered_json owners = ordered_json::array();
    for (const auto& [kind, name] : p.owners) {
      owners.push_back(
          {{"apiVersion", "apps/v1"}, {"kind", kind}, {"name", name}, {"controller", true}});
    }
    ordered_json statuses = ordered_json::array();
    ordered_json spec_containers = ordered_json::array();
    for (const ContainerState& c : p.containers) {
      statuses.push_back({{"name", c.name}, {"ready", true}, {"containerID", c.id}});
      spec_containers.push_back(
          {{"name", c.name}, {"env", {{{"name", "SECRET"}, {"value", p.env_value}}}}});
    }
    ordered_json meta = {{"name", p.name}, {"namespace", p.ns}, {"uid", p.uid}};
    // Empty labels and owners are left out altogether, so a client has to cope with the missing
    // keys.
    if (!p.labels.empty()) meta["labels"] = p.labels;
    if (!owners.empty()) meta["ownerReferences"] = owners;
    items.push_back({{"metadata", meta},
                     {"spec", {{"nodeName", p.node}, {"containers", spec_containers}}},
                     {"status", {{"phase", "Running"}, {"containerStatuses", statuses}}}});
  }
  ordered_json list = {{"kind", "PodList"},
                       {"apiVersion", "v1"},
                       {"metadata", {{"resourceVersion", "1"}}},
                       {"items", items}};
  return list.dump();
}

}  // namespace mv::k8s_stub
