#pragma once

#include <QColor>
#include <QList>
#include <QString>

// Blends two colours channel by channel: a at t = 0, b at t = 1.
QColor lerpColor(const QColor& a, const QColor& b, double t);

// One of the fixed colour palettes the user can pick.
struct AppPalette {
    QString id;
    QString name;
    QRgb red;
    QRgb redStrong;
    QRgb redDeep;
    QRgb redSoft;
    QRgb redOnDark;
    QRgb mineLight;
    QRgb mineDark;
    QRgb chatLight;
    QRgb fieldLight;
    QRgb backgroundDark;
    QRgb dark1;
    QRgb dark2;
    QRgb dark3;

    // Tinted header of the chat list in light mode.
    QColor lightHeader() const;
    // Page background in light mode.
    QColor lightPaper() const;
    // The pale own bubble.
    QColor mineSoftLight() const;
};

// The fixed list; the first entry is the default and the fallback.
const QList<AppPalette>& appPalettes();

// The entry with that id, else the first.
const AppPalette& paletteById(const QString& id);
