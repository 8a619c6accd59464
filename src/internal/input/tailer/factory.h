// The tailer factory: builds the tailer of one source by the exact, case-sensitive text of its
// type.
//
// The pipeline manager calls `NewTailer` once per new source id, with the ingester that the
// ingester factory made for the source. "File", "ECS" and "K8s" sources get the file tailer.
// Every other known type is refused with an error naming the type until its tailer is part of
// the build; any other text, the empty one included, gives "unsupported source type".
//
// Thread-safety: `NewTailer` is safe from any thread.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "internal/attributes/provider.h"
#include "internal/input/tailer.h"
#include "internal/types/interfaces.h"

namespace mv::input {

inline constexpr std::string_view kUnsupportedSourceType = "unsupported source type";

// Exactly one of the tailer and the error is set. A constructor's error is returned unchanged.
// `attrs` reaches only the constructors that use it.
base::Result<std::unique_ptr<Tailer>> NewTailer(types::SourceDef def,
                                                std::shared_ptr<types::Ingester> ing,
                                                std::shared_ptr<attributes::Provider> attrs);

}  // namespace mv::input
