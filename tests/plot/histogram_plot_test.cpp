#include "plot/histogram_plot.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/panel.h"
#include "compare/report.h"
#include "plot/qt_canvas.h"
#include "tests/support/scratch_dir.h"

namespace tavrin {
namespace {

using testing::ScratchDir;

HistogramPlot Sample() {
  HistogramPlot plot;
  for (int k = 0; k < kHistBins; ++k) plot.hist[k] = (k * 37) % 23;
  plot.hist[99] = 40;
  const HistTotals totals = TotalHistogram(plot.hist);
  plot.candidate_count = totals.total;
  plot.reference_count = 1234;
  plot.reference_name = "ref.ifp";
  plot.candidate_name = "cand.ifp";
  return plot;
}

using testing::Slurp;

// Where the plot puts the window's histogram area, found by painting the panel alone at the
// same size and looking for it in the picture.
bool ContainsPanelHistogram(const QImage& plot, const HistogramPlot& data) {
  const int w = 440, h = 300;
  QImage panel(w, h, QImage::Format_RGB32);
  panel.fill(Qt::white);
  {
    QPainter painter(&panel);
    QtCanvas canvas(painter);
    const HistTotals totals = TotalHistogram(data.hist);
    PaintHistogram(data.hist, totals.max, totals.total, canvas, w, h);
  }
  // The bars start at x = 20 of the panel; compare the bar area (right of the grid labels).
  for (int dy = 0; dy + h <= plot.height(); ++dy) {
    for (int dx = 0; dx + w <= plot.width(); ++dx) {
      bool same = true;
      for (int y = 0; y < h - 30 && same; ++y) {
        for (int x = 60; x < 420 && same; ++x) {
          same = plot.pixel(dx + x, dy + y) == panel.pixel(x, y);
        }
      }
      if (same) return true;
    }
  }
  return false;
}

TEST(HistogramPlot, PngHoldsTheWindowsHistogramPixelForPixel) {
  ScratchDir dir;
  const HistogramPlot data = Sample();
  const Status written = WriteHistogramPlot(dir / "h.png", data);
  ASSERT_TRUE(written.ok()) << written.message;
  QImage image;
  ASSERT_TRUE(image.load(QString::fromStdString((dir / "h.png").string()), "PNG"));
  EXPECT_EQ(image.width(), kPlotWidth);
  EXPECT_EQ(image.height(), kPlotHeight);
  EXPECT_TRUE(ContainsPanelHistogram(image.convertToFormat(QImage::Format_RGB32), data));
}

TEST(HistogramPlot, SvgCarriesTheTitlesAndCounts) {
  ScratchDir dir;
  ASSERT_TRUE(WriteHistogramPlot(dir / "h.SVG", Sample()).ok());
  const std::string svg = Slurp(dir / "h.SVG");
  EXPECT_NE(svg.find("<svg"), std::string::npos);
  EXPECT_NE(svg.find("Best Tc of cand.ifp over ref.ifp"), std::string::npos);
  EXPECT_NE(svg.find("against 1234 references"), std::string::npos);
  EXPECT_NE(svg.find("Tc of the best match"), std::string::npos);
  // The axis at the bins' true edges (about k/99), not the window's labels.
  EXPECT_NE(svg.find("0.80807"), std::string::npos);
  EXPECT_NE(svg.find("k/99.0001"), std::string::npos);
  EXPECT_EQ(svg.find("0.99"), std::string::npos);
}

TEST(HistogramPlot, AnEmptyHistogramSaysSoAsTheWindowDoes) {
  ScratchDir dir;
  HistogramPlot empty;
  ASSERT_TRUE(WriteHistogramPlot(dir / "e.svg", empty).ok());
  EXPECT_NE(Slurp(dir / "e.svg").find("No Histogram Available for Display"), std::string::npos);
}

TEST(HistogramPlot, RefusesOtherEndingsAndUnwritablePlacesLeavingFilesAlone) {
  ScratchDir dir;
  std::ofstream(dir / "keep.png") << "old";
  EXPECT_EQ(WriteHistogramPlot(dir / "h.jpg", Sample()).kind, ErrorKind::kInvalidArgument);
  EXPECT_FALSE(std::filesystem::exists(dir / "h.jpg"));
  EXPECT_EQ(WriteHistogramPlot(dir / "no" / "such" / "h.png", Sample()).kind, ErrorKind::kIo);
  EXPECT_EQ(Slurp(dir / "keep.png"), "old");
  EXPECT_EQ(PlotKind("a/b.Png"), "png");
  EXPECT_EQ(PlotKind("a.png/b"), "");
}

}  // namespace
}  // namespace tavrin
