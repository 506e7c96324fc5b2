#pragma once

#include <QCoroTask>
#include <QImage>
#include <QWidget>
#include <optional>

#include "platform/async/lifetime.h"

// The corner radii of a clipped picture.
struct AttachmentCorners {
    qreal topLeft = 0;
    qreal topRight = 0;
    qreal bottomRight = 0;
    qreal bottomLeft = 0;
    static AttachmentCorners all(qreal r) { return {r, r, r, r}; }
};

// A stored picture of a message, shown through a signed address of its path in the attachments
// bucket. Until the address and the picture are there (or when either fails) a placeholder
// holds the place; a tap opens the conversation's gallery, or the picture alone.
class AttachmentImage : public QWidget {
    Q_OBJECT
public:
    using Corners = AttachmentCorners;

    static constexpr int kPlaceholderHeight = 180;

    explicit AttachmentImage(QString path, std::optional<int> width = std::nullopt, Corners radius = {},
                             QWidget* parent = nullptr);

    void setPath(const QString& path);
    const QString& path() const { return path_; }
    // The signed address once known.
    const std::optional<QString>& url() const { return url_; }
    bool showsPicture() const { return !picture_.isNull(); }

    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void request();
    QCoro::Task<> fetchUrl(QString path, quint64 generation);
    QCoro::Task<> fetchPicture(QString url, quint64 generation);
    void showUrl(const QString& url);
    int boxWidth() const;

    QString path_;
    std::optional<int> width_;
    Corners radius_;
    std::optional<QString> url_;
    QImage picture_;
    // Bumped by every new path: answers for an earlier one are dropped.
    quint64 generation_ = 0;
    Lifetime life_;
};
