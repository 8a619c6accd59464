/*
 * Turns rule, filter and pipeline definitions and their enums into text, and reads a suppression
 * mode back from text. The functions keep no state.
 */
#include "internal/types/rule.h"

#include <re2/re2.h>

#include "backend/core/text_forms.h"

namespace mv::types {
namespace {

// An unset limit is formatted as -1 with two decimals, so in this text it looks the same as a
// limit set to -1.
std::string Limit(const std::optional<double>& v) { return core::FormatFixed(v.value_or(-1), 2); }

}  // namespace

std::string PatternText(const Pattern& p) { return p ? p->pattern() : "<nil>"; }

std::string RuleThreshold::String() const {
  return "AnomalyScoreLimit: " + Limit(AnomalyScoreLimit) +
         ", IntervalUpperLimit: " + Limit(IntervalUpperLimit) +
         ", IntervalLowerLimit: " + Limit(IntervalLowerLimit) +
         ", ConsecutiveLimit: " + std::to_string(ConsecutiveLimit) +
         ", MaxDuration: " + Limit(MaxDuration);
}

// Patterns are added only for the types that use them; another type yields just name and type. A
// null pattern shows as "<nil>".
std::string FilterDef::String() const {
  std::string out = "Name: " + Name + ", Type: " + Type;
  if (Type == kFilterRegex) {
    out += ", Pattern: " + PatternText(Pattern);
  } else if (Type == kFilterBufferedTrace) {
    out += ", TraceIDPattern: " + PatternText(TraceIDPattern) +
           ", FailurePattern: " + PatternText(FailurePattern) +
           ", SuccessSampleRate: " + core::FormatFixed(SuccessSampleRate, 6);
  }
  return out;
}

std::string PipelineDef::Name() const { return Source.GroupID() + "-" + Rule.Name; }

std::string_view SuppressionModeText(SuppressionMode m) {
  return m == SuppressionMode::kGlobal ? "global" : "local";
}

// Matches exactly, so "Global" or an empty text gives nullopt, and the caller chooses the
// fallback.
std::optional<SuppressionMode> ParseSuppressionMode(std::string_view text) {
  if (text == "local") return SuppressionMode::kLocal;
  if (text == "global") return SuppressionMode::kGlobal;
  return std::nullopt;
}

std::string_view StatBeatTypeText(StatBeatType t) {
  switch (t) {
    case StatBeatType::kSystem:
      return "system";
    case StatBeatType::kContainer:
      return "container";
    case StatBeatType::kProcess:
      return "process";
  }
  // Reached only by a value outside the cases above, such as a cast integer.
  return "unknown";
}

}  // namespace mv::types
