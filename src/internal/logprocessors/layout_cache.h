// Histogram layouts made once for each set of settings of a kind of processor and shared by the
// processors built with them: a thousand sources' trackers and generators have the same few
// settings, and each would otherwise make its layer definitions and look their plans up again.
// The latest few sets are kept (reloads may change them); a processor needs its layouts only
// while it builds its histograms.
//
// Thread-safety: `Get` may be called from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace mv::logprocessors {

// `Settings` compares with ==; `Layouts` is what `make(settings)` returns.
template <typename Settings, typename Layouts>
class LayoutCache {
 public:
  // The layouts of `settings`, made by `make(settings)` when no kept set equals them.
  template <typename Make>
  std::shared_ptr<const Layouts> Get(const Settings& settings, Make&& make) {
    std::lock_guard lock(mu_);
    for (const auto& [kept, layouts] : kept_) {
      if (kept == settings) return layouts;
    }
    auto made = std::make_shared<const Layouts>(make(settings));
    if (kept_.size() >= kKept) kept_.erase(kept_.begin());
    kept_.emplace_back(settings, made);
    return made;
  }

 private:
  static constexpr size_t kKept = 8;
  std::mutex mu_;
  std::vector<std::pair<Settings, std::shared_ptr<const Layouts>>> kept_;
};

}  // namespace mv::logprocessors
