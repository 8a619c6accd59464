/*
 * Runs a parsed template against a data value by walking its node tree and appending text to one
 * string. Control actions pick the lists to walk, pipelines are evaluated command by command, and
 * each result is written, tested or used as the new dot. Variables live on one stack that each
 * block cuts back to its earlier height, and a called template gets a fresh one. Errors and
 * exceeded limits travel as C++ exceptions up to `Execute`, which turns them into a failed
 * `Result` with line and column.
 */
#include <utility>

#include "base/sprintf.h"
#include "base/tmpl/template_internal.h"

namespace mv::base {

namespace {

using namespace tmpl_internal;

// Thrown for a mistake in the template or its data. `at` is the source text or action name that
// the final message shows between angle brackets.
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

// Tells the enclosing lists how a body ended. Anything but `kNormal` skips the remaining nodes
// until a range takes it.
enum class Flow { kNormal, kBreak, kContinue };

// Holds the state of one execution. The step and text counters are never reset and an error leaves
// the variables as they were, so each run needs a new object.
class Executor {
 public:
  Executor(const Template::Tree& tree, const TemplateValue& data, std::string* out)
      : tree_(tree), out_(out), running_(&tree.name) {
    // "$" sits at the bottom of the stack, below every mark taken later, so cutting back a block's
    // variables cannot remove it.
    vars_.emplace_back("$", data);
  }

  // A break or continue that gets this far has no loop left to act on; it merely ends the walk.
  void Run(const List& list, const TemplateValue& dot) { (void)Walk(list, dot); }

  // The named template that was running when an error stopped the execution.
  const std::string& running() const { return *running_; }

 private:
  // Bounds the nesting of bodies and calls, so that the stack stays small whatever the text.
  struct DepthGuard {
    DepthGuard(Executor* ex, const Node& n) : ex_(ex) {
      // Tested before the increment: when a constructor throws, its destructor does not run, so
      // `depth_` must not have been raised yet.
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
    // Looked up at run time by name, so a template may call itself or one defined later in the
    // text.
    auto it = tree_.defs.find(n.text);
    if (it == tree_.defs.end()) {
      throw ExecError{n.pos, Where(n), Sprintf("template %q not defined", n.text)};
    }
    DepthGuard guard(this, n);
    // The argument must be evaluated before the swap below, because its pipeline reads the
    // caller's variables. Without a pipeline the callee's dot and "$" are nil.
    TemplateValue arg = n.pipe ? EvalPipe(*n.pipe, dot) : TemplateValue();
    std::vector<std::pair<std::string, TemplateValue>> caller_vars;
    caller_vars.emplace_back("$", arg);
    std::swap(vars_, caller_vars);
    // Points at the key inside `defs`, which the constant tree keeps in place for the whole run.
    // The callee's flow is dropped after the walk, so a break in it cannot end a loop of the
    // caller.
    const std::string* caller = std::exchange(running_, &it->first);
    // Left as they are when an error passes through, so that it names the template it came from.
    (void)Walk(*it->second.body, arg);
    running_ = caller;
    vars_ = std::move(caller_vars);
  }

  void Step(size_t pos) {
    const uint64_t max = tree_.options.max_steps;
    // A maximum of 0 means no limit, and then nothing is counted. With a maximum of 3, the fourth
    // step throws.
    if (max != 0 && ++steps_ > max) {
      throw LimitError{pos, Sprintf("execution takes more than %d steps", max)};
    }
  }

  // The most bytes the output may still take.
  size_t OutputRoom() const {
    const size_t max = tree_.options.max_output;
    // Without a limit the largest `size_t` stands for endless room. The `std::min` keeps the
    // subtraction from wrapping: with a maximum of 10 and 7 bytes written, 3 are left.
    return max == 0 ? static_cast<size_t>(-1) : max - std::min(max, out_->size());
  }
  [[noreturn]] void OutputFull(size_t pos) const {
    throw LimitError{pos, Sprintf("output is larger than %d bytes", tree_.options.max_output)};
  }

  void Write(size_t pos, std::string_view text) {
    // Checked before appending, so the output never grows past its limit, not even for a moment.
    if (text.size() > OutputRoom()) OutputFull(pos);
    *out_ += text;
  }

  // The value of an action, escaped first in an HTML-escaping template (within the room left).
  void WriteValue(size_t pos, const TemplateValue& v) {
    // A string value is viewed in place and not copied; other kinds are rendered into `text`,
    // which has to outlive the view `shown`.
    const std::string text = v.kind() == TemplateValue::Kind::kString ? std::string() : v.String();
    const std::string_view shown = v.kind() == TemplateValue::Kind::kString ? v.AsString() : text;
    if (!tree_.options.html_escape) return Write(pos, shown);
    auto escaped = EscapedWithin(shown, OutputRoom(),
                                 [](std::string_view t, auto& out) { HtmlEscapeTo(t, out, true); });
    if (!escaped) OutputFull(pos);
    Write(pos, *escaped);
  }

  Flow WalkNode(const Node& n, const TemplateValue& dot) {
    // Every node costs a step, plain text included, so recursion through templates uses up the
    // allowance too.
    Step(n.pos);
    switch (n.kind) {
      case Node::Kind::kText:
        Write(n.pos, n.text);
        return Flow::kNormal;
      case Node::Kind::kAction: {
        TemplateValue v = EvalPipe(*n.pipe, dot);
        // A pipeline that declares or assigns variables prints nothing; it is run for its effect
        // on `vars_`.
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
        // Taken before the pipeline runs, so that a variable declared in the condition is visible
        // in both branches and gone after the action. Assignments to outer variables change
        // entries below the mark and therefore last.
        size_t mark = vars_.size();
        TemplateValue v = EvalPipe(*n.pipe, dot);
        Flow f = Flow::kNormal;
        if (v.Truth()) {
          // "with" makes the tested value the new dot; "if" keeps the old one. The else branch
          // keeps the old dot for both.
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
    // Runs the body for one element. The step taken here makes even an empty body count, so a
    // range over a huge integer still meets the step limit. Cutting back to `mark` first drops
    // what the previous round declared.
    auto one = [&](const TemplateValue& key, const TemplateValue& elem) {
      Step(n.pos);
      vars_.resize(mark);
      // A single variable receives the element; with two, the first receives the index or key and
      // the second the element.
      if (n.pipe->vars.size() == 1) {
        vars_.emplace_back(n.pipe->vars[0], elem);
      } else if (n.pipe->vars.size() == 2) {
        vars_.emplace_back(n.pipe->vars[0], key);
        vars_.emplace_back(n.pipe->vars[1], elem);
      }
      return Walk(*n.list, elem);
    };
    bool any = false;
    // Stays normal however the loop ends, since break and continue belong to this range. The else
    // list is not part of the loop, so a break in it is passed on to an enclosing range.
    Flow result = Flow::kNormal;
    switch (v.kind()) {
      case TemplateValue::Kind::kList: {
        int64_t i = 0;
        for (const auto& e : v.AsList()) {
          any = true;
          // Only break is tested: continue has already cut the body short, and the next element
          // follows as usual.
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
        // Refused before the loop starts, so the error does not depend on the number; a range over
        // 0 with two variables fails as well.
        if (n.pipe->vars.size() > 1) {
          throw ExecError{n.pos, "range", "can't use integer with two range variables"};
        }
        // A range over 3 visits 0, 1 and 2. Zero and negative numbers visit nothing and lead to
        // the else list, as nil does.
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

  // Feeds the result of each command to the next as its last argument. The value is returned even
  // when it is also stored, since "if" and "with" need it to test.
  TemplateValue EvalPipe(const Pipe& pipe, const TemplateValue& dot) {
    std::optional<TemplateValue> final;
    for (const Command& cmd : pipe.cmds) final = EvalCommand(cmd, dot, final);
    TemplateValue v = final ? *final : TemplateValue();
    for (const auto& name : pipe.vars) {
      if (pipe.assign) {
        // Searched from the newest entry down, so the assignment reaches the innermost variable of
        // that name.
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

  // Evaluates one command of a pipeline. Only a function may take arguments, and a piped value
  // counts as one: `1 | 2` fails because 2 cannot receive the 1.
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
      // A function name used as an argument is called on the spot with no arguments, as a command
      // of one operand.
      case Operand::Kind::kFunc: {
        Command c;
        c.pos = op.pos;
        c.args.push_back(op);
        return CallFunction(c, dot, std::nullopt);
      }
    }
    return TemplateValue();
  }

  // Newest first, so an inner declaration hides an outer one. The reference points into `vars_`
  // and is good only until that vector changes; `EvalOperand` copies it at once.
  const TemplateValue& Variable(const Operand& op) const {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->first == op.name) return it->second;
    }
    throw ExecError{op.pos, op.source, Sprintf("undefined variable: %s", op.name)};
  }

  // Follows field names from a value, as in `.A.B`. A key missing from a map gives nil, so a
  // missing A fails only when B is asked of it; a missing field of a record fails immediately.
  TemplateValue Chain(TemplateValue v, const Operand& op, size_t from) {
    for (size_t i = from; i < op.chain.size(); ++i) {
      const std::string& name = op.chain[i];
      switch (v.kind()) {
        case TemplateValue::Kind::kMap: {
          auto it = v.AsMap().find(name);
          // Copied out before `v` is overwritten, because the iterator points into the map that
          // `v` holds.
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

  // Resolves a name in the template's own functions first, so these can replace any built-in, even
  // "and", "or" and "call". Arguments are evaluated left to right, with the piped value last.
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
        // "or" stops at the first true operand and "and" at the first false one. The operand
        // itself is returned, not a boolean, and later operands are never evaluated.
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
      // The smaller of the limit for one text and what is left of the shared budget. With a
      // maximum of 100, a budget of 400 and 350 already built, the limit is 50.
      const size_t limit =
          max == 0 ? static_cast<size_t>(-1) : std::min(max, budget - std::min(budget, built_));
      auto text = (*text_fn)(args, limit);
      if (!text) {
        r = Fail(text.error());
      } else if (!*text) {
        // A limit below `max` can only have come from the shared budget, which decides the message
        // to give.
        throw limit < max ? over_budget() : too_large();
      } else {
        r = TemplateValue(std::move(**text));
      }
    } else {
      // Without a function found, the name can only be "call" here, as the other cases have thrown
      // or returned above.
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
      // With one operand in the command, `args` can be non-empty only through the piped value, so
      // `final` is set here.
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
  // A stack of name and value pairs. Names may repeat, and the entry nearest the end counts.
  std::vector<std::pair<std::string, TemplateValue>> vars_;
};

}  // namespace

// Without a parsed tree the result is an empty text, not an error. On failure the partial output
// is dropped and just the message returned.
Result<std::string> Template::Execute(const TemplateValue& data) const {
  std::string out;
  if (!tree_) return out;
  Executor ex(*tree_, data, &out);
  try {
    // The main body is stored under the template's own name like any other definition; `at`
    // requires that entry to exist.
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

}  // namespace mv::base
