/*
 * Builds a rule's conditions in one pass, compiling each expression before translating its label
 * through a fixed table; the first failure discards the conditions already built.
 */
#include "config/discovery_rules.h"

#include <map>
#include <utility>

#include "base/sprintf.h"
#include "base/strings.h"
#include "pkg/regexext/patterns.h"
#include "records/source.h"

namespace mv::config {

namespace {

using LabelTable = std::map<std::string, std::map<std::string, std::string>, std::less<>>;

// Per source type, the label written in a rule and the label key it reads.
const LabelTable& Labels() {
  // Labels here must be lower case: the parser lowers a rule's label before the lookup, so a
  // capital would never match.
  static const LabelTable table = {
      {std::string(records::kSourceECS),
       {{"container-name", "com.amazonaws.ecs.container-name"},
        {"task-family", "com.amazonaws.ecs.task-definition-family"},
        {"task-version", "com.amazonaws.ecs.task-definition-version"}}},
      {std::string(records::kSourceK8s), {{"pod", "pod_name"}, {"namespace", "namespace_name"}}},
      {std::string(records::kSourceDocker), {{"name", "name"}, {"image", "image"}}},
  };
  return table;
}

}  // namespace

base::Result<std::vector<RuleCondition>> ParseDiscoveryRule(std::string_view text,
                                                            std::string_view source_type) {
  std::vector<RuleCondition> out;
  for (const std::string& condition : base::Split(text, ",")) {
    const std::vector<std::string> parts = base::Split(condition, "=");
    // "name=a=b" gives three parts and fails, while "name=" gives two, the second empty, and
    // passes.
    if (parts.size() != 2) return base::Fail("no label provided");
    // RE2 can't be copied or moved, so copies of a condition share one compiled object.
    auto re = std::make_shared<const RE2>(parts[1], regexext::PatternOptions());
    if (!re->ok()) return base::Fail(re->error());
    const std::string label = base::ToLower(parts[0]);
    const auto type = Labels().find(source_type);
    // The end test must come first, since it guards the dereference; `contains` then keeps `at`
    // below from throwing.
    if (type == Labels().end() || !type->second.contains(label)) {
      return base::Fail(base::Sprintf("%s is not supported for source %s", label, source_type));
    }
    out.push_back(RuleCondition{type->second.at(label), std::move(re)});
  }
  return out;
}

}  // namespace mv::config
