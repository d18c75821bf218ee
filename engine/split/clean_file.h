// The clean file: a headerless numeric CSV table (attributes, then the class
// index or target value), as the data meter and the builders read it and as
// the split writes its parts.
#pragma once

#include <istream>
#include <string>
#include <vector>

#include "frame/table.h"

namespace vgf::capacity {

// Comma-separated numbers, one row per line, every row with the same number of
// fields; blank lines are skipped and blanks around a field are allowed. A field
// that is not a number (ValueError "could not convert string to float: ..."),
// or a row of another length (ValueError "Wrong number of columns at line N"),
// fails. No lines: a table of 0 rows and 0 columns.
Table read_numeric_csv(std::istream& in);
// The same from a file; an unreadable file raises its OSError.
Table load_numeric_csv(const std::string& path);

}  // namespace vgf::capacity

namespace vgf::split_trainval {

// Row positions of a table, in the order the rows are written.
using Rows = std::vector<Eigen::Index>;

// Every row of `arr`, in table order.
Rows all_rows(const Table& arr);

// One row per line, fields by py_repr joined with ",", each line ended by "\n";
// no rows give "". The second form writes the rows at `rows`, in that order.
std::string format_rows(const Table& arr);
std::string format_rows(const Table& arr, const Rows& rows);

// The network builder's copy of a split file as the split wrote it:
// "train.csv" -> "train_unchanged.csv", the last four characters replaced.
// A new split removes the copies of the files it writes.
std::string unchanged_path(const std::string& path);

// Reads a headerless numeric CSV file into a table (the data meter's reader):
// ValueError for a bad field, rows of unequal length or no rows; OSError
// subclasses for a file that cannot be read.
Table read_table(const std::string& path);

}  // namespace vgf::split_trainval
