/*
 * Builds a chip from an optional leading widget, a name and a remove button that only emits a
 * signal, leaving the removal to the listener; a separate helper clears layouts.
 */
#include "app/widgets/kit/removable_chip.h"

#include <QHBoxLayout>
#include <QLabel>

#include "app/theme.h"
#include "app/widgets/kit/icon_button.h"

RemovableChip::RemovableChip(const QString& name, QWidget* leading, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("removableChip"));
    // A plain QWidget subclass paints its style sheet background only with this attribute.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#removableChip { background: %1; border-radius: 16px; }")
                      .arg(VelkaroTheme::field(this).name(QColor::HexArgb)));
    auto* row = new QHBoxLayout(this);
    if (leading) {
        row->setContentsMargins(4, 4, 4, 4);
        row->setSpacing(8);
        leading->setParent(this);
        row->addWidget(leading);
    } else {
        row->setContentsMargins(10, 2, 2, 2);
        row->setSpacing(2);
    }
    auto* label = new QLabel(name, this);
    // A name containing markup is shown literally instead of being rendered as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAccessibleName(name);
    row->addWidget(label, leading ? 1 : 0, Qt::AlignVCenter);
    auto* remove = new IconButton(QStringLiteral("close"), QStringLiteral("Quitar a ") + name, this);
    remove->setFixedSize(28, 28);
    connect(remove, &QPushButton::clicked, this, &RemovableChip::removeClicked);
    row->addWidget(remove);
}

void emptyLayoutLater(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // Deletion waits for the event loop, so the widget is hidden now to keep it from
            // lingering on screen without a layout.
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
}
