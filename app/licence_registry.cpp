/*
 * Collects licence entries, each pairing package names with a function that produces the text.
 * Registering only stores these functions; an asset file is opened when its entry's function is
 * called, and again on each further call. Entries keep the order in which they were added.
 */
#include "app/licence_registry.h"

#include <QFile>

#include "app/assets_path.h"

LicenceRegistry& LicenceRegistry::instance() {
    static LicenceRegistry registry;
    return registry;
}

void LicenceRegistry::add(QStringList packages, std::function<QString()> text) {
    // Duplicates aren't filtered, so registering the same packages twice lists them twice.
    entries_.append({std::move(packages), std::move(text)});
}

namespace {

QString readAsset(const QString& relative) {
    QFile f(assetPath(relative));
    // A file that can't be opened gives an empty text, not an error, so callers must expect one.
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

}  // namespace

void registerBundledLicences() {
    auto& registry = LicenceRegistry::instance();
    registry.add({QStringLiteral("Red Hat Text"), QStringLiteral("Red Hat Display")},
                 [] { return readAsset(QStringLiteral("fonts/OFL.txt")); });
    registry.add({QStringLiteral("Noto Animated Emoji")}, [] {
        return QStringLiteral(
            "Noto Animated Emoji, de Google.\n"
            "Licencia Creative Commons Attribution 4.0 International (CC BY 4.0).\n"
            "https://googlefonts.github.io/noto-emoji-animation/ — "
            "https://creativecommons.org/licenses/by/4.0/");
    });
    registry.add({QStringLiteral("LiteRT (TensorFlow Lite)"), QStringLiteral("MediaPipe Face Landmarker")},
                 [] { return readAsset(QStringLiteral("avatar/LICENSE-avatar.txt")); });
    registry.add({QStringLiteral("Material Design Icons")},
                 [] { return readAsset(QStringLiteral("icons/LICENSE.txt")); });
}
