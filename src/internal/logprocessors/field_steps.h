// Small steps of rule pipes that make and test log fields: the regex parser (capture groups
// into fields), the field matcher, the field adder and the string convertor.
//
// The pipe builder makes them; each runs on its pipe's task, one log at a time. None of them
// keeps state in `Process`, so they hold no locks; `Start` and `Stop` may come from any task.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/logprocessors/lifecycle.h"
#include "internal/logprocessors/literal_prefilter.h"
#include "internal/pipeline/ptypes/ptypes.h"
#include "records/rule.h"

namespace mv::logprocessors {

struct RegexParserOptions {
  // The fields the rest of the pipe reads, when the builder knows them: only the groups that set
  // one of these are copied, and a parser that copies none asks RE2 for no submatches, which
  // RE2 answers from its DFA alone. Unset: every group the parser copies by default.
  std::optional<std::vector<std::string>> fields_read;
  // Looks for the pattern's literals before running RE2 (see literal_prefilter.h). Off only to
  // measure the plain path.
  bool literal_prefilter = true;
  // The set of the other rules of the same lines, to which the literals are added so that one
  // scan of a line serves them all (literal_prefilter.h). None: the parser scans alone.
  std::shared_ptr<SharedLiterals> shared_literals;
};

// Copies the capture groups of the leftmost match into fields: group 1 always, under its name
// (possibly empty), later groups only when they are named (`RegexParserOptions::fields_read`
// narrows this down). A group that took no part in the match sets its field to the empty text.
// A log that does not match is stopped.
class RegexParser final : public ptypes::LogProcessor {
 public:
  // `name` is the pipe's name; the processor is named "<name>-regex-parser".
  RegexParser(const std::string& name, records::Pattern re, RegexParserOptions options = {});
  ~RegexParser() override;

  std::string Name() const override { return name_; }
  ptypes::LogProcessResult Process(const ilog::LogPtr& log) override;
  base::Status Start(ptypes::LogPipeHead& head) override;
  base::Status Stop() override;
  // False when the raw text lacks the pattern's literals (the prefilter's answer; RE2 is not
  // run), or when there is no pattern.
  bool MayPass(std::string_view raw, const ilog::FieldMap& fields) const override;
  bool Screens() const override { return true; }
  const LiteralPrefilter* RawScreen() const override { return prefilter_.get(); }

  // One entry per group plus entry 0 (the whole match, empty); unnamed groups are empty.
  const std::vector<std::string>& groups() const { return groups_; }
  // The fields a match sets: (group index, field name), in group order.
  const std::vector<std::pair<int, std::string>>& copies() const { return copies_; }
  bool prefiltered() const { return prefilter_ != nullptr; }

 private:
  const std::string name_;
  const records::Pattern re_;
  std::vector<std::string> groups_;
  std::vector<std::pair<int, std::string>> copies_;
  int submatches_ = 0;  // asked of RE2: 0, or the last copied group's index + 1
  std::unique_ptr<const LiteralPrefilter> prefilter_;
  RunningFlag running_;
  // After the members its health function reads, so that it is withdrawn before they go.
  health::Registration health_;
};

std::shared_ptr<RegexParser> NewRegexParser(const std::string& name, records::Pattern re,
                                            RegexParserOptions options = {});

// Lets a log pass when one field matches: by a regular expression (anywhere in the value) or,
// without one, by exact equality with a text. A log without the field is stopped.
class FieldMatcher final : public ptypes::LogProcessor {
 public:
  using Option = std::function<void(FieldMatcher&)>;

  // `name` is the name given; the processor is named "<name>-field-matcher".
  FieldMatcher(const std::string& name, std::string field_to_match, const Option& option);
  ~FieldMatcher() override;

  std::string Name() const override { return name_; }
  ptypes::LogProcessResult Process(const ilog::LogPtr& log) override;
  base::Status Start(ptypes::LogPipeHead& head) override;
  base::Status Stop() override;

 private:
  friend Option WithRegex(records::Pattern re);
  friend Option WithStringEquals(std::string equals);

  const std::string name_;
  const std::string field_to_match_;
  records::Pattern re_;
  std::unique_ptr<const LiteralPrefilter> prefilter_;  // of `re_`, when it can reject anything
  std::string equals_;
  RunningFlag running_;
  // After the members its health function reads, so that it is withdrawn before they go.
  health::Registration health_;
};

using FieldMatcherOption = FieldMatcher::Option;
FieldMatcherOption WithRegex(records::Pattern re);
FieldMatcherOption WithStringEquals(std::string equals);

std::shared_ptr<FieldMatcher> NewFieldMatcher(const std::string& name, std::string field_to_match,
                                              const FieldMatcherOption& option);

// Sets fixed fields on every log, overwriting fields of the same names.
class FieldAdder final : public ptypes::LogProcessor {
 public:
  // `name` is the pipe's name; the processor is named "<name>-field-adder".
  FieldAdder(const std::string& name, std::map<std::string, std::string> fields_to_add);
  ~FieldAdder() override;

  std::string Name() const override { return name_; }
  ptypes::LogProcessResult Process(const ilog::LogPtr& log) override;
  base::Status Start(ptypes::LogPipeHead& head) override;
  base::Status Stop() override;

 private:
  const std::string name_;
  const std::map<std::string, std::string> fields_to_add_;
  RunningFlag running_;
  // After the members its health function reads, so that it is withdrawn before they go.
  health::Registration health_;
};

std::shared_ptr<FieldAdder> NewFieldAdder(const std::string& name,
                                          std::map<std::string, std::string> fields_to_add);

// Copies the raw data as text into one field (the cluster rule's pipe uses "text").
class StringConvertor final : public ptypes::LogProcessor {
 public:
  // `name` is the pipe's name; the processor is named "<name>-string-convertor".
  StringConvertor(const std::string& name, std::string text_field_name);
  ~StringConvertor() override;

  std::string Name() const override { return name_; }
  ptypes::LogProcessResult Process(const ilog::LogPtr& log) override;
  base::Status Start(ptypes::LogPipeHead& head) override;
  base::Status Stop() override;

 private:
  const std::string name_;
  const std::string text_field_name_;
  RunningFlag running_;
  // After the members its health function reads, so that it is withdrawn before they go.
  health::Registration health_;
};

std::shared_ptr<StringConvertor> NewStringConvertor(const std::string& name,
                                                    std::string text_field_name);

}  // namespace mv::logprocessors
