/*
 * Renders gathered errors as one text and turns them into a status that still carries the separate
 * items.
 */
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

const std::vector<Error>& Error::items() const {
  static const std::vector<Error> kNone;
  return items_ ? *items_ : kNone;
}

Status MultiError::ErrorOrNil() const {
  if (errors_.empty()) return {};
  // A lone item also becomes the cause, so its kind stays visible to `Is`; with several items no
  // cause is set.
  Error e = errors_.size() == 1 ? Error::Wrap(Text(), errors_[0]) : Error(Text());
  e.items_ = std::make_shared<const std::vector<Error>>(errors_);
  return Fail(std::move(e));
}

}  // namespace mv::base
