/*
 * Derives rule ids and report names from the attributes a group shares. A report name is first
 * built in its plain form, and for an observation with a capture id it is then split and
 * rearranged.
 */
#include "records/observation.h"

#include "base/strings.h"

namespace mv::records {
namespace {

// Without a dot, find returns npos and substr keeps the whole name.
std::string_view UpToFirstDot(std::string_view name) { return name.substr(0, name.find('.')); }

}  // namespace

std::string ObservationAttributes::RuleID() const {
  return Source + "|" + std::string(UpToFirstDot(Name));
}

std::string ObservationAttributes::ShortRuleName() const { return std::string(UpToFirstDot(Name)); }

std::string ObservationGroup::ReportName(const Observation& obs) const {
  static const ObservationAttributes kNone;
  const ObservationAttributes& a = Attributes ? *Attributes : kNone;
  std::string detail = "-";
  // The ids come from the group's first observation, not from `obs`. Unless both tags are present
  // the detail stays "-".
  if (a.Name == "beat" && !Observations.empty() && Observations.front() != nullptr) {
    const TagMap& tags = Observations.front()->Tags;
    auto conf = tags.find(std::string(kTagConfID));
    auto org = tags.find(std::string(kTagOrgID));
    if (conf != tags.end() && org != tags.end()) {
      detail = "conf_id=" + conf->second + ",org_id=" + org->second;
    }
  }
  std::string name = a.Source + "|" + a.Name + "|" + detail;
  auto capture = obs.Tags.find(std::string(kTagCaptureID));
  if (capture == obs.Tags.end()) return name;
  // Every source id has five parts, so a report name has at least seven;
  // should one be shorter, the missing parts are left empty.
  const std::vector<std::string> parts = base::Split(name, "|");
  auto part = [&](size_t i) {
    return i < parts.size() ? std::string_view(parts[i]) : std::string_view();
  };
  std::string out;
  // The second part gives way to "mvac" and the detail is dropped: "a|b|c|d|e|n|-" with capture id
  // 9 becomes "a|mvac|c|d|e|n|9".
  for (auto p : {part(0), std::string_view("mvac"), part(2), part(3), part(4), part(5)}) {
    out += p;
    out += '|';
  }
  out += capture->second;
  return out;
}

}  // namespace mv::records
