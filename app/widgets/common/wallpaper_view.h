#pragma once

#include <QImage>
#include <QList>
#include <QPixmap>
#include <QPointF>
#include <QWidget>
#include <optional>

#include "platform/async/lifetime.h"

// One dot of the backdrop pattern; large dots carry a short stroke toward the next row.
struct PatternDot {
    QPointF at;
    bool large;
};

// Draws one wallpaper value behind its child: a preset's diagonal gradient under the pattern, a
// picture file scaled to cover under a veil (no pattern), or the pattern alone for anything else.
// The conversation background colour below is the screen's own.
class WallpaperView : public QWidget {
    Q_OBJECT
public:
    explicit WallpaperView(std::optional<QString> value, QWidget* child = nullptr, QWidget* parent = nullptr);

    void setValue(std::optional<QString> value);
    const std::optional<QString>& value() const { return value_; }
    void setChild(QWidget* child);
    QWidget* child() const { return child_; }

    static QList<PatternDot> patternDots(const QSizeF& size);
    static void paintPattern(QPainter& painter, const QSizeF& size, bool dark);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void loadPicture(const QString& path);

    std::optional<QString> value_;
    QWidget* child_ = nullptr;
    QImage picture_;
    QString picturePath_;
    QPixmap pattern_;
    std::optional<bool> patternDark_;
    QSize patternSize_;
    int loadGeneration_ = 0;
    Lifetime life_;
};
