/*
 * Checks the template engine from the outside: a text goes through `Template::Parse`, the parsed
 * template through `Execute` on a `TemplateValue`, and the rendered text or the exact error
 * message is compared with a table of cases. Errors may come from either stage, and
 * `ExpectOutcomes` takes both, while some tests insist on one. Most cases run on the map from
 * `SampleData`, so a change to it shifts expected texts across the file. The replaced global
 * `operator new` serves the memory test, which resets the recorded size and switches recording on
 * around a single `Execute`.
 */
#include "base/tmpl/template.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

// The largest single allocation made while `g_probe_on` is set: a bound that is checked only after
// a text was built shows here as an allocation as large as the text.
namespace {
// Both probes are atomic because `operator new` may run on any thread, and the test with worker
// threads below allocates from several at once. Their initial values are constants, so allocations
// made before `main` already read a valid flag.
std::atomic<bool> g_probe_on{false};
// `operator new` can only raise this value, so it has to be set back to zero before each
// measurement.
std::atomic<size_t> g_probe_largest{0};
}  // namespace

// Replaces the allocator for the whole test program, not just for this file. The standard
// library's default array form calls this one, so plain `new[]` is recorded too. The size is
// recorded before the memory is requested, so a request that fails still counts.
void* operator new(size_t n) {
  if (g_probe_on.load(std::memory_order_relaxed)) {
    // Keeps a maximum without a lock. A failed exchange loads the current value into `seen`, and
    // the loop then compares again: with `n` 300 and `seen` 100, if another thread stores 500
    // first, the exchange fails, `seen` becomes 500 and the loop ends without overwriting the
    // larger size.
    size_t seen = g_probe_largest.load(std::memory_order_relaxed);
    while (n > seen && !g_probe_largest.compare_exchange_weak(seen, n)) {
    }
  }
  // `malloc(0)` may return null, which would be mistaken for exhausted memory here, while
  // `operator new` must return a non-null pointer for a size of zero. Hence the request for one
  // byte.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Has to be replaced together with `operator new`: the memory comes from `malloc`, so it must go
// back through `free`, which accepts null.
void operator delete(void* p) noexcept { std::free(p); }
// The compiler may pick the sized form for a delete, so it needs the same treatment; `free` has no
// use for the size.
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace mv::base {
namespace {

using V = TemplateValue;

// Builds a new value on each call. The expected texts rely on details here: "Labels" lists "zone"
// before "app" yet renders with "app" first, so output follows key order and not the order
// written; "Html" holds the characters that the escaping tests look for; and the keys "Missing",
// "Nothing" and "missing" must stay absent, since cases use them as lookups that find nothing.
V SampleData() {
  return V(V::Map{
      {"Name", V("web")},
      {"Count", V(3)},
      {"Ratio", V(0.5)},
      {"Empty", V("")},
      {"On", V(true)},
      {"Items", V(V::List{V("a"), V("b"), V("c")})},
      {"Labels", V(V::Map{{"zone", V("eu")}, {"app", V("api")}})},
      {"Host", V::Record("types.Host", {{"Name", V("h1")}, {"Port", V(8080)}})},
      {"Html", V("<b>&\"x'+")},
  });
}

// Filled by position in the tables, so the order of the two fields matters. In the tests that loop
// over cases themselves, `want` is a text or an error by the test's own choice; in
// `ExpectOutcomes` its prefix decides.
struct Case {
  std::string text;
  std::string want;
};

// Runs each case's text on `data`; `want` is the rendered text, or the parse or execution error
// when it starts with "template:".
void ExpectOutcomes(const std::vector<Case>& cases, const V& data,
                    const TemplateFuncMap& funcs = {}, const TemplateOptions& options = {}) {
  for (const auto& c : cases) {
    // Each template is named "t", which is why the expected messages begin with "template: t:".
    auto t = Template::Parse("t", c.text, funcs, options);
    // Because the prefix selects the branch, a case cannot expect a rendered text that itself
    // starts with "template:".
    const bool want_error = c.want.starts_with("template:");
    if (!t.has_value()) {
      // A parse failure is compared with `want` in either case, so a text that was expected to
      // render but does not parse fails here and shows the parse message. There is no template to
      // execute afterwards, hence the `continue`.
      EXPECT_EQ(t.error().message(), c.want) << c.text;
      continue;
    }
    auto out = t->Execute(data);
    if (want_error) {
      // A failed ASSERT returns from this helper only: the remaining cases of the list are
      // skipped, but the calling test goes on. The message may read `*out` because it is built
      // only when the assertion fails, that is, when there is a value.
      ASSERT_FALSE(out.has_value()) << c.text << " gave " << *out;
      EXPECT_EQ(out.error().message(), c.want) << c.text;
    } else {
      ASSERT_TRUE(out.has_value()) << c.text << ": " << out.error().message();
      EXPECT_EQ(*out, c.want) << c.text;
    }
  }
}

TEST(TemplateTest, RendersTheSyntaxUsersWrite) {
  // Some results are easy to misread. `print "a" 1 2 "b"` gives "a1 2b", since a blank goes only
  // between two neighbours that are both not texts. `and 0 .Missing.Field` gives its first false
  // argument, 0. `eq .Name "a" "web"` holds when any later argument equals the first. `range 3`
  // counts 0, 1, 2. An assignment with `=` changes the variable already declared, so "web" is
  // followed by "new".
  const std::vector<Case> cases = {
      {"plain text", "plain text"},
      {"{{ .Name }}-{{.Count}}", "web-3"},
      {"{{.Host.Name}}:{{ .Host.Port }}", "h1:8080"},
      {"{{.Labels.zone}}", "eu"},
      {"{{.Labels.missing}}", "<no value>"},
      {"{{.Ratio}} {{.On}} {{.Items}} {{.Labels}}", "0.5 true [a b c] map[app:api zone:eu]"},
      {"{{ \"quoted\\t\\\"x\\\"\" }}|{{ `raw\\n` }}", "quoted\t\"x\"|raw\\n"},
      {"{{ 42 }} {{ -7 }} {{ 1.5 }} {{ 0x10 }} {{ 1e6 }}", "42 -7 1.5 16 1e+06"},
      {"{{ .Name | printf \"%s!\" }}", "web!"},
      {"{{ printf \"%d-%s-%v-%.2f-%q\" .Count .Name .On .Ratio .Name }}",
       "3-web-true-0.50-\"web\""},
      {"{{ len .Items }} {{ len .Name }} {{ len .Labels }}", "3 3 2"},
      {"{{ index .Items 1 }} {{ index .Labels \"app\" }}", "b api"},
      {"{{ if .On }}yes{{ else }}no{{ end }}", "yes"},
      {"{{ if .Empty }}yes{{ else if eq .Count 3 }}three{{ else }}no{{ end }}", "three"},
      {"{{ if not .Empty }}blank{{ end }}", "blank"},
      {"{{ if and .On .Empty }}a{{ else }}b{{ end }}{{ or .Empty .Name }}", "bweb"},
      {"{{ and 0 .Missing.Field }}", "0"},
      {"{{ if lt .Count 4 }}lt{{ end }}{{ if ge .Ratio 0.5 }}ge{{ end }}{{ if ne .Name \"x\" "
       "}}ne{{ end }}",
       "ltgene"},
      {"{{ if eq .Name \"a\" \"web\" }}any{{ end }}", "any"},
      {"{{ range .Items }}[{{ . }}]{{ end }}", "[a][b][c]"},
      {"{{ range $i, $e := .Items }}{{ $i }}={{ $e }};{{ end }}", "0=a;1=b;2=c;"},
      {"{{ range $k, $v := .Labels }}{{ $k }}:{{ $v }},{{ end }}", "app:api,zone:eu,"},
      {"{{ range .Nothing }}x{{ else }}none{{ end }}", "none"},
      {"{{ range .Items }}{{ if eq . \"b\" }}{{ break }}{{ end }}{{ . }}{{ end }}", "a"},
      {"{{ range .Items }}{{ if eq . \"b\" }}{{ continue }}{{ end }}{{ . }}{{ end }}", "ac"},
      {"{{ range 3 }}{{ . }}{{ end }}", "012"},
      {"{{ with .Host }}{{ .Name }}{{ end }}{{ with .Empty }}x{{ else }}y{{ end }}", "h1y"},
      {"{{ $x := .Name }}{{ $x }}{{ $x = \"new\" }}{{ $x }}", "webnew"},
      {"{{ range .Items }}{{ $.Name }}{{ end }}", "webwebweb"},
      {"{{ (index .Items 0) }}{{ (.Host).Name }}", "ah1"},
      {"a  {{- .Name -}}  b", "awebb"},
      {"a\n  {{- /* note */ -}}\n  b", "ab"},
      {"a{{/* note */}}b", "ab"},
      {"{{ print \"a\" 1 2 \"b\" }}|{{ println 1 \"x\" }}", "a1 2b|1 x\n"},
      {"{{ html .Html }}|{{ urlquery \"a b&c\" }}", "&lt;b&gt;&amp;&#34;x&#39;+|a+b%26c"},
      {"{{-3}}", "-3"},
  };
  for (const auto& c : cases) {
    auto t = Template::Parse("t", c.text);
    // Stricter than `ExpectOutcomes`: these cases must both parse and run, so an error at either
    // stage ends the test at the first such case.
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().message();
    auto out = t->Execute(SampleData());
    ASSERT_TRUE(out.has_value()) << c.text << ": " << out.error().message();
    EXPECT_EQ(*out, c.want) << c.text;
  }
}

TEST(TemplateTest, ParseErrorsNameTheLine) {
  const std::vector<Case> cases = {
      {"{{ .Name ", "template: t:1: unclosed action"},
      {"line\n{{ if .On }}x", "template: t:2: unexpected EOF in if"},
      {"{{ end }}", "template: t:1: unexpected {{end}}"},
      {"{{ $y }}", "template: t:1: undefined variable \"$y\""},
      {"{{ }}", "template: t:1: missing value for command"},
      {"{{ if }}x{{ end }}", "template: t:1: missing value for if"},
      {"{{ break }}", "template: t:1: {{break}} outside {{range}}"},
      {"{{ \"open }}", "template: t:1: unterminated quoted string"},
      {"{{ nil }}", "template: t:1: nil is not a command"},
      {"{{ if .On }}{{ define \"x\" }}{{ end }}{{ end }}",
       "template: t:1: unexpected <define> in command"},
      {"{{ 1 | 2 }}", "template: t:1: non executable command in pipeline stage 2"},
      {"\n\n{{ .A ) }}", "template: t:3: unexpected right paren"},
      {"{{/* open", "template: t:1: unclosed comment"},
  };
  for (const auto& c : cases) {
    auto t = Template::Parse("t", c.text);
    // The error has to come from `Parse` itself; a text that parsed and failed only when executed
    // would not pass.
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(t.error().message(), c.want) << c.text;
  }
}

TEST(TemplateTest, ExecutionErrorsNameTheOperand) {
  // Positions here are line and column, with lines counted from 1 and columns from 0. In `{{
  // .Host.Missing }}` the operand follows three bytes, giving 1:3; in the second case the blank
  // before the braces moves `Nope` to 2:4. The error for `range` points at the start of its action
  // instead, 1:0.
  const std::vector<Case> cases = {
      {"{{ .Host.Missing }}",
       "template: t:1:3: executing \"t\" at <.Host.Missing>: can't evaluate field Missing in "
       "type types.Host"},
      {"x\n {{ Nope 1 }}",
       "template: t:2:4: executing \"t\" at <Nope>: function \"Nope\" not defined"},
      {"{{ .Name.X }}",
       "template: t:1:3: executing \"t\" at <.Name.X>: can't evaluate field X in type string"},
      {"{{ index .Items 5 }}",
       "template: t:1:3: executing \"t\" at <index>: error calling index: index out of range: 5"},
      {"{{ len 3 }}",
       "template: t:1:3: executing \"t\" at <len>: error calling len: len of type int"},
      {"{{ lt .Name 1 }}",
       "template: t:1:3: executing \"t\" at <lt>: error calling lt: incompatible types for "
       "comparison"},
      {"{{ \"a\" 1 }}",
       "template: t:1:3: executing \"t\" at <\"a\">: can't give argument to "
       "non-function \"a\""},
      {"{{ range .Name }}{{ end }}",
       "template: t:1:0: executing \"t\" at <range>: range can't iterate over web"},
  };
  for (const auto& c : cases) {
    auto t = Template::Parse("t", c.text);
    // All of these texts must parse, including the call of the undefined `Nope`: an unknown
    // function name is reported when the call is executed, not earlier.
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().message();
    auto out = t->Execute(SampleData());
    ASSERT_FALSE(out.has_value()) << c.text;
    EXPECT_EQ(out.error().message(), c.want) << c.text;
  }
}

TEST(TemplateTest, CallerFunctionsTakeArgumentsAndReportErrors) {
  TemplateFuncMap funcs;
  // Joins its arguments without a separator and gives up at the first one that is not a text. The
  // kind is checked before `AsString` is called on it.
  funcs["Join"] = [](std::span<const V> args) -> Result<V> {
    std::string out;
    for (const auto& a : args) {
      if (a.kind() != V::Kind::kString) return Fail("want texts");
      out += a.AsString();
    }
    return V(out);
  };
  // A piped value is passed as the last argument, so `.Name | Join "x"` calls Join with "x" and
  // then "web" and gives "xweb", not "webx".
  auto t = Template::Parse("t", "{{ Join \"a\" \"b\" }} {{ .Name | Join \"x\" }}", funcs);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(t->Execute(SampleData()).value(), "ab xweb");

  auto bad = Template::Parse("t", "{{ Join 1 }}", funcs);
  // Passing a number to Join is no parse error: the function judges its arguments when it runs,
  // and its own message then follows "error calling Join:".
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->Execute(SampleData()).error().message(),
            "template: t:1:3: executing \"t\" at <Join>: error calling Join: want texts");
}

TEST(TemplateTest, HtmlModeEscapesInsertedValuesOnly) {
  // The `<p>` tags belong to the template's text and stay as written, while the value of `.Html`
  // is escaped. This mode also turns "+" into "&#43;", whereas the `html` function in the syntax
  // test leaves it alone; the two expectations differ on purpose.
  auto t = Template::Parse("t", "<p>{{ .Html }}</p>{{ .Count }}", {}, {.html_escape = true});
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Execute(SampleData()).value(), "<p>&lt;b&gt;&amp;&#34;x&#39;&#43;</p>3");
}

TEST(TemplateTest, ParsedTemplateRunsManyTimesWithFreshVariables) {
  // The assignment inside the range reaches the outer `$n`, so the three items leave it at "c".
  // The second run has an empty list and must print its own Count, 1; a variable kept from the
  // first run would show as "c".
  auto t =
      Template::Parse("t", "{{ $n := .Count }}{{ range .Items }}{{ $n = . }}{{ end }}{{ $n }}");
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(t->Execute(SampleData()).value(), "c");
  EXPECT_EQ(t->Execute(V(V::Map{{"Count", V(1)}, {"Items", V(V::List{})}})).value(), "1");
}

TEST(TemplateTest, OneTemplateRunsOnSeveralThreadsAtOnce) {
  auto t = Template::Parse("t",
                           "{{ define \"e\" }}{{ . }}{{ end }}{{ range $i, $e := .Items }}{{ $i }}"
                           "{{ template \"e\" $e }}{{ end }}{{ .Name }}");
  ASSERT_TRUE(t.has_value());
  // One template and one value are shared by all threads without a lock, so `Execute` must be able
  // to run concurrently on both.
  const V data = SampleData();
  // Sized before the threads start and not resized afterwards: each thread writes only its own
  // element, and the references they hold stay valid.
  std::vector<std::string> outs(4);
  std::vector<std::thread> threads;
  for (size_t n = 0; n < outs.size(); ++n) {
    // `n` is captured by value because the loop changes it while earlier threads run; the rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, n] {
      for (int i = 0; i < 200; ++i) outs[n] = t->Execute(data).value_or("failed");
    });
  }
  // Joining comes first for two reasons: the results may be read only after the writers have
  // ended, and destroying a thread that is still joinable terminates the program.
  for (auto& th : threads) th.join();
  for (const auto& out : outs) EXPECT_EQ(out, "0a1b2cweb");
}

TEST(TemplateTest, DeepNestingIsAParseErrorNotACrash) {
  // The parser has to refuse the 5000 open parentheses by counting depth and returning an error,
  // not by running out of stack. The second text, 50 deep, shows that ordinary nesting is
  // accepted; the exact bound lies somewhere between and is not fixed by this test.
  std::string deep = "{{ " + std::string(5000, '(') + "1" + std::string(5000, ')') + " }}";
  auto t = Template::Parse("t", deep);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(), "template: t:1: max depth exceeded");
  std::string ok = "{{ " + std::string(50, '(') + "1" + std::string(50, ')') + " }}";
  ASSERT_TRUE(Template::Parse("t", ok).has_value());
}

// Like `Case`, with options of its own, since each limit is tested under a different bound.
struct LimitCase {
  std::string text;
  TemplateOptions options;
  std::string want;  // the rendered text, or the error when it starts with "template:"
};

TEST(TemplateTest, LimitsStopRunawayTemplates) {
  // The cases come close to their bounds. `range 3` with one action in its body passes with 7
  // steps and fails with 6, at column 13, where the body begins. In the doubling loop "ab" grows
  // to 4, 8 and so on up to 512 bytes in eight calls; the ninth would make 1024, over the 1000
  // allowed, and the error points at that printf, column 39.
  const std::vector<LimitCase> cases = {
      // Exactly at the bound passes; one byte over fails, whether from text or from actions.
      {"abcd{{ .Name }}", {.max_output = 7}, "abcdweb"},
      {"abcd{{ .Name }}",
       {.max_output = 6},
       "template: t:1:4: executing \"t\": output is larger than 6 bytes"},
      {"a\n{{ range 100000000000 }}xy{{ end }}",
       {.max_output = 64},
       "template: t:2:24: executing \"t\": output is larger than 64 bytes"},
      // Escaping counts: "<b>" is written as "&lt;b&gt;".
      {"{{ .Html }}",
       {.html_escape = true, .max_output = 8},
       "template: t:1:0: executing \"t\": output is larger than 8 bytes"},
      // A text doubled in a loop stops at the call that passes the bound, with nothing written.
      {"{{ $x := \"ab\" }}{{ range 100 }}{{ $x = printf \"%s%s\" $x $x }}{{ end }}",
       {.max_output = 1000},
       "template: t:1:39: executing \"t\": text returned by printf is larger than 1000 bytes"},
      // A count with an empty body writes nothing but still ends.
      {"{{ range 100000000000 }}{{ end }}",
       {.max_steps = 1000},
       "template: t:1:0: executing \"t\": execution takes more than 1000 steps"},
      {"{{ range 3 }}{{ . }}{{ end }}", {.max_steps = 7}, "012"},
      {"{{ range 3 }}{{ . }}{{ end }}",
       {.max_steps = 6},
       "template: t:1:13: executing \"t\": execution takes more than 6 steps"},
  };
  // `ExpectOutcomes` takes one set of options for a whole list, so each case is passed as a list
  // of its own.
  for (const auto& c : cases) ExpectOutcomes({{c.text, c.want}}, SampleData(), {}, c.options);
}

// The functions that build text stop before their text passes the bound, rather than build it
// whole and measure it after: a small document with wide printf verbs, or an escape that
// multiplies its input, must not take memory for the text it is refused for.
TEST(TemplateTest, TextIsRefusedBeforeItIsBuilt) {
  const std::string lt(100 << 10, '<');
  const V data(V::Map{{"Lt", V(lt)}});
  // A text of a few thousand bytes that asks for about 300 million: 300 verbs, each 999999 wide.
  // It needs one argument per verb, which the second loop adds.
  std::string wide_verbs = "{{ printf \"";
  for (int i = 0; i < 300; ++i) wide_verbs += "%999999d";
  wide_verbs += "\"";
  for (int i = 0; i < 300; ++i) wide_verbs += " 1";
  wide_verbs += " }}";
  struct BuildCase {
    std::string text;
    TemplateOptions options;
    // Only a part of the message, searched for within it, so the cases need not spell out
    // positions.
    std::string error;
    // Compared strictly, and set above the output bound to leave room for a buffer that grows. For
    // `html` the allowance is 307200 bytes, still less than the 409600 of the complete text, so
    // building that text in one piece would be noticed.
    size_t largest;  // the largest allocation allowed while the template runs
  };
  const std::vector<BuildCase> cases = {
      {wide_verbs,
       {.max_output = 4096},
       "text returned by printf is larger than 4096 bytes",
       64 << 10},
      // Each verb fits; the text they make together does not.
      {"{{ printf \"%s%s%s%s%s%s%s%s%s%s\" .Lt .Lt .Lt .Lt .Lt .Lt .Lt .Lt .Lt .Lt }}",
       {.max_output = 256 << 10},
       "text returned by printf is larger than 262144 bytes",
       1 << 20},
      {"{{ js .Lt }}",
       {.max_output = 200 << 10},
       "text returned by js is larger than 204800 bytes",
       300 << 10},
      {"{{ html .Lt }}",
       {.max_output = 200 << 10},
       "text returned by html is larger than 204800 bytes",
       300 << 10},
      {"{{ urlquery .Lt .Lt }}",
       {.max_output = 300 << 10},
       "text returned by urlquery is larger than 307200 bytes",
       500 << 10},
      {"{{ print .Lt .Lt .Lt .Lt }}",
       {.max_output = 300 << 10},
       "text returned by print is larger than 307200 bytes",
       500 << 10},
      // An HTML-escaping template escapes what an action writes within the room left.
      {"{{ .Lt }}",
       {.html_escape = true, .max_output = 200 << 10},
       "output is larger than 204800 bytes",
       300 << 10},
  };
  for (const auto& c : cases) {
    auto t = Template::Parse("t", c.text, {}, c.options);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    // The probe is reset and switched on after parsing, so that only allocations made by `Execute`
    // count. The assertion on the parse result stands before it and therefore cannot leave the
    // test with the probe still on.
    g_probe_largest = 0;
    g_probe_on = true;
    auto out = t->Execute(data);
    // Switched off before any check, because the assertions and their messages allocate texts too
    // and would otherwise be counted.
    g_probe_on = false;
    ASSERT_FALSE(out.has_value()) << c.text.substr(0, 60);
    EXPECT_NE(out.error().message().find(c.error), std::string::npos)
        << out.error().message() << " for " << c.text.substr(0, 60);
    EXPECT_LT(g_probe_largest.load(), c.largest) << c.text.substr(0, 60);
  }
}

// Texts that are built and dropped again count too: one execution's functions share a budget of
// kTextBudgetFactor times the output bound, so that a loop of wide texts ends within it however
// many steps it may take.
TEST(TemplateTest, AnExecutionHasOneBudgetForTheTextsFunctionsReturn) {
  // With an output bound of 1000 the shared budget is 4000 bytes. Each text has 900 bytes, within
  // the bound for a single text, so only the total can stop the loop: four make 3600 and pass, the
  // fifth would make 4500. Column 24 is where the function call starts.
  const std::vector<LimitCase> cases = {
      {"{{ range 100 }}{{ $x := printf \"%900d\" 1 }}{{ end }}done",
       {.max_output = 1000},
       "template: t:1:24: executing \"t\": text returned by functions is larger than 4000 bytes "
       "in total"},
      // Within the budget the same texts pass.
      {"{{ range 4 }}{{ $x := printf \"%900d\" 1 }}{{ end }}done", {.max_output = 1000}, "done"},
      // The texts of the document's own functions count as well.
      {"{{ range 100 }}{{ $x := Big }}{{ end }}",
       {.max_output = 1000},
       "template: t:1:24: executing \"t\": text returned by functions is larger than 4000 bytes "
       "in total"},
  };
  TemplateFuncMap funcs;
  // Returns a finished text, so this case covers texts the engine did not build itself, at the
  // same 900 bytes as the printf cases.
  funcs["Big"] = [](std::span<const V>) -> Result<V> { return V(std::string(900, 'b')); };
  for (const auto& c : cases) ExpectOutcomes({{c.text, c.want}}, SampleData(), funcs, c.options);
}

TEST(TemplateTest, NamedTemplatesAreDefinedCalledAndBlocked) {
  // A block defines a template and calls it on the spot with the given dot, so `{{ block "b"
  // .Count }}` writes "<3>". Its body is a template of its own, which is why a `break` inside it
  // is refused even when the block stands within a range. Duplicate definitions are found while
  // parsing and so carry a line only, whereas a call of an undefined name fails when it is
  // executed and carries a column.
  const std::vector<Case> cases = {
      {"{{ define \"x\" }}[{{ . }}]{{ end }}{{ template \"x\" .Name }}", "[web]"},
      // Used before its definition; without a pipeline dot is nothing.
      {"{{ template \"x\" }}{{ define \"x\" }}{{ . }}{{ end }}", "<no value>"},
      // "$" is the argument, and the caller's variables are not seen...
      {"{{ define \"x\" }}{{ $ }}{{ end }}{{ template \"x\" 3 }}", "3"},
      {"{{ $v := 1 }}{{ define \"x\" }}{{ $v }}{{ end }}",
       "template: t:1: undefined variable \"$v\""},
      // ...but those the call's pipeline declares stay with the caller.
      {"{{ template \"x\" $y := .Count }}{{ $y }}{{ define \"x\" }}{{ . }}{{ end }}", "33"},
      {"{{ define \"x\" }}{{ .Name }}{{ end }}{{ with .Host }}{{ template \"x\" . }}{{ end }}",
       "h1"},
      {"{{ define \"a\" }}a{{ template \"b\" }}{{ end }}{{ define \"b\" }}b{{ end }}"
       "{{ template \"a\" }}",
       "ab"},
      // Recursion that ends: each level drops the list's first element.
      {"{{ define \"r\" }}{{ if . }}{{ index . 0 }}{{ template \"r\" slice . 1 }}{{ end }}{{ end }}"
       "{{ template \"r\" .Items }}",
       "abc"},
      // Definitions write nothing where they stand; trim markers work on them as elsewhere.
      {"{{- define \"x\" -}}\n  body  \n{{- end -}}\n{{ template \"x\" }}", "body"},
      {"{{ block \"b\" .Count }}<{{ . }}>{{ end }}", "<3>"},
      {"{{ range .Items }}{{ block \"b\" . }}({{ . }}){{ end }}{{ end }}", "(a)(b)(c)"},
      // A blank definition neither replaces a block's body nor stands against one.
      {"{{ block \"b\" . }}kept{{ end }}{{ define \"b\" }}  {{ end }}", "kept"},
      {"{{ block \"b\" . }} {{ end }}{{ define \"b\" }}over{{ end }}", "over"},
      {"{{ block \"b\" . }}kept{{ end }}\n{{ define \"b\" }}over{{ end }}",
       "template: t:2: multiple definition of template \"b\""},
      {"{{ define \"x\" }}1{{ end }}\n\n{{ define \"x\" }}2{{ end }}",
       "template: t:3: multiple definition of template \"x\""},
      // The text outside definitions is the template "t": a definition of "t" runs when that
      // text is blank, and clashes with it otherwise.
      {"{{ define \"t\" }}inner{{ end }}\n", "inner"},
      {"outer{{ define \"t\" }}inner{{ end }}",
       "template: t:1: multiple definition of template \"t\""},
      {"{{ template \"nope\" }}",
       "template: t:1:0: executing \"t\" at <{{template \"nope\"}}>: template \"nope\" not "
       "defined"},
      // An error names the template that was running.
      {"{{ define \"x\" }}{{ .Host.Missing }}{{ end }}\n{{ template \"x\" . }}",
       "template: t:1:19: executing \"x\" at <.Host.Missing>: can't evaluate field Missing in "
       "type types.Host"},
      {"{{ define .Name }}{{ end }}", "template: t:1: unexpected \".Name\" in define clause"},
      {"{{ template }}", "template: t:1: unexpected \"}}\" in template clause"},
      {"{{ block \"b\" }}x{{ end }}", "template: t:1: missing value for block clause"},
      {"{{ define \"x\" }}abc", "template: t:1: unexpected EOF in define clause"},
      {"{{ define \"x\" }}a{{ else }}b{{ end }}",
       "template: t:1: unexpected {{else}} in define clause"},
      {"{{ range .Items }}{{ block \"b\" . }}{{ break }}{{ end }}{{ end }}",
       "template: t:1: {{break}} outside {{range}}"},
  };
  ExpectOutcomes(cases, SampleData());
}

TEST(TemplateTest, RecursionStopsAtTheDepthBound) {
  // Each level nests two deep (the if and the call), so 400 levels fit and 600 do not.
  const std::string countdown =
      "{{ define \"r\" }}{{ if . }}x{{ template \"r\" slice . 1 }}{{ end }}{{ end }}"
      "{{ template \"r\" .L }}";
  auto t = Template::Parse("t", countdown);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  // A list of `n` ones under "L". Each call passes the list without its first element, and an
  // empty list is false, so the recursion ends after `n` levels that write "x".
  auto list_of = [](size_t n) { return V(V::Map{{"L", V(V::List(n, V(1)))}}); };
  EXPECT_EQ(t->Execute(list_of(400)).value_or("failed"), std::string(400, 'x'));
  // 600 elements would need about 1200 levels of nesting against the bound of 1000. The error
  // points at the inner call, column 27, after the define, the `if` and the "x".
  auto deep = t->Execute(list_of(600));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(),
            "template: t:1:27: executing \"r\" at <{{template \"r\"}}>: exceeded maximum template "
            "depth (1000)");

  // Neither recursion has an end of its own. In the second case "a" runs at depth 1 and "b" at
  // depth 2, so "b" runs at the even depths; at 1000 it is its call of "a" that is refused, and
  // the message names "b".
  const std::vector<Case> cases = {
      {"{{ define \"r\" }}{{ template \"r\" . }}{{ end }}{{ template \"r\" }}",
       "template: t:1:16: executing \"r\" at <{{template \"r\"}}>: exceeded maximum template "
       "depth (1000)"},
      // Two templates calling each other.
      {"{{ define \"a\" }}{{ template \"b\" }}{{ end }}{{ define \"b\" }}{{ template \"a\" }}{{ "
       "end }}"
       "{{ template \"a\" }}",
       "template: t:1:59: executing \"b\" at <{{template \"a\"}}>: exceeded maximum template "
       "depth (1000)"},
  };
  ExpectOutcomes(cases, SampleData());

  // Control actions nested as deeply as a text may hold them, in a template that calls itself:
  // the bound counts them too, so the stack stays small.
  std::string nested = "{{ define \"n\" }}";
  for (int i = 0; i < 400; ++i) nested += "{{ if true }}";
  nested += "{{ template \"n\" }}";
  for (int i = 0; i < 400; ++i) nested += "{{ end }}";
  nested += "{{ end }}{{ template \"n\" }}";
  auto n = Template::Parse("t", nested);
  // The parser must accept 400 nested ifs, otherwise the execution bound would not be reached at
  // all.
  ASSERT_TRUE(n.has_value()) << n.error().message();
  auto out = n->Execute(SampleData());
  ASSERT_FALSE(out.has_value());
  // Checks the end of the message alone, since the position depends on which nested action meets
  // the bound.
  EXPECT_TRUE(out.error().message().ends_with("exceeded maximum template depth (1000)"))
      << out.error().message();

  // Calls that double at every level stay shallow, and the step bound counts inside them.
  auto doubling = Template::Parse("t",
                                  "{{ define \"d\" }}{{ if . }}{{ template \"d\" slice . 1 }}"
                                  "{{ template \"d\" slice . 1 }}{{ end }}{{ end }}"
                                  "{{ template \"d\" .L }}",
                                  {}, {.max_steps = 100000});
  ASSERT_TRUE(doubling.has_value()) << doubling.error().message();
  auto stopped = doubling->Execute(list_of(60));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().message().ends_with("execution takes more than 100000 steps"))
      << stopped.error().message();
}

TEST(TemplateTest, JsEscapesForAJavaScriptString) {
  const std::vector<Case> cases = {
      {"{{ js \"it's a \\\"quote\\\" \\\\ x\" }}", "it\\'s a \\\"quote\\\" \\\\ x"},
      {"{{ js \"<a href=x>&amp;\" }}", "\\u003Ca href\\u003Dx\\u003E\\u0026amp;"},
      // ASCII controls, newline included, become \u00XX; DEL is left as it is.
      {"{{ js \"a\\nb\\tc\\rd\\x00e\\x1f\\x7f\" }}",
       "a\\u000Ab\\u0009c\\u000Dd\\u0000e\\u001F\x7f"},
      // Printable runes stay; blanks other than the ASCII one, format and line separators do not.
      {"{{ js \"今日は é 😀\" }}", "今日は é 😀"},
      {"{{ js \"a\\u00a0b\\u200bc\\u2028d\\ufeff\" }}", "a\\u00A0b\\u200Bc\\u2028d\\uFEFF"},
      // Past the first plane a JavaScript string takes a surrogate pair.
      {"{{ js \"\\U000E0001\" }}", "\\uDB40\\uDC01"},
      // Bytes that are not UTF-8 pass through.
      {"{{ js \"\\xff\\xc3\" }}", "\xff\xc3"},
      {"{{ js 1 2 }}|{{ js \"a\" 1 }}|{{ .Html | js }}", "1 2|a1|\\u003Cb\\u003E\\u0026\\\"x\\'+"},
      {"{{ js }}", ""},
  };
  ExpectOutcomes(cases, SampleData());
}

TEST(TemplateTest, SliceCutsTextsAndLists) {
  // An index may equal the length, so `slice .Items 3` on three items is an empty list, while 4 is
  // out of range. A third index does not change the result, `slice .Items 1 2 3` being "[b]" just
  // like `slice .Items 1 2`, but it is still checked: it must lie within the list and not below
  // the second, and texts do not take one.
  const std::vector<Case> cases = {
      {"{{ slice .Items }} {{ slice .Items 1 }} {{ slice .Items 1 2 }} {{ slice .Items 1 2 3 }}",
       "[a b c] [b c] [b] [b]"},
      {"{{ slice .Items 3 }} {{ slice .Items 0 0 }} {{ len (slice .Items 3 3 3) }}", "[] [] 0"},
      {"{{ slice .Name 1 }}|{{ slice .Name 0 2 }}|{{ slice .Name 3 3 }}|", "eb|we||"},
      {"{{ index (slice .Items 1) 0 }}", "b"},
      {"{{ slice .Items 4 }}",
       "template: t:1:3: executing \"t\" at <slice>: error calling slice: index out of range: 4"},
      {"{{ slice .Name -1 }}",
       "template: t:1:3: executing \"t\" at <slice>: error calling slice: index out of range: -1"},
      {"{{ slice .Items 2 1 }}",
       "template: t:1:3: executing \"t\" at <slice>: error calling slice: invalid slice index: "
       "2 > 1"},
      {"{{ slice .Items 0 2 1 }}",
       "template: t:1:3: executing \"t\" at <slice>: error calling slice: invalid slice index: "
       "2 > 1"},
      {"{{ slice .Items 0 1 4 }}",
       "template: t:1:3: executing \"t\" at <slice>: error calling slice: index out of range: 4"},
      {"{{ slice .Name 0 1 2 }}",
       "template: t:1:3: executing \"t\" at <slice>: error calling slice: cannot 3-index slice a "
       "string"},
      {"{{ slice .Items 0 1 2 3 }}",
       "template: t:1:3: executing \"t\" at <slice>: error calling slice: too many slice "
       "indexes: 4"},
      {"{{ slice .Labels 0 }}",
       "template: t:1:3: executing \"t\" at <slice>: error calling slice: can't slice item of "
       "type map[string]interface {}"},
      {"{{ slice nil }}",
       "template: t:1:3: executing \"t\" at <slice>: error calling slice: slice of untyped nil"},
      {"{{ slice .Items \"1\" }}",
       "template: t:1:3: executing \"t\" at <slice>: error calling slice: cannot index "
       "slice/array with type string"},
      {"{{ slice }}",
       "template: t:1:3: executing \"t\" at <slice>: error calling slice: wrong number of args "
       "for slice: want at least 1 got 0"},
  };
  ExpectOutcomes(cases, SampleData());
}

TEST(TemplateTest, CallRunsFunctionValues) {
  // Adds integers and gives 0 for no arguments, which lets `{{ call .Add }}` show that a function
  // value may be called with none.
  auto sum = [](std::span<const V> args) -> Result<V> {
    int64_t total = 0;
    for (const auto& a : args) {
      if (a.kind() != V::Kind::kInt) return Fail("want integers");
      total += a.AsInt();
    }
    return V(total);
  };
  // Has its own data because `SampleData` holds no function values. "Add" appears both at the top
  // and inside the record, so it can be called through a field of either; "Missing" must stay
  // absent for the "call of nil" case.
  const V data(V::Map{
      {"Add", V::Func(sum)},
      {"Name", V("web")},
      {"Host", V::Record("types.Host", {{"Port", V(8080)}, {"Add", V::Func(sum)}})},
  });
  // A piped value comes last here too: `2 | call .Add 1` adds 1 and 2. When `call` has no other
  // argument, the piped value takes the place of the function, so `.Name | call` complains about
  // "web", the value, where `call .Name 1` can name the operand.
  const std::vector<Case> cases = {
      {"{{ call .Add 1 2 }} {{ 2 | call .Add 1 }} {{ call .Add }}", "3 3 0"},
      {"{{ with .Host }}{{ call .Add .Port 1 }}{{ end }} {{ call $.Host.Add 5 }}", "8081 5"},
      {"{{ if .Add }}funcs are true{{ end }} {{ printf \"%T %v\" .Add .Add }}",
       "funcs are true func <func>"},
      {"{{ call .Add \"x\" }}",
       "template: t:1:3: executing \"t\" at <call>: error calling call: want integers"},
      {"{{ call .Name 1 }}",
       "template: t:1:3: executing \"t\" at <call>: error calling call: non-function .Name of "
       "type string"},
      {"{{ call .Host.Port }}",
       "template: t:1:3: executing \"t\" at <call>: error calling call: non-function .Host.Port "
       "of type int"},
      {"{{ .Name | call }}",
       "template: t:1:11: executing \"t\" at <call>: error calling call: non-function web of "
       "type string"},
      {"{{ call .Missing }}",
       "template: t:1:3: executing \"t\" at <call>: error calling call: call of nil"},
      {"{{ call }}",
       "template: t:1:3: executing \"t\" at <call>: wrong number of args for call: want at least "
       "1 got 0"},
      // A function name is always a call of its own, never a value to hand to call.
      {"{{ call len \"x\" }}",
       "template: t:1:8: executing \"t\" at <len>: error calling len: wrong number of args for "
       "len: want 1 got 0"},
  };
  ExpectOutcomes(cases, data);
}

}  // namespace
}  // namespace mv::base
