#pragma once

#include <QCoroTask>
#include <QString>

#include "app/font_option.h"
#include "platform/async/observable.h"

// The font id the user chose, stored under "app_font"; unknown ids are kept as they are.
class AppFont : public Observable<QString> {
public:
    static AppFont& instance();

    QCoro::Task<> load();
    QCoro::Task<> set(QString id);

    const FontOption& font() const { return fontById(value()); }

private:
    AppFont() : Observable<QString>(QStringLiteral("redhat")) {}
};
