/*
 * Implements four pipe steps that write or test a log's fields: capture groups into fields, a test
 * on one field, fixed fields, and the raw text as a field. The two steps with patterns ask a
 * literal prefilter first and run RE2 only when its verdict leaves the answer open. Each step's
 * Start and Stop go through the same two helpers, which tie a health entry to the step's running
 * flag.
 */
#include "internal/logprocessors/field_steps.h"

#include <re2/re2.h>

#include <algorithm>
#include <utility>

#include "pkg/log/log.h"

namespace mv::logprocessors {

namespace {

// Health registration shared by the kinds of this file.
void StartHealth(ptypes::LogPipeHead& head, RunningFlag& flag, health::Registration& reg,
                 const std::string& name, const char* component, bool with_running = true) {
  // Only the call that turns the flag on registers; a repeated Start keeps the entry already held.
  if (!flag.TurnOn()) return;
  reg = head.Services().health().Hold(name, SimpleHealth(component, flag, with_running));
}

// The entry is withdrawn only by the call that turns the flag off, so a repeated Stop, or one
// without a Start, does nothing. The flag can be turned on again, which lets a step restart.
void StopHealth(RunningFlag& flag, health::Registration& reg) {
  if (flag.TurnOff()) reg.Reset();
}

}  // namespace

// ---- RegexParser ---------------------------------------------------------------------------

RegexParser::RegexParser(const std::string& name, records::Pattern re, RegexParserOptions options)
    : name_(name + "-regex-parser"), re_(std::move(re)) {
  // RE2 reports -1 groups for a pattern that failed to compile. That case and a null pattern both
  // leave just entry 0, so nothing is copied.
  int n = re_ != nullptr ? re_->NumberOfCapturingGroups() : 0;
  groups_.assign(n < 0 ? 1 : static_cast<size_t>(n) + 1, std::string());
  if (re_ != nullptr) {
    for (const auto& [index, group_name] : re_->CapturingGroupNames()) {
      if (index > 0 && static_cast<size_t>(index) < groups_.size()) groups_[index] = group_name;
    }
  }
  // Group 0, the whole match, is never copied. For "(\w+)=(\w+) (?P<v>\d)" the names are "", "",
  // "", "v": group 1 is kept though unnamed, group 2 is skipped, and copies_ becomes (1, ""), (3,
  // "v").
  for (size_t i = 1; i < groups_.size(); ++i) {
    if (i > 1 && groups_[i].empty()) continue;
    // An empty list differs from an unset one: it drops every group. An unnamed group 1 survives a
    // list only when the list contains the empty name.
    if (options.fields_read.has_value() &&
        std::find(options.fields_read->begin(), options.fields_read->end(), groups_[i]) ==
            options.fields_read->end()) {
      continue;
    }
    copies_.emplace_back(static_cast<int>(i), groups_[i]);
  }
  // RE2 fills submatches from index 0 upwards, so reaching the last copied group means asking for
  // all before it. Copying only group 3 still asks for 4. copies_ is in ascending order, so its
  // back holds the highest index.
  if (!copies_.empty()) submatches_ = copies_.back().first + 1;
  if (options.literal_prefilter) {
    prefilter_ = MakeLiteralPrefilter(re_.get(), std::move(options.shared_literals));
  }
}

// Withdraws the entry even when the step is destroyed without a Stop.
RegexParser::~RegexParser() { health_.Reset(); }

ptypes::LogProcessResult RegexParser::Process(const ilog::LogPtr& log) {
  if (re_ == nullptr) return ptypes::StopResult;
  std::string_view raw = log->Raw();
  // Without a prefilter the verdict is "may match", which leaves the decision to RE2. A sure match
  // spares RE2 only when no group is copied, because the verdict does not tell where the groups
  // lie.
  const LiteralPrefilter::Verdict verdict = prefilter_ != nullptr
                                                ? prefilter_->Judge(raw, log->Scanned)
                                                : LiteralPrefilter::Verdict::kMayMatch;
  if (verdict == LiteralPrefilter::Verdict::kNoMatch) return ptypes::StopResult;
  if (submatches_ == 0) {
    // Nothing to copy: the literals may have said it all; if not, RE2 can answer with its DFA
    // alone.
    if (verdict == LiteralPrefilter::Verdict::kMatch) return ptypes::ContinueResult;
    return re_->Match(raw, 0, raw.size(), re2::RE2::UNANCHORED, nullptr, 0) ? ptypes::ContinueResult
                                                                            : ptypes::StopResult;
  }
  // A parser may serve pipes on several threads; each thread keeps its own scratch space so that
  // a line costs no allocation for the submatches.
  thread_local std::vector<re2::StringPiece> subs;
  // The vector is shared by all parsers on this thread, so it is resized for this one and emptied
  // of views into an earlier line.
  subs.assign(static_cast<size_t>(submatches_), re2::StringPiece());
  // The match is settled before any field is written, so a stopped log keeps its fields unchanged.
  if (!re_->Match(raw, 0, raw.size(), re2::RE2::UNANCHORED, subs.data(), submatches_)) {
    return ptypes::StopResult;
  }
  for (const auto& [index, field] : copies_) {
    // A group outside the match comes back as a null view: the field becomes empty.
    const re2::StringPiece& sub = subs[static_cast<size_t>(index)];
    log->Fields.insert_or_assign(field, std::string(sub.data(), sub.size()));
  }
  return ptypes::ContinueResult;
}

// True is only a maybe: a line holding the literals can still fail the pattern in Process. The
// null check has to agree with Process, which stops every log when there is no pattern.
bool RegexParser::MayPass(std::string_view raw, const ilog::FieldMap&) const {
  if (re_ == nullptr) return false;
  return prefilter_ == nullptr || prefilter_->Judge(raw) != LiteralPrefilter::Verdict::kNoMatch;
}

base::Status RegexParser::Start(ptypes::LogPipeHead& head) {
  StartHealth(head, running_, health_, name_, "regex_parser");
  return base::Ok();
}
base::Status RegexParser::Stop() {
  StopHealth(running_, health_);
  return base::Ok();
}

std::shared_ptr<RegexParser> NewRegexParser(const std::string& name, records::Pattern re,
                                            RegexParserOptions options) {
  return std::make_shared<RegexParser>(name, std::move(re), std::move(options));
}

// ---- FieldMatcher --------------------------------------------------------------------------

FieldMatcherOption WithRegex(records::Pattern re) {
  // The captured pattern is copied into the matcher, not moved, so one option can configure
  // several matchers.
  return [re = std::move(re)](FieldMatcher& m) { m.re_ = re; };
}

// Leaves re_ null, which is what makes Process compare for equality.
FieldMatcherOption WithStringEquals(std::string equals) {
  return [equals = std::move(equals)](FieldMatcher& m) { m.equals_ = equals; };
}

FieldMatcher::FieldMatcher(const std::string& name, std::string field_to_match,
                           const Option& option)
    : name_(name + "-field-matcher"), field_to_match_(std::move(field_to_match)) {
  // The option has to run before the prefilter is built, since it may set re_. An empty option
  // leaves no pattern and an empty text, so only a field that is present and empty passes.
  if (option) option(*this);
  prefilter_ = MakeLiteralPrefilter(re_.get());
}

FieldMatcher::~FieldMatcher() { health_.Reset(); }

ptypes::LogProcessResult FieldMatcher::Process(const ilog::LogPtr& log) {
  auto it = log->Fields.find(field_to_match_);
  if (it == log->Fields.end()) return ptypes::StopResult;
  const std::string& value = it->second;
  if (re_ == nullptr) return value == equals_ ? ptypes::ContinueResult : ptypes::StopResult;
  // Only yes or no is needed here, so either sure verdict ends the test without RE2. The literals
  // are looked for in the field's value, not in the raw line.
  if (prefilter_ != nullptr) {
    const LiteralPrefilter::Verdict verdict = prefilter_->Judge(value);
    if (verdict == LiteralPrefilter::Verdict::kNoMatch) return ptypes::StopResult;
    if (verdict == LiteralPrefilter::Verdict::kMatch) return ptypes::ContinueResult;
  }
  // The search is unanchored, so a pattern meant for the whole value must carry its own anchors:
  // "^4\d\d$" accepts 404 but not 1404.
  return re_->Match(value, 0, value.size(), re2::RE2::UNANCHORED, nullptr, 0)
             ? ptypes::ContinueResult
             : ptypes::StopResult;
}

base::Status FieldMatcher::Start(ptypes::LogPipeHead& head) {
  StartHealth(head, running_, health_, name_, "field_matcher");
  return base::Ok();
}
base::Status FieldMatcher::Stop() {
  StopHealth(running_, health_);
  return base::Ok();
}

std::shared_ptr<FieldMatcher> NewFieldMatcher(const std::string& name, std::string field_to_match,
                                              const FieldMatcherOption& option) {
  return std::make_shared<FieldMatcher>(name, std::move(field_to_match), option);
}

// ---- FieldAdder ----------------------------------------------------------------------------

FieldAdder::FieldAdder(const std::string& name, std::map<std::string, std::string> fields_to_add)
    : name_(name + "-field-adder"), fields_to_add_(std::move(fields_to_add)) {}

FieldAdder::~FieldAdder() { health_.Reset(); }

ptypes::LogProcessResult FieldAdder::Process(const ilog::LogPtr& log) {
  // Assigns instead of inserting, so a configured value wins over one set by an earlier step: "a"
  // = "old" becomes "1" when the map holds "a" = "1".
  for (const auto& [k, v] : fields_to_add_) log->Fields.insert_or_assign(k, v);
  return ptypes::ContinueResult;
}

base::Status FieldAdder::Start(ptypes::LogPipeHead& head) {
  StartHealth(head, running_, health_, name_, "field_adder");
  return base::Ok();
}
base::Status FieldAdder::Stop() {
  StopHealth(running_, health_);
  return base::Ok();
}

std::shared_ptr<FieldAdder> NewFieldAdder(const std::string& name,
                                          std::map<std::string, std::string> fields_to_add) {
  return std::make_shared<FieldAdder>(name, std::move(fields_to_add));
}

// ---- StringConvertor -----------------------------------------------------------------------

StringConvertor::StringConvertor(const std::string& name, std::string text_field_name)
    : name_(name + "-string-convertor"), text_field_name_(std::move(text_field_name)) {}

StringConvertor::~StringConvertor() { health_.Reset(); }

ptypes::LogProcessResult StringConvertor::Process(const ilog::LogPtr& log) {
  // Makes an owned copy of the raw text, so later changes to the field do not touch the raw data.
  log->Fields.insert_or_assign(text_field_name_, std::string(log->Raw()));
  return ptypes::ContinueResult;
}

base::Status StringConvertor::Start(ptypes::LogPipeHead& head) {
  // The flag still guards registration here; it is merely left out of the health entry, which
  // shows no "running" key.
  StartHealth(head, running_, health_, name_, "string_convertor", /*with_running=*/false);
  return base::Ok();
}
base::Status StringConvertor::Stop() {
  StopHealth(running_, health_);
  return base::Ok();
}

std::shared_ptr<StringConvertor> NewStringConvertor(const std::string& name,
                                                    std::string text_field_name) {
  return std::make_shared<StringConvertor>(name, std::move(text_field_name));
}

}  // namespace mv::logprocessors
