/*
 * Builds a sheet by stacking widgets in the card of an OverlayRoute: an optional title first, then
 * rows and custom content in the order they are added. Clicking a row calls close() with the
 * result given to addRow().
 */
#include "app/widgets/kit/bottom_sheet_route.h"

#include <QLabel>
#include <QVBoxLayout>

#include "app/theme.h"
#include "app/widgets/kit/list_row.h"

BottomSheetRoute::BottomSheetRoute(const QString& title, QWidget* parent)
    : OverlayRoute(Placement::Bottom, parent) {
    // An untitled sheet still gets a generic name for assistive tools.
    setAccessibleName(title.isEmpty() ? QStringLiteral("Opciones") : title);
    cardLayout()->setSpacing(0);
    if (!title.isEmpty()) {
        auto* label = new QLabel(title, card());
        label->setTextFormat(Qt::PlainText);
        label->setFont(VelkaroTheme::displayFont(18));
        label->setContentsMargins(24, 4, 24, 8);
        cardLayout()->addWidget(label);
    }
}

ListRow* BottomSheetRoute::addRow(const QString& iconName, const QString& label, const QVariant& result,
                                  bool danger) {
    auto* row = new ListRow(label, QString(), card());
    row->setIconName(iconName);
    row->setDanger(danger);
    row->setContentsMargins(8, 0, 8, 0);
    // The result is captured by value, since the caller's reference may be gone by the time of the
    // click.
    connect(row, &QAbstractButton::clicked, this, [this, result] { close(result); });
    cardLayout()->addWidget(row);
    return row;
}

void BottomSheetRoute::addContent(QWidget* content) {
    content->setParent(card());
    cardLayout()->addWidget(content);
}
