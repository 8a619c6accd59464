/*
 * Maps a source's platform tags to label names and back, builds its hierarchy path and answers
 * whether a dataset is ingested. Both mapping directions walk the same key table, picked by source
 * type, so a label added there works both ways. The hierarchy path names its fields separately and
 * needs its own change.
 */
#include "records/records.h"

#include <span>

namespace mv::records {
namespace {

// Empty parts keep their separator, so the position of each part stays fixed: {"Docker", ""} gives
// "Docker,".
std::string Join(std::initializer_list<std::string_view> parts, std::string_view sep) {
  std::string out;
  bool first = true;
  for (auto p : parts) {
    if (!first) out += sep;
    first = false;
    out += p;
  }
  return out;
}

// Names of the label keys per source type, in the order of the tag fields.
struct TagKey {
  const char* label;
  // A pointer to member lets one table entry both read and write the field.
  std::string CustomSourceTags::*field;
};
constexpr TagKey kECSKeys[] = {
    {"labels.com.amazonaws.ecs.cluster", &CustomSourceTags::ECSCluster},
    {"labels.com.amazonaws.ecs.container-name", &CustomSourceTags::ECSContainerName},
    {"labels.com.amazonaws.ecs.task-definition-family", &CustomSourceTags::ECSTaskFamily},
    {"labels.com.amazonaws.ecs.task-definition-version", &CustomSourceTags::ECSTaskVersion},
};
constexpr TagKey kK8sKeys[] = {
    {"namespace_name", &CustomSourceTags::K8sNamespace},
    {"controllerKind", &CustomSourceTags::K8sControllerKind},
    {"controllerLogicalName", &CustomSourceTags::K8sControllerLogicalName},
    {"pod_name", &CustomSourceTags::K8sPodName},
    {"container_name", &CustomSourceTags::K8sContainerName},
};
constexpr TagKey kDockerKeys[] = {
    {"containerName", &CustomSourceTags::DockerContainerName},
};

// The spans view static arrays, so they stay valid after the return. An unknown type gives an
// empty span, and the loops over it do nothing.
std::span<const TagKey> KeysOf(std::string_view source_type) {
  if (source_type == "ECS") return kECSKeys;
  if (source_type == "K8s") return kK8sKeys;
  if (source_type == "Docker") return kDockerKeys;
  return {};
}

}  // namespace

bool DataPreferences::Ingests(std::string_view dataset) const {
  // Looked up with find because operator[] would insert missing datasets and cannot be used on a
  // const map.
  auto it = Toggles.find(std::string(dataset));
  return it != Toggles.end() && it->second.Ingest;
}

std::map<std::string, std::string> CustomSourceTags::ToMap(std::string_view source_type) const {
  std::map<std::string, std::string> out;
  for (const auto& k : KeysOf(source_type)) out[k.label] = this->*k.field;
  return out;
}

std::string CustomSourceTags::ToHierarchyString(std::string_view source_type,
                                                std::string_view source_name) const {
  // The family comes before the container, unlike in the key table, and the task version is left
  // out. The K8s path likewise leaves out the pod name.
  if (source_type == "ECS")
    return Join({source_type, ECSCluster, ECSTaskFamily, ECSContainerName}, ",");
  if (source_type == "K8s") {
    return Join(
        {source_type, K8sNamespace, K8sControllerKind, K8sControllerLogicalName, K8sContainerName},
        ",");
  }
  if (source_type == "Docker") return Join({source_type, DockerContainerName}, ",");
  return Join({source_type, source_name}, ",");
}

CustomSourceTags MapToSourceTags(std::string_view source_type,
                                 const std::map<std::string, std::string>* labels) {
  CustomSourceTags tags;
  if (labels == nullptr) return tags;
  for (const auto& k : KeysOf(source_type)) {
    auto it = labels->find(k.label);
    // A label that is missing leaves the field at its default, the empty string.
    if (it != labels->end()) tags.*k.field = it->second;
  }
  return tags;
}

}  // namespace mv::records
