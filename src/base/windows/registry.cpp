/*
 * Answers registry reads from a text file in the registry export format. Opening a key scans the
 * file from start to end, collects the values under the matching section header into a map, and
 * gives that map to a key object. The key is therefore a snapshot: later changes to the file show
 * up at the next open. Key and value names are compared in lower case.
 */
#include "base/windows/registry.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/strings.h"

namespace mv::base {

namespace {

struct StoredValue {
  // When false, text holds the raw right-hand side, such as dword:00000001, so that a lookup can
  // report a wrong type instead of a missing value.
  bool is_string = false;
  std::string text;
};

using Values = std::map<std::string, StoredValue>;  // by lower-case name

class FileKey : public RegistryKey {
 public:
  explicit FileKey(Values values) : values_(std::move(values)) {}
  Result<std::string> GetStringValue(std::string_view name) override {
    if (closed_) return Fail("The handle is invalid.");
    auto it = values_.find(ToLower(name));
    if (it == values_.end()) return Fail(std::string(kRegistryNotFound));
    if (!it->second.is_string) return Fail("unexpected key value type");
    return it->second.text;
  }
  Status Close() override {
    closed_ = true;
    return Ok();
  }

 private:
  Values values_;
  bool closed_ = false;
};

// Reads a quoted text starting at s[*pos] == '"'; advances past the closing quote.
std::optional<std::string> ReadQuoted(std::string_view s, size_t* pos) {
  std::string out;
  size_t p = *pos + 1;
  while (p < s.size()) {
    char c = s[p];
    if (c == '"') {
      *pos = p + 1;
      return out;
    }
    if (c == '\\' && p + 1 < s.size()) {
      out += s[p + 1];
      p += 2;
      continue;
    }
    out += c;
    ++p;
  }
  // No closing quote: the caller's position is left unchanged.
  return std::nullopt;
}

}  // namespace

std::string_view RegistryRootName(RegistryRoot root) {
  return root == RegistryRoot::kLocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

Result<std::unique_ptr<RegistryKey>> FileRegistry::OpenKey(RegistryRoot root,
                                                           std::string_view path) {
  std::ifstream in(path_);
  if (!in) return Fail(std::string(kRegistryNotFound));
  // For the local machine root, SOFTWARE\Morvantis becomes hkey_local_machine\software\morvantis,
  // the form the section headers are brought to below.
  std::string want =
      ToLower(std::string(RegistryRootName(root)) + "\\" + std::string(Trim(path, "\\")));
  bool found = false;
  bool in_key = false;
  Values values;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = TrimSpace(line);
    if (l.empty() || l.front() == ';') continue;
    if (l.front() == '[') {
      if (l.back() != ']') {
        // A broken header still ends the section before it; otherwise the values that follow would
        // be credited to the wrong key.
        in_key = false;
        continue;
      }
      std::string_view name = Trim(l.substr(1, l.size() - 2), "\\");
      in_key = ToLower(name) == want;
      // Scanning goes on after a match, so a key whose section appears twice gets the values of
      // both, the later one winning for the same name.
      found = found || in_key;
      continue;
    }
    // This also passes over the format line at the top, since no section is open yet.
    if (!in_key || l.front() != '"') continue;
    size_t pos = 0;
    auto name = ReadQuoted(l, &pos);
    if (!name || pos >= l.size() || l[pos] != '=') continue;
    std::string_view rest = l.substr(pos + 1);
    StoredValue v;
    if (!rest.empty() && rest.front() == '"') {
      size_t q = 0;
      auto text = ReadQuoted(rest, &q);
      if (!text) continue;
      v.is_string = true;
      v.text = *text;
    } else {
      v.text = std::string(rest);
    }
    values[ToLower(*name)] = std::move(v);
  }
  // Tracked apart from the values so that a key with an empty section still opens.
  if (!found) return Fail(std::string(kRegistryNotFound));
  return std::unique_ptr<RegistryKey>(std::make_unique<FileKey>(std::move(values)));
}

std::string DefaultRegistryPath() {
  const char* env = std::getenv("MV_REGISTRY_FILE");
  if (env != nullptr && *env != '\0') return env;
  return "/etc/morvantis/registry.reg";
}

namespace {

// Re-reads the location at each open so that the variable may be set after start-up.
class DefaultFileRegistry : public Registry {
 public:
  Result<std::unique_ptr<RegistryKey>> OpenKey(RegistryRoot root, std::string_view path) override {
    // The temporary registry may go away at once, because the returned key owns its values.
    return FileRegistry(DefaultRegistryPath()).OpenKey(root, path);
  }
};

}  // namespace

Registry& DefaultRegistry() {
  static DefaultFileRegistry registry;
  return registry;
}

}  // namespace mv::base
