/*
 * Maps a source's type text to the function that builds its tailer. The `TailerOf` overloads tie
 * each tailed kind of `config::InputKinds` to an adapter, and `kKinds` gathers them into a table
 * at compile time, which `NewTailer` scans. An adapter fills its kind's options from the source
 * and the instance's environment and calls that kind's constructor. It passes the result through
 * `Reporting`, which connects the health registry and turns the pointer into the common `Tailer`.
 * A null environment is replaced by the empty one wherever services or health are needed.
 */
#include "internal/input/factory/factory.h"

#include <array>
#include <cstddef>
#include <string>
#include <utility>

#include "base/type_list.h"
#include "config/inputs.h"
#include "internal/input/demo/tailer.h"
#include "internal/input/docker/tailer.h"
#include "internal/input/eventhub/tailer.h"
#include "internal/input/exec/tailer.h"
#include "internal/input/file/tailer.h"
#include "internal/input/k8sevent/tailer.h"
#include "internal/input/mvport/tailer.h"
#include "internal/input/net/tailer.h"
#include "internal/input/winevent/tailer.h"
#include "internal/runtime/services.h"
#include "pkg/dockerext/client.h"

namespace mv::input::factory {

namespace {

using Made = base::Result<std::unique_ptr<Tailer>>;

// A kind's tailer, with its health going into its instance's registry.
template <typename KindTailer>
Made Reporting(base::Result<std::unique_ptr<KindTailer>> made, const runtime::EnvironmentPtr& env) {
  // A refusal keeps its own error and only changes the result's type; there is no tailer to
  // connect.
  if (!made) return std::unexpected(std::move(made.error()));
  (*made)->ReportHealthTo(runtime::OrEmpty(env)->health());
  // The registry is already set at this point, so no caller can start the tailer before its health
  // has somewhere to go.
  return std::unique_ptr<Tailer>(std::move(*made));
}

// The kinds whose constructor needs nothing beyond the source and its ingester.
template <auto New>
Made WithDefaults(records::SourceDef def, std::shared_ptr<types::Ingester> ing,
                  std::shared_ptr<attributes::Provider>, const runtime::EnvironmentPtr& env) {
  // The empty braces become the default options of whichever kind `New` belongs to, so one
  // template serves constructors with different option types.
  return Reporting(New(std::move(def), std::move(ing), {}), env);
}

Made NewFileTailer(records::SourceDef def, std::shared_ptr<types::Ingester> ing,
                   std::shared_ptr<attributes::Provider>, const runtime::EnvironmentPtr& env) {
  // The services' book hands each file's position on to the next instance's tailer.
  file::TailerOptions options;
  // A plain pointer into the environment's services: the book is not copied, and it has to outlive
  // the tailer.
  options.positions = &runtime::OrEmpty(env)->services->positions();
  options.from_start = def.ReadFromStart;
  options.family = def.PathPattern;
  return Reporting(file::NewTailer(def, std::move(ing), std::move(options)), env);
}

Made NewNetTailer(records::SourceDef def, std::shared_ptr<types::Ingester> ing,
                  std::shared_ptr<attributes::Provider>, const runtime::EnvironmentPtr& env) {
  net::TailerOptions o;
  // Read without checking that the source carries port settings. One without them still gets as
  // far as `net::NewTailer`, which refuses it for its protocol.
  const auto& bounds = def.SettingsOf<records::PortListenerSettings>();
  o.listener.max_connections = bounds.MaxConnections;
  o.listener.idle_timeout = bounds.IdleTimeout;
  o.listener.handshake_timeout = bounds.HandshakeTimeout;
  o.listener.udp_receive_buffer = bounds.ReceiveBufferSize;
  return Reporting(net::NewTailer(def, std::move(ing), std::move(o)), env);
}

// The container input streams through its instance's engine client.
Made NewContainerTailer(records::SourceDef def, std::shared_ptr<types::Ingester> ing,
                        std::shared_ptr<attributes::Provider>, const runtime::EnvironmentPtr& env) {
  docker::TailerOptions o;
  auto client = runtime::OrEmpty(env)->services->engine().Client();
  // Without an engine client the source is refused here, before the container tailer is built and
  // with the client's own error.
  if (!client) return base::Fail(client.error());
  o.client = std::move(*client);
  return Reporting(docker::NewTailer(std::move(def), std::move(ing), std::move(o)), env);
}

// The event input streams through its instance's watch client.
Made NewK8sEventTailer(records::SourceDef def, std::shared_ptr<types::Ingester> ing,
                       std::shared_ptr<attributes::Provider>, const runtime::EnvironmentPtr& env) {
  k8sevent::TailerOptions o;
  // Hands over the address of the services' clients instead of asking for one, so unlike the
  // container input nothing can fail at this step. The clients have to outlive the tailer.
  o.clients = &runtime::OrEmpty(env)->services->k8s();
  return Reporting(k8sevent::NewTailer(std::move(def), std::move(ing), o), env);
}

Made NewEventHubTailer(records::SourceDef def, std::shared_ptr<types::Ingester> ing,
                       std::shared_ptr<attributes::Provider> attrs,
                       const runtime::EnvironmentPtr& env) {
  return Reporting(eventhub::NewTailer(std::move(def), std::move(ing), std::move(attrs)), env);
}

// The collector port checks its senders against the instance's identity.
Made NewMVPortTailer(records::SourceDef def, std::shared_ptr<types::Ingester> ing,
                     std::shared_ptr<attributes::Provider>, const runtime::EnvironmentPtr& env) {
  mvport::TailerOptions o;
  // Passed on as it came, null included; only the health registry goes through the empty
  // environment.
  o.env = env;
  return Reporting(mvport::NewTailer(def, std::move(ing), std::move(o)), env);
}

// The constructor of each input kind whose sources are tailed: a kind of `config::InputKinds`
// with a source type and without its overload fails to compile. Files found by discovery
// (containers on ECS, pods on Kubernetes) are tailed like any file.
constexpr TailerFactory TailerOf(std::type_identity<config::FilesKind>) { return NewFileTailer; }
constexpr TailerFactory TailerOf(std::type_identity<config::ECSKind>) { return NewFileTailer; }
constexpr TailerFactory TailerOf(std::type_identity<config::KubernetesKind>) {
  return NewFileTailer;
}
constexpr TailerFactory TailerOf(std::type_identity<config::PortsKind>) { return NewNetTailer; }
constexpr TailerFactory TailerOf(std::type_identity<config::DemosKind>) {
  // The constructor is itself the template argument, so each kind served this way gets a plain
  // function of its own that fits `TailerFactory`.
  return WithDefaults<demo::NewTailer>;
}
constexpr TailerFactory TailerOf(std::type_identity<config::ContainersKind>) {
  return NewContainerTailer;
}
constexpr TailerFactory TailerOf(std::type_identity<config::ExecsKind>) {
  return WithDefaults<exec::NewTailer>;
}
constexpr TailerFactory TailerOf(std::type_identity<config::K8sEventsKind>) {
  return NewK8sEventTailer;
}
constexpr TailerFactory TailerOf(std::type_identity<config::WinEventsKind>) {
  // Nothing here depends on the platform, so the type has its row everywhere.
  return WithDefaults<winevent::NewTailer>;
}
constexpr TailerFactory TailerOf(std::type_identity<config::MVPortsKind>) {
  return NewMVPortTailer;
}
constexpr TailerFactory TailerOf(std::type_identity<config::EventHubsKind>) {
  return NewEventHubTailer;
}

// Each tailer names the source type it reads; it must be its kind's.
static_assert(config::PortsKind::kSourceType == net::kTailerType);
// The file kinds have no such check: one tailer serves three source types, so no single constant
// could match them all.
static_assert(config::DemosKind::kSourceType == demo::kTailerType);
static_assert(config::ContainersKind::kSourceType == docker::kTailerType);
static_assert(config::ExecsKind::kSourceType == exec::kTailerType);
static_assert(config::K8sEventsKind::kSourceType == k8sevent::kTailerType);
static_assert(config::WinEventsKind::kSourceType == winevent::kTailerType);
static_assert(config::MVPortsKind::kSourceType == mvport::kTailerType);
static_assert(config::EventHubsKind::kSourceType == eventhub::kTailerType);

// Adds 1 for each tailed kind and 0 for the others: tailed, untailed, tailed gives 2. A fold over
// `+` has no value for an empty pack, so an empty list would not compile.
template <typename... Ks>
constexpr size_t CountTailed(base::TypeList<Ks...>) {
  return (size_t{config::kTailed<Ks>} + ...);
}

// One row per tailed kind, in the order of `config::InputKinds`.
constexpr auto kKinds = [] {
  // The size and the loop below rest on the same `kTailed` test, so the rows are filled exactly,
  // with no empty one left at the end.
  std::array<TailerKind, CountTailed(config::InputKinds{})> rows{};
  size_t i = 0;
  base::ForEachType<config::InputKinds>([&]<typename K>(std::type_identity<K> kind) {
    // The branch is discarded for an untailed kind, so such a kind needs no `TailerOf` overload.
    // For a tailed one, the tag value picks the overload.
    if constexpr (config::kTailed<K>) rows[i++] = TailerKind{K::kSourceType, TailerOf(kind)};
  });
  return rows;
}();

}  // namespace

// The table is a compile-time constant with static storage, so the span stays valid for the whole
// run and can be used even during static initialisation.
std::span<const TailerKind> TailerKinds() { return kKinds; }

base::Result<std::unique_ptr<Tailer>> NewTailer(records::SourceDef def,
                                                std::shared_ptr<types::Ingester> ing,
                                                std::shared_ptr<attributes::Provider> attrs,
                                                const runtime::EnvironmentPtr& env) {
  for (const TailerKind& kind : kKinds) {
    // Compares the whole text with case: "File" finds its row, while "file" and the empty text run
    // through to the refusal below.
    if (kind.type == def.Type) {
      // Moving `def` is fine although its type was just compared: the row's text belongs to the
      // table, and the loop ends here.
      return kind.make(std::move(def), std::move(ing), std::move(attrs), env);
    }
  }
  return base::Fail(std::string(kUnsupportedSourceType));
}

}  // namespace mv::input::factory
