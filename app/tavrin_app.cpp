#include "app/tavrin_app.h"

#include <QApplication>
#include <QCommandLineParser>
#include <cstdio>
#include <memory>

#include "app/script_runner.h"
#include "app/tavrin_window.h"

namespace tavrin {

int CTavrinApp::InitInstance(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Tavrin");
  QApplication::setApplicationVersion("0.8");
  // Kept for the record; no setting is ever read or written.
  QApplication::setOrganizationName("Local AppWizard-Generated Applications");

  QCommandLineParser parser;
  parser.setApplicationDescription("Tavrin: compare two fingerprint libraries (window)");
  parser.addHelpOption();
  parser.addVersionOption();
  // Unattended runs (screenshots); not a user feature, so not listed in --help.
  QCommandLineOption script_option("script", "Run the window from a script.", "file");
  script_option.setFlags(QCommandLineOption::HiddenFromHelp);
  parser.addOption(script_option);
  parser.process(app);

  QStringList steps;
  if (parser.isSet(script_option)) {
    QString error;
    if (!ScriptRunner::Load(parser.value(script_option), steps, error)) {
      std::fprintf(stderr, "%s: %s\n", qPrintable(parser.value(script_option)), qPrintable(error));
      return 2;
    }
  }

  TavrinWindow window(RealCoreServices());
  window.show();
  std::unique_ptr<ScriptRunner> runner;
  if (parser.isSet(script_option)) {
    runner = std::make_unique<ScriptRunner>(window, steps);
    runner->Start();
  }
  QApplication::exec();
  return ExitInstance();
}

}  // namespace tavrin

int main(int argc, char** argv) {
  tavrin::CTavrinApp app;
  return app.InitInstance(argc, argv);
}
