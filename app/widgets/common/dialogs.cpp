#include "app/widgets/common/dialogs.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>

#include "app/widgets/kit/button.h"
#include "app/widgets/kit/dialog_route.h"
#include "app/widgets/kit/text_field.h"

QCoro::Task<bool> confirm(QWidget* context, QString title, QString message, QString action, bool danger) {
    Navigator* nav = Navigator::of(context);
    if (!nav) co_return false;
    auto* dialog = new DialogRoute(title);
    dialog->setMessage(message);
    dialog->addAction(QStringLiteral("Cancelar"), false);
    dialog->addAction(action, true, danger);
    auto shown = nav->push(dialog);
    const QVariant result = co_await shown;
    co_return result.isValid() && result.toBool();
}

QCoro::Task<std::optional<QString>> promptText(QWidget* context, QString title, PromptOptions options) {
    Navigator* nav = Navigator::of(context);
    if (!nav) co_return std::nullopt;
    auto* dialog = new DialogRoute(title);
    auto* field = new TextField(QString(), std::max(1, options.maxLines));
    field->setHint(options.hint);
    field->setText(options.initial);
    if (field->editor()->accessibleName().isEmpty()) field->editor()->setAccessibleName(title);
    dialog->setContent(field);
    dialog->addAction(QStringLiteral("Cancelar"), QVariant());
    auto* save = dialog->addButton(options.action);
    QObject::connect(save, &QPushButton::clicked, dialog, [dialog, field] { dialog->close(field->text()); });
    if (options.maxLines <= 1)
        QObject::connect(field, &TextField::submitted, dialog,
                         [dialog](const QString& text) { dialog->close(text); });
    auto shown = nav->push(dialog);
    field->focusEditor();
    if (field->lineEdit()) field->lineEdit()->selectAll();
    const QVariant result = co_await shown;
    if (!result.isValid()) co_return std::nullopt;
    co_return result.toString();
}
