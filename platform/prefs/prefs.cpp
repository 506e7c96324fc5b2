#include "platform/prefs/prefs.h"

#include "platform/prefs/atomic_file.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>

#include <cmath>
#include <cstdio>

namespace {

// Each entry is stored as {"<type>": value} so that an int and a double stay apart.
constexpr char kBool[] = "b";
constexpr char kInt[] = "i";
constexpr char kDouble[] = "d";
constexpr char kString[] = "s";
constexpr char kList[] = "l";

}  // namespace

Prefs& Prefs::instance() {
    static Prefs prefs(QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
                           .filePath(QStringLiteral("preferences.json")));
    return prefs;
}

Prefs::Prefs(QString path) : path_(std::move(path)) { reload(); }

void Prefs::reload() {
    entries_ = {};
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly)) return;
    QJsonParseError err{};
    const auto doc = QJsonDocument::fromJson(file.readAll(), &err);
    if (err.error == QJsonParseError::NoError && doc.isObject()) entries_ = doc.object();
}

QJsonValue Prefs::typed(const QString& key, const char* type) const {
    const auto entry = entries_.value(key);
    if (!entry.isObject()) return QJsonValue::Undefined;
    return entry.toObject().value(QLatin1String(type));
}

std::optional<bool> Prefs::getBool(const QString& key) const {
    const auto v = typed(key, kBool);
    if (!v.isBool()) return std::nullopt;
    return v.toBool();
}

std::optional<qint64> Prefs::getInt(const QString& key) const {
    const auto v = typed(key, kInt);
    if (!v.isDouble()) return std::nullopt;
    const double d = v.toDouble();
    if (std::floor(d) != d) return std::nullopt;
    return static_cast<qint64>(d);
}

std::optional<double> Prefs::getDouble(const QString& key) const {
    const auto v = typed(key, kDouble);
    if (!v.isDouble()) return std::nullopt;
    return v.toDouble();
}

std::optional<QString> Prefs::getString(const QString& key) const {
    const auto v = typed(key, kString);
    if (!v.isString()) return std::nullopt;
    return v.toString();
}

std::optional<QStringList> Prefs::getStringList(const QString& key) const {
    const auto v = typed(key, kList);
    if (!v.isArray()) return std::nullopt;
    QStringList out;
    for (const auto& item : v.toArray()) {
        if (!item.isString()) return std::nullopt;
        out << item.toString();
    }
    return out;
}

bool Prefs::put(const QString& key, const char* type, const QJsonValue& value) {
    entries_.insert(key, QJsonObject{{QLatin1String(type), value}});
    return save();
}

bool Prefs::setBool(const QString& key, bool value) { return put(key, kBool, value); }
bool Prefs::setInt(const QString& key, qint64 value) { return put(key, kInt, static_cast<double>(value)); }
bool Prefs::setDouble(const QString& key, double value) { return put(key, kDouble, value); }
bool Prefs::setString(const QString& key, const QString& value) { return put(key, kString, value); }
bool Prefs::setStringList(const QString& key, const QStringList& value) {
    return put(key, kList, QJsonArray::fromStringList(value));
}

bool Prefs::contains(const QString& key) const { return entries_.contains(key); }

bool Prefs::remove(const QString& key) {
    if (!entries_.contains(key)) return true;
    entries_.remove(key);
    return save();
}

QStringList Prefs::keys(const QString& prefix) const {
    QStringList out;
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it.key().startsWith(prefix)) out << it.key();
    return out;
}

bool Prefs::clear() {
    entries_ = {};
    return save();
}

bool Prefs::save() {
    QString error;
    if (writeFileAtomically(path_, QJsonDocument(entries_).toJson(QJsonDocument::Compact), &error)) return true;
    std::fprintf(stderr, "preferencias: no se pudo guardar: %s\n", qPrintable(error));
    return false;
}
