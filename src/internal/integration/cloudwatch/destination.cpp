/*
 * Works out the log group and log stream for one source. `Resolve` tries three origins in turn:
 * ECS labels when `AutoConfigure` is on, then the configured names, which custom tags may replace
 * when `AllowLabelOverride` is on. It reads the configuration and labels without changing them,
 * and may return an empty group or stream, which the caller must handle.
 */
#include "internal/integration/cloudwatch/destination.h"

#include "base/sprintf.h"
#include "pkg/log/log.h"

namespace mv::cloudwatch {
namespace {

// Null means the key is missing, which keeps a missing label apart from an empty one. The pointer
// refers into `labels` and must not outlive it.
const std::string* Label(const records::TagMap& labels, const char* key) {
  auto it = labels.find(key);
  return it == labels.end() ? nullptr : &it->second;
}

// The fallback replaces only a missing label; an empty value is returned as it is.
std::string LabelOr(const records::TagMap& labels, const char* key, const char* fallback) {
  const std::string* v = Label(labels, key);
  return v != nullptr ? *v : std::string(fallback);
}

// The task id of an ECS task ARN label: the second "/"-separated part. The long form
// ("task/<cluster>/<id>") thus gives the cluster's name; streams already written under that
// name are kept readable by keeping the rule.
std::string TaskID(const std::string& arn) {
  const size_t first = arn.find('/');
  if (first == std::string::npos) return "unknown-task-id";
  const size_t second = arn.find('/', first + 1);
  return arn.substr(first + 1,
                    second == std::string::npos ? std::string::npos : second - first - 1);
}

}  // namespace

std::string DestinationConf::String() const {
  return base::Sprintf("{%s %s %s %v %v}", LogGroupName, LogStreamName, LogStreamPrefix,
                       AllowLabelOverride, AutoConfigure);
}

std::pair<std::string, std::string> DestinationConf::Resolve(const std::string& suffix,
                                                             const records::TagMap& labels) const {
  // The guard avoids formatting the whole configuration when tracing is off.
  if (log::TraceOn()) {
    log::Trace("Destination %+v resolve request suffix: %s labels: %v",
               base::Sprintf("{LogGroupName:%s LogStreamName:%s LogStreamPrefix:%s "
                             "AllowLabelOverride:%v AutoConfigure:%v}",
                             LogGroupName, LogStreamName, LogStreamPrefix, AllowLabelOverride,
                             AutoConfigure),
               suffix, labels);
  }
  if (AutoConfigure) {
    std::string group =
        base::Sprintf("/ecs/%s", LabelOr(labels, kLabelTaskFamily, "unknown-task-family-name"));
    // The fallback starts with a slash because `TaskID` takes what follows the first one; here
    // that gives "unknown-task-id".
    const std::string task = TaskID(LabelOr(labels, kLabelTaskARN, "/unknown-task-id"));
    std::string stream = base::Sprintf(
        "ecs/%s/%s", LabelOr(labels, kLabelContainerName, "unknown-container-name"), task);
    log::Trace("Auto configure destination is resolved group name: %q stream name: %q", group,
               stream);
    return {std::move(group), std::move(stream)};
  }
  std::string group = LogGroupName;
  std::string name = LogStreamName;
  std::string prefix = LogStreamPrefix;
  if (AllowLabelOverride) {
    if (const std::string* g = Label(labels, kLabelGroupName)) group = *g;
    if (const std::string* p = Label(labels, kLabelStreamPrefix)) {
      prefix = *p;
      // Clearing the name means an empty prefix label leaves the stream empty instead of falling
      // back to the configured name.
      name.clear();
    } else if (const std::string* n = Label(labels, kLabelStreamName)) {
      name = *n;
      // A remaining prefix would win over the name below, so it has to be cleared.
      prefix.clear();
    }
  }
  std::string stream = prefix.empty() ? std::move(name) : base::Sprintf("%s-%s", prefix, suffix);
  log::Trace("Destination is resolved group name: %q stream name: %q", group, stream);
  return {std::move(group), std::move(stream)};
}

}  // namespace mv::cloudwatch
