#pragma once

// Configuration of the window layer that is ours to choose: the version text, the names the
// settings store is kept under, and the example address shown in the address field.

#include "engine/start/app_directory.h"

#include <QString>

// Shown in the window title; the build's version (CMakeLists.txt), also that of the package and
// of tolvex-cli --version.
inline const QString APP_VERSION_TEXT = QStringLiteral(TOLVEX_VERSION);
inline const QString APP_WINDOW_TITLE = QStringLiteral("Tolvex Downloader v") + APP_VERSION_TEXT;

// The settings store: one organisation, one application for the main window (the first-run
// tour keeps its own flag under "ApplicationTour").
inline const QString CONFIG_ORGANIZATION_NAME = QStringLiteral("TolvexDownloader");
inline const QString CONFIG_APP_NAME_MAIN = QStringLiteral("ApplicationSettings");

// Settings keys of the form: ui/download_form.h.

// The icon, packaged as a Qt resource (assets/tolvex.qrc).
inline const QString APP_ICON_FILE_NAME = QStringLiteral("Tolvex.ico");
inline const QString APP_ICON_RESOURCE_DIR = QStringLiteral(":/assets");

// The feature guide's three link buttons open the project's own pages: its home page, its
// picture gallery and its community chat.
inline const QString PROJECT_PAGE_URL = QStringLiteral("https://tolvex-downloader.example/");
inline const QString GALLERY_PAGE_URL = QStringLiteral("https://tolvex-downloader.example/gallery");
inline const QString COMMUNITY_PAGE_URL =
    QStringLiteral("https://tolvex-downloader.example/community");

// Files kept in the application directory: KNOWN_NAMES_FILE_NAME (engine/start/app_directory.h,
// shared with the command line) and DEFAULT_COOKIE_FILE_NAME (site/cookies.h).

// How much nicer than the window's thread the download threads run, so that hundreds of them
// starting together never hold the window up.
constexpr int DOWNLOAD_THREADS_NICENESS = 10;
