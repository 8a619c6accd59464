// The tailer factory: builds the tailer of one source by the exact, case-sensitive text of its
// type.
//
// The pipeline manager calls `NewTailer` once per new source id, with the ingester that the
// ingester factory made for the source. Each input kind of `config::InputKinds` that has a source
// type has its constructor here (a `TailerOf` overload in factory.cpp; a kind without one fails
// to compile); `TailerKinds` lists them, one row per type ("File", "ECS" and "K8s" all get the
// file tailer). The rows are written out rather than registered from static initialisers, which
// the linker drops whenever nothing else in their library is used.
//
// Refusals: any text without a row, the empty one included, gives "unsupported source type".
// Past that, only the constructors of these kinds refuse a source, each with its own text:
// "Port" (the protocol, the TLS settings or the listen), "Exec" (an interval that is not
// positive), "Docker" (no engine client), "eventhub" (the hub's settings and clients) and
// "mvportcollector" (a protocol other than "http" and "tcp"). The file kinds, "Demo", "K8sEvent"
// and "WinEvent" are always made; what they lack is found at `Start`.
//
// Thread-safety: `NewTailer` and `TailerKinds` are safe from any thread; the table is constant.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"
#include "internal/attributes/provider.h"
#include "internal/input/tailer.h"
#include "internal/runtime/runtime.h"
#include "internal/types/interfaces.h"

namespace mv::input::factory {

inline constexpr std::string_view kUnsupportedSourceType = "unsupported source type";

// The constructor of one kind. Only the event hub kind takes `attrs` (and keeps it unused); `env`,
// the agent instance's environment (the empty one when null), gives every tailer the registry its
// health goes into, the collector-port kind the instance's identity, the file kinds the services'
// position book and the Kubernetes event kind the services' clients. The file and port kinds fill
// their own options from `def`, the other kinds take their defaults.
using TailerFactory = base::Result<std::unique_ptr<Tailer>> (*)(
    records::SourceDef def, std::shared_ptr<types::Ingester> ing,
    std::shared_ptr<attributes::Provider> attrs, const runtime::EnvironmentPtr& env);

struct TailerKind {
  std::string_view type;  // the source type, compared with case
  TailerFactory make;
};

// Every source type that has a tailer, each once.
std::span<const TailerKind> TailerKinds();

// Exactly one of the tailer and the error is set. A constructor's error is returned unchanged.
base::Result<std::unique_ptr<Tailer>> NewTailer(records::SourceDef def,
                                                std::shared_ptr<types::Ingester> ing,
                                                std::shared_ptr<attributes::Provider> attrs,
                                                const runtime::EnvironmentPtr& env = nullptr);

}  // namespace mv::input::factory
