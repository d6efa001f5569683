#include "storefollower.h"

#include "cataloguestore.h"
#include "stampcatalogue.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QSaveFile>

#include <fcntl.h>
#include <unistd.h>

namespace {

bool writeFile(const QString &path, const QByteArray &bytes, QString *problem)
{
    // Never through a link; written beside and renamed over, so a reader sees the old or the new.
    if (QFileInfo(path).isSymLink()) {
        *problem = QStringLiteral("%1 is a symbolic link; left as it is").arg(path);
        return false;
    }
    QSaveFile file(path);
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        *problem = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

// Everything written to the folder's file system so far reaches the disk: once for a page of
// pictures, before the table that names them.
void syncFolder(const QString &folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::syncfs(fd);
        ::close(fd);
    }
}

} // namespace

CStoreFollower::CStoreFollower(const QString &url, const QString &folder, QObject *parent)
    : QObject(parent), m_url(url), m_folder(folder)
{
    m_thread.setMaxThreadCount(1);
    m_thread.setExpiryTimeout(-1);
    m_timer.setSingleShot(true);
    m_timer.setInterval(followMs);
    connect(&m_timer, &QTimer::timeout, this, &CStoreFollower::follow);
}

CStoreFollower::~CStoreFollower()
{
    m_thread.waitForDone();
    // The connection goes with the thread it was made on.
    m_thread.start([this] { m_store.reset(); });
    m_thread.waitForDone();
}

bool CStoreFollower::canHoldCopy(const QString &folder, QString *problem)
{
    const QDir dir(folder);
    if (!dir.exists() || dir.exists(QString::fromLatin1(generationFileName)))
        return true;
    if (dir.exists(QString::fromLatin1(CStampCatalogue::indexFileName))) {
        *problem = QStringLiteral("%1 holds a catalogue of its own; the shared catalogue's copy needs an empty folder").arg(folder);
        return false;
    }
    return true;
}

void CStoreFollower::start()
{
    follow();
}

void CStoreFollower::follow()
{
    if (m_busy) {
        m_again = true;
        return;
    }
    m_busy = true;
    m_timer.stop();
    m_thread.start([this] { fetch(); });
}

bool CStoreFollower::readCopy(QString *problem)
{
    const QDir dir(m_folder);
    if (!QDir().mkpath(m_folder)) {
        *problem = QStringLiteral("cannot make the folder %1").arg(m_folder);
        return false;
    }
    QFile generation(dir.filePath(QString::fromLatin1(generationFileName)));
    if (generation.open(QIODevice::ReadOnly))
        m_generation = generation.readAll().trimmed().toLongLong();
    QFile table(dir.filePath(QString::fromLatin1(CStampCatalogue::indexFileName)));
    if (table.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : table.readAll().split('\n')) {
            const qsizetype tab = line.indexOf('\t');
            if (tab > 0 && !line.startsWith('#'))
                m_rows << qMakePair(QString::fromUtf8(line.left(tab)), line.mid(tab + 1));
        }
    } else if (!writeFile(table.fileName(), {}, problem)) {
        // A copy never filled is served as an empty catalogue until the store is reached.
        return false;
    }
    return true;
}

void CStoreFollower::fetch()
{
    QString problem;
    if (!m_copyRead) {
        if (!readCopy(&problem))
            return done(false, true, problem);
        m_copyRead = true;
    }
    if (!m_store)
        m_store = std::make_unique<CCatalogueStore>(m_url);
    if (!m_store->isOpen() && !m_store->open(&problem))
        return done(false, false, problem);
    bool changed = false;
    QStringList removed; // since the table was last written
    for (int page = 1;; ++page) {
        CCatalogueStore::Changes changes;
        if (!m_store->changesSince(m_generation, true, &changes, &problem, pageSize))
            return done(changed, false, problem);
        if (changes.generation == m_generation)
            break;
        QSet<QString> names;
        for (const CCatalogueStore::Stamp &stamp : std::as_const(changes.put))
            names.insert(stamp.name);
        for (const QString &name : std::as_const(changes.removed))
            names.insert(name);
        // The rows of the stamps changed move to the end, in the order of their changes.
        m_rows.removeIf([&names](const QPair<QString, QByteArray> &row) { return names.contains(row.first); });
        for (const CCatalogueStore::Stamp &stamp : std::as_const(changes.put))
            m_rows << qMakePair(stamp.name, stamp.row);
        removed += changes.removed;
        if (!writePictures(changes.put, &problem))
            return done(changed, true, problem);
        // A large catalogue's table is written every tablePages pages, not after each: it is
        // written whole each time.
        if (changes.complete || page % tablePages == 0) {
            if (!writeTable(changes.generation, removed, &problem))
                return done(changed, true, problem);
            removed.clear();
            changed = true;
        }
        if (changes.complete)
            break;
    }
    done(changed, true, {});
}

bool CStoreFollower::writePictures(const QList<CCatalogueStore::Stamp> &stamps, QString *problem)
{
    const QDir dir(m_folder);
    for (const CCatalogueStore::Stamp &stamp : stamps) {
        // The store's names were checked when they were added; one that would leave the folder
        // or take the place of the copy's own files is not written.
        if (stamp.name.contains(QLatin1Char('/')) || stamp.name.startsWith(QLatin1Char('.'))
            || stamp.name == QLatin1String(CStampCatalogue::indexFileName) || stamp.name == QLatin1String(generationFileName))
            continue;
        if (!writeFile(dir.filePath(stamp.name), stamp.picture, problem))
            return false;
    }
    return true;
}

bool CStoreFollower::writeTable(qint64 generation, const QStringList &removed, QString *problem)
{
    // The pictures reach the disk before the table that names them.
    syncFolder(m_folder);
    QDir dir(m_folder);
    QByteArray table;
    QSet<QString> named;
    for (const auto &[name, row] : std::as_const(m_rows)) {
        table += name.toUtf8() + '\t' + row + '\n';
        named.insert(name);
    }
    if (!writeFile(dir.filePath(QString::fromLatin1(CStampCatalogue::indexFileName)), table, problem)
        || !writeFile(dir.filePath(QString::fromLatin1(generationFileName)), QByteArray::number(generation) + '\n', problem))
        return false;
    m_generation = generation;
    // Not the picture of a stamp added again since its removal.
    for (const QString &name : removed)
        if (!named.contains(name) && !name.contains(QLatin1Char('/')) && !name.startsWith(QLatin1Char('.')))
            dir.remove(name);
    return true;
}

void CStoreFollower::done(bool changed, bool reachable, const QString &problem)
{
    const qint64 generation = m_generation;
    QMetaObject::invokeMethod(
        this,
        [this, changed, reachable, problem, generation] {
            m_busy = false;
            // Said when it changes, not at every look.
            if (m_reachable != int(reachable) || problem != m_problem) {
                m_reachable = int(reachable);
                m_problem = problem;
                emit storeState(reachable, generation, problem);
            }
            emit followed(changed, reachable, generation);
            if (m_again) {
                m_again = false;
                follow();
                return;
            }
            m_timer.start();
        },
        Qt::QueuedConnection);
}
