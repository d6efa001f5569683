#include "cataloguewatcher.h"

#include "cataloguedatabase.h"
#include "catalogueindex.h"
#include "stampcatalogue.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>

namespace {

// The stored index's files (and their temporaries) are written by every load, into the catalogue
// folder unless the index is kept elsewhere; they are not the catalogue.
bool isIndexFile(const QString &name)
{
    // With the database's journals, and the files of the format before it, which a load removes.
    for (const char *indexName : {CCatalogueDatabase::fileName, CCatalogueIndex::faissFileName,
                                  "catalogue.signatures", "catalogue.words"})
        if (name.startsWith(QLatin1String(indexName)))
            return true;
    return false;
}

void addFile(QCryptographicHash &hash, const QFileInfo &info)
{
    const QByteArray name = info.fileName().toUtf8();
    const qint64 facts[] = {qint64(name.size()), info.size(),
                            info.lastModified().toMSecsSinceEpoch(),
                            info.metadataChangeTime().toMSecsSinceEpoch()};
    hash.addData(name);
    hash.addData(QByteArrayView(reinterpret_cast<const char *>(facts), sizeof facts));
}

} // namespace

CCatalogueWatcher::CCatalogueWatcher(const QString &folder, Loader loader, QObject *parent)
    : QObject(parent), m_folder(folder), m_loader(std::move(loader))
{
    m_thread.setMaxThreadCount(1);
    m_settle.setSingleShot(true);
    m_settle.setInterval(settleMs);
    m_poll.setSingleShot(true);
    connect(&m_settle, &QTimer::timeout, this, &CCatalogueWatcher::check);
    connect(&m_poll, &QTimer::timeout, this, &CCatalogueWatcher::check);
    // Not restarted by each notification: a folder being filled for minutes is still loaded as it
    // goes, one load at a time.
    const auto touched = [this] {
        if (!m_settle.isActive())
            m_settle.start();
    };
    connect(&m_watcher, &QFileSystemWatcher::fileChanged, this, touched);
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, touched);
}

CCatalogueWatcher::~CCatalogueWatcher()
{
    m_thread.waitForDone();
}

void CCatalogueWatcher::start()
{
    check();
}

QByteArray CCatalogueWatcher::fingerprint(const QString &folder, QStringList *pictureFolders)
{
    const QDir dir(folder);
    QCryptographicHash hash(QCryptographicHash::Sha1);
    const QString table = dir.filePath(QString::fromLatin1(CStampCatalogue::indexFileName));
    addFile(hash, QFileInfo(table));

    // The folders the rows name pictures in: the catalogue's own, and any a row's path goes into.
    QSet<QString> folders{dir.absolutePath()};
    QFile file(table);
    if (file.open(QIODevice::ReadOnly)) {
        while (!file.atEnd()) {
            const QByteArray line = file.readLine();
            const qsizetype tab = line.indexOf('\t');
            if (tab <= 0 || line.startsWith('#'))
                continue;
            const QByteArray name = line.left(tab);
            if (name.contains('/'))
                folders.insert(QFileInfo(dir.filePath(QString::fromUtf8(name))).absolutePath());
        }
    }
    QStringList sorted(folders.cbegin(), folders.cend());
    std::sort(sorted.begin(), sorted.end());
    for (const QString &path : std::as_const(sorted)) {
        hash.addData(path.toUtf8());
        const QFileInfoList files = QDir(path).entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
        for (const QFileInfo &info : files)
            if (!isIndexFile(info.fileName()))
                addFile(hash, info);
    }
    if (pictureFolders)
        *pictureFolders = sorted;
    return hash.result();
}

void CCatalogueWatcher::check()
{
    if (m_busy) {
        m_again = true;
        return;
    }
    m_busy = true;
    m_poll.stop();
    m_thread.start([this, folder = m_folder, loader = m_loader, last = m_fingerprint] {
        QElapsedTimer timer;
        timer.start();
        QStringList folders;
        const QByteArray now = fingerprint(folder, &folders);
        const qint64 fingerprintMs = timer.elapsed();
        const bool changed = now != last;
        std::shared_ptr<CStampCatalogue> catalogue;
        if (changed) {
            catalogue = std::make_shared<CStampCatalogue>();
            if (!loader(*catalogue))
                catalogue.reset();
        }
        QMetaObject::invokeMethod(
            this, [=, this] { checked(now, folders, catalogue, changed, fingerprintMs); }, Qt::QueuedConnection);
    });
}

void CCatalogueWatcher::checked(const QByteArray &fingerprint, const QStringList &pictureFolders,
                                const std::shared_ptr<CStampCatalogue> &catalogue, bool changed,
                                qint64 fingerprintMs)
{
    m_busy = false;
    // A failed load is not tried again until the folder changes once more: it would fail alike.
    m_fingerprint = fingerprint;

    // Watched again each time: a catalogue.tsv replaced whole is another file, and the rows may
    // name other folders now. The table is watched even while missing, through its folder.
    const QString table = QDir(m_folder).filePath(QString::fromLatin1(CStampCatalogue::indexFileName));
    QStringList wanted;
    for (const QString &folder : pictureFolders)
        if (QFileInfo(folder).isDir())
            wanted << folder;
    if (QFileInfo::exists(table))
        wanted << table;
    const QStringList watched = m_watcher.files() + m_watcher.directories();
    QStringList gone;
    for (const QString &path : watched)
        if (!wanted.contains(path) || path == table)
            gone << path;
    if (!gone.isEmpty())
        m_watcher.removePaths(gone);
    QStringList added;
    for (const QString &path : std::as_const(wanted))
        if (!m_watcher.files().contains(path) && !m_watcher.directories().contains(path))
            added << path;
    if (!added.isEmpty())
        m_watcher.addPaths(added);

    if (changed) {
        if (catalogue)
            emit loaded(catalogue);
        else
            emit loadFailed();
    }
    if (m_again) {
        m_again = false;
        check();
        return;
    }
    m_poll.start(std::max<qint64>(pollMs, 20 * fingerprintMs));
}
