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

namespace mv::input {

class Tailer {
 public:
  virtual ~Tailer() = default;
  // Starts the tailer's tasks; the error of its start-up step, if it has one.
  virtual base::Status Start() = 0;
  // Ends the tailer's tasks, then stops its ingester. Only a running tailer acts.
  virtual void Stop() = 0;
};

}  // namespace mv::input
