/*
 * Connects a photo view to its conversation through the widget tree: the gallery is a direct child
 * object of its owner, so maybeOf() climbs from the view and the innermost gallery wins.
 */
#include "app/widgets/common/chat_gallery.h"

#include <QWidget>

ChatGallery::ChatGallery(QWidget* owner, Opener open) : QObject(owner), open_(std::move(open)) {}

ChatGallery* ChatGallery::maybeOf(const QWidget* context) {
    for (const QWidget* w = context; w; w = w->parentWidget()) {
        if (auto* gallery = w->findChild<ChatGallery*>(QString(), Qt::FindDirectChildrenOnly)) return gallery;
    }
    return nullptr;
}

bool ChatGallery::openPath(QWidget* context, const QString& path) {
    for (int i = 0; i < photos_.size(); ++i) {
        // If several photos share a path, the first one is opened.
        if (photos_[i].attachmentPath() != path) continue;
        if (open_) open_(context, photos_, i);
        return true;
    }
    return false;
}
