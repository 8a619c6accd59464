/*
 * Runs an HTTP server on a free loopback port that records the requests it handles and answers
 * them with scripted or default JSON replies. The handler copies a request into a
 * `RecordedRequest` and passes it to `Answer`, which records it and picks the reply. Callers
 * script replies and read the record from their own threads while the server runs on another, so
 * `mu_` guards the record and both reply tables.
 */
#include "backend_stub/backend_stub.h"

#include <httplib.h>

#include <cctype>

namespace mv::backend_stub {
namespace {

constexpr const char* kPrefix = "/v1/orgs/-/";

// Scripting and lookup share this form, as in "GET /v1/orgs/-/alerts"; the query is not part of
// it.
std::string Key(const std::string& method, const std::string& path) { return method + " " + path; }

// The answer a freshly provisioned organisation would give.
Reply DefaultReply(const RecordedRequest& req) {
  // The path must start with `kPrefix`, which `Answer` checks before the call; `substr` would
  // throw on a path shorter than the prefix.
  const std::string rest = req.path.substr(std::string(kPrefix).size());
  if (req.method == "GET" && rest.starts_with("confs/")) {
    return {200, R"({"id":"conf","orgID":"org","content":"","updated":""})", {}};
  }
  if (req.method == "GET" && rest.starts_with("discovery/")) return {200, "[]", {}};
  if (req.method == "POST" && rest == "agents/logs") return {200, "{}", {}};
  if (req.method == "GET" && rest == "alerts") return {200, "[]", {}};
  if (req.method == "GET" && rest == "knowledge/templates") return {200, "[]", {}};
  if (req.method == "GET" && rest.starts_with("settings/")) {
    return {200, R"({"orgID":"org","type":"data-preferences","payload":"{}"})", {}};
  }
  return {404, "{\"error\":\"not found\"}", {}};
}

// Form decoding of one query key or value: "+" is a blank, "%XX" a byte.
std::string FormDecode(std::string_view s) {
  std::string out;
  // "a%20b" becomes "a b". A "%" without two hex digits after it is copied as it stands, so "50%"
  // stays "50%".
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() &&
               std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::map<std::string, std::string> ParseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    // Splitting comes before decoding, so an encoded "&" or "=" stays inside its key or value.
    // Only the first "=" splits: "c=x=y" gives "x=y" for "c".
    std::string_view part = q.substr(0, amp);
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      out[FormDecode(part)] = "";
    } else {
      out[FormDecode(part.substr(0, eq))] = FormDecode(part.substr(eq + 1));
    }
    // The last part has no "&" after it. `npos + 1` wraps to 0, so without this break nothing
    // would be removed and the loop would never end.
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace

BackendStub::BackendStub() : server_(std::make_unique<httplib::Server>()) {
  auto handle = [this](const httplib::Request& hreq, httplib::Response& hres) {
    RecordedRequest req;
    req.method = hreq.method;
    req.path = hreq.path;
    auto q = hreq.target.find('?');
    if (q != std::string::npos) req.query = hreq.target.substr(q + 1);
    req.params = ParseQuery(req.query);
    for (const auto& [k, v] : hreq.headers) {
      std::string lower = k;
      // Header names have no fixed case in HTTP; lower case gives one spelling to look up. A
      // repeated header keeps the value seen last.
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      req.headers[lower] = v;
    }
    req.body = hreq.body;
    Reply reply = Answer(req);
    // `Answer` has released the lock by now, so a delayed reply does not block scripting or
    // reading the record.
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    hres.status = reply.status;
    hres.set_content(reply.body, "application/json");
  };
  // The server library leaves a GET request's body unread; one request per connection keeps
  // those bytes from being taken for the next request.
  server_->set_keep_alive_max_count(1);
  server_->Get(".*", handle);
  server_->Post(".*", handle);
  server_->Put(".*", handle);
  server_->Delete(".*", handle);
  // Binding before the thread starts means `URL` has its port once the constructor returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  httplib::Server* raw = server_.get();
  thread_ = std::thread([raw] { raw->listen_after_bind(); });
  while (!raw->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

BackendStub::~BackendStub() {
  // The thread stays in `listen_after_bind` until the server stops, so joining first would wait
  // forever.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string BackendStub::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void BackendStub::SetReply(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard lock(mu_);
  standing_[Key(method, path)] = std::move(reply);
}

void BackendStub::QueueReply(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard lock(mu_);
  queued_[Key(method, path)].push_back(std::move(reply));
}

std::vector<RecordedRequest> BackendStub::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> BackendStub::RequestsTo(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void BackendStub::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

Reply BackendStub::Answer(const RecordedRequest& req) {
  std::lock_guard lock(mu_);
  // Recorded before a reply is chosen, so requests answered with 404 are in the record too.
  requests_.push_back(req);
  const std::string key = Key(req.method, req.path);
  // Queued replies go first and are used once each, then the standing one repeats: with A standing
  // and B and C queued, four requests get B, C, A, A.
  if (auto it = queued_.find(key); it != queued_.end() && !it->second.empty()) {
    Reply r = it->second.front();
    it->second.pop_front();
    return r;
  }
  if (auto it = standing_.find(key); it != standing_.end()) return it->second;
  // Checked after the scripted replies, so those may also answer paths outside the prefix.
  if (!req.path.starts_with(kPrefix)) return {404, "{\"error\":\"not found\"}", {}};
  return DefaultReply(req);
}

}  // namespace mv::backend_stub
