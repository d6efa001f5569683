/*
 * Tests the webcam preview by naming a lossless video file in QUILLET_CAMERA as camera 0 and
 * watching a CCamPreview, alone or inside the main window, grab from it. Each video frame is a
 * solid colour unique to its index, so any picture shown or applied tells which frame it came
 * from. Signal spies on the grabber count frames, and clicks on the preview's buttons by object
 * name drive it. The tests check that Capture freezes the picture and stops the timer, Start
 * resumes, and Apply emits one 1024 by 768 picture and removes the preview and its grabber. They
 * also cover a missing or ended source, and the main window's state coming back when no camera
 * exists.
 */
#include "imaging/camgrab.h"
#include "imaging/campreview.h"
#include "imaging/display.h"
#include "imaging/tepageitem.h"
#include "modalanswerer.h"
#include "picturewindow.h"
#include "temphome.h"
#include "app/translationtable.h"

#include <QComboBox>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

namespace {

// A distinct colour per frame, with red, green and blue apart, so that the frame on show names
// the frame it came from and a swap of channels shows.
QRgb colourOf(int i)
{
    // Red and blue step by odd amounts mod 256, so over i = 0..255 no two frames share a colour.
    // For example, i = 0 gives (40, 90, 200) and i = 1 gives (93, 119, 15), with blue wrapping
    // from 271.
    return qRgb((40 + 53 * i) % 256, (90 + 29 * i) % 256, (200 + 71 * i) % 256);
}

cv::Mat solid(cv::Size size, QRgb colour, int type = CV_8UC3)
{
    // cv::Scalar is taken in blue, green, red order. The fourth value fills alpha for four-channel
    // types and is ignored with fewer channels, and a one-channel type keeps only the blue value.
    return cv::Mat(size, type, cv::Scalar(qBlue(colour), qGreen(colour), qRed(colour), 255));
}

// A lossless video (FFV1 in AVI), so that frames come back with exactly the pixels written.
bool writeVideo(const QString &path, const std::vector<cv::Mat> &frames)
{
    // The frame size comes from the first frame, so frames must not be empty and must all share
    // that size. The 10 frames per second is only the file's nominal rate.
    cv::VideoWriter writer(path.toStdString(), cv::VideoWriter::fourcc('F', 'F', 'V', '1'), 10, frames.front().size());
    // False when no FFV1 writer for AVI is available, so callers fail the test instead of reading
    // a missing file.
    if (!writer.isOpened())
        return false;
    for (const cv::Mat &frame : frames)
        writer.write(frame);
    // The writer's destructor closes the file as the function returns, so the video is complete
    // before it is opened.
    return true;
}

std::vector<cv::Mat> solidFrames(cv::Size size, int count)
{
    std::vector<cv::Mat> frames;
    for (int i = 0; i < count; ++i)
        frames.push_back(solid(size, colourOf(i)));
    return frames;
}

// The first pixel that differs from the colour, or none.
std::optional<QPoint> differsFrom(const QImage &image, QRgb colour)
{
    // RGB32 gives one 32-bit QRgb per pixel with alpha 0xff, whatever the source format, so scan
    // lines can be read directly.
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < rgb.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(rgb.constScanLine(y));
        for (int x = 0; x < rgb.width(); ++x) {
            // Alpha is forced on the expected colour so that it matches the opaque converted
            // pixels even when a caller passes a colour without it.
            if (line[x] != (colour | 0xff000000))
                return QPoint(x, y);
        }
    }
    // Also the result for a null image, which has no rows.
    return std::nullopt;
}

bool isUniform(const QImage &image, QRgb colour)
{
    // The null check keeps an empty image from counting as uniform, since differsFrom finds no
    // differing pixel in it.
    return !image.isNull() && !differsFrom(image, colour);
}

// The number of the solid frame a picture shows, or -1.
int frameNumberOf(const QImage &image)
{
    // Only the first 256 indices are searched, the span in which colourOf repeats no colour.
    for (int i = 0; i < 256; ++i) {
        if (isUniform(image, colourOf(i)))
            return i;
    }
    return -1;
}

QImage rgb(const QPixmap &pixmap)
{
    return pixmap.toImage().convertToFormat(QImage::Format_RGB32);
}

// QUILLET_CAMERA for one test: what camera 0 reads.
class CameraStandIn
{
public:
    // The old value is kept for the destructor. The variable must be set before a preview is
    // built, because in these tests a new preview grabs from camera 0 without any click.
    explicit CameraStandIn(const QString &source) : m_old(qgetenv("QUILLET_CAMERA"))
    {
        // encodeName turns the path into the local 8-bit file-name encoding.
        qputenv("QUILLET_CAMERA", QFile::encodeName(source));
    }
    ~CameraStandIn() { qputenv("QUILLET_CAMERA", m_old); }

private:
    QByteArray m_old;
};

// A preview on its own, shown, as the main window would hold it.
class Preview
{
public:
    Preview()
    {
        // No parent, so the preview is its own top-level window here.
        widget = new CCamPreview(nullptr, {});
        widget->resize(800, 600);
        widget->show();
    }
    // After Apply the preview may already be gone. QPointer is then null, and deleting a null
    // pointer does nothing.
    ~Preview() { delete widget.data(); }
    QPushButton *button(const char *name) const { return widget->findChild<QPushButton *>(name); }
    void click(const char *name) const { QTest::mouseClick(button(name), Qt::LeftButton); }

    // Guarded, so that tests can see the widget disappear through isNull().
    QPointer<CCamPreview> widget;
};

// Counts the timer events an object receives, by timer.
class TimerWatch : public QObject
{
public:
    // Must be built before the ticks to be counted, since the filter sees only events sent after
    // installation.
    explicit TimerWatch(QObject *watched) { watched->installEventFilter(this); }
    QList<int> ids;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Timer)
            ids << static_cast<QTimerEvent *>(event)->timerId();
        // Returning false lets the timer event still reach the watched object, so counting does
        // not change its ticking.
        return false;
    }
};

QToolButton *buttonWithToolTip(QWidget *window, const QString &tip)
{
    // Whole, exact match of the tool tip. The first matching tool button wins, and nullptr means
    // none matched.
    for (QToolButton *button : window->findChildren<QToolButton *>()) {
        if (button->toolTip() == tip)
            return button;
    }
    return nullptr;
}

bool noDevice(int index)
{
    // Looks for the Linux capture device node /dev/videoN.
    return !QFileInfo::exists(QStringLiteral("/dev/video%1").arg(index));
}

} // namespace

class TestWebcam : public QObject
{
    Q_OBJECT
private slots:
    void captureThenApplyGivesTheFrozenFrame();
    void sourceIsStretchedToFrameSize_data();
    void sourceIsStretchedToFrameSize();
    void startingTwiceKeepsOneTimer();
    void missingCameraDeliversNothingUntilAnotherIsChosen();
    void endedStreamTurnsWhite();
    void framesOfAnotherFormatLeaveThePicture_data();
    void framesOfAnotherFormatLeaveThePicture();
    void webCamButtonTakesThePicture();
    void noCameraIsReportedInTheWindowsLanguage_data();
    void noCameraIsReportedInTheWindowsLanguage();
};

void TestWebcam::captureThenApplyGivesTheFrozenFrame()
{
    QTemporaryDir dir;
    const QString video = dir.filePath("colours.avi");
    QVERIFY(writeVideo(video, solidFrames({1024, 768}, 60)));
    CameraStandIn camera(video);
    Preview preview;
    // The spy's count gives the latest frame's index: after n signals, frame n - 1 is on show.
    QSignalSpy frames(preview.widget->grabber(), &CCamGrab::signalOutPixmap);

    QTRY_VERIFY_WITH_TIMEOUT(frames.count() >= 3, 5000);
    preview.click("bCapture");
    const int frozenAt = frames.count();
    // A 350 ms wait with no new signal shows that Capture stopped the grabbing.
    QTest::qWait(350);
    QCOMPARE(frames.count(), frozenAt);
    // Frames come in the source's order, one per tick: the one on show is the last grabbed.
    QVERIFY(isUniform(preview.widget->lastFrame().toImage(), colourOf(frozenAt - 1)));

    // "Start" resumes the live picture where the source stands.
    preview.click("bStart");
    // Two more frames prove that grabbing resumed after Start.
    QTRY_VERIFY_WITH_TIMEOUT(frames.count() >= frozenAt + 2, 5000);
    preview.click("bCapture");
    const int shown = frames.count();
    const QImage frozen = rgb(preview.widget->lastFrame());
    // For example, after 7 signals the frozen picture must be frame 6's colour.
    QVERIFY(isUniform(frozen, colourOf(shown - 1)));
    // The preview's frozen pixmap and the grabber's last image must hold identical pixels.
    QCOMPARE(frozen, preview.widget->grabber()->lastFrameImage().convertToFormat(QImage::Format_RGB32));

    // Held before Apply, so that the grabber's deletion can be seen once the preview has gone.
    QPointer<CCamGrab> grabber = preview.widget->grabber();
    QSignalSpy applied(preview.widget.data(), &CCamPreview::signalOutPixmap);
    // Any late tick would arrive during this wait; the count checked after Apply must still be
    // unchanged.
    QTest::qWait(250);
    preview.click("bApply");
    // The signal has already fired when the click returns, exactly once.
    QCOMPARE(applied.count(), 1);
    const QImage picture = rgb(applied.at(0).at(0).value<QPixmap>());
    QCOMPARE(picture.size(), QSize(1024, 768));
    QCOMPARE(picture, frozen);
    QCOMPARE(frames.count(), shown);
    // The preview closes and takes the grabber, and with it the camera, along.
    QTRY_VERIFY(preview.widget.isNull());
    QVERIFY(grabber.isNull());
}

void TestWebcam::sourceIsStretchedToFrameSize_data()
{
    QTest::addColumn<QSize>("source");
    QTest::newRow("1280 by 720") << QSize(1280, 720);
    QTest::newRow("640 by 480") << QSize(640, 480);
    QTest::newRow("600 by 800 upright") << QSize(600, 800);
}

void TestWebcam::sourceIsStretchedToFrameSize()
{
    QFETCH(QSize, source);
    // White, with a black block over the middle half of each side: stretched (not letter-boxed)
    // to 1024 by 768, the block covers x 256..767 and y 192..575 whatever the source's shape.
    const int w = source.width(), h = source.height();
    cv::Mat frame(h, w, CV_8UC3, cv::Scalar(255, 255, 255));
    // The block starts at w/4, h/4 and is w/2 by h/2. For 600 by 800 that is x 150..449 and y
    // 200..599. Scaled by 1024/600 and 768/800, it lands on x 256..767 and y 192..575.
    frame(cv::Rect(w / 4, h / 4, w / 2, h / 2)).setTo(cv::Scalar(0, 0, 0));
    QTemporaryDir dir;
    QVERIFY(writeVideo(dir.filePath("block.avi"), std::vector<cv::Mat>(5, frame)));
    CameraStandIn camera(dir.filePath("block.avi"));
    Preview preview;
    QSignalSpy applied(preview.widget.data(), &CCamPreview::signalOutPixmap);
    QSignalSpy frames(preview.widget->grabber(), &CCamGrab::signalOutPixmap);
    QTRY_VERIFY_WITH_TIMEOUT(frames.count() >= 1, 5000);
    // Apply without Capture takes whichever frame is on show.
    preview.click("bApply");

    QCOMPARE(applied.count(), 1);
    const QImage picture = rgb(applied.at(0).at(0).value<QPixmap>());
    QCOMPARE(picture.size(), QSize(1024, 768));
    // For example, at the left edge (x 256) the test reads x 262 inside the block and x 250
    // outside it.
    const int m = 6; // clear of the blend at the edges
    for (QPoint inside : {QPoint(256 + m, 192 + m), QPoint(767 - m, 575 - m), QPoint(512, 192 + m), QPoint(256 + m, 575 - m)})
        QCOMPARE(picture.pixel(inside), qRgb(0, 0, 0));
    for (QPoint outside : {QPoint(256 - m, 384), QPoint(767 + m, 384), QPoint(512, 192 - m), QPoint(512, 575 + m),
                           QPoint(0, 0), QPoint(1023, 767)})
        QCOMPARE(picture.pixel(outside), qRgb(255, 255, 255));
}

void TestWebcam::startingTwiceKeepsOneTimer()
{
    QTemporaryDir dir;
    QVERIFY(writeVideo(dir.filePath("long.avi"), solidFrames({64, 48}, 200)));
    CameraStandIn camera(dir.filePath("long.avi"));
    Preview preview;
    CCamGrab *grabber = preview.widget->grabber();
    TimerWatch watch(grabber);
    // timer() gives the grabber's running timer id, or -1 when none runs.
    const int running = grabber->timer();
    QVERIFY(running != -1);

    preview.click("bStart");
    preview.click("bStart");
    // A repeated Start neither restarts nor adds a timer, so the id is unchanged.
    QCOMPARE(grabber->timer(), running);
    QTRY_VERIFY_WITH_TIMEOUT(watch.ids.size() >= 6, 5000);
    // Every timer event seen carries that single id, so no second timer ever ticked.
    QCOMPARE(QSet<int>(watch.ids.begin(), watch.ids.end()), QSet<int>{running});

    preview.click("bCapture");
    QCOMPARE(grabber->timer(), -1);
    const int ticks = watch.ids.size();
    QTest::qWait(350);
    // No timer event arrives in the 350 ms after Capture.
    QCOMPARE(watch.ids.size(), ticks);
}

void TestWebcam::missingCameraDeliversNothingUntilAnotherIsChosen()
{
    // Camera 3 must be absent for the switch below to find nothing.
    if (!noDevice(3))
        QSKIP("this machine has a fourth camera");
    QTemporaryDir dir;
    QVERIFY(writeVideo(dir.filePath("colours.avi"), solidFrames({320, 240}, 100)));
    CameraStandIn camera(dir.filePath("colours.avi"));
    Preview preview;
    CCamGrab *grabber = preview.widget->grabber();
    QSignalSpy frames(grabber, &CCamGrab::signalOutPixmap);
    QTRY_VERIFY_WITH_TIMEOUT(frames.count() >= 2, 5000);

    // Switching to the absent camera drops the capture but keeps the timer. Nothing is then
    // emitted, and the last picture stays on show.
    preview.widget->cameraBox()->setCurrentIndex(3);
    QVERIFY(!grabber->hasCapture());
    QVERIFY(grabber->timer() != -1);
    const int before = frames.count();
    const QImage onShow = preview.widget->lastFrame().toImage();
    QTest::qWait(350);
    QCOMPARE(frames.count(), before);
    QCOMPARE(preview.widget->lastFrame().toImage(), onShow);

    // Camera 0 again: the stand-in opens afresh and plays from its first frame.
    preview.widget->cameraBox()->setCurrentIndex(0);
    QVERIFY(grabber->hasCapture());
    QTRY_VERIFY_WITH_TIMEOUT(frames.count() > before, 5000);
    // frames.at(before) is the first signal after switching back. Its frame-0 colour shows the
    // source was opened from its start rather than resumed.
    QVERIFY(isUniform(frames.at(before).at(0).value<QPixmap>().toImage(), colourOf(0)));
}

void TestWebcam::endedStreamTurnsWhite()
{
    QTemporaryDir dir;
    // Only three frames, so the stream ends after a few ticks.
    QVERIFY(writeVideo(dir.filePath("short.avi"), solidFrames({640, 480}, 3)));
    CameraStandIn camera(dir.filePath("short.avi"));
    Preview preview;
    CCamGrab *grabber = preview.widget->grabber();
    QSignalSpy frames(grabber, &CCamGrab::signalOutPixmap);
    // The grabber drops its capture once a read finds no frame.
    QTRY_VERIFY_WITH_TIMEOUT(!grabber->hasCapture(), 5000);

    // Three frames, then the grab that fails: white, and nothing more while the timer runs on.
    QCOMPARE(frames.count(), 4);
    // Signal index 2 still carries the last real frame; the fourth signal is the white one.
    QVERIFY(isUniform(frames.at(2).at(0).value<QPixmap>().toImage(), colourOf(2)));
    QVERIFY(isUniform(preview.widget->lastFrame().toImage(), qRgb(255, 255, 255)));
    QVERIFY(grabber->timer() != -1);
    QTest::qWait(350);
    QCOMPARE(frames.count(), 4);

    QSignalSpy applied(preview.widget.data(), &CCamPreview::signalOutPixmap);
    preview.click("bApply");
    QCOMPARE(applied.count(), 1);
    const QImage picture = applied.at(0).at(0).value<QPixmap>().toImage();
    QCOMPARE(picture.size(), QSize(1024, 768));
    // The white picture is applied at the full output size.
    QVERIFY(isUniform(picture, qRgb(255, 255, 255)));
}

void TestWebcam::framesOfAnotherFormatLeaveThePicture_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("taken");
    // taken is true only for 8-bit three-channel frames. Every other type leaves the previous
    // picture on show.
    QTest::newRow("grey 8-bit") << int(CV_8UC1) << QSize(320, 240) << false;
    QTest::newRow("grey 16-bit") << int(CV_16UC1) << QSize(320, 240) << false;
    QTest::newRow("colour 16-bit") << int(CV_16UC3) << QSize(320, 240) << false;
    QTest::newRow("colour and alpha") << int(CV_8UC4) << QSize(320, 240) << false;
    QTest::newRow("colour float") << int(CV_32FC3) << QSize(320, 240) << false;
    QTest::newRow("colour 1 by 1") << int(CV_8UC3) << QSize(1, 1) << true;
    QTest::newRow("colour 4000 by 3") << int(CV_8UC3) << QSize(4000, 3) << true;
    QTest::newRow("colour 3 by 4000") << int(CV_8UC3) << QSize(3, 4000) << true;
}

void TestWebcam::framesOfAnotherFormatLeaveThePicture()
{
    QFETCH(int, type);
    QFETCH(QSize, size);
    QFETCH(bool, taken);
    // A picture sequence keeps each picture's own format and size, as an odd camera might
    // deliver them: a good frame, the odd one, a good one, then the end.
    QTemporaryDir dir;
    const QRgb before = colourOf(1), odd = colourOf(2), after = colourOf(3);
    // An 8-bit frame with the type's channel count is converted to the type's depth. For 16 bits,
    // 255 times 257 gives 65535; for float, 255 times 1/255 gives 1.0.
    cv::Mat oddFrame = solid({size.width(), size.height()}, odd, CV_8UC(CV_MAT_CN(type)));
    oddFrame.convertTo(oddFrame, type, CV_MAT_DEPTH(type) == CV_16U ? 257.0 : CV_MAT_DEPTH(type) == CV_32F ? 1 / 255.0 : 1.0);
    const std::vector<cv::Mat> sequence = {solid({320, 240}, before), oddFrame, solid({320, 240}, after)};
    for (size_t i = 0; i < sequence.size(); ++i)
        QVERIFY(cv::imwrite(dir.filePath(QString::asprintf("f_%03zu.tiff", i)).toStdString(), sequence[i]));
    const std::string pattern = dir.filePath("f_%03d.tiff").toStdString();
    {
        cv::VideoCapture check(pattern, cv::CAP_IMAGES);
        cv::Mat frame;
        // The second read is the odd frame. Its type and size are checked so that the grabber is
        // known to receive that exact format.
        QVERIFY(check.read(frame) && check.read(frame));
        QCOMPARE(frame.type(), type);
        QCOMPARE(QSize(frame.cols, frame.rows), size);
    }

    // This file is never written, so camera 0 does not open and the grabber starts without a
    // capture.
    CameraStandIn camera(dir.filePath("no-camera.avi"));
    Preview preview;
    CCamGrab *grabber = preview.widget->grabber();
    QVERIFY(!grabber->hasCapture());
    QSignalSpy frames(grabber, &CCamGrab::signalOutPixmap);
    // The grabber takes ownership of the sequence reader through the unique_ptr.
    grabber->setCapture(std::make_unique<cv::VideoCapture>(pattern, cv::CAP_IMAGES));
    QVERIFY(grabber->hasCapture());
    QTRY_VERIFY_WITH_TIMEOUT(!grabber->hasCapture(), 5000);

    QCOMPARE(frames.count(), 4);
    // When the odd frame is not taken, the second picture must still carry the first frame's
    // colour. The end of the sequence then gives white.
    const QList<QRgb> expected = {before, taken ? odd : before, after, qRgb(255, 255, 255)};
    for (int i = 0; i < 4; ++i) {
        const QImage shown = frames.at(i).at(0).value<QPixmap>().toImage();
        // Even the 1 by 1, 4000 by 3 and 3 by 4000 frames come out at 1024 by 768.
        QCOMPARE(shown.size(), QSize(1024, 768));
        const std::optional<QPoint> at = differsFrom(shown, expected.at(i));
        QVERIFY2(!at, qPrintable(QString("frame %1 differs at %2,%3").arg(i).arg(at ? at->x() : 0).arg(at ? at->y() : 0)));
    }
}

void TestWebcam::webCamButtonTakesThePicture()
{
    QTemporaryDir dir;
    QVERIFY(writeVideo(dir.filePath("wide.avi"), solidFrames({1280, 720}, 60)));
    CameraStandIn camera(dir.filePath("wide.avi"));
    PictureWindow w;
    MainWindow &window = w.window();
    QVERIFY(w.show(PictureWindow::pattern(500, 400)));
    auto *panel = window.findChild<QWidget *>("up_panel");

    QToolButton *webCam = buttonWithToolTip(&window, "Web Cam");
    QVERIFY(webCam);
    QTest::mouseClick(webCam, Qt::LeftButton);
    // The preview is a child of the display, the picture area.
    QPointer<CCamPreview> preview = window.display()->findChild<CCamPreview *>();
    QVERIFY(preview);
    QVERIFY(!panel->isEnabled());
    QVERIFY(!window.selectionFrame()->isSelected());
    // The old picture is out of sight under the preview, but kept until a frame is applied.
    QCOMPARE(window.picture().size(), QSize(500, 400));
    // The preview fills the picture area.
    QVERIFY(preview->isVisible());
    // Polled, as the preview's geometry may settle only after the click returns.
    QTRY_COMPARE(preview->geometry(), window.display()->rect());
    QCOMPARE(preview->findChild<QPushButton *>("bStart")->text(), QString("Start"));
    // Starting again while a preview is open must not add a second one.
    window.slotStartGrab(); // one preview at a time
    QCOMPARE(window.display()->findChildren<CCamPreview *>().size(), 1);

    QSignalSpy frames(preview->grabber(), &CCamGrab::signalOutPixmap);
    QTRY_VERIFY_WITH_TIMEOUT(frames.count() >= 2, 5000);
    QTest::mouseClick(preview->findChild<QPushButton *>("bCapture"), Qt::LeftButton);
    const QImage frozen = rgb(preview->lastFrame());
    // At least two frames arrived, so the frozen one is frame 1 or later; a match also proves it
    // is one whole frame.
    QVERIFY(frameNumberOf(frozen) >= 1);
    QCOMPARE(frozen, preview->grabber()->lastFrameImage().convertToFormat(QImage::Format_RGB32));
    QTest::mouseClick(preview->findChild<QPushButton *>("bApply"), Qt::LeftButton);

    QCOMPARE(window.picture().size(), QSize(1024, 768));
    QCOMPARE(rgb(window.picture()), frozen);
    QVERIFY(panel->isEnabled());
    QVERIFY(window.selectionFrame()->isSelected());
    QVERIFY(buttonWithToolTip(&window, "Turn left")->isEnabled());
    // Shown fitted in the view, like a loaded picture.
    QCOMPARE(window.display()->shownSize(), QSize(1024, 768).scaled(window.display()->size(), Qt::KeepAspectRatio));

    // The applied preview is on its way out; "Web Cam" at once opens a new one.
    QVERIFY(!preview->isVisible());
    // Clicking Web Cam while the applied preview is still closing opens a new preview at once.
    QTest::mouseClick(webCam, Qt::LeftButton);
    QTRY_VERIFY(preview.isNull());
    const QList<CCamPreview *> open = window.display()->findChildren<CCamPreview *>();
    QCOMPARE(open.size(), 1);
    QVERIFY(open.first()->isVisible());
    // The new preview opens camera 0 again from QUILLET_CAMERA.
    QVERIFY(open.first()->grabber()->hasCapture());
}

void TestWebcam::noCameraIsReportedInTheWindowsLanguage_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QStringList>("texts"); // "Camera:", "Start", "Capture", "Apply", "Cancel", the message
    QTest::addColumn<bool>("hadPicture");
    QTest::addColumn<QString>("close"); // the button that closes the preview
    const QStringList english{"Camera:", "Start", "Capture", "Apply", "Cancel", "Webcam is not connected"};
    const QStringList german{"Kamera:", "Starten", "Aufnehmen", "Übernehmen", "Abbrechen", "Keine Webcam angeschlossen"};
    QTest::newRow("english, applied") << "english" << english << true << "bApply";
    QTest::newRow("german, applied") << "german" << german << true << "bApply";
    QTest::newRow("german, cancelled") << "german" << german << true << "bCancel";
    QTest::newRow("no picture before, applied") << "english" << english << false << "bApply";
}

// With no camera nothing the user had is lost: the picture, its frame and the buttons come back
// as they were, and "Apply" says why there is no new picture, as a warning in the window's
// language. "Cancel" gives the same back without a word.
void TestWebcam::noCameraIsReportedInTheWindowsLanguage()
{
    QFETCH(QString, language);
    QFETCH(QStringList, texts);
    QFETCH(bool, hadPicture);
    QFETCH(QString, close);
    QTemporaryDir dir;
    // This path is never written, so camera 0 cannot open.
    CameraStandIn camera(dir.filePath("no-camera.avi"));
    TempHome home;
    // The language is written to the temporary home's configuration before the window is built, so
    // the window starts in it.
    home.writeKnownConfig(language);
    MainWindow window({"quillet"});
    window.resize(1000, 655);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const QImage pattern = PictureWindow::pattern(500, 400);
    if (hadPicture)
        QVERIFY(window.slotOpenGrab(QString(), pattern));
    const QImage before = rgb(window.picture());
    const QRect frameBefore = window.selectionFrame()->geometry();
    const QSize shownBefore = window.display()->shownSize();
    const bool selectedBefore = window.selectionFrame()->isSelected();
    // The tips are English and are translated through the window's table before lookup, so they
    // also match the German rows.
    const char *tips[] = {"Start Stamp Searching", "Select All", "Turn left", "Turn right"};
    QList<bool> enabledBefore;
    for (const char *tip : tips) {
        QToolButton *button = buttonWithToolTip(&window, window.translations()->tr(tip));
        QVERIFY2(button, tip);
        enabledBefore << button->isEnabled();
        // These buttons are enabled exactly when a picture is loaded.
        QCOMPARE(button->isEnabled(), hadPicture);
    }

    window.slotStartGrab();
    QPointer<CCamPreview> preview = window.display()->findChild<CCamPreview *>();
    QVERIFY(preview);
    QVERIFY(!window.findChild<QWidget *>("up_panel")->isEnabled());

    QComboBox *cameras = preview->cameraBox();
    // There are ten entries, cameras 0 to 9, each showing the translated label, a space and the
    // number.
    QCOMPARE(cameras->count(), 10);
    for (int i = 0; i < 10; ++i)
        QCOMPARE(cameras->itemText(i), texts.at(0) + ' ' + QString::number(i));
    QCOMPARE(cameras->currentIndex(), 0);
    QCOMPARE(preview->findChild<QPushButton *>("bStart")->text(), texts.at(1));
    QCOMPARE(preview->findChild<QPushButton *>("bCapture")->text(), texts.at(2));
    QCOMPARE(preview->findChild<QPushButton *>("bApply")->text(), texts.at(3));
    QCOMPARE(preview->findChild<QPushButton *>("bCancel")->text(), texts.at(4));

    QVERIFY(!preview->grabber()->hasCapture());
    // With no camera, 300 ms must pass without any frame reaching the preview.
    QTest::qWait(300);
    QVERIFY(preview->lastFrame().isNull());

    QStringList messages;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    // Installed before the click, because the modal box would otherwise wait for an answer. Every
    // dialog is closed, and message boxes also leave their text and icon.
    ModalAnswerer answerer([&](QWidget *dialog) {
        if (auto *box = qobject_cast<QMessageBox *>(dialog)) {
            messages << box->text();
            icon = box->icon();
        }
        dialog->close();
    });
    QTest::mouseClick(preview->findChild<QPushButton *>(close), Qt::LeftButton);
    if (close == "bApply") {
        QCOMPARE(messages, QStringList{texts.at(5)});
        QCOMPARE(icon, QMessageBox::Warning);
    } else {
        // Gives any message box a moment to appear before checking that none did.
        QTest::qWait(100);
        QVERIFY(messages.isEmpty());
    }
    QTRY_VERIFY(preview.isNull());

    QVERIFY(window.findChild<QWidget *>("up_panel")->isEnabled());
    for (int i = 0; i < 4; ++i)
        QVERIFY2(buttonWithToolTip(&window, window.translations()->tr(tips[i]))->isEnabled() == enabledBefore.at(i), tips[i]);
    QCOMPARE(rgb(window.picture()), before);
    QCOMPARE(window.selectionFrame()->isSelected(), selectedBefore);
    if (hadPicture) {
        QCOMPARE(window.display()->shownSize(), shownBefore);
        QCOMPARE(window.selectionFrame()->geometry(), frameBefore);
        // The view shows the picture again, not the blank it showed under the preview.
        const QImage shown = window.display()->pixmap().toImage();
        QCOMPARE(shown.pixelColor(shown.width() / 2, shown.height() / 2).alpha(), 255);
    }
}

// QTEST_MAIN creates the full QApplication that the widgets need and runs each private slot in
// turn.
QTEST_MAIN(TestWebcam)
#include "tst_webcam.moc"
