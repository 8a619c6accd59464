/*
 * Turns parsed search answers into records by walking down the JSON with Member, which gives null
 * for an absent step, so a partial answer yields defaults or an empty result instead of an
 * exception. Hits feeds the log and health decoders; CompositeBuckets, DecodeKey and ItemName feed
 * the two pattern decoders, which read the after key last. An error comes back only when a log or
 * health source fails to convert. Nothing is kept between calls.
 */
#include "backend/client/elastic/answer.h"

namespace mv::elastic {
namespace {

// Null stands for three cases: obj is not an object, the key is absent, or its value is JSON null.
// Callers can so chain lookups with one test per step. The pointer aims into obj and is valid only
// while that document lives unchanged.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

double NumberOr0(const nlohmann::json* v) {
  return v != nullptr && v->is_number() ? v->get<double>() : 0;
}

// {"value": n} under `key`, when present.
std::optional<double> ValueOf(const nlohmann::json& bucket, std::string_view key) {
  const nlohmann::json* agg = Member(bucket, key);
  if (agg == nullptr) return std::nullopt;
  const nlohmann::json* v = Member(*agg, "value");
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

const nlohmann::json* Hits(const nlohmann::json& answer) {
  const nlohmann::json* hits = Member(answer, "hits");
  if (hits == nullptr) return nullptr;
  const nlohmann::json* list = Member(*hits, "hits");
  return list != nullptr && list->is_array() ? list : nullptr;
}

// An empty bucket list gives null just like a missing one, so the pattern decoders return before
// they look for an after key and paging ends there.
const nlohmann::json* CompositeBuckets(const nlohmann::json& answer) {
  const nlohmann::json* aggs = Member(answer, "aggregations");
  if (aggs == nullptr) return nullptr;
  const nlohmann::json* c = Member(*aggs, "composite_result");
  if (c == nullptr) return nullptr;
  const nlohmann::json* b = Member(*c, "buckets");
  return b != nullptr && b->is_array() && !b->empty() ? b : nullptr;
}

// Call this only after CompositeBuckets returned non-null for the same answer: that proves
// "aggregations" is present, and the lookup is dereferenced here without a test.
std::optional<Key> AfterKey(const nlohmann::json& answer) {
  const nlohmann::json* c = Member(*Member(answer, "aggregations"), "composite_result");
  const nlohmann::json* k = c != nullptr ? Member(*c, "after_key") : nullptr;
  if (k == nullptr || !k->is_object()) return std::nullopt;
  return DecodeKey(*k);
}

}  // namespace

Key DecodeKey(const nlohmann::json& obj) {
  Key k;
  if (!obj.is_object()) return k;
  for (size_t i = 0; i < kKeyFields.size(); ++i) {
    const nlohmann::json* v = Member(obj, kKeyFields[i]);
    if (v != nullptr && v->is_string()) k.texts[i] = v->get<std::string>();
  }
  k.score = NumberOr0(Member(obj, "score"));
  if (const nlohmann::json* d = Member(obj, "date"); d != nullptr && d->is_number()) {
    // Integers are read directly because a double holds them exactly only up to 2^53. A fractional
    // date is cut toward zero, so 1700.9 becomes 1700.
    k.date = d->is_number_integer() ? d->get<int64_t>() : static_cast<int64_t>(d->get<double>());
  }
  return k;
}

std::string ItemName(const Key& key) {
  if (const auto* name = key.Find("name"); name != nullptr && *name) return **name;
  std::string out;
  bool first = true;
  // The parts follow the order of kKeyFields, not that of the JSON, so equal keys give equal
  // names.
  for (size_t i = 0; i < kKeyFields.size(); ++i) {
    if (kKeyFields[i] == "name" || !key.texts[i]) continue;
    if (!first) out += ',';
    first = false;
    out += *key.texts[i];
  }
  return out;
}

base::Result<std::vector<Log>> DecodeLogs(const nlohmann::json& answer) {
  std::vector<Log> out;
  const nlohmann::json* hits = Hits(answer);
  if (hits == nullptr) return out;
  for (const nlohmann::json& hit : *hits) {
    Log l;
    // A hit without "_source" still adds a default Log, which keeps one record per hit. One source
    // that fails to convert fails the whole call, and the logs read before it are discarded.
    if (const nlohmann::json* src = Member(hit, "_source")) {
      if (auto st = LogFromJSON(*src, l); !st) return base::Fail(st.error());
    }
    out.push_back(std::move(l));
  }
  return out;
}

base::Result<std::vector<records::HealthEntry>> DecodeHealth(const nlohmann::json& answer) {
  std::vector<records::HealthEntry> out;
  const nlohmann::json* hits = Hits(answer);
  if (hits == nullptr) return out;
  for (const nlohmann::json& hit : *hits) {
    records::HealthEntry e;
    if (const nlohmann::json* src = Member(hit, "_source")) {
      // This conversion takes text, so the parsed source is serialised again first.
      if (auto st = records::FromJSON(src->dump(), e); !st) return base::Fail(st.error());
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<KeyValue> DecodeKeyValues(const nlohmann::json& answer) {
  std::vector<KeyValue> out;
  const nlohmann::json* aggs = Member(answer, "aggregations");
  const nlohmann::json* result = aggs != nullptr ? Member(*aggs, "result") : nullptr;
  const nlohmann::json* buckets = result != nullptr ? Member(*result, "buckets") : nullptr;
  if (buckets == nullptr || !buckets->is_array()) return out;
  for (const nlohmann::json& b : *buckets) {
    KeyValue kv;
    if (const nlohmann::json* k = Member(b, "key")) {
      // A key that is not a string is kept as its JSON text, so the number 42 becomes "42".
      kv.Key = k->is_string() ? k->get<std::string>() : k->dump();
    }
    // Presence decides, not size: a "max_value" of 0 is taken as it is, while a null one falls
    // through to "sum_value".
    if (auto m = ValueOf(b, "max_value")) {
      kv.Value = *m;
    } else if (auto s = ValueOf(b, "sum_value")) {
      kv.Value = *s;
    }
    out.push_back(std::move(kv));
  }
  return out;
}

Page<core::PatternHistory> DecodePatternHistory(const nlohmann::json& answer) {
  Page<core::PatternHistory> page;
  const nlohmann::json* buckets = CompositeBuckets(answer);
  if (buckets == nullptr) return page;
  for (const nlohmann::json& b : *buckets) {
    // A bucket without "key" is decoded from a null value, which gives a default Key.
    const Key key = DecodeKey(Member(b, "key") ? *Member(b, "key") : nlohmann::json());
    core::PatternHistory h;
    h.Item = ItemName(key);
    // Each bucket becomes a history with a single point. Two buckets of one item on different
    // dates stay two records; nothing is merged here.
    h.Data.push_back(core::Data{key.date, ValueOf(b, "sum_value").value_or(0)});
    h.Sentiment = key.score;
    page.items.push_back(std::move(h));
  }
  page.after = AfterKey(answer);
  return page;
}

Page<core::PatternSum> DecodePatternSum(const nlohmann::json& answer) {
  Page<core::PatternSum> page;
  const nlohmann::json* buckets = CompositeBuckets(answer);
  if (buckets == nullptr) return page;
  for (const nlohmann::json& b : *buckets) {
    const Key key = DecodeKey(Member(b, "key") ? *Member(b, "key") : nlohmann::json());
    page.items.push_back(
        core::PatternSum{ItemName(key), ValueOf(b, "sum_value").value_or(0), key.score});
  }
  page.after = AfterKey(answer);
  return page;
}

}  // namespace mv::elastic
