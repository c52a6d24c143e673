// Server file names and post titles -> the name on disk: whatever the uploader chose, the
// file lands inside the download folder under a name with no separator or NUL, never "." or
// "..", that fits the file system together with a numeric suffix and ".part".

#include "fuzz_support.h"

#include "engine/naming/file_naming.h"
#include "engine/naming/names.h"

#include <QDir>
#include <QSet>

namespace {

const QString kRoot = QStringLiteral("/downloads/creator");

int utf8_bytes(const QString& text) {
    return text.toUtf8().size();
}

void check_component(const QString& name, int max_bytes, const char* what) {
    FUZZ_CHECK(!name.isEmpty(), what);
    FUZZ_CHECK(!name.contains(QLatin1Char('/')) && !name.contains(QChar(0)), what);
    FUZZ_CHECK(name != QLatin1String(".") && name != QLatin1String(".."), what);
    FUZZ_CHECK(utf8_bytes(name) <= max_bytes, what);
    // The name reaches the file system as UTF-8 and comes back from it as the same text.
    FUZZ_CHECK(QString::fromUtf8(name.toUtf8()) == name, what);
}

// The file's place: inside the root, exactly the folders and the name given.
void check_inside_root(const QStringList& folders, const QString& name) {
    QString path = kRoot;
    for (const QString& folder : folders) {
        path = QDir(path).filePath(folder);
    }
    path = QDir(fit_folder_path_to_filesystem(path)).filePath(name);
    const QString clean = QDir::cleanPath(path);
    FUZZ_CHECK(clean.startsWith(kRoot + QLatin1Char('/')), "a file outside the download folder");
    FUZZ_CHECK(clean.mid(kRoot.size() + 1).split(QLatin1Char('/')).size() == folders.size() + 1,
               "a file in another folder than its own");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const uint8_t style_byte = data[0];
    const uint8_t index_byte = data[1];
    const QList<QString> f = fuzz::fields_of(data + 2, size - 2, 5);
    const QString& api_name = f[0];
    const QString& title = f[1];
    const QString& post_id = f[2];
    const QString& prefix = f[3];
    const QStringList words = f[4].split(QLatin1Char(','), Qt::SkipEmptyParts);

    FileNameInputs in;
    in.api_name = api_name;
    in.post_id = post_id;
    in.post_title = title;
    in.num_files_in_this_post = 1 + (index_byte >> 4);
    in.file_index_in_post = (index_byte & 0x0f) % in.num_files_in_this_post;
    in.manga_mode_active = (style_byte & 0x80) != 0;
    static const MangaFilenameStyle styles[] = {
        MangaFilenameStyle::PostTitle, MangaFilenameStyle::OriginalName,
        MangaFilenameStyle::PostTitleGlobalNumbering, MangaFilenameStyle::DateBased};
    in.manga_filename_style = styles[style_byte & 0x03];
    in.manga_date_prefix = prefix;
    in.manga_date_file_counter_ref = std::make_shared<CounterCell>(1 + (style_byte & 0x70));
    in.manga_global_file_counter_ref = std::make_shared<CounterCell>(1);

    const StyledFileName styled = styled_file_name(in);
    const QString on_disk = file_name_on_disk(styled.name, words);
    const int limit = FILE_SYSTEM_NAME_MAX_BYTES - FILE_NAME_RESERVED_BYTES;
    check_component(on_disk, limit, "the name on disk");
    // With a numeric suffix and ".part" behind it, the name still fits.
    check_component(name_with_suffix(on_disk, 99999) + QStringLiteral(".part"),
                    FILE_SYSTEM_NAME_MAX_BYTES, "the suffixed name on disk");
    check_component(safe_disk_file_name(api_name), limit, "the server's name on disk");
    check_component(safe_disk_file_name(title), limit, "the title as a file name");

    // The folders a title gives.
    const QString title_folder = clean_folder_name(title);
    check_component(title_folder, FILE_SYSTEM_NAME_MAX_BYTES * 4, "the post's folder");
    const QString first_word_folder = extract_folder_name_from_title(title, {});
    check_component(first_word_folder, FILE_SYSTEM_NAME_MAX_BYTES * 4, "the title's folder");
    KnownNameEntry known;
    known.name = post_id.isEmpty() ? QStringLiteral("x") : post_id;
    known.aliases = QStringList{known.name, prefix};
    for (const QString& folder : match_folders_from_title(title, {known}, {})) {
        check_component(folder, FILE_SYSTEM_NAME_MAX_BYTES * 4, "a known name's folder");
        check_inside_root({folder, title_folder}, on_disk);
    }
    check_inside_root({}, on_disk);
    check_inside_root({title_folder}, on_disk);
    check_inside_root({first_word_folder, title_folder}, on_disk);

    // A folder path fitted to the file system keeps every component within its limit.
    const QString fitted = fit_folder_path_to_filesystem(
        QDir(kRoot).filePath(title_folder + QLatin1Char('/') + on_disk));
    for (const QString& component : fitted.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        FUZZ_CHECK(utf8_bytes(component) <= FILE_SYSTEM_NAME_MAX_BYTES, "a folder too long");
    }
    return 0;
}
