// Loading the configuration document: the template step over the whole text, the strict YAML
// parse into `Config`, and validation.
//
// The whole document text is one text template, run before parsing with the one added function
// `Env` ({{ Env "NAME" }} or {{ Env "NAME" "default" }}) and with a record whose eight fields are
// the placeholders of notification templates ("{{.Tag}}", "{{.Host}}", ...), so that a trigger's
// title or a webhook body written in the document passes through unchanged, to be filled when a
// notification is sent. Two opening braces in a row anywhere in the document open an action; a
// value that needs them (a regular expression, a webhook body) writes them as an action, e.g.
// {{ "{{" }}.
//
// All functions here keep no state and are safe from any thread (`Env` reads the environment).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "config/validate.h"  // ValidateConfig, which loading ends with

namespace mv::config {

// How `Env` resolves its calls in the template step. Loading uses the environment.
struct TemplateStepOptions {
  // When set, `Env` yields the organisation variable of that name when it is present and not
  // empty, and otherwise writes the call out again ({{ Env "NAME" }} or {{ Env "NAME" "def" }})
  // for a later pass.
  std::optional<std::vector<std::pair<std::string, std::string>>> org_variables;
  // Every call with arguments yields "0"; wins over `org_variables`.
  bool dry_run = false;
};

// The template step: the filled text, "unable to parse template, <cause>" or
// "unable to apply template, <cause>".
base::Result<std::string> ReplaceEnvVars(std::string_view text,
                                         const TemplateStepOptions& options = {});

// Template step, strict parse, validation. Errors: "replace environment failed, <cause>",
// "failed to unmarshal config content, err: <parser message naming the line>", or the
// validation error.
base::Result<Config> UnmarshalAndValidate(std::string_view content);

// Reads the file at the cleaned `path` and loads it; "failed to open config file <path> error:
// <cause>" when it cannot be read. Logs "Loading configuration file <path>".
base::Result<Config> LoadConfig(const std::string& path);

// The lexically cleaned form of a path: redundant separators, "." and resolvable ".." removed.
std::string CleanPath(std::string_view path);

}  // namespace mv::config
