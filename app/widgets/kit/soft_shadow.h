#pragma once

#include <QRectF>

#include "app/theme.h"

class QPainter;

// Paints a blurred shadow under a rounded rectangle (cached per size and colour).
void drawSoftShadow(QPainter& painter, const QRectF& rect, qreal radius, const SoftShadow& shadow);
