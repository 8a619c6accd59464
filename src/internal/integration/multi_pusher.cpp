/*
 * Fans one workflow's calls out to a fixed list of members and publishes a gauge for each of them.
 * The constructor drops null members, derives each gauge name from the member's run-time class,
 * and registers the gauges together. Pushing, merging features and stopping then walk the same
 * list in order, without null checks. Unregistering happens in `Stop`, not in the destructor, so
 * an owner calls `Stop` before letting go.
 */
#include "internal/integration/multi_pusher.h"

#include <cxxabi.h>

#include <cstdlib>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "base/sprintf.h"
#include "pkg/log/log.h"
#include "pkg/metrics/registry.h"

namespace mv::integration {
namespace {

// Runs in the initializer list because `pushers_` is const and cannot be filtered later.
std::vector<std::shared_ptr<types::StoppablePusher>> WithoutNulls(
    std::vector<std::shared_ptr<types::StoppablePusher>> pushers) {
  std::erase(pushers, nullptr);
  return pushers;
}

std::string Demangled(const std::type_info& type) {
  int status = 0;
  // With a null buffer argument, the demangler allocates the text with malloc, so it is copied
  // into a string and released with free, not delete.
  char* text = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  if (status != 0 || text == nullptr) return type.name();
  std::string out(text);
  std::free(text);
  return out;
}

// The "::"-separated parts of a qualified name, template arguments left inside their part.
std::vector<std::string> QualifiedParts(std::string_view name) {
  std::vector<std::string> parts;
  int depth = 0;
  size_t begin = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '<' || c == '(') ++depth;
    if (c == '>' || c == ')') --depth;
    // Only a "::" outside brackets splits: "a::B<c::D>" gives "a" and "B<c::D>", and "(anonymous
    // namespace)" stays one part.
    if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      parts.emplace_back(name.substr(begin, i - begin));
      begin = i + 2;
      ++i;
    }
  }
  // The tail is added even when no separator was found, so the result is never empty and
  // `TypeText` may call `back()` unchecked.
  parts.emplace_back(name.substr(begin));
  return parts;
}

}  // namespace

std::string TypeText(const types::StoppablePusher& pusher) {
  // A cross-cast: `TypeTexter` is unrelated to `StoppablePusher`, so this succeeds only when the
  // member's class derives from both.
  if (const auto* t = dynamic_cast<const TypeTexter*>(&pusher)) return t->TypeText();
  std::vector<std::string> parts = QualifiedParts(Demangled(typeid(pusher)));
  const std::string cls = parts.back();
  parts.pop_back();
  while (!parts.empty() && parts.back().starts_with("(")) parts.pop_back();
  if (parts.empty()) return "*" + cls;
  return "*" + parts.back() + "." + cls;
}

MultiPusher::MultiPusher(std::string wf_name,
                         std::vector<std::shared_ptr<types::StoppablePusher>> pushers,
                         metrics::Registries& registries)
    : pushers_(WithoutNulls(std::move(pushers))),
      wf_name_(std::move(wf_name)),
      registries_(registries) {
  gauges_.reserve(pushers_.size());
  metrics::Metrics to_register;
  for (const auto& p : pushers_) {
    // Reads the member `wf_name_`, since the parameter was already moved from.
    auto g = metrics::BuildGauge(
                 {base::Sprintf("agent.workflows.%s.pushers.%s", wf_name_, TypeText(*p))})
                 .Build();
    gauges_.push_back(g);
    to_register.push_back(g);
  }
  // Two members of one type share a name: the registry keeps the first and says so.
  registries_.Register(std::vector<metrics::RegistryName>{metrics::kExpvarRegistry}, to_register);
}

base::Status MultiPusher::BatchPush(const records::Observations& batch) {
  base::MultiError errs;
  for (const auto& p : pushers_) errs.Append(p->BatchPush(batch));
  return errs.ErrorOrNil();
}

records::Features MultiPusher::Features() const {
  records::Features out;
  for (const auto& p : pushers_) out.Merge(p->Features());
  return out;
}

std::string MultiPusher::Name() const { return "MultiPusher-" + wf_name_; }

base::Status MultiPusher::Stop() {
  base::MultiError errs;
  for (const auto& p : pushers_) errs.Append(p->Stop());
  // `gauges_` itself is kept, so `GaugeNames` still answers after a stop.
  metrics::Metrics registered(gauges_.begin(), gauges_.end());
  registries_.UnRegister(std::vector<metrics::RegistryName>{metrics::kExpvarRegistry}, registered);
  log::Debug("%s stopped", Name());
  return errs.ErrorOrNil();
}

std::vector<std::string> MultiPusher::GaugeNames() const {
  std::vector<std::string> names;
  names.reserve(gauges_.size());
  for (const auto& g : gauges_) names.push_back(g->Label());
  return names;
}

std::shared_ptr<MultiPusher> NewMultiPusher(
    std::string wf_name, std::vector<std::shared_ptr<types::StoppablePusher>> pushers,
    metrics::Registries& registries) {
  return std::make_shared<MultiPusher>(std::move(wf_name), std::move(pushers), registries);
}

}  // namespace mv::integration
