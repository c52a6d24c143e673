#pragma once

// Whether large images can be re-encoded as WebP, and the encoding itself. Decoding goes
// through Qt's image readers; encoding needs the WebP library, which the build links when it
// finds it.

#include <QByteArray>
#include <QSize>
#include <QString>

#include <optional>

class QIODevice;

// The library that encodes WebP, as named in messages.
QString image_library_name();

// True when WebP encoding can be used in this process.
bool image_compression_available();

// Called once when the engine starts: writes one line to standard output when WebP encoding
// is unavailable (only the first time in the process). Returns whether compression is
// available.
bool report_image_library_status();

// The line report_image_library_status writes.
QString image_library_missing_line();

// The warning a worker logs when it was asked to compress but cannot.
QString image_compression_disabled_warning();

// Test seam: forces image_compression_available() to the given answer (nothing: the real
// one). Only tests call it, to exercise the missing-library path in a build that has it.
void override_image_compression_available(std::optional<bool> available);

// ---------------------------------------------------------------------------------------------
// WebP encoding
// ---------------------------------------------------------------------------------------------

inline constexpr int WEBP_QUALITY = 80;
inline constexpr int WEBP_METHOD = 4;
// Images are re-encoded only within these sizes, read from the image's header before anything
// is decoded: WebP takes no side longer than 16383 pixels, and a picture of more than 8192 x 8192
// pixels would take hundreds of MiB once decoded. Larger ones are saved as they came.
inline constexpr int WEBP_MAX_DIMENSION = 16383;
inline constexpr qint64 IMAGE_COMPRESSION_MAX_PIXELS = 8192LL * 8192;

// Why an image is not re-encoded at all, or nothing when it may be: its size is read from
// the header first, so a small file that claims a huge picture is never decoded.
std::optional<QString> too_large_to_encode(const QSize& size);

// Decodes the image from `source` and encodes it as WebP (quality 80, method 4). Palette images
// and images with an alpha channel keep their alpha, every other image is encoded as RGB. The
// decoded pixels are handed to the encoder as they are, without another copy. Returns nothing
// with `error` set when it fails, or with `skip_reason` set when the image is too large to try.
std::optional<QByteArray> encode_webp(QIODevice* source, QString* error, QString* skip_reason);
