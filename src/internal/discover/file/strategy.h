// The file discovery strategy: which log files the path of a `files` input names now.
//
// A path holding "*" is a pattern (see glob.h) and every matching file becomes a source of its
// own while it matches; any other path (also one holding "?" or "[") names one file, a source
// while it exists. A path that does not exist yet lists empty, never an error. Directories are
// never listed, whether named or matched. Each item's custom tag "globPath" carries the pattern
// (empty for a plain path).
//
// Made by the source watcher for "File" definitions. Thread-safety: holds no state between
// listings; the watcher calls it from its own task.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/discover/watcher/types/types.h"
#include "records/source.h"

namespace mv::discover::file {

inline constexpr std::string_view kGlobPathTag = "globPath";

class Item : public watcher::WatchItem {
 public:
  Item(std::string path, std::string glob_path)
      : path_(std::move(path)), glob_path_(std::move(glob_path)) {}
  std::string ID() const override { return path_; }
  const std::string& path() const { return path_; }
  const std::string& glob_path() const { return glob_path_; }

 private:
  std::string path_;
  std::string glob_path_;
};

class Strategy : public watcher::Strategy {
 public:
  // Named "FileWatcher:<path>".
  explicit Strategy(records::SourceDef def);

  std::map<std::string, std::string> GetCustomAttributes(const watcher::WatchItem& item) override;
  base::Result<std::vector<watcher::WatchItemPtr>> List(const base::ContextPtr& ctx) override;
  std::string Name() const override { return name_; }
  void PopulateSrcDef(records::SourceDef& def, const watcher::WatchItem& item) override;

 private:
  std::string name_;
  records::SourceDef src_def_;
};

}  // namespace mv::discover::file
