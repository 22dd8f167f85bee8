// The Qt shell: window, menu bar, enabling on popup, canvas pixels. Runs offscreen.
#include <gtest/gtest.h>
#include <QAction>
#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>

#include <memory>
#include <string>
#include <vector>

#include "app/qt_canvas.h"
#include "app/tavrin_window.h"
#include "fakes.h"
#include "platform/qt_ui_services.h"

namespace tavrin {
namespace {

class QtTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (QApplication::instance() == nullptr) {
      static int argc = 1;
      static char name[] = "app_qt_tests";
      static char* argv[] = {name, nullptr};
      new QApplication(argc, argv);
    }
  }
};

CoreServices FakeCore(bool with_engine) {
  CoreServices core;
  core.query_device = [] { return DeviceInfo{}; };
  core.make_engine = [with_engine](const DeviceInfo&) {
    EngineSelection selection;
    if (with_engine) selection.engine = std::make_unique<testing::FakeEngine>();
    return selection;
  };
  return core;
}

struct ExpectedItem {
  std::string caption;  // "-" for a separator
  int id;
};

TEST_F(QtTest, WindowHasItsTitleAndFixedClientArea) {
  TavrinWindow window(FakeCore(true));
  EXPECT_EQ(window.windowTitle().toStdString(), "GPU Accelerated Tavrin 0.8");
  EXPECT_EQ(window.Panel()->size(), QSize(451, 275));
  EXPECT_EQ(window.Panel()->minimumSize(), window.Panel()->maximumSize());
  EXPECT_TRUE(window.windowFlags() & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(window.windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(window.windowFlags() & Qt::WindowMaximizeButtonHint);
}

TEST_F(QtTest, EscapeClosesTheWindowWhenNoJobRuns) {
  TavrinWindow window(FakeCore(true));
  window.show();
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(&window, &escape);
  EXPECT_FALSE(window.isVisible());
}

TEST_F(QtTest, MenuBarHasThreePopupsWithCaptionsIdsAndSeparators) {
  TavrinWindow window(FakeCore(true));
  const std::vector<std::pair<std::string, std::vector<ExpectedItem>>> expected = {
      {"&Sparse Array",
       {{"Index as &Reference Library", 32771},
        {"Index as &Candidate Library", 32772},
        {"-", 0},
        {"&Load Reference Library", 32774},
        {"L&oad Candidate Library", 32775},
        {"-", 0},
        {"Compare &Database", 32776}}},
      {"&Compressed Fingerprint",
       {{"Index as &Reference Library", 32777},
        {"Index as &Candidate Library", 32778},
        {"-", 0},
        {"&Load Reference Library", 32779},
        {"L&oad Candidate Library", 32780},
        {"-", 0},
        {"Compare &Database", 32781}}},
      {"&Option",
       {{"Show &Status", 32782},
        {"Show &Histogram", 32783},
        {"-", 0},
        {"&Export...", 32784},
        {"-", 0},
        {"About", 32785}}},
  };
  const QList<QAction*> popups = window.MenuBar()->actions();
  ASSERT_EQ(popups.size(), 3);
  for (int p = 0; p < 3; ++p) {
    EXPECT_EQ(popups[p]->text().toStdString(), expected[p].first);
    const QList<QAction*> items = popups[p]->menu()->actions();
    ASSERT_EQ(items.size(), static_cast<qsizetype>(expected[p].second.size()));
    for (qsizetype i = 0; i < items.size(); ++i) {
      const ExpectedItem& want = expected[p].second[i];
      if (want.caption == "-") {
        EXPECT_TRUE(items[i]->isSeparator()) << expected[p].first << " item " << i;
      } else {
        EXPECT_EQ(items[i]->text().toStdString(), want.caption);
        EXPECT_EQ(items[i]->data().toInt(), want.id);
      }
    }
  }
}

TEST_F(QtTest, ShowStatusCarriesTheCheckMarkFromTheStart) {
  TavrinWindow window(FakeCore(true));
  ASSERT_NE(window.Action(ID_SHOW_STATUS), nullptr);
  EXPECT_TRUE(window.Action(ID_SHOW_STATUS)->isChecked());
  EXPECT_FALSE(window.Action(ID_SHOW_HISTOGRAM)->isChecked());
  window.Action(ID_SHOW_HISTOGRAM)->trigger();
  EXPECT_TRUE(window.Action(ID_SHOW_HISTOGRAM)->isChecked());
  EXPECT_FALSE(window.Action(ID_SHOW_STATUS)->isChecked());
  // Choosing the checked item again keeps its mark.
  window.Action(ID_SHOW_HISTOGRAM)->trigger();
  EXPECT_TRUE(window.Action(ID_SHOW_HISTOGRAM)->isChecked());
}

TEST_F(QtTest, OpeningAPopupAppliesTheEnablingRules) {
  for (bool with_engine : {true, false}) {
    TavrinWindow window(FakeCore(with_engine));
    for (QAction* popup : window.MenuBar()->actions()) emit popup->menu()->aboutToShow();
    EXPECT_EQ(window.Action(ID_SPARSE_COMPARE)->isEnabled(), with_engine);
    EXPECT_EQ(window.Action(ID_COMPRESSED_COMPARE)->isEnabled(), with_engine);
    EXPECT_FALSE(window.Action(ID_EXPORT)->isEnabled());
    EXPECT_TRUE(window.Action(ID_SPARSE_INDEX_REFERENCE)->isEnabled());
    EXPECT_TRUE(window.Action(ID_COMPRESSED_LOAD_CANDIDATE)->isEnabled());
    EXPECT_TRUE(window.Action(ID_ABOUT)->isEnabled());
  }
}

TEST_F(QtTest, StatusViewPaintsTheBandColours) {
  TavrinWindow window(FakeCore(true));
  const QImage image = window.Panel()->grab().toImage();
  EXPECT_EQ(image.pixelColor(5, 12), QColor(192, 80, 77));
  EXPECT_EQ(image.pixelColor(5, 150), QColor(230, 185, 184));
  EXPECT_EQ(image.pixelColor(5, 260), QColor(198, 230, 254));
  EXPECT_NE(image.pixelColor(5, 5), QColor(192, 80, 77)) << "above the device band";
}

struct FilterCase {
  std::string name;
  std::string filter;
  std::string qt;
};

class FilterTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTest, BecomesAQtNameFilter) {
  EXPECT_EQ(QtFileFilter(GetParam().filter).toStdString(), GetParam().qt);
}

INSTANTIATE_TEST_SUITE_P(
    Filters, FilterTest,
    ::testing::Values(
        FilterCase{"Unity", "Unity Fingerprint Files (*.txt)|*.txt|All Files (*.*)|*.*||",
                   "Unity Fingerprint Files (*.txt);;All Files (*.*)"},
        FilterCase{"ShortSparse", "Indexed Sparse Array (*.spa)|*.spa|All Files (*.*)|*.*||",
                   "Indexed Sparse Array (*.spa);;All Files (*.*)"},
        FilterCase{"DescriptionWithoutPattern", "Libraries|*.spa||", "Libraries (*.spa)"}),
    [](const ::testing::TestParamInfo<FilterCase>& param_info) { return param_info.param.name; });

TEST_F(QtTest, CanvasStopsOnePixelShortOfRightAndBottom) {
  QImage image(40, 40, QImage::Format_RGB32);
  image.fill(Qt::gray);
  {
    QPainter painter(&image);
    QtCanvas canvas(painter);
    canvas.FillRect({0, 0, 10, 5}, Rgb{216, 216, 30});
    canvas.Rectangle({20, 20, 24, 30});
    canvas.Line(0, 35, 10, 35);
  }
  EXPECT_EQ(image.pixelColor(9, 4), QColor(216, 216, 30));
  EXPECT_EQ(image.pixelColor(10, 4), QColor(Qt::gray));
  EXPECT_EQ(image.pixelColor(9, 5), QColor(Qt::gray));
  EXPECT_EQ(image.pixelColor(20, 20), QColor(Qt::black));
  EXPECT_EQ(image.pixelColor(23, 29), QColor(Qt::black));
  EXPECT_EQ(image.pixelColor(21, 21), QColor(Qt::white));
  EXPECT_EQ(image.pixelColor(24, 25), QColor(Qt::gray));
  EXPECT_EQ(image.pixelColor(22, 30), QColor(Qt::gray));
  EXPECT_EQ(image.pixelColor(9, 35), QColor(Qt::black));
  EXPECT_EQ(image.pixelColor(10, 35), QColor(Qt::gray));
}

}  // namespace
}  // namespace tavrin
