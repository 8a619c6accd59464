// The Windows registry as the agent reads it: open a key under a root, read string values,
// close the key.
//
// `Registry` is the interface callers use; `FileRegistry` is the stand-in used where there is no
// Windows registry: it reads a file in the text form of registry exports (see README.md in this
// folder), so that the code that reads registry values runs and is tested everywhere.
// `DefaultRegistry()` is the process-wide instance, a `FileRegistry` at the location the README
// gives. Implementations are safe to use from several threads.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace mv::base {

enum class RegistryRoot { kLocalMachine, kCurrentUser };

// "HKEY_LOCAL_MACHINE" or "HKEY_CURRENT_USER".
std::string_view RegistryRootName(RegistryRoot root);

// The platform's text for a key or value that does not exist.
inline constexpr std::string_view kRegistryNotFound = "The system cannot find the file specified.";

// One opened key. Close it when done; closing twice does nothing.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  // The string value `name`; the platform's error when it is missing or not a string.
  virtual Result<std::string> GetStringValue(std::string_view name) = 0;
  virtual Status Close() = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;
  // Opens `path` (backslash-separated, matched without regard to case) for reading values.
  virtual Result<std::unique_ptr<RegistryKey>> OpenKey(RegistryRoot root,
                                                       std::string_view path) = 0;
};

// A registry read from a file each time a key is opened:
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Morvantis]
//   "AppPath"="C:\\Program Files\\Morvantis"
//   "ApiKey"="0f8fad5b-d9cb-469f-a165-70867728950e"
// Lines starting with ";" and a first line naming the export format are ignored. Values are
// quoted with "\\" and "\"" escapes; other value kinds (dword:, hex:) are kept as not strings.
class FileRegistry : public Registry {
 public:
  explicit FileRegistry(std::string path) : path_(std::move(path)) {}
  Result<std::unique_ptr<RegistryKey>> OpenKey(RegistryRoot root, std::string_view path) override;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The location of the process-wide registry file: "MV_REGISTRY_FILE" when set and not empty,
// else "/etc/morvantis/registry.reg".
std::string DefaultRegistryPath();
// The process-wide registry (a `FileRegistry` over `DefaultRegistryPath()`, read as the key is
// opened, so a changed variable or file is seen at the next open).
Registry& DefaultRegistry();

}  // namespace mv::base
