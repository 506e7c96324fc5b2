#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

class QPainter;
class QRectF;

// Icons are the shipped SVGs under assets/icons, tinted to one colour. An unknown name gives an
// empty picture rather than an error.
namespace icons {

QPixmap pixmap(const QString& name, const QColor& color, int size, qreal devicePixelRatio = 1.0);
QIcon icon(const QString& name, const QColor& color, int size = 24);
void paint(QPainter& painter, const QString& name, const QColor& color, const QRectF& target);

}  // namespace icons
