#include "base/tmpl/template.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>

#include "base/sprintf.h"
#include "base/strings.h"

namespace mv::base {

// ---------------------------------------------------------------------------------------------
// Values

TemplateValue TemplateValue::Record(std::string type_name, Map fields) {
  TemplateValue v;
  v.kind_ = Kind::kRecord;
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
  return "<nil>";
}

std::string TemplateValue::String() const {
  switch (kind_) {
    case Kind::kNil:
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
      return i_ != 0;
    case Kind::kFloat:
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
      return a.s_ == b.s_ && a.AsMap() == b.AsMap();
    case K::kFunc:
      return a.func_ == b.func_;
  }
  return false;
}

namespace {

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

}  // namespace

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  HtmlEscapeTo(text, out);
  return out;
}

namespace {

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

}  // namespace

// ---------------------------------------------------------------------------------------------
// Parse tree

namespace tmpl_tree {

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

}  // namespace tmpl_tree

struct Template::Tree {
  std::string name;
  std::string text;
  TemplateFuncMap funcs;
  TemplateOptions options;
  tmpl_tree::Definitions defs;  // holds `name` too
};

namespace {

using namespace tmpl_tree;

struct ParseError {
  size_t pos;
  std::string message;
};

int LineOf(std::string_view text, size_t pos) {
  pos = std::min(pos, text.size());
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + pos, '\n'));
}

int ColumnOf(std::string_view text, size_t pos) {
  pos = std::min(pos, text.size());
  size_t nl = text.rfind('\n', pos == 0 ? 0 : pos - 1);
  if (pos == 0 || nl == std::string_view::npos) return static_cast<int>(pos);
  return static_cast<int>(pos - nl - 1);
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

constexpr std::string_view kLeft = "{{";
constexpr std::string_view kRight = "}}";

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  std::vector<Token> Run() {
    std::vector<Token> out;
    size_t pos = 0;
    bool trim_next = false;
    while (pos <= text_.size()) {
      size_t open = text_.find(kLeft, pos);
      size_t text_end = open == std::string_view::npos ? text_.size() : open;
      std::string_view piece = text_.substr(pos, text_end - pos);
      if (trim_next) {
        while (!piece.empty() && IsSpace(piece.front())) piece.remove_prefix(1);
        trim_next = false;
      }
      bool trim_left = open != std::string_view::npos && open + 3 < text_.size() + 1 &&
                       text_.substr(open + 2).starts_with("-") && open + 3 < text_.size() &&
                       IsSpace(text_[open + 3]);
      if (trim_left) {
        while (!piece.empty() && IsSpace(piece.back())) piece.remove_suffix(1);
      }
      if (!piece.empty()) {
        out.push_back(Token{Tok::kText, pos, text_end, std::string(piece), {}, false});
      }
      if (open == std::string_view::npos) break;
      size_t p = open + 2 + (trim_left ? 2 : 0);
      // Comments stand alone in their action.
      if (text_.substr(p).starts_with("/*")) {
        size_t close = text_.find("*/", p + 2);
        if (close == std::string_view::npos) throw ParseError{open, "unclosed comment"};
        size_t q = close + 2;
        if (text_.substr(q).starts_with(" -}}") || text_.substr(q).starts_with("\t-}}") ||
            text_.substr(q).starts_with("\n-}}") || text_.substr(q).starts_with("\r-}}")) {
          trim_next = true;
          q += 4;
        } else if (text_.substr(q).starts_with(kRight)) {
          q += 2;
        } else {
          throw ParseError{open, "comment ends before closing delimiter"};
        }
        pos = q;
        continue;
      }
      out.push_back(Token{Tok::kLeftDelim, open, p, "{{", {}, false});
      pos = LexAction(p, out, &trim_next);
    }
    out.push_back(Token{Tok::kEOF, text_.size(), text_.size(), "", {}, false});
    return out;
  }

 private:
  // Lexes one action from `p` through its closing delimiter; returns the position after it.
  size_t LexAction(size_t p, std::vector<Token>& out, bool* trim_next) {
    int paren_depth = 0;
    while (true) {
      bool space = false;
      while (p < text_.size() && IsSpace(text_[p])) {
        ++p;
        space = true;
      }
      if (p >= text_.size()) throw ParseError{p, "unclosed action"};
      std::string_view rest = text_.substr(p);
      if (space && rest.starts_with("-}}")) {
        out.push_back(Token{Tok::kRightDelim, p, p + 3, "}}", {}, true});
        *trim_next = true;
        return p + 3;
      }
      if (rest.starts_with(kRight)) {
        if (paren_depth > 0) throw ParseError{p, "unclosed left paren"};
        out.push_back(Token{Tok::kRightDelim, p, p + 2, "}}", {}, space});
        return p + 2;
      }
      char c = text_[p];
      Token t{Tok::kEOF, p, p + 1, std::string(1, c), {}, space};
      if (c == '(') {
        t.kind = Tok::kLeftParen;
        ++paren_depth;
        ++p;
      } else if (c == ')') {
        if (paren_depth == 0) throw ParseError{p, "unexpected right paren"};
        --paren_depth;
        t.kind = Tok::kRightParen;
        ++p;
      } else if (c == '|') {
        t.kind = Tok::kPipe;
        ++p;
      } else if (c == ',') {
        t.kind = Tok::kComma;
        ++p;
      } else if (rest.starts_with(":=")) {
        t.kind = Tok::kDeclare;
        t.text = ":=";
        p += 2;
      } else if (c == '=') {
        t.kind = Tok::kAssign;
        ++p;
      } else if (c == '"') {
        p = LexQuoted(p, &t);
      } else if (c == '`') {
        size_t close = text_.find('`', p + 1);
        if (close == std::string_view::npos) throw ParseError{p, "unterminated raw quoted string"};
        t.kind = Tok::kString;
        t.text = std::string(text_.substr(p + 1, close - p - 1));
        p = close + 1;
      } else if (c == '.' && (p + 1 >= text_.size() || !IsAlnum(text_[p + 1]) ||
                              (text_[p + 1] >= '0' && text_[p + 1] <= '9'))) {
        if (p + 1 < text_.size() && text_[p + 1] >= '0' && text_[p + 1] <= '9') {
          p = LexNumber(p, &t);
        } else {
          t.kind = Tok::kDot;
          ++p;
        }
      } else if (c == '.') {
        t.kind = Tok::kField;
        p = LexChain(p, &t.names);
      } else if (c == '$') {
        size_t q = p + 1;
        while (q < text_.size() && IsAlnum(text_[q])) ++q;
        t.kind = Tok::kVariable;
        t.text = std::string(text_.substr(p, q - p));
        p = q;
        if (p < text_.size() && text_[p] == '.' && p + 1 < text_.size() && IsAlnum(text_[p + 1])) {
          p = LexChain(p, &t.names);
        }
      } else if ((c >= '0' && c <= '9') || c == '-' || c == '+') {
        p = LexNumber(p, &t);
      } else if (IsAlnum(c)) {
        size_t q = p;
        while (q < text_.size() && IsAlnum(text_[q])) ++q;
        t.text = std::string(text_.substr(p, q - p));
        static constexpr std::string_view kKeywords[] = {"if",       "else",  "end",      "range",
                                                         "with",     "break", "continue", "define",
                                                         "template", "block"};
        if (t.text == "true" || t.text == "false") {
          t.kind = Tok::kBool;
        } else if (t.text == "nil") {
          t.kind = Tok::kNil;
        } else if (std::find(std::begin(kKeywords), std::end(kKeywords), t.text) !=
                   std::end(kKeywords)) {
          t.kind = Tok::kKeyword;
        } else {
          t.kind = Tok::kIdentifier;
        }
        p = q;
      } else {
        throw ParseError{p, Sprintf("unrecognized character in action: %q", std::string(1, c))};
      }
      t.end = p;
      out.push_back(std::move(t));
    }
  }

  size_t LexChain(size_t p, std::vector<std::string>* names) {
    while (p < text_.size() && text_[p] == '.' && p + 1 < text_.size() && IsAlnum(text_[p + 1])) {
      size_t q = p + 1;
      while (q < text_.size() && IsAlnum(text_[q])) ++q;
      names->emplace_back(text_.substr(p + 1, q - p - 1));
      p = q;
    }
    return p;
  }

  size_t LexNumber(size_t p, Token* t) {
    size_t q = p;
    if (q < text_.size() && (text_[q] == '-' || text_[q] == '+')) ++q;
    while (q < text_.size() && (IsAlnum(text_[q]) || text_[q] == '.' ||
                                ((text_[q] == '-' || text_[q] == '+') &&
                                 (text_[q - 1] == 'e' || text_[q - 1] == 'E')))) {
      ++q;
    }
    t->kind = Tok::kNumber;
    t->text = std::string(text_.substr(p, q - p));
    return q;
  }

  size_t LexQuoted(size_t p, Token* t) {
    std::string value;
    size_t q = p + 1;
    while (true) {
      if (q >= text_.size() || text_[q] == '\n') throw ParseError{p, "unterminated quoted string"};
      char c = text_[q];
      if (c == '"') break;
      if (c != '\\') {
        value += c;
        ++q;
        continue;
      }
      if (q + 1 >= text_.size()) throw ParseError{p, "unterminated quoted string"};
      char e = text_[q + 1];
      q += 2;
      switch (e) {
        case 'n':
          value += '\n';
          break;
        case 't':
          value += '\t';
          break;
        case 'r':
          value += '\r';
          break;
        case 'a':
          value += '\a';
          break;
        case 'b':
          value += '\b';
          break;
        case 'f':
          value += '\f';
          break;
        case 'v':
          value += '\v';
          break;
        case '\\':
        case '"':
        case '\'':
          value += e;
          break;
        case 'x': {
          if (q + 2 > text_.size()) throw ParseError{p, "invalid syntax in quoted string"};
          unsigned v = 0;
          auto r = std::from_chars(text_.data() + q, text_.data() + q + 2, v, 16);
          if (r.ec != std::errc() || r.ptr != text_.data() + q + 2) {
            throw ParseError{p, "invalid syntax in quoted string"};
          }
          value += static_cast<char>(v);
          q += 2;
          break;
        }
        case 'u':
        case 'U': {
          size_t n = e == 'u' ? 4 : 8;
          if (q + n > text_.size()) throw ParseError{p, "invalid syntax in quoted string"};
          uint32_t cp = 0;
          auto r = std::from_chars(text_.data() + q, text_.data() + q + n, cp, 16);
          if (r.ec != std::errc() || r.ptr != text_.data() + q + n || cp > 0x10FFFF) {
            throw ParseError{p, "invalid syntax in quoted string"};
          }
          AppendUtf8(cp, &value);
          q += n;
          break;
        }
        default:
          throw ParseError{p, "invalid syntax in quoted string"};
      }
    }
    t->kind = Tok::kString;
    t->text = std::move(value);
    return q + 1;
  }

  static void AppendUtf8(uint32_t cp, std::string* out) {
    if (cp < 0x80) {
      *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      *out += static_cast<char>(0xC0 | (cp >> 6));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *out += static_cast<char>(0xE0 | (cp >> 12));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | (cp >> 18));
      *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::string_view text_;
};

std::optional<TemplateValue> ParseNumber(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  std::string clean;
  for (char c : digits) {
    if (c != '_') clean += c;
  }
  if (clean.empty()) return std::nullopt;
  int base = 10;
  std::string_view body = clean;
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    base = 16;
    body.remove_prefix(2);
  } else if (body.size() > 2 && body[0] == '0' && (body[1] == 'o' || body[1] == 'O')) {
    base = 8;
    body.remove_prefix(2);
  } else if (body.size() > 2 && body[0] == '0' && (body[1] == 'b' || body[1] == 'B')) {
    base = 2;
    body.remove_prefix(2);
  }
  uint64_t u = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), u, base);
  if (r.ec == std::errc() && r.ptr == body.data() + body.size()) {
    if (u <= static_cast<uint64_t>(INT64_MAX) + (neg ? 1 : 0)) {
      return TemplateValue(neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u));
    }
  }
  if (base != 10) return std::nullopt;
  double f = 0;
  auto rf = std::from_chars(clean.data(), clean.data() + clean.size(), f);
  if (rf.ec != std::errc() || rf.ptr != clean.data() + clean.size()) return std::nullopt;
  return TemplateValue(neg ? -f : f);
}

class Parser {
 public:
  Parser(std::string_view text, std::vector<Token> toks) : text_(text), toks_(std::move(toks)) {
    scopes_.push_back({"$"});
  }

  // The named templates of the text; the text outside definitions is `name`.
  Definitions Run(const std::string& name) {
    auto root = std::make_shared<List>();
    std::string stop = ParseList(root.get(), /*top=*/true);
    if (!stop.empty()) throw ParseError{last_stop_pos_, Sprintf("unexpected {{%s}}", stop)};
    Define(name, 0, std::move(root));
    return std::move(defs_);
  }

 private:
  const Token& Peek(size_t ahead = 0) const {
    return toks_[std::min(i_ + ahead, toks_.size() - 1)];
  }
  const Token& Next() {
    const Token& t = Peek();
    if (i_ < toks_.size() - 1) ++i_;
    return t;
  }

  bool Declared(const std::string& name) const {
    for (const auto& scope : scopes_) {
      if (std::find(scope.begin(), scope.end(), name) != scope.end()) return true;
    }
    return false;
  }

  // Parses nodes into `list` until EOF ("" returned) or an "end"/"else" action (its keyword
  // returned; the delimiter after "end" is consumed, after "else" it is not). Only the `top`
  // list of the text may hold definitions.
  std::string ParseList(List* list, bool top = false) {
    while (true) {
      const Token& t = Peek();
      if (t.kind == Tok::kEOF) return "";
      if (t.kind == Tok::kText) {
        Next();
        list->push_back(Node{Node::Kind::kText, t.pos, t.text, nullptr, nullptr, nullptr});
        continue;
      }
      // A left delimiter.
      size_t open = Next().pos;
      const Token& k = Peek();
      if (k.kind == Tok::kKeyword) {
        if (k.text == "end" || k.text == "else") {
          Next();
          last_stop_pos_ = open;
          if (k.text == "end") Expect(Tok::kRightDelim, "end");
          return k.text;
        }
        if (k.text == "if" || k.text == "range" || k.text == "with") {
          Next();
          list->push_back(ParseControl(k.text, open));
          continue;
        }
        if (k.text == "define") {
          Next();
          if (!top) throw ParseError{open, "unexpected <define> in command"};
          ParseDefinition("define", open);
          continue;
        }
        if (k.text == "template") {
          Next();
          list->push_back(ParseTemplateCall(open));
          continue;
        }
        if (k.text == "block") {
          Next();
          list->push_back(ParseDefinition("block", open));
          continue;
        }
        if (k.text == "break" || k.text == "continue") {
          Next();
          if (range_depth_ == 0)
            throw ParseError{open, Sprintf("{{%s}} outside {{range}}", k.text)};
          Expect(Tok::kRightDelim, k.text);
          list->push_back(Node{k.text == "break" ? Node::Kind::kBreak : Node::Kind::kContinue, open,
                               "", nullptr, nullptr, nullptr});
          continue;
        }
        throw ParseError{open, Sprintf("{{%s}} is not supported", k.text)};
      }
      auto pipe =
          ParsePipe("command", open, /*allow_decl=*/true, /*range=*/false, Tok::kRightDelim);
      list->push_back(Node{Node::Kind::kAction, open, "", pipe, nullptr, nullptr});
    }
  }

  Node ParseControl(const std::string& kind, size_t open) {
    DepthGuard guard(this, open);
    Node node{kind == "if"      ? Node::Kind::kIf
              : kind == "range" ? Node::Kind::kRange
                                : Node::Kind::kWith,
              open,
              "",
              nullptr,
              std::make_shared<List>(),
              nullptr};
    scopes_.emplace_back();
    node.pipe = ParsePipe(kind, open, true, kind == "range", Tok::kRightDelim);
    if (kind == "range") ++range_depth_;
    std::string stop = ParseList(node.list.get());
    if (kind == "range") --range_depth_;
    if (stop.empty()) throw ParseError{text_.size(), Sprintf("unexpected EOF in %s", kind)};
    if (stop == "else") {
      node.else_list = std::make_shared<List>();
      const Token& k = Peek();
      if (k.kind == Tok::kKeyword && (k.text == "if" || k.text == "with") && kind != "range") {
        // "else if" and "else with" chain into a nested action that ends with this one.
        if (k.text != kind) {
          throw ParseError{k.pos, Sprintf("unexpected %q after {{else}} of %s", k.text, kind)};
        }
        Next();
        node.else_list->push_back(ParseControl(k.text, k.pos));
      } else {
        Expect(Tok::kRightDelim, "else");
        std::string stop2 = ParseList(node.else_list.get());
        if (stop2 != "end") {
          throw ParseError{stop2.empty() ? text_.size() : last_stop_pos_,
                           stop2.empty() ? Sprintf("unexpected EOF in %s", kind)
                                         : "expected end; found {{else}}"};
        }
      }
    }
    scopes_.pop_back();
    return node;
  }

  // {{template "n"}} or {{template "n" pipeline}}, after the keyword.
  Node ParseTemplateCall(size_t open) {
    Node node{
        Node::Kind::kTemplate, open, TemplateName("template clause"), nullptr, nullptr, nullptr};
    if (Peek().kind == Tok::kRightDelim) {
      Next();
    } else {
      node.pipe = ParsePipe("template clause", open, true, false, Tok::kRightDelim);
    }
    return node;
  }

  std::string TemplateName(const std::string& context) {
    const Token& t = Peek();
    if (t.kind != Tok::kString) throw Unexpected(t, context);
    return Next().text;
  }

  // {{define "n"}}body{{end}} or {{block "n" pipeline}}body{{end}}, after the keyword. The body
  // is a template of its own: no variables but "$" and no enclosing range. A block gives the
  // call that runs the body in its place.
  Node ParseDefinition(const std::string& kind, size_t open) {
    DepthGuard guard(this, open);
    const std::string context = kind + " clause";
    Node call{Node::Kind::kTemplate, open, TemplateName(context), nullptr, nullptr, nullptr};
    if (kind == "block") {
      call.pipe = ParsePipe(context, open, true, false, Tok::kRightDelim);
    } else {
      Expect(Tok::kRightDelim, context);
    }
    auto body = std::make_shared<List>();
    std::vector<std::vector<std::string>> outer_scopes = {{"$"}};
    std::swap(scopes_, outer_scopes);
    int outer_range_depth = std::exchange(range_depth_, 0);
    std::string stop = ParseList(body.get());
    scopes_ = std::move(outer_scopes);
    range_depth_ = outer_range_depth;
    if (stop.empty()) throw ParseError{text_.size(), Sprintf("unexpected EOF in %s", context)};
    if (stop != "end")
      throw ParseError{last_stop_pos_, Sprintf("unexpected {{%s}} in %s", stop, context)};
    Define(call.text, open, std::move(body));
    return call;
  }

  // A body of blanks alone gives way to any other definition of its name and never replaces
  // one; two definitions of a name that both hold more are an error.
  void Define(const std::string& name, size_t pos, std::shared_ptr<const List> body) {
    auto it = defs_.find(name);
    if (it == defs_.end()) {
      defs_.emplace(name, Definition{pos, std::move(body)});
    } else if (IsBlank(*it->second.body)) {
      it->second = Definition{pos, std::move(body)};
    } else if (!IsBlank(*body)) {
      throw ParseError{std::max(pos, it->second.pos),
                       Sprintf("multiple definition of template %q", name)};
    }
  }

  static bool IsBlank(const List& list) {
    return std::all_of(list.begin(), list.end(), [](const Node& n) {
      return n.kind == Node::Kind::kText && TrimSpace(n.text).empty();
    });
  }

  void Expect(Tok kind, const std::string& context) {
    const Token& t = Peek();
    if (t.kind != kind) throw Unexpected(t, context);
    Next();
  }

  ParseError Unexpected(const Token& t, const std::string& context) const {
    if (t.kind == Tok::kEOF) return ParseError{t.pos, "unclosed action"};
    std::string shown = t.kind == Tok::kString ? Sprintf("%q", t.text)
                                               : std::string(text_.substr(t.pos, t.end - t.pos));
    return ParseError{t.pos, Sprintf("unexpected %q in %s", shown, context)};
  }

  std::shared_ptr<Pipe> ParsePipe(const std::string& context, size_t pos, bool allow_decl,
                                  bool range, Tok end) {
    DepthGuard guard(this, pos);
    auto pipe = std::make_shared<Pipe>();
    pipe->pos = pos;
    if (allow_decl && Peek().kind == Tok::kVariable && Peek().names.empty()) {
      // "$x :=", "$x =", or in range "$i, $e :=".
      const Token& v = Peek();
      const Token& after = Peek(1);
      if (after.kind == Tok::kDeclare || after.kind == Tok::kAssign) {
        Next();
        Next();
        pipe->vars.push_back(v.text);
        pipe->assign = after.kind == Tok::kAssign;
      } else if (range && after.kind == Tok::kComma && Peek(2).kind == Tok::kVariable &&
                 Peek(3).kind == Tok::kDeclare) {
        pipe->vars.push_back(v.text);
        Next();
        Next();
        pipe->vars.push_back(Next().text);
        Next();
      }
      for (const auto& name : pipe->vars) {
        if (pipe->assign) {
          if (!Declared(name)) throw ParseError{v.pos, Sprintf("undefined variable %q", name)};
        } else {
          scopes_.back().push_back(name);
        }
      }
    }
    while (true) {
      const Token& t = Peek();
      if (t.kind == end) {
        Next();
        break;
      }
      if (t.kind == Tok::kEOF) throw ParseError{t.pos, "unclosed action"};
      pipe->cmds.push_back(ParseCommand(context, end));
      if (Peek().kind == Tok::kPipe) {
        Next();
        if (Peek().kind == end) throw ParseError{Peek().pos, "missing command after pipe"};
      }
    }
    if (pipe->cmds.empty()) throw ParseError{pos, Sprintf("missing value for %s", context)};
    for (size_t c = 1; c < pipe->cmds.size(); ++c) {
      const Operand& first = pipe->cmds[c].args.front();
      if (first.kind != Operand::Kind::kFunc && first.kind != Operand::Kind::kField &&
          first.kind != Operand::Kind::kVariable && first.kind != Operand::Kind::kPipe) {
        throw ParseError{first.pos, Sprintf("non executable command in pipeline stage %d", c + 1)};
      }
    }
    return pipe;
  }

  Command ParseCommand(const std::string& context, Tok end) {
    Command cmd;
    cmd.pos = Peek().pos;
    while (true) {
      const Token& t = Peek();
      if (t.kind == end || t.kind == Tok::kPipe) break;
      if (!cmd.args.empty() && !t.space_before && t.kind != Tok::kLeftParen) {
        throw ParseError{t.pos, "missing space?"};
      }
      cmd.args.push_back(ParseOperand(context));
    }
    if (cmd.args.empty()) throw ParseError{cmd.pos, "empty command"};
    if (cmd.args.front().kind == Operand::Kind::kNil && cmd.args.front().chain.empty()) {
      throw ParseError{cmd.pos, "nil is not a command"};
    }
    return cmd;
  }

  Operand ParseOperand(const std::string& context) {
    const Token& t = Next();
    Operand op;
    op.pos = t.pos;
    switch (t.kind) {
      case Tok::kField:
        op.kind = Operand::Kind::kField;
        op.chain = t.names;
        break;
      case Tok::kVariable:
        if (!Declared(t.text)) throw ParseError{t.pos, Sprintf("undefined variable %q", t.text)};
        op.kind = Operand::Kind::kVariable;
        op.name = t.text;
        op.chain = t.names;
        break;
      case Tok::kDot:
        op.kind = Operand::Kind::kDot;
        break;
      case Tok::kNil:
        op.kind = Operand::Kind::kNil;
        break;
      case Tok::kBool:
        op.kind = Operand::Kind::kBool;
        op.literal = TemplateValue(t.text == "true");
        break;
      case Tok::kNumber: {
        auto n = ParseNumber(t.text);
        if (!n) throw ParseError{t.pos, Sprintf("bad number syntax: %q", t.text)};
        op.kind = Operand::Kind::kNumber;
        op.literal = *n;
        break;
      }
      case Tok::kString:
        op.kind = Operand::Kind::kString;
        op.literal = TemplateValue(t.text);
        break;
      case Tok::kIdentifier:
        op.kind = Operand::Kind::kFunc;
        op.name = t.text;
        break;
      case Tok::kLeftParen:
        op.kind = Operand::Kind::kPipe;
        op.pipe = ParsePipe("parenthesized pipeline", t.pos, false, false, Tok::kRightParen);
        break;
      default:
        throw Unexpected(t, "operand");
    }
    // A field chain written straight after the operand: "(pipe).A", "$x.A" already lexed.
    while (Peek().kind == Tok::kField && !Peek().space_before) {
      if (op.kind == Operand::Kind::kField || op.kind == Operand::Kind::kDot ||
          op.kind == Operand::Kind::kVariable || op.kind == Operand::Kind::kPipe) {
        const auto& names = Next().names;
        op.chain.insert(op.chain.end(), names.begin(), names.end());
      } else {
        throw ParseError{Peek().pos, Sprintf("unexpected . after term %q", t.text)};
      }
    }
    op.source = std::string(text_.substr(op.pos, toks_[i_ - 1].end - op.pos));
    (void)context;
    return op;
  }

  std::string_view text_;
  std::vector<Token> toks_;
  size_t i_ = 0;
  size_t last_stop_pos_ = 0;
  int range_depth_ = 0;
  int depth_ = 0;

  // Bounds nesting so that a hostile template cannot exhaust the stack.
  struct DepthGuard {
    DepthGuard(Parser* p, size_t pos) : p_(p) {
      if (++p_->depth_ > kMaxDepth) throw ParseError{pos, "max depth exceeded"};
    }
    ~DepthGuard() { --p_->depth_; }
    Parser* p_;
  };
  static constexpr int kMaxDepth = 1000;
  std::vector<std::vector<std::string>> scopes_;
  Definitions defs_;
};

// ---------------------------------------------------------------------------------------------
// Execution

struct ExecError {
  size_t pos;
  std::string at;
  std::string message;
};

// One of the limits of `TemplateOptions` was reached at `pos`.
struct LimitError {
  size_t pos;
  std::string message;
};

enum class Flow { kNormal, kBreak, kContinue };

bool IsNumber(const TemplateValue& v) {
  return v.kind() == TemplateValue::Kind::kInt || v.kind() == TemplateValue::Kind::kFloat;
}
double NumberOf(const TemplateValue& v) {
  return v.kind() == TemplateValue::Kind::kInt ? static_cast<double>(v.AsInt()) : v.AsFloat();
}

// The text of "print" and "println"; nullopt as soon as it would pass `limit` bytes.
std::optional<std::string> Sprint(std::span<const TemplateValue> args, bool line, size_t limit) {
  std::string out;
  const auto add = [&](std::string_view text) {
    if (text.size() > limit - out.size()) return false;
    out += text;
    return true;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    bool is_string = args[i].kind() == TemplateValue::Kind::kString;
    bool prev_string = i > 0 && args[i - 1].kind() == TemplateValue::Kind::kString;
    if (i > 0 && (line || (!is_string && !prev_string)) && !add(" ")) return std::nullopt;
    const bool added = args[i].IsNil() ? add("<nil>")
                       : is_string     ? add(args[i].AsString())
                                       : add(args[i].String());
    if (!added) return std::nullopt;
  }
  if (line && !add("\n")) return std::nullopt;
  return out;
}

std::string ValueText(const void* obj, bool) {
  const auto* v = static_cast<const TemplateValue*>(obj);
  return v->IsNil() ? "<nil>" : v->String();
}

// The text of "printf"; nullopt when it would pass `limit` bytes, found before the verb that
// would pass it is written.
Result<std::optional<std::string>> Printf(std::span<const TemplateValue> args, size_t limit) {
  using fmt_internal::Arg;
  using fmt_internal::Kind;
  if (args.empty() || args[0].kind() != TemplateValue::Kind::kString) {
    return Fail(Sprintf("wrong type for value; expected string; got %s",
                        args.empty() ? std::string("<nil>") : args[0].TypeName()));
  }
  std::vector<Arg> records;
  records.reserve(args.size() - 1);
  for (size_t i = 1; i < args.size(); ++i) {
    const TemplateValue& v = args[i];
    Arg a;
    switch (v.kind()) {
      case TemplateValue::Kind::kNil:
        a.kind = Kind::kNil;
        a.type_name = [] { return std::string("<nil>"); };
        break;
      case TemplateValue::Kind::kBool:
        a.kind = Kind::kBool;
        a.b = v.AsBool();
        a.type_name = [] { return std::string("bool"); };
        break;
      case TemplateValue::Kind::kInt:
        a.kind = Kind::kInt;
        a.i = v.AsInt();
        a.type_name = [] { return std::string("int"); };
        break;
      case TemplateValue::Kind::kFloat:
        a.kind = Kind::kFloat64;
        a.f = v.AsFloat();
        a.type_name = [] { return std::string("float64"); };
        break;
      case TemplateValue::Kind::kString:
        a.kind = Kind::kString;
        a.s = v.AsString();
        a.type_name = [] { return std::string("string"); };
        break;
      default:
        a.kind = Kind::kStringer;
        a.obj = &v;
        a.text = &ValueText;
        if (v.kind() == TemplateValue::Kind::kList) {
          a.type_name = [] { return std::string("[]interface {}"); };
        } else if (v.kind() == TemplateValue::Kind::kFunc) {
          a.type_name = [] { return std::string("func"); };
        } else {
          a.type_name = [] { return std::string("map[string]interface {}"); };
        }
        break;
    }
    records.push_back(a);
  }
  std::string out;
  if (!fmt_internal::FormatTo(&out, args[0].AsString(), records, limit)) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(std::move(out));
}

template <typename Out>
void UrlQueryEscapeTo(std::string_view s, Out& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

// -1, 0 or 1; an error when the two cannot be ordered.
Result<int> Compare(const TemplateValue& a, const TemplateValue& b, bool ordered) {
  using K = TemplateValue::Kind;
  if (IsNumber(a) && IsNumber(b)) {
    if (a.kind() == K::kInt && b.kind() == K::kInt) {
      return a.AsInt() < b.AsInt() ? -1 : (a.AsInt() > b.AsInt() ? 1 : 0);
    }
    double x = NumberOf(a), y = NumberOf(b);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a.kind() != b.kind()) return Fail("incompatible types for comparison");
  switch (a.kind()) {
    case K::kString:
      return a.AsString() < b.AsString() ? -1 : (a.AsString() > b.AsString() ? 1 : 0);
    case K::kBool:
      if (ordered) return Fail("invalid type for comparison");
      return a.AsBool() == b.AsBool() ? 0 : 1;
    case K::kNil:
      if (ordered) return Fail("invalid type for comparison");
      return 0;
    default:
      return Fail("invalid type for comparison");
  }
}

Result<TemplateValue> Length(std::span<const TemplateValue> args) {
  if (args.size() != 1)
    return Fail(Sprintf("wrong number of args for len: want 1 got %d", args.size()));
  const auto& v = args[0];
  switch (v.kind()) {
    case TemplateValue::Kind::kString:
      return TemplateValue(static_cast<int64_t>(v.AsString().size()));
    case TemplateValue::Kind::kList:
      return TemplateValue(static_cast<int64_t>(v.AsList().size()));
    case TemplateValue::Kind::kMap:
      return TemplateValue(static_cast<int64_t>(v.AsMap().size()));
    default:
      return Fail(Sprintf("len of type %s", v.TypeName()));
  }
}

// The position `key` names in a list or text of `len` elements, from 0 to `len` itself.
Result<int64_t> IndexArg(const TemplateValue& key, int64_t len) {
  if (key.kind() != TemplateValue::Kind::kInt) {
    return Fail(Sprintf("cannot index slice/array with type %s", key.TypeName()));
  }
  if (key.AsInt() < 0 || key.AsInt() > len) {
    return Fail(Sprintf("index out of range: %d", key.AsInt()));
  }
  return key.AsInt();
}

// slice x, slice x i, slice x i j and (lists only) slice x i j k, as x[i:j:k] reads: bytes of a
// text, elements of a list. A list's capacity is its length, so k only bounds j.
Result<TemplateValue> Slice(std::span<const TemplateValue> args) {
  if (args.empty()) return Fail("wrong number of args for slice: want at least 1 got 0");
  const TemplateValue& item = args[0];
  const auto indexes = args.subspan(1);
  if (item.IsNil()) return Fail("slice of untyped nil");
  if (indexes.size() > 3) return Fail(Sprintf("too many slice indexes: %d", indexes.size()));
  int64_t len = 0;
  if (item.kind() == TemplateValue::Kind::kString) {
    if (indexes.size() == 3) return Fail("cannot 3-index slice a string");
    len = static_cast<int64_t>(item.AsString().size());
  } else if (item.kind() == TemplateValue::Kind::kList) {
    len = static_cast<int64_t>(item.AsList().size());
  } else {
    return Fail(Sprintf("can't slice item of type %s", item.TypeName()));
  }
  int64_t idx[3] = {0, len, len};
  for (size_t i = 0; i < indexes.size(); ++i) {
    auto x = IndexArg(indexes[i], len);
    if (!x) return Fail(x.error());
    idx[i] = *x;
  }
  for (size_t i = 0; i + 1 < std::max<size_t>(indexes.size(), 2); ++i) {
    if (idx[i] > idx[i + 1])
      return Fail(Sprintf("invalid slice index: %d > %d", idx[i], idx[i + 1]));
  }
  const auto from = static_cast<size_t>(idx[0]), to = static_cast<size_t>(idx[1]);
  if (item.kind() == TemplateValue::Kind::kString) {
    return TemplateValue(item.AsString().substr(from, to - from));
  }
  const auto& list = item.AsList();
  return TemplateValue(TemplateValue::List(list.begin() + from, list.begin() + to));
}

// Printable as %q sees it, so that "js" and "%q" agree on which runes stay as they are.
bool IsPrintRune(std::string_view encoded) {
  return Sprintf("%q", encoded).size() == encoded.size() + 2;
}

template <typename Out>
void JsEscapeTo(std::string_view text, Out& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto unicode = [](Out* out, uint32_t unit) {
    *out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) *out += kHex[(unit >> shift) & 0xF];
  };
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '\\':
          out += "\\\\";
          break;
        case '\'':
          out += "\\'";
          break;
        case '"':
          out += "\\\"";
          break;
        case '<':
        case '>':
        case '&':
        case '=':
          unicode(&out, c);
          break;
        default:
          if (c < ' ') {
            unicode(&out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      continue;
    }
    const Rune r = DecodeRune(text, i);
    const std::string_view encoded = text.substr(i, r.size);
    i += r.size;
    // Bytes that are not UTF-8 pass as they are, as does every printable rune.
    if (r.value == 0xFFFD || IsPrintRune(encoded)) {
      out += encoded;
    } else if (r.value < 0x10000) {
      unicode(&out, r.value);
    } else {
      // A JavaScript string holds UTF-16, so a rune past the first plane is a surrogate pair.
      unicode(&out, 0xD800 + ((r.value - 0x10000) >> 10));
      unicode(&out, 0xDC00 + ((r.value - 0x10000) & 0x3FF));
    }
  }
}

// The built-in functions that build text, given the most bytes their text may hold: the text, an
// error, or nullopt when it would hold more (found before the text is built, or as soon as it
// passes the limit).
using TextBuiltin = Result<std::optional<std::string>> (*)(std::span<const TemplateValue> args,
                                                           size_t limit);

template <void (*kEscape)(std::string_view, std::string&),
          void (*kCount)(std::string_view, SizeCounter&)>
Result<std::optional<std::string>> EscapedPrint(std::span<const TemplateValue> args, size_t limit) {
  auto text = Sprint(args, false, limit);
  if (!text) return text;
  return EscapedWithin(*text, limit, [](std::string_view t, auto& out) {
    if constexpr (std::is_same_v<std::decay_t<decltype(out)>, SizeCounter>) {
      kCount(t, out);
    } else {
      kEscape(t, out);
    }
  });
}

void HtmlEscapeString(std::string_view t, std::string& out) { HtmlEscapeTo(t, out); }
void HtmlEscapeCount(std::string_view t, SizeCounter& out) { HtmlEscapeTo(t, out); }

const std::map<std::string_view, TextBuiltin>& TextBuiltins() {
  static const std::map<std::string_view, TextBuiltin> kFuncs = {
      {"print",
       [](std::span<const TemplateValue> a, size_t limit) -> Result<std::optional<std::string>> {
         return Sprint(a, false, limit);
       }},
      {"println",
       [](std::span<const TemplateValue> a, size_t limit) -> Result<std::optional<std::string>> {
         return Sprint(a, true, limit);
       }},
      {"printf", Printf},
      {"html", EscapedPrint<HtmlEscapeString, HtmlEscapeCount>},
      {"urlquery", EscapedPrint<UrlQueryEscapeTo<std::string>, UrlQueryEscapeTo<SizeCounter>>},
      {"js", EscapedPrint<JsEscapeTo<std::string>, JsEscapeTo<SizeCounter>>},
  };
  return kFuncs;
}

Result<TemplateValue> Index(std::span<const TemplateValue> args) {
  if (args.empty()) return Fail("wrong number of args for index: want at least 1 got 0");
  TemplateValue cur = args[0];
  for (size_t i = 1; i < args.size(); ++i) {
    const auto& key = args[i];
    if (cur.kind() == TemplateValue::Kind::kList || cur.kind() == TemplateValue::Kind::kString) {
      int64_t n = cur.kind() == TemplateValue::Kind::kList
                      ? static_cast<int64_t>(cur.AsList().size())
                      : static_cast<int64_t>(cur.AsString().size());
      auto at = IndexArg(key, n);
      if (!at) return Fail(at.error());
      if (*at == n) return Fail(Sprintf("index out of range: %d", *at));
      if (cur.kind() == TemplateValue::Kind::kList) {
        TemplateValue next = cur.AsList()[static_cast<size_t>(key.AsInt())];
        cur = std::move(next);
      } else {
        cur = TemplateValue(
            static_cast<int64_t>(static_cast<unsigned char>(cur.AsString()[key.AsInt()])));
      }
    } else if (cur.kind() == TemplateValue::Kind::kMap) {
      if (key.kind() != TemplateValue::Kind::kString) {
        return Fail(Sprintf("value has type %s; should be string", key.TypeName()));
      }
      auto it = cur.AsMap().find(key.AsString());
      TemplateValue next = it == cur.AsMap().end() ? TemplateValue() : it->second;
      cur = std::move(next);
    } else if (cur.IsNil()) {
      return Fail("index of untyped nil");
    } else {
      return Fail(Sprintf("can't index item of type %s", cur.TypeName()));
    }
  }
  return cur;
}

const TemplateFuncMap& Builtins() {
  static const TemplateFuncMap kFuncs = [] {
    TemplateFuncMap m;
    m["not"] = [](std::span<const TemplateValue> a) -> Result<TemplateValue> {
      if (a.size() != 1)
        return Fail(Sprintf("wrong number of args for not: want 1 got %d", a.size()));
      return TemplateValue(!a[0].Truth());
    };
    m["len"] = Length;
    m["index"] = Index;
    // The functions that build text, unbounded; the executor calls them with its bounds.
    for (const auto& [name, fn] : TextBuiltins()) {
      m[std::string(name)] = [fn = fn](std::span<const TemplateValue> a) -> Result<TemplateValue> {
        auto s = fn(a, static_cast<size_t>(-1));
        if (!s) return Fail(s.error());
        return TemplateValue(std::move(**s));
      };
    }
    m["slice"] = Slice;
    auto cmp = [](std::string name, auto pred, bool ordered) {
      return [name, pred, ordered](std::span<const TemplateValue> a) -> Result<TemplateValue> {
        if (a.size() != 2) {
          return Fail(Sprintf("wrong number of args for %s: want 2 got %d", name, a.size()));
        }
        auto c = Compare(a[0], a[1], ordered);
        if (!c) return Fail(c.error());
        return TemplateValue(static_cast<bool>(pred(*c)));
      };
    };
    m["ne"] = cmp(
        "ne", [](int c) { return c != 0; }, false);
    m["lt"] = cmp(
        "lt", [](int c) { return c < 0; }, true);
    m["le"] = cmp(
        "le", [](int c) { return c <= 0; }, true);
    m["gt"] = cmp(
        "gt", [](int c) { return c > 0; }, true);
    m["ge"] = cmp(
        "ge", [](int c) { return c >= 0; }, true);
    m["eq"] = [](std::span<const TemplateValue> a) -> Result<TemplateValue> {
      if (a.size() < 2) return Fail("missing argument for comparison");
      for (size_t i = 1; i < a.size(); ++i) {
        auto c = Compare(a[0], a[i], false);
        if (!c) return Fail(c.error());
        if (*c == 0) return TemplateValue(true);
      }
      return TemplateValue(false);
    };
    return m;
  }();
  return kFuncs;
}

class Executor {
 public:
  Executor(const Template::Tree& tree, const TemplateValue& data, std::string* out)
      : tree_(tree), out_(out), running_(&tree.name) {
    vars_.emplace_back("$", data);
  }

  void Run(const List& list, const TemplateValue& dot) { (void)Walk(list, dot); }

  // The named template that was running when an error stopped the execution.
  const std::string& running() const { return *running_; }

 private:
  // Bounds the nesting of bodies and calls, so that the stack stays small whatever the text.
  struct DepthGuard {
    DepthGuard(Executor* ex, const Node& n) : ex_(ex) {
      if (ex_->depth_ >= Template::kMaxTemplateDepth) {
        throw ExecError{
            n.pos, Where(n),
            Sprintf("exceeded maximum template depth (%d)", Template::kMaxTemplateDepth)};
      }
      ++ex_->depth_;
    }
    ~DepthGuard() { --ex_->depth_; }
    Executor* ex_;
  };

  // How an error names a control action or a call.
  static std::string Where(const Node& n) {
    switch (n.kind) {
      case Node::Kind::kIf:
        return "if";
      case Node::Kind::kWith:
        return "with";
      case Node::Kind::kRange:
        return "range";
      default:
        return Sprintf("{{template %q}}", n.text);
    }
  }

  Flow Walk(const List& list, const TemplateValue& dot) {
    for (const Node& n : list) {
      Flow f = WalkNode(n, dot);
      if (f != Flow::kNormal) return f;
    }
    return Flow::kNormal;
  }

  // Runs a named template with its own variables; those its pipeline declares stay with the
  // caller.
  void WalkTemplate(const Node& n, const TemplateValue& dot) {
    auto it = tree_.defs.find(n.text);
    if (it == tree_.defs.end()) {
      throw ExecError{n.pos, Where(n), Sprintf("template %q not defined", n.text)};
    }
    DepthGuard guard(this, n);
    TemplateValue arg = n.pipe ? EvalPipe(*n.pipe, dot) : TemplateValue();
    std::vector<std::pair<std::string, TemplateValue>> caller_vars;
    caller_vars.emplace_back("$", arg);
    std::swap(vars_, caller_vars);
    const std::string* caller = std::exchange(running_, &it->first);
    // Left as they are when an error passes through, so that it names the template it came from.
    (void)Walk(*it->second.body, arg);
    running_ = caller;
    vars_ = std::move(caller_vars);
  }

  void Step(size_t pos) {
    const uint64_t max = tree_.options.max_steps;
    if (max != 0 && ++steps_ > max) {
      throw LimitError{pos, Sprintf("execution takes more than %d steps", max)};
    }
  }

  // The most bytes the output may still take.
  size_t OutputRoom() const {
    const size_t max = tree_.options.max_output;
    return max == 0 ? static_cast<size_t>(-1) : max - std::min(max, out_->size());
  }
  [[noreturn]] void OutputFull(size_t pos) const {
    throw LimitError{pos, Sprintf("output is larger than %d bytes", tree_.options.max_output)};
  }

  void Write(size_t pos, std::string_view text) {
    if (text.size() > OutputRoom()) OutputFull(pos);
    *out_ += text;
  }

  // The value of an action, escaped first in an HTML-escaping template (within the room left).
  void WriteValue(size_t pos, const TemplateValue& v) {
    const std::string text = v.kind() == TemplateValue::Kind::kString ? std::string() : v.String();
    const std::string_view shown = v.kind() == TemplateValue::Kind::kString ? v.AsString() : text;
    if (!tree_.options.html_escape) return Write(pos, shown);
    auto escaped = EscapedWithin(shown, OutputRoom(),
                                 [](std::string_view t, auto& out) { HtmlEscapeTo(t, out, true); });
    if (!escaped) OutputFull(pos);
    Write(pos, *escaped);
  }

  Flow WalkNode(const Node& n, const TemplateValue& dot) {
    Step(n.pos);
    switch (n.kind) {
      case Node::Kind::kText:
        Write(n.pos, n.text);
        return Flow::kNormal;
      case Node::Kind::kAction: {
        TemplateValue v = EvalPipe(*n.pipe, dot);
        if (n.pipe->vars.empty()) {
          WriteValue(n.pos, v);
        }
        return Flow::kNormal;
      }
      case Node::Kind::kTemplate:
        WalkTemplate(n, dot);
        return Flow::kNormal;
      case Node::Kind::kBreak:
        return Flow::kBreak;
      case Node::Kind::kContinue:
        return Flow::kContinue;
      case Node::Kind::kIf:
      case Node::Kind::kWith: {
        DepthGuard guard(this, n);
        size_t mark = vars_.size();
        TemplateValue v = EvalPipe(*n.pipe, dot);
        Flow f = Flow::kNormal;
        if (v.Truth()) {
          f = Walk(*n.list, n.kind == Node::Kind::kWith ? v : dot);
        } else if (n.else_list) {
          f = Walk(*n.else_list, dot);
        }
        vars_.resize(mark);
        return f;
      }
      case Node::Kind::kRange:
        return WalkRange(n, dot);
    }
    return Flow::kNormal;
  }

  Flow WalkRange(const Node& n, const TemplateValue& dot) {
    DepthGuard guard(this, n);
    size_t mark = vars_.size();
    // The pipeline's own declarations are set per element below, not to the whole value.
    Pipe bare = *n.pipe;
    bare.vars.clear();
    TemplateValue v = EvalPipe(bare, dot);
    auto one = [&](const TemplateValue& key, const TemplateValue& elem) {
      Step(n.pos);
      vars_.resize(mark);
      if (n.pipe->vars.size() == 1) {
        vars_.emplace_back(n.pipe->vars[0], elem);
      } else if (n.pipe->vars.size() == 2) {
        vars_.emplace_back(n.pipe->vars[0], key);
        vars_.emplace_back(n.pipe->vars[1], elem);
      }
      return Walk(*n.list, elem);
    };
    bool any = false;
    Flow result = Flow::kNormal;
    switch (v.kind()) {
      case TemplateValue::Kind::kList: {
        int64_t i = 0;
        for (const auto& e : v.AsList()) {
          any = true;
          if (one(TemplateValue(i++), e) == Flow::kBreak) break;
        }
        break;
      }
      case TemplateValue::Kind::kMap:
        for (const auto& [k, e] : v.AsMap()) {
          any = true;
          if (one(TemplateValue(k), e) == Flow::kBreak) break;
        }
        break;
      case TemplateValue::Kind::kInt:
        if (n.pipe->vars.size() > 1) {
          throw ExecError{n.pos, "range", "can't use integer with two range variables"};
        }
        for (int64_t i = 0; i < v.AsInt(); ++i) {
          any = true;
          if (one(TemplateValue(i), TemplateValue(i)) == Flow::kBreak) break;
        }
        break;
      case TemplateValue::Kind::kNil:
        break;
      default:
        throw ExecError{n.pos, "range", Sprintf("range can't iterate over %s", v.String())};
    }
    vars_.resize(mark);
    if (!any && n.else_list) result = Walk(*n.else_list, dot);
    vars_.resize(mark);
    return result;
  }

  TemplateValue EvalPipe(const Pipe& pipe, const TemplateValue& dot) {
    std::optional<TemplateValue> final;
    for (const Command& cmd : pipe.cmds) final = EvalCommand(cmd, dot, final);
    TemplateValue v = final ? *final : TemplateValue();
    for (const auto& name : pipe.vars) {
      if (pipe.assign) {
        for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
          if (it->first == name) {
            it->second = v;
            break;
          }
        }
      } else {
        vars_.emplace_back(name, v);
      }
    }
    return v;
  }

  TemplateValue EvalCommand(const Command& cmd, const TemplateValue& dot,
                            const std::optional<TemplateValue>& final) {
    const Operand& first = cmd.args.front();
    if (first.kind == Operand::Kind::kFunc) return CallFunction(cmd, dot, final);
    if (cmd.args.size() > 1 || final) {
      if (first.kind == Operand::Kind::kField || first.kind == Operand::Kind::kVariable ||
          first.kind == Operand::Kind::kDot || first.kind == Operand::Kind::kPipe) {
        throw ExecError{first.pos, first.source,
                        Sprintf("%s is not a method but has arguments", first.source)};
      }
      throw ExecError{first.pos, first.source,
                      Sprintf("can't give argument to non-function %s", first.source)};
    }
    return EvalOperand(first, dot);
  }

  TemplateValue EvalOperand(const Operand& op, const TemplateValue& dot) {
    switch (op.kind) {
      case Operand::Kind::kField:
        return Chain(dot, op, 0);
      case Operand::Kind::kDot:
        return Chain(dot, op, 0);
      case Operand::Kind::kVariable:
        return Chain(Variable(op), op, 0);
      case Operand::Kind::kPipe:
        return Chain(EvalPipe(*op.pipe, dot), op, 0);
      case Operand::Kind::kNil:
      case Operand::Kind::kBool:
      case Operand::Kind::kNumber:
      case Operand::Kind::kString:
        return op.literal;
      case Operand::Kind::kFunc: {
        Command c;
        c.pos = op.pos;
        c.args.push_back(op);
        return CallFunction(c, dot, std::nullopt);
      }
    }
    return TemplateValue();
  }

  const TemplateValue& Variable(const Operand& op) const {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->first == op.name) return it->second;
    }
    throw ExecError{op.pos, op.source, Sprintf("undefined variable: %s", op.name)};
  }

  TemplateValue Chain(TemplateValue v, const Operand& op, size_t from) {
    for (size_t i = from; i < op.chain.size(); ++i) {
      const std::string& name = op.chain[i];
      switch (v.kind()) {
        case TemplateValue::Kind::kMap: {
          auto it = v.AsMap().find(name);
          TemplateValue next = it == v.AsMap().end() ? TemplateValue() : it->second;
          v = std::move(next);
          break;
        }
        case TemplateValue::Kind::kRecord: {
          auto it = v.AsMap().find(name);
          if (it == v.AsMap().end()) {
            throw ExecError{op.pos, op.source,
                            Sprintf("can't evaluate field %s in type %s", name, v.TypeName())};
          }
          TemplateValue next = it->second;
          v = std::move(next);
          break;
        }
        case TemplateValue::Kind::kNil:
          throw ExecError{op.pos, op.source,
                          Sprintf("nil pointer evaluating interface {}.%s", name)};
        default:
          throw ExecError{op.pos, op.source,
                          Sprintf("can't evaluate field %s in type %s", name, v.TypeName())};
      }
    }
    return v;
  }

  TemplateValue CallFunction(const Command& cmd, const TemplateValue& dot,
                             const std::optional<TemplateValue>& final) {
    const Operand& fn = cmd.args.front();
    // "and", "or" and "call" need the operands themselves, not only their values.
    const bool own = fn.name == "and" || fn.name == "or" || fn.name == "call";
    const TemplateFunc* f = nullptr;
    if (auto it = tree_.funcs.find(fn.name); it != tree_.funcs.end()) {
      f = &it->second;
    } else if (!own) {
      auto b = Builtins().find(fn.name);
      if (b != Builtins().end()) f = &b->second;
    }
    if (f == nullptr && !own) {
      throw ExecError{fn.pos, fn.source, Sprintf("function %q not defined", fn.name)};
    }
    if (!fn.chain.empty()) {
      throw ExecError{fn.pos, fn.source, Sprintf("can't evaluate field of function %s", fn.name)};
    }
    if (f == nullptr && fn.name != "call") {
      // "and" and "or" stop at the first operand that decides the result.
      size_t n = cmd.args.size() - 1 + (final ? 1 : 0);
      if (n == 0) {
        throw ExecError{fn.pos, fn.source,
                        Sprintf("wrong number of args for %s: want at least 1 got 0", fn.name)};
      }
      TemplateValue v;
      for (size_t i = 1; i <= n; ++i) {
        v = i < cmd.args.size() ? EvalOperand(cmd.args[i], dot) : *final;
        if (v.Truth() == (fn.name == "or")) return v;
      }
      return v;
    }
    std::vector<TemplateValue> args;
    args.reserve(cmd.args.size());
    for (size_t i = 1; i < cmd.args.size(); ++i) args.push_back(EvalOperand(cmd.args[i], dot));
    if (final) args.push_back(*final);
    const size_t max = tree_.options.max_output;
    const auto too_large = [&] {
      return LimitError{fn.pos,
                        Sprintf("text returned by %s is larger than %d bytes", fn.name, max)};
    };
    const size_t budget = max * kTextBudgetFactor;
    const auto over_budget = [&] {
      return LimitError{
          fn.pos, Sprintf("text returned by functions is larger than %d bytes in total", budget)};
    };
    // The built-in functions that build text are given their bound, so that they stop before
    // building what would pass it.
    const TextBuiltin* text_fn = nullptr;
    if (f != nullptr && !tree_.funcs.contains(fn.name)) {
      if (auto t = TextBuiltins().find(fn.name); t != TextBuiltins().end()) text_fn = &t->second;
    }
    Result<TemplateValue> r;
    if (text_fn != nullptr) {
      const size_t limit =
          max == 0 ? static_cast<size_t>(-1) : std::min(max, budget - std::min(budget, built_));
      auto text = (*text_fn)(args, limit);
      if (!text) {
        r = Fail(text.error());
      } else if (!*text) {
        throw limit < max ? over_budget() : too_large();
      } else {
        r = TemplateValue(std::move(**text));
      }
    } else {
      r = f != nullptr ? (*f)(args) : CallValue(cmd, final, args);
    }
    if (!r) {
      throw ExecError{fn.pos, fn.source,
                      Sprintf("error calling %s: %s", fn.name, r.error().message())};
    }
    // Checked on every call, so that a text doubled in a loop stops long before memory does; the
    // texts of one execution share one budget, so that texts built and dropped again cannot go
    // on for as long as the steps last.
    if (max != 0 && r->kind() == TemplateValue::Kind::kString) {
      const size_t n = r->AsString().size();
      if (n > max) throw too_large();
      built_ += n;
      if (built_ > budget) throw over_budget();
    }
    return std::move(*r);
  }

  // {{ call .F a b }}: runs the function value .F with the arguments a and b.
  Result<TemplateValue> CallValue(const Command& cmd, const std::optional<TemplateValue>& final,
                                  std::span<const TemplateValue> args) {
    const Operand& fn = cmd.args.front();
    if (args.empty()) {
      throw ExecError{fn.pos, fn.source, "wrong number of args for call: want at least 1 got 0"};
    }
    const TemplateValue& callee = args.front();
    if (callee.IsNil()) return Fail("call of nil");
    if (callee.AsFunc() == nullptr) {
      const std::string shown = cmd.args.size() > 1 ? cmd.args[1].source : final->String();
      return Fail(Sprintf("non-function %s of type %s", shown, callee.TypeName()));
    }
    return (*callee.AsFunc())(args.subspan(1));
  }

  const Template::Tree& tree_;
  std::string* out_;
  const std::string* running_;
  int depth_ = 0;
  uint64_t steps_ = 0;
  size_t built_ = 0;  // bytes of the texts functions returned
  std::vector<std::pair<std::string, TemplateValue>> vars_;
};

}  // namespace

Result<Template> Template::Parse(std::string_view name, std::string_view text,
                                 TemplateFuncMap funcs, TemplateOptions options) {
  auto tree = std::make_shared<Tree>();
  tree->name = std::string(name);
  tree->text = std::string(text);
  tree->funcs = std::move(funcs);
  tree->options = options;
  try {
    Lexer lexer(tree->text);
    Parser parser(tree->text, lexer.Run());
    tree->defs = parser.Run(tree->name);
  } catch (const ParseError& e) {
    return Fail(Sprintf("template: %s:%d: %s", tree->name, LineOf(tree->text, e.pos), e.message));
  }
  Template t;
  t.tree_ = std::move(tree);
  return t;
}

Result<std::string> Template::Execute(const TemplateValue& data) const {
  std::string out;
  if (!tree_) return out;
  Executor ex(*tree_, data, &out);
  try {
    ex.Run(*tree_->defs.at(tree_->name).body, data);
  } catch (const ExecError& e) {
    return Fail(Sprintf("template: %s:%d:%d: executing %q at <%s>: %s", tree_->name,
                        LineOf(tree_->text, e.pos), ColumnOf(tree_->text, e.pos), ex.running(),
                        e.at, e.message));
  } catch (const LimitError& e) {
    return Fail(Sprintf("template: %s:%d:%d: executing %q: %s", tree_->name,
                        LineOf(tree_->text, e.pos), ColumnOf(tree_->text, e.pos), ex.running(),
                        e.message));
  }
  return out;
}

const std::string& Template::name() const {
  static const std::string kEmpty;
  return tree_ ? tree_->name : kEmpty;
}

}  // namespace mv::base
