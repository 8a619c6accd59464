// Validation of a loaded configuration document: whether it may be run at all.
//
// `ValidateConfig` is what the loader calls after the strict parse. It never changes the
// document and never stops at the first problem: every check of a version "v2" document runs and
// all findings come back as one gathered error (`base::MultiError` text), in a fixed order, so
// that a user fixing a document sees everything that is wrong with it at once. A document that
// passes yields no error at all, never an empty gathered error.
//
// The section checks below (and the kinds' own, `validateInputs` of config/inputs.h) are the
// steps of `ValidateConfigV2` that look at one section on its own; each appends its findings to the
// run's gathered error. They are public so that the sections can be checked from records built in
// code.
//
// Nothing here keeps state between calls; every function is safe from any thread.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "records/rule.h"

namespace mv::config {

// The version must be exactly "v2" ("Config version %q is not supported", nothing else checked);
// then every check of `ValidateConfigV2`.
base::Status ValidateConfig(const Config& cfg);
// Every check of a version "v2" document, gathered into one error; success when none fails.
base::Status ValidateConfigV2(const Config& cfg);

// Capture flush mode, grace period and the archive's buffer size of "agent_settings".
void validateMVSettings(const MVSetting& settings, base::MultiError& errs);
// The checks of every input kind (`validateInputs`, config/inputs.h) are the kinds' own.
// The patterns and sample rate of every regex and buffered-trace filter.
void validateFilters(const std::vector<Filter>& filters, base::MultiError& errs);
// Duplicate names and the type rules of every stream; every name goes into `names`.
void validateStreams(const std::vector<StreamDestination>& streams, std::set<std::string>& names,
                     base::MultiError& errs);
// The first failing rule of one stream: its type (compared in lower case) must be one of
// `kStreamTypes`, its features must read, then its type's own checks (config/output_kinds.h).
base::Status validateStream(const StreamDestination& stream);
// Duplicate names, unknown types and the templates of every trigger; every name goes into
// `names`.
void validateTriggers(const std::vector<Trigger>& triggers, std::set<std::string>& names,
                      base::MultiError& errs);

// The trigger's title and custom fields, each tried as a template against a sample record; a
// gathered error of every failure, or success.
base::Status validateCustomTriggerContent(const Trigger& trigger);
// Whether `text` parses as a notification template and renders against `data`; the parser's or
// the renderer's error otherwise. `name` names the template in the error.
base::Status validateCustomTriggerField(std::string_view name, std::string_view text,
                                        const records::TriggerCustomTemplateData& data);
// The text values of "payload" and the values of "custom_headers"; the first failure of each.
base::Status validateTriggerPayload(const Trigger& trigger);
base::Status validateTriggerHeaders(const Trigger& trigger);

}  // namespace mv::config
