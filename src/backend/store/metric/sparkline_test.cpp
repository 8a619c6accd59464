/*
 * Compares whole documents from GenerateSVG, byte for byte, with text worked out by hand. Draw
 * renders into a string, and At builds points that carry only a time and a value. Where xmllint is
 * installed, the chart and the "no data" document are also checked for being well-formed XML.
 */
#include "backend/store/metric/sparkline.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/testpeer.h"

namespace mv::metric {
namespace {

constexpr int64_t kT = 10000000000000;  // a whole number of 10 s units
constexpr int64_t k10s = 10000000000;

core::DataPoint At(int64_t t, double v) {
  core::DataPoint p;
  p.Nanosec = t;
  p.Val = v;
  return p;
}

std::string Draw(const std::vector<core::DataPoint>& pts, int w = 200, int h = 50) {
  std::ostringstream out;
  GenerateSVG(base::Background(), out, pts, w, h);
  return out.str();
}

const std::string kStart =
    "<?xml version=\"1.0\"?>\n<svg width=\"200\" height=\"50\" "
    "xmlns=\"http://www.w3.org/2000/svg\" "
    "xmlns:xlink=\"http://www.w3.org/1999/xlink\">\n";
const std::string kNoData = kStart + "<title>no data</title>\n</svg>\n";

// xmllint's verdict on `svg`, or empty when it accepts it.
std::string Lint(const std::string& svg) {
  // The process id keeps test processes running at the same time from sharing a file.
  const std::string path = std::filesystem::temp_directory_path() /
                           ("mv_sparkline_" + std::to_string(getpid()) + ".svg");
  // The temporary stream is closed at the end of this statement, so the text is on file before
  // xmllint reads it.
  std::ofstream(path) << svg;
  const int rc = std::system(("xmllint --noout " + path + " 2>/dev/null").c_str());
  std::filesystem::remove(path);
  return rc == 0 ? "" : "xmllint refused the document";
}

TEST(SparklineTest, FivePointsDrawTheMiddleThree) {
  // Sums: 5, 2, 1+3, 1, 9; the first and last times are left out, the largest kept sum is 4.
  const std::vector<core::DataPoint> pts = {
      At(kT + 4 * k10s, 9), At(kT + 2 * k10s, 1), At(kT, 5),
      At(kT + 1 * k10s, 2), At(kT + 2 * k10s, 3), At(kT + 3 * k10s, 1)};
  // The kept sums 2, 4 and 1 are 50, 100 and 25 percent of the maximum 4, which puts y at 50, 0
  // and 75.
  const std::string want =
      kStart +
      "<g transform=\"scale(100,0.5)\">\n"
      "<line x1=\"0\" y1=\"50\" x2=\"1\" y2=\"0\" style=\"fill:none;stroke:#00db63\" />\n"
      "<line x1=\"1\" y1=\"0\" x2=\"2\" y2=\"75\" style=\"fill:none;stroke:#00db63\" />\n"
      "</g>\n</svg>\n";
  const std::string got = Draw(pts);
  EXPECT_EQ(got, want);
  // Only the scale depends on the size: 3 / 2 units gives 1.5 and 7 / 100 gives 0.07. The line
  // elements must stay the same.
  EXPECT_EQ(Draw(pts, 3, 7).substr(Draw(pts, 3, 7).find("<g")),
            "<g transform=\"scale(1.5,0.07)\">\n" + want.substr(want.find("<line")));
  // Placed after the exact comparisons, so those run even without xmllint.
  if (std::system("command -v xmllint >/dev/null 2>&1") != 0) {
    MV_SKIP_WITHOUT_PEER("xmllint is not installed (Debian package libxml2-utils)");
  }
  EXPECT_EQ(Lint(got), "");
  EXPECT_EQ(Lint(kNoData), "");
}

TEST(SparklineTest, TooFewTimesOrNoPositiveSumGiveNoData) {
  struct Case {
    const char* name;
    std::vector<core::DataPoint> pts;
  };
  // Three times leave only one after the ends are cut, too few for a line. In the last case the
  // kept sums are 0, -1 + 1 = 0 and -4, so none is above 0.
  const Case cases[] = {
      {"nothing", {}},
      {"one time", {At(kT, 1), At(kT, 2)}},
      {"two times", {At(kT, 1), At(kT + k10s, 2)}},
      {"three times", {At(kT, 1), At(kT + k10s, 2), At(kT + 2 * k10s, 3)}},
      {"sums of zero and below",
       {At(kT, 5), At(kT + k10s, 0), At(kT + 2 * k10s, -1), At(kT + 2 * k10s, 1),
        At(kT + 3 * k10s, -4), At(kT + 4 * k10s, 5)}},
  };
  for (const Case& c : cases) EXPECT_EQ(Draw(c.pts), kNoData) << c.name;
}

}  // namespace
}  // namespace mv::metric
