#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>

// Licences of what ships with the program; texts are produced only when asked for.
class LicenceRegistry {
public:
    struct Entry {
        QStringList packages;
        std::function<QString()> text;
    };

    static LicenceRegistry& instance();
    void add(QStringList packages, std::function<QString()> text);
    const QList<Entry>& entries() const { return entries_; }

private:
    QList<Entry> entries_;
};

// Registers the licences of the fonts, icons, animated emoji and models that ship with the
// program; their texts are read from the shipped assets. Called once at start.
void registerBundledLicences();
