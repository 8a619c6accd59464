#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/lifecycle.h"
#include "base/task/clock.h"
#include "base/task/context.h"
#include "internal/runtime/runtime.h"
#include "internal/types/interfaces.h"
#include "pkg/stopper/stopper.h"

namespace mv::usage {

inline constexpr const char* kBeaterName = "UsageBeater";
inline constexpr auto kBeatInterval = std::chrono::seconds(60);

struct BeaterSettings {
  base::Clock* clock = &base::RealClock();
  std::string host;           // default: the host name
  std::string build_version;  // default: the build's version
};
using BeaterOption = std::function<void(BeaterSettings&)>;
BeaterOption WithBeaterClock(base::Clock& clock);
BeaterOption WithBeaterHost(std::string host);
BeaterOption WithBeaterBuildVersion(std::string version);

// The collector address: "HEARTBEAT_URL" when set and not empty, else the built-in default
// (empty unless the build names one).
std::string HeartbeatEndpoint();

// Beater tells that the agent is alive: a beat at `Start` and then every 60 s, sent at once to
// the outside collector (through a Sumo Logic pusher of its own, when a collector address is
// known) and to the backend (through the instance's backend pusher). Made and started by the
// runtime initialisation when the backend takes "heartbeat", once the instance's environment is
// made.
//
// `Stop` stops only the beater's own collector pusher: the backend pusher is shared and stops
// with the workflows' pusher fan-outs, so that the archive's last batch still reaches it.
//
// Thread-safety: `Start` and `Stop` from any thread; the fields are set by `NewBeater` only.
class Beater final : public base::Startable {
 public:
  ~Beater() override;
  Beater(const Beater&) = delete;
  Beater& operator=(const Beater&) = delete;

  std::string Name() const override { return kBeaterName; }
  base::Status Start() override;
  // Waits for a beat in progress, then stops the collector pusher. Effective once.
  base::Status Stop() override;

  // "%s|agent|%s|heartbeat|%s": the tag, the host and the beat name "<host>-<build version>".
  const std::string& SourceText() const { return source_; }
  bool HasCollector() const { return sumo_ != nullptr; }

 private:
  friend base::Result<std::shared_ptr<Beater>> NewBeater(runtime::EnvironmentPtr env,
                                                         const std::vector<BeaterOption>& options);
  Beater() = default;
  void Run();
  void Beat();

  base::Clock* clock_ = nullptr;
  std::shared_ptr<types::StoppablePusher> sumo_;  // none without a collector address
  runtime::EnvironmentPtr env_;
  std::shared_ptr<types::InternalPusher> mv_;
  std::shared_ptr<const records::ObservationAttributes> sumo_attr_, mv_attr_;
  std::string source_, build_version_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::atomic<bool> started_{false}, stopped_{false};
  std::thread task_;
};

// Beats with the tag, ids and backend pusher of the instance environment `env`; fails only when
// the heartbeat dataset cannot be named.
base::Result<std::shared_ptr<Beater>> NewBeater(runtime::EnvironmentPtr env,
                                                const std::vector<BeaterOption>& options = {});

}  // namespace mv::usage
