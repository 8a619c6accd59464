// The include and exclude rules of a container, ECS or Kubernetes pod input, made once when a
// discovery strategy is built and asked for every item of every listing.
//
// Each entry of a list is one and-rule (see config/discovery_rules.h for the syntax); an item is
// followed when some include rule matches and no exclude rule does, so an exclude wins and an
// empty include list follows nothing. A condition searches its expression anywhere in the value
// of its label ("^" and "$" anchor it); a missing label fails the condition.
//
// Thread-safety: read-only once made; `ShouldInclude` may be called from any thread.
#pragma once

#include <re2/re2.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/discovery_rules.h"

namespace mv::discover::filter {

// An item's labels, keyed by the translated label key ("name", "pod_name", ECS engine labels).
using Labels = std::map<std::string, std::string, std::less<>>;

class Filter {
 public:
  bool ShouldInclude(const Labels& labels) const;

 private:
  friend base::Result<Filter> NewFilter(const std::vector<std::string>& includes,
                                        const std::vector<std::string>& excludes,
                                        std::string_view source_type);
  using AndRule = std::vector<config::RuleCondition>;
  static bool AnyMatches(const std::vector<AndRule>& rules, const Labels& labels);

  std::vector<AndRule> include_;
  std::vector<AndRule> exclude_;
  std::string source_type_;
};

// Builds the include rules in order, then the exclude rules; the first failure is returned:
// "no label provided", the expression compiler's message, or "%s is not supported for source %s".
base::Result<Filter> NewFilter(const std::vector<std::string>& includes,
                               const std::vector<std::string>& excludes,
                               std::string_view source_type);

// For anything with `Includes()` and `Excludes()`, such as `records::Containers` and
// `records::Pods`.
template <typename Filterer>
base::Result<Filter> NewFilter(const Filterer& f, std::string_view source_type) {
  return NewFilter(f.Includes(), f.Excludes(), source_type);
}

}  // namespace mv::discover::filter
