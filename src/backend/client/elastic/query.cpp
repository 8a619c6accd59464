/*
 * Builds the bodies of search requests and renders them as JSON. A log or health query becomes a
 * list of filters; for log queries, options then run over the finished request and may turn it
 * into an aggregation. Rendering walks the request and emits only the parts that are set, and the
 * compact, indented and printable forms all start from that same text. Group-by names pass through
 * a constant table that maps them to store fields.
 */
#include "backend/client/elastic/query.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/sprintf.h"

namespace mv::elastic {
namespace {

// Writes the "aggs" object even when neither metric is set, so callers test Empty() first. With
// sum_field "value" it gives "aggs":{"sum_value":{"sum":{"field":"value"}}}.
void WriteSubAggs(base::JsonWriter& w, const SubAggs& a) {
  w.Key("aggs").BeginObject();
  if (a.sum_field) {
    w.Key("sum_value").BeginObject().Key("sum").BeginObject().Key("field").String(*a.sum_field);
    w.EndObject().EndObject();
  }
  if (a.max_field) {
    w.Key("max_value").BeginObject().Key("max").BeginObject().Key("field").String(*a.max_field);
    w.EndObject().EndObject();
  }
  w.EndObject();
}

bool Empty(const SubAggs& a) { return !a.sum_field && !a.max_field; }

// Shared by KeyJSON and the "after" part of a request. A text that is present but empty is still
// written; only absent ones are skipped. For tag "a" and date 5 the result is
// {"tag":"a","date":5}.
void WriteKey(base::JsonWriter& w, const Key& k) {
  w.BeginObject();
  for (size_t i = 0; i < kKeyFields.size(); ++i) {
    if (k.texts[i]) w.Key(kKeyFields[i]).String(*k.texts[i]);
  }
  if (k.score != 0) w.Key("score").Float(k.score);
  w.Key("date").Int(k.date);
  w.EndObject();
}

// Only the first member set is written, in the order term, timestamp, score, so a filter should
// carry just one. Conditions that must hold together go in as separate filters.
void WriteFilter(base::JsonWriter& w, const Filter& f) {
  w.BeginObject();
  if (f.term) {
    w.Key("term").BeginObject().Key(f.term->first).String(f.term->second).EndObject();
  } else if (f.timestamp) {
    w.Key("range").BeginObject().Key("timestamp").BeginObject();
    // A zero bound means open on that side: gte 1000 with lt 0 writes only "gte" and the format.
    if (f.timestamp->gte != 0) w.Key("gte").Int(f.timestamp->gte);
    if (f.timestamp->lt != 0) w.Key("lt").Int(f.timestamp->lt);
    w.Key("format").String(f.timestamp->format);
    w.EndObject().EndObject();
  } else if (f.score) {
    w.Key("range").BeginObject().Key("score").BeginObject();
    const FloatRange& r = *f.score;
    // The pairs hold pointers to the optionals, so *v tests presence and **v is the number; a
    // bound of 0 is therefore written.
    for (auto [name, v] : {std::pair{"lt", &r.lt}, std::pair{"lte", &r.lte}, std::pair{"gt", &r.gt},
                           std::pair{"gte", &r.gte}}) {
      if (*v) w.Key(name).Float(**v);
    }
    w.EndObject().EndObject();
  }
  w.EndObject();
}

// The group-by names callers may ask for and the terms sources they stand for.
const std::map<std::string, CompositeSource, std::less<>>& CompositeSources() {
  // Built once on first use and never freed or changed, so pointers into it stay valid for the
  // life of the process.
  static const auto* table = [] {
    auto* m = new std::map<std::string, CompositeSource, std::less<>>();
    for (std::string_view f : kKeyFields) {
      (*m)[std::string(f)] = CompositeSource{std::string(f), std::string(f), false, ""};
    }
    // These two fields can be grouped by only as "source_type" and "source". The sources added for
    // them below still carry the store's field names, so bucket keys match `kKeyFields`.
    m->erase("src_type");
    m->erase("src_name");
    (*m)["source_type"] = CompositeSource{"src_type", "src_type", false, ""};
    (*m)["source"] = CompositeSource{"src_name", "src_name", false, ""};
    (*m)["score"] = CompositeSource{"score", "score", false, ""};
    return m;
  }();
  return *table;
}

// An empty value means the query doesn't restrict this field, so no filter is added; it does not
// search for documents with an empty field.
void AddTerm(std::vector<Filter>& out, std::string_view key, const std::string& value) {
  if (value.empty()) return;
  Filter f;
  f.term.emplace(std::string(key), value);
  out.push_back(std::move(f));
}

void AddRange(std::vector<Filter>& out, int64_t from_ns, int64_t to_ns) {
  if (from_ns == 0 && to_ns == 0) return;
  Filter f;
  // Query times are nanoseconds and the store's are milliseconds; the division drops the
  // remainder, so 1,500,000 becomes 1.
  f.timestamp = TimestampRange{from_ns / 1'000'000, to_ns / 1'000'000, "epoch_millis"};
  out.push_back(std::move(f));
}

// Size 0 asks for buckets without hits, which leaves the sort nothing to order. Both replace what
// NewSearchRequest set, so this has to run after it, as options do.
void ToAggregation(SearchRequest& r) {
  r.Size = 0;
  r.Sort.clear();
}

// Keeps the caller's order, which becomes the order of the composite sources. Names the table
// lacks are dropped without an error.
std::vector<CompositeSource> SourcesFor(const std::vector<std::string>& group_bys) {
  std::vector<CompositeSource> out;
  for (const std::string& g : group_bys) {
    if (const CompositeSource* s = CompositeSourceFor(g)) out.push_back(*s);
  }
  return out;
}

}  // namespace

// Null means the name is not a key field, while a pointer to an empty optional means this key has
// no such text. The pointer refers into this Key and lives no longer than it does.
const std::optional<std::string>* Key::Find(std::string_view field) const {
  for (size_t i = 0; i < kKeyFields.size(); ++i) {
    if (kKeyFields[i] == field) return &texts[i];
  }
  return nullptr;
}

std::optional<std::string>* Key::Find(std::string_view field) {
  // as_const selects the const overload; without it the call would recurse into itself. Casting
  // const away is sound because this object is not const here.
  return const_cast<std::optional<std::string>*>(std::as_const(*this).Find(field));
}

std::string KeyJSON(const Key& key) {
  base::JsonWriter w;
  WriteKey(w, key);
  return w.Take();
}

const CompositeSource* CompositeSourceFor(std::string_view group_by) {
  const auto& table = CompositeSources();
  auto it = table.find(group_by);
  return it == table.end() ? nullptr : &it->second;
}

// The "bool" object is written even without filters; an empty one matches every document.
std::string SearchRequest::JSON() const {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("size").Int(Size);
  w.Key("query").BeginObject().Key("bool").BeginObject();
  if (!Filters.empty()) {
    w.Key("filter").BeginArray();
    for (const Filter& f : Filters) WriteFilter(w, f);
    w.EndArray();
  }
  w.EndObject().EndObject();
  // Both aggregations share one "aggs" object, so it is opened once if either is set, and a
  // request may carry both.
  if (Result || CompositeResult) {
    w.Key("aggs").BeginObject();
    if (Result) {
      w.Key("result").BeginObject();
      w.Key("terms").BeginObject().Key("field").String(Result->field);
      if (Result->size != 0) w.Key("size").Int(Result->size);
      w.EndObject();
      if (!Empty(Result->aggs)) WriteSubAggs(w, Result->aggs);
      w.EndObject();
    }
    if (CompositeResult) {
      const CompositeAgg& c = *CompositeResult;
      w.Key("composite_result").BeginObject();
      w.Key("composite").BeginObject();
      // Absent on the first page; later pages pass the key from which the store should continue.
      if (c.after) {
        w.Key("after");
        WriteKey(w, *c.after);
      }
      w.Key("size").Int(c.size);
      if (!c.sources.empty()) {
        w.Key("sources").BeginArray();
        for (const CompositeSource& s : c.sources) {
          // Each source is its own one-key object inside an array, because their order matters and
          // a plain JSON object would not guarantee it.
          w.BeginObject().Key(s.name).BeginObject();
          if (s.date_histogram) {
            w.Key("date_histogram").BeginObject().Key("field").String(s.field);
            w.Key("fixed_interval").String(s.fixed_interval).EndObject();
          } else {
            w.Key("terms").BeginObject().Key("field").String(s.field).EndObject();
          }
          w.EndObject().EndObject();
        }
        w.EndArray();
      }
      w.EndObject();
      if (!Empty(c.aggs)) WriteSubAggs(w, c.aggs);
      w.EndObject();
    }
    w.EndObject();
  }
  if (!Sort.empty()) {
    // Sorts a copy, since this method is const and the request must keep its own order. Field
    // names alone decide the sequence, so the order of insertion gives no priority.
    auto sorted = Sort;
    std::sort(sorted.begin(), sorted.end());
    w.Key("sort").BeginObject();
    for (const auto& [field, order] : sorted) {
      w.Key(field).BeginObject().Key("order").String(order).EndObject();
    }
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

base::Result<std::string> SearchRequest::Reader() const { return JSON(); }

base::Result<std::string> SearchRequest::PrettyReader() const {
  // Parsing with exceptions off yields a discarded value on bad text, which is turned into an
  // error below. The ordered type keeps keys as JSON() wrote them, where the default one would
  // sort them.
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(JSON(), nullptr, false);
  if (j.is_discarded()) return base::Fail("failed to marshal search request: invalid JSON");
  return j.dump(1, '\t', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string SearchRequest::String() const {
  auto r = Reader();
  if (!r) return base::Sprintf("<failed converting SearchRequest to Reader: %v>", r.error());
  return *r;
}

// Starts as a plain hit search, newest first, with all filters combined as required conditions.
// Options come last so that they can override the size and sort set here.
SearchRequest NewSearchRequest(const core::LogQuery& q, const std::vector<SearchOption>& opts) {
  SearchRequest r;
  r.Size = q.Size;
  r.Sort.emplace_back("timestamp", "desc");
  AddTerm(r.Filters, "org_id", q.OrgID);
  AddRange(r.Filters, q.From, q.To);
  if (q.Score) {
    Filter f;
    f.score = FloatRange{};
    // The score acts as an exclusive upper bound: 0.5 matches documents scored below 0.5, not
    // those at 0.5 or without a score.
    f.score->lt = *q.Score;
    r.Filters.push_back(std::move(f));
  }
  const std::pair<std::string_view, const std::string*> terms[] = {
      {"name", &q.Name},
      {"tag", &q.Tag},
      {"host", &q.Host},
      {"conf_id", &q.ConfID},
      {"src_name", &q.SourceName},
      {"src_type", &q.SourceType},
      {"stat_type", &q.StatType},
      {"type", &q.Type},
      {"mvac_id", &q.MVAC},
      {"ecs_cluster", &q.ECSCluster},
      {"ecs_container", &q.ECSContainerName},
      {"ecs_task_family", &q.ECSTaskFamily},
      {"k8s_namespace", &q.K8sNamespace},
      {"k8s_controller_kind", &q.K8sControllerKind},
      {"k8s_controller_logical_name", &q.K8sControllerLogicalName},
      {"k8s_container_name", &q.K8sContainerName},
      {"docker_container_name", &q.DockerContainerName},
  };
  for (const auto& [key, value] : terms) AddTerm(r.Filters, key, *value);
  // Options run in the order given, so of two that fill the same aggregation the later one wins.
  for (const SearchOption& o : opts) o(r);
  return r;
}

// Takes no options and sets no sort, so hits come back in the store's default order.
SearchRequest NewHealthSearchRequest(const core::HealthQuery& q) {
  SearchRequest r;
  r.Size = q.Size;
  AddTerm(r.Filters, "org_id", q.OrgID);
  AddRange(r.Filters, q.From, q.To);
  AddTerm(r.Filters, "tag", q.Tag);
  AddTerm(r.Filters, "host", q.Host);
  AddTerm(r.Filters, "conf_id", q.ConfigID);
  AddTerm(r.Filters, "component", q.Component);
  return r;
}

SearchOption WithTermAgg(std::string field, int size) {
  // The closure owns its strings and copies them on each run, so one option can be applied to
  // several requests.
  return [field = std::move(field), size](SearchRequest& r) {
    ToAggregation(r);
    r.Result = TermsAgg{field, size, {}};
  };
}

// Like WithTermAgg, but each bucket also reports the largest `max_field` among its documents under
// "max_value".
SearchOption WithMaxAgg(std::string field, std::string max_field, int size) {
  return [field = std::move(field), max_field = std::move(max_field), size](SearchRequest& r) {
    ToAggregation(r);
    TermsAgg t{field, size, {}};
    t.aggs.max_field = max_field;
    r.Result = std::move(t);
  };
}

SearchOption WithPatternsHistory(std::vector<std::string> group_bys, std::string window,
                                 std::optional<Key> after) {
  return [group_bys = std::move(group_bys), window = std::move(window),
          after = std::move(after)](SearchRequest& r) {
    ToAggregation(r);
    CompositeAgg c;
    c.after = after;
    c.size = kCompositePageSize;
    // The date source comes first, so buckets are paged window by window and, within a window, by
    // the group-by fields.
    c.sources.push_back(CompositeSource{"date", "timestamp", true, window});
    // SourcesFor returns fresh copies, so moving out of them leaves the shared table untouched.
    for (CompositeSource& s : SourcesFor(group_bys)) c.sources.push_back(std::move(s));
    c.aggs.sum_field = "value";
    r.CompositeResult = std::move(c);
  };
}

// The totals counterpart of WithPatternsHistory: with no date source, each combination of group-by
// values gives one bucket with the sum of "value" over the whole queried range.
SearchOption WithPatternsSum(std::vector<std::string> group_bys, std::optional<Key> after) {
  return [group_bys = std::move(group_bys), after = std::move(after)](SearchRequest& r) {
    ToAggregation(r);
    CompositeAgg c;
    c.after = after;
    c.size = kCompositePageSize;
    c.sources = SourcesFor(group_bys);
    c.aggs.sum_field = "value";
    r.CompositeResult = std::move(c);
  };
}

}  // namespace mv::elastic
