/*
 * Carries out the administration requests that change the stamp catalogue. authorise() checks the
 * peer address and the bearer token that setTokenFile() read, and add() and remove() check the
 * picture name and the row before anything changes. When a store URL is set, a change goes to the
 * shared store, which is created and opened at the first change. Otherwise writeDurably() rewrites
 * the picture file and the catalogue table in the folder: the picture before the table when
 * adding, and the table before the picture when removing. Every public method answers with an HTTP
 * status and a message, and success is 200.
 */
#include "catalogueadmin.h"

#include "catalogueindex.h"
#include "cataloguestore.h"
#include "stampcatalogue.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QRandomGenerator>
#include <QSaveFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Writes the file beside and renames it over, both on disk before it returns: a kill leaves the
// old file or the new one, and an acknowledged change survives a power cut.
bool writeDurably(const QString &path, const QByteArray &bytes, QString *error)
{
    // Never through a link: a picture linked from elsewhere would have its original overwritten.
    if (QFileInfo(path).isSymLink()) {
        *error = QStringLiteral("%1 is a symbolic link; left as it is").arg(path);
        return false;
    }
    // QSaveFile writes to a temporary file in the same folder and renames it over path only at
    // commit(). Turning off the direct-write fallback makes it fail, instead of writing into path
    // in place, when no temporary file can be made.
    QSaveFile file(path);
    file.setDirectWriteFallback(false);
    // The fsync on the temporary file's handle puts the bytes on disk before commit() renames it,
    // so the renamed file cannot be empty or partial after a power cut.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.flush()
        || ::fsync(file.handle()) != 0 || !file.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    // Syncing the folder itself makes the rename durable. If the folder cannot be opened, that
    // step is passed over and the write still counts as done.
    const int folder = ::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return true;
}

QByteArray tableName()
{
    // The table file's name inside the catalogue folder, as CStampCatalogue names it.
    return QByteArray(CStampCatalogue::indexFileName);
}

} // namespace

CCatalogueAdmin::CCatalogueAdmin() = default;
CCatalogueAdmin::~CCatalogueAdmin() = default;

// The store is created on the first call only. A later call after a failed open calls open() again
// on the same object. The method is const, but m_store is mutable, so add() and remove() can open
// it.
bool CCatalogueAdmin::openStore(QString *problem) const
{
    if (!m_store)
        m_store = std::make_unique<CCatalogueStore>(m_storeUrl);
    return m_store->isOpen() || m_store->open(problem);
}

CCatalogueAdmin::Outcome CCatalogueAdmin::storeFailure(const QString &problem) const
{
    // Status 503 tells the caller to try again later; the store's own problem text is appended.
    return {503, QStringLiteral("the shared catalogue cannot be changed now, nothing was changed: %1").arg(problem)};
}

bool CCatalogueAdmin::setTokenFile(const QString &tokenFile, QString *error)
{
    const QByteArray path = QFile::encodeName(tokenFile);
    // O_NOFOLLOW makes the open fail on a symbolic link. Only a missing file (ENOENT) leads to
    // making a new token; any other failure falls through to the read error below.
    int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        // Four 64-bit values from the system generator, each in hexadecimal without leading zeros,
        // so the token has at most 64 characters.
        QByteArray token = QByteArray::number(QRandomGenerator::system()->generate64(), 16)
            + QByteArray::number(QRandomGenerator::system()->generate64(), 16)
            + QByteArray::number(QRandomGenerator::system()->generate64(), 16)
            + QByteArray::number(QRandomGenerator::system()->generate64(), 16);
        // O_EXCL creates the file only if it is still absent, and 0600 makes it its owner's alone.
        // If another process made the file in between, the open fails and an error is reported;
        // nothing is overwritten.
        const int made = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (made < 0 || ::write(made, token.constData(), size_t(token.size())) != token.size() || ::fsync(made) != 0) {
            *error = QStringLiteral("cannot make the administration token %1: %2").arg(tokenFile, QString::fromLocal8Bit(strerror(errno)));
            if (made >= 0)
                ::close(made);
            return false;
        }
        ::close(made);
        // The new file is opened again for reading, so the new token goes through the same checks
        // as an existing one.
        fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
        *error = QStringLiteral("cannot read the administration token %1: %2").arg(tokenFile, QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    struct stat status = {};
    // At most 4096 bytes are read, and only from a regular file, so a FIFO or a device is never
    // read.
    QByteArray token(4096, Qt::Uninitialized);
    ssize_t length = -1;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode))
        length = ::read(fd, token.data(), size_t(token.size()));
    ::close(fd);
    // A failed fstat leaves status zeroed, and a mode of zero is not a regular file, so that case
    // is refused here as well.
    if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
        *error = QStringLiteral("the administration token %1 is not a file of this user").arg(tokenFile);
        return false;
    }
    // Any group or other permission bit refuses the file; the message shows the mode in octal, for
    // example 0644.
    if (status.st_mode & 077) {
        *error = QStringLiteral("the administration token %1 can be read or written by others (mode %2); "
                                "make it its owner's only (chmod 600)")
                     .arg(tokenFile)
                     .arg(status.st_mode & 0777, 4, 8, QLatin1Char('0'));
        return false;
    }
    // Surrounding whitespace, such as a final newline, is trimmed. A token shorter than
    // minimumTokenLength, or one with an inner line break, is refused.
    token = length > 0 ? token.left(length).trimmed() : QByteArray();
    if (token.size() < minimumTokenLength || token.contains('\n')) {
        *error = QStringLiteral("the administration token %1 holds no token of %2 characters or more on one line")
                     .arg(tokenFile)
                     .arg(minimumTokenLength);
        return false;
    }
    // Only a token that passed every check replaces m_token; after a failure the earlier token, if
    // any, stays.
    m_token = token;
    return true;
}

CCatalogueAdmin::Outcome CCatalogueAdmin::authorise(const QHostAddress &peer, const QByteArray &authorization) const
{
    if (!isEnabled())
        return {404, QStringLiteral("the administration is off (quillet-server --admin-token FILE turns it on)")};
    bool allowed = peer.isEqual(QHostAddress::LocalHost, QHostAddress::ConvertV4MappedToIPv4)
        || peer.isEqual(QHostAddress::LocalHostIPv6, QHostAddress::ConvertV4MappedToIPv4);
    for (const QHostAddress &address : m_allowed)
        allowed = allowed || peer.isEqual(address, QHostAddress::ConvertV4MappedToIPv4);
    if (!allowed)
        return {403, QStringLiteral("the administration is not allowed from %1 (quillet-server --admin-from)").arg(peer.toString())};
    if (!authorization.startsWith("Bearer "))
        return {401, QStringLiteral("the administration needs the token: Authorization: Bearer TOKEN")};
    // Compared in full whatever differs first, so that the time taken tells nothing of the token.
    const QByteArray given = authorization.mid(7).trimmed();
    // difference starts at 1 when the lengths differ. The loop always runs over the whole stored
    // token and XORs the bytes missing from given with 0. For a stored "abcd", a given "abcx"
    // leaves its last byte nonzero; for a given "abc", the length has already set difference.
    unsigned char difference = given.size() != m_token.size();
    for (qsizetype i = 0; i < m_token.size(); ++i)
        difference |= uchar(m_token.at(i) ^ (i < given.size() ? given.at(i) : 0));
    if (difference)
        return {401, QStringLiteral("wrong administration token")};
    // An empty Outcome is status 200 with no message: the request may go ahead.
    return {};
}

QString CCatalogueAdmin::nameProblem(const QString &name)
{
    if (name.isEmpty() || name.size() > 200)
        return QStringLiteral("a picture name of 1 to 200 characters is needed");
    // Not a path, a hidden file, a comment line or a name the table's trimming would change.
    if (name.startsWith(QLatin1Char('.')) || name.startsWith(QLatin1Char('#')) || name.contains(QLatin1Char('/'))
        || name.contains(QLatin1Char('\\')) || name != name.trimmed())
        return QStringLiteral("the picture name %1 is not a plain file name").arg(name);
    for (const QChar c : name)
        if (c.category() == QChar::Other_Control)
            return QStringLiteral("the picture name holds a control character");
    // Names starting with "catalogue." or holding ".tmp" are refused, so that no picture can take
    // the name of the catalogue's own files.
    if (name.startsWith(QLatin1String("catalogue.")) || name.contains(QLatin1String(".tmp")))
        return QStringLiteral("the picture name %1 is kept for the catalogue's own files").arg(name);
    return {};
}

QString CCatalogueAdmin::rowProblem(const QByteArray &row)
{
    // Empty fields count as fields: "FR\t12\t\t\t\t" splits into five fields, the last three of
    // them empty, and passes the count.
    const QList<QByteArray> fields = row.split('\t');
    // Fields past the face value are the owner's (a collection keeps the match's page, price and
    // date there); the catalogue passes them over.
    if (fields.size() < 5 || fields.size() > maximumFields)
        return QStringLiteral("the row needs 5 to %1 tab-separated fields (country, number, three descriptions, "
                              "the face value, fields of your own), not %2")
            .arg(maximumFields)
            .arg(fields.size());
    if (fields.at(0).trimmed().isEmpty() || fields.at(1).trimmed().isEmpty())
        return QStringLiteral("the row needs a country and a number");
    // Line breaks and NUL bytes are refused anywhere in the row, since any of them would split or
    // cut the row's line in the table.
    for (const char c : row)
        if (c == '\n' || c == '\r' || c == '\0')
            return QStringLiteral("the row holds a line break");
    // Qt replaces invalid UTF-8 sequences with a replacement character when decoding, so a round
    // trip that does not give back the same bytes marks the row as not UTF-8.
    if (QString::fromUtf8(row).toUtf8() != row)
        return QStringLiteral("the row is not UTF-8");
    return {};
}

bool CCatalogueAdmin::editTable(const QString &name, const QByteArray &line, bool *found, QString *error) const
{
    const QString path = QDir(m_folder).filePath(QString::fromLatin1(tableName()));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    QByteArray text = file.readAll();
    file.close();
    // A table that ends in a newline splits into a last empty piece. That piece is dropped here so
    // the rewrite adds no blank line; each kept line gets its newline back below.
    QList<QByteArray> lines = text.split('\n');
    if (!lines.isEmpty() && lines.constLast().isEmpty())
        lines.removeLast();
    const QByteArray key = name.toUtf8();
    *found = false;
    QByteArray edited;
    for (const QByteArray &current : std::as_const(lines)) {
        const qsizetype tab = current.indexOf('\t');
        // A row matches when it is not a comment, has a tab after a non-empty name, and its
        // trimmed name equals the key. The first match is replaced by line in place and later rows
        // of the same name are dropped, so at most one row of that name remains.
        if (!current.startsWith('#') && tab > 0 && current.left(tab).trimmed() == key) {
            if (!*found && !line.isEmpty())
                edited += line + '\n';
            *found = true;
            continue;
        }
        edited += current + '\n';
    }
    // Example: removing a name the table lacks returns true with found false and writes nothing;
    // remove() turns that into 404.
    if (!*found && line.isEmpty())
        return true; // nothing to remove: the table stays as it is
    // A new name goes at the end of the table.
    if (!*found)
        edited += line + '\n';
    return writeDurably(path, edited, error);
}

CCatalogueAdmin::Outcome CCatalogueAdmin::add(const QString &name, const QByteArray &row, const QByteArray &picture) const
{
    if (const QString problem = nameProblem(name); !problem.isEmpty())
        return {400, problem};
    if (const QString problem = rowProblem(row); !problem.isEmpty())
        return {400, problem};
    // QBuffer needs an array it can change, so the picture is copied into bytes.
    QByteArray bytes = picture;
    QBuffer buffer(&bytes);
    QImageReader reader(&buffer);
    QImage image;
    // The reader looks at the header first. A picture whose size cannot be read, or which has more
    // than 100 million pixels (for example 10001 by 10000), is never decoded and is answered as
    // unreadable.
    if (reader.size().isValid() && qint64(reader.size().width()) * reader.size().height() <= 100'000'000)
        image = reader.read();
    if (image.isNull())
        return {415, QStringLiteral("the picture does not read as an image")};

    if (!m_storeUrl.isEmpty()) {
        QString problem;
        if (!openStore(&problem))
            return storeFailure(problem);
        CCatalogueStore::Stamp stamp;
        stamp.name = name;
        stamp.row = row;
        // The store gets the picture's original bytes; decoding them only showed that they are an
        // image.
        stamp.picture = picture;
        qint64 generation = 0;
        // The store fills in generation with the number of the change, which the answer shows.
        if (!m_store->put(stamp, &generation, &problem))
            return storeFailure(problem);
        return {200, QStringLiteral("stored %1 in the shared catalogue (change %2)").arg(name).arg(generation)};
    }

    const QString path = QDir(m_folder).filePath(name);
    // A link in the picture's place is refused with 409 before anything is written. writeDurably
    // would refuse it too, but as a 500.
    if (QFileInfo(path).isSymLink())
        return {409, QStringLiteral("%1 is a symbolic link in the catalogue; left as it is").arg(name)};
    // The picture first: a kill before the table is written leaves a picture without a row, which
    // nothing serves, never a row without its picture.
    QString error;
    if (!writeDurably(path, picture, &error))
        return {500, error};
    bool found = false;
    // The table line is the name, a tab and the row; found tells whether an earlier row was
    // replaced.
    if (!editTable(name, name.toUtf8() + '\t' + row, &found, &error))
        return {500, error};
    return {200, found ? QStringLiteral("replaced %1").arg(name) : QStringLiteral("added %1").arg(name)};
}

CCatalogueAdmin::Outcome CCatalogueAdmin::remove(const QString &name) const
{
    if (const QString problem = nameProblem(name); !problem.isEmpty())
        return {400, problem};
    if (!m_storeUrl.isEmpty()) {
        QString problem;
        if (!openStore(&problem))
            return storeFailure(problem);
        qint64 generation = 0;
        // A store problem starting with "no stamp " is taken as a missing name and answered with
        // 404, as in the folder case; any other problem is a 503.
        if (!m_store->remove(name, &generation, &problem))
            return problem.startsWith(QLatin1String("no stamp ")) ? Outcome{404, QStringLiteral("no row names %1").arg(name)}
                                                                  : storeFailure(problem);
        return {200, QStringLiteral("removed %1 from the shared catalogue (change %2)").arg(name).arg(generation)};
    }
    QString error;
    bool found = false;
    // An empty line asks editTable to drop the row without adding one.
    if (!editTable(name, {}, &found, &error))
        return {500, error};
    if (!found)
        return {404, QStringLiteral("no row names %1").arg(name)};
    // The row is gone from the table on disk; the picture after it.
    QFile::remove(QDir(m_folder).filePath(name));
    // The answer is 200 whatever the picture's removal gave, for example when the file was already
    // missing.
    return {200, QStringLiteral("removed %1").arg(name)};
}
