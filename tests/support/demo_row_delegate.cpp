/*
 * Generates demo rows and then measures, describes and paints them in two looks, contact cards and
 * chat bubbles. One layout function turns a row's values and width into rectangles, and height,
 * interactive regions and painting all go through it, so they agree as long as they are given the
 * same width. Check marks and slider positions live here by row id, not in the model; a press or a
 * new value changes them and then asks for that row to be repainted.
 */
#include "tests/support/demo_row_delegate.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

#include "app/theme.h"

namespace {

// The generator picks from this table with a literal modulo of 10, so the number of entries and
// that modulo must change together. Adjacent literals form a single entry.
const char* const kSentences[] = {
    "Hola",
    "¿Vienes esta tarde?",
    "Sí, llego sobre las siete y media si no hay mucho tráfico en la entrada de la ciudad.",
    "Vale 👍",
    "He dejado las llaves en el buzón, la del portal es la pequeña y la de casa la que tiene el llavero "
    "rojo. "
    "Si no abre a la primera, empuja un poco la puerta hacia dentro.",
    "Mira esto",
    "Perfecto, gracias.",
    "Mañana no puedo: tengo médico a primera hora y luego una reunión que seguro se alarga.",
    "¿Te acuerdas del nombre de aquel restaurante del puerto?",
    "Ja, ja, ja",
};
// Ten entries, matched by the literal modulo of 10 in both generators.
const char* const kNames[] = {"Marta Ruiz",   "Ana María López",  "Jorge", "Lucía Fernández", "Pablo",
                              "Carmen Vidal", "Íñigo Etxeberria", "Sara",  "Tomás Gil",       "Nuria"};
// Six entries, matched by the modulo of 6 in contacts(). Their different lengths give rows of
// different heights.
const char* const kStatus[] = {
    "Disponible",
    "En el trabajo, escribe si es urgente",
    "De vacaciones hasta el lunes. Contestaré a la vuelta; para cosas del piso, habla con Jorge.",
    "Escuchando música",
    "Última vez hoy a las 9:41",
    "Fotógrafa. Bodas, retratos y algún viaje largo cuando se puede; los encargos de marzo y abril ya están "
    "cerrados, escribe para mayo o junio y te cuento fechas y precios.",
};

constexpr int kPad = 12;
// Avatar size in chat rows; contact cards use 40 instead.
constexpr int kAvatar = 32;

// Takes at most two initials and skips words that do not start with a letter. "Ana María López 1"
// gives "AM", and "Jorge 2" gives "J" because the number is passed over.
QString initials(const QString& name) {
    QString out;
    for (const QString& part : name.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (!part.at(0).isLetter()) continue;
        out += part.at(0).toUpper();
        if (out.size() == 2) break;
    }
    return out;
}

// Fills what the regions have in common; check state and slider value are set by the caller where
// they apply.
RowRegion region(const QString& key, const QRect& rect, QAccessible::Role role, const QString& name) {
    RowRegion r;
    r.key = key;
    r.rect = rect;
    r.role = role;
    r.name = name;
    return r;
}

// Only the hue, 0 to 359, comes from the hash. Saturation and lightness are fixed, so the same
// name gets the same colour in each row.
QColor seedColor(const QString& seed) {
    return QColor::fromHsl(int(qHash(seed) % 360), 140, 120);
}

}  // namespace

DemoRowDelegate::DemoRowDelegate(Look look, QObject* parent)
    : ListRowDelegate(parent),
      look_(look),
      body_(VelkaroTheme::textFont(15)),
      small_(VelkaroTheme::textFont(12)),
      bold_(VelkaroTheme::textFont(15, QFont::DemiBold)) {}

QList<KeyedItem> DemoRowDelegate::conversation(int count, const QString& idPrefix) {
    QList<KeyedItem> items;
    items.reserve(count);
    for (int i = 0; i < count; ++i) {
        QVariantMap v;
        // Runs in a cycle of six rows: 0 and 1 are mine, 2 to 5 are not, 6 and 7 are mine again.
        const bool mine = (i / 2) % 3 == 0;
        // Mixes the sentences without randomness, so the same index gives the same text: rows 0,
        // 1, 2 and 3 take entries 0, 7, 4 and 2. The number at the end keeps repeated sentences
        // distinct.
        v[QStringLiteral("text")] =
            QString::fromUtf8(kSentences[(i * 7 + i / 3) % 10]) + QStringLiteral(" #%1").arg(i);
        v[QStringLiteral("author")] = mine ? QString() : QString::fromUtf8(kNames[i % 10]);
        v[QStringLiteral("mine")] = mine;
        // Rows 5, 16, 27 and so on get a link.
        if (i % 11 == 5)
            v[QStringLiteral("link")] = QStringLiteral("https://velkaro.example/fotos/%1").arg(i);
        // Rows 8, 21, 34 and so on are voice messages. Row 60 is the first with both a link and
        // voice; layout() then takes the voice branch and leaves the link out.
        if (i % 13 == 8) v[QStringLiteral("voice")] = true;
        // The id also keys the check marks and slider positions, so lists shown by the same
        // delegate need different prefixes to keep their state apart.
        items.append({idPrefix + QString::number(i), v});
    }
    return items;
}

QList<KeyedItem> DemoRowDelegate::contacts(int count, const QString& idPrefix) {
    QList<KeyedItem> items;
    items.reserve(count);
    for (int i = 0; i < count; ++i) {
        QVariantMap v;
        v[QStringLiteral("name")] = QString::fromUtf8(kNames[i % 10]) + QStringLiteral(" %1").arg(i);
        // Steps through the table backwards after the first row: 0, 5, 4, 3, 2, 1.
        v[QStringLiteral("status")] = QString::fromUtf8(kStatus[(i * 5) % 6]);
        v[QStringLiteral("text")] = v[QStringLiteral("name")];
        items.append({idPrefix + QString::number(i), v});
    }
    return items;
}

// Returns rectangles relative to the row's top left corner. A part the row does not have keeps a
// null rectangle, which is how regions() and paint() know to leave it out.
DemoRowDelegate::Geometry DemoRowDelegate::layout(const QModelIndex& index, int width) const {
    const QVariantMap v = index.data(KeyedListModel::ValueRole).toMap();
    Geometry g;
    if (look_ == Look::Contacts) {
        const int textLeft = kPad + 40 + 14;
        // The 48 taken off the right holds the 24 wide check box with 12 on either side. At width
        // 400 the text starts at 66 and gets 286; the floor of 40 keeps a usable wrap width in
        // very narrow rows.
        const int textWidth = std::max(40, width - textLeft - 48);
        // Must be the font paint() uses for the status, or the wrapped text would not fit the
        // height reserved here.
        const QFontMetrics fm(small_);
        const QRect status = fm.boundingRect(QRect(0, 0, textWidth, 10000), Qt::TextWordWrap,
                                             v.value(QStringLiteral("status")).toString());
        // Name line, gap and wrapped status. A status 16 high gives 38, so the avatar's 40 decides
        // and the row is 64 high; longer ones make the row grow.
        const int textHeight = 20 + 2 + status.height();
        g.height = 12 + std::max(40, textHeight) + 12;
        g.avatar = QRect(kPad, (g.height - 40) / 2, 40, 40);
        g.name = QRect(textLeft, 12, textWidth, 20);
        g.status = QRect(textLeft, 34, textWidth, status.height());
        g.check = QRect(width - kPad - 24, (g.height - 24) / 2, 24, 24);
        return g;
    }
    const bool mine = v.value(QStringLiteral("mine")).toBool();
    const int lead = mine ? 0 : kAvatar + 8;
    // At most 72 percent of the row, but less where avatar and margins need the space. At width
    // 400 both sides get 288; at 300 a received bubble is held to 212 while an own one gets 216.
    const int maxBubble = std::max(80, std::min(int(width * 0.72), width - 2 * kPad - lead - 24));
    int contentWidth = 0;
    // From here y and the part rectangles are relative to the bubble, starting below its top
    // padding; they are moved into the row once the bubble's position is known.
    int y = 8;
    if (v.value(QStringLiteral("voice")).toBool()) {
        contentWidth = 220;
        g.play = QRect(12, y, 36, 36);
        // Ends at 56 + 176 = 232, which is the left padding of 12 plus the content width of 220.
        g.slider = QRect(56, y + 12, contentWidth - 56 + 12, 12);
        y += 36;
    } else {
        const QFontMetrics fm(body_);
        const QRect text = fm.boundingRect(QRect(0, 0, maxBubble - 24, 100000), Qt::TextWordWrap,
                                           v.value(QStringLiteral("text")).toString());
        // Uses the measured width, not the maximum, so the bubble shrinks to fit a short text.
        g.text = QRect(12, y, text.width(), text.height());
        contentWidth = text.width();
        y += text.height();
        const QString link = v.value(QStringLiteral("link")).toString();
        if (!link.isEmpty()) {
            const QFontMetrics lm(body_);
            const int w = std::min(maxBubble - 24, lm.horizontalAdvance(link) + 2);  // no eliding by rounding
            g.link = QRect(12, y + 2, w, lm.height());
            contentWidth = std::max(contentWidth, w);
            y += lm.height() + 2;
        }
    }
    // Keeps very short messages from making a narrower bubble; the time is drawn across this same
    // width.
    contentWidth = std::max(contentWidth, 44);
    // Reserves the line at the bottom where paint() puts the time, with a gap above and padding
    // below.
    y += 2 + QFontMetrics(small_).height() + 6;
    const int bubbleWidth = contentWidth + 24;
    // Own bubbles sit against the right margin. A voice bubble is 244 wide, so at width 400 it
    // starts at 144 if mine and at 52 if received, after the avatar.
    const int left = mine ? width - kPad - bubbleWidth : kPad + lead;
    g.bubble = QRect(left, 3, bubbleWidth, y);
    // The same offset as the bubble itself, so the parts stay inside it.
    for (QRect* r : {&g.text, &g.link, &g.play, &g.slider})
        if (!r->isNull()) r->translate(left, 3);
    // Leaves 3 above and 3 below the bubble. The avatar then ends level with the bubble's bottom
    // edge.
    g.height = y + 6;
    if (!mine) g.avatar = QRect(kPad, g.height - 3 - kAvatar, kAvatar, kAvatar);
    return g;
}

int DemoRowDelegate::measure(const QModelIndex& index, int width) const {
    return layout(index, width).height;
}

// The keys given here are the ones press(), setRegionValue() and paint() compare with, so renaming
// one means changing it in all of them.
QList<RowRegion> DemoRowDelegate::regions(const QModelIndex& index, const QSize& size) const {
    const QVariantMap v = index.data(KeyedListModel::ValueRole).toMap();
    const Geometry g = layout(index, size.width());
    const QString id = index.data(KeyedListModel::IdRole).toString();
    QList<RowRegion> out;
    if (look_ == Look::Contacts) {
        const QString name = v.value(QStringLiteral("name")).toString();
        out.append(region(QStringLiteral("avatar"), g.avatar, QAccessible::Button,
                          QStringLiteral("Perfil de ") + name));
        RowRegion check = region(QStringLiteral("check"), g.check, QAccessible::CheckBox,
                                 QStringLiteral("Seleccionar ") + name);
        check.checkable = true;
        check.checked = checked_.contains(id);
        out.append(check);
        return out;
    }
    if (!g.avatar.isNull())
        out.append(region(QStringLiteral("avatar"), g.avatar, QAccessible::Button,
                          QStringLiteral("Perfil de ") + v.value(QStringLiteral("author")).toString()));
    if (!g.link.isNull())
        out.append(region(QStringLiteral("link"), g.link, QAccessible::Link,
                          v.value(QStringLiteral("link")).toString()));
    if (!g.play.isNull()) {
        out.append(region(QStringLiteral("play"), g.play, QAccessible::Button, QStringLiteral("Reproducir")));
        RowRegion slider =
            region(QStringLiteral("position"), g.slider, QAccessible::Slider, QStringLiteral("Posición"));
        // A row whose slider was never moved starts at 0.
        slider.value = positions_.value(id, 0.0);
        out.append(slider);
    }
    return out;
}

// Row 0 of a conversation reads "Tú: Hola #0", and row 8, a voice message, "Tomás Gil: Mensaje de
// voz".
QString DemoRowDelegate::accessibleName(const QModelIndex& index) const {
    const QVariantMap v = index.data(KeyedListModel::ValueRole).toMap();
    if (look_ == Look::Contacts) return v.value(QStringLiteral("name")).toString();
    const QString who = v.value(QStringLiteral("mine")).toBool()
                            ? QStringLiteral("Tú")
                            : v.value(QStringLiteral("author")).toString();
    const QString what = v.value(QStringLiteral("voice")).toBool()
                             ? QStringLiteral("Mensaje de voz")
                             : v.value(QStringLiteral("text")).toString();
    return who + QStringLiteral(": ") + what;
}

void DemoRowDelegate::press(const RowPress& p) {
    // Recorded before any filtering, so presses that change nothing are kept too.
    presses.append(p);
    if (p.kind == RowPressKind::Press && p.regionKey == QStringLiteral("check")) {
        // remove() returns false when the id was not in the set, so a single lookup decides
        // between unchecking and checking.
        if (!checked_.remove(p.rowId)) checked_.insert(p.rowId);
        emit repaintRow(p.rowId);
    }
}

void DemoRowDelegate::swiped(const QModelIndex& index, int direction) {
    // Stores the id instead of the index, since a QModelIndex is not meant to be kept across model
    // changes.
    swipes.append({index.data(KeyedListModel::IdRole).toString(), direction});
}

void DemoRowDelegate::setRegionValue(const QModelIndex& index, const QString& key, double value) {
    // The slider is the only region with a value that can be set; other keys are ignored without a
    // repaint.
    if (key != QStringLiteral("position")) return;
    const QString id = index.data(KeyedListModel::IdRole).toString();
    // Taken as a share of the track: paint() puts 0 at its left end and 1 at its right.
    positions_.insert(id, value);
    emit repaintRow(id);
}

void DemoRowDelegate::paint(QPainter& p, const RowPaintContext& c) const {
    const QVariantMap v = c.index.data(KeyedListModel::ValueRole).toMap();
    const Geometry g = layout(c.index, c.rect.width());
    const bool dark = c.dark;
    p.setRenderHint(QPainter::Antialiasing);
    // Moves the origin to the row's corner, so the rectangles from layout() can be used unchanged
    // below.
    p.translate(c.rect.topLeft());
    const QColor text = VelkaroTheme::text(dark);
    const QColor muted = VelkaroTheme::muted(dark);
    auto focusRing = [&](const QRect& r, qreal radius) {
        QPen pen(VelkaroTheme::accentText(dark), 2);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        // Drawn 2 outside the part, with the radius enlarged by the same amount so that both
        // curves stay parallel.
        p.drawRoundedRect(QRectF(r).adjusted(-2, -2, 2, 2), radius + 2, radius + 2);
    };
    auto avatar = [&](const QRect& r, const QString& name) {
        p.setPen(Qt::NoPen);
        p.setBrush(seedColor(name));
        p.drawEllipse(r);
        p.setPen(Qt::white);
        // Scales with the circle but not below 10: 14 for a contact's 40 and 11 for a chat
        // avatar's 32.
        QFont f = VelkaroTheme::textFont(std::max(10, int(r.height() * 0.36)), QFont::Bold);
        p.setFont(f);
        p.drawText(r, Qt::AlignCenter, initials(name));
        if (c.hoveredRegion == QStringLiteral("avatar")) {
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(255, 255, 255, 50));
            p.drawEllipse(r);
        }
        if (c.focusedRegion == QStringLiteral("avatar")) focusRing(r, r.height() / 2.0);
    };

    if (look_ == Look::Contacts) {
        const QRect whole(0, 0, c.rect.width(), c.rect.height());
        // Focus on the row as a whole is shown like hover; focus on a part inside it gets a ring
        // around that part instead.
        if (c.hovered || (c.focused && c.focusedRegion.isEmpty())) {
            QColor hover = VelkaroTheme::field(dark);
            hover.setAlphaF(0.7);
            p.setPen(Qt::NoPen);
            p.setBrush(hover);
            p.drawRoundedRect(QRectF(whole).adjusted(4, 1, -4, -1), VelkaroTheme::kListRowRadius,
                              VelkaroTheme::kListRowRadius);
        }
        const QString name = v.value(QStringLiteral("name")).toString();
        avatar(g.avatar, name);
        p.setPen(text);
        p.setFont(bold_);
        // The name has one fixed line and is elided to fit, while the status may wrap because its
        // full height was reserved.
        p.drawText(g.name, Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetrics(bold_).elidedText(name, Qt::ElideRight, g.name.width()));
        p.setPen(muted);
        p.setFont(small_);
        p.drawText(g.status, Qt::TextWordWrap, v.value(QStringLiteral("status")).toString());
        const QString id = c.rowId;
        const bool on = checked_.contains(id);
        const auto colors = VelkaroTheme::components(dark);
        const QRectF box = QRectF(g.check).adjusted(3, 3, -3, -3);
        if (on) {
            p.setPen(Qt::NoPen);
            p.setBrush(colors.checkBox);
            p.drawRoundedRect(box, VelkaroTheme::kCheckBoxRadius, VelkaroTheme::kCheckBoxRadius);
            QPen tick(Qt::white, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
            p.setPen(tick);
            QPainterPath path;
            // The tick's corners are fractions of the box, so it scales with it; in the 18 wide
            // box it starts about 4 from the left and 9 from the top.
            path.moveTo(box.left() + box.width() * 0.24, box.top() + box.height() * 0.52);
            path.lineTo(box.left() + box.width() * 0.43, box.top() + box.height() * 0.70);
            path.lineTo(box.left() + box.width() * 0.77, box.top() + box.height() * 0.32);
            p.setBrush(Qt::NoBrush);
            p.drawPath(path);
        } else {
            p.setPen(QPen(muted, 2));
            p.setBrush(Qt::NoBrush);
            // The outline is 2 wide and centred on its path, so moving it in by 1 keeps its outer
            // edge level with the filled box.
            p.drawRoundedRect(box.adjusted(1, 1, -1, -1), VelkaroTheme::kCheckBoxRadius,
                              VelkaroTheme::kCheckBoxRadius);
        }
        if (c.focusedRegion == QStringLiteral("check")) focusRing(g.check, 6);
        return;
    }

    const bool mine = v.value(QStringLiteral("mine")).toBool();
    // Switches text, time and controls to white shades, but only on own bubbles and only when the
    // theme calls for it.
    const bool strong = mine && VelkaroTheme::mineStrong(dark);
    QColor fill = mine ? VelkaroTheme::mineBubble(dark) : VelkaroTheme::otherBubble(dark);
    if (c.hovered && c.hoveredRegion.isEmpty() && g.bubble.contains(g.bubble.center()))
        fill = fill.darker(104);
    p.setPen(Qt::NoPen);
    if (mine) {
        if (const auto gradient = VelkaroTheme::mineGradient(dark, g.bubble.height())) {
            // The theme's gradient is made for a height alone. Its ends are moved to this bubble's
            // top and bottom, since the bubble does not start at the row's upper edge.
            QLinearGradient shifted = *gradient;
            shifted.setStart(0, g.bubble.top());
            shifted.setFinalStop(0, g.bubble.bottom());
            p.setBrush(shifted);
        } else {
            p.setBrush(fill);
        }
    } else {
        p.setBrush(fill);
    }
    p.drawRoundedRect(QRectF(g.bubble), 16, 16);
    if (c.focused && c.focusedRegion.isEmpty()) focusRing(g.bubble, 16);
    const QColor ink = strong ? QColor(Qt::white) : text;
    QColor soft = strong ? QColor(255, 255, 255, 190) : muted;
    if (!g.avatar.isNull()) avatar(g.avatar, v.value(QStringLiteral("author")).toString());
    if (!g.play.isNull()) {
        p.setPen(Qt::NoPen);
        p.setBrush(strong ? QColor(255, 255, 255, 60) : VelkaroTheme::field(dark));
        p.drawEllipse(g.play);
        p.setBrush(ink);
        QPainterPath triangle;
        const QPointF m = QRectF(g.play).center();
        // The tip reaches 9 to the right and the base lies only 5 to the left, which puts the
        // triangle's centre of mass close to the middle of the circle.
        triangle.moveTo(m.x() - 5, m.y() - 8);
        triangle.lineTo(m.x() + 9, m.y());
        triangle.lineTo(m.x() - 5, m.y() + 8);
        triangle.closeSubpath();
        p.drawPath(triangle);
        if (c.focusedRegion == QStringLiteral("play")) focusRing(g.play, 18);
        const qreal at = positions_.value(c.rowId, 0.0);
        const QRectF track(g.slider.left(), g.slider.center().y() - 2, g.slider.width(), 4);
        p.setBrush(soft);
        p.drawRoundedRect(track, 2, 2);
        p.setBrush(strong ? QColor(Qt::white) : VelkaroTheme::accentText(dark));
        // The knob's centre is a share of the track's width: at 0.25 on a track 176 wide it sits
        // 44 from the left end.
        p.drawEllipse(QPointF(track.left() + track.width() * at, track.center().y()), 6, 6);
        if (c.focusedRegion == QStringLiteral("position")) focusRing(g.slider, 6);
    } else {
        p.setPen(ink);
        p.setFont(body_);
        p.drawText(g.text, Qt::TextWordWrap, v.value(QStringLiteral("text")).toString());
        if (!g.link.isNull()) {
            QFont link = body_;
            link.setUnderline(true);
            p.setFont(link);
            p.setPen(strong ? QColor(Qt::white) : VelkaroTheme::accentText(dark));
            // Elided only when the address is wider than the bubble allows; otherwise layout()
            // made the rectangle wide enough for all of it.
            p.drawText(g.link, Qt::AlignLeft | Qt::AlignVCenter,
                       QFontMetrics(link).elidedText(v.value(QStringLiteral("link")).toString(),
                                                     Qt::ElideRight, g.link.width()));
            if (c.focusedRegion == QStringLiteral("link")) focusRing(g.link, 4);
        }
    }
    p.setPen(soft);
    p.setFont(small_);
    const int row = c.index.row();
    // Made up from the row number, one minute per row from 9:00: row 75 shows 10:15, and after
    // 20:59 it starts again. It follows the position, not the id, so a row that moves shows
    // another time.
    const QString time =
        QStringLiteral("%1:%2").arg(9 + (row / 60) % 12).arg(row % 60, 2, 10, QLatin1Char('0'));
    p.drawText(g.bubble.adjusted(12, 0, -12, -5), Qt::AlignRight | Qt::AlignBottom, time);
}
