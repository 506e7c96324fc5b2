/*
 * Builds a static, centred page from the failed step's label, its error sentence and the log's
 * file name. All the work happens in the constructor, and the widgets belong to the page through
 * Qt's parent ownership.
 */
#include "app/startup_failure_page.h"

#include <QFileInfo>
#include <QLabel>
#include <QVBoxLayout>

#include "app/theme.h"
#include "app/widgets/common/velkaro_logo.h"

StartupFailurePage::StartupFailurePage(const QString& step, const QString& sentence, const QString& logFile,
                                       QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("startupFailure"));
    setAutoFillBackground(true);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 24, 24, 24);
    // This stretch and the equal one at the end share the spare height, which keeps the content
    // vertically centred.
    outer->addStretch(1);
    outer->addWidget(new VelkaroLogo(72, this), 0, Qt::AlignHCenter);
    outer->addSpacing(16);

    auto* title = new QLabel(QStringLiteral("No se pudo arrancar (%1)").arg(step), this);
    title->setObjectName(QStringLiteral("title"));
    title->setTextFormat(Qt::PlainText);
    title->setFont(VelkaroTheme::heading(3));
    title->setAlignment(Qt::AlignCenter);
    title->setWordWrap(true);
    outer->addWidget(title);
    outer->addSpacing(12);

    // Plain text keeps markup characters in an error sentence literal, and the lines can be
    // selected for copying. Only the file name of the log is shown, not its folder.
    for (const QString& line :
         {sentence, QStringLiteral("Los detalles están en %1").arg(QFileInfo(logFile).fileName())}) {
        auto* text = new QLabel(line, this);
        text->setTextFormat(Qt::PlainText);
        text->setAlignment(Qt::AlignCenter);
        text->setWordWrap(true);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        text->setFont(VelkaroTheme::textFont(14));
        outer->addWidget(text);
    }
    outer->addStretch(1);
}
