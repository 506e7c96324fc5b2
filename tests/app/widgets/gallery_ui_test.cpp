// Renders every shared view in the light and dark theme of several palettes to PNG files, for
// people to look at. Set VELKARO_GALLERY_DIR to keep the pictures; run it under Xvfb to see the
// real window system's rendering.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QGridLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>
#include <functional>

#include "app/app_font.h"
#include "app/bubble_color.h"
#include "app/missing_config_app.h"
#include "app/services/wallpaper.h"
#include "app/theme.h"
#include "app/theme_palette.h"
#include "app/velkaro_app.h"
#include "app/widgets/common/avatar.h"
#include "app/widgets/common/day_chip.h"
#include "app/widgets/common/dialogs.h"
#include "app/widgets/common/empty_state.h"
#include "app/widgets/common/image_viewer.h"
#include "app/widgets/common/readable_width.h"
#include "app/widgets/common/unread_badge.h"
#include "app/widgets/common/velkaro_logo.h"
#include "app/widgets/common/wallpaper_view.h"
#include "app/widgets/kit/bottom_sheet_route.h"
#include "app/widgets/kit/button.h"
#include "app/widgets/kit/chip.h"
#include "app/widgets/kit/keyed_list_model.h"
#include "app/widgets/kit/lazy_list_view.h"
#include "app/widgets/kit/list_row.h"
#include "app/widgets/kit/navigator.h"
#include "app/widgets/kit/snack_bar_host.h"
#include "app/widgets/kit/snacks.h"
#include "app/widgets/kit/spinner.h"
#include "app/widgets/kit/switch.h"
#include "app/widgets/kit/text_field.h"
#include "app/widgets/kit/top_bar.h"
#include "platform/async/detached.h"
#include "platform/prefs/prefs.h"
#include "tests/support/demo_row_delegate.h"
#include "tests/support/test_support.h"

using testing_support::run;
using testing_support::waitUntil;

namespace {

// Without VELKARO_GALLERY_DIR the pictures go to a temporary directory that is static, so it lasts
// as long as the test process and is then removed with its contents. With the variable set,
// mkpath() creates the chosen directory and its missing parents, and does no harm when it already
// exists.
QString outputDir() {
    static QTemporaryDir temp;
    const QString chosen = qEnvironmentVariable("VELKARO_GALLERY_DIR");
    const QString dir = chosen.isEmpty() ? temp.path() : chosen;
    QDir().mkpath(dir);
    return dir;
}

// Several passes, because handling one event can post more: showing a widget leads to layout
// requests, and those lead to repaints. This does not wait for timers that are not due yet, which
// is why shoot() adds a timed wait of its own.
void settle() {
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

// Shows the view in a window of its own, lets animations end, and saves a picture.
QImage shoot(QWidget* view, const QString& name, int waitMs = 350, QSize size = {720, 560}) {
    // The size is set before show() so that the first layout already has the dimensions of the
    // picture. For the boxes from withNavigator(), which are on screen already, the default size
    // equals the one they were given.
    view->resize(size);
    view->show();
    settle();
    // A nested event loop rather than a sleep, since animations advance only while events are
    // being handled.
    QEventLoop loop;
    QTimer::singleShot(waitMs, &loop, &QEventLoop::quit);  // transitions and reveals run out
    loop.exec();
    // grab() paints the widget and its children only. Overlapping windows don't matter, but a
    // popup in a window of its own has to be grabbed separately, as the menu in EveryView is.
    const QImage image = view->grab().toImage();
    image.save(QDir(outputDir()).filePath(name + QStringLiteral(".png")));
    return image;
}

// Compares every seventh pixel in both directions with the top left one, which is enough to tell a
// drawn view from a blank one. A 720 by 560 picture gives 103 x 80 = 8240 samples, and the first
// difference ends the search. Detail that falls between the samples goes unseen.
bool varied(const QImage& image) {
    const QRgb first = image.pixel(0, 0);
    for (int y = 0; y < image.height(); y += 7)
        for (int x = 0; x < image.width(); x += 7)
            if (image.pixel(x, y) != first) return true;
    return false;
}

// Builds one page with the kit's controls side by side in their different states. The page is
// returned without a parent and the caller hands it to shoot(), while TearDown() deletes it.
QWidget* controlsPage() {
    auto* page = new QWidget;
    page->setAutoFillBackground(true);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 12);
    auto* bar = new TopBar(QStringLiteral("Ajustes de apariencia"));
    bar->setBackVisible(true);
    column->addWidget(bar);
    auto* body = new QWidget;
    auto* grid = new QGridLayout(body);
    grid->setContentsMargins(16, 8, 16, 8);
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(10);

    // This layout has no parent yet, so the buttons added to it have none either. They become
    // children of body when addLayout() hands the row to the grid, and the same goes for the other
    // two rows built this way.
    auto* buttons = new QHBoxLayout;
    auto* filled = new Button(QStringLiteral("Guardar"));
    filled->setIconName(QStringLiteral("check"));
    buttons->addWidget(filled);
    buttons->addWidget(new Button(QStringLiteral("Cancelar"), Button::Variant::Outlined));
    buttons->addWidget(new Button(QStringLiteral("Más tarde"), Button::Variant::Text));
    auto* danger = new Button(QStringLiteral("Borrar"), Button::Variant::Text);
    danger->setDanger(true);
    buttons->addWidget(danger);
    auto* disabled = new Button(QStringLiteral("Enviar"));
    disabled->setEnabled(false);
    buttons->addWidget(disabled);
    buttons->addStretch(1);
    // The last two arguments are row span and column span: the mixed rows stretch over both
    // columns, while each text field and list row takes a single cell.
    grid->addLayout(buttons, 0, 0, 1, 2);

    // Switches, chips and radio buttons appear both on and off. The two radio buttons end up with
    // the same parent, which makes them exclusive, so checking the first leaves the second clear.
    auto* toggles = new QHBoxLayout;
    auto* on = new Switch(QStringLiteral("Avisos"));
    on->setChecked(true);
    toggles->addWidget(on);
    toggles->addWidget(new Switch(QStringLiteral("Sonido")));
    auto* chipA = new Chip(QStringLiteral("Todos"));
    chipA->setChecked(true);
    toggles->addWidget(chipA);
    toggles->addWidget(new Chip(QStringLiteral("No leídos")));
    toggles->addWidget(new Chip(QStringLiteral("Grupos")));
    auto* check = new QCheckBox(QStringLiteral("Recordar"));
    check->setChecked(true);
    toggles->addWidget(check);
    auto* radio = new QRadioButton(QStringLiteral("Claro"));
    radio->setChecked(true);
    toggles->addWidget(radio);
    toggles->addWidget(new QRadioButton(QStringLiteral("Oscuro")));
    toggles->addWidget(new Spinner(24));
    toggles->addStretch(1);
    grid->addLayout(toggles, 1, 0, 1, 2);

    auto* name = new TextField(QStringLiteral("Nombre"));
    // The tags in the text show in the picture whether the field prints them as they are or takes
    // them for markup.
    name->setText(QStringLiteral("Ana María <b>López</b>"));
    grid->addWidget(name, 2, 0);
    auto* user = new TextField(QStringLiteral("Usuario"));
    user->setPrefix(QStringLiteral("@"));
    user->setText(QStringLiteral("ana"));
    user->setError(QStringLiteral("Ese nombre de usuario ya existe."));
    grid->addWidget(user, 2, 1);
    auto* password = new TextField(QStringLiteral("Contraseña"));
    password->setPassword(true);
    password->setText(QStringLiteral("secreto"));
    grid->addWidget(password, 3, 0);
    // No label and no text, so that the hint is what can be seen.
    auto* empty = new TextField(QString());
    empty->setHint(QStringLiteral("Buscar"));
    grid->addWidget(empty, 3, 1);

    // The badges on this page carry 3, 7, 12 and 1000, so one picture shows how the shape copes
    // with counts from one digit to four.
    auto* row1 = new ListRow(QStringLiteral("Tema"), QStringLiteral("Según el sistema"));
    row1->setIconName(QStringLiteral("image"));
    row1->setTrailing(new UnreadBadge(3));
    grid->addWidget(row1, 4, 0);
    auto* row2 = new ListRow(QStringLiteral("Cerrar sesión"));
    row2->setIconName(QStringLiteral("close"));
    row2->setDanger(true);
    row2->setTrailing(new UnreadBadge(1000, true));
    grid->addWidget(row2, 4, 1);

    auto* chips = new QHBoxLayout;
    chips->addWidget(new DayChip(QStringLiteral("Hoy")));
    chips->addWidget(new DayChip(QStringLiteral("3 de marzo de 2025")));
    chips->addWidget(new UnreadBadge(12));
    chips->addWidget(new UnreadBadge(1000));
    chips->addWidget(new UnreadBadge(7, true));
    chips->addWidget(new VelkaroLogo(40));
    // The four avatars differ in what they are given: a name of several words, a single lower-case
    // name, an icon name, and no name but a picture URL.
    chips->addWidget(
        new Avatar({QStringLiteral("Ana María López"), QStringLiteral("u1"), {}, 40, {}, true, false}));
    chips->addWidget(new Avatar({QStringLiteral("marta"), QStringLiteral("u22"), {}, 40, {}, false, false}));
    chips->addWidget(new Avatar(
        {QStringLiteral("Notas"), QStringLiteral("x"), {}, 40, QStringLiteral("inbox"), false, false}));
    // The reserved .example domain has no real hosts, so this picture can't arrive and the avatar
    // is drawn without it.
    chips->addWidget(new Avatar({QString(),
                                 QStringLiteral("u9"),
                                 QStringLiteral("https://otro.example/a.png"),
                                 40,
                                 {},
                                 false,
                                 false}));
    chips->addStretch(1);
    grid->addLayout(chips, 5, 0, 1, 2);
    column->addWidget(body);
    // The stretch takes the spare height; without it the layout would spread the rows over the
    // whole page.
    column->addStretch(1);
    return page;
}

// A navigator with a page below and something opened on top.
QWidget* withNavigator(const std::function<void(Navigator*, Route*)>& open) {
    // The box comes back already shown and with open() already called. Whatever open() starts,
    // such as a dialog or a slide, goes on running while shoot() waits.
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* nav = new Navigator(box);
    layout->addWidget(nav);
    nav->keepOnTop(new SnackBarHost(nav));
    auto* home = new Route;
    home->setAutoFillBackground(true);
    auto* homeLayout = new QVBoxLayout(home);
    homeLayout->setContentsMargins(0, 0, 0, 0);
    homeLayout->addWidget(new TopBar(QStringLiteral("Chats")));
    for (const char* title : {"Grupo de la familia", "Marta", "Notas guardadas"}) {
        auto* row = new ListRow(QString::fromUtf8(title), QStringLiteral("Último mensaje"));
        row->setIconName(QStringLiteral("inbox"));
        homeLayout->addWidget(row);
    }
    homeLayout->addStretch(1);
    // Both sizes are set before the push so that the first route is placed at the final size. The
    // layout would not resize the navigator until the box is shown.
    box->resize(720, 560);
    nav->resize(720, 560);
    nav->push(home);
    box->show();
    // The home page has to be visible and laid out before open() puts something over it or uses it
    // as context.
    settle();
    open(nav, home);
    return box;
}

// Shows each kind of wallpaper value in a tile: none, every preset, and a picture file. The file
// has to exist until the page has been photographed, so the caller keeps its temporary directory
// alive that long.
QWidget* wallpapersPage(const QString& picture) {
    auto* page = new QWidget;
    page->setAutoFillBackground(true);
    auto* grid = new QGridLayout(page);
    grid->setSpacing(10);
    QList<std::optional<QString>> values{std::nullopt};
    for (const auto& p : wallpaperPresets()) values << QStringLiteral("preset:") + p.id;
    values << QStringLiteral("file:") + picture;
    int i = 0;
    for (const auto& v : values) {
        auto* tile = new QWidget;
        tile->setMinimumSize(150, 150);
        tile->setAutoFillBackground(true);
        QPalette pal = tile->palette();
        // The chat background goes on the tile, below the wallpaper view, so it is what shows
        // where there is no wallpaper.
        pal.setColor(QPalette::Window, VelkaroTheme::chatBackground(VelkaroTheme::isDark(nullptr)));
        tile->setPalette(pal);
        auto* l = new QVBoxLayout(tile);
        l->setContentsMargins(0, 0, 0, 0);
        auto* label = new QLabel(v.value_or(QStringLiteral("(ninguno)")));
        // The label holds a raw value, which may be a file path, and must not be read as rich
        // text.
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignCenter);
        l->addWidget(new WallpaperView(v, label));
        // Five tiles to a row: number 7 lands in row 1, column 2.
        grid->addWidget(tile, i / 5, i % 5);
        ++i;
    }
    return page;
}

// A page with a top bar over a 10,000-row list of demo rows.
QWidget* lazyListPage(const QString& title, LazyListView::Direction direction, DemoRowDelegate::Look look,
                      const std::function<void(LazyListView*)>& then = {}) {
    auto* page = new QWidget;
    page->setAutoFillBackground(true);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* bar = new TopBar(title);
    bar->setBackVisible(true);
    column->addWidget(bar);
    // The list is handed plain pointers to its model and delegate. Making the page their parent
    // keeps them alive as long as the page and frees them with it.
    auto* model = new KeyedListModel(page);
    auto* delegate = new DemoRowDelegate(look, page);
    // The rows are in place before the list sees the model, so it starts with all 10,000 instead
    // of receiving them as an insertion.
    model->setItems(look == DemoRowDelegate::Look::Bubbles ? DemoRowDelegate::conversation(10000)
                                                           : DemoRowDelegate::contacts(10000));
    auto* list = new LazyListView;
    list->setDirection(direction);
    list->setContentPadding(8, 8);
    // The cap begins to matter above 940 pixels, so the 720-wide pictures fill the width. In the
    // 1280-wide one a full-width viewport would leave (1280 - 900) / 2 = 190 pixels on each side,
    // a little less with a scroll bar.
    list->setWidthCap(900, 940);
    list->setDelegate(delegate);
    list->setModel(model);
    if (look == DemoRowDelegate::Look::Bubbles) {
        QPalette pal = page->palette();
        pal.setColor(QPalette::Window, VelkaroTheme::chatBackground(VelkaroTheme::isDark(nullptr)));
        page->setPalette(pal);
        // The page paints the chat colour; a viewport filling its own background would cover it.
        list->viewport()->setAutoFillBackground(false);
    }
    column->addWidget(list, 1);
    // The zero timer fires once events are handled, which is after shoot() has resized and shown
    // the page, so the callback finds a list with its real size. With the list as context, the
    // call is dropped if the list is deleted first.
    if (then) QTimer::singleShot(0, list, [list, then] { then(list); });
    return page;
}

// The palette id is also used in the file prefix and the test name, and GoogleTest allows only
// letters, digits and underscores there.
struct Look {
    const char* palette;
    bool dark;
};

// Each test runs once per look. The look is applied in SetUp(), before the test body creates any
// widget.
class Gallery : public ::testing::TestWithParam<Look> {
protected:
    void SetUp() override {
        // Stored preferences go first, so that nothing saved by an earlier test mixes with the
        // three choices made below. The theme is fetched and applied last, when palette, bubble
        // colour and font are set.
        Prefs::instance().clear();
        run(ThemePalette::instance().set(QString::fromLatin1(GetParam().palette)));
        run(BubbleColor::instance().set(0));
        run(AppFont::instance().set(QStringLiteral("redhat")));
        VelkaroTheme::apply(GetParam().dark ? VelkaroTheme::dark() : VelkaroTheme::light());
        // Keeps the looks from overwriting each other's files: "oceano" in dark gives
        // "oceano-dark-", and the controls page is then saved as oceano-dark-controls.png.
        prefix = QString::fromLatin1(GetParam().palette) + (GetParam().dark ? "-dark-" : "-light-");
    }
    void TearDown() override {
        // The tests never delete the views they create, so this is where they are freed. Until
        // then the earlier windows stay open behind the later ones.
        for (auto* w : QApplication::topLevelWidgets()) delete w;
        Prefs::instance().clear();
    }
    void expectPicture(QWidget* view, const char* name, int waitMs = 350) {
        // The checks below are EXPECT rather than ASSERT, so one bad view doesn't stop the
        // remaining pictures from being taken.
        const QImage image = shoot(view, prefix + QString::fromLatin1(name), waitMs);
        EXPECT_FALSE(image.isNull());
        EXPECT_TRUE(varied(image)) << name;
    }
    QString prefix;
};

// Opens the question and then stays suspended, since nobody answers it. Callers therefore launch
// it detached; waiting for it would block the test.
QCoro::Task<> openConfirm(QWidget* ctx) {
    auto asked = confirm(ctx, QStringLiteral("¿Borrar el chat?"),
                         QStringLiteral("Se borrarán los mensajes de este chat en este dispositivo."),
                         QStringLiteral("Borrar"), true);
    co_await asked;
}

QCoro::Task<> openPrompt(QWidget* ctx) {
    PromptOptions options;
    options.hint = QStringLiteral("Nombre del grupo");
    options.initial = QStringLiteral("Viaje a Lisboa");
    auto asked = promptText(ctx, QStringLiteral("Cambiar nombre"), options);
    co_await asked;
}

// Takes ten pictures for the current look. They only have to be non-uniform to pass; judging how
// they look is left to a person.
TEST_P(Gallery, EveryView) {
    expectPicture(controlsPage(), "controls");
    expectPicture(withNavigator([](Navigator*, Route* home) { launchDetached(openConfirm(home)); }),
                  "confirm");
    expectPicture(withNavigator([](Navigator*, Route* home) { launchDetached(openPrompt(home)); }), "prompt");
    expectPicture(withNavigator([](Navigator* nav, Route*) {
                      auto* sheet = new BottomSheetRoute(QStringLiteral("Mensaje"));
                      sheet->addRow(QStringLiteral("check"), QStringLiteral("Seleccionar"), 1);
                      sheet->addRow(QStringLiteral("add"), QStringLiteral("Reenviar"), 2);
                      sheet->addRow(QStringLiteral("close"), QStringLiteral("Borrar"), 3, true);
                      nav->push(sheet);
                  }),
                  "sheet");
    // The 30 seconds far outlast the wait in shoot(), so the message can't time out before the
    // picture is taken.
    expectPicture(withNavigator([](Navigator*, Route* home) {
                      showActionSnack(home, {QStringLiteral("Mensaje borrado"),
                                             QStringLiteral("Deshacer"),
                                             {},
                                             std::chrono::seconds(30),
                                             true});
                  }),
                  "snack");
    expectPicture(withNavigator([](Navigator* nav, Route*) {
                      auto* viewer = new ImageViewer(QString(), QStringLiteral("Foto de Marta"));
                      QImage picture(800, 500, QImage::Format_RGB32);
                      QPainter p(&picture);
                      QLinearGradient g(0, 0, 800, 500);
                      g.setColorAt(0, QColor(0x30, 0x80, 0xc0));
                      g.setColorAt(1, QColor(0xf0, 0xa0, 0x40));
                      p.fillRect(picture.rect(), g);
                      // The painter has to let go of the image before it is passed on, as a QImage
                      // shares its pixels when copied.
                      p.end();
                      viewer->setImage(picture);
                      nav->push(viewer);
                  }),
                  "viewer");
    {
        // A menu is a window of its own and sizes itself to its entries, so it doesn't go through
        // shoot(). popup() returns at once, where exec() would wait for a choice.
        QMenu menu;
        menu.addAction(QStringLiteral("Responder"));
        menu.addAction(QStringLiteral("Copiar texto"));
        menu.addSeparator();
        menu.addAction(QStringLiteral("Borrar"));
        menu.popup(QPoint(40, 40));
        settle();
        const QImage image = menu.grab().toImage();
        image.save(QDir(outputDir()).filePath(prefix + QStringLiteral("menu.png")));
        EXPECT_TRUE(varied(image));
        menu.hide();
    }
    // A page caught halfway through sliding in over the list.
    expectPicture(withNavigator([](Navigator* nav, Route*) {
                      // The wait for this picture is 60 ms instead of 350, so that the push is
                      // still under way. How far the page has come depends on the machine, and no
                      // position is checked.
                      auto* page = new Route;
                      page->setAutoFillBackground(true);
                      auto* layout = new QVBoxLayout(page);
                      layout->setContentsMargins(0, 0, 0, 0);
                      auto* bar = new TopBar(QStringLiteral("Marta"));
                      bar->setBackVisible(true);
                      layout->addWidget(bar);
                      layout->addStretch(1);
                      nav->push(page);
                  }),
                  "transition", 60);
    EmptyState::Options empty;
    empty.title = QStringLiteral("Todavía no hay chats");
    empty.message = QStringLiteral("Empieza una conversación con alguien de tus contactos.");
    empty.actionLabel = QStringLiteral("Nuevo chat");
    empty.onAction = [] {};
    auto* emptyPage = new QWidget;
    emptyPage->setAutoFillBackground(true);
    auto* emptyLayout = new QVBoxLayout(emptyPage);
    emptyLayout->addWidget(new ReadableWidth(new EmptyState(empty)));
    expectPicture(emptyPage, "empty");

    // Declared in the test body so that the file is still there while the wallpapers page is
    // drawn.
    QTemporaryDir dir;
    const QString picture = dir.filePath(QStringLiteral("foto.png"));
    QImage photo(300, 200, QImage::Format_RGB32);
    photo.fill(QColor(0x44, 0x99, 0x66));
    photo.save(picture);
    expectPicture(wallpapersPage(picture), "wallpapers");
}

TEST_P(Gallery, LazyLists) {
    using D = LazyListView::Direction;
    using L = DemoRowDelegate::Look;
    expectPicture(lazyListPage(QStringLiteral("Marta"), D::BottomUp, L::Bubbles), "list-bottom-up");
    expectPicture(lazyListPage(QStringLiteral("Contactos"), D::TopDown, L::Contacts), "list-top-down");
    // Halfway through the conversation, with a row that has the keyboard focus.
    expectPicture(lazyListPage(QStringLiteral("Marta"), D::BottomUp, L::Bubbles,
                               [](LazyListView* list) {
                                   // The jump is made without animation, so the row is in place
                                   // before it gets the focus. The fraction 0.4 puts its top at
                                   // 200 in a viewport 500 pixels high.
                                   list->scrollToRow(QStringLiteral("m5000"), 0.4, false);
                                   // Keyboard focus takes effect only in an active window, so
                                   // activation comes before setFocus().
                                   list->window()->activateWindow();
                                   list->setFocus();
                                   list->setFocusedRow(QStringLiteral("m5000"));
                               }),
                  "list-bottom-up-middle");
    // Calls shoot() directly because expectPicture() has no parameter for the size, and this
    // picture must be wider than the list's cap.
    const QImage wide = shoot(lazyListPage(QStringLiteral("Marta"), D::BottomUp, L::Bubbles),
                              prefix + QStringLiteral("list-bottom-up-wide"), 350, {1280, 640});
    EXPECT_TRUE(varied(wide));
}

// Six looks times the fourteen pictures of the two tests make 84 files. Names come out like
// Looks/Gallery.EveryView/oceanoDark.
INSTANTIATE_TEST_SUITE_P(Looks, Gallery,
                         ::testing::Values(Look{"velkaro", false}, Look{"velkaro", true},
                                           Look{"oceano", false}, Look{"oceano", true},
                                           Look{"terminal", false}, Look{"terminal", true}),
                         [](const auto& info) {
                             return std::string(info.param.palette) + (info.param.dark ? "Dark" : "Light");
                         });

// Runs outside the Gallery fixture, so it sets no look and uses the theme in force at that moment.
// With no TearDown() to rely on, it also deletes its widget itself.
TEST(GalleryPages, HelpPageAndLogo) {
    Prefs::instance().clear();
    auto* help = new MissingConfigApp;
    const QImage image = shoot(help, QStringLiteral("missing-config"));
    EXPECT_TRUE(varied(image));
    delete help;

    QImage logo(512, 512, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, so it is cleared before painting; what the mark doesn't
    // cover stays transparent in the PNG.
    logo.fill(Qt::transparent);
    QPainter p(&logo);
    VelkaroLogo::paintMark(p, QRectF(0, 0, 512, 512), QColor::fromRgba(appPalettes().front().red));
    p.end();
    EXPECT_TRUE(logo.save(QDir(outputDir()).filePath(QStringLiteral("logo.png"))));
}

}  // namespace
