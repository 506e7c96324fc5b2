#pragma once

#include <QColor>
#include <QCoroTask>
#include <QList>
#include <QString>
#include <optional>

#include "app/models/picked_file.h"
#include "platform/async/notifier.h"

class Prefs;

// A gradient wallpaper: two colours for the light theme and two for the dark one.
struct WallpaperPreset {
    QString id;
    QString name;
    QRgb light1;
    QRgb light2;
    QRgb dark1;
    QRgb dark2;
};

// In the order the wallpaper screen shows them.
const QList<WallpaperPreset>& wallpaperPresets();

// The global wallpaper and one per chat, as values "default", "preset:<id>" or "file:<path>".
// Holds no values itself: every read goes to the preference store once it is loaded.
class WallpaperController : public Notifier {
    Q_OBJECT
public:
    static WallpaperController& instance();
    explicit WallpaperController(QObject* parent = nullptr);

    QCoro::Task<> load();

    std::optional<QString> globalValue() const;
    std::optional<QString> ownValue(const QString& chatId) const;
    // What a chat shows: its own value, else the global one; "default" shows none.
    std::optional<QString> valueFor(const std::optional<QString>& chatId) const;

    // No chat addresses the global wallpaper; no value removes the entry.
    QCoro::Task<> set(std::optional<QString> chatId, std::optional<QString> value);
    // Copies the picture into the wallpaper folder and selects it.
    QCoro::Task<> setPhoto(std::optional<QString> chatId, PickedFile file);

    static std::optional<WallpaperPreset> presetOf(const std::optional<QString>& value);
    static QString folder();

private:
    static QString keyFor(const std::optional<QString>& chatId);

    Prefs* store_ = nullptr;
};
