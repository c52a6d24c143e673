/*
 * Answers whether WebP encoding can be used and words the messages for when it cannot. A forced
 * answer in g_override comes first; without one, library_usable decides, which is plain false in a
 * build without TOLVEX_HAVE_WEBP.
 */
#include "engine/image_support.h"

#include <QByteArray>

#include <atomic>
#include <cstdio>

#ifdef TOLVEX_HAVE_WEBP
#include <webp/encode.h>
#endif

namespace {

// -1: no override, 0: forced unavailable, 1: forced available.
std::atomic<int> g_override{-1};

bool library_usable() {
#ifdef TOLVEX_HAVE_WEBP
    // The encoder reports a version only when the library is really there to use.
    static const bool usable = WebPGetEncoderVersion() > 0;
    return usable;
#else
    return false;
#endif
}

}  // namespace

QString image_library_name() {
    return QStringLiteral("libwebp");
}

bool image_compression_available() {
    const int forced = g_override.load(std::memory_order_acquire);
    if (forced >= 0) {
        return forced == 1;
    }
    return library_usable();
}

QString image_library_missing_line() {
    return QStringLiteral(
               "Warning: the WebP image library (%1) was not found. Image compression is "
               "unavailable.")
        .arg(image_library_name());
}

QString image_compression_disabled_warning() {
    return QStringLiteral(
               "⚠️ Image compression disabled: the WebP image library (%1) was not found.")
        .arg(image_library_name());
}

bool report_image_library_status() {
    static std::atomic<bool> reported{false};
    const bool available = image_compression_available();
    // The order of the two tests matters: exchange runs only when compression is unavailable, so a
    // call that finds it available does not use up the single report. Of several threads arriving
    // together, one gets false back and writes.
    if (!available && !reported.exchange(true)) {
        const QByteArray line = image_library_missing_line().toUtf8() + '\n';
        std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stdout);
        std::fflush(stdout);
    }
    return available;
}

void override_image_compression_available(std::optional<bool> available) {
    // No value stores -1, which hands the decision back to library_usable.
    g_override.store(available ? (*available ? 1 : 0) : -1, std::memory_order_release);
}
