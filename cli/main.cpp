// tolvex-cli: the download engine without the window, for scripts and machines without a
// desktop. Everything the engine logs goes to standard output as the window's log would show
// it; Ctrl-C cancels the run at its next pause point.

#include "cli/cli_options.h"
#include "cli/cli_run.h"
#include "engine/start/app_directory.h"
#include "net/ca_environment.h"
#include "net/http_client.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <utility>

namespace {

// The window's organisation and application names: the per-user data folder (used when the
// program's own folder is read-only) is then the one the window uses, with the same Known.txt.
const QString ORGANIZATION_NAME = QStringLiteral("TolvexDownloader");
const QString APPLICATION_NAME = QStringLiteral("tolvex");

int g_interrupt_pipe[2] = {-1, -1};

// Only async-signal-safe work here: the event loop picks the byte up. SA_RESETHAND gives a
// second Ctrl-C its default meaning, so a run that does not stop can still be killed.
void on_interrupt(int) {
    const char byte = 1;
    const ssize_t ignored = write(g_interrupt_pipe[1], &byte, 1);
    (void)ignored;
}

bool install_interrupt_handler() {
    if (pipe2(g_interrupt_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return false;
    }
    struct sigaction action = {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    return sigaction(SIGINT, &action, nullptr) == 0;
}

void print_usage_error(const QString& error) {
    print_err(QStringLiteral("tolvex-cli: error: %1").arg(error));
    print_err(QStringLiteral("Run 'tolvex-cli --help' for the options."));
}

int run(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(ORGANIZATION_NAME);
    QCoreApplication::setApplicationName(APPLICATION_NAME);

    QStringList arguments = QCoreApplication::arguments();
    arguments.removeFirst();
    const CliParse parsed = parse_cli_arguments(arguments);
    if (!parsed.ok()) {
        print_usage_error(parsed.error);
        return CLI_EXIT_USAGE;
    }
    const CliOptions& options = *parsed.options;
    if (options.help) {
        print_out(cli_usage_text());
        return CLI_EXIT_FINISHED;
    }
    if (options.version) {
        print_out(cli_version_text());
        return CLI_EXIT_FINISHED;
    }
    if (options.ca_file) {
        if (!QFileInfo(*options.ca_file).isReadable()) {
            print_usage_error(QStringLiteral("CA file not readable: %1").arg(*options.ca_file));
            return CLI_EXIT_USAGE;
        }
        net::add_trusted_ca_file(*options.ca_file);
    } else {
        net::trust_ca_bundle_from_environment();
    }

    if (options.log_file) {
        QString error;
        if (!open_cli_log_file(*options.log_file, &error)) {
            print_usage_error(
                QStringLiteral("log file cannot be written: %1: %2").arg(*options.log_file, error));
            return CLI_EXIT_USAGE;
        }
    }

    const QString app_dir = resolve_application_directory(QCoreApplication::applicationDirPath());
    const CliPlanResult planned = plan_cli_download(options, app_dir);
    if (!planned.plan) {
        if (planned.exit_code == CLI_EXIT_USAGE) {
            print_usage_error(planned.error);
        } else {
            print_err(QStringLiteral("tolvex-cli: %1").arg(planned.error));
        }
        return planned.exit_code;
    }

    CliDownloadPlan plan = *planned.plan;
    // The progress line is for a person at a terminal: not for a pipe, a file or --quiet.
    plan.progress_line = !options.quiet && ::isatty(STDERR_FILENO) == 1;
    CliRunner runner(std::move(plan));
    if (!install_interrupt_handler()) {
        print_err(QStringLiteral("tolvex-cli: could not install the Ctrl-C handler"));
        return CLI_EXIT_START_FAILED;
    }
    QSocketNotifier interrupt_notifier(g_interrupt_pipe[0], QSocketNotifier::Read);
    QObject::connect(&interrupt_notifier, &QSocketNotifier::activated, &runner, [&runner] {
        char buffer[16];
        while (read(g_interrupt_pipe[0], buffer, sizeof buffer) > 0) {
        }
        runner.cancel();
    });

    runner.start();
    return QCoreApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        print_err(QStringLiteral("tolvex-cli: unexpected error: %1")
                      .arg(QString::fromUtf8(error.what())));
    } catch (...) {
        print_err(QStringLiteral("tolvex-cli: unexpected error"));
    }
    return CLI_EXIT_START_FAILED;
}
