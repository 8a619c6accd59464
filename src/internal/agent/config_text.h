// The text form of a configuration document for the agent's log: every record with its keys, in
// the order the document defines them, every credential replaced by a mask.
//
// The assembly logs the document it runs once per instance. Credentials (API keys, tokens,
// passwords, secret and access keys, connection strings, header values) never appear in that
// line, nor the texts that may hold them written out (notification titles, custom fields and
// payloads, scripts, the arguments of commands): a set one reads `kMaskedText` (a command its
// program and `kMaskedText`), an empty one stays empty so that the line still shows which are
// set. Safe from any thread; it only reads the document.
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"

namespace mv::agent {

inline constexpr std::string_view kMaskedText = "*****";

// "{version:v2 agent_settings:{tag:demo ...} ...}".
std::string MaskedConfigText(const config::Config& cfg);

}  // namespace mv::agent
