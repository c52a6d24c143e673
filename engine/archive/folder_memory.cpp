/*
 * Hands out handles to one shared pair of name and digest sets per folder key, and empties those
 * same sets in place, so downloads already holding handles see the change. mutex_ guards only the
 * map.
 */
#include "engine/archive/folder_memory.h"

#include "engine/archive/content_set.h"

#include <QDir>
#include <QFileInfo>

QString SavedFilesByFolder::folder_key(const QString& folder) {
    const QFileInfo info(folder);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

FolderSavedFiles SavedFilesByFolder::for_folder(const QString& folder) {
    const QString key = folder_key(folder);
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = folders_.find(key);
    if (found == folders_.end()) {
        found = folders_.insert(key, FolderSavedFiles{});
    }
    return found.value();
}

SavedFilesByFolder::Forgotten SavedFilesByFolder::forget_all() {
    QList<FolderSavedFiles> all;
    {
        // The handles are copied out so that mutex_ is released before a set's lock is taken.
        std::lock_guard<std::mutex> lock(mutex_);
        all = folders_.values();
    }
    Forgotten forgotten;
    for (const FolderSavedFiles& sets : all) {
        {
            // The names lock is dropped before the digests are handled, which keeps clear of the
            // digests-first order.
            std::lock_guard<std::mutex> names_lock(*sets.downloaded_files_lock);
            forgotten.names += sets.downloaded_files->size();
            sets.downloaded_files->clear();
        }
        forgotten.digests +=
            forget_saved_digests(sets.downloaded_file_hashes, sets.downloaded_file_hashes_lock);
    }
    return forgotten;
}
