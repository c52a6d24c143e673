#pragma once

// What a program run has saved, kept per download folder: the names and the content digests of
// the files saved into one folder, shared by every download into that folder so that a file is
// not saved twice there, and never by a download into another folder (content saved elsewhere
// is saved again here). Folders are told apart by their canonical path, so two spellings of
// one folder share one memory. The window and tolvex-cli both keep one of these.

#include "engine/base/shared_state.h"

#include <QHash>
#include <QString>

#include <mutex>

// The sets of one folder. When both locks are needed the digests lock is taken first.
struct FolderSavedFiles {
    SharedTextSet downloaded_files = make_shared_text_set();
    SharedMutex downloaded_files_lock = make_shared_mutex();
    SharedTextSet downloaded_file_hashes = make_shared_text_set();
    SharedMutex downloaded_file_hashes_lock = make_shared_mutex();
};

class SavedFilesByFolder {
  public:
    // The key of a folder: its canonical path, or its cleaned absolute path while it does not
    // exist yet.
    static QString folder_key(const QString& folder);

    // The sets of this folder, made on first use. Safe from any thread.
    FolderSavedFiles for_folder(const QString& folder);

    struct Forgotten {
        int names = 0;
        int digests = 0;
    };
    // Empties the sets of every folder (in place: downloads still ending keep theirs and add
    // no digest back) and says how many names and digests were forgotten.
    Forgotten forget_all();

  private:
    std::mutex mutex_;
    QHash<QString, FolderSavedFiles> folders_;
};
