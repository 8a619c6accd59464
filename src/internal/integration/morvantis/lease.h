// A repository in use by the backend pusher. Writes copy the lease under the pusher's settings
// lock and write outside it; the lease stops its repository when the last copy goes, so a replaced
// repository finishes the writes in flight (and its closing flush) before it stops. `StopNow`
// stops it at once and returns the error, for the pusher's own stop. Thread-safe.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/error.h"
#include "pkg/log/log.h"

namespace mv::morvantis {

template <typename Repo>
class Lease {
 public:
  Lease(std::shared_ptr<Repo> repo, std::string replaced_text)
      : repo_(std::move(repo)), replaced_text_(std::move(replaced_text)) {}
  ~Lease() {
    if (!stopped_.exchange(true) && repo_) {
      if (auto st = repo_->Stop(); !st) log::Info("%s: %v", replaced_text_, st.error());
    }
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  Repo& operator*() const { return *repo_; }
  Repo* operator->() const { return repo_.get(); }
  base::Status StopNow() {
    if (stopped_.exchange(true) || !repo_) return base::Ok();
    return repo_->Stop();
  }

 private:
  std::shared_ptr<Repo> repo_;
  std::string replaced_text_;
  std::atomic<bool> stopped_{false};
};

}  // namespace mv::morvantis
