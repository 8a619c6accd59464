// The configuration manager: the runner's source of documents.
//
// It reads a local file or downloads the document from the backend, stamps it with its
// last-change time, holds the document of the running instance and answers whether a newly
// fetched document should replace it. The runner's task calls `SetCurrent` while the poller's
// task calls `FetchLatest` and `ShouldReload`; the current document is an immutable shared
// reference swapped under a small lock (libstdc++'s atomic shared_ptr is opaque to the thread
// sanitizer), so a reader sees the old or the new document whole and never waits on I/O.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/task/context.h"
#include "config/config.h"
#include "records/records.h"

namespace mv::config {

// The backend link the manager downloads documents through (the backend API client implements
// it).
class AdminClient {
 public:
  virtual ~AdminClient() = default;
  virtual base::Result<records::Conf> FetchConfig(const base::ContextPtr& ctx) = 0;
};

class Manager;
using ManagerOption = std::function<void(Manager&)>;
using ShouldReloadFn = std::function<bool(const Config&)>;
using ConfigLoader = std::function<base::Result<Config>(const std::string& path)>;

class Manager {
 public:
  // Fails with "either WithAdminClient or WithLocalPath option must be provided" when the options
  // set neither.
  static base::Result<std::unique_ptr<Manager>> New(std::vector<ManagerOption> options);

  // The local file when a path is set (its modification time becomes "last_updated"), else the
  // backend's record (its organisation id and update time are stamped on the document). A
  // document that failed to load is not loaded again while it stays the same (the same file,
  // size, modification and change times; the same downloaded text): its error is given again,
  // so that a document whose template step is costly is not run at every check.
  base::Result<Config> FetchLatest(const base::ContextPtr& ctx);

  bool ShouldReload(const Config& cfg) const;
  // True without a current document, else when any value of the document differs
  // (`SameContent`: a NaN equals a NaN).
  bool ShouldReloadIfContentChanged(const Config& cfg) const;
  // True without a current document, else when the current one is strictly older.
  bool ShouldReloadIfModified(const Config& cfg) const;

  void SetCurrent(Config cfg);
  // The current document; null before the first `SetCurrent`.
  std::shared_ptr<const Config> Current() const;

 private:
  friend ManagerOption WithLocalPath(std::string path);
  friend ManagerOption WithAdminClient(std::shared_ptr<AdminClient> client);
  friend ManagerOption WithShouldReloadFn(ShouldReloadFn fn);
  friend ManagerOption WithConfigLoader(ConfigLoader loader);
  Manager() = default;
  // Runs `load` unless `key` (when not empty) names the document that failed last.
  base::Result<Config> Load(const std::string& key,
                            const std::function<base::Result<Config>()>& load);

  std::string conf_path_;
  ShouldReloadFn should_reload_fn_;
  mutable std::mutex mu_;
  std::shared_ptr<const Config> current_;  // guarded by mu_
  std::shared_ptr<AdminClient> cl_;
  ConfigLoader loader_;
  // What names the document that failed to load last, and its error; guarded by mu_.
  std::string refused_key_;
  base::Error refused_error_;
};

ManagerOption WithLocalPath(std::string path);
ManagerOption WithAdminClient(std::shared_ptr<AdminClient> client);
ManagerOption WithShouldReloadFn(ShouldReloadFn fn);
// Replaces the loader of local files (`LoadConfig` unless set).
ManagerOption WithConfigLoader(ConfigLoader loader);

// The backend's text form of a point in time: "2020-06-30 08:05:00.5 +0200 CEST" (the fraction
// optional, up to nine digits; offset and zone abbreviation required).
base::Result<TimePoint> ParseBackendTime(std::string_view text);

}  // namespace mv::config
