// The observation attribute provider: the attributes record of every piped
// metric name, and the custom tags of every source.
//
// One provider serves one agent instance (a reload makes a new, empty one) and
// is shared by its workflows: the workflow stores, the log-forwarding pipes,
// the reporters and the capture-flush watcher ask it for attributes, and the
// discovery watchers register the custom tags (container, ECS task or pod
// attributes) of the sources they add. Both caches forget what has not been
// used for 5 minutes, swept every minute, so memory follows the metrics and
// sources that are alive: an unused entry disappears 5 to 6 minutes after its
// last use.
//
// Records and tag maps are shared and read-only: every caller asking for the
// same name gets the same object while it stays cached, and a consumer that
// needs other attributes copies it. A record keeps the tags its source had
// when it was made; tags registered later reach only records made after the
// old one expired.
//
// Thread-safety: every operation is safe from any thread; one mutex makes a
// lookup, the making of a record and both renewals a single step.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/task/timer_service.h"
#include "pkg/cache/cache.h"
#include "pkg/stopper/stopper.h"
#include "records/features.h"

namespace mv::attributes {

using AttrPtr = std::shared_ptr<const records::ObservationAttributes>;
using TagsPtr = std::shared_ptr<const records::TagMap>;

inline constexpr std::chrono::minutes kEntryLifetime{5};
inline constexpr std::chrono::minutes kSweepPeriod{1};

struct ProviderOptions {
  // Where the sweeps run; its clock times the entries. Must outlive the
  // provider. Default: the shared service.
  base::TimerService* timers = nullptr;
};

class Provider : public stopper::Stopper {
 public:
  using Options = ProviderOptions;

  // The caches start sweeping at once.
  explicit Provider(Options options = {});
  ~Provider() override;
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  // The attributes of a piped metric name ("<source>|<metric>.<stat>"); never
  // null. Renews the record and, when its source has tags, those tags.
  AttrPtr Get(std::string_view piped_name);
  // The tags registered for the source, renewed; null when there are none.
  TagsPtr GetCustomTags(const std::string& source);
  // Stores the source's tags with a fresh lifetime, replacing earlier ones.
  void RegisterCustomTags(const std::string& source, records::TagMap tags);
  void RegisterCustomTags(const std::string& source, TagsPtr tags);

  std::string Name() const override { return "attribute-provider"; }
  // Ends both caches' sweeps and drops every entry. Later calls do nothing.
  base::Status Stop() override;

 private:
  AttrPtr Generate(std::string_view piped_name) const;

  std::mutex mu_;
  std::unique_ptr<cache::ExpiringCache<std::string, AttrPtr>> attrs_;
  std::unique_ptr<cache::ExpiringCache<std::string, TagsPtr>> src_tags_;
  std::atomic<bool> stopped_{false};
};

std::shared_ptr<Provider> NewProvider(ProviderOptions options = {});

}  // namespace mv::attributes
