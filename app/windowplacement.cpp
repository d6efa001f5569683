/*
 * Stores a window's geometry in a key-value file in the configuration folder, as the hexadecimal
 * text of the toolkit's saved geometry, and restores it from there. The other methods position a
 * window or dialog within the available area of its screen.
 */
#include "windowplacement.h"

#include "appconfig.h"
#include "sites/keyvaluefile.h"

#include <QDir>
#include <QFile>
#include <QScreen>
#include <QWidget>

namespace {

const QString geometryKey = QStringLiteral("geometry");

QRect screenArea(const QWidget *window)
{
    const QScreen *screen = window->screen();
    return screen ? screen->availableGeometry() : QRect();
}

} // namespace

QString CWindowPlacement::filePath()
{
    return AppConfig::configFolder() + QStringLiteral("window.cfg");
}

bool CWindowPlacement::restore(QWidget *window)
{
    for (const auto &[key, value] : KeyValueFile::read(filePath())) {
        if (key != geometryKey)
            continue;
        const QByteArray geometry = QByteArray::fromHex(value.toLatin1());
        // Text that decodes to nothing returns false and leaves the window untouched. Only the
        // first "geometry" entry is used.
        return !geometry.isEmpty() && window->restoreGeometry(geometry);
    }
    return false;
}

void CWindowPlacement::centre(QWidget *window)
{
    const QRect area = screenArea(window);
    if (area.isEmpty())
        return;
    // The window is first shrunk to fit the area. For example, a 1600x1000 window on a 1280x984
    // area becomes 1280x984 before it is centred.
    QRect frame(QPoint(), window->size().boundedTo(area.size()));
    frame.moveCenter(area.center());
    window->setGeometry(frame);
}

bool CWindowPlacement::save(const QWidget *window)
{
    // The folder is created first, so saving also works on a first start.
    QDir().mkpath(AppConfig::configFolder());
    QFile file(filePath());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return false;
    return file.write(geometryKey.toLatin1() + " = " + window->saveGeometry().toHex() + '\n') > 0;
}

void CWindowPlacement::placeOver(QWidget *dialog, const QWidget *window)
{
    QRect frame(QPoint(), dialog->size());
    frame.moveCenter(window->geometry().center());
    const QRect area = screenArea(window);
    if (!area.isEmpty()) {
        // std::max keeps the upper bound at or above the lower one, because std::clamp needs that.
        // A dialog wider than the area is then put at the area's left edge, and the same holds
        // vertically.
        frame.moveLeft(std::clamp(frame.left(), area.left(), std::max(area.left(), area.right() - frame.width())));
        frame.moveTop(std::clamp(frame.top(), area.top(), std::max(area.top(), area.bottom() - frame.height())));
    }
    dialog->move(frame.topLeft());
}
