/*
 * Paints a backdrop behind one child widget, chosen by an optional string value. A value starting
 * with "file:" goes to the picture path: a shared cache is tried first, and on a miss a detached
 * coroutine decodes the file and repaints when it is done. Other values go straight to painting,
 * which looks up a preset gradient and lays a dot pattern over it. The pattern is kept as a pixmap
 * between paints, so its many small shapes are not redrawn on each repaint.
 */
#include "app/widgets/common/wallpaper_view.h"

#include <QCache>
#include <QImageReader>
#include <QPainter>
#include <cmath>

#include "app/services/wallpaper.h"
#include "app/theme.h"
#include "platform/async/detached.h"
#include "platform/async/task.h"

namespace {

const QString kFilePrefix = QStringLiteral("file:");

// Decoded wallpaper pictures, shared by every view that shows the same file.
QCache<QString, QImage>& pictureCache() {
    // Costs are counted in KiB, so the limit is 64 MiB. A 2560x1440 picture at 4 bytes per pixel
    // costs 14400, so four of them fit and a fifth evicts the least recently used.
    static QCache<QString, QImage> cache(64 * 1024);
    return cache;
}

QImage decodePicture(const QString& path) {
    QImageReader reader(path);
    // Applies the orientation stored in the file, so that a photo taken sideways is shown upright.
    // It must be set before read().
    reader.setAutoTransform(true);
    QImage image = reader.read();
    // A wallpaper never needs more than a large screen's worth of pixels.
    if (!image.isNull() && (image.width() > 2560 || image.height() > 2560))
        image = image.scaled(2560, 2560, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return image;
}

}  // namespace

WallpaperView::WallpaperView(std::optional<QString> value, QWidget* child, QWidget* parent)
    : QWidget(parent) {
    setAccessibleName(QStringLiteral("Fondo"));
    setChild(child);
    setValue(std::move(value));
}

void WallpaperView::setChild(QWidget* child) {
    if (child_ == child) return;
    // The view owns its child: setting another one, or null, destroys the previous widget.
    delete child_;
    child_ = child;
    if (child_) {
        child_->setParent(this);
        child_->setGeometry(rect());
        child_->show();
    }
}

void WallpaperView::setValue(std::optional<QString> value) {
    value_ = std::move(value);
    if (value_ && value_->startsWith(kFilePrefix))
        loadPicture(value_->mid(kFilePrefix.size()));
    else {
        picture_ = QImage();
        picturePath_.clear();
    }
    update();
}

void WallpaperView::loadPicture(const QString& path) {
    if (path == picturePath_) return;
    // Stored before the outcome is known, so setting the same file again starts no second decode,
    // not even after a failed one.
    picturePath_ = path;
    picture_ = QImage();
    if (const QImage* known = pictureCache().object(path)) {
        picture_ = *known;
        return;
    }
    const int generation = ++loadGeneration_;
    // The lambda captures nothing on purpose: a coroutine's captures live in the lambda object,
    // which is gone once loadPicture returns, whereas parameters are copied into the coroutine
    // frame.
    auto run = [](WallpaperView* self, LifeToken alive, QString path, int generation) -> QCoro::Task<> {
        auto decode = [path] { return decodePicture(path); };
        const QImage image = co_await async::onWorker(std::move(decode));
        // A failed decode is not cached. The cache takes ownership of its own QImage, which shares
        // pixels with the local one, so an eviction cannot affect the picture used below.
        if (!image.isNull())
            pictureCache().insert(path, new QImage(image),
                                  std::max<qsizetype>(1, image.sizeInBytes() / 1024));
        // The view may have been destroyed during the decode, so alive is tested before self is
        // touched.
        if (!alive || self->loadGeneration_ != generation) co_return;
        self->picture_ = image;
        self->update();
    };
    launchDetached(run(this, life_.token(), path, generation));
}

// Odd rows are shifted by half a step. For a 100x100 size the rows lie at y 12, 56 and 100; row 0
// has x 12, 56 and 100, row 1 has 34, 78 and 122.
QList<PatternDot> WallpaperView::patternDots(const QSizeF& size) {
    QList<PatternDot> dots;
    for (int r = 0;; ++r) {
        const qreal y = 12 + 44.0 * r;
        if (y >= size.height() + 44) break;
        for (int k = 0;; ++k) {
            const qreal x = 12 + 44.0 * k + (r % 2 ? 22 : 0);
            if (x >= size.width() + 44) break;
            // Puts large dots on diagonals, every fifth column of a row. Row 0 has one in column
            // 0; in row 1 it is the dot at x 210, since 1 + floor(210 / 44) = 5.
            const bool large = (r + static_cast<int>(std::floor(x / 44))) % 5 == 0;
            dots.append({QPointF(x, y), large});
        }
    }
    return dots;
}

void WallpaperView::paintPattern(QPainter& p, const QSizeF& size, bool dark) {
    const QColor color =
        dark ? QColor(255, 255, 255, qRound(255 * 0.035)) : QColor(0, 0, 0, qRound(255 * 0.045));
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const QPen stroke(color, 1, Qt::SolidLine, Qt::RoundCap);
    for (const auto& dot : patternDots(size)) {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        const qreal radius = dot.large ? 2.6 : 1.4;
        p.drawEllipse(dot.at, radius, radius);
        if (dot.large) {
            p.setPen(stroke);
            // From a dot at (12, 12) the stroke runs from (16, 15) to (30, 53), ending just before
            // the next row's dot at (34, 56).
            p.drawLine(dot.at + QPointF(4, 3), dot.at + QPointF(18, 41));
        }
    }
    p.restore();
}

void WallpaperView::resizeEvent(QResizeEvent*) {
    if (child_) child_->setGeometry(rect());
}

void WallpaperView::paintEvent(QPaintEvent*) {
    const bool dark = VelkaroTheme::isDark(this);
    QPainter p(this);
    const bool isFile = value_ && value_->startsWith(kFilePrefix);
    if (isFile) {
        if (!picture_.isNull()) {
            // Fills the view and centres the overflow. A 400x300 picture in a 300x600 view grows
            // to 800x600 and starts at x -250.
            const QSizeF cover = QSizeF(picture_.size()).scaled(size(), Qt::KeepAspectRatioByExpanding);
            const QRectF target((width() - cover.width()) / 2, (height() - cover.height()) / 2, cover.width(),
                                cover.height());
            p.setRenderHint(QPainter::SmoothPixmapTransform);
            p.drawImage(target, picture_);
        }
        // Drawn even while the picture is still loading or could not be read.
        p.fillRect(rect(),
                   dark ? QColor(0, 0, 0, qRound(255 * 0.45)) : QColor(255, 255, 255, qRound(255 * 0.15)));
        return;
    }
    if (const auto preset = WallpaperController::presetOf(value_)) {
        QLinearGradient g(0, 0, width(), height());
        g.setColorAt(0, QColor::fromRgba(dark ? preset->dark1 : preset->light1));
        g.setColorAt(1, QColor::fromRgba(dark ? preset->dark2 : preset->light2));
        p.fillRect(rect(), g);
    }
    // The pattern is drawn once per size and brightness.
    if (!patternDark_ || *patternDark_ != dark || patternSize_ != size()) {
        const qreal dpr = devicePixelRatioF();
        // Allocated in device pixels, then given the ratio so that painting uses logical
        // coordinates: 300x200 at 1.5 becomes 450x300 pixels.
        pattern_ = QPixmap(size() * dpr);
        pattern_.setDevicePixelRatio(dpr);
        pattern_.fill(Qt::transparent);
        QPainter pp(&pattern_);
        paintPattern(pp, QSizeF(size()), dark);
        patternDark_ = dark;
        patternSize_ = size();
    }
    p.drawPixmap(0, 0, pattern_);
}
