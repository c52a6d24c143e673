// Stages the README's pictures of the window: the real window downloads a small creator from the
// fake site of the tests (on loopback, in this process), and once it is idle again prints
// "READY" and stays open until its standard input closes, so that a screen grab can be taken
// (see README: run it under xvfb-run and take `import -window root`). With --during the files
// come slowly and "READY" comes while the download runs (the total known, some posts done),
// for the picture of the progress bar and status line.
//
//   build/bench/docs_window_screenshot [--during]

#include "app/main_window.h"
#include "tests/support/fake_site_server.h"
#include "ui/download_status_panel.h"
#include "ui/log_panel.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Every question answered with its accepting button.
class ProceedPrompts : public WindowPrompts {
  public:
    PromptAnswer show_message(QWidget*, const PromptRequest& request) override {
        PromptAnswer answer;
        if (!request.custom_buttons.isEmpty()) {
            answer.custom_button = 0;
        } else if (request.standard_buttons.testFlag(QMessageBox::Yes)) {
            answer.standard_button = QMessageBox::Yes;
        } else {
            answer.standard_button = QMessageBox::Ok;
        }
        return answer;
    }
};

const char* const kTitles[] = {"Forest Walk",  "City Lights", "Forest Morning",
                               "Harbour Dusk", "City Rain",   "Mountain Pass"};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    bool during = false;
    for (int i = 1; i < argc; ++i) {
        during = during || std::strcmp(argv[i], "--during") == 0;
    }
    QTemporaryDir temp;
    QStandardPaths::setTestModeEnabled(true);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, temp.filePath("settings"));
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, temp.filePath("settings"));
    const QString app_dir = temp.filePath(QStringLiteral("app"));
    const QString downloads = temp.filePath(QStringLiteral("Downloads"));
    QDir().mkpath(app_dir);
    QDir().mkpath(downloads);
    {
        QFile known(QDir(app_dir).filePath(QStringLiteral("Known.txt")));
        if (known.open(QIODevice::WriteOnly)) {
            known.write("City\nForest\n(Harbour, Port)\nMountain\n");
        }
    }

    test_support::FakeSiteServer server;
    QJsonArray posts;
    int id = 4100;
    for (const char* title : kTitles) {
        test_support::PostJson post(QString::number(id));
        post.title(QString::fromUtf8(title));
        post.content(QStringLiteral("<p>More at <a href=\"https://mega.example/f/%1\">mega</a></p>")
                         .arg(id));
        for (int f = 0; f < 3; ++f) {
            const QString name = QStringLiteral("%1_%2.jpg").arg(id).arg(f + 1);
            const QString path = QStringLiteral("/%1/%2").arg(id).arg(name);
            server.add_generated_file(QStringLiteral("/data") + path, 40 * 1024);
            if (during) {
                server.add_fault(QStringLiteral("/data") + path,
                                 test_support::Fault::throttle(16 * 1024));
            }
            if (f == 0) {
                post.file(name, path);
            } else {
                post.attachment(name, path);
            }
        }
        posts << post.json();
        ++id;
    }
    server.set_posts(QStringLiteral("patreon"), QStringLiteral("42"), posts);

    MainWindowOptions options;
    options.app_dir = app_dir;
    options.prompts = std::make_shared<ProceedPrompts>();
    MainWindow window(options);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    window.resize(std::min(1500, area.width()), std::min(960, area.height()));
    window.show();
    window.center_on_screen();

    window.form().link_input()->setText(
        server.url_for(QStringLiteral("tolvex.net"), QStringLiteral("/patreon/user/42")));
    window.form().dir_input()->setText(downloads);
    window.form().thread_count_input()->setText(QStringLiteral("3"));
    window.form().external_links_checkbox()->setChecked(true);
    window.form().download_btn()->click();

    bool announced = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (during) {
            // Under way: the bar counts the posts, a few are done, files are coming in.
            const QProgressBar* bar = window.log_panel().status_panel()->progress_bar();
            if (!announced && bar->maximum() > 0 && bar->value() >= 2 &&
                window.log_panel().status_panel()->status_label()->text().contains(
                    QStringLiteral(" left"))) {
                announced = true;
                std::printf("READY\n");
                std::fflush(stdout);
            }
            return;
        }
        // Idle again, and the links shown in their pane.
        if (!announced && window.form().download_btn()->isEnabled() &&
            window.controller().download_session() == nullptr &&
            window.log_panel().external_link_queue.isEmpty() &&
            !window.log_panel()._is_processing_external_link_queue) {
            announced = true;
            std::printf("READY\n");
            std::fflush(stdout);
        }
    });
    poll.start(200);
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[64];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
            window.close();
            QCoreApplication::quit();
        }
    });
    return QApplication::exec();
}
