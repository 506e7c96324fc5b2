/*
 * Stores which wallpaper each chat and the app as a whole use, and manages the picture files
 * behind them. Each choice is a text in the preference store; valueFor combines a chat's entry
 * with the global one, and presetOf turns a preset text into its colours. setPhoto writes the file
 * first and then goes through set, which saves the value, removes the replaced picture and
 * notifies listeners. Reads yield none until load or set has attached the store.
 */
#include "app/services/wallpaper.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

#include "platform/async/errors.h"
#include "platform/async/task.h"
#include "platform/prefs/atomic_file.h"
#include "platform/prefs/prefs.h"

namespace {

const QString kFilePrefix = QStringLiteral("file:");
const QString kPresetPrefix = QStringLiteral("preset:");

// Picked names come from outside: only a short alphanumeric extension may reach the file name.
QString extensionFor(const QString& name) {
    // The last dot counts: "a.b.PNG" gives "png", while "photo" and "photo." both give "jpg".
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot < 0) return QStringLiteral("jpg");
    const QString ext = name.mid(dot + 1).toLower();
    static const QRegularExpression plain(QStringLiteral("^[a-z0-9]{1,10}$"));
    return plain.match(ext).hasMatch() ? ext : QStringLiteral("jpg");
}

// An id like "a/b" becomes "a_b", so it cannot add a folder level to the path. The stem is not
// read back; the saved value holds the full path.
QString fileStem(const std::optional<QString>& chatId) {
    if (!chatId) return QStringLiteral("global");
    QString stem = *chatId;
    static const QRegularExpression unsafe(QStringLiteral("[^A-Za-z0-9_-]"));
    stem.replace(unsafe, QStringLiteral("_"));
    return stem.isEmpty() ? QStringLiteral("_") : stem;
}

// Only pictures this controller copied are ever deleted.
void deleteOwnPicture(const QString& path) {
    // Both sides are cleaned before the comparison, so ".." segments cannot make another folder
    // look like this one. The parent must match exactly, which also spares files in subfolders.
    const QString folder = QDir::cleanPath(WallpaperController::folder());
    const QFileInfo info(path);
    if (QDir::cleanPath(info.absolutePath()) != folder) return;
    QFile::remove(info.absoluteFilePath());
}

}  // namespace

const QList<WallpaperPreset>& wallpaperPresets() {
    // The ids are part of saved values, so renaming one makes presetOf return none for those who
    // chose it; the shown name can change freely. Colours are 0xAARRGGBB, in the order light1,
    // light2, dark1, dark2.
    static const QList<WallpaperPreset> list{
        {QStringLiteral("aurora"), QStringLiteral("Aurora"), 0xFFE3F2FD, 0xFFF3E5F5, 0xFF0D1B2A, 0xFF2A1638},
        {QStringLiteral("amanecer"), QStringLiteral("Amanecer"), 0xFFFFF3E0, 0xFFFCE4EC, 0xFF2B1A12,
         0xFF2E1220},
        {QStringLiteral("oceano"), QStringLiteral("Océano"), 0xFFE0F7FA, 0xFFE8EAF6, 0xFF062A33, 0xFF111A3A},
        {QStringLiteral("bosque"), QStringLiteral("Bosque"), 0xFFE8F5E9, 0xFFF1F8E9, 0xFF0E2416, 0xFF1B2A12},
        {QStringLiteral("arena"), QStringLiteral("Arena"), 0xFFFBF3E4, 0xFFF2E8D5, 0xFF2A2418, 0xFF1F1A12},
        {QStringLiteral("velkaro"), QStringLiteral("Rubí"), 0xFFFFEBEE, 0xFFFFF5F5, 0xFF2A0A0A, 0xFF140606},
        {QStringLiteral("lavanda"), QStringLiteral("Lavanda"), 0xFFEDE7F6, 0xFFF8F5FF, 0xFF1E1530,
         0xFF120D1F},
        {QStringLiteral("grafito"), QStringLiteral("Grafito"), 0xFFECEFF1, 0xFFF5F5F5, 0xFF16191C,
         0xFF0E0F10},
    };
    return list;
}

WallpaperController& WallpaperController::instance() {
    // Never deleted, so the returned reference stays valid until the process ends.
    static auto* controller = new WallpaperController;
    return *controller;
}

WallpaperController::WallpaperController(QObject* parent) : Notifier(parent) {}

QString WallpaperController::folder() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
        .filePath(QStringLiteral("wallpapers"));
}

QString WallpaperController::keyFor(const std::optional<QString>& chatId) {
    // Chat "42" is stored under "wallpaper_chat_42".
    return chatId ? QStringLiteral("wallpaper_chat_") + *chatId : QStringLiteral("wallpaper_global");
}

QCoro::Task<> WallpaperController::load() {
    store_ = &Prefs::instance();
    // Views built earlier got no value from the getters and must read again.
    notifyListeners();
    co_return;
}

std::optional<QString> WallpaperController::globalValue() const {
    if (!store_) return std::nullopt;
    return store_->getString(keyFor(std::nullopt));
}

std::optional<QString> WallpaperController::ownValue(const QString& chatId) const {
    if (!store_) return std::nullopt;
    return store_->getString(keyFor(chatId));
}

std::optional<QString> WallpaperController::valueFor(const std::optional<QString>& chatId) const {
    if (!store_) return std::nullopt;
    if (!chatId) return globalValue();
    const auto own = ownValue(*chatId);
    if (!own) return globalValue();
    // "default" lets a chat opt out of the global wallpaper: with "preset:aurora" set globally, a
    // chat without an entry shows aurora and a chat with "default" shows none.
    if (*own == QStringLiteral("default")) return std::nullopt;
    return own;
}

QCoro::Task<> WallpaperController::set(std::optional<QString> chatId, std::optional<QString> value) {
    if (!store_) store_ = &Prefs::instance();
    const QString key = keyFor(chatId);
    // Read before the write, which replaces the only record of the old picture's path.
    const auto previous = store_->getString(key);
    const bool ok = value ? store_->setString(key, *value) : store_->remove(key);
    if (!ok) throw UserError(QStringLiteral("No se pudo guardar el fondo."));
    // The old picture goes only after the new value is saved, so a failed save leaves the entry
    // and its file intact. Selecting the same value again must not delete the file it still names.
    if (previous && previous->startsWith(kFilePrefix) && previous != value)
        deleteOwnPicture(previous->mid(kFilePrefix.size()));
    notifyListeners();
    co_return;
}

QCoro::Task<> WallpaperController::setPhoto(std::optional<QString> chatId, PickedFile file) {
    const QString dir = folder();
    // The time in milliseconds gives a new picture its own name, as in "global_1700000000000.png",
    // so the one in use is not overwritten before set switches to the new path.
    const QString path = QDir(dir).filePath(fileStem(chatId) + QLatin1Char('_') +
                                            QString::number(QDateTime::currentMSecsSinceEpoch()) +
                                            QLatin1Char('.') + extensionFor(file.name));
    // The worker gets its own copies and the moved bytes, and touches no member of the controller
    // from the other thread.
    auto write = [dir, path, bytes = std::move(file.bytes)] {
        return QDir().mkpath(dir) && writeFileAtomically(path, bytes);
    };
    const bool written = co_await async::onWorker(std::move(write));
    if (!written) throw UserError(QStringLiteral("No se pudo guardar la imagen del fondo."));
    co_await set(std::move(chatId), kFilePrefix + path);
}

std::optional<WallpaperPreset> WallpaperController::presetOf(const std::optional<QString>& value) {
    if (!value || !value->startsWith(kPresetPrefix)) return std::nullopt;
    // "preset:arena" leaves "arena" once the seven characters of the prefix are cut.
    const QString id = value->mid(kPresetPrefix.size());
    for (const auto& p : wallpaperPresets())
        if (p.id == id) return p;
    return std::nullopt;
}
