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
// Every step is bounded, so that no document can take the process's memory or a core for good:
// the text (read, downloaded or rendered) holds at most 4 MiB, the template step takes at most
// ten million steps, and the parsed document is held to `YamlLimits` with its aliases expanded.
//
// All functions here keep no state and are safe from any thread (`Env` reads the environment).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "config/validate.h"  // ValidateConfig, which loading ends with

namespace mv::config {

// The most bytes a configuration document may hold: as read from its file, as downloaded, and
// as the template step renders it.
inline constexpr size_t kMaxDocumentBytes = 4 * 1024 * 1024;
// The most steps the template step may take (texts, actions and range iterations).
inline constexpr uint64_t kMaxTemplateSteps = 10'000'000;

// The bounds of one load; tests make them small.
struct LoadLimits {
  size_t max_document_bytes = kMaxDocumentBytes;
  uint64_t max_template_steps = kMaxTemplateSteps;
  YamlLimits yaml{};
};

// How `Env` resolves its calls in the template step. Loading uses the environment.
struct TemplateStepOptions {
  // When set, `Env` yields the organisation variable of that name when it is present and not
  // empty, and otherwise writes the call out again ({{ Env "NAME" }} or {{ Env "NAME" "def" }})
  // for a later pass.
  std::optional<std::vector<std::pair<std::string, std::string>>> org_variables;
  // Every call with arguments yields "0"; wins over `org_variables`.
  bool dry_run = false;
  // The bounds of the rendered text and of the steps taken (see `TemplateOptions`).
  size_t max_output = kMaxDocumentBytes;
  uint64_t max_steps = kMaxTemplateSteps;
};

// The template step: the filled text, "unable to parse template, <cause>" or
// "unable to apply template, <cause>".
base::Result<std::string> ReplaceEnvVars(std::string_view text,
                                         const TemplateStepOptions& options = {});

// Template step, strict parse, validation. Errors: "config content is too large: N bytes, at
// most M are allowed", "replace environment failed, <cause>", "failed to unmarshal config
// content, err: <parser message naming the line>", or the validation error.
base::Result<Config> UnmarshalAndValidate(std::string_view content, const LoadLimits& limits = {});

// Reads the file at the cleaned `path` and loads it; "failed to open config file <path> error:
// <cause>" when it cannot be read or holds more than the limit ("read <clean path>: file is
// larger than M bytes"; reading stops there, so an endless file such as /dev/zero is refused
// too). Logs "Loading configuration file <path>".
base::Result<Config> LoadConfig(const std::string& path, const LoadLimits& limits = {});

// The lexically cleaned form of a path: redundant separators, "." and resolvable ".." removed.
std::string CleanPath(std::string_view path);

}  // namespace mv::config
