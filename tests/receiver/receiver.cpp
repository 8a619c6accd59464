/*
 * Accepts HTTP or HTTPS requests on a loopback port, keeps or counts them, and answers as scripted
 * per path. The handler turns each library request into a Request and gives it to Answer, which
 * updates the totals, waits while the receiver is held, and then picks a queued, standing or
 * default reply. mu_ guards that state, and cv_ wakes both tests in WaitFor and requests blocked
 * by Hold.
 */
#include "receiver/receiver.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>

#include "pkg/tlsext/tlsext_testing.h"

namespace mv::receiver {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Names are stored in lower case, so any spelling finds them. A missing header and an empty one
// both give ""; HasHeader tells them apart.
std::string Request::Header(const std::string& name) const {
  auto it = headers.find(Lower(name));
  return it == headers.end() ? std::string() : it->second;
}

bool Request::HasHeader(const std::string& name) const {
  return headers.find(Lower(name)) != headers.end();
}

Receiver::Receiver(Options options) : options_(std::move(options)) {
  // TLS needs both files; with just one set, the server speaks plain HTTP. URL() applies the same
  // test, so the two must change together.
  if (!options_.cert_file.empty() && !options_.key_file.empty()) {
    auto ssl =
        std::make_unique<httplib::SSLServer>(options_.cert_file.c_str(), options_.key_file.c_str());
    // With an unusable certificate or key, server_ stays null and no thread starts.
    if (!ssl->is_valid()) return;
    tlsext::testing::MakePatient(*ssl);
    server_ = std::move(ssl);
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  auto handle = [this](const httplib::Request& hreq, httplib::Response& hres) {
    Request req;
    req.method = hreq.method;
    req.path = hreq.path;
    if (auto q = hreq.target.find('?'); q != std::string::npos) {
      req.query = hreq.target.substr(q + 1);
    }
    for (const auto& [k, v] : hreq.headers) {
      // The server library adds these itself; they were not sent.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
        continue;
      }
      // A repeated header keeps the last value visited.
      req.headers[Lower(k)] = v;
    }
    req.body = hreq.body;
    // The peer's address and port stay the same while a connection is kept alive, so equal values
    // show that it was reused.
    req.connection = hreq.remote_addr + ":" + std::to_string(hreq.remote_port);
    Reply reply = Answer(std::move(req));
    // Answer has already released mu_, so a delayed reply does not hold up other requests.
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    hres.status = reply.status;
    hres.set_content(reply.body, "text/plain");
  };
  // Senders that keep their connections should be able to: the library's default ends a
  // connection after five requests.
  server_->set_keep_alive_max_count(100000);
  // 64u << 20 is 67,108,864 bytes, or 64 MiB.
  server_->set_payload_max_length(64u << 20);
  server_->Get(".*", handle);
  server_->Post(".*", handle);
  server_->Put(".*", handle);
  server_->Delete(".*", handle);
  const int port = server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) return;
  httplib::Server* raw = server_.get();
  thread_ = std::thread([raw] { raw->listen_after_bind(); });
  while (!raw->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Set last, once the server is running.
  port_ = port;
}

Receiver::~Receiver() {
  {
    std::lock_guard lock(mu_);
    // Lets requests blocked by Hold finish; otherwise their threads would keep the join below from
    // returning.
    closing_ = true;
  }
  cv_.notify_all();
  if (server_ != nullptr) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string Receiver::URL() const {
  const bool tls = !options_.cert_file.empty() && !options_.key_file.empty();
  return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void Receiver::SetReply(const std::string& path, Reply reply) {
  std::lock_guard lock(mu_);
  standing_[path] = std::move(reply);
}

void Receiver::QueueReply(const std::string& path, Reply reply) {
  std::lock_guard lock(mu_);
  queued_[path].push_back(std::move(reply));
}

// Requests arriving from now on are still counted and recorded, but wait in Answer for Release or
// destruction.
void Receiver::Hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void Receiver::Release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

std::vector<Request> Receiver::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<Request> Receiver::RequestsTo(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<Request> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void Receiver::Clear() {
  std::lock_guard lock(mu_);
  requests_.clear();
  // Starts WaitFor's count afresh too. Scripted replies and the hold stay as they are.
  count_ = bytes_ = newlines_ = 0;
}

bool Receiver::WaitFor(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Tests count_ rather than the size of requests_, so it also works in counting mode, where no
  // requests are stored.
  return cv_.wait_for(lock, timeout, [&] { return count_ >= n; });
}

uint64_t Receiver::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

uint64_t Receiver::BodyBytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

uint64_t Receiver::BodyNewlines() const {
  std::lock_guard lock(mu_);
  return newlines_;
}

Reply Receiver::Answer(Request req) {
  // Counted before locking, so scanning a large body does not block other threads.
  const auto newlines = static_cast<uint64_t>(std::count(req.body.begin(), req.body.end(), '\n'));
  std::unique_lock lock(mu_);
  ++count_;
  bytes_ += req.body.size();
  newlines_ += newlines;
  // Copied because the request may be moved away on the next line, and the path is needed after
  // the wait.
  const std::string path = req.path;
  if (!options_.counting) requests_.push_back(std::move(req));
  // Signalled before the hold, so WaitFor can see a request that is still waiting for its answer.
  cv_.notify_all();
  cv_.wait(lock, [&] { return !held_ || closing_; });
  // Chosen after the hold, so a reply scripted while requests are held still applies to them.
  // Queued replies are used up one by one before the standing one.
  if (auto it = queued_.find(path); it != queued_.end() && !it->second.empty()) {
    Reply r = it->second.front();
    it->second.pop_front();
    return r;
  }
  if (auto it = standing_.find(path); it != standing_.end()) return it->second;
  return Reply{};
}

}  // namespace mv::receiver
