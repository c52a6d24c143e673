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

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
#ifdef TOLVEX_TEST_WITH_WIDGETS
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen")
                                                                    : qgetenv("QT_QPA_PLATFORM"));
#endif
    TestApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
