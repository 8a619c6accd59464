/*
 * Serves two POST routes on a loopback port and lets a test script the answers and read back what
 * was sent. Both routes share one handler body that copies the request into a Recorded and passes
 * it to Answer, which stores it and picks the reply. The keys "write" and "query" tie together a
 * route, its replies and its records. The server runs on its own thread, so replies and records
 * are touched under mu_, and readers get copies.
 */
#include "influx_stub/influx_stub.h"

#include <httplib.h>

#include <cctype>
#include <nlohmann/json.hpp>

namespace mv::influx_stub {

Reply Reply::Error(int status, const std::string& code, const std::string& message) {
  return Reply{status, nlohmann::json{{"code", code}, {"message", message}}.dump(),
               "application/json"};
}

Reply Reply::CSV(std::string csv) { return Reply{200, std::move(csv), "text/csv; charset=utf-8"}; }

InfluxStub::InfluxStub() : server_(std::make_unique<httplib::Server>()) {
  // Both standing replies are set before the thread starts, so they need no lock here.
  standing_["write"] = Reply{204, "", "application/json"};
  standing_["query"] = Reply::CSV("");
  // Builds one handler per route. The inner lambda captures `what` by value because it outlives
  // this call.
  auto handler = [this](const std::string& what) {
    return [this, what](const httplib::Request& hreq, httplib::Response& hres) {
      Recorded rec;
      rec.path = hreq.path;
      // A map keeps one value per name, so for a repeated parameter the last one visited wins.
      for (const auto& [k, v] : hreq.params) rec.params[k] = v;
      for (const auto& [k, v] : hreq.headers) {
        std::string lower = k;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        rec.headers[lower] = v;
      }
      rec.body = hreq.body;
      // Splits at "\n" without adding an empty last line: "a\nb\n" gives "a" and "b", while
      // "a\n\nb" keeps the empty line in the middle. An empty body gives no lines.
      size_t start = 0;
      while (start < rec.body.size()) {
        size_t nl = rec.body.find('\n', start);
        if (nl == std::string::npos) nl = rec.body.size();
        rec.lines.push_back(rec.body.substr(start, nl - start));
        start = nl + 1;
      }
      Reply r = Answer(what, std::move(rec));
      hres.status = r.status;
      // An empty body, as with the default 204, is sent without a content type.
      if (!r.body.empty()) hres.set_content(r.body, r.content_type);
    };
  };
  server_->Post("/api/v2/write", handler("write"));
  server_->Post("/api/v2/query", handler("query"));
  port_ = server_->bind_to_any_port("127.0.0.1");
  // The thread borrows the server while server_ keeps ownership. The loop below holds the
  // constructor back until the server runs, so a caller can send at once.
  httplib::Server* raw = server_.get();
  thread_ = std::thread([raw] { raw->listen_after_bind(); });
  while (!raw->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

InfluxStub::~InfluxStub() {
  // Stopping first makes listen_after_bind return; joining first would wait forever.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string InfluxStub::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void InfluxStub::SetReply(const std::string& what, Reply reply) {
  std::lock_guard lock(mu_);
  standing_[what] = std::move(reply);
}

void InfluxStub::QueueReply(const std::string& what, Reply reply) {
  std::lock_guard lock(mu_);
  queued_[what].push_back(std::move(reply));
}

std::vector<Recorded> InfluxStub::Writes() const {
  std::lock_guard lock(mu_);
  auto it = recorded_.find("write");
  return it == recorded_.end() ? std::vector<Recorded>{} : it->second;
}

std::vector<Recorded> InfluxStub::Queries() const {
  std::lock_guard lock(mu_);
  auto it = recorded_.find("query");
  return it == recorded_.end() ? std::vector<Recorded>{} : it->second;
}

// Recording and choosing happen under one lock, so with concurrent requests the order of records
// matches the order in which queued replies are given out.
Reply InfluxStub::Answer(const std::string& what, Recorded rec) {
  std::lock_guard lock(mu_);
  recorded_[what].push_back(std::move(rec));
  if (auto it = queued_.find(what); it != queued_.end() && !it->second.empty()) {
    Reply r = std::move(it->second.front());
    it->second.pop_front();
    return r;
  }
  // Copied rather than moved, since the standing reply must serve later requests too.
  return standing_[what];
}

}  // namespace mv::influx_stub
