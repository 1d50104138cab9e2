// The users' guide's table of station figures against the one table the
// driver and vpihost use: every address once, with its width.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "vpiktx/station_figures.h"

namespace {

struct DocRow {
  int first, last, width;
  std::string line;
};

std::vector<DocRow> GuideRows() {
  std::ifstream in(VPIKTX_SOURCE_DIR "/docs/users-guide.md");
  std::vector<DocRow> rows;
  bool inTable = false;
  const std::regex row(R"(^\| `([0-9A-F]{4})`(?: to `([0-9A-F]{4})`)? \| (\d+) \| .*\|$)");
  for (std::string line; std::getline(in, line);) {
    if (line == "| Address | Width | Figure |") inTable = true;
    if (!inTable) continue;
    if (line.empty()) break;
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    const int first = std::stoi(m[1], nullptr, 16);
    rows.push_back(
        {first, m[2].matched ? std::stoi(m[2], nullptr, 16) : first, std::stoi(m[3]), line});
  }
  return rows;
}

TEST(FigureTableDoc, TheGuideListsEveryFigureOnceWithItsWidth) {
  const std::vector<DocRow> rows = GuideRows();
  ASSERT_FALSE(rows.empty()) << "no table of figures in docs/users-guide.md";
  std::vector<int> seen(vpiktx::kFigureRowCount, 0);
  for (const DocRow& r : rows) {
    for (int a = r.first; a <= r.last; ++a) {
      if (a >= vpiktx::kFigureRowCount) {
        ADD_FAILURE() << "the guide lists an address the driver has no figure at: " << r.line;
        continue;
      }
      ++seen[a];
      EXPECT_EQ(r.width, vpiktx::kFigureRows[a].width) << "address " << a << ": " << r.line;
    }
  }
  for (int a = 0; a < vpiktx::kFigureRowCount; ++a)
    EXPECT_EQ(seen[a], 1) << "figure " << a << " (" << vpiktx::kFigureRows[a].name << ") listed "
                          << seen[a] << " times in the guide";
}

}  // namespace
