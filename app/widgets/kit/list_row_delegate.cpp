/*
 * Supplies fallback answers for rows whose delegate overrides none of these: a fixed height, no
 * regions, the display text as name.
 */
#include "app/widgets/kit/list_row_delegate.h"

int ListRowDelegate::estimate(const QModelIndex&, int) const {
    return 56;
}

QList<RowRegion> ListRowDelegate::regions(const QModelIndex&, const QSize&) const {
    return {};
}

QString ListRowDelegate::accessibleName(const QModelIndex& index) const {
    return index.data(Qt::DisplayRole).toString();
}
