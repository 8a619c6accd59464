// The parts of a source id, as typed fields: what `SourceDef::Name` and `SourceDef::GroupID`
// join with "|", for readers that must not split the text again (a part may itself hold "|").
#pragma once

#include <compare>
#include <string>

#include "records/source.h"

namespace mv::records {

// The five parts of a source id: the tag, a kind word ("stat", "agentstat", ...), the host, the
// type (the group's name for a combined group) and a detail (a file's path, "combined", ...).
struct SourceIDParts {
  std::string Tag;
  std::string Kind;
  std::string Host;
  std::string Type;
  std::string Detail;

  // The parts joined by "|": the id's text form.
  std::string Joined() const;

  friend auto operator<=>(const SourceIDParts&, const SourceIDParts&) = default;
};

// The parts of `source.Name()`.
SourceIDParts NameParts(const SourceDef& source);
// The parts of `source.GroupID()`.
SourceIDParts GroupIDParts(const SourceDef& source);

}  // namespace mv::records
