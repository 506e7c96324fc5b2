#include "app/licence_registry.h"

LicenceRegistry& LicenceRegistry::instance() {
    static LicenceRegistry registry;
    return registry;
}

void LicenceRegistry::add(QStringList packages, std::function<QString()> text) {
    entries_.append({std::move(packages), std::move(text)});
}
