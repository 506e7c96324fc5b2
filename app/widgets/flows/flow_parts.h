#pragma once

#include <QString>
#include <QWidget>

// Small views shared by the flows' sheets and dialogs.
namespace flow_parts {

// The first row of a sheet: an icon, a bold title and an optional line below it.
QWidget* sheetHeading(const QString& iconName, const QString& title, const QString& subtitle = QString(),
                      int subtitleLines = 1);
// A line of smaller text in the muted colour, wrapped.
QWidget* note(const QString& text);

}  // namespace flow_parts
