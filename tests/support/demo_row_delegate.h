#pragma once

#include <QFont>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include "app/widgets/kit/keyed_list_model.h"
#include "app/widgets/kit/list_row_delegate.h"

// Rows for tests, benches and the gallery, in two looks: conversation bubbles (avatar button,
// link, voice notes with a play button and a position slider) and contact rows (avatar button,
// check box). Heights follow the wrapped text, so lists of them have mixed heights.
class DemoRowDelegate : public ListRowDelegate {
    Q_OBJECT
public:
    enum class Look { Bubbles, Contacts };

    explicit DemoRowDelegate(Look look, QObject* parent = nullptr);

    // Values for KeyedListModel: {text, author, mine, link, voice} or {name, status}; ids prefix+n.
    static QList<KeyedItem> conversation(int count, const QString& idPrefix = QStringLiteral("m"));
    static QList<KeyedItem> contacts(int count, const QString& idPrefix = QStringLiteral("c"));

    int measure(const QModelIndex& index, int width) const override;
    int estimate(const QModelIndex&, int) const override { return look_ == Look::Bubbles ? 52 : 68; }
    void paint(QPainter& painter, const RowPaintContext& context) const override;
    QList<RowRegion> regions(const QModelIndex& index, const QSize& size) const override;
    QString accessibleName(const QModelIndex& index) const override;
    bool rowWantsDoublePress(const QModelIndex&) const override { return look_ == Look::Bubbles; }
    bool canSwipe(const QModelIndex&) const override { return look_ == Look::Bubbles; }
    void press(const RowPress& press) override;
    void swiped(const QModelIndex& index, int direction) override;
    void setRegionValue(const QModelIndex& index, const QString& key, double value) override;

    bool isChecked(const QString& rowId) const { return checked_.contains(rowId); }
    double position(const QString& rowId) const { return positions_.value(rowId, 0.0); }

    QList<RowPress> presses;
    QList<QPair<QString, int>> swipes;

private:
    struct Geometry {
        QRect bubble, text, link, avatar, play, slider, check, name, status;
        int height = 0;
    };
    Geometry layout(const QModelIndex& index, int width) const;

    Look look_;
    QFont body_, small_, bold_;
    QSet<QString> checked_;
    QHash<QString, double> positions_;
};
