/*
 * Adjusts the Fusion style: it paints check box and radio indicators itself, sets their size and
 * the tooltip delay, and prepares menu and tooltip windows for round corners. Everything else is
 * passed on to the base style, so each override has to end in its QProxyStyle version for the
 * cases it does not handle.
 */
#include "app/widgets/kit/velkaro_style.h"

#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QStyleFactory>
#include <QStyleOption>

#include "app/theme.h"

VelkaroStyle::VelkaroStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

int VelkaroStyle::styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                            QStyleHintReturn* returnData) const {
    if (hint == SH_ToolTip_WakeUpDelay) return 400;
    return QProxyStyle::styleHint(hint, option, widget, returnData);
}

int VelkaroStyle::pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const {
    // Check boxes and radios share one square size. drawPrimitive() insets it by 1 on each side,
    // which leaves 16 by 16 to paint.
    if (metric == PM_IndicatorWidth || metric == PM_IndicatorHeight || metric == PM_ExclusiveIndicatorWidth ||
        metric == PM_ExclusiveIndicatorHeight)
        return 18;
    return QProxyStyle::pixelMetric(metric, option, widget);
}

void VelkaroStyle::polish(QWidget* widget) {
    QProxyStyle::polish(widget);
    // QTipLabel is a private Qt class without a public header, so it can be recognised only by
    // name.
    if (qobject_cast<QMenu*>(widget) || widget->inherits("QTipLabel")) {
        widget->setAttribute(Qt::WA_TranslucentBackground);
        widget->setWindowFlag(Qt::FramelessWindowHint);
        // The system's shadow would follow the rectangular window and not the rounded shape inside
        // it.
        widget->setWindowFlag(Qt::NoDropShadowWindowHint);
    }
}

void VelkaroStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                                 const QWidget* widget) const {
    if (element != PE_IndicatorCheckBox && element != PE_IndicatorRadioButton) {
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        return;
    }
    const bool dark = VelkaroTheme::isDark(widget);
    const auto colors = VelkaroTheme::components(dark);
    const bool on = option->state & State_On;
    const bool enabled = option->state & State_Enabled;
    QRectF r = QRectF(option->rect).adjusted(1, 1, -1, -1);
    // The painter belongs to the caller, so the pen, brush, opacity and hints changed below are
    // put back at the end.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    if (!enabled) painter->setOpacity(0.45);
    if (element == PE_IndicatorCheckBox) {
        if (on) {
            painter->setPen(Qt::NoPen);
            painter->setBrush(colors.checkBox);
            painter->drawRoundedRect(r, 5, 5);
            QPen pen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
            painter->setPen(pen);
            painter->setBrush(Qt::NoBrush);
            QPainterPath tick;
            // The tick is given in fractions of the box; with 16 pixels it runs from (3.8, 8.3)
            // through (6.9, 11.2) to (12.3, 5.1).
            tick.moveTo(r.left() + r.width() * 0.24, r.top() + r.height() * 0.52);
            tick.lineTo(r.left() + r.width() * 0.43, r.top() + r.height() * 0.70);
            tick.lineTo(r.left() + r.width() * 0.77, r.top() + r.height() * 0.32);
            painter->drawPath(tick);
        } else {
            painter->setPen(QPen(colors.muted, 2));
            painter->setBrush(Qt::NoBrush);
            // Half of the 2-pixel pen falls outside its path, so the extra inset makes the outline
            // end where the filled box does.
            painter->drawRoundedRect(r.adjusted(1, 1, -1, -1), 5, 5);
        }
    } else {
        const QColor ring = on ? colors.radio : colors.muted;
        painter->setPen(QPen(ring, 2));
        painter->setBrush(Qt::NoBrush);
        painter->drawEllipse(r.adjusted(1, 1, -1, -1));
        if (on) {
            painter->setPen(Qt::NoPen);
            painter->setBrush(colors.radio);
            // The dot's radius is 0.26 of the width, about 4.2 pixels in a 16-pixel ring.
            painter->drawEllipse(r.center(), r.width() * 0.26, r.height() * 0.26);
        }
    }
    painter->restore();
}
