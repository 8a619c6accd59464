// JSON forms of the plain records.
#include <utility>

#include "records/json_reader.h"
#include "records/records.h"
#include "records/text_forms.h"

namespace mv::records {
namespace {

using nlohmann::json;

// The single list of Conf's keys and members, used for both writing and reading. A new text field
// needs one row here to take part in both directions.
constexpr StringField<Conf> kConfFields[] = {
    {"id", &Conf::ID},
    {"orgID", &Conf::OrgID},
    {"tag", &Conf::Tag},
    {"content", &Conf::Content},
    {"description", &Conf::Description},
    {"creator", &Conf::Creator},
    {"created", &Conf::Created},
    {"updater", &Conf::Updater},
    {"updated", &Conf::Updated},
    {"retrieved", &Conf::Retrieved},
};

// Adds the tags to a writer the caller owns and does not finish it, so the same code serves a
// standalone tags object and the flat tag keys inside an alert. Empty tags leave no key.
void WriteTags(JsonObjectWriter& w, const CustomSourceTags& t) {
  w.StringOmitEmpty("ecs_cluster", t.ECSCluster)
      .StringOmitEmpty("ecs_container", t.ECSContainerName)
      .StringOmitEmpty("ecs_task_family", t.ECSTaskFamily)
      .StringOmitEmpty("ecs_task_version", t.ECSTaskVersion)
      .StringOmitEmpty("k8s_namespace", t.K8sNamespace)
      .StringOmitEmpty("k8s_controller_kind", t.K8sControllerKind)
      .StringOmitEmpty("k8s_controller_logical_name", t.K8sControllerLogicalName)
      .StringOmitEmpty("k8s_pod_name", t.K8sPodName)
      .StringOmitEmpty("k8s_container_name", t.K8sContainerName)
      .StringOmitEmpty("docker_container_name", t.DockerContainerName);
}

// Counterpart of WriteTags; the keys must match it one for one. Some differ from the member names,
// such as "ecs_container" for ECSContainerName.
void ReadTags(JsonReader& r, CustomSourceTags& t) {
  r.Str("ecs_cluster", t.ECSCluster)
      .Str("ecs_container", t.ECSContainerName)
      .Str("ecs_task_family", t.ECSTaskFamily)
      .Str("ecs_task_version", t.ECSTaskVersion)
      .Str("k8s_namespace", t.K8sNamespace)
      .Str("k8s_controller_kind", t.K8sControllerKind)
      .Str("k8s_controller_logical_name", t.K8sControllerLogicalName)
      .Str("k8s_pod_name", t.K8sPodName)
      .Str("k8s_container_name", t.K8sContainerName)
      .Str("docker_container_name", t.DockerContainerName);
}

// The alert's own fields are written even when empty, unlike the source tags that follow them.
void WriteAlert(JsonObjectWriter& w, const AlertRecord& a) {
  w.String("MVAC", a.MVAC)
      .String("MetricName", a.MetricName)
      .String("StatType", a.StatType)
      .String("SourceType", a.SourceType)
      .String("SourceName", a.SourceName)
      .String("Title", a.Title)
      .Int("Timestamp", a.Timestamp)
      .String("ConfigID", a.ConfigID)
      .String("Host", a.Host)
      .String("OrgID", a.OrgID)
      .String("Tag", a.Tag);
  // An alert is itself a CustomSourceTags, so its tags land beside its own keys and not in a
  // nested object. A new alert key must therefore not repeat a tag key.
  WriteTags(w, a);
}

// Reads one alert from an open reader. Both the single form and the list form go through here, so
// a key added here is understood by both.
void ReadAlert(JsonReader& r, AlertRecord& a) {
  r.Str("MVAC", a.MVAC)
      .Str("MetricName", a.MetricName)
      .Str("StatType", a.StatType)
      .Str("SourceType", a.SourceType)
      .Str("SourceName", a.SourceName)
      .Str("Title", a.Title)
      .Int("Timestamp", a.Timestamp)
      .Str("ConfigID", a.ConfigID)
      .Str("Host", a.Host)
      .Str("OrgID", a.OrgID)
      .Str("Tag", a.Tag);
  ReadTags(r, a);
}

}  // namespace

// Both toggles are written even when false, so the text states an off toggle outright.
std::string ToJSON(const DataSetToggles& v) {
  return JsonObjectWriter().Bool("ingest", v.Ingest).Bool("frontend", v.FrontEnd).Finish();
}
base::Status FromJSON(std::string_view text, DataSetToggles& out) {
  return DecodeObject(
      text, [&](JsonReader& r) { r.Bool("ingest", out.Ingest).Bool("frontend", out.FrontEnd); });
}

// Each dataset becomes a key of the inner "toggles" object, whose value is the finished text of
// its own toggles. With no datasets the inner object is still written, only empty.
std::string ToJSON(const DataPreferences& v) {
  JsonObjectWriter toggles;
  for (const auto& [k, t] : v.Toggles) toggles.Raw(k, ToJSON(t));
  return JsonObjectWriter().Raw("toggles", std::move(toggles).Finish()).Finish();
}
base::Status FromJSON(std::string_view text, DataPreferences& out) {
  return DecodeObject(text, [&](JsonReader& r) {
    const json* t = r.Find("toggles");
    // A missing or null "toggles" is not an error and leaves the caller's map as it was.
    if (t == nullptr || t->is_null()) return;
    if (!t->is_object())
      return r.Fail("json: cannot unmarshal " + std::string(t->type_name()) +
                    " into field toggles");
    // Entries are gathered in a local map, so a bad entry halfway through leaves the caller's
    // toggles untouched.
    std::map<DataSetType, DataSetToggles> toggles;
    for (auto it = t->begin(); it != t->end(); ++it) {
      // A null entry still lists its dataset, with default toggles.
      if (it->is_null()) {
        toggles[it.key()] = {};
        continue;
      }
      if (!it->is_object()) {
        return r.Fail("json: cannot unmarshal " + std::string(it->type_name()) +
                      " into toggles of " + it.key());
      }
      // Each entry gets a reader of its own, which collects its own errors.
      JsonReader tr(*it);
      DataSetToggles dt;
      tr.Bool("ingest", dt.Ingest).Bool("frontend", dt.FrontEnd);
      // The inner error has to be handed to the outer reader, whose status decides the result;
      // otherwise a toggle of the wrong type would go unnoticed.
      if (!tr.status()) return r.Fail(tr.status().error().message());
      toggles[it.key()] = dt;
    }
    // Replaces the whole map and does not merge: datasets held before but not named in the text
    // are gone.
    out.Toggles = std::move(toggles);
  });
}

std::string ToJSON(const Conf& v) { return StringFieldsJSON(v, kConfFields); }
base::Status FromJSON(std::string_view text, Conf& out) {
  return StringFieldsFromJSON(text, out, kConfFields);
}

// Tags that are all empty give an object without keys.
std::string ToJSON(const CustomSourceTags& v) {
  JsonObjectWriter w;
  WriteTags(w, v);
  return std::move(w).Finish();
}
base::Status FromJSON(std::string_view text, CustomSourceTags& out) {
  return DecodeObject(text, [&](JsonReader& r) { ReadTags(r, out); });
}

// The writer is finished here and not in WriteAlert, after both the alert's fields and its tags
// are in.
std::string ToJSON(const AlertRecord& v) {
  JsonObjectWriter w;
  WriteAlert(w, v);
  return std::move(w).Finish();
}
base::Status FromJSON(std::string_view text, AlertRecord& out) {
  return DecodeObject(text, [&](JsonReader& r) { ReadAlert(r, out); });
}

// Each element is written by the single-alert form, so a list holds exactly the texts that form
// gives.
std::string ToJSON(const std::vector<AlertRecord>& value) {
  return JsonList(value, [](const AlertRecord& a) { return ToJSON(a); });
}
base::Status FromJSON(std::string_view text, std::vector<AlertRecord>& out) {
  // The field reader itself is passed along and applied to each element, which keeps list and
  // single decoding in step.
  return DecodeObjectList(text, "alert", out, ReadAlert);
}

// Empty, false and zero values are left out, so a reader cannot tell a missing "running" from
// false or a missing count from 0. The counts are written as floating-point numbers, the timestamp
// as an integer.
std::string ToJSON(const HealthEntry& v) {
  return JsonObjectWriter()
      .StringOmitEmpty("ip", v.IP)
      .StringOmitEmpty("org_id", v.OrgID)
      .StringOmitEmpty("conf_id", v.ConfID)
      .StringOmitEmpty("tag", v.Tag)
      .StringOmitEmpty("host", v.Host)
      .StringOmitEmpty("type", v.Type)
      .StringOmitEmpty("name", v.Name)
      .StringOmitEmpty("component", v.Component)
      .StringOmitEmpty("status", v.Status)
      .BoolOmitFalse("running", v.Running)
      .FloatOmitZero("error_count", v.ErrorCount)
      .FloatOmitZero("error_count_ten_minutes", v.ErrorCountTenMinutes)
      .FloatOmitZero("success_count", v.SuccessCount)
      .FloatOmitZero("success_count_ten_minutes", v.SuccessCountTenMinutes)
      .StringOmitEmpty("properties", v.Properties)
      .IntOmitZero("timestamp", v.Timestamp)
      .Finish();
}
// The keys and number kinds must match the writer above. Fields are read straight into the
// caller's entry, so an error on a later field can leave earlier ones already changed.
base::Status FromJSON(std::string_view text, HealthEntry& out) {
  return DecodeObject(text, [&](JsonReader& r) {
    r.Str("ip", out.IP)
        .Str("org_id", out.OrgID)
        .Str("conf_id", out.ConfID)
        .Str("tag", out.Tag)
        .Str("host", out.Host)
        .Str("type", out.Type)
        .Str("name", out.Name)
        .Str("component", out.Component)
        .Str("status", out.Status)
        .Bool("running", out.Running)
        .Float("error_count", out.ErrorCount)
        .Float("error_count_ten_minutes", out.ErrorCountTenMinutes)
        .Float("success_count", out.SuccessCount)
        .Float("success_count_ten_minutes", out.SuccessCountTenMinutes)
        .Str("properties", out.Properties)
        .Int("timestamp", out.Timestamp);
  });
}

}  // namespace mv::records
