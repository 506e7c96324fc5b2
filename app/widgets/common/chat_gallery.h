#pragma once

#include <QList>
#include <QObject>
#include <functional>

#include "app/models/message.h"

class QWidget;

// What a conversation publishes to the photos inside it: its photos, oldest first, and how to
// open its full-screen gallery at one of them. A view finds the nearest one above it.
class ChatGallery : public QObject {
    Q_OBJECT
public:
    // Pushes the gallery page at the photo with that index.
    using Opener = std::function<void(QWidget* context, const QList<Message>& photos, int index)>;

    // Published on `owner` (as its child) for every view below it.
    ChatGallery(QWidget* owner, Opener open);

    void setPhotos(QList<Message> photos) { photos_ = std::move(photos); }
    const QList<Message>& photos() const { return photos_; }

    // The nearest gallery published by the context or one of its ancestors; none outside a
    // conversation.
    static ChatGallery* maybeOf(const QWidget* context);
    // True after opening the gallery at the photo carrying that attachment path; false, opening
    // nothing, when no photo of the conversation has it.
    bool openPath(QWidget* context, const QString& path);

private:
    QList<Message> photos_;
    Opener open_;
};
