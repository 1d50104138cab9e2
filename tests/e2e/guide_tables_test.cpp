// The users' guide's tables against the published tables the driver and
// vpihost use: the station figures (every address once, with its width)
// and the .INT keys (every key once, with its form, values and default).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "vpiktx/int_keys.h"
#include "vpiktx/station_figures.h"

namespace {

// The rows of the guide's table whose header line is `header`.
std::vector<std::string> TableRows(const std::string& header) {
  std::ifstream in(VPIKTX_SOURCE_DIR "/docs/users-guide.md");
  std::vector<std::string> rows;
  bool inTable = false;
  for (std::string line; std::getline(in, line);) {
    if (line == header) {
      inTable = true;
      continue;
    }
    if (!inTable) continue;
    if (line.empty()) break;
    if (line.rfind("|---", 0) != 0) rows.push_back(line);
  }
  return rows;
}

// The cells of a table row, without their outer blanks.
std::vector<std::string> Cells(const std::string& row) {
  std::vector<std::string> cells;
  std::string cell;
  for (size_t i = 1; i < row.size(); ++i) {
    if (row[i] == '|' && row[i - 1] != '\\') {
      const size_t a = cell.find_first_not_of(' '), b = cell.find_last_not_of(' ');
      cells.push_back(a == std::string::npos ? "" : cell.substr(a, b - a + 1));
      cell.clear();
    } else {
      cell += row[i];
    }
  }
  return cells;
}

TEST(GuideTables, EveryFigureOnceWithItsWidth) {
  const std::vector<std::string> rows = TableRows("| Address | Width | Figure |");
  ASSERT_FALSE(rows.empty()) << "no table of figures in docs/users-guide.md";
  const std::regex address(R"(`([0-9A-F]{4})`(?: to `([0-9A-F]{4})`)?)");
  std::vector<int> seen(vpiktx::kFigureRowCount, 0);
  for (const std::string& row : rows) {
    const std::vector<std::string> c = Cells(row);
    std::smatch m;
    ASSERT_TRUE(c.size() == 3 && std::regex_match(c[0], m, address)) << row;
    const int first = std::stoi(m[1], nullptr, 16);
    const int last = m[2].matched ? std::stoi(m[2], nullptr, 16) : first;
    for (int a = first; a <= last; ++a) {
      if (a >= vpiktx::kFigureRowCount) {
        ADD_FAILURE() << "the guide lists an address the driver has no figure at: " << row;
        continue;
      }
      ++seen[a];
      EXPECT_EQ(c[1], std::to_string(vpiktx::kFigureRows[a].width)) << row;
    }
  }
  for (int a = 0; a < vpiktx::kFigureRowCount; ++a)
    EXPECT_EQ(seen[a], 1) << "figure " << a << " (" << vpiktx::kFigureRows[a].name << ") listed "
                          << seen[a] << " times in the guide";
}

TEST(GuideTables, EveryIntKeyOnceWithItsFormValuesAndDefault) {
  const std::vector<std::string> rows = TableRows("| Key | Value | Default | Effect |");
  ASSERT_FALSE(rows.empty()) << "no table of .INT keys in docs/users-guide.md";
  std::map<std::string, int> seen;
  for (const std::string& row : rows) {
    const std::vector<std::string> c = Cells(row);
    ASSERT_EQ(c.size(), 4u) << row;
    bool known = false;
    for (const vpiktx::IntKeyRow& k : vpiktx::kIntKeys) {
      if (c[0] != k.form) continue;
      known = true;
      ++seen[std::string(k.key)];
      EXPECT_EQ(c[1], k.values) << row;
      EXPECT_EQ(c[2], k.byDefault) << row;
    }
    EXPECT_TRUE(known) << "the guide lists a key the driver does not read: " << row;
  }
  for (const vpiktx::IntKeyRow& k : vpiktx::kIntKeys)
    EXPECT_EQ(seen[std::string(k.key)], 1) << k.key << " in the guide's table of keys";
}

}  // namespace
