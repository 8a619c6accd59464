/*
 * Gives template values their text, type name, truth and equality, each chosen by a switch on the
 * value's kind. Lists, maps, records and functions sit behind shared pointers to const data, so
 * copies of a value share one payload that is not changed after construction. Text and comparison
 * of containers recurse through their elements. HTML escaping is handed to the internal helper.
 */
#include "base/tmpl/template.h"

#include <utility>

#include "base/sprintf.h"
#include "base/tmpl/template_internal.h"

namespace mv::base {

// ---------------------------------------------------------------------------------------------
// Values

TemplateValue TemplateValue::Record(std::string type_name, Map fields) {
  TemplateValue v;
  v.kind_ = Kind::kRecord;
  // A record keeps its type name in the slot a string uses for its text, so AsString on a record
  // returns that name.
  v.s_ = std::move(type_name);
  v.map_ = std::make_shared<const Map>(std::move(fields));
  return v;
}

TemplateValue TemplateValue::Func(TemplateFunc fn) {
  TemplateValue v;
  v.kind_ = Kind::kFunc;
  v.func_ = std::make_shared<const TemplateFunc>(std::move(fn));
  return v;
}

// A value of another kind has no list and reads as an empty one; the static object keeps the
// returned reference valid.
const TemplateValue::List& TemplateValue::AsList() const {
  static const List kEmpty;
  return list_ ? *list_ : kEmpty;
}

const TemplateValue::Map& TemplateValue::AsMap() const {
  static const Map kEmpty;
  return map_ ? *map_ : kEmpty;
}

std::string TemplateValue::TypeName() const {
  switch (kind_) {
    case Kind::kNil:
      return "<nil>";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kFloat:
      return "float64";
    case Kind::kString:
      return "string";
    case Kind::kList:
      return "[]interface {}";
    case Kind::kMap:
      return "map[string]interface {}";
    case Kind::kRecord:
      return s_;
    case Kind::kFunc:
      return "func";
  }
  // Reached only if kind_ holds none of the enumerators.
  return "<nil>";
}

std::string TemplateValue::String() const {
  switch (kind_) {
    case Kind::kNil:
      // Nothing prints this way only at the top level. Inside a container the callers below write
      // "<nil>" instead, so a list of 1 and nil gives "[1 <nil>]".
      return "<no value>";
    case Kind::kBool:
      return i_ ? "true" : "false";
    case Kind::kInt:
      return std::to_string(i_);
    case Kind::kFloat:
      return Sprintf("%v", f_);
    case Kind::kString:
      return s_;
    case Kind::kList: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : AsList()) {
        if (!first) out += ' ';
        first = false;
        out += e.IsNil() ? "<nil>" : e.String();
      }
      return out + "]";
    }
    case Kind::kMap: {
      std::string out = "map[";
      bool first = true;
      // The map is ordered, so the text is the same on each run: b = nil and a = 1 give "map[a:1
      // b:<nil>]".
      for (const auto& [k, e] : AsMap()) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + (e.IsNil() ? "<nil>" : e.String());
      }
      return out + "]";
    }
    case Kind::kRecord: {
      std::string out = "{";
      bool first = true;
      // Only the values are written, in the order of the field names rather than that of
      // declaration: b = 2 and a = 1 give "{1 2}".
      for (const auto& [k, e] : AsMap()) {
        if (!first) out += ' ';
        first = false;
        out += e.IsNil() ? "<nil>" : e.String();
      }
      return out + "}";
    }
    case Kind::kFunc:
      return "<func>";
  }
  return "";
}

bool TemplateValue::Truth() const {
  switch (kind_) {
    case Kind::kNil:
      return false;
    case Kind::kBool:
    case Kind::kInt:
      // Booleans are stored as 0 or 1 in the integer slot, so one test serves both kinds.
      return i_ != 0;
    case Kind::kFloat:
      // NaN compares unequal to 0 and so counts as true.
      return f_ != 0;
    case Kind::kString:
      return !s_.empty();
    case Kind::kList:
      return !AsList().empty();
    case Kind::kMap:
      return !AsMap().empty();
    case Kind::kRecord:
    case Kind::kFunc:
      return true;
  }
  return false;
}

bool operator==(const TemplateValue& a, const TemplateValue& b) {
  using K = TemplateValue::Kind;
  // No conversion between kinds: the integer 1 and the float 1.0 are unequal.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case K::kNil:
      return true;
    case K::kBool:
    case K::kInt:
      return a.i_ == b.i_;
    case K::kFloat:
      return a.f_ == b.f_;
    case K::kString:
      return a.s_ == b.s_;
    case K::kList:
      return a.AsList() == b.AsList();
    case K::kMap:
      return a.AsMap() == b.AsMap();
    case K::kRecord:
      // Records with equal fields but different type names are unequal.
      return a.s_ == b.s_ && a.AsMap() == b.AsMap();
    case K::kFunc:
      // Compares identity, as std::function has no equality of its own: copies of one value are
      // equal, two separate Func calls give unequal values.
      return a.func_ == b.func_;
  }
  return false;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  // Room for text that needs no escaping; escapes may make it grow.
  out.reserve(text.size());
  tmpl_internal::HtmlEscapeTo(text, out);
  return out;
}

const std::string& Template::name() const {
  // A default-constructed Template has no tree, and its name reads as empty.
  static const std::string kEmpty;
  return tree_ ? tree_->name : kEmpty;
}

}  // namespace mv::base
