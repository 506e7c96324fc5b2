#pragma once

#include <QProxyStyle>

// Fusion with the theme's check boxes, radios and tooltip delay.
class VelkaroStyle : public QProxyStyle {
    Q_OBJECT
public:
    VelkaroStyle();

    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override;
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override;
    int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override;
    // Menus and tooltips get see-through windows so that their corners can be round.
    void polish(QWidget* widget) override;
    using QProxyStyle::polish;
};
