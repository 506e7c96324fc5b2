#include "app/widgets/common/image_viewer.h"

#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "app/theme.h"
#include "app/widgets/common/remote_pictures.h"
#include "app/widgets/kit/top_bar.h"
#include "platform/async/detached.h"

ImageViewer::ImageViewer(const QString& url, const QString& title, QWidget* parent) : Route(parent) {
    setProperty(VelkaroTheme::kFixedDarkProperty, true);
    setAccessibleName(title.isEmpty() ? QStringLiteral("Imagen") : title);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    bar_ = new TopBar(title, this);
    bar_->setColors(Qt::black, Qt::white);
    bar_->setBackVisible(true);
    connect(bar_, &TopBar::back, this, [this] { close(); });
    layout->addWidget(bar_);

    auto* scene = new QGraphicsScene(this);
    item_ = scene->addPixmap(QPixmap());
    item_->setTransformationMode(Qt::SmoothTransformation);
    view_ = new QGraphicsView(scene, this);
    view_->setAccessibleName(accessibleName());
    view_->setFrameShape(QFrame::NoFrame);
    view_->setBackgroundBrush(Qt::black);
    view_->setStyleSheet(QStringLiteral("background: black;"));
    view_->setDragMode(QGraphicsView::ScrollHandDrag);
    view_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view_->setTransformationAnchor(QGraphicsView::AnchorUnderMouse);
    view_->setAlignment(Qt::AlignCenter);
    view_->viewport()->installEventFilter(this);
    view_->viewport()->grabGesture(Qt::PinchGesture);
    layout->addWidget(view_, 1);

    const QImage known = RemotePictures::instance().cached(url);
    if (!known.isNull())
        setImage(known);
    else if (!url.isEmpty())
        launchDetached(load(url));
}

QCoro::Task<> ImageViewer::load(QString url) {
    const LifeToken alive = life_.token();
    auto loading = RemotePictures::instance().load(url);
    const QImage image = co_await loading;
    if (alive) setImage(image);
}

void ImageViewer::setImage(const QImage& image) {
    item_->setPixmap(QPixmap::fromImage(image));
    view_->scene()->setSceneRect(item_->boundingRect());
    fit();
}

qreal ImageViewer::zoom() const {
    return zoom_;
}

void ImageViewer::fit() {
    const QRectF r = item_->boundingRect();
    if (r.isEmpty() || view_->viewport()->width() <= 0) return;
    fitScale_ = std::min(view_->viewport()->width() / r.width(), view_->viewport()->height() / r.height());
    view_->setTransform(QTransform::fromScale(fitScale_ * zoom_, fitScale_ * zoom_));
    view_->centerOn(item_);
}

void ImageViewer::zoomBy(qreal factor) {
    const qreal next = std::clamp(zoom_ * factor, 1.0, kMaxZoom);
    if (qFuzzyCompare(next, zoom_)) return;
    const qreal step = next / zoom_;
    zoom_ = next;
    view_->scale(step, step);
}

bool ImageViewer::eventFilter(QObject* watched, QEvent* event) {
    if (watched == view_->viewport()) {
        if (event->type() == QEvent::Wheel) {
            const auto* wheel = static_cast<QWheelEvent*>(event);
            zoomBy(std::pow(1.0015, wheel->angleDelta().y()));
            return true;
        }
        if (event->type() == QEvent::NativeGesture) {
            const auto* gesture = static_cast<QNativeGestureEvent*>(event);
            if (gesture->gestureType() == Qt::ZoomNativeGesture) {
                zoomBy(1.0 + gesture->value());
                return true;
            }
        }
    }
    return Route::eventFilter(watched, event);
}

void ImageViewer::resizeEvent(QResizeEvent* event) {
    Route::resizeEvent(event);
    fit();
}

void ImageViewer::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
}
