/*
 * Turns configuration text into a checked `Config`. `LoadConfig` reads a file into memory and
 * hands the text to `UnmarshalAndValidate`, which renders it as a template, decodes the rendered
 * text as YAML and validates the result; the first failure ends the load. Rendering comes before
 * decoding, so a variable's value becomes part of the YAML source: with P set to 5514, `port: {{
 * Env "P" }}` is decoded as `port: 5514`. The only state kept between calls is a constant record
 * of placeholders.
 */
#include "config/load.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/sprintf.h"
#include "base/tmpl/template.h"
#include "pkg/log/log.h"

namespace mv::config {

namespace {

using base::TemplateValue;

constexpr std::string_view kMissingName =
    "missing required variable name argument. Hint: {{ Env \"VAR_NAME\" }}";

// Each field holds the text of its own action, so rendering writes the action back instead of
// filling it. The spacing is normalised: `{{ .MetricName }}` comes out as `{{.MetricName}}`.
TemplateValue PlaceholderRecord() {
  TemplateValue::Map fields;
  for (const char* name :
       {"Tag", "ConfigID", "Host", "MVAC", "Source", "SourceType", "MetricName", "Epoch"}) {
    fields[name] = TemplateValue(base::Sprintf("{{.%s}}", name));
  }
  return TemplateValue::Record("types.TriggerCustomTemplateData", std::move(fields));
}

base::Result<TemplateValue> Env(std::span<const TemplateValue> args,
                                const TemplateStepOptions& options) {
  // Tested first, so a dry run reads neither the variables nor the environment and accepts a name
  // of any kind; only a call without arguments fails.
  if (options.dry_run) {
    if (args.empty()) {
      return base::Fail("missing required variable name argument: Hint: {{ Env \"VAR_NAME\" }}");
    }
    return TemplateValue("0");
  }
  if (args.empty()) return base::Fail(std::string(kMissingName));
  if (args[0].kind() != TemplateValue::Kind::kString) {
    return base::Fail(base::Sprintf("invalid variable name %v", args[0]));
  }
  const std::string& name = args[0].AsString();
  // With organisation variables set, even an empty list, the environment is not consulted. An
  // entry with an empty value does not end the search, so a later duplicate of the name can still
  // supply one.
  if (options.org_variables) {
    for (const auto& [key, value] : *options.org_variables) {
      if (key == name && !value.empty()) return TemplateValue(value);
    }
    if (args.size() == 1) return TemplateValue(base::Sprintf("{{ Env %q }}", name));
    return TemplateValue(base::Sprintf("{{ Env %q %q }}", name, args[1]));
  }
  const char* env = std::getenv(name.c_str());
  std::string value = env == nullptr ? std::string() : std::string(env);
  // An unset variable and an empty one are treated alike. The default's kind is checked only when
  // it is needed, so `{{ Env "HOME" 5 }}` succeeds while HOME has a value; without a default the
  // result is an empty string, not an error.
  if (value.empty() && args.size() > 1) {
    if (args[1].kind() != TemplateValue::Kind::kString) {
      return base::Fail(base::Sprintf(
          "invalid default value %v. Hint: {{ Env \"VAR_NAME\" \"default value\"}}", args[1]));
    }
    value = args[1].AsString();
  }
  return TemplateValue(std::move(value));
}

}  // namespace

base::Result<std::string> ReplaceEnvVars(std::string_view text,
                                         const TemplateStepOptions& options) {
  base::TemplateFuncMap funcs;
  funcs["Env"] = [options](std::span<const TemplateValue> args) { return Env(args, options); };
  auto tmpl = base::Template::Parse(
      "config", text, std::move(funcs),
      base::TemplateOptions{.max_output = options.max_output, .max_steps = options.max_steps});
  if (!tmpl) {
    return base::Fail(base::Error::Wrap(base::Sprintf("unable to parse template, %v", tmpl.error()),
                                        tmpl.error()));
  }
  // Built once, on the first call; initialisation of a local static is thread-safe, and later
  // calls only read it.
  static const TemplateValue kPlaceholders = PlaceholderRecord();
  auto out = tmpl->Execute(kPlaceholders);
  if (!out) {
    return base::Fail(
        base::Error::Wrap(base::Sprintf("unable to apply template, %v", out.error()), out.error()));
  }
  return out;
}

base::Result<Config> UnmarshalAndValidate(std::string_view content, const LoadLimits& limits) {
  if (content.size() > limits.max_document_bytes) {
    return base::Fail(base::Sprintf("config content is too large: %d bytes, at most %d are allowed",
                                    content.size(), limits.max_document_bytes));
  }
  TemplateStepOptions step;
  step.max_output = limits.max_document_bytes;
  step.max_steps = limits.max_template_steps;
  auto text = ReplaceEnvVars(content, step);
  if (!text) {
    return base::Fail(base::Error::Wrap(
        base::Sprintf("replace environment failed, %v", text.error()), text.error()));
  }
  Config cfg;
  if (auto st = DecodeStrict(*text, cfg, limits.yaml); !st) {
    return base::Fail(base::Error::Context("failed to unmarshal config content", st.error()));
  }
  // Runs before validation, so that `ValidateConfig` sees the sources as this call leaves them.
  InputExecNames::Assign(cfg.Sources);
  if (auto st = ValidateConfig(cfg); !st) return base::Fail(st.error());
  return cfg;
}

// Works on the text alone and never asks the file system, so symbolic links are not followed.
// "/a/./b//../c" skips "." and the empty part, drops "b" at ".." and gives "/a/c".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the part before it, is kept when a relative path has nothing left to remove
      // ("../../a" stays as it is), and is dropped at the root ("/../a" gives "/a").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

base::Result<Config> LoadConfig(const std::string& path, const LoadLimits& limits) {
  log::Info("Loading configuration file %s", path);
  std::string clean = CleanPath(path);
  std::string content;
  std::FILE* f = std::fopen(clean.c_str(), "rb");
  const bool opened = f != nullptr;
  // Saved at once, because later library calls may change `errno`; for the same reason a read
  // error is recorded before `fclose`.
  int err = opened ? 0 : errno;
  bool too_large = false;
  if (f != nullptr) {
    char chunk[16384];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
      // Stops at the chunk that passes the limit: a file that never ends must not be read on.
      if (n > limits.max_document_bytes - std::min(limits.max_document_bytes, content.size())) {
        too_large = true;
        break;
      }
      content.append(chunk, n);
    }
    if (!too_large && std::ferror(f)) err = errno != 0 ? errno : EIO;
    std::fclose(f);
  }
  if (too_large) {
    return base::Fail(
        base::Sprintf("failed to open config file %s error: read %s: file is "
                      "larger than %d bytes",
                      path, clean, limits.max_document_bytes));
  }
  if (err != 0) {
    std::string cause = std::strerror(err);
    if (!cause.empty()) cause[0] = static_cast<char>(std::tolower(cause[0]));
    const char* op = opened ? "read" : "open";
    return base::Fail(
        base::Sprintf("failed to open config file %s error: %s %s: %s", path, op, clean, cause));
  }
  return UnmarshalAndValidate(content);
}

}  // namespace mv::config
