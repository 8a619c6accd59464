// Tests only: what the discovery end-to-end tests share.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/input/file/file_shared_tailer_testing.h"

namespace mv::discover::testing {

using input::file::testing::SharedTailer;

// Appends `text` to the file, creating it and its folders when missing.
inline void Append(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::app | std::ios::binary) << text;
}

}  // namespace mv::discover::testing
