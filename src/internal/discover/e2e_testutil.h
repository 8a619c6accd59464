// Tests only: what the discovery end-to-end tests share.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/input/file/shared_tailer_testutil.h"

namespace mv::discover::e2e_testing {

using input::file::file_testing::SharedTailer;

// Appends `text` to the file, creating it and its folders when missing.
inline void Append(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::app | std::ios::binary) << text;
}

}  // namespace mv::discover::e2e_testing
