/*
 * Picks a tailer kind by comparing the source's type with one constant after another; the first
 * match builds the tailer and returns. Each kind's constructor takes the definition and the
 * ingester, and `AsTailer` turns its typed result into one holding the interface. Nothing is
 * started here: the caller gets an idle tailer or an error.
 */
#include "internal/input/tailer/factory.h"

#include <utility>

#include "base/sprintf.h"
#include "internal/input/demo/tailer.h"
#include "internal/input/docker/tailer.h"
#include "internal/input/eventhub/tailer.h"
#include "internal/input/exec/tailer.h"
#include "internal/input/file/tailer.h"
#include "internal/input/k8sevent/tailer.h"
#include "internal/input/mvport/tailer.h"
#include "internal/input/net/tailer.h"
#include "internal/input/winevent/tailer.h"

namespace mv::input {

namespace {

// Each kind's constructor returns its own tailer type; the factory hands out the interface.
template <typename Made>
base::Result<std::unique_ptr<Tailer>> AsTailer(Made made) {
  // A failed constructor has no tailer to move out, so its error goes into a new result of the
  // interface type before `made` is dereferenced.
  if (!made) return base::Fail(made.error());
  return std::unique_ptr<Tailer>(std::move(*made));
}

}  // namespace

base::Result<std::unique_ptr<Tailer>> NewTailer(types::SourceDef def,
                                                std::shared_ptr<types::Ingester> ing,
                                                std::shared_ptr<attributes::Provider> attrs) {
  if (def.Type == types::kSourceFile || def.Type == types::kSourceECS ||
      def.Type == types::kSourceK8s) {
    // The process-wide book hands each file's position on to the next instance's tailer.
    file::TailerOptions options;
    // The options are filled from `def` before the return statement moves it away; read after that
    // move, its fields could be empty.
    options.positions = &file::PositionBook::Process();
    options.from_start = def.ReadFromStart;
    options.family = def.PathPattern;
    return AsTailer(file::NewTailer(std::move(def), std::move(ing), options));
  }
  if (def.Type == types::kSourcePort) {
    net::TailerOptions o;
    // The source's connection, timeout and buffer settings reach the listener through these
    // options.
    o.listener.max_connections = def.MaxConnections;
    o.listener.idle_timeout = def.IdleTimeout;
    o.listener.handshake_timeout = def.HandshakeTimeout;
    o.listener.udp_receive_buffer = def.ReceiveBufferSize;
    return AsTailer(net::NewTailer(def, std::move(ing), std::move(o)));
  }
  if (def.Type == types::kSourceDemo) {
    return AsTailer(demo::NewTailer(std::move(def), std::move(ing)));
  }
  if (def.Type == types::kSourceDocker) {
    return AsTailer(docker::NewTailer(std::move(def), std::move(ing)));
  }
  if (def.Type == types::kSourceExec) {
    return AsTailer(exec::NewTailer(std::move(def), std::move(ing)));
  }
  if (def.Type == types::kSourceK8sEvent) {
    return AsTailer(k8sevent::NewTailer(std::move(def), std::move(ing)));
  }
  if (def.Type == types::kSourceWinEvent) {
    return AsTailer(winevent::NewTailer(def, std::move(ing)));
  }
  if (def.Type == types::kSourceMVPortCollector) {
    return AsTailer(mvport::NewTailer(def, std::move(ing)));
  }
  if (def.Type == types::kSourceEventHub) {
    // The one branch that passes `attrs` on; in the others it is released when the call returns.
    return AsTailer(eventhub::NewTailer(std::move(def), std::move(ing), std::move(attrs)));
  }
  // Reached when no comparison matched; `ing` has not been moved then, and this call's share of it
  // ends on return.
  return base::Fail(std::string(kUnsupportedSourceType));
}

}  // namespace mv::input
