/*
 * Checks the attachment image widget with pictures that really go through the chat service. The
 * fixture prepares an accepted direct chat with a bot account and a navigator holding one route.
 * Tests upload generated PNGs, read the stored message back with SQL and build views from its
 * attachment path. Views get their signed URL and picture later, so the tests poll for them, and
 * navigator depth tells whether a tap opened something.
 */
#include <QBuffer>
#include <QImage>
#include <QJsonDocument>
#include <QMouseEvent>
#include <QTest>

#include "app/services/chat_service.h"
#include "app/widgets/common/attachment_image.h"
#include "app/widgets/common/chat_gallery.h"
#include "app/widgets/common/image_viewer.h"
#include "app/widgets/kit/navigator.h"
#include "tests/app/services/chat_service_fixture.h"
#include "tests/support/test_support.h"

using namespace chat_fixture;
using testing_support::waitUntil;

namespace {

// Encodes a plain picture in memory, so a test chooses the pixel size and needs no file on disk.
QByteArray png(int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return out;
}

// Reads the row from the database as JSON instead of from the service, so the message carries the
// path that was actually stored.
Message messageOf(const QString& id) {
    return Message::fromMap(
        QJsonDocument::fromJson(
            serviceSql(QStringLiteral("select row_to_json(m) from messages m where id = '%1'").arg(id))
                .toUtf8())
            .object());
}

class AttachmentImageTest : public ChatServiceTest {
protected:
    // The order matters: the second account must exist before its profile can be marked as a bot
    // and before openDirect() can name it, and the chat id it returns selects the member rows to
    // accept.
    void SetUp() override {
        ChatServiceTest::SetUp();
        signUp(QStringLiteral("Yo"));
        auto bot = backend_fixture::signedUpClient(QStringLiteral("Robot"));
        serviceSql(QStringLiteral("update profiles set is_bot = true where id = '%1'").arg(bot.id()));
        chat = run(service().openDirect(bot.id()));
        serviceSql(
            QStringLiteral("update chat_members set status = 'accepted' where chat_id = '%1'").arg(chat));
        nav.resize(600, 800);
        nav.show();
        // With this first route in place the depth starts at 1, so a tap that opens a screen makes
        // it 2.
        home = new Route;
        nav.push(home);
    }
    // A stored picture of the given shape; its message.
    Message sendPicture(int w, int h) {
        const QString id = run(
            service().sendAttachment(chat, PickedFile{QStringLiteral("f.png"), png(w, h)}, {}, {}, false));
        return messageOf(id);
    }
    static void tap(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, w->rect().center()); }

    QString chat;
    Navigator nav;
    Route* home = nullptr;
};

}  // namespace

TEST_F(AttachmentImageTest, PlaceholderUntilThePictureThenItsHeightWithinThePhotoBox) {
    struct Case {
        const char* name;
        int w, h;
        std::optional<int> width;
        int placeholder, shown;
    };
    // At width 240 the 4:1 picture would be 60 high but is raised to 132, the 1:4 one would be 960
    // but is cut to 312, and the square keeps 240. Without a width the 500 passed to
    // heightForWidth() counts, giving 500 * 100 / 400 = 125.
    const Case cases[] = {
        {"wide, 240", 400, 100, 240, 180, 132},
        {"tall, 240", 100, 400, 240, 180, 312},
        {"square, 240", 200, 200, 240, 180, 240},
        {"no width", 400, 100, std::nullopt, 180, 125},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Message m = sendPicture(c.w, c.h);
        // Forgetting the signed URLs makes the view start without one, so the placeholder height
        // can be seen first.
        service().signedUrls.clear();
        auto* view =
            new AttachmentImage(*m.attachmentPath(), c.width, AttachmentImage::Corners::all(12), home);
        EXPECT_FALSE(view->url().has_value());
        EXPECT_EQ(view->heightForWidth(500), c.placeholder);
        ASSERT_TRUE(waitUntil([&] { return view->showsPicture(); }));
        EXPECT_EQ(view->heightForWidth(500), c.shown);
        // Known now: a new view shows it at once, without a placeholder frame.
        AttachmentImage again(*m.attachmentPath(), c.width);
        EXPECT_TRUE(again.showsPicture());
        delete view;
    }
}

TEST_F(AttachmentImageTest, APathThatCannotBeSignedStaysOnThePlaceholder) {
    // The count includes requests from the setup, so the test compares against this starting
    // value.
    const qsizetype signs = sentCount(QStringLiteral("POST /storage/v1/object/sign/attachments/"));
    AttachmentImage view(chat + QStringLiteral("/no_existe.png"), 240, {}, home);
    ASSERT_TRUE(waitUntil(
        [&] { return sentCount(QStringLiteral("POST /storage/v1/object/sign/attachments/")) == signs + 1; }));
    // The request has been sent but its answer may still be on the way. A failure changes nothing
    // that could be polled, hence the fixed wait.
    QTest::qWait(200);
    EXPECT_FALSE(view.url().has_value());
    EXPECT_FALSE(view.showsPicture());
    EXPECT_EQ(view.heightForWidth(500), 180);
    tap(&view);
    EXPECT_EQ(nav.depth(), 1);
}

// A tap opens the conversation's gallery at this photo when it knows it, else the picture alone.
TEST_F(AttachmentImageTest, ATapOpensTheGalleryAtThePhotoOrTheViewer) {
    const Message first = sendPicture(50, 50);
    const Message second = sendPicture(60, 40);
    const Message stranger = sendPicture(70, 30);
    std::optional<int> opened;
    auto* conversation = new QWidget(home);
    // The callback stands in for the gallery screen: it only records the index, so opening through
    // it leaves the navigator depth alone.
    auto* gallery = new ChatGallery(conversation, [&](QWidget*, const QList<Message>& photos, int index) {
        EXPECT_EQ(photos.size(), 2);
        opened = index;
    });
    // The third picture is left out on purpose, so its view has to take the other way.
    gallery->setPhotos({first, second});
    auto* bubble = new QWidget(conversation);
    auto* known = new AttachmentImage(*second.attachmentPath(), 240, {}, bubble);
    auto* unknown = new AttachmentImage(*stranger.attachmentPath(), 240, {}, bubble);
    // The lookup starts at the image and finds the gallery of the conversation around it; from
    // home, which lies above the conversation, it finds none.
    EXPECT_EQ(ChatGallery::maybeOf(known), gallery);
    EXPECT_EQ(ChatGallery::maybeOf(home), nullptr);

    tap(known);
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(nav.depth(), 1);
    EXPECT_FALSE(gallery->openPath(unknown, QStringLiteral("otra/ruta.png")));

    opened.reset();
    // A view without a URL ignores taps, so the test waits for it before tapping.
    ASSERT_TRUE(waitUntil([&] { return unknown->url().has_value(); }));
    tap(unknown);
    EXPECT_FALSE(opened.has_value());
    EXPECT_EQ(nav.depth(), 2);
    EXPECT_NE(qobject_cast<ImageViewer*>(nav.top()), nullptr);
}
