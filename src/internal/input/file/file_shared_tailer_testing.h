// Tests only: a file tailer the test keeps a handle on while a store or manager owns the wrapper,
// so that the test can watch the tailer after its owner dropped it.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "internal/input/file/tailer.h"
#include "internal/input/tailer.h"

namespace mv::input::file::testing {

class SharedTailer : public input::Tailer {
 public:
  explicit SharedTailer(std::shared_ptr<Tailer> t) : t_(std::move(t)) {}
  std::string Name() const override { return t_->Name(); }
  base::Status Start() override { return t_->Start(); }
  base::Status Stop() override { return t_->Stop(); }

 private:
  std::shared_ptr<Tailer> t_;
};

}  // namespace mv::input::file::testing
