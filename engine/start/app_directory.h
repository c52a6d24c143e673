#pragma once

// Where the program keeps Known.txt and looks for the default cookies.txt. The window and the
// command line share this rule, so both find the same files.

#include <QString>

// The known-names file, kept in the application directory.
inline const QString KNOWN_NAMES_FILE_NAME = QStringLiteral("Known.txt");

// Whether a folder is one of the system's own (/usr and below, /bin, /sbin), where an installed
// program's executable lives.
bool is_system_program_directory(const QString& dir);

// The executable's folder when the program may write there and it is not a system folder,
// otherwise the per-user application data folder (an installed program's folder is usually
// read-only; the data folder is named after the application's organisation and name, and is
// created when missing). Sets
// *is_executable_dir to say which was taken.
QString resolve_application_directory(const QString& executable_dir,
                                      bool* is_executable_dir = nullptr);

// The start line that says which folder was taken and, for the per-user data folder, why: the
// program is installed in a system folder, or its own folder cannot be written.
QString application_folder_line(const QString& chosen, const QString& executable_dir,
                                bool is_executable_dir);
