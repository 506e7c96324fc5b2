#pragma once

#include <QCoroTask>
#include <QDateTime>
#include <QString>

class ChatSummary;
class QWidget;

// The chat-level flows that several screens offer in the same words. Each asks the user, calls one
// operation of the chat service, and reports the outcome itself (a short snack bar, or the error);
// those answering a boolean answer true when something changed, so that the caller can reload.

// "Notificaciones activadas", "Silenciado", or "Silenciado hasta " and the end. A mute whose end
// has passed counts as not muted.
QString mutedLabel(const ChatSummary& chat, const QDateTime& now = QDateTime::currentDateTime());

// Unmutes a muted chat at once; otherwise asks for how long.
QCoro::Task<bool> muteFlow(QWidget* context, ChatSummary chat);

// Deletes a one-to-one chat (optionally for the other person too), empties the saved notes, or
// leaves (or, for its owner, deletes) a group or channel.
QCoro::Task<bool> deleteChatFlow(QWidget* context, ChatSummary chat);

// Opens only http and https addresses; a link from someone who is not a contact is shown first,
// with its host in both its written and its ASCII (punycode) form.
QCoro::Task<> openLinkSafely(QWidget* context, QString link, bool fromStranger);
