/*
 * Builds a message view from a row that must name both ids.
 */
#include "app/models/message_view.h"

#include "app/models/row_reader.h"

MessageView MessageView::fromMap(const QJsonObject& row) {
    const RowReader r(row);
    return MessageView({.messageId = r.text("message_id"), .userId = r.text("user_id")});
}
