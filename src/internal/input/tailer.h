// Tailer: one running input that reads its source and hands each record, as a message, to the
// source's ingester.
//
// The pipeline manager makes one tailer per source id with `factory::NewTailer`
// (internal/input/factory), starts it, and stops it when the source is removed or the instance
// ends. Each input kind implements it in its own package, on the lifecycle of `TailerBase`
// (tailer_base.h). A tailer owns the right to stop its ingester: its `Stop` stops it.
//
// Thread-safety: `Start` and `Stop` are guarded by a running flag, so a second call does nothing;
// the caller does not call them at the same time.
#pragma once

#include "base/error.h"
#include "base/lifecycle.h"

namespace mv::input {

// `Start` starts the tailer's tasks and returns the error of its start-up step, if it has one;
// `Stop` ends the tailer's tasks, then stops its ingester. Only a running tailer acts.
class Tailer : public virtual base::Startable {};

}  // namespace mv::input
