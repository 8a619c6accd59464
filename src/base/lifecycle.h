// The lifecycle of the agent's long-lived objects: whatever is stopped is a `Component`, and
// whatever is also started is a `Startable`. The stop register (pkg/stopper) takes any component
// as it is.
//
// The interfaces of the subsystems derive from these virtually, so that a class implementing
// several of them is still one component with one `Name` and one `Stop`.
//
// `Start` and `Stop` report a failure as a status; a caller that has nothing to do with one (a
// destructor, a stop on a path that already failed) discards it explicitly.
#pragma once

#include <string>

#include "base/error.h"

namespace mv::base {

class Component {
 public:
  virtual ~Component() = default;
  // How logs and the stop register name the component.
  virtual std::string Name() const = 0;
  // Ends the component's work; what it still held is handed on or dropped as it documents.
  virtual Status Stop() = 0;
};

class Startable : public virtual Component {
 public:
  virtual Status Start() = 0;
};

}  // namespace mv::base
