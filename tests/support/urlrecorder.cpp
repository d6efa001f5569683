/*
 * Records the URLs the code under test asks QDesktopServices to open with http, https or file,
 * instead of opening them, for as long as the recorder lives.
 */
#include "urlrecorder.h"

#include <QDesktopServices>

UrlRecorder::UrlRecorder()
{
    // openUrl is found by name, so it must stay invokable as a slot.
    QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "openUrl");
    QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "openUrl");
    // Pages shipped with the program (the manual) are opened as files.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "openUrl");
}

UrlRecorder::~UrlRecorder()
{
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
}

void UrlRecorder::openUrl(const QUrl &url)
{
    // URLs are kept in the order they were asked for, duplicates included.
    urls.append(url);
}
