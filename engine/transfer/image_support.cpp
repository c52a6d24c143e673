/*
 * Decides whether images can be re-encoded as WebP in this process, and does the re-encoding. An
 * answer forced through `g_override` wins over the probe of the library, and the start-up report
 * goes by that combined answer. encode_webp doesn't ask it: what it can do depends on the build
 * alone. It goes from header to size limits, decoding, pixel conversion and encoding, and leaves
 * at the first step that fails.
 */
#include "engine/transfer/image_support.h"

#include <QByteArray>
#include <QImage>
#include <QImageReader>

#include <atomic>
#include <cstdio>

#ifdef TOLVEX_HAVE_WEBP
#include <webp/encode.h>
#endif

namespace {

// -1: no override, 0: forced unavailable, 1: forced available.
std::atomic<int> g_override{-1};

// The probe runs once, on the first call, and its answer then holds for the whole process.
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
    // The flag is swapped only when the library is unavailable, so a call that finds it doesn't
    // use up the one line. Of several threads arriving together, only the one that gets false back
    // prints.
    if (!available && !reported.exchange(true)) {
        const QByteArray line = image_library_missing_line().toUtf8() + '\n';
        std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stdout);
        std::fflush(stdout);
    }
    return available;
}

void override_image_compression_available(std::optional<bool> available) {
    // The outer test asks whether an answer was given, the inner one which: nothing stores -1,
    // false 0, true 1.
    g_override.store(available ? (*available ? 1 : 0) : -1, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------------
// WebP encoding
// ---------------------------------------------------------------------------------------------

std::optional<QString> too_large_to_encode(const QSize& size) {
    if (size.width() > WEBP_MAX_DIMENSION || size.height() > WEBP_MAX_DIMENSION) {
        return QStringLiteral("the image is %1x%2 pixels and WebP takes at most %3 a side")
            .arg(size.width())
            .arg(size.height())
            .arg(WEBP_MAX_DIMENSION);
    }
    // Both limits are inclusive. 16383x4096 is 67104768 pixels and passes; 16383x4097 passes the
    // side test but its 67121151 pixels exceed 67108864.
    if (static_cast<qint64>(size.width()) * size.height() > IMAGE_COMPRESSION_MAX_PIXELS) {
        return QStringLiteral("the image is %1x%2 pixels, more than the %3 re-encoded at most")
            .arg(size.width())
            .arg(size.height())
            .arg(IMAGE_COMPRESSION_MAX_PIXELS);
    }
    return std::nullopt;
}

std::optional<QByteArray> encode_webp(QIODevice* source, QString* error, QString* skip_reason) {
#ifdef TOLVEX_HAVE_WEBP
    QImageReader reader(source);
    if (!reader.canRead()) {
        *error = QStringLiteral("cannot identify image file");
        return std::nullopt;
    }
    const QSize size = reader.size();
    // Some image formats can't give a size up front. Those are refused, as the limits could not be
    // applied before decoding.
    if (!size.isValid()) {
        *error = QStringLiteral("cannot tell the image's size before decoding it");
        return std::nullopt;
    }
    if (const std::optional<QString> reason = too_large_to_encode(size)) {
        *skip_reason = *reason;
        return std::nullopt;
    }
    QImage image;
    if (!reader.read(&image)) {
        *error = QStringLiteral("cannot identify image file");
        return std::nullopt;
    }
    // The encoder takes 0xAARRGGBB words, which is how these two formats hold their pixels.
    const bool alpha = image.format() == QImage::Format_Indexed8 || image.hasAlphaChannel();
    // An Indexed8 image takes the alpha format whatever its palette holds. Premultiplied pixels
    // are converted too, since WebP expects straight alpha.
    const QImage::Format wanted = alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32;
    if (image.format() != wanted) {
        image.convertTo(wanted);  // in place where the pixel size allows
    }
    // A conversion that runs out of memory leaves a null image, which has no pixels to lend to the
    // encoder.
    if (image.isNull() || image.format() != wanted) {
        *error = QStringLiteral("cannot convert the image's pixels");
        return std::nullopt;
    }
    WebPConfig config;
    WebPPicture picture;
    // These calls also fill in the defaults, so they must come before the fields set below.
    if (!WebPConfigInit(&config) || !WebPPictureInit(&picture)) {
        *error = QStringLiteral("WebP library version mismatch");
        return std::nullopt;
    }
    config.quality = WEBP_QUALITY;
    config.method = WEBP_METHOD;
    // Makes the encoder read `argb` instead of the YUV planes, which stay unset here.
    picture.use_argb = 1;
    picture.width = image.width();
    picture.height = image.height();
    // The picture borrows the image's pixels (the encoder may clean up fully transparent
    // areas in them, which only touches this private copy).
    picture.argb = reinterpret_cast<uint32_t*>(image.bits());
    // The stride counts pixels, not bytes: a row of 400 bytes gives 100.
    picture.argb_stride = image.bytesPerLine() / 4;
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    const int encoded = WebPEncode(&config, &picture);
    const int code = picture.error_code;
    WebPPictureFree(&picture);  // frees what the encoder allocated, never the borrowed pixels
    if (!encoded) {
        // A failed encoding may have written part of its output, which the writer still owns.
        WebPMemoryWriterClear(&writer);
        *error = QStringLiteral("WebP encoding failed (error %1)").arg(code);
        return std::nullopt;
    }
    // Copies the bytes, so the writer's memory can be released before returning.
    QByteArray out(reinterpret_cast<const char*>(writer.mem), static_cast<int>(writer.size));
    WebPMemoryWriterClear(&writer);
    return out;
#else
    Q_UNUSED(source);
    Q_UNUSED(skip_reason);
    *error = QStringLiteral("the WebP image library is not available");
    return std::nullopt;
#endif
}
