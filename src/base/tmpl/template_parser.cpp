/*
 * Builds the tree of named templates from the tokens by recursive descent. ParseList reads a run
 * of nodes and returns the keyword that stopped it, and its callers decide whether that stop is
 * legal. ParseControl and ParseDefinition call it again for their bodies; ParsePipe, ParseCommand
 * and ParseOperand read expressions, the last re-entering ParsePipe for parentheses. Variable
 * scopes, range depth and nesting depth are shared by these calls, so a construct must undo its
 * changes before it returns. A syntax error is thrown and abandons the parser; Template::Parse
 * turns it into a failed result with a line number.
 */
#include <charconv>
#include <utility>

#include "base/sprintf.h"
#include "base/strings.h"
#include "base/tmpl/template_internal.h"

namespace mv::base {
namespace tmpl_internal {

namespace {

// Gives an int64_t when the digits form one that fits, otherwise a double: "1e5" stops the integer
// parse at "e" and becomes 100000.0. Underscores are dropped first. A lone sign or leftover
// characters give nullopt.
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
  // The size test demands a digit after the prefix, so a bare "0x" stays decimal and fails below.
  // A leading zero without a letter does not mean octal: "010" is 10.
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
    // A negative number may be larger by one. For -9223372036854775808, `u` is 2^63 and the
    // unsigned `0 - u` wraps to the bits of INT64_MIN with no signed overflow. The same digits
    // without the minus sign fall through and become a double.
    if (u <= static_cast<uint64_t>(INT64_MAX) + (neg ? 1 : 0)) {
      return TemplateValue(neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u));
    }
  }
  // A hex, octal or binary number too large for int64_t is refused rather than rounded to a
  // double.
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
    // Nothing is open at the top level, so an "end" or "else" that stops this list is a stray one.
    if (!stop.empty()) throw ParseError{last_stop_pos_, Sprintf("unexpected {{%s}}", stop)};
    // Added last, so that a text of definitions and blanks alone may define `name` itself: the
    // blank root then gives way to that definition.
    Define(name, 0, std::move(root));
    return std::move(defs_);
  }

 private:
  // Reading past the end yields the last token, which Lex makes an EOF, so lookahead needs no
  // bounds checks; the list must not be empty. The references stay valid while parsing goes on,
  // because toks_ does not change after construction.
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
          // Callers get only the keyword back and need this position for their error messages.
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
          // The returned call is dropped: a define runs nothing where it stands, whereas a block's
          // call joins the list.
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
    // Opened before the pipeline is parsed, so "{{with $x := .A}}" declares $x in this scope: the
    // body and the else list see it, and it is gone after the action.
    scopes_.emplace_back();
    node.pipe = ParsePipe(kind, open, true, kind == "range", Tok::kRightDelim);
    // Raised only around the main list. A {{break}} in the else list belongs to an enclosing
    // range, and is an error if there is none.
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
        // The nested call reads through the shared {{end}}, so none is expected here. Each "else
        // if" nests one level deeper and so counts towards kMaxDepth.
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
    // Quoted and raw strings share one token kind, so either may give the name; a variable or
    // pipeline may not.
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
      // Parsed before the scopes are swapped, so a block's argument may use the variables around
      // it although its body may not. ParsePipe refuses an empty pipeline, so a block needs one
      // where {{template}} does not.
      call.pipe = ParsePipe(context, open, true, false, Tok::kRightDelim);
    } else {
      Expect(Tok::kRightDelim, context);
    }
    auto body = std::make_shared<List>();
    std::vector<std::vector<std::string>> outer_scopes = {{"$"}};
    // The outer state is set aside here and put back after the body. A {{break}} in a block inside
    // a range is therefore refused unless the body has a range of its own around it.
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
      // Reports the later position. The root text carries position 0, so a clash with it is
      // reported at the {{define}} or {{block}}.
      throw ParseError{std::max(pos, it->second.pos),
                       Sprintf("multiple definition of template %q", name)};
    }
  }

  // An empty list counts as blank, since all_of holds for no elements. A list with any action does
  // not, even if the action would print nothing.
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

  // Reads commands separated by "|" through the `end` token and consumes it: "}}" for an action,
  // ")" for parentheses, which may not declare variables. `range` admits the form with two
  // variables.
  std::shared_ptr<Pipe> ParsePipe(const std::string& context, size_t pos, bool allow_decl,
                                  bool range, Tok end) {
    DepthGuard guard(this, pos);
    auto pipe = std::make_shared<Pipe>();
    pipe->pos = pos;
    if (allow_decl && Peek().kind == Tok::kVariable && Peek().names.empty()) {
      // "$x :=", "$x =", or in range "$i, $e :=".
      const Token& v = Peek();
      // The token after the variable tells "$x := 1" from a pipeline that merely starts with the
      // value of $x. A variable with a field chain, such as "$x.A", is not taken as a target.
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
          // The innermost scope is the one ParseControl has just opened for if, range and with, so
          // the name ends with that action. In a plain action it is the scope of the enclosing
          // list, and the name lives on in the nodes that follow.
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
        // Without this test the loop would meet `end` on its next pass and accept "{{.A |}}" as
        // complete.
        if (Peek().kind == end) throw ParseError{Peek().pos, "missing command after pipe"};
      }
    }
    if (pipe->cmds.empty()) throw ParseError{pos, Sprintf("missing value for %s", context)};
    // A later stage must start with something that can be run, not a literal or a bare dot: ".A |
    // 5" fails at stage 2, as the message counts from 1. ParseCommand refuses empty commands, so
    // front() exists.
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
      // Operands need a blank between them, except before "(": "f(1)" reads as f with one
      // argument, while a string written straight after f is an error.
      if (!cmd.args.empty() && !t.space_before && t.kind != Tok::kLeftParen) {
        throw ParseError{t.pos, "missing space?"};
      }
      cmd.args.push_back(ParseOperand(context));
    }
    if (cmd.args.empty()) throw ParseError{cmd.pos, "empty command"};
    // nil may still be an argument, as in "eq .A nil"; it just cannot head a command.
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
        // The name is not looked up: the parser has no function map, so an unknown function passes
        // parsing.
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
      // Function names and literals take no chain: "f.A" is an error, "(f).A" reads a field of the
      // result, and "f .A" passes the field as an argument.
      if (op.kind == Operand::Kind::kField || op.kind == Operand::Kind::kDot ||
          op.kind == Operand::Kind::kVariable || op.kind == Operand::Kind::kPipe) {
        const auto& names = Next().names;
        op.chain.insert(op.chain.end(), names.begin(), names.end());
      } else {
        throw ParseError{Peek().pos, Sprintf("unexpected . after term %q", t.text)};
      }
    }
    // The last consumed token ends the operand, so "(f 1).A" is kept whole, with its parentheses
    // and chain.
    op.source = std::string(text_.substr(op.pos, toks_[i_ - 1].end - op.pos));
    (void)context;
    return op;
  }

  // Only a view: the text must outlive the parser, which cuts operand sources and error excerpts
  // from it.
  std::string_view text_;
  std::vector<Token> toks_;
  size_t i_ = 0;
  size_t last_stop_pos_ = 0;
  // Ranges open around the current node within the current definition; zero makes {{break}} and
  // {{continue}} errors.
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
  // Control actions, definitions and pipelines share this one count. At the top level an if with
  // its "else if" branches can reach 999 in a row: the 1000th takes level 1000 and its pipeline
  // would need 1001.
  static constexpr int kMaxDepth = 1000;
  // Innermost scope last. There is at least one, holding "$", so back() is valid and "$" passes
  // the check for declared variables.
  std::vector<std::vector<std::string>> scopes_;
  Definitions defs_;
};

}  // namespace

Definitions Parse(std::string_view text, std::vector<Token> toks, const std::string& name) {
  return Parser(text, std::move(toks)).Run(name);
}

}  // namespace tmpl_internal

Result<Template> Template::Parse(std::string_view name, std::string_view text,
                                 TemplateFuncMap funcs, TemplateOptions options) {
  auto tree = std::make_shared<Tree>();
  tree->name = std::string(name);
  // Copied before lexing because the lexer and parser only view the text; the copy also serves to
  // find the line of an error.
  tree->text = std::string(text);
  tree->funcs = std::move(funcs);
  tree->options = options;
  try {
    tree->defs = tmpl_internal::Parse(tree->text, tmpl_internal::Lex(tree->text), tree->name);
  } catch (const tmpl_internal::ParseError& e) {
    return Fail(Sprintf("template: %s:%d: %s", tree->name, tmpl_internal::LineOf(tree->text, e.pos),
                        e.message));
  }
  Template t;
  t.tree_ = std::move(tree);
  return t;
}

}  // namespace mv::base
