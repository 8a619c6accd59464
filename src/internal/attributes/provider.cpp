#include "internal/attributes/provider.h"

#include <utility>

#include "pkg/metrics/names.h"

namespace mv::attributes {
namespace {

template <typename V>
std::unique_ptr<cache::ExpiringCache<std::string, V>> MakeCache(base::TimerService* timers) {
  // The lifetime and period are fixed and positive, so making the cache
  // cannot fail.
  return std::move(
      *cache::NewCache<std::string, V>(kEntryLifetime, kSweepPeriod, nullptr, {timers}));
}

}  // namespace

Provider::Provider(Options options)
    : attrs_(MakeCache<AttrPtr>(options.timers)), src_tags_(MakeCache<TagsPtr>(options.timers)) {}

Provider::~Provider() { (void)Stop(); }

AttrPtr Provider::Get(std::string_view piped_name) {
  std::string name(piped_name);
  std::lock_guard<std::mutex> lock(mu_);
  // A record held is renewed where it lies; one absent (or held empty) is made and stored.
  std::optional<AttrPtr> found = attrs_->Renew(name);
  AttrPtr record = found.has_value() ? std::move(*found) : nullptr;
  if (record == nullptr) {
    record = Generate(piped_name);
    attrs_->Put(name, record);
  }
  (void)src_tags_->Renew(record->Source);
  return record;
}

AttrPtr Provider::Generate(std::string_view piped_name) const {
  metrics::Metric m = metrics::MetricFromPipedFormat(piped_name);
  auto record = std::make_shared<records::ObservationAttributes>();
  record->Name = m.VisibleName;
  record->Source = m.Source;
  record->SourceType = m.SourceType;
  record->SourceName = m.SourceName;
  record->StatType = m.Type;
  // Making a record does not renew the tags; the renewal that follows does.
  if (std::optional<TagsPtr> tags = src_tags_->Get(m.Source); tags.has_value() && *tags) {
    record->CustomTags = **tags;
  }
  return record;
}

TagsPtr Provider::GetCustomTags(const std::string& source) {
  std::lock_guard<std::mutex> lock(mu_);
  std::optional<TagsPtr> tags = src_tags_->Renew(source);
  return tags.has_value() ? std::move(*tags) : nullptr;
}

void Provider::RegisterCustomTags(const std::string& source, records::TagMap tags) {
  RegisterCustomTags(source, std::make_shared<const records::TagMap>(std::move(tags)));
}

void Provider::RegisterCustomTags(const std::string& source, TagsPtr tags) {
  std::lock_guard<std::mutex> lock(mu_);
  src_tags_->Put(source, std::move(tags));
}

base::Status Provider::Stop() {
  if (stopped_.exchange(true)) return base::Ok();
  base::MultiError errs;
  errs.Append(attrs_->Stop());
  errs.Append(src_tags_->Stop());
  return errs.ErrorOrNil();
}

std::shared_ptr<Provider> NewProvider(ProviderOptions options) {
  return std::make_shared<Provider>(options);
}

}  // namespace mv::attributes
