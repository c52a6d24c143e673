// Test entry shared by every test executable: GoogleTest with a Qt application object, so
// queued signals, timers and (for the window tests) widgets work as in the program.
#include <gtest/gtest.h>

#include <memory>

#ifdef TOLVEX_TEST_WITH_WIDGETS
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

#if defined(__SANITIZE_THREAD__)
// Qt's libraries are not built with ThreadSanitizer: when a QVariant or QString made on one
// thread is released inside Qt on another, the reference count's synchronisation happens in
// code the sanitizer cannot see, and the free looks like a race. Reports whose stack passes
// through Qt Core are therefore not ours to judge. The same holds for Qt Gui, whose image
// conversions (the decode before a WebP encode) split large images over Qt's own pooled threads
// and hand the pieces back through Qt Core's semaphores.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libQt5Core.so\nrace:libQt5Gui.so\n";
}
// The suppression above can only match when the sanitizer restores the stack of the earlier
// access, and with the default history a busy thread's older accesses are already forgotten
// ("failed to restore the stack"): the same report then came through unsuppressed now and
// then. The longest history keeps those stacks. (TSAN_OPTIONS given at run time still apply.)
extern "C" const char* __tsan_default_options() {
    return "history_size=7";
}
#endif

#ifdef TOLVEX_TEST_WITH_WIDGETS
// Qt's offscreen platform plugin leaves its screen and cursor objects behind at exit. They are
// not the project's leaks; the suppression needs full stacks to see the plugin's frames inside
// Qt's own libraries. (Both hooks are read only by a sanitizer runtime.)
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libqoffscreen.so\n";
}
extern "C" const char* __asan_default_options() {
    return "fast_unwind_on_malloc=0";
}
#endif

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
#ifdef TOLVEX_TEST_WITH_WIDGETS
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen")
                                                                    : qgetenv("QT_QPA_PLATFORM"));
#endif
    TestApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
