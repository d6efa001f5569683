/*
 * Drives the application's main window for tests. The constructor writes known settings, opens the
 * window at a fixed size and waits until it is exposed. `show` loads a picture into it, and
 * `shownRect`, `frame` and `frameInPicture` read back where the picture and its selection frame
 * lie. `drag` moves one handle of that frame by sending synthetic mouse events straight to it.
 */
#include "picturewindow.h"

#include "imaging/display.h"
#include "imaging/tepageitem.h"
#include "imaging/tepageitemhandle.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QtTest>

PictureWindow::PictureWindow()
{
    // Written before the window is built, so the window starts from these settings.
    m_home.writeKnownConfig();
    m_window = std::make_unique<MainWindow>(QStringList{"quillet"});
    m_window->setMinimumSize(1000, 655);
    m_window->resize(1000, 655);
    m_window->show();
    // Waits until the display has real geometry, which `shownRect` and `frame` read.
    QTest::qWaitForWindowExposed(m_window.get());
}

PictureWindow::~PictureWindow() = default;

QImage PictureWindow::pattern(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    QPainter p(&image);
    p.fillRect(image.rect(), QColor("#e8dcc0"));
    // Strokes, not filled shapes: a coloured blob on paper is what a round stamp looks like to the
    // stamp finder, and the frame would go onto it instead of where the tests expect it.
    for (int i = 0; i < 12; ++i) {
        // Pen width scales with the picture but never drops below 2 px: a width of 1000 gives 6
        // px, a width of 200 gives 2.
        p.setPen(QPen(QColor::fromHsv(i * 30, 200, 180), std::max(2, width / 150)));
        // The twelve strokes step along a diagonal: with 1000×700, stroke 0 is centred at (100,
        // 105) and stroke 11 at (870, 567).
        const QPointF centre(width * (0.1 + 0.07 * i), height * (0.15 + 0.06 * i));
        p.drawLine(centre + QPointF(-width * 0.05, height * 0.04), centre + QPointF(width * 0.05, -height * 0.04));
    }
    p.fillRect(QRect(0, 0, width / 5, height / 7), Qt::darkBlue); // marks the top-left corner
    return image;
}

bool PictureWindow::show(const QImage &picture)
{
    return m_window->slotOpenGrab(QString(), picture);
}

QRect PictureWindow::shownRect() const
{
    const CDisplay *view = m_window->display();
    return QRect(view->pictureOffset(), view->shownSize());
}

QRect PictureWindow::frame() const
{
    return m_window->selectionFrame()->geometry();
}

QRectF PictureWindow::frameInPicture() const
{
    const QRect shown = shownRect();
    // One factor, taken from the widths, scales both axes into picture pixels. With a picture 2000
    // px wide shown 500 px wide, k is 4, so a frame edge at x 150 over a shown left edge of 100
    // maps to 200.
    const double k = double(m_window->picture().width()) / shown.width();
    const QRect f = frame();
    return QRectF((f.x() - shown.x()) * k, (f.y() - shown.y()) * k, f.width() * k, f.height() * k);
}

CTEPageItemHandle *PictureWindow::handle(int position) const
{
    return m_window->selectionFrame()->handle(position);
}

void PictureWindow::drag(int position, QPoint from, QPoint to, int steps)
{
    CTEPageItemHandle *target = handle(position);
    QWidget *view = m_window->display();
    const auto send = [&](QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons buttons) {
        // The event position is in the handle's own coordinates, and its global position is taken
        // from the display.
        QMouseEvent event(type, target->mapFrom(view, at), view->mapToGlobal(at), button, buttons, Qt::NoModifier);
        QApplication::sendEvent(target, &event);
    };
    send(QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
    send(QEvent::MouseMove, from, Qt::NoButton, Qt::LeftButton); // a real drag starts where it was pressed
    for (int i = 1; i <= steps; ++i)
        send(QEvent::MouseMove, from + (to - from) * i / steps, Qt::NoButton, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton);
}
