/*
 * Resolves the configured path afresh at each listing, with one stat for a plain path or a glob
 * expansion for one holding "*". An item carries both its path and its pattern, so filling a
 * definition or the custom tag reads the item alone.
 */
#include "internal/discover/file/strategy.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <typeinfo>
#include <utility>

#include "base/sprintf.h"
#include "internal/discover/file/glob.h"
#include "pkg/log/log.h"

namespace mv::discover::file {

// `name_` is declared before `src_def_` and so is initialized first, reading `def.Path` before the
// move empties `def`.
Strategy::Strategy(records::SourceDef def)
    : name_(base::Sprintf("FileWatcher:%s", def.Path)), src_def_(std::move(def)) {}

base::Result<std::vector<watcher::WatchItemPtr>> Strategy::List(const base::ContextPtr&) {
  const std::string& path = src_def_.Path;
  std::vector<watcher::WatchItemPtr> out;
  if (path.find('*') == std::string::npos) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      // Saved at once, since the logging below may overwrite errno.
      const int err = errno;
      // ENOTDIR means that a parent in the path is not a directory, so the file is just as absent
      // as with ENOENT.
      if (err == ENOENT || err == ENOTDIR) return out;
      log::DebugOnce("failed to get stats of path: %q", path);
      std::string reason = std::strerror(err);
      if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
      return base::Fail(base::Sprintf("stat %s: %s", path, reason));
    }
    // stat follows links, so a link to a directory is left out here too.
    if (S_ISDIR(st.st_mode)) return out;
    out.push_back(std::make_shared<Item>(path, std::string()));
    return out;
  }
  auto matches = Glob(path);
  if (!matches) {
    log::Error("could not glob %q. err: %v", path, matches.error().message());
    return std::unexpected(matches.error());
  }
  out.reserve(matches->size());
  for (std::string& m : *matches) out.push_back(std::make_shared<Item>(std::move(m), path));
  return out;
}

void Strategy::PopulateSrcDef(records::SourceDef& def, const watcher::WatchItem& item) {
  const auto* it = dynamic_cast<const Item*>(&item);
  // The cast of a pointer gives null for a foreign item type, and `def` then stays unchanged.
  if (it == nullptr) {
    log::Warn("file strategy given an item of type %s", typeid(item).name());
    return;
  }
  def.Path = it->path();
  def.PathPattern = it->glob_path();
}

std::map<std::string, std::string> Strategy::GetCustomAttributes(const watcher::WatchItem& item) {
  const auto* it = dynamic_cast<const Item*>(&item);
  if (it == nullptr) {
    log::Warn("file strategy given an item of type %s", typeid(item).name());
    return {};
  }
  return {{std::string(kGlobPathTag), it->glob_path()}};
}

}  // namespace mv::discover::file
