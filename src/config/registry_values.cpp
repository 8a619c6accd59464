/*
 * Reads single string values from one fixed registry key, opened and closed again on each call;
 * one of the two is normalised and checked before it is returned.
 */
#include "config/registry_values.h"

#include <re2/re2.h>

#include "base/strings.h"

namespace mv::config {

namespace {

constexpr std::string_view kKeyPath = "SOFTWARE\\Morvantis";

base::Result<std::string> ReadValue(base::Registry& registry, std::string_view name) {
  auto key = registry.OpenKey(base::RegistryRoot::kLocalMachine, kKeyPath);
  if (!key) return base::Fail(key.error());
  auto value = (*key)->GetStringValue(name);
  (void)(*key)->Close();
  return value;
}

}  // namespace

base::Result<std::string> AppPath(base::Registry& registry) {
  return ReadValue(registry, "AppPath");
}

base::Result<std::string> APIKey(base::Registry& registry) {
  auto value = ReadValue(registry, "ApiKey");
  if (!value) return value;
  // Must come before the match: the pattern takes only a-f, so "AB12..." would fail unlowered.
  std::string key = base::ToLower(base::TrimSpace(*value));
  // Static, so the pattern is compiled once, on first use.
  static const RE2 kUUID("^[0-9a-f]{8}\\-[0-9a-f]{4}\\-[0-9a-f]{4}\\-[0-9a-f]{4}\\-[0-9a-f]{12}$");
  if (!RE2::FullMatch(key, kUUID)) return base::Fail("invalid api token format");
  return key;
}

}  // namespace mv::config
