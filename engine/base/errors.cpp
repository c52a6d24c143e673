/*
 * Turns a caught exception into log text by rethrowing it and catching it by type. A null pointer
 * is never rethrown, as that is undefined; it falls through to the "unknown" texts.
 */
#include "engine/base/errors.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace {

QString demangled(const char* name) {
    int status = 0;
    // The demangler allocates with malloc, hence std::free. If it fails, the raw name is returned.
    std::unique_ptr<char, void (*)(void*)> text(
        abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return QString::fromUtf8(status == 0 && text ? text.get() : name);
}

}  // namespace

QString exception_text(const std::exception_ptr& error) {
    try {
        if (error) {
            std::rethrow_exception(error);
        }
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
    }
    return QStringLiteral("unknown error");
}

QString short_trace(const QString& where, const std::exception_ptr& error) {
    QString kind = QStringLiteral("unknown");
    try {
        if (error) {
            std::rethrow_exception(error);
        }
    } catch (const std::exception& e) {
        kind = demangled(typeid(e).name());
    } catch (...) {
        // Types outside std::exception can be named only while their handler runs: a thrown 5
        // gives "int".
        if (const std::type_info* type = abi::__cxa_current_exception_type()) {
            kind = demangled(type->name());
        }
    }
    return QStringLiteral("   Trace: caught %1 (%2)").arg(where, kind);
}
