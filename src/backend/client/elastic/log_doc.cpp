/*
 * Converts a log document to JSON text for the search store and fills one back from parsed JSON.
 * Writing goes through a small append-only object writer that drops empty strings and zero
 * integers; reading goes through a JSON reader that gathers its outcome in one status. The two key
 * lists mirror each other, so a field added to one side must be added to the other to survive a
 * round trip.
 */
#include "backend/client/elastic/log_doc.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "records/json_reader.h"

namespace mv::elastic {
namespace {

// Appends `"key":` with its leading comma when needed.
class FieldWriter {
 public:
  // Opens the object at once, so each writer needs exactly one Close(). Text already in `out`
  // stays in front, and the pointer is borrowed, so the string must outlive the writer.
  explicit FieldWriter(std::string* out) : out_(out) { out_->push_back('{'); }
  // The key is appended without escaping, so pass only names that are valid inside JSON quotes as
  // they stand.
  void Key(std::string_view key) {
    if (!first_) out_->push_back(',');
    // Cleared only when a key is really written, so skipped fields leave no stray comma: with
    // Timestamp 0 and IP "a" the text is {"ip":"a"}.
    first_ = false;
    out_->push_back('"');
    out_->append(key);
    out_->append("\":");
  }
  void Str(std::string_view key, std::string_view v) {
    if (v.empty()) return;
    Key(key);
    base::AppendJsonString(out_, v);
  }
  // Has no zero check, unlike Int: the caller decides presence from the optional, so a measured 0
  // is kept.
  void Num(std::string_view key, double v) {
    Key(key);
    base::AppendJsonFloat(out_, v);
  }
  void Int(std::string_view key, int64_t v) {
    if (v == 0) return;
    Key(key);
    out_->append(std::to_string(v));
  }
  void Close() { out_->push_back('}'); }

 private:
  std::string* out_;
  bool first_ = true;
};

}  // namespace

void AppendLogJSON(const Log& l, std::string* out) {
  FieldWriter w(out);
  w.Int("timestamp", l.Timestamp);
  w.Str("ip", l.IP);
  w.Str("org_id", l.OrgID);
  w.Str("conf_id", l.ConfID);
  w.Str("tag", l.Tag);
  w.Str("host", l.Host);
  w.Str("src_type", l.SourceType);
  w.Str("src_name", l.SourceName);
  w.Str("type", l.Type);
  w.Str("name", l.Name);
  w.Str("msg", l.Message);
  if (l.Value) w.Num("value", *l.Value);
  if (l.Score) w.Num("score", *l.Score);
  w.Str("mvac_id", l.MvacID);
  w.Str("stat_type", l.StatType);
  w.Str("title", l.Title);
  w.Str("properties", l.Properties);
  w.Str("logical_source", l.LogicalSource);
  w.Str("ecs_cluster", l.ECSCluster);
  w.Str("ecs_container", l.ECSContainerName);
  w.Str("ecs_task_family", l.ECSTaskFamily);
  w.Str("ecs_task_version", l.ECSTaskVersion);
  w.Str("k8s_namespace", l.K8sNamespace);
  w.Str("k8s_controller_kind", l.K8sControllerKind);
  w.Str("k8s_controller_logical_name", l.K8sControllerLogicalName);
  w.Str("k8s_pod_name", l.K8sPodName);
  w.Str("k8s_container_name", l.K8sContainerName);
  w.Str("docker_container_name", l.DockerContainerName);
  w.Close();
}

std::string ToJSON(const Log& log) {
  std::string out;
  AppendLogJSON(log, &out);
  return out;
}

std::string Log::String() const { return ToJSON(*this); }

// A null document succeeds and leaves `out` as it was passed in, so a reused Log keeps its old
// fields in that case.
base::Status LogFromJSON(const nlohmann::json& obj, Log& out) {
  if (obj.is_null()) return base::Ok();
  if (!obj.is_object()) {
    return base::Fail("json: cannot unmarshal " + std::string(obj.type_name()) + " into log");
  }
  records::JsonReader r(obj);
  r.Int("timestamp", out.Timestamp)
      .Str("ip", out.IP)
      .Str("org_id", out.OrgID)
      .Str("conf_id", out.ConfID)
      .Str("tag", out.Tag)
      .Str("host", out.Host)
      .Str("src_type", out.SourceType)
      .Str("src_name", out.SourceName)
      .Str("type", out.Type)
      .Str("name", out.Name)
      .Str("msg", out.Message)
      .Str("mvac_id", out.MvacID)
      .Str("stat_type", out.StatType)
      .Str("title", out.Title)
      .Str("properties", out.Properties)
      .Str("logical_source", out.LogicalSource)
      .Str("ecs_cluster", out.ECSCluster)
      .Str("ecs_container", out.ECSContainerName)
      .Str("ecs_task_family", out.ECSTaskFamily)
      .Str("ecs_task_version", out.ECSTaskVersion)
      .Str("k8s_namespace", out.K8sNamespace)
      .Str("k8s_controller_kind", out.K8sControllerKind)
      .Str("k8s_controller_logical_name", out.K8sControllerLogicalName)
      .Str("k8s_pod_name", out.K8sPodName)
      .Str("k8s_container_name", out.K8sContainerName)
      .Str("docker_container_name", out.DockerContainerName);
  // These two fields are optionals while the reader fills a plain double, so each goes through a
  // temporary. A missing or null key skips the assignment, which keeps "no value" distinct from 0.
  for (auto [key, field] : {std::pair{"value", &out.Value}, std::pair{"score", &out.Score}}) {
    const nlohmann::json* v_json = r.Find(key);
    if (v_json == nullptr || v_json->is_null()) continue;
    double v = 0;
    r.Float(key, v);
    *field = v;
  }
  // Nothing is checked between the reads, which write straight into `out`; on failure the caller
  // may hold a partly filled document.
  return r.status();
}

}  // namespace mv::elastic
