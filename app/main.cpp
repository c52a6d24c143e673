// Program entry: the application object, the icon, the main window sized to the screen, the
// first-run tour, and the event loop. "--version" and "--help" are answered without a window;
// every other argument goes to Qt unchanged.
#include "app/app_config.h"
#include "app/main_window.h"
#include "app/startup.h"
#include "engine/transfer/image_support.h"
#include "net/ca_environment.h"

#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QScreen>

#include <execinfo.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <iostream>

// Resources of a static library are registered by hand, from the global namespace.
static void init_resources() {
    Q_INIT_RESOURCE(tolvex);
}

namespace {

void print_line(const QString& line) {
    std::cout << line.toStdString() << std::endl;
}

void print_stack_trace() {
    void* frames[64];
    const int count = backtrace(frames, 64);
    backtrace_symbols_fd(frames, count, STDERR_FILENO);
}

void report_critical_error(const QString& error) {
    print_line(QStringLiteral("--- CRITICAL APPLICATION ERROR ---"));
    print_line(QStringLiteral("An unhandled exception occurred: %1").arg(error));
    print_stack_trace();
    print_line(QStringLiteral("--- END CRITICAL ERROR ---"));
}

int run(int argc, char** argv) {
    QApplication app(argc, argv);
    // One line on standard output when WebP encoding is missing from this build.
    report_image_library_status();
    // Names the per-user data folder used when the program's own folder is read-only.
    QCoreApplication::setOrganizationName(CONFIG_ORGANIZATION_NAME);
    // A CA bundle named by the environment (CURL_CA_BUNDLE, SSL_CERT_FILE) is trusted too.
    net::trust_ca_bundle_from_environment();
    // The icon is compiled into the window library as a resource.
    init_resources();
    const QString icon_path = APP_ICON_RESOURCE_DIR + QLatin1Char('/') + APP_ICON_FILE_NAME;
    if (QFile::exists(icon_path)) {
        QApplication::setWindowIcon(QIcon(icon_path));
    } else {
        print_line(QStringLiteral("Warning: Application icon '%1' not found at %2")
                       .arg(APP_ICON_FILE_NAME, icon_path));
    }

    MainWindow window;

    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr && !QGuiApplication::screens().isEmpty()) {
        screen = QGuiApplication::screens().first();
    }
    int exit_code = 0;
    if (screen == nullptr) {
        window.resize(NO_SCREEN_WINDOW_WIDTH, NO_SCREEN_WINDOW_HEIGHT);
        window.show();
        exit_code = QApplication::exec();
    } else {
        window.resize(compute_initial_window_size(screen->availableGeometry().size()));
        window.show();
        window.center_on_screen();
        try {
            if (run_first_run_tour(&window) == TourOutcome::Accepted) {
                print_line(QStringLiteral("Tour completed by user."));
            } else {
                print_line(QStringLiteral("Tour skipped or was already shown."));
            }
        } catch (const std::exception& error) {
            print_line(QStringLiteral("[Main] Error during tour execution: %1")
                           .arg(QString::fromUtf8(error.what())));
        }
        exit_code = QApplication::exec();
    }
    print_line(QStringLiteral("Application finished with exit code: %1").arg(exit_code));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The version and the usage are printed without a display: Qt is not started for them.
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments << QString::fromLocal8Bit(argv[i]);
    }
    if (const std::optional<QString> answer = command_line_answer(arguments)) {
        std::cout << answer->toStdString() << std::flush;
        return EXIT_SUCCESS;
    }
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        report_critical_error(QString::fromUtf8(error.what()));
    } catch (...) {
        report_critical_error(QStringLiteral("unknown error"));
    }
    return EXIT_FAILURE;
}
