/*
 * Serves a scripted CloudWatch Logs endpoint on a loopback port. The POST handler turns each HTTP
 * request into a record, notes the first thing wrong with its signature, target, content type or
 * JSON, and hands it to `Answer`, which picks the reply and stores the record. Scripts, records
 * and the release flag are shared between the request threads and the test under `mu_`. A held
 * reply waits on the condition variable, so teardown releases it before stopping the server.
 */
#include "cloudwatch_stub/cloudwatch_stub.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <sstream>

namespace mv::cloudwatch_stub {
namespace {

constexpr std::string_view kTargetPrefix = "Logs_20140328.";

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(s);
  while (std::getline(in, part, sep)) out.push_back(part);
  // `getline` yields nothing after a final separator, so the empty last part is added by hand:
  // "a/b/" gives "a", "b", "". This keeps the part counts checked below exact. An empty string
  // gives no parts.
  if (!s.empty() && s.back() == sep) out.push_back("");
  return out;
}

bool AllOf(const std::string& s, int (*pred)(int)) {
  // An empty string fails, although `all_of` alone would accept it. The cast matters because the
  // <cctype> predicates are undefined for negative `char` values.
  return !s.empty() && std::all_of(s.begin(), s.end(), [pred](char c) {
    return pred(static_cast<unsigned char>(c)) != 0;
  });
}

}  // namespace

// Checks run from the outside in and the first fault is returned. The output pointers may be null
// and are written only when every check has passed, so on a fault they keep their old values.
std::string AuthorizationFault(const std::string& value, std::string* key_id, std::string* region) {
  constexpr std::string_view kAlgo = "AWS4-HMAC-SHA256 ";
  if (!value.starts_with(kAlgo)) return "no AWS4-HMAC-SHA256 algorithm";
  std::vector<std::string> fields;
  // Spaces after a comma are dropped, so "a, b" and "a,b" both split into the same fields.
  for (std::string f : Split(value.substr(kAlgo.size()), ',')) {
    while (!f.empty() && f.front() == ' ') f.erase(f.begin());
    fields.push_back(f);
  }
  if (fields.size() != 3) return "not three fields";
  if (!fields[0].starts_with("Credential=")) return "no Credential first";
  if (!fields[1].starts_with("SignedHeaders=")) return "no SignedHeaders second";
  if (!fields[2].starts_with("Signature=")) return "no Signature third";
  // 11, and 14 and 10 below, are the lengths of "Credential=", "SignedHeaders=" and "Signature=",
  // which the checks above have already matched.
  const auto scope = Split(fields[0].substr(11), '/');
  if (scope.size() != 5) return "credential scope is not id/date/region/service/aws4_request";
  if (scope[0].empty()) return "empty key id";
  if (scope[1].size() != 8 || !AllOf(scope[1], ::isdigit)) return "scope date is not yyyymmdd";
  if (scope[2].empty()) return "empty region";
  if (scope[3] != "logs") return "scope service is not logs";
  if (scope[4] != "aws4_request") return "scope does not end in aws4_request";
  const auto names = Split(fields[1].substr(14), ';');
  if (!std::is_sorted(names.begin(), names.end())) return "signed headers are not sorted";
  for (const char* need : {"host", "x-amz-date", "x-amz-target"}) {
    if (std::find(names.begin(), names.end(), need) == names.end()) {
      return std::string("signed headers lack ") + need;
    }
  }
  const std::string sig = fields[2].substr(10);
  if (sig.size() != 64 || !std::all_of(sig.begin(), sig.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      })) {
    return "signature is not 64 lower-case hex digits";
  }
  if (key_id != nullptr) *key_id = scope[0];
  if (region != nullptr) *region = scope[2];
  return "";
}

Reply Reply::Error(int status, const std::string& type, const std::string& message,
                   nlohmann::json extra) {
  // The extra members form the base of the body; "__type" and "message" are written over them and
  // win if a name occurs twice.
  Reply r{status, std::move(extra), false};
  r.body["__type"] = type;
  r.body["message"] = message;
  return r;
}

Reply Reply::InvalidToken(const std::string& expected) {
  return Error(
      400, "InvalidSequenceTokenException",
      "The given sequenceToken is invalid. The next expected sequenceToken is: " + expected,
      {{"expectedSequenceToken", expected}});
}

Reply Reply::NotFound(const std::string& message) {
  return Error(400, "ResourceNotFoundException", message);
}

CloudWatchStub::CloudWatchStub() : server_(std::make_unique<httplib::Server>()) {
  server_->Post("/", [this](const httplib::Request& hreq, httplib::Response& hres) {
    Recorded rec;
    for (const auto& [k, v] : hreq.headers) {
      std::string lower = k;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // A header sent more than once keeps only the value seen last.
      rec.headers[lower] = v;
    }
    rec.body = hreq.body;
    // With exceptions turned off, a parse failure gives a discarded value, which is then stored as
    // null.
    rec.json = nlohmann::json::parse(rec.body, nullptr, false);
    if (rec.json.is_discarded()) rec.json = nullptr;
    // `operator[]` adds an empty entry when the header is absent, so a record can hold
    // "x-amz-target" with an empty value that the client never sent.
    const std::string target = rec.headers["x-amz-target"];
    if (target.starts_with(kTargetPrefix)) rec.op = target.substr(kTargetPrefix.size());
    rec.fault = AuthorizationFault(rec.headers["authorization"], &rec.key_id, &rec.region);
    if (rec.fault.empty() && rec.op.empty()) rec.fault = "target is not Logs_20140328.<op>";
    if (rec.fault.empty() && rec.headers["content-type"] != "application/x-amz-json-1.1") {
      rec.fault = "content type is not application/x-amz-json-1.1";
    }
    if (rec.fault.empty() && rec.json.is_null()) rec.fault = "body is not JSON";
    Reply r = Answer(std::move(rec));
    hres.status = r.status;
    hres.set_content(r.body.dump(), "application/x-amz-json-1.1");
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  httplib::Server* raw = server_.get();
  // The port is bound before the thread starts, so `URL` is valid from then on. The constructor
  // returns only when the server reports that it is running.
  thread_ = std::thread([raw] { raw->listen_after_bind(); });
  while (!raw->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

CloudWatchStub::~CloudWatchStub() {
  // A handler still waiting on a held reply would keep the server thread from finishing, for up to
  // 60 s.
  Release();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string CloudWatchStub::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void CloudWatchStub::SetReply(const std::string& op, Reply reply) {
  std::lock_guard lock(mu_);
  standing_[op] = std::move(reply);
}

void CloudWatchStub::QueueReply(const std::string& op, Reply reply) {
  std::lock_guard lock(mu_);
  queued_[op].push_back(std::move(reply));
}

void CloudWatchStub::Release() {
  {
    std::lock_guard lock(mu_);
    // The flag is not reset, so replies marked `hold` are no longer kept back after the first
    // release.
    released_ = true;
  }
  released_cv_.notify_all();
}

std::vector<Recorded> CloudWatchStub::Requests() const {
  std::lock_guard lock(mu_);
  return recorded_;
}

std::vector<Recorded> CloudWatchStub::Requests(const std::string& op) const {
  std::lock_guard lock(mu_);
  std::vector<Recorded> out;
  for (const Recorded& r : recorded_) {
    if (r.op == op) out.push_back(r);
  }
  return out;
}

Reply CloudWatchStub::Answer(Recorded rec) {
  std::unique_lock lock(mu_);
  Reply r;
  // A malformed request gets a 403 and leaves the queue untouched, so a scripted reply waits for
  // the next well-formed request.
  if (!rec.fault.empty()) {
    r = Reply::Error(403, "IncompleteSignatureException", rec.fault);
  } else if (auto q = queued_.find(rec.op); q != queued_.end() && !q->second.empty()) {
    r = std::move(q->second.front());
    q->second.pop_front();
  } else if (auto s = standing_.find(rec.op); s != standing_.end()) {
    r = s->second;
  } else if (rec.op == "PutLogEvents") {
    // The token counts all records so far, of any operation: with two requests already recorded,
    // this put is given "3".
    r.body = {{"nextSequenceToken", std::to_string(recorded_.size() + 1)}};
  }
  // Recorded before the wait, so a test can see the request while its answer is still held. The
  // wait gives up `mu_`, which lets other requests and `Release` go on.
  recorded_.push_back(std::move(rec));
  if (r.hold) {
    released_cv_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
  }
  return r;
}

}  // namespace mv::cloudwatch_stub
