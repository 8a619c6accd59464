// The agent's local metrics endpoint: Prometheus text at "/metrics", published values and
// component health views at "/debug/vars", and profiling pages under "/debug/pprof/".
//
// An `Endpoint` holds the tables and serves them once started. The program starts the process's
// (`DefaultEndpoint()`), which the agent's instances share; a publisher uses the endpoint it was
// given, the process's where nothing gave one. A test makes an endpoint of its own and needs no
// reset: it stops serving when it goes.
//
// An endpoint's tables are guarded by one mutex, the endpoint lock. The page handlers call the
// published functions while holding it, so a published function must never call back into its
// endpoint; it may take locks of its own (health, histogram layers, the metric registry). While
// the endpoint has not been started, publishing is silently ignored, so publishers need no switch
// of their own. Every member is safe from any thread; an endpoint outlives what is published on
// it (or that is withdrawn first).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/exp/page_text.h"

namespace mv::exp {

class Endpoint;
class JsonText;
class PromText;

// One Prometheus sample; name and label keys are given as the agent names them and are made
// valid for the text format when written.
struct PromMetric {
  std::string Name;
  std::map<std::string, std::string> Labels;
  double Value = 0;
  int64_t Timestamp = 0;  // Unix ms; 0 for none
};

using ValueFn = std::function<nlohmann::json()>;
// A value given as JSON text.
using TextFn = std::function<std::string()>;
using PromFn = std::function<std::vector<PromMetric>()>;
// Samples that write their lines themselves into the "/metrics" page through the page's writer.
using PromTextFn = std::function<void(PromText&)>;
// A value that writes itself into the page through the page's writer.
using WriterFn = std::function<void(JsonText&)>;

// A component's health view that keeps its own name: the endpoint's table holds the view and keys
// it by that name, so that a thousand sources' views are not named twice. The name must not
// change while the view is published, and a view is published in one endpoint at a time (each
// publisher makes its own views): the endpoint notes in the view where it filed it.
class HealthView {
 public:
  virtual ~HealthView() = default;
  virtual const std::string& ViewName() const = 0;
  // The view's value; called with the endpoint lock held (see above).
  virtual nlohmann::json ViewValue() const = 0;
  // Writes the view's value as the page shows it: the text of `ViewValue()` unless a view writes
  // the same text itself, without a value tree. Called with the endpoint lock held.
  virtual void WriteView(JsonText& w) const;

 private:
  friend class Endpoint;
  // Where the endpoint holding the view files it, so that it is withdrawn, or a view next to it
  // filed, without a search by name. Guarded by that endpoint's lock.
  mutable const Endpoint* filed_in_ = nullptr;
  mutable std::map<std::string_view, std::shared_ptr<const HealthView>>::iterator filed_at_;
};

class Endpoint {
 public:
  Endpoint();
  ~Endpoint();  // stops serving
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Starts the endpoint on the port held by the environment variable `name`. False (endpoint
  // off) when the variable is empty, unset or not a whole number; the last case is logged.
  bool TryStartFromEnv(const std::string& name);
  // Starts serving on `port` of the listen address (127.0.0.1 unless "MV_LISTEN_ADDRESS" names
  // another, or `SetListenHost` set one); later calls do nothing. A listening failure is logged
  // and leaves the endpoint started but unserved. Request bodies are bounded.
  void Start(int port);
  // As Start, bound to `host`; port 0 picks a free port (see ServedPort).
  void StartOn(const std::string& host, int port);
  // The interface that `Start` listens on (the default listen address unless set).
  void SetListenHost(const std::string& host);

  bool Enabled();
  // The port being served; 0 while nothing listens.
  int ServedPort();

  void Publish(const std::string& name, ValueFn fn);
  // As `Publish` of the value that parsing the text gives (exceptions off), without making it:
  // text as a dump writes it is copied into the page as it is read.
  void PublishJsonText(const std::string& name, TextFn fn);
  // As `Publish` of a value whose text `fn` writes itself, without a value tree: one JSON value,
  // through the writer's members, each object's keys in ascending byte order, once each, so that
  // the page reads as if the value had been dumped. Called with the endpoint lock held (see
  // above). Replaced and withdrawn (`UnPublish`) as any published value.
  void PublishWriter(const std::string& name, WriterFn fn);
  void PublishProm(const std::string& name, PromFn fn);
  // As `PublishProm` of the samples that `fn` writes, line by line, without a sample of each:
  // the same text as `PublishProm` of those samples gives. Called with the endpoint lock held
  // (see above); replaces, and is replaced by, `PublishProm` of the same name.
  void PublishPromText(const std::string& name, PromTextFn fn);
  void PublishHealth(const std::string& name, ValueFn fn);
  // As `PublishHealth` of the view's name and value; the endpoint holds the view until it is
  // withdrawn or replaced. `before` and `after`, when not null, are views that the publisher
  // holds and believes to come just before and after it by name, as in a table of its own: while
  // one is filed here and no other entry lies between, the view is filed beside it without a
  // search.
  void PublishHealth(std::shared_ptr<const HealthView> view, const HealthView* before = nullptr,
                     const HealthView* after = nullptr);
  void UnPublish(const std::string& name);
  void UnPublishProm(const std::string& name);
  void UnPublishHealth(const std::string& name);
  // As `UnPublishHealth(view.ViewName())`, without a search while the view is the one filed.
  void UnPublishHealth(const HealthView& view);

  // The bodies of "/metrics" and "/debug/vars".
  std::string MetricsText();
  std::string VarsText();
  // The body of "/debug/vars" in blocks, as it is served.
  PageText VarsPage();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The process's endpoint, which the program starts. Never destroyed.
Endpoint& DefaultEndpoint();

// A metric or label name made valid for the Prometheus text format.
std::string SanitizeName(std::string_view name, bool label);
// One line of the Prometheus text for `m`, line feed included.
std::string PromLine(const PromMetric& m);

}  // namespace mv::exp
