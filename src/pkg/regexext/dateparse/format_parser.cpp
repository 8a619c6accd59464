/*
 * Finds where the fraction digits, the zone abbreviation and the monotonic clock reading of a
 * timestamp lie. The shapes are built from small pieces whose digits and letters carry tag bits,
 * and they all go into one automaton. ParseFormatParts walks it from the first byte of the text
 * and turns tags into offsets; ParseFormat copies the bytes at those offsets into a map. A part
 * counts once its bytes are read, so a text that later leaves every shape keeps what was found
 * before.
 */
#include "pkg/regexext/dateparse/format_parser.h"

#include "pkg/regexext/dateparse/automaton.h"
#include "pkg/regexext/dateparse/dateparse.h"
#include "pkg/regexext/dateparse/shapes.h"

namespace mv::dateparse {
namespace internal {
namespace {

// What a byte does to the result when a shape that is still alive reads it there.
enum Tag : uint8_t {
  kFracFirst = 1,   // first digit of the fraction
  kFracNext = 2,    // a further digit of the fraction
  kZoneThird = 4,   // the third letter of a zone abbreviation
  kZoneFourth = 8,  // its fourth letter
  kMonoM = 16,      // the "m" of a monotonic clock reading
  kMonoDot = 32,    // its "."
  kMonoDigit = 64,  // a digit after the "."
};

ReP D(char lo, char hi) { return Range(lo, hi); }
ReP C(std::string_view chars) { return Chars(chars); }

// A lone 0 and numbers above 12 do not pass. In shapes that put the day right after the month both
// splits stay open: 11 can be month 11, or month 1 and the start of the day.
ReP Month() { return Alt({D('1', '9'), Seq({C("0"), D('1', '9')}), Seq({C("1"), D('0', '2')})}); }
ReP Day() {
  return Alt(
      {D('1', '9'), Seq({C("0"), D('1', '9')}), Seq({C("12"), Digit()}), Seq({C("3"), C("01")})});
}
ReP Hour() { return Alt({Digit(), Seq({C("01"), Digit()}), Seq({C("2"), D('0', '3')})}); }
ReP Sixty() { return Alt({Digit(), Seq({D('0', '5'), Digit()})}); }
ReP Clock() { return Seq({Hour(), C(":"), Sixty(), C(":"), Sixty()}); }
ReP Clock12() { return Seq({Month(), C(":"), Sixty(), C(":"), Sixty()}); }
// Clearing bit 0x20 turns the first letter into its capital (j is 0x6A, J is 0x4A), so jan and Jan
// match and JAN does not.
ReP Mon() {
  std::vector<ReP> alts;
  for (std::string_view m :
       {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"}) {
    alts.push_back(
        Seq({Chars(std::string{m[0], static_cast<char>(m[0] & ~0x20)}), Str(m.substr(1))}));
  }
  return Alt(std::move(alts));
}
ReP Blanks() { return Plus(C(" ")); }
ReP Frac() { return Seq({Range('0', '9', kFracFirst), Star(Range('0', '9', kFracNext))}); }
// Takes one to three digits, so for 20:15:09,123456 the walk dies at the 4 and the part stays 123.
ReP Frac3() {
  ReP next = Range('0', '9', kFracNext);
  return Seq({Range('0', '9', kFracFirst), Opt(Seq({next, Opt(next)}))});
}
ReP Cap() { return Range('A', 'Z'); }
// The tag sits on the third letter, so two capitals such as AM are not reported as a zone.
ReP Zone3() { return Seq({Cap(), Cap(), Range('A', 'Z', kZoneThird)}); }
ReP Zone() { return Seq({Zone3(), Opt(Range('A', 'Z', kZoneFourth))}); }
ReP Offset4() { return Seq({C("+-"), Digit(), Digit(), Digit(), Digit()}); }
ReP OffsetColon() { return Seq({C("+-"), Digit(), Digit(), C(":"), Digit(), Digit()}); }
// Digits are optional on both sides of the point, but the point itself is required: m=-.5 and
// m=+5. are reported, m=+5 is not.
ReP Mono() {
  return Seq({Chars("m", kMonoM), C("="), C("+-"), Star(Digit()), Chars(".", kMonoDot),
              Star(Range('0', '9', kMonoDigit))});
}
ReP IsoDate() { return Seq({Year4(), C("-"), Month(), C("-"), Day()}); }
ReP IsoDateClock() { return Seq({IsoDate(), Blanks(), Clock()}); }
ReP UsDate() { return Seq({Month(), C("/"), Day(), C("/"), Year4()}); }

std::vector<ReP> Shapes() {
  return {
      Seq({Clock(), C(".,"), Frac3()}),
      Seq({Month(), Day(), C("_"), Clock(), C("."), Frac3()}),
      Seq({Day(), C("/"), Mon(), Blanks(), Clock(), C(","), Frac3()}),
      Seq({Day(), C("-"), Mon(), C("-"), Year4(), Blanks(), Clock(), C("."), Frac3()}),
      Seq({Year4(), Month(), Day(), Blanks(), Clock(), C("."), Frac3()}),
      Seq({Day(), Blanks(), Mon(), Blanks(), Year4(), Blanks(), Clock(), C("*."), Frac3()}),
      Seq({Year4(), Blanks(), Mon(), Blanks(), Day(), Blanks(), Clock(), C("."), Opt(Frac3()),
           Opt(Seq({Alt({Blanks(), C("*")}), Zone3()}))}),
      Seq({IsoDate(), Str("'T'"), Clock(), C(".*"), Frac3()}),
      Seq({IsoDate(), C("T"), Clock(), C("."), Frac()}),
      Seq({IsoDate(), C("*"), Clock(), C(":"), Frac3()}),
      Seq({UsDate(), C("*"), Clock(), C("*"), Frac3()}),
      Seq({UsDate(), Blanks(), Clock12(), Blanks(),
           Alt({Str("AM"), Str("PM"), Str("am"), Str("pm")}), C(":"), Frac3()}),
      Seq({UsDate(), Blanks(), Clock(), C("."), Frac()}),
      Seq({Year4(), C("/"), Month(), C("/"), Day(), Blanks(), Clock(), C("."), Frac()}),
      Seq({Month(), C(":"), Day(), C(":"), Year4(), Blanks(), Clock(), C("."), Frac()}),
      Seq({Year2(), C("-"), Month(), C("-"), Day(), Blanks(), Clock(), C(","), Frac3()}),
      Seq({IsoDateClock(), C(","), Frac()}),
      Seq({IsoDateClock(), C("."), Frac()}),
      Seq({IsoDateClock(), C("."), Frac(), Blanks(), Zone()}),
      Seq({IsoDateClock(), C("."), Frac(), Opt(Blanks()), OffsetColon(), Blanks(), Zone()}),
      Seq({IsoDateClock(), C("."), Frac(), Blanks(), Offset4(), Blanks(), Zone(),
           Opt(Seq({Blanks(), Mono()}))}),
      Seq({IsoDateClock(), Blanks(), Offset4(), Blanks(), Zone(), Opt(Seq({Blanks(), Mono()}))}),
  };
}

const Dfa& ParserDfa() {
  // Never deleted, so the automaton stays usable while other static objects are destroyed; the
  // language makes its first construction thread-safe.
  static const Dfa* const kDfa = new Dfa(BuildDfa(Shapes()));
  return *kDfa;
}

}  // namespace

FormatParts ParseFormatParts(std::string_view text) {
  FormatParts parts;
  if (text.empty()) return parts;
  const Dfa& dfa = ParserDfa();
  int64_t mono_m = -1;
  uint32_t state = dfa.start;
  for (size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    uint32_t next = dfa.Step(state, byte);
    // State 0 is the dead state: no shape can continue, and the parts found so far stand.
    if (next == 0) break;
    // The tag belongs to the step out of the old state, so it must be read before state moves on.
    uint8_t tag = dfa.TagOf(state, byte);
    state = next;
    if (tag == 0) continue;
    auto at = static_cast<int64_t>(i);
    if (tag & kFracFirst) parts.millisecond = {true, at, at + 1};
    if ((tag & kFracNext) && parts.millisecond.found) parts.millisecond.end = at + 1;
    // at is the third letter, so the zone starts two bytes back: with the C of UTC at 26 the part
    // is [24, 27).
    if (tag & kZoneThird) parts.timezone = {true, at - 2, at + 1};
    if ((tag & kZoneFourth) && parts.timezone.found) parts.timezone.end = at + 1;
    if (tag & kMonoM) mono_m = at;
    if ((tag & kMonoDot) && mono_m >= 0) parts.monoclock = {true, mono_m, at + 1};
    if ((tag & kMonoDigit) && parts.monoclock.found) parts.monoclock.end = at + 1;
  }
  return parts;
}

}  // namespace internal

// A part that was not found gets no key.
std::map<std::string, ParsedFields> ParseFormat(std::string_view text) {
  internal::FormatParts parts = internal::ParseFormatParts(text);
  std::map<std::string, ParsedFields> out;
  auto put = [&](const char* name, const internal::Part& p) {
    if (!p.found) return;
    out[name] = ParsedFields{std::string(text.substr(p.start, p.end - p.start)), p.start, p.end};
  };
  put("Millisecond", parts.millisecond);
  put("Timezone", parts.timezone);
  put("Monoclock", parts.monoclock);
  return out;
}

}  // namespace mv::dateparse
