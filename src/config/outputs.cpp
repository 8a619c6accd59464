/*
 * Fills in the behavior of output entries and works out which inputs a workflow reads. A stream's
 * type, in lower case, picks the one settings record the entry holds, and the keys such records
 * read are merged into one ordered list. Threshold checks append their findings to the caller's
 * error collection instead of stopping at the first. For inputs, the configured sources are
 * gathered into a map of bundles, from which a workflow's labels select.
 */
#include "config/outputs.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "base/sprintf.h"
#include "config/config.h"
#include "pkg/regexext/patterns.h"

namespace mv::config {

namespace {

// Used as a set: membership alone decides, and the mapped values are not consulted by the check
// below.
const std::map<std::string, bool> kThresholdOperators = {
    {"==", true}, {">", true}, {">=", true}, {"<", true}, {"<=", true}};

// The cast matters: std::isspace is undefined for negative values other than EOF, which a plain
// char can hold for non-ASCII bytes.
bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Adds each key a record visits that `out` lacks.
struct KeyNames {
  // Not owned. It collects views, so the visited keys must outlive the vector; the Visit methods
  // pass string literals.
  std::vector<std::string_view>* out;
  template <typename T>
  void Field(std::string_view key, T&) {
    // The linear search keeps first-seen order, which a set would lose.
    if (std::find(out->begin(), out->end(), key) == out->end()) out->push_back(key);
  }
};

}  // namespace

std::string StreamDestination::LowerType() const { return Lower(Type); }

void StreamDestination::SelectKind(std::string_view type) {
  const std::string lower = Lower(std::string(type));
  // Reset first, so that an unknown type leaves no record, and selecting again, even the same
  // type, discards earlier settings.
  Settings = std::monostate{};
  base::ForEachType<StreamKinds>([&]<typename K>(std::type_identity<K>) {
    // Returning true moves on to the next kind, false ends the search. "Kafka" is lowered to
    // "kafka", passes over the kinds before it and stops at KafkaStream.
    if (K::kName != lower) return true;
    Settings.emplace<K>();
    return false;
  });
}

const std::vector<std::string_view>& StreamDestination::SettingKeys() {
  // The order the entry has always been written in; the keys of a type added later follow, in
  // the order of the types.
  static constexpr std::string_view kWritten[] = {"endpoint",
                                                  "token",
                                                  "api_key",
                                                  "streaming_interval",
                                                  "tls",
                                                  "region",
                                                  "log_group_name",
                                                  "log_stream_name",
                                                  "log_stream_prefix",
                                                  "allow_label_override",
                                                  "auto_create",
                                                  "auto_configure",
                                                  "cloud_id",
                                                  "address",
                                                  "user",
                                                  "password",
                                                  "index",
                                                  "db",
                                                  "http_user",
                                                  "http_password",
                                                  "host",
                                                  "port",
                                                  "topic",
                                                  "sasl",
                                                  "log_host",
                                                  "metric_host"};
  // Built once, on the first call; later calls return the same vector, so the reference stays
  // valid.
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> out(std::begin(kWritten), std::end(kWritten));
    KeyNames names{&out};
    base::ForEachType<StreamKinds>([&]<typename K>(std::type_identity<K>) {
      // A default record serves only to have its keys visited. "endpoint" is already in the
      // written list, so visiting it adds nothing.
      K zero{};
      zero.Visit(names);
    });
    return out;
  }();
  return keys;
}

std::string Trigger::LowerType() const { return Lower(Type); }

records::SuppressionMode Trigger::GetSuppressionMode() const {
  // Text that does not parse falls back to kLocal, and the parse error is dropped here.
  return records::ParseSuppressionMode(SuppressionMode).value_or(records::SuppressionMode::kLocal);
}

const std::map<std::string, bool>& ThresholdOperators() { return kThresholdOperators; }

// The checks are independent, so one threshold can add several errors: with no name or pattern, a
// limit of -1 and the operator "=", it adds three.
void validateAdvancedThresholds(const std::vector<AdvancedThreshold>& thresholds,
                                base::MultiError& errs) {
  for (const AdvancedThreshold& t : thresholds) {
    const bool has_name = !t.MetricName.empty();
    const bool has_pattern = !t.MetricNamePattern.empty();
    if (has_name && has_pattern) {
      errs.Append(base::Error(base::Sprintf(
          "threshold %s can only have one of metric_name or metric_name_pattern", t.Name)));
    }
    if (!has_name && !has_pattern) {
      errs.Append(base::Error(base::Sprintf(
          "threshold %s must have one of metric_name or metric_name_pattern", t.Name)));
    }
    if (has_pattern) {
      // Compiled only to test the syntax, then discarded. An empty pattern counts as absent and
      // never gets here.
      RE2 re(t.MetricNamePattern, regexext::PatternOptions());
      if (!re.ok()) {
        errs.Append(
            base::Error(base::Sprintf("threshold %s has invalid metric_name_pattern %q. err: %v",
                                      t.Name, t.MetricNamePattern, re.error())));
      }
    }
    if (t.ConsecutiveLimit < 0) {
      errs.Append(base::Error(
          base::Sprintf("threshold %s has invalid consecutive limit. Cannot be negative", t.Name)));
    }
    if (!kThresholdOperators.contains(t.Operator)) {
      errs.Append(
          base::Error(base::Sprintf("threshold %s has invalid operator %q. Allowed ones: %v",
                                    t.Name, t.Operator, kThresholdOperators)));
    }
  }
}

// Empty pieces are kept: "a, b,,c" gives "a", "b", "" and "c", and empty input gives one empty
// label.
std::vector<std::string> SplitLabels(std::string_view labels) {
  std::vector<std::string> out;
  while (true) {
    size_t comma = labels.find(',');
    // Without a further comma, find returns npos and substr takes the whole rest.
    out.emplace_back(Trim(labels.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    labels.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<Inputs> WorkflowConfig::GetSources(const InputsMap& bundles) const {
  std::vector<Inputs> out;
  for (const std::string& label : InputLabels) {
    // A label with no bundle is skipped without an error, and a repeated label yields its bundle
    // again. Results follow the order of the labels, not of the map.
    if (auto it = bundles.find(label); it != bundles.end()) out.push_back(it->second);
  }
  return out;
}

InputsMap Config::GetInputsMap() const {
  InputsMap out;
  // Every input kind is handed the same map, in list order, and the map is built anew on each
  // call.
  base::ForEachType<InputKinds>(
      [&]<typename K>(std::type_identity<K>) { K::Bundle(Sources, out); });
  return out;
}

}  // namespace mv::config
