// Tests only: what the discovery end-to-end tests share.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "internal/input/file/tailer.h"
#include "internal/input/tailer.h"

namespace mv::discover::e2e_testing {

// A file tailer the test keeps a handle on while the store owns this wrapper.
class SharedTailer : public input::Tailer {
 public:
  explicit SharedTailer(std::shared_ptr<input::file::Tailer> t) : t_(std::move(t)) {}
  base::Status Start() override { return t_->Start(); }
  void Stop() override { t_->Stop(); }

 private:
  std::shared_ptr<input::file::Tailer> t_;
};

// Appends `text` to the file, creating it and its folders when missing.
inline void Append(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::app | std::ios::binary) << text;
}

}  // namespace mv::discover::e2e_testing
