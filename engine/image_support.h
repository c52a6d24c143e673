#pragma once

// Whether large images can be re-encoded as WebP. Decoding goes through Qt's image readers;
// encoding needs the WebP library, which the build links when it finds it.

#include <QString>

#include <optional>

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
