#pragma once

#include "app/widgets/kit/overlay_route.h"

class ListRow;

// A sheet sliding up from the bottom with rounded top corners and a drag handle; rows close it
// with their own result.
class BottomSheetRoute : public OverlayRoute {
    Q_OBJECT
public:
    explicit BottomSheetRoute(const QString& title = QString(), QWidget* parent = nullptr);

    ListRow* addRow(const QString& iconName, const QString& label, const QVariant& result,
                    bool danger = false);
    void addContent(QWidget* content);
};
