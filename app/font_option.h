#pragma once

#include <QList>
#include <QString>
#include <optional>

// A font choice: families for body text and for headings; none means the system's default font.
struct FontOption {
    QString id;
    QString name;
    std::optional<QString> textFamily;
    std::optional<QString> displayFamily;
    QString description;
};

// The fixed list; the first entry is the default and the fallback.
const QList<FontOption>& fontOptions();
const FontOption& fontById(const QString& id);
