// vpihost plot as a user meets it: what it says of a collection CSV it
// draws, and how it refuses one it cannot read (the line, the fault, no
// picture left behind). What the picture shows is checked in a browser by
// tests/plot_render_check.py.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "process_fixture.h"

namespace vpiktx::test {
namespace {

const std::string kHeader = "kind,station,file,gate,stamp,value,text\n";

class VpihostPlotTest : public ProcessTest {
 protected:
  VpihostPlotTest() : ProcessTest("vpihost-plot") {}
};

// The message starts right after the colon that follows the file name. A fault tied to a line
// therefore begins with its number, while one about the whole file, such as a header with no rows,
// begins with a space.
struct BadCsv {
  const char* what;
  std::string bytes;
  const char* message;  // what vpihost prints, after "c.csv:"
};

TEST_F(VpihostPlotTest, RefusesABadFileNamingTheLineAndDrawsNothing) {
  const std::string rec = "record,01,1,S01_J10,2026-03-05 10:00:00,7,\n";
  // Stamps are checked against the calendar and not just for their shape: 30 February has the
  // right digits and is refused. In the last case the byte E9 opens a three-byte UTF-8 sequence,
  // but a comma follows it.
  const BadCsv cases[] = {
      {"empty file", "", "1: no header line (kind,station,file,gate,stamp,value,text expected)"},
      {"other header", "kind,station,gate\n" + rec,
       "1: header 'kind,station,gate' is not kind,station,file,gate,stamp,value,text"},
      {"header only", kHeader, " no records, events or results to draw"},
      {"a field short", kHeader + rec + "record,01,1,S01_J10,2026-03-05 10:01:00,7\n",
       "3: 6 fields, 7 expected"},
      {"unknown kind", kHeader + "recrd,01,1,G,2026-03-05 10:00:00,7,\n",
       "2: kind 'recrd' is not record, lost, call or result"},
      {"station not hex", kHeader + "record,X1,1,G,2026-03-05 10:00:00,7,\n",
       "2: station 'X1' is not two hex digits"},
      {"file not a number", kHeader + "record,01,J,G,2026-03-05 10:00:00,7,\n",
       "2: file 'J' is not a history file number"},
      {"month 13", kHeader + "record,01,1,G,2026-13-05 10:00:00,7,\n",
       "2: stamp '2026-13-05 10:00:00' is not a time YYYY-MM-DD HH:MM:SS"},
      {"30 February", kHeader + "record,01,1,G,2026-02-30 10:00:00,7,\n",
       "2: stamp '2026-02-30 10:00:00' is not a time YYYY-MM-DD HH:MM:SS"},
      {"stamp with a T", kHeader + "record,01,1,G,2026-03-05T10:00:00,7,\n",
       "2: stamp '2026-03-05T10:00:00' is not a time YYYY-MM-DD HH:MM:SS"},
      {"value not a number", kHeader + "record,01,1,G,2026-03-05 10:00:00,7x,\n",
       "2: value '7x' is not a number"},
      {"record without gate", kHeader + "record,01,1,,2026-03-05 10:00:00,7,\n",
       "2: a record without a gate"},
      {"call neither dial nor answer", kHeader + "call,01,,,2026-03-05 10:00:00,,ring\n",
       "2: call 'ring' is neither dial nor answer"},
      {"result without text", kHeader + "result,01,,,2026-03-05 10:00:00,,\n",
       "2: a result without its text"},
      {"quote never closed", kHeader + rec + "lost,01,1,,2026-03-05 10:00:00,,\"overflow\n" + rec,
       "3: a quoted field is not closed"},
      {"quote in the middle", kHeader + "lost,01,1,,2026-03-05 10:00:00,,over\"flow\n",
       "2: a quote inside a field that does not begin with one"},
      {"text after a closing quote", kHeader + "lost,01,1,,2026-03-05 10:00:00,,\"over\"flow\n",
       "2: text after a closing quote"},
      {"not UTF-8", kHeader + "record,01,1,G\xe9,2026-03-05 10:00:00,7,\n", "2: not UTF-8 text"},
  };
  for (const BadCsv& c : cases) {
    SCOPED_TRACE(c.what);
    Write("c.csv", c.bytes);
    // A picture left by an earlier case would make the check below fail for the wrong case.
    // Removing a file that does not exist is no error.
    std::filesystem::remove(dir_ / "out.svg");
    const Result r = Run("plot c.csv --svg out.svg");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(Has(r.output, std::string("vpihost: c.csv:") + c.message)) << r.output;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out.svg"));
  }
}

// Every bad line is told, not only the first, and a quoted field running
// over lines counts them: the fault after it is on its own line.
TEST_F(VpihostPlotTest, TellsEveryBadLineWithItsOwnNumber) {
  Write("c.csv", kHeader +
                     "lost,01,1,,2026-03-05 10:00:00,,\"two\nlines, \"\"quoted\"\"\"\n"
                     "record,01,1,G,2026-03-05 10:00:00,seven,\n"
                     "record,01,1,G,2026-03-05 10:01:00,8,\n"
                     "call,01,,,2026-03-05 25:00:00,,dial\n");
  const Result r = Run("plot c.csv --svg out.svg");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_TRUE(Has(r.output, "c.csv:4: value 'seven' is not a number")) << r.output;
  EXPECT_TRUE(Has(r.output, "c.csv:6: stamp '2026-03-05 25:00:00' is not a time")) << r.output;
  // Neither the quoted row, with its line break, comma and quotes, nor the good row between the
  // two faults may be reported.
  EXPECT_FALSE(Has(r.output, "c.csv:2:")) << r.output;
  EXPECT_FALSE(Has(r.output, "c.csv:5:")) << r.output;
}

TEST_F(VpihostPlotTest, UsageAndFileErrors) {
  // The CSV is valid, so each failure below comes from the arguments or the paths.
  Write("c.csv", kHeader + "record,01,1,G,2026-03-05 10:00:00,7,\n");
  const struct {
    const char* args;
    const char* message;
  } cases[] = {
      {"plot", "plot: a FILE.csv is missing"},
      {"plot c.csv", "plot: --svg OUT.svg or --html OUT.html is missing"},
      {"plot c.csv --svg", "plot: --svg: a file name is missing"},
      {"plot c.csv --svg a.svg extra", "plot: unexpected 'extra'"},
      {"plot nosuch.csv --svg a.svg", "cannot read 'nosuch.csv'"},
      {"plot c.csv --svg nosuch/a.svg", "cannot write 'nosuch/a.svg'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = Run(c.args);
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_TRUE(Has(r.output, c.message)) << r.output;
  }
}

// The line it prints after drawing counts what it drew: records, gates and
// stations, the gaps it found in each gate's records, the events.
TEST_F(VpihostPlotTest, SaysWhatItDrew) {
  std::string evenly = kHeader + "call,0A,,,2026-03-05 09:59:50,,dial\n";
  // Six records one minute apart, 10:00 to 10:05. The fixed "0" before the minute holds only while
  // m stays below 10.
  for (int m = 0; m < 6; ++m)
    evenly += "record,0A,1,S0A_J10,2026-03-05 10:0" + std::to_string(m) + ":00," +
              std::to_string(m) + ",\n";
  // The text contains a comma, so it has to be quoted to remain one field.
  evenly += "result,0A,,,2026-03-05 10:07:00,,\"collected, 6 records logged\"\n";
  // The same gate with 40 minutes missing, the records-lost event, and a
  // second station with a gate of its own.
  std::string gap = kHeader + "call,0A,,,2026-03-05 09:59:50,,dial\n";
  // The step from minute 2 to minute 42 is the one gap expected; the other steps are one minute.
  for (int m : {0, 1, 2, 42, 43, 44})
    gap += "record,0A,1,S0A_J10,2026-03-05 10:" + std::string(m < 10 ? "0" : "") +
           std::to_string(m) + ":00,1.5,\n";
  // These rows bring the totals to 8 records, six from the loop and two here, with the nan value
  // counted as a record. The file field may be empty in a record. The two S0B_T records are 5
  // seconds apart and add no gap, and the answer counts as a call beside the dial.
  gap +=
      "lost,0A,1,,2026-03-05 10:41:00,,overflow probably records lost\n"
      "call,0B,,,2026-03-05 10:10:00,,answer\n"
      "record,0B,,S0B_T,2026-03-05 10:10:05,-3,\n"
      "record,0B,,S0B_T,2026-03-05 10:10:10,nan,\n"
      "result,0B,,,2026-03-05 10:11:00,,\"failed: \"\"NO CARRIER\"\"\"\n";
  // The two summaries also pin the wording of singular and plural, such as "1 gap" against "0
  // gaps".
  const struct {
    const char* what;
    std::string csv;
    const char* said;
  } cases[] = {
      {"evenly spaced", evenly,
       "c.csv: 6 records of 1 gate (1 station), 0 gaps, 0 records-lost events, 1 call, "
       "1 result: out.svg"},
      {"a gap, two stations", gap,
       "c.csv: 8 records of 2 gates (2 stations), 1 gap, 1 records-lost event, 2 calls, "
       "1 result: out.svg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Write("c.csv", c.csv);
    const Result r = Run("plot c.csv --svg out.svg --html out.html");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(Has(r.output, c.said)) << r.output;
    const std::string svg = Read("out.svg");
    // Searching backwards from position 0 can match only at the very start, so nothing may precede
    // the svg tag.
    EXPECT_EQ(svg.rfind("<svg ", 0), 0u) << svg.substr(0, 200);
    EXPECT_TRUE(Has(Read("out.html"), "<svg ")) << "the page holds the picture";
  }
  // Names and texts are escaped, not taken for markup.
  const std::string svg = Read("out.svg");
  // This is the picture of the last case in the loop, the one whose result text holds quotes, so
  // that case must stay last. The CSV's doubled quotes are read as single ones and then written as
  // entities.
  EXPECT_TRUE(Has(svg, "failed: &quot;NO CARRIER&quot;")) << svg;
  EXPECT_FALSE(Has(svg, "\"NO CARRIER\"")) << svg;
}

}  // namespace
}  // namespace vpiktx::test
