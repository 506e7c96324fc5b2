#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

#include "app/models/trust_level.h"

// A contact's trust level as three dots, the filled ones in the level's colour; the level's
// sentence is the tooltip and the accessible name.
class TrustDots : public QWidget {
    Q_OBJECT
public:
    TrustDots(TrustLevel level, double dotSize, QWidget* parent = nullptr);

    void setLevel(TrustLevel level);
    TrustLevel level() const { return level_; }

    static int filledDots(TrustLevel level);
    static QColor color(TrustLevel level);
    static QString sentence(TrustLevel level);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    TrustLevel level_;
    double size_;
};
