/*
 * Turns a caught failure into a type name or a text by rethrowing it and seeing which catch clause
 * receives it. A null pointer is answered first, since rethrowing one is undefined.
 */
#include "platform/async/errors.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace {

QString demangle(const char* name) {
    int status = 0;
    // __cxa_demangle() returns malloc'd memory, hence std::free as the deleter.
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                               std::free);
    return QString::fromLatin1(status == 0 && out ? out.get() : name);
}

}  // namespace

QString errorTypeName(const std::exception_ptr& error) {
    if (!error) return QStringLiteral("null");
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return demangle(typeid(e).name());
    } catch (...) {
        // Covers thrown values without a std::exception base, such as an int, whose type the
        // runtime still knows.
        const std::type_info* t = abi::__cxa_current_exception_type();
        return t ? demangle(t->name()) : QStringLiteral("unknown");
    }
}

QString errorMessage(const std::exception_ptr& error) {
    if (!error) return QString();
    try {
        std::rethrow_exception(error);
    } catch (const UserError& e) {
        // Caught ahead of its base std::exception, so the stored QString is returned as it is.
        return e.sentence();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("error desconocido");
    }
}
