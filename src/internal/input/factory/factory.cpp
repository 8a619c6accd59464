#include "internal/input/factory/factory.h"

#include <string>
#include <utility>

#include "internal/input/demo/tailer.h"
#include "internal/input/docker/tailer.h"
#include "internal/input/eventhub/tailer.h"
#include "internal/input/exec/tailer.h"
#include "internal/input/file/tailer.h"
#include "internal/input/k8sevent/tailer.h"
#include "internal/input/mvport/tailer.h"
#include "internal/input/net/tailer.h"
#include "internal/input/winevent/tailer.h"

namespace mv::input::factory {

namespace {

using Made = base::Result<std::unique_ptr<Tailer>>;

// The kinds whose constructor needs nothing beyond the source and its ingester.
template <auto New>
Made WithDefaults(records::SourceDef def, std::shared_ptr<types::Ingester> ing,
                  std::shared_ptr<attributes::Provider>, const runtime::EnvironmentPtr&) {
  return New(std::move(def), std::move(ing), {});
}

Made NewFileTailer(records::SourceDef def, std::shared_ptr<types::Ingester> ing,
                   std::shared_ptr<attributes::Provider>, const runtime::EnvironmentPtr&) {
  // The process-wide book hands each file's position on to the next instance's tailer.
  file::TailerOptions options;
  options.positions = &file::PositionBook::Process();
  options.from_start = def.ReadFromStart;
  options.family = def.PathPattern;
  return file::NewTailer(std::move(def), std::move(ing), options);
}

Made NewNetTailer(records::SourceDef def, std::shared_ptr<types::Ingester> ing,
                  std::shared_ptr<attributes::Provider>, const runtime::EnvironmentPtr&) {
  net::TailerOptions o;
  o.listener.max_connections = def.MaxConnections;
  o.listener.idle_timeout = def.IdleTimeout;
  o.listener.handshake_timeout = def.HandshakeTimeout;
  o.listener.udp_receive_buffer = def.ReceiveBufferSize;
  return net::NewTailer(def, std::move(ing), std::move(o));
}

Made NewEventHubTailer(records::SourceDef def, std::shared_ptr<types::Ingester> ing,
                       std::shared_ptr<attributes::Provider> attrs,
                       const runtime::EnvironmentPtr&) {
  return eventhub::NewTailer(std::move(def), std::move(ing), std::move(attrs));
}

// The collector port checks its senders against the instance's identity.
Made NewMVPortTailer(records::SourceDef def, std::shared_ptr<types::Ingester> ing,
                     std::shared_ptr<attributes::Provider>, const runtime::EnvironmentPtr& env) {
  mvport::TailerOptions o;
  o.env = env;
  return mvport::NewTailer(def, std::move(ing), std::move(o));
}

// Files found by discovery (containers on ECS, pods on Kubernetes) are tailed like any file.
constexpr TailerKind kKinds[] = {
    {records::kSourceFile, NewFileTailer},
    {records::kSourceECS, NewFileTailer},
    {records::kSourceK8s, NewFileTailer},
    {net::kTailerType, NewNetTailer},
    {demo::kTailerType, WithDefaults<demo::NewTailer>},
    {docker::kTailerType, WithDefaults<docker::NewTailer>},
    {exec::kTailerType, WithDefaults<exec::NewTailer>},
    {k8sevent::kTailerType, WithDefaults<k8sevent::NewTailer>},
    {winevent::kTailerType, WithDefaults<winevent::NewTailer>},
    {mvport::kTailerType, NewMVPortTailer},
    {eventhub::kTailerType, NewEventHubTailer},
};

}  // namespace

std::span<const TailerKind> TailerKinds() { return kKinds; }

base::Result<std::unique_ptr<Tailer>> NewTailer(records::SourceDef def,
                                                std::shared_ptr<types::Ingester> ing,
                                                std::shared_ptr<attributes::Provider> attrs,
                                                const runtime::EnvironmentPtr& env) {
  for (const TailerKind& kind : kKinds) {
    if (kind.type == def.Type) {
      return kind.make(std::move(def), std::move(ing), std::move(attrs), env);
    }
  }
  return base::Fail(std::string(kUnsupportedSourceType));
}

}  // namespace mv::input::factory
