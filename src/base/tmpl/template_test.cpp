#include "base/tmpl/template.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace mv::base {
namespace {

using V = TemplateValue;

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

struct Case {
  std::string text;
  std::string want;
};

TEST(TemplateTest, RendersTheSyntaxUsersWrite) {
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
      {"{{ define \"x\" }}{{ end }}", "template: t:1: {{define}} is not supported"},
      {"{{ 1 | 2 }}", "template: t:1: non executable command in pipeline stage 2"},
      {"\n\n{{ .A ) }}", "template: t:3: unexpected right paren"},
      {"{{/* open", "template: t:1: unclosed comment"},
  };
  for (const auto& c : cases) {
    auto t = Template::Parse("t", c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(t.error().message(), c.want) << c.text;
  }
}

TEST(TemplateTest, ExecutionErrorsNameTheOperand) {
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
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().message();
    auto out = t->Execute(SampleData());
    ASSERT_FALSE(out.has_value()) << c.text;
    EXPECT_EQ(out.error().message(), c.want) << c.text;
  }
}

TEST(TemplateTest, CallerFunctionsTakeArgumentsAndReportErrors) {
  TemplateFuncMap funcs;
  funcs["Join"] = [](std::span<const V> args) -> Result<V> {
    std::string out;
    for (const auto& a : args) {
      if (a.kind() != V::Kind::kString) return Fail("want texts");
      out += a.AsString();
    }
    return V(out);
  };
  auto t = Template::Parse("t", "{{ Join \"a\" \"b\" }} {{ .Name | Join \"x\" }}", funcs);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(t->Execute(SampleData()).value(), "ab xweb");

  auto bad = Template::Parse("t", "{{ Join 1 }}", funcs);
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->Execute(SampleData()).error().message(),
            "template: t:1:3: executing \"t\" at <Join>: error calling Join: want texts");
}

TEST(TemplateTest, HtmlModeEscapesInsertedValuesOnly) {
  auto t = Template::Parse("t", "<p>{{ .Html }}</p>{{ .Count }}", {}, {.html_escape = true});
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Execute(SampleData()).value(), "<p>&lt;b&gt;&amp;&#34;x&#39;&#43;</p>3");
}

TEST(TemplateTest, ParsedTemplateRunsManyTimesWithFreshVariables) {
  auto t =
      Template::Parse("t", "{{ $n := .Count }}{{ range .Items }}{{ $n = . }}{{ end }}{{ $n }}");
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(t->Execute(SampleData()).value(), "c");
  EXPECT_EQ(t->Execute(V(V::Map{{"Count", V(1)}, {"Items", V(V::List{})}})).value(), "1");
}

TEST(TemplateTest, OneTemplateRunsOnSeveralThreadsAtOnce) {
  auto t = Template::Parse("t", "{{ range $i, $e := .Items }}{{ $i }}{{ $e }}{{ end }}{{ .Name }}");
  ASSERT_TRUE(t.has_value());
  const V data = SampleData();
  std::vector<std::string> outs(4);
  std::vector<std::thread> threads;
  for (size_t n = 0; n < outs.size(); ++n) {
    threads.emplace_back([&, n] {
      for (int i = 0; i < 200; ++i) outs[n] = t->Execute(data).value_or("failed");
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& out : outs) EXPECT_EQ(out, "0a1b2cweb");
}

TEST(TemplateTest, DeepNestingIsAParseErrorNotACrash) {
  std::string deep = "{{ " + std::string(5000, '(') + "1" + std::string(5000, ')') + " }}";
  auto t = Template::Parse("t", deep);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(), "template: t:1: max depth exceeded");
  std::string ok = "{{ " + std::string(50, '(') + "1" + std::string(50, ')') + " }}";
  ASSERT_TRUE(Template::Parse("t", ok).has_value());
}

TEST(TemplateTest, LimitsStopRunawayTemplates) {
  struct LimitCase {
    std::string text;
    TemplateOptions options;
    std::string want;  // the rendered text, or the error when it starts with "template:"
  };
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
  for (const auto& c : cases) {
    auto t = Template::Parse("t", c.text, {}, c.options);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().message();
    auto out = t->Execute(SampleData());
    if (c.want.starts_with("template:")) {
      ASSERT_FALSE(out.has_value()) << c.text;
      EXPECT_EQ(out.error().message(), c.want) << c.text;
    } else {
      ASSERT_TRUE(out.has_value()) << c.text << ": " << out.error().message();
      EXPECT_EQ(*out, c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace mv::base
