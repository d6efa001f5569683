/*
 * Keeps the catalogue index in an SQLite file in the catalogue folder. It holds one row per
 * picture with its file facts, signature and optional word list, a single vocabulary row, and the
 * catalogue table's lines in order. open() must succeed before any read or write: it looks at the
 * file and its journals with lstat, identifies the file by application_id and user_version, runs a
 * quick check and creates the schema for a new file. Each picture and vocabulary row carries an
 * XXH3 checksum of its fields, computed on write and checked on read, so a damaged row is skipped
 * and counted. write() applies one Change in a single transaction.
 */
#include "cataloguedatabase.h"

#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <xxhash.h>

#include <cstring>

#include <sys/stat.h>

namespace {

// "QLTD": tells our file from another program's SQLite database.
constexpr qint64 applicationId = 0x514C5444;

// The database file itself (empty suffix) and the three files SQLite may keep beside it in WAL or
// rollback mode.
QStringList journalSuffixes()
{
    return {QString(), QStringLiteral("-wal"), QStringLiteral("-shm"), QStringLiteral("-journal")};
}

// Why a path cannot be opened as a file of ours; empty when it is a regular file or missing.
QString unsafeKind(const QString &path)
{
    // lstat reports on a link itself, not on its target. A path that does not exist, or cannot be
    // looked at, gives an empty answer, which is how a new database is allowed.
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return {};
    if (S_ISLNK(info.st_mode))
        return QStringLiteral("is a symbolic link");
    if (S_ISFIFO(info.st_mode))
        return QStringLiteral("is a FIFO");
    if (!S_ISREG(info.st_mode))
        return QStringLiteral("is not a regular file");
    return {};
}

// Streaming 64-bit XXH3 hash. It cannot be copied because it owns the state that XXH3_createState
// allocates and the destructor frees.
class Checksum
{
public:
    // m_state is created by its member initialiser before this body resets it.
    Checksum() { XXH3_64bits_reset(m_state); }
    ~Checksum() { XXH3_freeState(m_state); }
    Checksum(const Checksum &) = delete;
    Checksum &operator=(const Checksum &) = delete;
    // Hashes the raw bytes of value, so the argument's type decides how many bytes count: a qint64
    // adds 8 and a bool adds 1.
    template <typename T>
    Checksum &add(const T &value)
    {
        XXH3_64bits_update(m_state, &value, sizeof value);
        return *this;
    }
    Checksum &add(const QByteArray &bytes)
    {
        // The length goes in before the bytes, so field boundaries are part of the sum: "ab" then
        // "c" hashes differently from "a" then "bc".
        add(qint64(bytes.size()));
        XXH3_64bits_update(m_state, bytes.constData(), size_t(bytes.size()));
        return *this;
    }
    // SQLite keeps 64-bit signed integers.
    qint64 value() const { return qint64(XXH3_64bits_digest(m_state)); }

private:
    XXH3_state_t *m_state = XXH3_createState();
};

// The words as their in-memory bytes, four per word in the machine's byte order; no words gives a
// null array.
QByteArray wordBytes(const std::optional<std::vector<quint32>> &words)
{
    if (!words)
        return {};
    return QByteArray(reinterpret_cast<const char *>(words->data()), qsizetype(words->size() * sizeof(quint32)));
}

qint64 pictureChecksum(const CCatalogueDatabase::Picture &picture, const QByteArray &words)
{
    Checksum sum;
    sum.add(picture.name.toUtf8()).add(picture.size).add(picture.modified).add(picture.changed);
    // bool(picture.words) is summed on its own, so no list and an empty list, whose word bytes are
    // both empty, give different checksums.
    sum.add(picture.inode).add(picture.hash).add(picture.signature).add(bool(picture.words)).add(words);
    return sum.value();
}

qint64 vocabularyChecksum(const CCatalogueDatabase::Vocabulary &vocabulary)
{
    Checksum sum;
    sum.add(vocabulary.general).add(vocabulary.quantiser);
    return sum.value();
}

} // namespace

// The connection name is made unique per object from its address, so several databases can be open
// at once under Qt's named connections.
CCatalogueDatabase::CCatalogueDatabase(const QString &folder)
    : m_folder(folder), m_connection(QStringLiteral("catalogue-%1").arg(quintptr(this)))
{
}

CCatalogueDatabase::~CCatalogueDatabase()
{
    // database(..., false) fetches the connection without opening it, and it is closed before
    // removeDatabase drops the name.
    if (QSqlDatabase::contains(m_connection)) {
        QSqlDatabase::database(m_connection, false).close();
        QSqlDatabase::removeDatabase(m_connection);
    }
}

QString CCatalogueDatabase::path() const
{
    return QDir(m_folder).filePath(QString::fromLatin1(fileName));
}

CCatalogueDatabase::Status CCatalogueDatabase::open(QString *problem)
{
    // SQLite follows links and opens what it is given: the file and its journals are looked at
    // first, and nothing of another's is written through.
    for (const QString &suffix : journalSuffixes()) {
        // Example: a -wal journal that is a symbolic link stops the open with "has a journal that
        // is a symbolic link" and Unsafe, before SQLite can write through it.
        if (const QString kind = unsafeKind(path() + suffix); !kind.isEmpty()) {
            *problem = suffix.isEmpty() ? kind : QStringLiteral("has a journal that %1").arg(kind);
            return Status::Unsafe;
        }
    }
    if (!QDir().mkpath(m_folder)) {
        *problem = QStringLiteral("cannot be made: no folder %1").arg(m_folder);
        return Status::Refused;
    }
    // A connection already registered under this name is reused, for example after an earlier
    // open() or remove().
    QSqlDatabase db = QSqlDatabase::contains(m_connection) ? QSqlDatabase::database(m_connection, false)
                                                           : QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
    if (!db.isValid()) {
        *problem = QStringLiteral("cannot be opened: Qt's SQLite driver is missing");
        return Status::Refused;
    }
    db.setDatabaseName(path());
    // While another process holds a lock, SQLite waits up to 10 seconds before reporting the
    // database busy.
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
    if (!db.open()) {
        *problem = QStringLiteral("cannot be opened (%1)").arg(db.lastError().text());
        return Status::Refused;
    }
    QSqlQuery query(db);
    // Runs a statement that yields one value and returns its first column; ok is false when the
    // statement fails or yields no row.
    const auto value = [&query](const QString &statement, bool *ok) {
        *ok = query.exec(statement) && query.next();
        return *ok ? query.value(0) : QVariant();
    };
    bool ok = false;
    // Reading application_id is the first read of the file, so a file that is no database fails
    // here.
    const qint64 application = value(QStringLiteral("PRAGMA application_id"), &ok).toLongLong();
    if (!ok) {
        // SQLITE_CORRUPT: a file of ours cut short or overwritten in part; anything else is no
        // database at all.
        const QSqlError failure = query.lastError();
        *problem = (failure.nativeErrorCode() == QLatin1String("11") ? QStringLiteral("is corrupt (%1)")
                                                                       : QStringLiteral("is not a Quillet index file (%1)"))
                       .arg(failure.databaseText());
        db.close();
        return Status::Refused;
    }
    const int version = value(QStringLiteral("PRAGMA user_version"), &ok).toInt();
    const int tables = value(QStringLiteral("SELECT count(*) FROM sqlite_master"), &ok).toInt();
    // A new, empty file reads id 0, version 0 and no tables and is accepted to be set up; any
    // other file must carry this application id.
    if (application != applicationId && (application != 0 || version != 0 || tables != 0)) {
        *problem = QStringLiteral("is not a Quillet index file");
        db.close();
        return Status::Refused;
    }
    // A file of a newer format is left untouched and reported as Newer, so the caller can serve
    // from memory.
    if (version > formatVersion) {
        *problem = QStringLiteral("has format version %1, this server reads %2; serving from memory").arg(version).arg(formatVersion);
        db.close();
        return Status::Newer;
    }
    // quick_check answers the single word ok when it finds nothing wrong; otherwise it returns a
    // description of the problems.
    const QString check = value(QStringLiteral("PRAGMA quick_check"), &ok).toString();
    if (!ok || check != QLatin1String("ok")) {
        *problem = QStringLiteral("is corrupt (%1)").arg(ok ? check : query.lastError().text());
        db.close();
        return Status::Refused;
    }
    // A picture's row is about 2 KB: in SQLite's default 4 KB pages one row would take a page.
    // Set before anything is written; a file made earlier keeps its own.
    if (version == 0 && tables == 0 && !query.exec(QStringLiteral("PRAGMA page_size = 65536"))) {
        *problem = QStringLiteral("cannot be set up (%1)").arg(query.lastError().text());
        db.close();
        return Status::Refused;
    }
    // Each transaction on disk before it is reported written.
    for (const char *statement : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL"}) {
        if (!query.exec(QString::fromLatin1(statement))) {
            *problem = QStringLiteral("cannot be set up (%1)").arg(query.lastError().text());
            db.close();
            return Status::Refused;
        }
    }
    if (version == 0) {
        // The vocabulary table's CHECK (id = 1) allows a single row, and the rows table keeps the
        // table's lines in order through its integer key.
        const QStringList schema{
            QStringLiteral("CREATE TABLE pictures(name TEXT PRIMARY KEY NOT NULL, size INTEGER NOT NULL, "
                           "modified INTEGER NOT NULL, changed INTEGER NOT NULL, inode INTEGER NOT NULL, "
                           "hash INTEGER NOT NULL, signature BLOB NOT NULL, words BLOB, checksum INTEGER NOT NULL)"),
            QStringLiteral("CREATE TABLE vocabulary(id INTEGER PRIMARY KEY CHECK (id = 1), general INTEGER NOT NULL, "
                           "quantiser BLOB NOT NULL, checksum INTEGER NOT NULL)"),
            QStringLiteral("CREATE TABLE rows(line INTEGER PRIMARY KEY, text TEXT NOT NULL)"),
            QStringLiteral("PRAGMA application_id = %1").arg(applicationId),
            QStringLiteral("PRAGMA user_version = %1").arg(formatVersion)};
        db.transaction();
        for (const QString &statement : schema) {
            if (!query.exec(statement)) {
                *problem = QStringLiteral("cannot be made (%1)").arg(query.lastError().text());
                db.rollback();
                db.close();
                return Status::Refused;
            }
        }
        if (!db.commit()) {
            *problem = QStringLiteral("cannot be made (%1)").arg(db.lastError().text());
            db.close();
            return Status::Refused;
        }
    }
    return Status::Opened;
}

bool CCatalogueDatabase::remove(QString *problem)
{
    // The connection is closed so that SQLite holds none of the files while they are deleted. Its
    // name stays registered for a later open().
    if (QSqlDatabase::contains(m_connection))
        QSqlDatabase::database(m_connection, false).close();
    for (const QString &suffix : journalSuffixes()) {
        const QString file = path() + suffix;
        // A link or another non-regular file in place of the database or a journal is not deleted
        // and fails the removal; a missing file is passed over.
        if (!unsafeKind(file).isEmpty() || (QFile::exists(file) && !QFile::remove(file))) {
            *problem = QStringLiteral("cannot remove %1").arg(file);
            return false;
        }
    }
    return true;
}

QList<CCatalogueDatabase::Picture> CCatalogueDatabase::pictures(int *damaged) const
{
    *damaged = 0;
    QList<Picture> pictures;
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    query.setForwardOnly(true);
    // If the query fails, the empty list comes back with damaged at 0, the same as for an empty
    // table.
    if (!query.exec(QStringLiteral("SELECT name, size, modified, changed, inode, hash, signature, words, checksum FROM pictures")))
        return pictures;
    while (query.next()) {
        Picture picture;
        picture.name = query.value(0).toString();
        picture.size = query.value(1).toLongLong();
        picture.modified = query.value(2).toLongLong();
        picture.changed = query.value(3).toLongLong();
        // inode and hash are stored as signed 64-bit integers and cast back, so values above 2^63
        // survive the round trip.
        picture.inode = quint64(query.value(4).toLongLong());
        picture.hash = quint64(query.value(5).toLongLong());
        picture.signature = query.value(6).toByteArray();
        const QVariant words = query.value(7);
        const QByteArray wordData = words.isNull() ? QByteArray() : words.toByteArray();
        // A words blob whose length is not a multiple of four leaves words empty; the check just
        // below then counts the row as damaged.
        if (!words.isNull() && wordData.size() % qsizetype(sizeof(quint32)) == 0) {
            std::vector<quint32> values(size_t(wordData.size()) / sizeof(quint32));
            std::memcpy(values.data(), wordData.constData(), size_t(wordData.size()));
            picture.words = std::move(values);
        }
        // has_value() equal to isNull() marks a mismatch: a null column must give no words, and a
        // non-null one must give words. For a 10-byte blob, has_value() is false and isNull() is
        // false, so the row counts as damaged. Otherwise the checksum over every field decides.
        if (picture.words.has_value() == words.isNull() || pictureChecksum(picture, wordData) != query.value(8).toLongLong()) {
            ++*damaged;
            continue;
        }
        pictures.append(std::move(picture));
    }
    return pictures;
}

std::optional<CCatalogueDatabase::Vocabulary> CCatalogueDatabase::vocabulary(bool *damaged) const
{
    *damaged = false;
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    // A failed query or a missing vocabulary row gives nullopt with damaged false; only a checksum
    // mismatch sets damaged.
    if (!query.exec(QStringLiteral("SELECT general, quantiser, checksum FROM vocabulary WHERE id = 1")) || !query.next())
        return std::nullopt;
    // The columns come as general then quantiser, but Vocabulary takes quantiser first; general is
    // true only when the stored integer is 1.
    Vocabulary vocabulary{query.value(1).toByteArray(), query.value(0).toInt() == 1};
    if (vocabularyChecksum(vocabulary) != query.value(2).toLongLong()) {
        *damaged = true;
        return std::nullopt;
    }
    return vocabulary;
}

QStringList CCatalogueDatabase::rows() const
{
    QStringList rows;
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    query.setForwardOnly(true);
    // The lines come back in line order; a failed query gives an empty list.
    if (query.exec(QStringLiteral("SELECT text FROM rows ORDER BY line")))
        while (query.next())
            rows << query.value(0).toString();
    return rows;
}

bool CCatalogueDatabase::write(const Change &change, QString *problem)
{
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    // The connection must already be open through open(). Everything below is one transaction, so
    // a reader sees the whole change or none of it.
    if (!db.isOpen() || !db.transaction()) {
        *problem = QStringLiteral("cannot write %1 (%2)").arg(path(), db.lastError().text());
        return false;
    }
    QSqlQuery query(db);
    // Every failing step goes through fail, which finishes the query before rolling back.
    const auto fail = [&](const QSqlError &error) {
        *problem = QStringLiteral("cannot write %1: %2").arg(path(), error.text());
        query.finish();
        db.rollback();
        return false;
    };
    if (change.vocabulary) {
        query.prepare(QStringLiteral("INSERT OR REPLACE INTO vocabulary VALUES (1, ?, ?, ?)"));
        query.addBindValue(int(change.vocabulary->general));
        query.addBindValue(change.vocabulary->quantiser);
        query.addBindValue(vocabularyChecksum(*change.vocabulary));
        if (!query.exec())
            return fail(query.lastError());
    }
    // Removals run before puts, so a name that is both removed and put in the same change ends up
    // stored.
    if (!change.removed.isEmpty()) {
        query.prepare(QStringLiteral("DELETE FROM pictures WHERE name = ?"));
        for (const QString &name : change.removed) {
            query.addBindValue(name);
            if (!query.exec())
                return fail(query.lastError());
        }
    }
    if (!change.put.isEmpty()) {
        // INSERT OR REPLACE on the name key replaces an existing picture's row as a whole.
        query.prepare(QStringLiteral("INSERT OR REPLACE INTO pictures VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"));
        for (const Picture &picture : change.put) {
            const QByteArray words = wordBytes(picture.words);
            query.addBindValue(picture.name);
            query.addBindValue(picture.size);
            query.addBindValue(picture.modified);
            query.addBindValue(picture.changed);
            query.addBindValue(qint64(picture.inode));
            query.addBindValue(qint64(picture.hash));
            query.addBindValue(picture.signature);
            // An empty list of words is a list still, not "not quantised".
            query.addBindValue(picture.words ? QVariant(words.isNull() ? QByteArray("") : words) : QVariant(QMetaType(QMetaType::QByteArray)));
            // The checksum is taken over the same word bytes that are stored, which is what
            // pictures() computes again on read.
            query.addBindValue(pictureChecksum(picture, words));
            if (!query.exec())
                return fail(query.lastError());
        }
    }
    // A rows list replaces the whole table, numbered from 1 in list order. Without a list the rows
    // stay as they are; an empty list clears them.
    if (change.rows) {
        if (!query.exec(QStringLiteral("DELETE FROM rows")))
            return fail(query.lastError());
        query.prepare(QStringLiteral("INSERT INTO rows VALUES (?, ?)"));
        for (qsizetype line = 0; line < change.rows->size(); ++line) {
            query.addBindValue(qint64(line + 1));
            query.addBindValue(change.rows->at(line));
            if (!query.exec())
                return fail(query.lastError());
        }
    }
    query.finish();
    // A failed commit is rolled back so that the connection is not left inside the transaction.
    if (!db.commit()) {
        *problem = QStringLiteral("cannot write %1: %2").arg(path(), db.lastError().text());
        db.rollback();
        return false;
    }
    return true;
}
