#include "base/error.h"

namespace mv::base {

std::string MultiError::Text() const {
  if (errors_.size() == 1) {
    return "1 error occurred:\n\t* " + errors_[0].message() + "\n\n";
  }
  std::string items;
  for (size_t i = 0; i < errors_.size(); ++i) {
    if (i > 0) items += "\n\t";
    items += "* ";
    items += errors_[i].message();
  }
  return std::to_string(errors_.size()) + " errors occurred:\n\t" + items + "\n\n";
}

Status MultiError::ErrorOrNil() const {
  if (errors_.empty()) return {};
  Error e(Text());
  if (errors_.size() == 1) return Fail(Error::Wrap(Text(), errors_[0]));
  return Fail(std::move(e));
}

}  // namespace mv::base
