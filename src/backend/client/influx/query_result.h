// The answer of a Flux query in annotated CSV, read one row at a time.
//
// The time-series client hands one to the metric repository for each successful query. Tables
// follow one another, each led by its "#datatype", "#group" and "#default" annotations and a
// header row; every value is typed by its column's data type, and an empty value takes the
// column's default. A table with an "error" column is the service reporting a failed query: the
// reader stops there with that error. A row that does not fit its header, or an answer that
// breaks off inside a quoted value, stops the reader with an error as well. One reader belongs
// to one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace mv::influx {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// A value of one column of one row; monostate when the row leaves it empty and the column has
// no default (an empty string column holds the empty text instead).
using Value = std::variant<std::monostate, std::string, int64_t, uint64_t, double, bool, Time,
                           std::chrono::nanoseconds>;

class Row {
 public:
  // The value of `column`, or null when the table has no such column.
  const Value* Find(std::string_view column) const;
  const std::vector<std::string>& Columns() const { return *columns_; }
  const std::vector<Value>& Values() const { return values_; }

 private:
  friend class QueryResult;
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Value> values_;
};

class QueryResult {
 public:
  explicit QueryResult(std::string csv);

  // Moves to the next row: false at the end of the answer or on an error (see `Err`).
  bool Next();
  // The current row; valid after `Next` returned true, until the next call.
  const Row& Record() const { return row_; }
  // Why reading stopped early; Ok after a complete answer.
  const base::Status& Err() const { return err_; }
  // Drops the answer; `Next` returns false from then on.
  void Close();

 private:
  struct Column {
    std::string type;
    std::string default_value;
  };

  // Reads the next CSV record into `fields_`; false at the end of the text.
  bool ReadRecord();
  bool Fail(std::string message);
  bool StartTable(const std::vector<std::string>& header);

  std::string csv_;
  size_t pos_ = 0;
  bool done_ = false;
  base::Status err_;
  std::vector<std::string> fields_;
  std::vector<std::string> datatypes_;
  std::vector<std::string> defaults_;
  std::vector<Column> columns_;
  bool in_table_ = false;
  bool error_table_ = false;
  Row row_;
};

// Parses an RFC 3339 time as the service writes it ("2024-01-01T00:00:00Z", with optional
// fraction and numeric offset).
base::Result<Time> ParseRFC3339(std::string_view text);

}  // namespace mv::influx
