// Where engine events, the window's own signals and widget signals meet their handlers. Every
// handler runs on the GUI thread: signals from other threads arrive queued, and the worker
// queue is drained here by a 100 ms timer.
#include "app/downloader_app.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMetaMethod>
#include <QPushButton>
#include <QThread>
#include <QTimer>

namespace {

// The routes of one single-threaded download: the thread's signal and the window's handler.
struct ThreadRoute {
    const char* signal_name;
    const char* handler_name;
};

constexpr ThreadRoute kDownloadThreadRoutes[] = {
    {"progress_signal", "handle_main_log"},
    {"finished_signal", "download_finished"},
    {"external_link_signal", "handle_external_link_signal"},
    {"file_progress_signal", "update_file_progress_display"},
    {"missed_character_post_signal", "handle_missed_character_post"},
    {"retryable_file_failed_signal", "_handle_retryable_file_failure"},
};

QMetaMethod find_method(const QMetaObject* meta, const char* name, QMetaMethod::MethodType type) {
    for (int i = 0; i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        if (method.methodType() == type && method.name() == name) {
            return method;
        }
    }
    return QMetaMethod();
}

}  // namespace

void DownloaderApp::_connect_signals() {
    // Engine events re-emitted by the queue pump.
    connect(actual_gui_signals, &PostProcessorSignals::progress_signal, this,
            &DownloaderApp::handle_main_log);
    connect(actual_gui_signals, &PostProcessorSignals::file_progress_signal, this,
            &DownloaderApp::update_file_progress_display);
    connect(actual_gui_signals, &PostProcessorSignals::missed_character_post_signal, this,
            &DownloaderApp::handle_missed_character_post);
    connect(actual_gui_signals, &PostProcessorSignals::external_link_signal, this,
            &DownloaderApp::handle_external_link_signal);
    // The download status of a file is not shown anywhere.
    connect(actual_gui_signals, &PostProcessorSignals::file_download_status_signal, this,
            [](bool) {});

    // The window's own signals.
    connect(this, &DownloaderApp::log_signal, this, &DownloaderApp::handle_main_log);
    connect(this, &DownloaderApp::overall_progress_signal, this,
            &DownloaderApp::update_progress_display);
    // finished_signal reaches download_finished once the session control exists.

    // Widgets.
    if (character_input != nullptr) {
        connect(character_input, &QLineEdit::textChanged, this,
                &DownloaderApp::_on_character_input_changed_live);
    }
    if (use_cookie_checkbox != nullptr) {
        connect(use_cookie_checkbox, &QCheckBox::toggled, this,
                &DownloaderApp::_update_cookie_input_visibility);
    }
    if (cookie_browse_button != nullptr) {
        connect(cookie_browse_button, &QPushButton::clicked, this,
                &DownloaderApp::_browse_cookie_file);
    }
    if (cookie_text_input != nullptr) {
        connect(cookie_text_input, &QLineEdit::textChanged, this,
                &DownloaderApp::_handle_cookie_text_manual_change);
    }
    if (download_thumbnails_checkbox != nullptr) {
        connect(download_thumbnails_checkbox, &QCheckBox::toggled, this,
                &DownloaderApp::_handle_thumbnail_mode_change);
    }
    if (external_links_checkbox != nullptr) {
        connect(external_links_checkbox, &QCheckBox::toggled, this,
                &DownloaderApp::update_external_links_setting);
    }
    if (thread_count_input != nullptr) {
        connect(thread_count_input, &QLineEdit::textChanged, this,
                &DownloaderApp::update_multithreading_label);
    }
    if (use_subfolder_per_post_checkbox != nullptr) {
        connect(use_subfolder_per_post_checkbox, &QCheckBox::toggled, this,
                &DownloaderApp::update_ui_for_subfolders);
    }
    if (use_multithreading_checkbox != nullptr) {
        connect(use_multithreading_checkbox, &QCheckBox::toggled, this,
                &DownloaderApp::_handle_multithreading_toggle);
    }
    if (radio_group != nullptr) {
        connect(radio_group, QOverload<QAbstractButton*, bool>::of(&QButtonGroup::buttonToggled),
                this, &DownloaderApp::_handle_filter_mode_change);
    }
    if (log_verbosity_toggle_button != nullptr) {
        connect(log_verbosity_toggle_button, &QPushButton::clicked, this,
                &DownloaderApp::toggle_active_log_view);
    }
    if (link_search_button != nullptr) {
        connect(link_search_button, &QPushButton::clicked, this, &DownloaderApp::_filter_links_log);
    }
    if (link_search_input != nullptr) {
        connect(link_search_input, &QLineEdit::returnPressed, this,
                &DownloaderApp::_filter_links_log);
        connect(link_search_input, &QLineEdit::textChanged, this,
                &DownloaderApp::_filter_links_log);
    }
    if (export_links_button != nullptr) {
        connect(export_links_button, &QPushButton::clicked, this,
                &DownloaderApp::_export_links_to_file);
    }
    if (manga_mode_checkbox != nullptr) {
        connect(manga_mode_checkbox, &QCheckBox::toggled, this,
                &DownloaderApp::update_ui_for_manga_mode);
    }
    if (manga_rename_toggle_button != nullptr) {
        connect(manga_rename_toggle_button, &QPushButton::clicked, this,
                &DownloaderApp::_toggle_manga_filename_style);
    }
    if (skip_scope_toggle_button != nullptr) {
        connect(skip_scope_toggle_button, &QPushButton::clicked, this,
                &DownloaderApp::_cycle_skip_scope);
    }
    if (char_filter_scope_toggle_button != nullptr) {
        connect(char_filter_scope_toggle_button, &QPushButton::clicked, this,
                &DownloaderApp::_cycle_char_filter_scope);
    }
    if (multipart_toggle_button != nullptr) {
        connect(multipart_toggle_button, &QPushButton::clicked, this,
                &DownloaderApp::_toggle_multipart_mode);
    }
    // reset_button, character_search_input, open_known_txt_button and add_to_filter_button are
    // wired when the session control and the known-names panel provide their handlers.

    gui_update_timer->setInterval(100);
    connect(gui_update_timer, &QTimer::timeout, this, &DownloaderApp::_process_worker_queue);
    gui_update_timer->start();
}

bool DownloaderApp::_is_download_active() const {
    if (download_thread != nullptr && download_thread->isRunning()) {
        return true;
    }
    // A pool still listing posts has no task yet and does not count; nor does a retry pool.
    return thread_pool != nullptr && _has_unfinished_pool_tasks();
}

void DownloaderApp::_process_worker_queue() {
    process_worker_queue(*worker_to_gui_queue, *actual_gui_signals,
                         [this](const QString& line) { Q_EMIT log_signal(line); });
}

void DownloaderApp::update_progress_display(int total_posts, int processed_posts) {
    if (progress_label != nullptr) {
        if (total_posts > 0) {
            const double percent = static_cast<double>(processed_posts) / total_posts * 100.0;
            progress_label->setText(QStringLiteral("Progress: %1 / %2 posts (%3%)")
                                        .arg(processed_posts)
                                        .arg(total_posts)
                                        .arg(QString::number(percent, 'f', 1)));
        } else if (processed_posts > 0) {
            progress_label->setText(
                QStringLiteral("Progress: Processing post %1...").arg(processed_posts));
        } else {
            progress_label->setText(QStringLiteral("Progress: Starting..."));
        }
    }
    if ((total_posts > 0 || processed_posts > 0) && file_progress_label != nullptr) {
        file_progress_label->clear();
    }
}

int DownloaderApp::_connect_download_thread_routes(QObject* thread) {
    if (thread == nullptr) {
        return 0;
    }
    int made = 0;
    for (const ThreadRoute& route : kDownloadThreadRoutes) {
        // A route is made only when the thread offers the signal and the handler exists.
        const QMetaMethod signal =
            find_method(thread->metaObject(), route.signal_name, QMetaMethod::Signal);
        const QMetaMethod handler =
            find_method(metaObject(), route.handler_name, QMetaMethod::Slot);
        if (!signal.isValid() || !handler.isValid()) {
            continue;
        }
        const QMetaObject::Connection connection = connect(thread, signal, this, handler);
        if (connection) {
            download_thread_connections_.append(connection);
            ++made;
        }
    }
    return made;
}

QStringList DownloaderApp::_disconnect_download_thread_routes(QObject* /*thread*/) {
    QStringList errors;
    for (const QMetaObject::Connection& connection : download_thread_connections_) {
        if (!disconnect(connection)) {
            errors << QStringLiteral("route already removed");
        }
    }
    download_thread_connections_.clear();
    return errors;
}

void DownloaderApp::_on_character_input_changed_live(const QString& /*text*/) {
    // Between downloads the field is parsed anew when the next download starts.
    if (!_is_download_active()) {
        return;
    }
    // Let pending input land first, so the holder gets the field's latest text.
    QCoreApplication::processEvents();
    if (character_input == nullptr) {
        return;
    }
    dynamic_character_filter_holder->set_filters(
        _parse_character_filters(character_input->text().trimmed()));
}

bool DownloaderApp::_has_unfinished_pool_tasks() const {
    // The post pool (not yet part of the window) keeps the futures of its tasks and answers
    // here once it exists; until then no download creates a pool, so no task is unfinished.
    return false;
}
