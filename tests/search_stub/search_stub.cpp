/*
 * Runs an in-memory search server on loopback that takes bulk and single-document writes, searches
 * with sorting and aggregations, index calls and API key calls, and answers in JSON. Every request
 * enters through Handle, which records it and either gives a scripted reply or passes it to Route,
 * which authenticates and picks the operation. Writes fill indices_, Search reads it through
 * pointers, and the free functions above the class evaluate queries and aggregations on those
 * documents. One mutex, mu_, guards the shared state; Route and what it calls expect it to be held
 * already.
 */
#include "search_stub/search_stub.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <set>

namespace mv::search_stub {
namespace {

using json = nlohmann::json;

// Scripted replies are filed under this text, for example "POST /logs/_bulk". Handle looks them up
// with the path alone, so the query plays no part in the match.
std::string Key(const std::string& method, const std::string& path) { return method + " " + path; }

std::string ErrorBody(int status, const std::string& type, const std::string& reason) {
  json e = {{"error",
             {{"root_cause", json::array({{{"type", type}, {"reason", reason}}})},
              {"type", type},
              {"reason", reason}}},
            {"status", status}};
  return e.dump();
}

// Turns "+" into a space and "%41" into "A". A percent sign without two hex digits after it is
// kept as it stands, so "100%" and "%zz" come out unchanged.
std::string FormDecode(std::string_view s) {
  std::string out;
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

// Splits on "&" and "=" before decoding, so an escaped "%26" or "%3D" stays inside its name or
// value. A part without "=" gets an empty value, and a repeated name keeps its last value.
std::map<std::string, std::string> ParseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      out[FormDecode(part)] = "";
    } else {
      out[FormDecode(part.substr(0, eq))] = FormDecode(part.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each three bytes become four characters; a tail of one or two bytes is padded. "M" gives "TQ=="
// and "Ma" gives "TWE=".
std::string B64Encode(std::string_view in) {
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The uint8_t casts matter where char is signed: a byte above 0x7f would otherwise be
    // sign-extended and overwrite the bits of its neighbours.
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kB64[(n >> s) & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t n = uint8_t(in[i]) << 16;
    out += kB64[(n >> 18) & 63];
    out += kB64[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kB64[(n >> 18) & 63];
    out += kB64[(n >> 12) & 63];
    out += kB64[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// Gathers six bits per character and emits a byte whenever eight are there. For "TQ==", T is 19
// and Q is 16, so buf is 19 * 64 + 16 = 1232; of its 12 bits the top eight give 77, "M", and the
// last four are dropped. A length that is no multiple of four, or a character outside the
// alphabet, gives nullopt.
std::optional<std::string> B64Decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  uint32_t buf = 0;
  int bits = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '=') {
      // Padding may begin only at one of the last two positions.
      if (i + 2 < in.size()) return std::nullopt;
      break;
    }
    // strchr also finds the terminating NUL of the alphabet, so a NUL in the input needs its own
    // test; it would otherwise decode as 64.
    const char* p = std::strchr(kB64, c);
    if (p == nullptr || c == '\0') return std::nullopt;
    buf = (buf << 6) | static_cast<uint32_t>(p - kB64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buf >> bits) & 0xff);
    }
  }
  return out;
}

// A field's value as the aggregations see it: texts as they are, numbers as numbers.
const json* Field(const json& doc, const std::string& field) {
  // An explicit null counts as a missing field, so callers have one case to handle. The pointer
  // leads into doc and must not outlive it.
  auto it = doc.find(field);
  if (it == doc.end() || it->is_null()) return nullptr;
  return &*it;
}

// Takes both the long form {"field": {"value": x}}, compared as JSON values, and the short form
// {"field": x}. In the short form a numeric field also matches a text that reads as the same
// number: 5 matches "5".
bool TermMatches(const json& doc, const std::string& field, const json& want) {
  const json* v = Field(doc, field);
  if (v == nullptr) return false;
  if (want.is_object() && want.contains("value")) return *v == want["value"];
  if (v->is_string() && want.is_string()) return *v == want;
  if (v->is_number() && want.is_number()) return v->get<double>() == want.get<double>();
  if (v->is_number() && want.is_string()) {
    // std::stod throws for a text that is no number or is out of range; such a term simply does
    // not match and the search goes on.
    try {
      return v->get<double>() == std::stod(want.get<std::string>());
    } catch (...) {
      return false;
    }
  }
  return false;
}

// The bounds given must all hold: {"gte": 10, "lt": 20} takes 10 and refuses 20. A bound that is
// absent or not a number sets no limit, while a document whose field is missing or not numeric
// never matches.
bool RangeMatches(const json& doc, const std::string& field, const json& range) {
  const json* v = Field(doc, field);
  if (v == nullptr || !v->is_number()) return false;
  const double x = v->get<double>();
  auto bound = [&](const char* k) -> std::optional<double> {
    auto it = range.find(k);
    if (it == range.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  if (auto b = bound("gte"); b && !(x >= *b)) return false;
  if (auto b = bound("gt"); b && !(x > *b)) return false;
  if (auto b = bound("lte"); b && !(x <= *b)) return false;
  if (auto b = bound("lt"); b && !(x < *b)) return false;
  return true;
}

// Fails with a reason for a clause the stand-in does not know.
std::optional<std::string> ClauseMatches(const json& doc, const json& clause, bool* match) {
  // On an error *match is left untouched, so the caller has to look at the returned reason first.
  if (!clause.is_object() || clause.size() != 1) return "a filter clause must hold one key";
  const std::string& kind = clause.begin().key();
  const json& body = clause.begin().value();
  if (kind == "term") {
    if (!body.is_object() || body.size() != 1) return "[term] query malformed";
    *match = TermMatches(doc, body.begin().key(), body.begin().value());
  } else if (kind == "range") {
    if (!body.is_object() || body.size() != 1) return "[range] query malformed";
    *match = RangeMatches(doc, body.begin().key(), body.begin().value());
  } else if (kind == "match_all") {
    *match = true;
  } else {
    return "unknown query [" + kind + "]";
  }
  return std::nullopt;
}

// No query, or a top-level match_all, matches every document. Otherwise the clauses under "filter"
// and "must" are joined by AND. The query is checked as it is applied to a document, so over an
// empty set of documents a malformed one raises no error.
std::optional<std::string> QueryMatches(const json& doc, const json* query, bool* match) {
  *match = true;
  if (query == nullptr) return std::nullopt;
  if (!query->is_object()) return "[query] malformed";
  if (query->contains("match_all")) return std::nullopt;
  auto b = query->find("bool");
  if (b == query->end() || !b->is_object()) return "only bool queries are known";
  for (const char* occur : {"filter", "must"}) {
    auto f = b->find(occur);
    if (f == b->end()) continue;
    // A single clause may be given as a bare object; wrapping it lets one loop serve both forms.
    const json list = f->is_array() ? *f : json::array({*f});
    for (const json& clause : list) {
      bool m = false;
      if (auto err = ClauseMatches(doc, clause, &m)) return err;
      // The first clause that fails settles the document, and the clauses after it are not looked
      // at.
      if (!m) {
        *match = false;
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

// Milliseconds of a fixed interval: a whole number and one of ms, s, m, h, d.
std::optional<int64_t> IntervalMillis(const std::string& text) {
  // The digits are taken first and the whole rest must be a known unit, which keeps "1ms" apart
  // from "1m". "5m" gives 5 * 60000 = 300000; "m", "0s" and "5w" give nullopt.
  size_t i = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  if (i == 0) return std::nullopt;
  const int64_t n = std::stoll(text.substr(0, i));
  const std::string unit = text.substr(i);
  static const std::map<std::string, int64_t> units = {
      {"ms", 1}, {"s", 1000}, {"m", 60000}, {"h", 3600000}, {"d", 86400000}};
  auto it = units.find(unit);
  if (it == units.end() || n <= 0) return std::nullopt;
  return n * it->second;
}

// Orders two composite key values: numbers by value, texts by bytes, numbers first.
int CompareValues(const json& a, const json& b) {
  if (a.is_number() && b.is_number()) {
    const double x = a.get<double>(), y = b.get<double>();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a.is_number() != b.is_number()) return a.is_number() ? -1 : 1;
  // Values that are neither numbers nor texts are compared by their JSON form, so mixed types
  // still have a fixed order for sorting and for the map in CompositeAggregation.
  const std::string x = a.is_string() ? a.get<std::string>() : a.dump();
  const std::string y = b.is_string() ? b.get<std::string>() : b.dump();
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Computes the named sums and maxima over one bucket's documents and returns them as an object, to
// which the caller adds the key and count. A missing or non-numeric field is skipped: values 3,
// none and 5 give a sum of 8 and a max of 5. Errors go to *err, which is never cleared here, so
// the caller checks it after the buckets are built.
json SubAggValues(const json* aggs, const std::vector<const json*>& docs,
                  std::optional<std::string>* err) {
  json out = json::object();
  if (aggs == nullptr) return out;
  for (const auto& [name, def] : aggs->items()) {
    if (!def.is_object() || def.size() != 1) {
      *err = "sub-aggregation [" + name + "] malformed";
      return out;
    }
    const std::string kind = def.begin().key();
    const std::string field = def.begin().value().value("field", "");
    if (kind != "sum" && kind != "max") {
      *err = "unknown sub-aggregation [" + kind + "]";
      return out;
    }
    double sum = 0;
    std::optional<double> max;
    for (const json* d : docs) {
      const json* v = Field(*d, field);
      if (v == nullptr || !v->is_number()) continue;
      sum += v->get<double>();
      max = max ? std::max(*max, v->get<double>()) : v->get<double>();
    }
    if (kind == "sum") {
      out[name] = {{"value", sum}};
    } else {
      // A maximum over no values is null, whereas a sum over none is 0.
      out[name] = {{"value", max ? json(*max) : json(nullptr)}};
    }
  }
  return out;
}

// Groups the documents by one field and returns the largest groups first, up to "size" of them.
// Documents without the field are in no bucket.
json TermsAggregation(const json& def, const json* sub, const std::vector<const json*>& docs,
                      std::optional<std::string>* err) {
  const std::string field = def.value("field", "");
  const int size = def.value("size", 10);
  std::map<std::string, std::vector<const json*>> groups;
  std::map<std::string, json> keys;
  for (const json* d : docs) {
    const json* v = Field(*d, field);
    if (v == nullptr) continue;
    // Groups are keyed by text, while keys holds the first original value seen, so that a numeric
    // field gets a numeric key in the answer.
    const std::string k = v->is_string() ? v->get<std::string>() : v->dump();
    groups[k].push_back(d);
    keys.emplace(k, *v);
  }
  std::vector<std::string> order;
  for (const auto& [k, g] : groups) order.push_back(k);
  // order starts in the map's byte order and the sort is stable, so equal counts stay sorted by
  // key: a=2, b=2, c=5 comes out as c, a, b.
  std::stable_sort(order.begin(), order.end(), [&](const std::string& a, const std::string& b) {
    return groups[a].size() > groups[b].size();
  });
  json buckets = json::array();
  for (size_t i = 0; i < order.size() && static_cast<int>(i) < size; ++i) {
    json b = SubAggValues(sub, groups[order[i]], err);
    b["key"] = keys[order[i]];
    b["doc_count"] = groups[order[i]].size();
    buckets.push_back(std::move(b));
  }
  return {{"buckets", buckets}};
}

// Groups documents by a tuple of values, one per source, and returns the groups in key order, one
// page at a time. A client passes the after_key of one page as "after" of the next until a page
// comes without it. On a malformed source *err is set and the result is to be ignored.
json CompositeAggregation(const json& def, const json* sub, const std::vector<const json*>& docs,
                          std::optional<std::string>* err) {
  struct Source {
    std::string name, field;
    // Set just for date_histogram sources; its presence tells the grouping loop to round the value
    // down.
    std::optional<int64_t> interval;
  };
  std::vector<Source> sources;
  if (auto s = def.find("sources"); s != def.end()) {
    if (!s->is_array()) {
      *err = "[sources] must be a list";
      return {};
    }
    for (const json& src : *s) {
      if (!src.is_object() || src.size() != 1) {
        *err = "a composite source must hold one key";
        return {};
      }
      Source out{src.begin().key(), "", std::nullopt};
      const json& body = src.begin().value();
      if (body.contains("terms")) {
        out.field = body["terms"].value("field", "");
      } else if (body.contains("date_histogram")) {
        out.field = body["date_histogram"].value("field", "");
        out.interval = IntervalMillis(body["date_histogram"].value("fixed_interval", ""));
        if (!out.interval) {
          *err = "failed to parse setting [date_histogram.fixedInterval]";
          return {};
        }
      } else {
        *err = "unknown composite source";
        return {};
      }
      sources.push_back(std::move(out));
    }
  }
  const int size = def.value("size", 10);
  // Bucket keys as lists of values in source order.
  std::vector<std::pair<std::vector<json>, std::vector<const json*>>> buckets;
  // Compares source by source, and the first difference decides. Both keys hold one value per
  // source, so b can be indexed by a's length. The map's grouping and the "after" test share this
  // order, and paging depends on that.
  auto less = [](const std::vector<json>& a, const std::vector<json>& b) {
    for (size_t i = 0; i < a.size(); ++i) {
      int c = CompareValues(a[i], b[i]);
      if (c != 0) return c < 0;
    }
    return false;
  };
  std::map<std::vector<json>, std::vector<const json*>, decltype(less)> groups(less);
  for (const json* d : docs) {
    std::vector<json> key;
    bool complete = true;
    for (const Source& s : sources) {
      const json* v = Field(*d, s.field);
      if (v == nullptr) {
        // A document that lacks a value for one source is left out of the buckets altogether.
        complete = false;
        break;
      }
      if (s.interval) {
        if (!v->is_number()) {
          complete = false;
          break;
        }
        const int64_t t = v->get<int64_t>();
        // Rounds down to the start of the interval, also below zero, where C++'s % gives a
        // negative remainder. With an interval of 1000, 1500 gives 1000; for -1 the remainder -1
        // becomes 999, and the bucket starts at -1000.
        key.push_back(t - (((t % *s.interval) + *s.interval) % *s.interval));
      } else {
        key.push_back(*v);
      }
    }
    if (complete) groups[key].push_back(d);
  }
  std::optional<std::vector<json>> after;
  if (auto a = def.find("after"); a != def.end() && a->is_object()) {
    std::vector<json> k;
    // The after key arrives as an object by source name and is put into source order to be
    // comparable with the group keys.
    for (const Source& s : sources) k.push_back(a->contains(s.name) ? (*a)[s.name] : json());
    after = std::move(k);
  }
  json out_buckets = json::array();
  json last_key;
  for (const auto& [key, group] : groups) {
    // Skips keys up to and including the after key, so a page never repeats the last bucket of the
    // one before.
    if (after && !less(*after, key)) continue;
    if (static_cast<int>(out_buckets.size()) >= size) break;
    json k = json::object();
    for (size_t i = 0; i < sources.size(); ++i) k[sources[i].name] = key[i];
    json b = SubAggValues(sub, group, err);
    b["key"] = k;
    b["doc_count"] = group.size();
    last_key = k;
    out_buckets.push_back(std::move(b));
  }
  json out = {{"buckets", out_buckets}};
  // last_key stays null when the page holds no bucket, and the missing after_key then tells the
  // client to stop.
  if (!last_key.is_null()) out["after_key"] = last_key;
  return out;
}

}  // namespace

SearchStub::SearchStub() : server_(std::make_unique<httplib::Server>()) {
  auto handle = [this](const httplib::Request& hreq, httplib::Response& hres) {
    Handle(hreq, hres);
  };
  // httplib passes HEAD requests to the Get handlers as well, so Route sees those too. One pattern
  // per method takes every path; telling paths apart is left to Route.
  server_->Get(".*", handle);
  server_->Post(".*", handle);
  server_->Put(".*", handle);
  server_->Delete(".*", handle);
  // 200 << 20 is 209715200 bytes, which leaves room for large bulk bodies; httplib refuses longer
  // ones.
  server_->set_payload_max_length(200u << 20);
  // Binding here, before the thread starts, fixes the port for URL() by the time the constructor
  // returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  httplib::Server* raw = server_.get();
  // The raw pointer stays valid because the destructor joins this thread before server_ is
  // destroyed. The wait that follows makes sure the server is running when the constructor
  // returns, so a stop() soon after takes effect.
  thread_ = std::thread([raw] { raw->listen_after_bind(); });
  while (!raw->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

SearchStub::~SearchStub() {
  {
    // stopping_ is set under the lock so that a delayed reply cannot test it, miss the
    // notification and then sleep on. The wake-up has to come before the join, which would
    // otherwise last as long as the longest delay.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string SearchStub::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

// With the first user added, requests without an Authorization header are no longer let in.
void SearchStub::AddUser(const std::string& user, const std::string& password) {
  std::lock_guard lock(mu_);
  users_[user] = password;
}

void SearchStub::SetReply(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard lock(mu_);
  standing_[Key(method, path)] = std::move(reply);
}

void SearchStub::QueueReply(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard lock(mu_);
  queued_[Key(method, path)].push_back(std::move(reply));
}

// The check runs inside Route with mu_ held, so a slow one holds up other requests and the calls
// that take the lock.
void SearchStub::SetItemCheck(std::function<std::optional<ItemError>(const json&)> check) {
  std::lock_guard lock(mu_);
  item_check_ = std::move(check);
}

// When off, Bulk still counts documents and creates indices but stores no sources. IndexDoc stores
// its document either way.
void SearchStub::SetKeepDocuments(bool keep) {
  std::lock_guard lock(mu_);
  keep_documents_ = keep;
}

// Turning it off keeps what was recorded so far and affects just the requests that follow.
void SearchStub::SetRecording(bool on) {
  std::lock_guard lock(mu_);
  recording_ = on;
}

std::vector<RecordedRequest> SearchStub::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> SearchStub::RequestsTo(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

// Counts each source line Bulk reads, including those of items it then refuses; IndexDoc and Seed
// do not add to it.
uint64_t SearchStub::BulkDocumentCount() const {
  std::lock_guard lock(mu_);
  return bulk_documents_;
}

std::vector<StoredDocument> SearchStub::Documents(const std::string& index) const {
  std::lock_guard lock(mu_);
  auto it = indices_.find(index);
  return it == indices_.end() ? std::vector<StoredDocument>{} : it->second;
}

bool SearchStub::HasIndex(const std::string& index) const {
  std::lock_guard lock(mu_);
  return indices_.contains(index);
}

// Creates the index even when docs is empty. Seeded documents bypass permissions and the item
// check.
void SearchStub::Seed(const std::string& index, const std::vector<json>& docs) {
  std::lock_guard lock(mu_);
  auto& list = indices_[index];
  for (const json& d : docs) list.push_back(StoredDocument{NextID(), d, ""});
}

// Invalidated keys are listed too, as InvalidateKey marks the record and keeps it.
std::vector<APIKeyRecord> SearchStub::APIKeys() const {
  std::lock_guard lock(mu_);
  std::vector<APIKeyRecord> out;
  for (const auto& [id, k] : keys_) out.push_back(k);
  return out;
}

// The caller must hold mu_. CreateKey draws on the same counter, so document ids can have gaps. A
// value of 7 gives "doc0000000000000007"; even a 20-digit value fits the buffer.
std::string SearchStub::NextID() {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "doc%016llu", static_cast<unsigned long long>(++next_id_));
  return buf;
}

// Works in three steps: copy the request into its own record, choose a scripted reply and record
// the request under the lock, then answer from the script or from Route.
void SearchStub::Handle(const httplib::Request& hreq, httplib::Response& hres) {
  RecordedRequest req;
  req.method = hreq.method;
  req.path = hreq.path;
  // The query is cut from the raw target, so req.query keeps its escapes while req.params holds
  // the decoded values.
  auto q = hreq.target.find('?');
  if (q != std::string::npos) req.query = hreq.target.substr(q + 1);
  req.params = ParseQuery(req.query);
  for (const auto& [k, v] : hreq.headers) {
    std::string lower = k;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    req.headers[lower] = v;
  }
  req.body = hreq.body;

  std::optional<Reply> scripted;
  {
    std::unique_lock lock(mu_);
    const std::string key = Key(req.method, req.path);
    // Queued replies are used up first; an emptied queue stays in the map, hence the empty() test
    // before the standing reply gets its turn.
    if (auto it = queued_.find(key); it != queued_.end() && !it->second.empty()) {
      scripted = it->second.front();
      it->second.pop_front();
    } else if (auto st = standing_.find(key); st != standing_.end()) {
      scripted = st->second;
    }
    // Recorded before any delay, so a test can see a request that is still waiting for its answer.
    if (recording_) requests_.push_back(req);
    if (scripted && scripted->delay.count() > 0) {
      // wait_for gives up the lock while it sleeps, so other requests go on meanwhile, and
      // shutdown ends the delay early.
      stop_cv_.wait_for(lock, scripted->delay, [&] { return stopping_; });
    }
  }
  Answer a;
  // A scripted reply replaces the whole operation: no credentials are checked and no document is
  // stored.
  if (scripted) {
    a = Answer{scripted->status, scripted->body};
  } else {
    // Held for all of Route, so a bulk request or a search sees no changes from other threads
    // halfway through.
    std::lock_guard lock(mu_);
    a = Route(req);
  }
  hres.status = a.status;
  hres.set_content(a.body, "application/json");
}

// Returns nullopt when the request may go on, else the 401 answer. *key is set only for a valid
// API key and stays null for a user or an anonymous request, which Route and MayWrite treat as
// unrestricted. It points into keys_, so it may be used only while mu_ is held.
std::optional<SearchStub::Answer> SearchStub::Authenticate(const RecordedRequest& req,
                                                           const APIKeyRecord** key) {
  *key = nullptr;
  const Answer refused{401, ErrorBody(401, "security_exception",
                                      "unable to authenticate with provided credentials")};
  auto it = req.headers.find("authorization");
  if (it == req.headers.end()) {
    // Without users, a request that sends no credentials passes; credentials that are sent are
    // checked all the same.
    if (users_.empty()) return std::nullopt;
    return Answer{401, ErrorBody(401, "security_exception", "missing authentication credentials")};
  }
  const std::string& v = it->second;
  const size_t sp = v.find(' ');
  if (sp == std::string::npos) return refused;
  std::string scheme = v.substr(0, sp);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto decoded = B64Decode(v.substr(sp + 1));
  if (!decoded) return refused;
  // Splits at the first colon, so a password may itself contain colons.
  const size_t colon = decoded->find(':');
  if (colon == std::string::npos) return refused;
  const std::string first = decoded->substr(0, colon), second = decoded->substr(colon + 1);
  if (scheme == "apikey") {
    auto k = keys_.find(first);
    if (k == keys_.end() || k->second.invalidated || k->second.key != second) return refused;
    *key = &k->second;
    return std::nullopt;
  }
  if (scheme == "basic") {
    auto u = users_.find(first);
    if (u == users_.end() || u->second != second) return refused;
    return std::nullopt;
  }
  return refused;
}

// One matching entry in one role is enough: it must list a write privilege and a name that fits
// the index. A key without role descriptors may write nowhere. Roles without an "index" list are
// passed over.
bool SearchStub::MayWrite(const APIKeyRecord* key, const std::string& index) const {
  if (key == nullptr) return true;
  if (!key->role_descriptors.is_object()) return false;
  for (const auto& [role, desc] : key->role_descriptors.items()) {
    if (!desc.is_object() || !desc.contains("index") || !desc["index"].is_array()) continue;
    for (const json& entry : desc["index"]) {
      bool privileged = false;
      for (const json& p : entry.value("privileges", json::array())) {
        if (p == "create_doc" || p == "write" || p == "index" || p == "all") privileged = true;
      }
      if (!privileged) continue;
      for (const json& n : entry.value("names", json::array())) {
        if (!n.is_string()) continue;
        const std::string pattern = n;
        // A star counts only at the end: "logs-*" takes "logs-app" and not "log", a lone "*" takes
        // every index, and a name without it must be equal.
        if (pattern.ends_with('*') ? index.starts_with(pattern.substr(0, pattern.size() - 1))
                                   : index == pattern) {
          return true;
        }
      }
    }
  }
  return false;
}

// Authenticates first, then matches the number of path parts, the names and the method. An API key
// reaches only the write calls, where MayWrite decides per index; key management, searches and
// index calls answer 403 to it.
SearchStub::Answer SearchStub::Route(const RecordedRequest& req) {
  const APIKeyRecord* key = nullptr;
  if (auto refused = Authenticate(req, &key)) return *refused;
  const Answer forbidden{
      403, ErrorBody(403, "security_exception", "action is unauthorized for API key")};
  std::vector<std::string> parts;
  // Starts after the leading slash and drops empty parts. For "/logs/_bulk" i goes 1, 6, 12 and
  // parts becomes "logs", "_bulk".
  for (size_t i = 1; i <= req.path.size();) {
    size_t j = req.path.find('/', i);
    if (j == std::string::npos) j = req.path.size();
    if (j > i) parts.push_back(FormDecode(req.path.substr(i, j - i)));
    i = j + 1;
  }
  const std::string& m = req.method;
  if (parts.size() == 2 && parts[0] == "_security" && parts[1] == "api_key") {
    if (key != nullptr) return forbidden;
    if (m == "POST" || m == "PUT") return CreateKey(req);
    if (m == "DELETE") return InvalidateKey(req);
  }
  if (parts.size() == 1 && parts[0] == "_bulk" && (m == "POST" || m == "PUT")) {
    return Bulk(req, "", key);
  }
  if (parts.size() == 2 && parts[1] == "_bulk" && (m == "POST" || m == "PUT")) {
    return Bulk(req, parts[0], key);
  }
  if (parts.size() == 2 && parts[1] == "_doc" && (m == "POST" || m == "PUT")) {
    return IndexDoc(req, parts[0], key);
  }
  if (parts.size() == 2 && parts[1] == "_search" && (m == "POST" || m == "GET")) {
    if (key != nullptr) return forbidden;
    return Search(req, parts[0]);
  }
  // Names that begin with an underscore are kept for endpoints, so "/_bulk" with an unhandled
  // method ends in the 400 below and never names an index.
  if (parts.size() == 1 && !parts[0].starts_with("_")) {
    if (key != nullptr) return forbidden;
    const std::string& name = parts[0];
    if (m == "PUT") {
      if (indices_.contains(name)) {
        return {400, ErrorBody(400, "resource_already_exists_exception",
                               "index [" + name + "] already exists")};
      }
      // operator[] is called for its effect: it creates the empty index.
      indices_[name];
      return {200,
              json{{"acknowledged", true}, {"shards_acknowledged", true}, {"index", name}}.dump()};
    }
    if (m == "DELETE") {
      if (indices_.erase(name) == 0) {
        return {404, ErrorBody(404, "index_not_found_exception", "no such index [" + name + "]")};
      }
      return {200, R"({"acknowledged":true})"};
    }
    if (m == "HEAD" || m == "GET") return {indices_.contains(name) ? 200 : 404, "{}"};
  }
  return {400, ErrorBody(400, "illegal_argument_exception",
                         "no handler found for uri [" + req.path + "] and method [" + m + "]")};
}

// Reads pairs of lines, an action and its source, and answers 200 with one result per pair. A bad
// document is reported in its own item and the batch goes on; a malformed action line or a missing
// source ends the request with a 400.
SearchStub::Answer SearchStub::Bulk(const RecordedRequest& req, const std::string& path_index,
                                    const APIKeyRecord* key) {
  // The final newline is also what lets the loop use find('\n') without testing for npos: from any
  // position inside the body a newline is still ahead.
  if (req.body.empty() || req.body.back() != '\n') {
    return {400, ErrorBody(400, "illegal_argument_exception",
                           "The bulk request must be terminated by a newline [\\n]")};
  }
  std::string out = R"({"took":1,"errors":)";
  std::string items;
  bool errors = false;
  size_t pos = 0;
  size_t n = 0;
  while (pos < req.body.size()) {
    size_t eol = req.body.find('\n', pos);
    std::string_view action_line(req.body.data() + pos, eol - pos);
    pos = eol + 1;
    // Blank lines are skipped where an action is expected; after an action the next line is taken
    // as its source even if empty.
    if (action_line.empty()) continue;
    std::string action;
    std::string index = path_index;
    // This exact line needs no JSON parse, and the index is then the one from the path.
    if (action_line == R"({"create":{}})") {
      action = "create";
    } else {
      json a = json::parse(action_line, nullptr, false);
      if (a.is_discarded() || !a.is_object() || a.size() != 1) {
        return {400,
                ErrorBody(400, "illegal_argument_exception", "Malformed action/metadata line")};
      }
      action = a.begin().key();
      // An _index in the action line takes precedence over the index in the path.
      if (a.begin().value().contains("_index")) index = a.begin().value()["_index"];
    }
    if (action != "create" && action != "index") {
      return {400, ErrorBody(400, "illegal_argument_exception", "Unknown action [" + action + "]")};
    }
    if (pos >= req.body.size()) {
      return {400, ErrorBody(400, "action_request_validation_exception", "source is missing")};
    }
    eol = req.body.find('\n', pos);
    std::string_view doc_line(req.body.data() + pos, eol - pos);
    pos = eol + 1;
    ++bulk_documents_;
    std::optional<ItemError> refused;
    json doc;
    // A full parse is done only when the document is stored or inspected. Otherwise a look at the
    // first character has to do, which keeps large loads cheap.
    if (keep_documents_ || item_check_) {
      doc = json::parse(doc_line, nullptr, false);
      if (doc.is_discarded() || !doc.is_object()) {
        refused = ItemError{400, "mapper_parsing_exception", "failed to parse"};
      }
    } else if (doc_line.empty() || doc_line.front() != '{') {
      refused = ItemError{400, "mapper_parsing_exception", "failed to parse"};
    }
    // The first refusal wins, in the order parse, index, permission, item check. The item check
    // therefore gets only parsed objects, since having a check set forces the full parse above.
    if (!refused && index.empty()) {
      refused = ItemError{400, "action_request_validation_exception", "index is missing"};
    }
    if (!refused && !MayWrite(key, index)) {
      refused = ItemError{403, "security_exception",
                          "action [indices:data/write/bulk[s]] is unauthorized for API key"};
    }
    if (!refused && item_check_) refused = item_check_(doc);
    if (n++ > 0) items += ',';
    if (refused) {
      errors = true;
      items += json{{action,
                     {{"_index", index},
                      {"status", refused->status},
                      {"error", {{"type", refused->type}, {"reason", refused->reason}}}}}}
                   .dump();
      continue;
    }
    const std::string id = NextID();
    // The lookup stands apart from the push so that the index comes into being even when documents
    // are not kept.
    auto& list = indices_[index];
    if (keep_documents_) list.push_back(StoredDocument{id, std::move(doc), ""});
    // Joined as text to save building a JSON value per item. The action is one of two known words
    // and the id is letters and digits, so only the index name needs escaping, which dump() does.
    items += R"({")" + action + R"(":{"_index":)" + json(index).dump() + R"(,"_id":")" + id +
             R"(","result":"created","status":201}})";
  }
  // Whether any item failed is known only now, which is why the items were gathered in a separate
  // text.
  out += errors ? "true" : "false";
  out += R"(,"items":[)";
  out += items;
  out += "]}";
  return {200, std::move(out)};
}

// Stores one document after a full parse. Here a refusal becomes the status of the whole response,
// while Bulk reports it inside an item.
SearchStub::Answer SearchStub::IndexDoc(const RecordedRequest& req, const std::string& index,
                                        const APIKeyRecord* key) {
  if (!MayWrite(key, index)) {
    return {403, ErrorBody(403, "security_exception", "action is unauthorized for API key")};
  }
  json doc = json::parse(req.body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return {400, ErrorBody(400, "mapper_parsing_exception", "failed to parse")};
  }
  if (item_check_) {
    if (auto refused = item_check_(doc)) {
      return {refused->status, ErrorBody(refused->status, refused->type, refused->reason)};
    }
  }
  const std::string id = NextID();
  auto p = req.params.find("pipeline");
  // Creates the index if needed and keeps the pipeline parameter with the document, so a test can
  // see which one was asked for.
  indices_[index].push_back(
      StoredDocument{id, std::move(doc), p == req.params.end() ? "" : p->second});
  return {201, json{{"_index", index}, {"_id", id}, {"result", "created"}}.dump()};
}

// Collects the documents of the named indices, filters, sorts, then builds hits and aggregations.
// It works on pointers into indices_, which stay valid because the caller holds mu_ throughout.
SearchStub::Answer SearchStub::Search(const RecordedRequest& req, const std::string& indices) {
  std::vector<const json*> docs;
  std::vector<std::pair<std::string, const StoredDocument*>> hits_src;
  size_t start = 0;
  // Takes a comma-separated list: for "a,b" start goes 0, 2, 4 and the loop ends past the size of
  // 3.
  while (start <= indices.size()) {
    size_t comma = indices.find(',', start);
    if (comma == std::string::npos) comma = indices.size();
    const std::string name = indices.substr(start, comma - start);
    start = comma + 1;
    bool found = false;
    for (const auto& [iname, list] : indices_) {
      const bool match =
          name.ends_with('*') ? iname.starts_with(name.substr(0, name.size() - 1)) : iname == name;
      if (!match) continue;
      found = true;
      for (const StoredDocument& d : list) hits_src.emplace_back(iname, &d);
    }
    // A pattern that fits no index adds nothing, but a plain name that does not exist fails the
    // whole search.
    if (!found && !name.ends_with('*')) {
      return {404, ErrorBody(404, "index_not_found_exception", "no such index [" + name + "]")};
    }
  }
  json body = req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return {400, ErrorBody(400, "parsing_exception", "request body is not a JSON object")};
  }
  const json* query = body.contains("query") ? &body["query"] : nullptr;
  std::vector<std::pair<std::string, const StoredDocument*>> matched;
  for (const auto& h : hits_src) {
    bool m = false;
    if (auto err = QueryMatches(h.second->source, query, &m)) {
      return {400, ErrorBody(400, "parsing_exception", *err)};
    }
    if (m) matched.push_back(h);
  }
  if (auto s = body.find("sort"); s != body.end()) {
    std::vector<std::pair<std::string, bool>> keys;  // field, descending
    auto add = [&](const json& obj) {
      for (const auto& [field, order_def] : obj.items()) {
        // Accepts both {"ts": "desc"} and {"ts": {"order": "desc"}}; an order other than "desc"
        // sorts ascending.
        std::string order =
            order_def.is_string() ? order_def.get<std::string>() : order_def.value("order", "asc");
        keys.emplace_back(field, order == "desc");
      }
    };
    if (s->is_object()) add(*s);
    if (s->is_array()) {
      for (const json& e : *s) {
        if (e.is_object()) add(e);
        if (e.is_string()) keys.emplace_back(e.get<std::string>(), false);
      }
    }
    // The sort is stable, so documents equal in all keys stay grouped by index and in the order
    // they were stored.
    std::stable_sort(matched.begin(), matched.end(), [&](const auto& a, const auto& b) {
      for (const auto& [field, desc] : keys) {
        const json* x = Field(a.second->source, field);
        const json* y = Field(b.second->source, field);
        // Decided before the direction is applied, so documents without the field come last in
        // descending order as well.
        if ((x == nullptr) != (y == nullptr)) return x != nullptr;  // missing values last
        if (x == nullptr) continue;
        int c = CompareValues(*x, *y);
        if (c != 0) return desc ? c > 0 : c < 0;
      }
      return false;
    });
  }
  // Limits only the hits. The total and the aggregations cover every match, so a size of 0 still
  // gives full aggregations.
  const int size = body.value("size", 10);
  json hits = json::array();
  for (size_t i = 0; i < matched.size() && static_cast<int>(i) < size; ++i) {
    hits.push_back({{"_index", matched[i].first},
                    {"_id", matched[i].second->id},
                    {"_source", matched[i].second->source}});
  }
  json out = {
      {"took", 1},
      {"timed_out", false},
      {"hits", {{"total", {{"value", matched.size()}, {"relation", "eq"}}}, {"hits", hits}}}};
  if (auto aggs = body.find("aggs"); aggs != body.end() && aggs->is_object()) {
    std::vector<const json*> agg_docs;
    for (const auto& h : matched) agg_docs.push_back(&h.second->source);
    json results = json::object();
    std::optional<std::string> err;
    for (const auto& [name, def] : aggs->items()) {
      const json* sub = def.contains("aggs") ? &def["aggs"] : nullptr;
      if (def.contains("terms")) {
        results[name] = TermsAggregation(def["terms"], sub, agg_docs, &err);
      } else if (def.contains("composite")) {
        results[name] = CompositeAggregation(def["composite"], sub, agg_docs, &err);
      } else {
        err = "unknown aggregation [" + name + "]";
      }
      // Checked after each aggregation, because the results built alongside an error are
      // incomplete and must not be sent.
      if (err) return {400, ErrorBody(400, "parsing_exception", *err)};
    }
    out["aggregations"] = std::move(results);
  }
  return {200, out.dump()};
}

// Makes a key from the shared counter and stores it under its id. The name must be a text; the
// role descriptors are kept as given for MayWrite to read later.
SearchStub::Answer SearchStub::CreateKey(const RecordedRequest& req) {
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("name") ||
      !body["name"].is_string()) {
    return {400, ErrorBody(400, "parse_exception", "api key request is not well formed")};
  }
  APIKeyRecord k;
  char buf[32];
  std::snprintf(buf, sizeof(buf), "k%019llu", static_cast<unsigned long long>(++next_id_));
  k.id = buf;
  // The product wraps at 64 bits. As the multiplier is odd, different counter values give
  // different texts, and the same sequence of calls gives the same keys on each run.
  std::snprintf(buf, sizeof(buf), "s%021llx",
                static_cast<unsigned long long>(next_id_ * 0x9E3779B97F4A7C15ull));
  k.key = buf;
  k.name = body["name"];
  k.role_descriptors = body.value("role_descriptors", json::object());
  keys_[k.id] = k;
  // "encoded" is the base64 of "id:key", the form Authenticate expects after the ApiKey scheme.
  // The id holds no colon, so its split at the first one recovers both halves.
  return {200, json{{"id", k.id},
                    {"name", k.name},
                    {"api_key", k.key},
                    {"encoded", B64Encode(k.id + ":" + k.key)}}
                   .dump()};
}

// Marks the key so that Authenticate refuses it from then on. Repeating the call succeeds too, but
// lists the id under previously_invalidated_api_keys.
SearchStub::Answer SearchStub::InvalidateKey(const RecordedRequest& req) {
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("id")) {
    return {400, ErrorBody(400, "parse_exception", "invalidate request is not well formed")};
  }
  const std::string id = body["id"].is_string() ? body["id"].get<std::string>() : "";
  auto it = keys_.find(id);
  if (it == keys_.end()) {
    return {404, ErrorBody(404, "resource_not_found_exception", "api key [" + id + "] not found")};
  }
  // Read before the flag is set, since the answer depends on the earlier state.
  const bool before = it->second.invalidated;
  it->second.invalidated = true;
  json out = {{"invalidated_api_keys", before ? json::array() : json::array({id})},
              {"previously_invalidated_api_keys", before ? json::array({id}) : json::array()},
              {"error_count", 0}};
  return {200, out.dump()};
}

}  // namespace mv::search_stub
