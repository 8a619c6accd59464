// ActionNotifier: runs a local program when an alert is notified.
//
// Built from a trigger's endpoint, cut at every single blank into the program, a "file" word and
// the remaining words. `Notify` starts the program on a task of its own and returns at once: it
// never suppresses and never fails; the program's outcome and standard output reach only the
// agent's log. A command word beginning with "cmd" takes the Windows command-interpreter form
// (the program "cmd" alone); any other runs the program with two arguments, the file word and the
// remaining words joined by blanks. A program still running after the time limit is killed with
// its process group, so a hung script cannot pile up processes. The program gets the agent's
// environment without the variables that hold the agent's own credentials (base::ChildEnv), and
// none of the agent's descriptors but its standard streams.
//
// Thread-safety: `Notify` may be called from any task; each call runs its program independently.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/integration/multi_pusher.h"
#include "internal/types/interfaces.h"

namespace mv::notifier {

// How long one action may run before it is killed.
inline constexpr std::chrono::seconds kDefaultActionTimeLimit{60};
// The most of an action's standard output that is kept for the log line; the rest is read and
// dropped so the program never blocks on a full pipe.
inline constexpr size_t kMaxActionOutput = 64 * 1024;

struct ActionOptions {
  std::chrono::nanoseconds time_limit = kDefaultActionTimeLimit;
};

// What one action did: the description of the log lines, the output kept and the error text
// (empty when the program ended with status 0).
struct ActionOutcome {
  std::string description;
  std::string output;
  std::string error;
};

// Runs one action on the calling task, waiting for its end; logs the two lines.
ActionOutcome PerformAction(const std::string& command, const std::string& file,
                            const std::vector<std::string>& args, const std::string& message,
                            std::chrono::nanoseconds time_limit);

class ActionNotifier final : public types::StoppableNotifier, public integration::TypeTexter {
 public:
  ActionNotifier(std::string command, std::string file, std::vector<std::string> args,
                 ActionOptions options = {});
  ~ActionNotifier() override = default;

  types::NotifyResult Notify(const records::ObservationAttributes& attrs,
                             const std::vector<types::NotifyObject>& objects,
                             const std::string& title) override;
  std::string Name() const override { return "ActionNotifier"; }
  // Does not wait for programs still running.
  base::Status Stop() override { return base::Ok(); }
  // "*integration.ActionNotifier", as the fan-out gauges have always named it.
  std::string TypeText() const override { return "*integration.ActionNotifier"; }

  // Actions started and not yet ended.
  size_t Running() const;
  // Waits until no action runs, at most `timeout`; false when some still do.
  bool WaitIdle(std::chrono::nanoseconds timeout) const;

  const std::string& Command() const { return command_; }
  const std::string& File() const { return file_; }
  const std::vector<std::string>& Args() const { return args_; }

 private:
  struct Tracker {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    size_t running = 0;
  };

  const std::string command_;
  const std::string file_;
  const std::vector<std::string> args_;
  const ActionOptions options_;
  std::shared_ptr<Tracker> tracker_ = std::make_shared<Tracker>();
};

// The endpoint cut at every single blank, padded with empty words to three: command, file and
// the rest as arguments.
std::unique_ptr<ActionNotifier> NewActionNotifierFromEndpoint(const std::string& endpoint,
                                                              ActionOptions options = {});

}  // namespace mv::notifier
