// JSON forms of the backend records.
#include "backend/core/json_reader.h"
#include "backend/core/records.h"
#include "backend/core/text_forms.h"

namespace mv::core {
namespace {

using nlohmann::json;

// Decodes `text` as one object and hands it to `fill`.
template <typename Fill>
base::Status Decode(std::string_view text, Fill fill) {
  auto obj = ParseJsonObject(text);
  if (!obj) return base::Fail(obj.error());
  JsonReader r(*obj);
  fill(r);
  return r.status();
}

std::string StrMapJSON(const std::map<std::string, std::string>& m) {
  JsonObjectWriter w;
  for (const auto& [k, v] : m) w.String(k, v);
  return std::move(w).Finish();
}

std::string WordSetJSON(const std::set<std::string>& words) {
  JsonObjectWriter w;
  for (const auto& word : words) w.Bool(word, true);
  return std::move(w).Finish();
}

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
  WriteTags(w, a);
}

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

std::string DataJSON(const Data& d) {
  return JsonObjectWriter().Int("timestamp", d.Timestamp).Float("count", d.Count).Finish();
}

}  // namespace

std::string ToJSON(const DataSetToggles& v) {
  return JsonObjectWriter().Bool("ingest", v.Ingest).Bool("frontend", v.FrontEnd).Finish();
}
base::Status FromJSON(std::string_view text, DataSetToggles& out) {
  return Decode(
      text, [&](JsonReader& r) { r.Bool("ingest", out.Ingest).Bool("frontend", out.FrontEnd); });
}

std::string ToJSON(const DataPreferences& v) {
  JsonObjectWriter toggles;
  for (const auto& [k, t] : v.Toggles) toggles.Raw(k, ToJSON(t));
  return JsonObjectWriter().Raw("toggles", std::move(toggles).Finish()).Finish();
}
base::Status FromJSON(std::string_view text, DataPreferences& out) {
  return Decode(text, [&](JsonReader& r) {
    const json* t = r.Find("toggles");
    if (t == nullptr || t->is_null()) return;
    if (!t->is_object())
      return r.Fail("json: cannot unmarshal " + std::string(t->type_name()) +
                    " into field toggles");
    std::map<DataSetType, DataSetToggles> toggles;
    for (auto it = t->begin(); it != t->end(); ++it) {
      if (it->is_null()) {
        toggles[it.key()] = {};
        continue;
      }
      if (!it->is_object()) {
        return r.Fail("json: cannot unmarshal " + std::string(it->type_name()) +
                      " into toggles of " + it.key());
      }
      JsonReader tr(*it);
      DataSetToggles dt;
      tr.Bool("ingest", dt.Ingest).Bool("frontend", dt.FrontEnd);
      if (!tr.status()) return r.Fail(tr.status().error().message());
      toggles[it.key()] = dt;
    }
    out.Toggles = std::move(toggles);
  });
}

std::string ToJSON(const OrgSetting& v) {
  return JsonObjectWriter()
      .String("orgID", v.OrgID)
      .String("type", v.Type)
      .String("payload", v.Payload)
      .String("updated", v.Updated)
      .Finish();
}
base::Status FromJSON(std::string_view text, OrgSetting& out) {
  return Decode(text, [&](JsonReader& r) {
    r.Str("orgID", out.OrgID)
        .Str("type", out.Type)
        .Str("payload", out.Payload)
        .Str("updated", out.Updated);
  });
}

std::string ToJSON(const Conf& v) {
  return JsonObjectWriter()
      .String("id", v.ID)
      .String("orgID", v.OrgID)
      .String("tag", v.Tag)
      .String("content", v.Content)
      .String("description", v.Description)
      .String("creator", v.Creator)
      .String("created", v.Created)
      .String("updater", v.Updater)
      .String("updated", v.Updated)
      .String("retrieved", v.Retrieved)
      .Finish();
}
base::Status FromJSON(std::string_view text, Conf& out) {
  return Decode(text, [&](JsonReader& r) {
    r.Str("id", out.ID)
        .Str("orgID", out.OrgID)
        .Str("tag", out.Tag)
        .Str("content", out.Content)
        .Str("description", out.Description)
        .Str("creator", out.Creator)
        .Str("created", out.Created)
        .Str("updater", out.Updater)
        .Str("updated", out.Updated)
        .Str("retrieved", out.Retrieved);
  });
}

std::string ToJSON(const OrgResource& v) {
  return JsonObjectWriter()
      .String("orgID", v.OrgID)
      .String("cloud", v.Cloud)
      .String("region", v.Region)
      .String("type", v.Type)
      .String("payload", v.Payload)
      .String("state", v.State)
      .String("created", v.Created)
      .String("updated", v.Updated)
      .Finish();
}
base::Status FromJSON(std::string_view text, OrgResource& out) {
  return Decode(text, [&](JsonReader& r) {
    r.Str("orgID", out.OrgID)
        .Str("cloud", out.Cloud)
        .Str("region", out.Region)
        .Str("type", out.Type)
        .Str("payload", out.Payload)
        .Str("state", out.State)
        .Str("created", out.Created)
        .Str("updated", out.Updated);
  });
}

std::string ToJSON(const InfluxResourcePayload& v) {
  return JsonObjectWriter()
      .String("host", v.Host)
      .String("influx_org_id", v.InfluxOrgID)
      .String("bucket_name", v.BucketName)
      .String("bucket_id", v.BucketID)
      .String("token", v.Token)
      .String("token_id", v.TokenID)
      .String("error_message", v.ErrorMessage)
      .Finish();
}
base::Status FromJSON(std::string_view text, InfluxResourcePayload& out) {
  return Decode(text, [&](JsonReader& r) {
    r.Str("host", out.Host)
        .Str("influx_org_id", out.InfluxOrgID)
        .Str("bucket_name", out.BucketName)
        .Str("bucket_id", out.BucketID)
        .Str("token", out.Token)
        .Str("token_id", out.TokenID)
        .Str("error_message", out.ErrorMessage);
  });
}

std::string ToJSON(const ElasticResourcePayload& v) {
  return JsonObjectWriter()
      .String("cloud_id", v.CloudID)
      .String("index", v.Index)
      .String("token", v.Token)
      .String("error_message", v.ErrorMessage)
      .Finish();
}
base::Status FromJSON(std::string_view text, ElasticResourcePayload& out) {
  return Decode(text, [&](JsonReader& r) {
    r.Str("cloud_id", out.CloudID)
        .Str("index", out.Index)
        .Str("token", out.Token)
        .Str("error_message", out.ErrorMessage);
  });
}

std::string ToJSON(const ArchiveStoreResourcePayload& v) {
  return JsonObjectWriter()
      .String("version", v.Version)
      .String("window", v.Window)
      .String("size_byte", v.SizeByte)
      .String("compression", v.Compression)
      .String("path_flag", v.PathFlag)
      .String("payload_flag", v.PayloadFlag)
      .String("region", v.Region)
      .String("bucket", v.BucketName)
      .String("user", v.User)
      .String("user_policy", v.UserPolicy)
      .String("access_key_id", v.AccessKeyID)
      .String("access_key_secret", v.AccessKeySecret)
      .String("error_message", v.ErrorMessage)
      .Finish();
}
base::Status FromJSON(std::string_view text, ArchiveStoreResourcePayload& out) {
  return Decode(text, [&](JsonReader& r) {
    r.Str("version", out.Version)
        .Str("window", out.Window)
        .Str("size_byte", out.SizeByte)
        .Str("compression", out.Compression)
        .Str("path_flag", out.PathFlag)
        .Str("payload_flag", out.PayloadFlag)
        .Str("region", out.Region)
        .Str("bucket", out.BucketName)
        .Str("user", out.User)
        .Str("user_policy", out.UserPolicy)
        .Str("access_key_id", out.AccessKeyID)
        .Str("access_key_secret", out.AccessKeySecret)
        .Str("error_message", out.ErrorMessage);
  });
}

std::string ToJSON(const AgentLogIngestResourcePayload& v) {
  return JsonObjectWriter()
      .Bool("enabled", v.Enabled)
      .String("version", v.Version)
      .String("allow_hosts", v.AllowHosts)
      .Int("window", v.Window.count())
      .Int("size_byte", v.SizeByte)
      .StringOmitEmpty("error_message", v.ErrorMessage)
      .Finish();
}
base::Status FromJSON(std::string_view text, AgentLogIngestResourcePayload& out) {
  return Decode(text, [&](JsonReader& r) {
    r.Bool("enabled", out.Enabled)
        .Str("version", out.Version)
        .Str("allow_hosts", out.AllowHosts)
        .Duration("window", out.Window)
        .Int("size_byte", out.SizeByte)
        .Str("error_message", out.ErrorMessage);
  });
}

std::string ToJSON(const CustomSourceTags& v) {
  JsonObjectWriter w;
  WriteTags(w, v);
  return std::move(w).Finish();
}
base::Status FromJSON(std::string_view text, CustomSourceTags& out) {
  return Decode(text, [&](JsonReader& r) { ReadTags(r, out); });
}

std::string ToJSON(const AlertRecord& v) {
  JsonObjectWriter w;
  WriteAlert(w, v);
  return std::move(w).Finish();
}
base::Status FromJSON(std::string_view text, AlertRecord& out) {
  return Decode(text, [&](JsonReader& r) { ReadAlert(r, out); });
}

std::string ToJSON(const std::vector<AlertRecord>& value) {
  std::string out = "[";
  for (size_t i = 0; i < value.size(); ++i) {
    if (i > 0) out += ',';
    out += ToJSON(value[i]);
  }
  out += ']';
  return out;
}
base::Status FromJSON(std::string_view text, std::vector<AlertRecord>& out) {
  auto v = ParseJson(text);
  if (!v) return base::Fail(v.error());
  if (v->is_null()) {
    out.clear();
    return base::Ok();
  }
  if (!v->is_array()) {
    return base::Fail("json: cannot unmarshal " + std::string(v->type_name()) + " into list");
  }
  std::vector<AlertRecord> alerts;
  for (const auto& item : *v) {
    if (!item.is_object() && !item.is_null()) {
      return base::Fail("json: cannot unmarshal " + std::string(item.type_name()) + " into alert");
    }
    AlertRecord a;
    JsonReader r(item);
    ReadAlert(r, a);
    if (!r.status()) return r.status();
    alerts.push_back(std::move(a));
  }
  out = std::move(alerts);
  return base::Ok();
}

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
base::Status FromJSON(std::string_view text, HealthEntry& out) {
  return Decode(text, [&](JsonReader& r) {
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

std::string ToJSON(const LogIngestRequest& v) {
  return JsonObjectWriter()
      .String("host", v.Host)
      .String("tag", v.Tag)
      .String("content", Base64Encode(v.Content))
      .Finish();
}
base::Status FromJSON(std::string_view text, LogIngestRequest& out) {
  return Decode(text, [&](JsonReader& r) {
    r.Str("host", out.Host).Str("tag", out.Tag).Base64("content", out.Content);
  });
}

std::string ToJSON(const Template& v) {
  return JsonObjectWriter()
      .String("name", v.Name)
      .String("type", v.Type)
      .String("image_url", v.ImageURL)
      .String("value", v.Value)
      .String("version", v.Version)
      .String("labels", v.Labels)
      .String("deploy", v.Deploy)
      .Finish();
}
base::Status FromJSON(std::string_view text, Template& out) {
  return Decode(text, [&](JsonReader& r) {
    r.Str("name", out.Name)
        .Str("type", out.Type)
        .Str("image_url", out.ImageURL)
        .Str("value", out.Value)
        .Str("version", out.Version)
        .Str("labels", out.Labels)
        .Str("deploy", out.Deploy);
  });
}

std::string ToJSON(const SentimentWords& v) {
  JsonObjectWriter w;
  if (!v.NegativeWords.empty()) w.Raw("negative_words", WordSetJSON(v.NegativeWords));
  if (!v.PositiveWords.empty()) w.Raw("positive_words", WordSetJSON(v.PositiveWords));
  return std::move(w).Finish();
}
base::Status FromJSON(std::string_view text, SentimentWords& out) {
  return Decode(text, [&](JsonReader& r) {
    r.WordSet("negative_words", out.NegativeWords).WordSet("positive_words", out.PositiveWords);
  });
}

std::string ToJSON(const DataPoint& v) {
  JsonObjectWriter w;
  w.StringOmitEmpty("Name", v.Name)
      .IntOmitZero("Nanosec", v.Nanosec)
      .StringOmitEmpty("Tag", v.Tag)
      .StringOmitEmpty("Host", v.Host)
      .StringOmitEmpty("ConfigID", v.ConfigID)
      .StringOmitEmpty("Source", v.Source)
      .FloatOmitZero("Val", v.Val);
  if (!v.Attributes.empty()) w.Raw("Attributes", StrMapJSON(v.Attributes));
  return std::move(w).Finish();
}
base::Status FromJSON(std::string_view text, DataPoint& out) {
  return Decode(text, [&](JsonReader& r) {
    r.Str("Name", out.Name)
        .Int("Nanosec", out.Nanosec)
        .Str("Tag", out.Tag)
        .Str("Host", out.Host)
        .Str("ConfigID", out.ConfigID)
        .Str("Source", out.Source)
        .Float("Val", out.Val)
        .StrMap("Attributes", out.Attributes);
  });
}

std::string ToJSON(const Data& v) { return DataJSON(v); }
base::Status FromJSON(std::string_view text, Data& out) {
  return Decode(
      text, [&](JsonReader& r) { r.Int("timestamp", out.Timestamp).Float("count", out.Count); });
}

std::string ToJSON(const PatternHistory& v) {
  std::string data = "[";
  for (size_t i = 0; i < v.Data.size(); ++i) {
    if (i > 0) data += ',';
    data += DataJSON(v.Data[i]);
  }
  data += ']';
  JsonObjectWriter w;
  // A history without points is written as null, as the stores' readers expect
  // of an empty list.
  w.String("item", v.Item).Raw("data", v.Data.empty() ? "null" : data);
  w.FloatOmitZero("sentiment", v.Sentiment);
  return std::move(w).Finish();
}
base::Status FromJSON(std::string_view text, PatternHistory& out) {
  return Decode(text, [&](JsonReader& r) {
    r.Str("item", out.Item).Float("sentiment", out.Sentiment);
    const json* d = r.Find("data");
    if (d == nullptr || d->is_null()) return;
    if (!d->is_array())
      return r.Fail("json: cannot unmarshal " + std::string(d->type_name()) + " into field data");
    std::vector<Data> points;
    for (const auto& item : *d) {
      Data p;
      JsonReader pr(item);
      pr.Int("timestamp", p.Timestamp).Float("count", p.Count);
      if (!pr.status()) return r.Fail(pr.status().error().message());
      points.push_back(p);
    }
    out.Data = std::move(points);
  });
}

std::string ToJSON(const PatternSum& v) {
  return JsonObjectWriter()
      .String("item", v.Item)
      .Float("count", v.Count)
      .FloatOmitZero("sentiment", v.Sentiment)
      .Finish();
}
base::Status FromJSON(std::string_view text, PatternSum& out) {
  return Decode(text, [&](JsonReader& r) {
    r.Str("item", out.Item).Float("count", out.Count).Float("sentiment", out.Sentiment);
  });
}

}  // namespace mv::core
