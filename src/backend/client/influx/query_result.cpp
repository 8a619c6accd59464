/*
 * Turns the text of an annotated CSV answer into typed rows on demand. Each call of Next pulls
 * records through ReadRecord until a data row turns up: annotation lines are stored for the coming
 * table, the first plain record after them goes to StartTable as the header, and later ones are
 * decoded column by column into the one row that Record shows. Errors from any of these steps go
 * through Fail, which stores the status and drops the text, so the caller must look at Err once
 * Next returns false.
 */
#include "backend/client/influx/query_result.h"

#include <charconv>
#include <limits>

#include "base/duration.h"
#include "base/sprintf.h"

namespace mv::influx {
namespace {

// Takes exactly `n` decimal digits at `pos`, with no sign or blank. A text that is too short gives
// false rather than a read past its end, and `out` changes only on success.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

base::Result<double> ParseDouble(std::string_view s) {
  // Matched by hand because from_chars takes no leading plus sign, so "+Inf" would fail below.
  if (s == "+Inf" || s == "Inf") return std::numeric_limits<double>::infinity();
  if (s == "-Inf") return -std::numeric_limits<double>::infinity();
  if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Both tests are needed: `ec` reports a text with no number or one out of range, while "1.5x"
  // parses fine as 1.5 and shows only by `p` stopping before the end.
  if (ec != std::errc() || p != s.data() + s.size()) return base::Fail("not a double");
  return v;
}

template <typename Int>
base::Result<Int> ParseInt(std::string_view s) {
  Int v = 0;
  // For an unsigned `Int` from_chars takes no minus sign, so "-1" in an unsignedLong column is an
  // error and does not wrap around.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return base::Fail("not an integer");
  return v;
}

// Sets `out` to `text` read as `type`; false, with `why`, when the text is not of that type.
bool Decode(const std::string& type, const std::string& text, Value& out, std::string& why) {
  // Must come before the test for an empty text, so that an empty string column yields "" and not
  // monostate. The type is empty when the table had no "#datatype" line; its values then stay
  // texts.
  if (type == "string" || type.empty()) {
    out.emplace<std::string>(text);
    return true;
  }
  if (text.empty()) {
    out.emplace<std::monostate>();
    return true;
  }
  if (type == "double") {
    auto v = ParseDouble(text);
    // The comma operator sets `why` and then returns false in one statement; `out` is not touched.
    if (!v) return why = v.error().message(), false;
    out.emplace<double>(*v);
  } else if (type == "long") {
    auto v = ParseInt<int64_t>(text);
    if (!v) return why = v.error().message(), false;
    out.emplace<int64_t>(*v);
  } else if (type == "unsignedLong") {
    auto v = ParseInt<uint64_t>(text);
    if (!v) return why = v.error().message(), false;
    out.emplace<uint64_t>(*v);
  } else if (type == "boolean") {
    if (text != "true" && text != "false") return why = "not a boolean", false;
    out.emplace<bool>(text == "true");
  } else if (type.starts_with("dateTime")) {
    // The prefix covers both "dateTime:RFC3339" and "dateTime:RFC3339Nano", as the parser takes
    // zero or more fraction digits anyway.
    auto t = ParseRFC3339(text);
    if (!t) return why = t.error().message(), false;
    out.emplace<Time>(*t);
  } else if (type == "duration") {
    auto d = base::ParseDuration(text);
    if (!d) return why = d.error().message(), false;
    out.emplace<std::chrono::nanoseconds>(*d);
  } else {
    // base64Binary and types this reader does not know stay texts.
    out.emplace<std::string>(text);
  }
  return true;
}

}  // namespace

base::Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return base::Fail(base::Sprintf("invalid RFC 3339 time %q", s)); };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // The size test has to stand before the first direct index: 19 characters of date and time plus
  // at least one for the zone make 20, so s[4] to s[16] exist.
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) ||
      s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, sec)) {
    return bad();
  }
  using namespace std::chrono;
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)),
                           day(static_cast<unsigned>(d))};
  // Second 60 is let through for leap seconds and simply added up below, so 23:59:60 gives
  // 00:00:00 of the next day. ok() knows the month lengths and refuses 30 February.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return bad();
  size_t i = 19;
  int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth are skipped without rounding. Shorter fractions are padded to
      // nanoseconds below: ".5" gives 5, then eight zeros, 500000000.
      if (n < 9) {
        frac = frac * 10 + (s[i] - '0');
        ++n;
      }
      ++i;
    }
    if (n == 0) return bad();
    for (; n < 9; ++n) frac *= 10;
  }
  if (i >= s.size()) return bad();
  int offset_min = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh = 0, om = 0;
    // Digits only proves that two characters follow the sign, so the colon's index needs its own
    // bounds test before it is read.
    if (!Digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !Digits(s, i + 4, 2, om)) {
      return bad();
    }
    offset_min = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  // The written clock is ahead of UTC by the offset, hence the subtraction: 01:00 at +01:00 is
  // 00:00 UTC, and an offset of -00:30 adds half an hour.
  return Time(sys_days(ymd)) + hours(h) + minutes(mi) + seconds(sec) + nanoseconds(frac) -
         minutes(offset_min);
}

// Scans the names in order, so the first of two equal names wins. The pointer leads into this
// row's own values; taken from Record(), it sees them overwritten by the next row, while a copied
// Row keeps its own.
const Value* Row::Find(std::string_view column) const {
  if (!columns_) return nullptr;
  for (size_t i = 0; i < columns_->size(); ++i) {
    if ((*columns_)[i] == column) return &values_[i];
  }
  return nullptr;
}

QueryResult::QueryResult(std::string csv) : csv_(std::move(csv)) {}

// Leaves `err_` and the current row alone, so the reason for a stop can still be read after the
// text is gone.
void QueryResult::Close() {
  done_ = true;
  csv_.clear();
  csv_.shrink_to_fit();
}

// Returns false in all cases so that callers can write `return Fail(...)`. It hides base::Fail
// inside the class, which is why that one is called with its namespace.
bool QueryResult::Fail(std::string message) {
  err_ = base::Fail(std::move(message));
  Close();
  return false;
}

// False means either the end of the text or an unclosed quote; in the second case Fail has already
// set `err_`. A blank line returns true with `fields_` empty, which Next relies on to see the end
// of a table.
bool QueryResult::ReadRecord() {
  fields_.clear();
  if (pos_ >= csv_.size()) return false;
  std::string field;
  for (;;) {
    if (pos_ < csv_.size() && csv_[pos_] == '"') {
      ++pos_;
      for (;;) {
        if (pos_ >= csv_.size()) {
          Fail("query answer ends inside a quoted value");
          return false;
        }
        const char c = csv_[pos_++];
        if (c != '"') {
          // Commas and line breaks land here as plain content while the quotes are open; only a
          // doubled quote stands for a quote character, and a single one closes the value.
          field.push_back(c);
        } else if (pos_ < csv_.size() && csv_[pos_] == '"') {
          field.push_back('"');
          ++pos_;
        } else {
          break;
        }
      }
    }
    // Reads an unquoted field, and also takes whatever stands between a closing quote and the next
    // separator into the same field.
    while (pos_ < csv_.size() && csv_[pos_] != ',' && csv_[pos_] != '\n' && csv_[pos_] != '\r') {
      field.push_back(csv_[pos_++]);
    }
    if (pos_ < csv_.size() && csv_[pos_] == ',') {
      fields_.push_back(std::move(field));
      field.clear();
      ++pos_;
      continue;
    }
    break;
  }
  // A blank line is no record at all: it ends a table.
  if (!fields_.empty() || !field.empty()) fields_.push_back(std::move(field));
  // Two separate tests, so "\r\n", "\n" and a lone "\r" each end one record.
  if (pos_ < csv_.size() && csv_[pos_] == '\r') ++pos_;
  if (pos_ < csv_.size() && csv_[pos_] == '\n') ++pos_;
  return true;
}

bool QueryResult::StartTable(const std::vector<std::string>& header) {
  // The first field of each record is the annotation column, not data, so it is left out of the
  // count here and in the stored annotations. `header` must not be empty; Next has handled blank
  // lines before.
  const size_t n = header.size() - 1;
  if (!datatypes_.empty() && datatypes_.size() != n) {
    return Fail(base::Sprintf("query answer header has %d columns, its annotations %d", n,
                              datatypes_.size()));
  }
  // A new list per table, never a change to the old one: rows the caller copied from an earlier
  // table share that list and must keep their names.
  auto names = std::make_shared<std::vector<std::string>>(header.begin() + 1, header.end());
  columns_.assign(n, Column{});
  error_table_ = false;
  for (size_t i = 0; i < n; ++i) {
    if (!datatypes_.empty()) columns_[i].type = datatypes_[i];
    if (i < defaults_.size()) columns_[i].default_value = defaults_[i];
    if ((*names)[i] == "error") error_table_ = true;
  }
  row_.columns_ = std::move(names);
  in_table_ = true;
  return true;
}

bool QueryResult::Next() {
  while (!done_) {
    if (!ReadRecord()) {
      done_ = true;
      break;
    }
    if (fields_.empty()) {
      // Without this reset the next table's header would be taken for a row, or would inherit
      // types and defaults of the table before.
      in_table_ = false;
      datatypes_.clear();
      defaults_.clear();
      continue;
    }
    const std::string& first = fields_[0];
    if (!first.empty() && first[0] == '#') {
      if (first == "#datatype") {
        datatypes_.assign(fields_.begin() + 1, fields_.end());
        // A "#datatype" line starts a new table even when no blank line came before it.
        in_table_ = false;
      } else if (first == "#default") {
        defaults_.assign(fields_.begin() + 1, fields_.end());
      }
      continue;
    }
    if (!in_table_) {
      if (!StartTable(fields_)) return false;
      continue;
    }
    // The extra one is the annotation column: ",,0" has three fields, so two values, and fails
    // against a table of three columns.
    if (fields_.size() != columns_.size() + 1) {
      return Fail(base::Sprintf("query answer row has %d values, its table %d columns",
                                fields_.size() - 1, columns_.size()));
    }
    // Checked before decoding, since the first row of such a table is the failure itself and is
    // never handed out as data.
    if (error_table_) {
      std::string message, reference;
      for (size_t i = 0; i < columns_.size(); ++i) {
        if ((*row_.columns_)[i] == "error") message = fields_[i + 1];
        if ((*row_.columns_)[i] == "reference") reference = fields_[i + 1];
      }
      if (!reference.empty()) message += " (reference " + reference + ")";
      return Fail("query failed: " + message);
    }
    row_.values_.resize(columns_.size());
    for (size_t i = 0; i < columns_.size(); ++i) {
      // The default is chosen before decoding, so it is read by the column's type like a written
      // value; if it is empty too, Decode decides between "" and monostate.
      const std::string& text = fields_[i + 1].empty() ? columns_[i].default_value : fields_[i + 1];
      std::string why;
      if (!Decode(columns_[i].type, text, row_.values_[i], why)) {
        return Fail(base::Sprintf("query answer value %q of column %q: %s", text,
                                  (*row_.columns_)[i], why));
      }
    }
    return true;
  }
  return false;
}

}  // namespace mv::influx
