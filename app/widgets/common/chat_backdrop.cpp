/*
 * Hands the chat's wallpaper value to the base view, once at construction, as the signal reports
 * only later changes, then after each change.
 */
#include "app/widgets/common/chat_backdrop.h"

#include "app/services/wallpaper.h"

ChatBackdrop::ChatBackdrop(QWidget* child, std::optional<QString> chatId, QWidget* parent)
    : WallpaperView(std::nullopt, child, parent), chatId_(std::move(chatId)) {
    connect(&WallpaperController::instance(), &Notifier::changed, this, &ChatBackdrop::refresh);
    refresh();
}

void ChatBackdrop::refresh() {
    setValue(WallpaperController::instance().valueFor(chatId_));
}
