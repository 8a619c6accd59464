// The include and exclude rules of container, Kubernetes pod and ECS inputs.
//
// Each entry of an "include" or "exclude" list is one rule: conditions joined by ",", each a
// label, "=" and a regular expression (RE2) searched anywhere in the label's value, for example
// name=^/web-,image=nginx. The text is split at every "," and every condition at every "=", so
// neither part can hold those characters; blanks are kept. The labels a rule may name depend on
// the source type: "name" and "image" for "Docker", "pod" and "namespace" for "K8s",
// "container-name", "task-family" and "task-version" for "ECS", in any case.
//
// `ParseDiscoveryRule` is the one reading of a rule text: validation checks every rule of a
// document with it when the document loads, and the discovery's label filter builds its rules
// with it, so a rule that loads always builds. Pure function; the compiled expressions are
// read-only and may be searched from any thread.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace mv::config {

// One condition of a rule: the label key it reads from an item's labels (already translated
// through the source type's label table) and the expression searched in that label's value.
struct RuleCondition {
  std::string label_key;
  std::shared_ptr<const RE2> expression;
};

// The conditions of one rule text for `source_type`, in written order, or the first failure:
// "no label provided" (a condition that is not exactly one label, "=" and an expression), the
// compiler's message, or "<label> is not supported for source <type>" (the label in lower case).
base::Result<std::vector<RuleCondition>> ParseDiscoveryRule(std::string_view text,
                                                            std::string_view source_type);

}  // namespace mv::config
