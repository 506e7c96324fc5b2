#pragma once

#include <QImage>

#include "app/widgets/kit/navigator.h"
#include "platform/async/lifetime.h"

class QGraphicsPixmapItem;
class QGraphicsView;
class TopBar;

// A black page over the current one with a black bar; the picture is centred and can be panned
// and zoomed up to five times. A picture that does not load leaves the page black.
class ImageViewer : public Route {
    Q_OBJECT
public:
    explicit ImageViewer(const QString& url, const QString& title = QString(), QWidget* parent = nullptr);

    bool opaque() const override { return false; }
    Transition transition() const override { return Transition::Zoom; }

    void setImage(const QImage& image);
    qreal zoom() const;
    void zoomBy(qreal factor);

    static constexpr qreal kMaxZoom = 5.0;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QCoro::Task<> load(QString url);
    void fit();

    TopBar* bar_;
    QGraphicsView* view_;
    QGraphicsPixmapItem* item_;
    qreal fitScale_ = 1;
    qreal zoom_ = 1;
    Lifetime life_;
};
