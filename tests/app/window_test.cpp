// The Qt shell: window, menu bar, enabling on popup, canvas pixels. Runs offscreen.
#include <gtest/gtest.h>
#include <unistd.h>
#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/qt_ui_services.h"
#include "app/tavrin_window.h"
#include "fakes.h"
#include "platform/texts.h"
#include "plot/qt_canvas.h"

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
  std::vector<std::string> qt;
};

class FilterTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTest, KeepsTheDescriptionAndFiltersByTheLinuxPattern) {
  std::vector<std::string> filters;
  for (const QString& filter : QtFileFilters(GetParam().filter)) {
    filters.push_back(filter.toStdString());
  }
  EXPECT_EQ(filters, GetParam().qt);
}

INSTANTIATE_TEST_SUITE_P(
    Filters, FilterTest,
    ::testing::Values(
        FilterCase{"Unity",
                   "Unity Fingerprint Files (*.txt)|*.txt|All Files (*.*)|*.*||",
                   {"Unity Fingerprint Files (*.txt) (*.txt)", "All Files (*.*) (*)"}},
        FilterCase{"ShortSparse",
                   "Indexed Sparse Array (*.spa)|*.spa|All Files (*.*)|*.*||",
                   {"Indexed Sparse Array (*.spa) (*.spa)", "All Files (*.*) (*)"}},
        FilterCase{"SeveralPatterns", "Libraries|*.spa;*.ifp||", {"Libraries (*.spa *.ifp)"}}),
    [](const ::testing::TestParamInfo<FilterCase>& param_info) { return param_info.param.name; });

// The real dialog, shown without its modal loop: what the user sees in it.
class FileDialogTest : public QtTest {
 protected:
  void SetUp() override {
    m_dir =
        std::filesystem::temp_directory_path() / ("tavrin_dialog_" + std::to_string(::getpid()));
    std::filesystem::create_directories(m_dir);
    for (const char* name : {"a.txt", "b.spa", "README"}) std::ofstream(m_dir / name) << "x";
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }

  // The names the dialog lists, once its folder has been read.
  static std::vector<std::string> Listed(QFileDialog& dialog) {
    auto* view = dialog.findChild<QListView*>("listView");
    EXPECT_NE(view, nullptr);
    if (view == nullptr) return {};
    std::vector<std::string> names;
    for (int waited = 0; waited < 5000; waited += 10) {
      QApplication::processEvents();
      const QModelIndex root = view->rootIndex();
      names.clear();
      for (int i = 0; i < view->model()->rowCount(root); ++i) {
        names.push_back(view->model()->index(i, 0, root).data().toString().toStdString());
      }
      if (!names.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::vector<std::string> Captions(QFileDialog& dialog) {
    auto* combo = dialog.findChild<QComboBox*>("fileTypeCombo");
    EXPECT_NE(combo, nullptr);
    std::vector<std::string> captions;
    for (int i = 0; combo != nullptr && i < combo->count(); ++i) {
      captions.push_back(combo->itemText(i).toStdString());
    }
    return captions;
  }
  static QLineEdit* NameBox(QFileDialog& dialog) {
    return dialog.findChild<QLineEdit*>("fileNameEdit");
  }

  std::filesystem::path m_dir;
};

TEST_F(FileDialogTest, OpensInItsFolderWithTheInitialNameAndTheDescriptionsAsGiven) {
  const auto dialog = MakeFileDialog(
      nullptr,
      {false, "txt", "*.txt", "Unity Fingerprint Files (*.txt)|*.txt|All Files (*.*)|*.*||"},
      m_dir.string());
  dialog->show();
  EXPECT_EQ(dialog->directory().absolutePath().toStdString(), m_dir.string());
  ASSERT_NE(NameBox(*dialog), nullptr);
  EXPECT_EQ(NameBox(*dialog)->text().toStdString(), "*.txt");
  EXPECT_EQ(Captions(*dialog),
            (std::vector<std::string>{"Unity Fingerprint Files (*.txt)", "All Files (*.*)"}));
  EXPECT_EQ(Listed(*dialog), std::vector<std::string>{"a.txt"});
}

TEST_F(FileDialogTest, TheIndexDialogOffersMoleculeAndFpsFilesAfterTheUnityFilter) {
  for (const char* name : {"m.smi", "m.smi.gz", "n.ism", "s.sdf.gz", "f.fps", "f.fps.gz"}) {
    std::ofstream(m_dir / name) << "x";
  }
  const auto dialog =
      MakeFileDialog(nullptr, {false, "txt", "*.txt", kIndexInputFilter}, m_dir.string());
  dialog->show();
  EXPECT_EQ(Captions(*dialog), (std::vector<std::string>{
                                   "Unity Fingerprint Files (*.txt)", "All Files (*.*)",
                                   "SMILES Files (*.smi, *.smi.gz)", "SD Files (*.sdf, *.sdf.gz)",
                                   "FPS Files (*.fps, *.fps.gz)"}));
  EXPECT_EQ(Listed(*dialog), std::vector<std::string>{"a.txt"});
  dialog->selectNameFilter(dialog->nameFilters()[2]);
  EXPECT_EQ(Listed(*dialog), (std::vector<std::string>{"m.smi", "m.smi.gz", "n.ism"}));
  dialog->selectNameFilter(dialog->nameFilters()[4]);
  EXPECT_EQ(Listed(*dialog), (std::vector<std::string>{"f.fps", "f.fps.gz"}));
}

TEST_F(FileDialogTest, AllFilesListsFilesWithoutADot) {
  const auto dialog = MakeFileDialog(
      nullptr,
      {true, "spa", "*.spa", "Indexed Sparse Array Files (*.spa)|*.spa|All Files (*.*)|*.*||"},
      m_dir.string());
  dialog->show();
  dialog->selectNameFilter(dialog->nameFilters().back());
  EXPECT_EQ(Listed(*dialog), (std::vector<std::string>{"README", "a.txt", "b.spa"}));
}

TEST_F(FileDialogTest, AWildcardNameFiltersInsteadOfBeingChosen) {
  const auto dialog = MakeFileDialog(
      nullptr,
      {true, "spa", "*.spa", "Indexed Sparse Array Files (*.spa)|*.spa|All Files (*.*)|*.*||"},
      m_dir.string());
  dialog->show();
  NameBox(*dialog)->setText("*.*");
  QMetaObject::invokeMethod(dialog.get(), "accept");
  EXPECT_TRUE(dialog->isVisible()) << "a file named '*.*' was chosen";
  EXPECT_EQ(dialog->selectedNameFilter().toStdString(), "All Files (*.*)");
  NameBox(*dialog)->setText("*.txt");
  QMetaObject::invokeMethod(dialog.get(), "accept");
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(Listed(*dialog), std::vector<std::string>{"a.txt"});
  NameBox(*dialog)->setText("new");
  QMetaObject::invokeMethod(dialog.get(), "accept");
  EXPECT_EQ(dialog->result(), QDialog::Accepted);
  ASSERT_EQ(dialog->selectedFiles().size(), 1);
  EXPECT_EQ(dialog->selectedFiles().front().toStdString(), (m_dir / "new.spa").string());
}

// Answers the next modal box from the event loop, after noting what it showed.
struct SeenBox {
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  std::string text;
  std::string detail;
};
void AnswerNextBox(SeenBox& seen, QMessageBox::StandardButton button) {
  QTimer::singleShot(0, [&seen, button] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    seen = {box->icon(), box->text().toStdString(), box->informativeText().toStdString()};
    box->button(button)->click();
  });
}

TEST_F(QtTest, ErrorBoxesWarnAndQuestionsAsk) {
  QWidget window;
  QtUiServices ui(&window, &window);
  SeenBox seen;
  AnswerNextBox(seen, QMessageBox::Ok);
  ui.MessageBox("cannot open output file.", "out.spa: No such file or directory");
  EXPECT_EQ(seen.icon, QMessageBox::Warning);
  EXPECT_EQ(seen.text, "cannot open output file.");
  EXPECT_EQ(seen.detail, "out.spa: No such file or directory");
  AnswerNextBox(seen, QMessageBox::Yes);
  EXPECT_TRUE(ui.AskYesNo("Stop?"));
  EXPECT_EQ(seen.icon, QMessageBox::Question);
}

TEST_F(QtTest, TheViewItemsAreOneExclusiveChoice) {
  TavrinWindow window(FakeCore(true));
  QActionGroup* group = window.Action(ID_SHOW_STATUS)->actionGroup();
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(window.Action(ID_SHOW_HISTOGRAM)->actionGroup(), group);
  EXPECT_TRUE(group->isExclusive());
  EXPECT_EQ(group->actions().size(), 2);
}

TEST_F(QtTest, ABusyPointerShowsWhileALoadRuns) {
  QWidget window;
  QtUiServices ui(&window, &window);
  ui.SetBusy(true);
  EXPECT_EQ(window.cursor().shape(), Qt::BusyCursor);
  ui.SetBusy(false);
  EXPECT_EQ(window.cursor().shape(), Qt::ArrowCursor);
}

// Closing during indexing: the window keeps handling events while the indexer stops, then
// closes by itself; the indexer saw the cancel flag.
TEST_F(QtTest, ClosingDuringIndexingStopsTheJobAndKeepsTheWindowAlive) {
  std::atomic<bool> saw_cancel{false};
  CoreServices core = FakeCore(true);
  core.index = [&saw_cancel](const IndexRequest& request, MessageSink&) {
    while (!request.cancel->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    saw_cancel = true;
    IndexOutcome outcome;
    outcome.status = Status::Error(ErrorKind::kCancelled, "stopped");
    return outcome;
  };
  TavrinWindow window(std::move(core));
  window.show();
  window.Ui().SetUnattended(true);
  window.Ui().QueueFileAnswer("in.txt");
  window.Ui().QueueFileAnswer("out.spa");
  window.Ui().QueueReply(true);
  window.Controller().OnCommand(ID_SPARSE_INDEX_REFERENCE);
  ASSERT_TRUE(window.Controller().JobsRunning());

  window.close();
  EXPECT_TRUE(window.isVisible()) << "closing waits for the job, without blocking";
  EXPECT_TRUE(window.Record().m_bStopping);
  int ticks = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
  ticker.start(1);
  for (int waited = 0; window.isVisible() && waited < 5000; waited += 5) {
    QApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(window.isVisible());
  EXPECT_TRUE(saw_cancel.load());
  EXPECT_GT(ticks, 0) << "the event loop ran while the job stopped";
}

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
