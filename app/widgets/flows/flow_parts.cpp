/*
 * Builds the heading rows and notes that the flows place in their sheets. A heading's subtitle is
 * an ordinary label when one line is enough, and a custom widget when it may take more. That
 * widget computes its wrapped lines afresh for both measuring and painting, so its height matches
 * what it draws. Colours and fonts come from the theme when the widgets are built, except that the
 * custom widget asks for its colour on each paint.
 */
#include "app/widgets/flows/flow_parts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QTextLayout>
#include <QVBoxLayout>

#include "app/theme.h"
#include "app/widgets/kit/icons.h"

namespace {

// Plain text cut after a number of lines, the last one ending in an ellipsis (QLabel cannot elide
// wrapped text).
class ElidedText : public QWidget {
public:
    ElidedText(const QString& text, int maxLines) : text_(text), maxLines_(maxLines) {
        setFont(VelkaroTheme::textFont(13));
        setAccessibleName(text);
        // The height is not free to stretch: it follows from the width through heightForWidth.
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        setMinimumWidth(80);
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
        // Empty text yields no lines and so a height of 0.
        return int(lines(width).size()) * fontMetrics().lineSpacing();
    }
    QSize sizeHint() const override { return {260, heightForWidth(260)}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setPen(VelkaroTheme::muted(this));
        p.setFont(font());
        const QFontMetrics fm = fontMetrics();
        // drawText takes the baseline, so the first line starts one ascent below the top edge.
        int y = fm.ascent();
        for (const QString& line : lines(width())) {
            p.drawText(0, y, line);
            y += fm.lineSpacing();
        }
    }
    // A new width can change the number of lines, so the parent layout has to ask for the height
    // again.
    void resizeEvent(QResizeEvent*) override { updateGeometry(); }

private:
    QStringList lines(int width) const {
        QStringList out;
        if (text_.isEmpty() || width <= 0) return out;
        const QFontMetrics fm = fontMetrics();
        QString flat = text_;
        // QTextLayout does not break lines at a newline character. The replacement is one for one,
        // so positions in the layout remain valid in flat.
        flat.replace(QLatin1Char('\n'), QLatin1Char(' '));
        QTextLayout layout(flat, font());
        layout.beginLayout();
        for (;;) {
            QTextLine line = layout.createLine();
            if (!line.isValid()) break;
            line.setLineWidth(width);
            // The last permitted line takes all the remaining text, not just what fits, so that
            // elidedText can see whether anything is cut. With a limit of 2, this happens once out
            // holds one line; a remainder that fits is left without an ellipsis.
            if (out.size() + 1 == maxLines_) {
                out.append(fm.elidedText(flat.mid(line.textStart()), Qt::ElideRight, width));
                break;
            }
            // Wrapping leaves the space at the break on the line before it, and trimming removes
            // it.
            out.append(flat.mid(line.textStart(), line.textLength()).trimmed());
        }
        layout.endLayout();
        return out;
    }

    QString text_;
    int maxLines_;
};

}  // namespace

namespace flow_parts {

QWidget* sheetHeading(const QString& iconName, const QString& title, const QString& subtitle,
                      int subtitleLines) {
    auto* box = new QWidget;
    box->setAccessibleName(title);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(24, 4, 24, 10);
    row->setSpacing(16);
    auto* icon = new QLabel(box);
    icon->setFixedSize(24, 24);
    icon->setPixmap(icons::pixmap(iconName, VelkaroTheme::accentText(box), 24, box->devicePixelRatioF()));
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* heading = new QLabel(title, box);
    heading->setTextFormat(Qt::PlainText);
    heading->setWordWrap(true);
    heading->setFont(VelkaroTheme::textFont(16, QFont::Bold));
    texts->addWidget(heading);
    if (!subtitle.isEmpty()) {
        if (subtitleLines > 1) {
            // Created without a parent; adding the texts layout to the row below hands it to box.
            texts->addWidget(new ElidedText(subtitle, subtitleLines));
        } else {
            auto* line = new QLabel(subtitle, box);
            line->setTextFormat(Qt::PlainText);
            line->setFont(VelkaroTheme::textFont(13));
            QPalette pal = line->palette();
            pal.setColor(QPalette::WindowText, VelkaroTheme::muted(box));
            line->setPalette(pal);
            texts->addWidget(line);
        }
    }
    row->addLayout(texts, 1);
    return box;
}

// The label is returned without a parent, so the caller has to place it in a layout or widget that
// takes it over.
QWidget* note(const QString& text) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(VelkaroTheme::textFont(13));
    label->setContentsMargins(24, 8, 24, 4);
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, VelkaroTheme::muted(label));
    label->setPalette(pal);
    return label;
}

}  // namespace flow_parts
