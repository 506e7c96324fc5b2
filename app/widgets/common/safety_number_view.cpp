#include "app/widgets/common/safety_number_view.h"

#include <QAction>
#include <QClipboard>
#include <QEvent>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QRegularExpression>

#include "app/theme.h"

QList<QStringList> SafetyNumberView::rows(const QString& number) {
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    const QStringList groups = number.trimmed().split(blanks, Qt::SkipEmptyParts);
    QList<QStringList> out;
    for (qsizetype i = 0; i < groups.size(); i += 4) {
        QStringList row = groups.mid(i, 4);
        while (row.size() < 4) row.append(QString());
        out.append(row);
    }
    return out;
}

SafetyNumberView::SafetyNumberView(const QString& number, QWidget* parent) : QWidget(parent) {
    setAccessibleName(QStringLiteral("Número de seguridad"));
    setAccessibleDescription(number.trimmed());
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(12, 14, 12, 14);
    grid->setHorizontalSpacing(0);
    grid->setVerticalSpacing(8);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(18);
    mono.setBold(true);
    mono.setLetterSpacing(QFont::AbsoluteSpacing, 1.5);
    const QList<QStringList> table = rows(number);
    for (int r = 0; r < table.size(); ++r) {
        for (int c = 0; c < 4; ++c) {
            auto* cell = new QLabel(table[r][c], this);
            cell->setTextFormat(Qt::PlainText);
            cell->setFont(mono);
            cell->setAlignment(Qt::AlignCenter);
            cell->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
            grid->addWidget(cell, r, c);
            grid->setColumnStretch(c, 1);
            cells_.append(cell);
        }
    }
    // One cell selects one group; the whole number is copied from the context menu.
    auto* copy = new QAction(QStringLiteral("Copiar número"), this);
    const QString all = table.isEmpty() ? QString() : number.simplified();
    connect(copy, &QAction::triggered, this, [all] { QGuiApplication::clipboard()->setText(all); });
    setContextMenuPolicy(Qt::ActionsContextMenu);
    addAction(copy);
    for (QLabel* cell : cells_) {
        cell->setContextMenuPolicy(Qt::NoContextMenu);
    }
    refreshColors();
}

void SafetyNumberView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(VelkaroTheme::field(this));
    p.drawRoundedRect(QRectF(rect()), VelkaroTheme::kFieldRadius, VelkaroTheme::kFieldRadius);
}

void SafetyNumberView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) refreshColors();
}

void SafetyNumberView::refreshColors() {
    for (QLabel* cell : cells_)
        cell->setStyleSheet(
            QStringLiteral("color: %1; background: transparent;").arg(VelkaroTheme::text(this).name()));
}
