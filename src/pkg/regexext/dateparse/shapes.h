// The shapes of timestamps that the scanner looks for, made from the letter patterns of the layout
// table. Used once to build the scanner's automaton; exposed for the tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/regexext/dateparse/automaton.h"

namespace mv::dateparse::internal {

// The letter groups of a letter pattern, in order; every character outside a group is a group of
// its own (a literal, or " " for a run of blanks). Groups are taken longest first, so "zzzzZZZZ"
// is "zzzz", "ZZZZ".
std::vector<std::string> SplitLetterPattern(std::string_view pattern);

// The layout ids that the scanner produces, in the order in which they win ties.
const std::vector<std::string>& ScannerIds();

// Whether the fractions of `id` are one or more digits (else none to three), and whether its zone
// abbreviation "zzz" takes exactly three capital letters (else three or four).
bool HasLongFraction(std::string_view id);
bool HasThreeLetterZone(std::string_view id);

// The expression of the shape of one scanner id.
ReP ShapeOf(std::string_view id);

// The four-digit years and the two-digit years that a shape accepts.
ReP Year4();
ReP Year2();

}  // namespace mv::dateparse::internal
