#pragma once

#include <optional>

#include "app/widgets/common/wallpaper_view.h"

// The wallpaper of one chat (or the global one without a chat), following every change.
class ChatBackdrop : public WallpaperView {
    Q_OBJECT
public:
    explicit ChatBackdrop(QWidget* child, std::optional<QString> chatId = std::nullopt,
                          QWidget* parent = nullptr);

private:
    void refresh();

    std::optional<QString> chatId_;
};
