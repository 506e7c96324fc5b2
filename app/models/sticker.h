/*
 * Holds stickers and the packs that group them as values with read-only accessors. A Sticker comes
 * from a backend row through fromMap, while a StickerPack is built from fields already gathered
 * and keeps its stickers in its own list.
 */
#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

// A row of `stickers`.
class Sticker {
public:
    // Together with fromMap this is what readRow and readRows need from a record type.
    static constexpr char kRecordName[] = "Sticker";

    struct Fields {
        QString id{};
        QString packId{};
        QString path{};  // storage path in the stickers bucket
        bool animated = false;
    };

    explicit Sticker(Fields fields) : f_(std::move(fields)) {}
    static Sticker fromMap(const QJsonObject& row);

    const Fields& fields() const { return f_; }
    const QString& id() const { return f_.id; }
    const QString& packId() const { return f_.packId; }
    const QString& path() const { return f_.path; }
    bool animated() const { return f_.animated; }

private:
    Fields f_;
};

// A sticker pack, put together by the sticker service.
class StickerPack {
public:
    // The pack has no kRecordName or fromMap, so readRows cannot produce it; its maker fills these
    // fields.
    struct Fields {
        QString id{};
        QString ownerId{};
        QString name{};
        QList<Sticker> stickers{};
    };

    explicit StickerPack(Fields fields) : f_(std::move(fields)) {}

    const Fields& fields() const { return f_; }
    const QString& id() const { return f_.id; }
    const QString& ownerId() const { return f_.ownerId; }
    const QString& name() const { return f_.name; }
    const QList<Sticker>& stickers() const { return f_.stickers; }

private:
    Fields f_;
};
