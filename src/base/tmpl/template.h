// A text-template engine for the templates users write in the configuration document: the whole
// configuration text, trigger titles and custom fields, webhook bodies and header values.
//
// Syntax: text with actions between "{{" and "}}". An action is a pipeline of commands separated
// by "|", each command's result passed as the last argument of the next. Operands are the dot
// ".", fields ".A.B" (record fields and map keys), variables "$x" and "$x.A", literals (quoted and
// raw texts, numbers, true, false, nil), function calls with arguments and parenthesised
// pipelines. Control actions: if / else if / else / end, range (lists, maps in key order, counts)
// with else, break and continue, with / else with / else / end, declarations "$x := p" and
// assignments "$x = p". "{{- " and " -}}" trim the blanks before and after an action, and
// "{{/* */}}" is a comment. Built-in functions: and, or, not, eq, ne, lt, le, gt, ge, len, index,
// slice, print, printf, println, html, js, urlquery and call; callers add their own (the
// configuration adds "Env").
//
// Named templates: {{define "n"}}...{{end}} (at the top level only) defines "n", {{template "n"}}
// and {{template "n" p}} run it with dot set to p's value (nothing when p is absent) and only "$"
// as a variable, and {{block "n" p}}...{{end}} defines "n" and runs it in place. The text outside
// definitions is the template named `name`. One text defines a name once: a body of blanks alone
// gives way to another definition and never replaces one, and two definitions of a name that
// both hold more are a parse error. Calls and the control actions in them nest at most
// `kMaxTemplateDepth` deep, so that a template calling itself forever ends with an error rather
// than a stack overflow. "call" runs function values of the data (`TemplateValue::Func`); the
// functions of the function map are called by their names, never handed around as values.
//
// Errors come in two kinds with their own texts, so that callers can word them apart:
// `Template::Parse` reports "template: <name>:<line>: <problem>" and `Execute` reports
// "template: <name>:<line>:<col>: executing \"<tmpl>\" at <operand>: <problem>" (without the
// " at <operand>" part when one of the limits of `TemplateOptions` stops it), where <tmpl> is
// the named template that was running.
//
// A parsed `Template` is immutable; `Execute` may run from several threads at once as long as the
// functions it was given (and function values in its data) are themselves thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace mv::base {

class TemplateValue;

// A function callable from a template. A returned error stops the execution with
// "error calling <name>: <message>".
using TemplateFunc = std::function<Result<TemplateValue>(std::span<const TemplateValue> args)>;
using TemplateFuncMap = std::map<std::string, TemplateFunc, std::less<>>;

// A value handed to or produced by a template: nothing, a boolean, an integer, a number, a text,
// a list, a map (a missing key reads as nothing), a record (a missing field is an error, as
// for a typed record whose fields are fixed) or a function, which only "call" runs.
class TemplateValue {
 public:
  enum class Kind { kNil, kBool, kInt, kFloat, kString, kList, kMap, kRecord, kFunc };
  using List = std::vector<TemplateValue>;
  using Map = std::map<std::string, TemplateValue, std::less<>>;

  TemplateValue() = default;
  TemplateValue(std::nullptr_t) {}
  TemplateValue(bool b) : kind_(Kind::kBool), i_(b ? 1 : 0) {}
  TemplateValue(int v) : kind_(Kind::kInt), i_(v) {}
  TemplateValue(int64_t v) : kind_(Kind::kInt), i_(v) {}
  TemplateValue(double v) : kind_(Kind::kFloat), f_(v) {}
  TemplateValue(const char* s) : kind_(Kind::kString), s_(s) {}
  TemplateValue(std::string s) : kind_(Kind::kString), s_(std::move(s)) {}
  TemplateValue(std::string_view s) : kind_(Kind::kString), s_(s) {}
  TemplateValue(List list)
      : kind_(Kind::kList), list_(std::make_shared<const List>(std::move(list))) {}
  TemplateValue(Map map) : kind_(Kind::kMap), map_(std::make_shared<const Map>(std::move(map))) {}

  // A record named `type_name` (shown in errors) with exactly the given fields.
  static TemplateValue Record(std::string type_name, Map fields);
  // A function value, as a record field or map entry that {{ call .F args }} runs.
  static TemplateValue Func(TemplateFunc fn);

  Kind kind() const { return kind_; }
  bool IsNil() const { return kind_ == Kind::kNil; }
  bool AsBool() const { return i_ != 0; }
  int64_t AsInt() const { return i_; }
  double AsFloat() const { return f_; }
  const std::string& AsString() const { return s_; }
  const List& AsList() const;
  const Map& AsMap() const;  // the entries of a map or the fields of a record
  const TemplateFunc* AsFunc() const { return func_.get(); }  // nullptr unless a function

  // The type name used in messages: "string", "int", "float64", "bool", "[]interface {}",
  // "map[string]interface {}", a record's own name, "func", or "<nil>".
  std::string TypeName() const;
  // The value in its default text form ("%v").
  std::string String() const;
  // Truth as the control actions see it: false, 0, "", empty lists and maps and nothing are
  // false; everything else (records and functions included) is true.
  bool Truth() const;

  friend bool operator==(const TemplateValue& a, const TemplateValue& b);

 private:
  Kind kind_ = Kind::kNil;
  int64_t i_ = 0;
  double f_ = 0;
  std::string s_;  // text, or a record's type name
  std::shared_ptr<const List> list_;
  std::shared_ptr<const Map> map_;
  std::shared_ptr<const TemplateFunc> func_;
};

// The texts functions return in one execution, together, against `TemplateOptions::max_output`.
inline constexpr size_t kTextBudgetFactor = 4;

struct TemplateOptions {
  // Text produced by actions is escaped as HTML text (& < > " ' + and NUL).
  bool html_escape = false;
  // When not 0, the most bytes the rendered output may hold, and the most any function may
  // return as one text; past it the execution stops with "output is larger than N bytes" or
  // "text returned by <name> is larger than N bytes". A template such as {{ range 100000000000 }}x
  // {{ end }} or a text doubled in a loop would otherwise grow until memory runs out. The texts
  // functions return in one execution together hold at most kTextBudgetFactor times as much
  // ("text returned by functions is larger than N bytes in total"). The built-in functions that
  // build text (print, println, printf, html, js, urlquery) stop before they pass the bound: a
  // printf verb's width is checked before the verb is written.
  size_t max_output = 0;
  // When not 0, the most steps (texts, actions, control actions and range iterations) an execution
  // may take before it stops with "execution takes more than N steps", so that a range over a huge
  // count with an empty body cannot spin for hours.
  uint64_t max_steps = 0;
};

class Template {
 public:
  // How deeply {{template}} calls, blocks and the control actions inside them may nest while
  // running; past it the execution stops with "exceeded maximum template depth (N)".
  static constexpr int kMaxTemplateDepth = 1000;

  // Parses `text`. `name` appears in every error. `funcs` adds to (and may replace) the built-in
  // functions; a call of a name that is neither is an execution error.
  static Result<Template> Parse(std::string_view name, std::string_view text,
                                TemplateFuncMap funcs = {}, TemplateOptions options = {});

  // Runs the template with `data` as dot and "$".
  Result<std::string> Execute(const TemplateValue& data) const;

  const std::string& name() const;

  struct Tree;  // the parsed form, shared by copies

 private:
  std::shared_ptr<const Tree> tree_;
};

// Escapes text as the "html" function does (& < > " ' and NUL).
std::string HtmlEscape(std::string_view text);

}  // namespace mv::base
