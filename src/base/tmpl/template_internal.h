// The parts of the template engine shared between its files: the tokens the lexer
// (template_lexer.cpp) hands to the parser (template_parser.cpp), the tree the parser builds and
// the executor (template_exec.cpp) walks, and the escapes and built-in functions
// (template_funcs.cpp) that the executor calls. Internal to base/tmpl.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/tmpl/template.h"

namespace mv::base {
namespace tmpl_internal {

// ---------------------------------------------------------------------------------------------
// Tokens

enum class Tok {
  kText,
  kLeftDelim,
  kRightDelim,
  kIdentifier,
  kKeyword,
  kField,     // ".A.B": names in `names`
  kDot,       // "."
  kVariable,  // "$x.A.B": name in `text`, chain in `names`
  kString,    // value in `text`
  kNumber,
  kBool,
  kNil,
  kLeftParen,
  kRightParen,
  kPipe,
  kDeclare,
  kAssign,
  kComma,
  kEOF,
};

struct Token {
  Tok kind;
  size_t pos = 0;  // byte offset in the template text
  size_t end = 0;
  std::string text;
  std::vector<std::string> names;
  bool space_before = false;
};

// A syntax error at byte `pos` of the text; `Template::Parse` reports it with its line.
struct ParseError {
  size_t pos;
  std::string message;
};

// The line (from 1) and the column (from 0) of byte `pos` of `text`.
inline int LineOf(std::string_view text, size_t pos) {
  pos = std::min(pos, text.size());
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + pos, '\n'));
}

inline int ColumnOf(std::string_view text, size_t pos) {
  pos = std::min(pos, text.size());
  size_t nl = text.rfind('\n', pos == 0 ? 0 : pos - 1);
  if (pos == 0 || nl == std::string_view::npos) return static_cast<int>(pos);
  return static_cast<int>(pos - nl - 1);
}

// Splits a template text into tokens: texts between actions and the words of each action, ending
// with an EOF token. Throws ParseError.
std::vector<Token> Lex(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Parse tree

struct Pipe;

struct Operand {
  enum class Kind { kField, kVariable, kDot, kNil, kBool, kNumber, kString, kFunc, kPipe };
  Kind kind;
  size_t pos = 0;
  std::string source;              // its text, for messages
  std::string name;                // variable or function name
  std::vector<std::string> chain;  // fields after the operand
  TemplateValue literal;
  std::shared_ptr<Pipe> pipe;
};

struct Command {
  size_t pos = 0;
  std::vector<Operand> args;
};

struct Pipe {
  size_t pos = 0;
  std::vector<std::string> vars;  // declared or assigned variables
  bool assign = false;            // "=" rather than ":="
  std::vector<Command> cmds;
};

struct Node;
using List = std::vector<Node>;

struct Node {
  enum class Kind { kText, kAction, kIf, kRange, kWith, kBreak, kContinue, kTemplate };
  Kind kind;
  size_t pos = 0;
  std::string text;            // the text, or the name a {{template}} runs
  std::shared_ptr<Pipe> pipe;  // absent for {{template "n"}} without a pipeline
  std::shared_ptr<List> list;
  std::shared_ptr<List> else_list;
};

// A named template: {{define}} and {{block}} bodies, and the text outside them.
struct Definition {
  size_t pos = 0;
  std::shared_ptr<const List> body;
};
using Definitions = std::map<std::string, Definition, std::less<>>;

// The named templates of a text, parsed from its tokens; the text outside definitions is
// `name`. Throws ParseError.
Definitions Parse(std::string_view text, std::vector<Token> toks, const std::string& name);

// ---------------------------------------------------------------------------------------------
// Escapes and built-in functions

// What an escape would write, counted, so that its size is known before its text is built.
struct SizeCounter {
  size_t n = 0;
  SizeCounter& operator+=(char) {
    ++n;
    return *this;
  }
  SizeCounter& operator+=(std::string_view s) {
    n += s.size();
    return *this;
  }
};

// Runs `escape(text, out)` into a text when what it writes fits `limit` bytes; nullopt, with
// nothing built, when it does not.
template <typename Escape>
std::optional<std::string> EscapedWithin(std::string_view text, size_t limit, Escape escape) {
  // No escape writes less than its input.
  if (text.size() > limit) return std::nullopt;
  SizeCounter size;
  escape(text, size);
  if (size.n > limit) return std::nullopt;
  std::string out;
  out.reserve(size.n);
  escape(text, out);
  return out;
}

// HtmlEscape's rules; with `plus`, "+" too, which some browsers treat as a blank in attribute
// values (the escaping of inserted values in HTML-escaping templates).
template <typename Out>
void HtmlEscapeTo(std::string_view text, Out& out, bool plus = false) {
  for (char c : text) {
    switch (c) {
      case '+':
        if (plus) {
          out += "&#43;";
        } else {
          out += c;
        }
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\0':
        out += "\xEF\xBF\xBD";
        break;
      default:
        out += c;
    }
  }
}

// The built-in functions, unbounded ("and", "or" and "call" are the executor's own).
const TemplateFuncMap& Builtins();

// The built-in functions that build text, given the most bytes their text may hold: the text, an
// error, or nullopt when it would hold more (found before the text is built, or as soon as it
// passes the limit).
using TextBuiltin = Result<std::optional<std::string>> (*)(std::span<const TemplateValue> args,
                                                           size_t limit);
const std::map<std::string_view, TextBuiltin>& TextBuiltins();

}  // namespace tmpl_internal

struct Template::Tree {
  std::string name;
  std::string text;
  TemplateFuncMap funcs;
  TemplateOptions options;
  tmpl_internal::Definitions defs;  // holds `name` too
};

}  // namespace mv::base
