/*
 * Parses the rule texts once into two lists of and-rules, then answers each query by scanning them
 * up to the first rule whose conditions all hold.
 */
#include "internal/discover/filter/filter.h"

#include <utility>

namespace mv::discover::filter {

bool Filter::AnyMatches(const std::vector<AndRule>& rules, const Labels& labels) {
  for (const AndRule& rule : rules) {
    // Only a failing condition clears this, so a rule without conditions would match every item.
    bool all = true;
    for (const config::RuleCondition& c : rule) {
      const auto it = labels.find(c.label_key);
      if (it == labels.end() || !RE2::PartialMatch(it->second, *c.expression)) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

bool Filter::ShouldInclude(const Labels& labels) const {
  if (AnyMatches(exclude_, labels)) return false;
  return AnyMatches(include_, labels);
}

base::Result<Filter> NewFilter(const std::vector<std::string>& includes,
                               const std::vector<std::string>& excludes,
                               std::string_view source_type) {
  Filter f;
  f.source_type_ = std::string(source_type);
  for (const auto* list : {&includes, &excludes}) {
    // The address tells the lists apart, so equal contents, such as two empty lists, still fill
    // the right member.
    auto& out = list == &includes ? f.include_ : f.exclude_;
    out.reserve(list->size());
    for (const std::string& text : *list) {
      auto rule = config::ParseDiscoveryRule(text, source_type);
      // A single bad rule fails the whole build, and no partly filled filter gets out.
      if (!rule) return std::unexpected(rule.error());
      out.push_back(std::move(*rule));
    }
  }
  return f;
}

}  // namespace mv::discover::filter
