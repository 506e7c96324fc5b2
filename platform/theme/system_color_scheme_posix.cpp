#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QUuid>
#include <functional>

#include "platform/theme/system_color_scheme.h"

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kNamespace = QStringLiteral("org.freedesktop.appearance");
const QString kKey = QStringLiteral("color-scheme");
constexpr int kAnswerMs = 5000;

// Read wraps the value in one variant more than SettingChanged does; take off every layer.
bool isDark(QVariant value) {
    while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>())
        value = qvariant_cast<QDBusVariant>(value).variant();
    // 0: no preference, 1: prefer dark, 2: prefer light.
    return value.toUInt() == 1;
}

// QtDBus delivers signals only to slots of a QObject.
class PortalListener : public QObject {
    Q_OBJECT
public:
    std::function<void(bool)> onChange;

public slots:
    void settingChanged(const QString& space, const QString& key, const QDBusVariant& value) {
        if (space == kNamespace && key == kKey) onChange(isDark(value.variant()));
    }
};

}  // namespace

struct SystemColorScheme::Impl {
    explicit Impl(QDBusConnection connection) : bus(std::move(connection)) {}
    ~Impl() {
        if (!ownName.isEmpty()) QDBusConnection::disconnectFromBus(ownName);
    }
    QDBusConnection bus;
    QString ownName;  // a private connection of this object, for tests
    PortalListener listener;
};

SystemColorScheme& SystemColorScheme::instance() {
    static auto* scheme = new SystemColorScheme;
    return *scheme;
}

SystemColorScheme::SystemColorScheme(const QString& busAddress, QObject* parent) : QObject(parent) {
    QString name;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!busAddress.isEmpty()) {
        name = QStringLiteral("velkaro-color-scheme-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        bus = QDBusConnection::connectToBus(busAddress, name);
    }
    impl_ = std::make_unique<Impl>(bus);
    impl_->ownName = name;
    impl_->listener.onChange = [this](bool dark) { update(dark); };
    if (!bus.isConnected()) return;  // no desktop bus: light, as without a portal
    // The slot's parameter type must be known by name before QtDBus can match the signal to it.
    qRegisterMetaType<QDBusVariant>();
    bus.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), &impl_->listener,
                SLOT(settingChanged(QString, QString, QDBusVariant)));
    QDBusMessage read = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Read"));
    read << kNamespace << kKey;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(read, kAnswerMs), &impl_->listener);
    connect(watcher, &QDBusPendingCallWatcher::finished, &impl_->listener,
            [this](QDBusPendingCallWatcher* call) {
                const QDBusMessage reply = call->reply();
                if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
                    update(isDark(reply.arguments().first()));
                call->deleteLater();
            });
}

SystemColorScheme::~SystemColorScheme() = default;

void SystemColorScheme::update(bool dark) {
    if (dark == dark_) return;
    dark_ = dark;
    emit changed();
}

#include "system_color_scheme_posix.moc"
