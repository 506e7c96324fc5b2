#pragma once

#include <QWidget>

class QLayout;

// A rounded chip naming someone who was picked, with a button that takes them off again ("Quitar a
// <name>"). `leading` (an avatar, say) goes before the name when given; the chip owns it.
class RemovableChip : public QWidget {
    Q_OBJECT
public:
    RemovableChip(const QString& name, QWidget* leading, QWidget* parent);

signals:
    void removeClicked();
};

// Takes every item out of `layout`; its widgets go later, since the one that was pressed may still be in
// its click handler.
void emptyLayoutLater(QLayout* layout);
