#include "catalogueindex.h"

#include "cataloguedatabase.h"

#include "indexfile.h"
#include "signatureindex.h"
#include "stampcatalogue.h"
#include "visualwordindex.h"
#include "vocabularyfile.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QMutex>
#include <QFileInfo>

#include <xxhash.h>

#include <cstring>

namespace {

const QByteArray faissMagic("QLTFAIS\n");

// The FAISS file's header values: dimension, vectors, index kind, the digest of the signatures it
// was built from, and KeyCount: its vectors' row keys follow FAISS's bytes (0 in files written
// before they were kept).
enum Value { Dimension, Rows, SignatureBytesOrKind, SourceChecksum, KeyCount };
// Beyond this share of the FAISS index's vectors passed over (rows removed or changed since it
// was built), it is built again: each search would spend as much on rows that are gone.
constexpr double maxRemovedShare = 0.2;

struct StoredSignature
{
    qint64 size = 0;
    qint64 modified = 0;
    qint64 changed = 0;
    quint64 inode = 0;
    quint64 hash = 0;
    const char *bytes = nullptr; // CStampSignature::byteCount bytes, held by the pictures read
};

// The stored pictures' signatures, found by their pictures' names. A name is looked for first in
// the row after the last one found, where an unchanged catalogue has it, so that a start hashes no
// names; by name otherwise.
class StoredSignatures
{
public:
    QList<StoredSignature> rows;
    QStringList names; // rows' names, in the file's order

    // The row of `name`, or -1.
    int find(const QString &name)
    {
        if (m_next < names.size() && names.at(m_next) == name)
            return m_next++;
        if (m_byName.isEmpty()) {
            m_byName.reserve(names.size());
            for (int n = 0; n < names.size(); ++n)
                m_byName.insert(names.at(n), n);
        }
        const int found = m_byName.value(name, -1);
        if (found >= 0)
            m_next = found + 1;
        return found;
    }
    void clear() { *this = StoredSignatures(); }

private:
    int m_next = 0;
    QHash<QString, int> m_byName; // built at the first name not found in order
};

// The signatures a FAISS index is built from, the first `rows` in row order: the index stays good
// as long as they do, whatever else of their rows changed, and takes rows added after them.
quint64 signaturesDigest(const CStampCatalogue &catalogue, qsizetype rows)
{
    XXH3_state_t *state = XXH3_createState();
    XXH3_64bits_reset(state);
    char signature[CStampSignature::byteCount];
    for (const CStampCatalogue::Entry &entry : catalogue.entries().first(rows)) {
        entry.signature.toBytes(signature);
        XXH3_64bits_update(state, signature, sizeof signature);
    }
    const quint64 digest = XXH3_64bits_digest(state);
    XXH3_freeState(state);
    return digest;
}

// A row's key: its picture's name and signature. A vector of the FAISS index stands for the row
// whose key it was added with.
std::vector<quint64> rowKeys(const CStampCatalogue &catalogue)
{
    std::vector<quint64> keys;
    keys.reserve(size_t(catalogue.size()));
    char signature[CStampSignature::byteCount];
    for (const CStampCatalogue::Entry &entry : catalogue.entries()) {
        entry.signature.toBytes(signature);
        const QByteArray name = entry.fileName.toUtf8();
        keys.push_back(XXH3_64bits_withSeed(signature, sizeof signature, XXH3_64bits(name.constData(), size_t(name.size()))));
    }
    return keys;
}

} // namespace

bool CCatalogueIndex::open(CStampCatalogue &catalogue, const QString &folder,
                           const QString &indexFolder, const Progress &progress, Report *report,
                           QString *error, QStringList *warnings, const QString &vocabulary)
{
    Report local;
    Report &result = report ? *report : local;
    result = Report();
    const QString indexPath = QDir(indexFolder.isEmpty() ? folder : indexFolder).path();
    CIndexFile faissFile(indexPath, QString::fromLatin1(faissFileName), faissMagic, formatVersion);
    for (const QString &removed : faissFile.removeStaleTemporaries())
        result.messages << QStringLiteral("removed %1, left by an interrupted write").arg(removed);

    // Nothing is written over a newer server's files nor through a link; what it finds is served
    // from memory.
    bool writable = true;
    const auto leaveAlone = [&result, &writable](const QString &path, const QString &problem) {
        result.messages << QStringLiteral("left %1 as it is: it %2; serving from memory, writing no index file")
                               .arg(path, problem);
        writable = false;
        result.upToDate = false;
    };

    // Every picture's state as the last load left it, in one database.
    CCatalogueDatabase database(indexPath);
    bool haveDatabase = false;
    bool refused = false;
    {
        QString problem;
        CCatalogueDatabase::Status status = database.open(&problem);
        if (status == CCatalogueDatabase::Status::Refused) {
            refused = true;
            result.messages << QStringLiteral("refused %1: it %2; computing every signature again").arg(database.path(), problem);
            QString again;
            status = database.remove(&again) ? database.open(&again) : CCatalogueDatabase::Status::Refused;
            if (status != CCatalogueDatabase::Status::Opened) {
                result.messages << QStringLiteral("cannot make %1 anew: %2").arg(database.path(), again);
                result.upToDate = false;
            }
        } else if (status != CCatalogueDatabase::Status::Opened) {
            leaveAlone(database.path(), problem);
        }
        haveDatabase = status == CCatalogueDatabase::Status::Opened;
    }
    QList<CCatalogueDatabase::Picture> storedPictures;
    StoredSignatures stored;
    if (haveDatabase) {
        int damaged = 0;
        storedPictures = database.pictures(&damaged);
        if (damaged > 0)
            result.messages << QStringLiteral("refused %1 pictures' rows of %2: they are corrupt (their checksums do not "
                                              "hold); computing them again")
                                   .arg(damaged)
                                   .arg(database.path());
        if (storedPictures.isEmpty() && damaged == 0 && !refused)
            result.messages << QStringLiteral("no stored signatures at %1; computing them").arg(database.path());
        stored.rows.reserve(storedPictures.size());
        stored.names.reserve(storedPictures.size());
        for (const CCatalogueDatabase::Picture &picture : std::as_const(storedPictures)) {
            if (picture.signature.size() != qsizetype(CStampSignature::byteCount))
                continue;
            stored.rows.append({picture.size, picture.modified, picture.changed, picture.inode, picture.hash,
                                picture.signature.constData()});
            stored.names.append(picture.name);
        }
    }

    // The vocabulary is read before the pictures, so that a picture decoded for its signature is
    // quantised at once rather than decoded again for its words. A stored picture's words are kept
    // while its bytes are the same; the others are quantised against the stored vocabulary.
    // Without one, the general vocabulary is taken, or the catalogue's own learnt when asked for
    // (or when the general one is unusable).
    auto words = std::make_shared<CVisualWordIndex>();
    bool general = false;
    bool vocabularyStored = false;
    if (haveDatabase) {
        bool damaged = false;
        const std::optional<CCatalogueDatabase::Vocabulary> kept = database.vocabulary(&damaged);
        if (damaged)
            result.messages << QStringLiteral("refused the vocabulary of %1: it is corrupt (its checksum does not hold); "
                                              "computing the words again")
                                   .arg(database.path());
        if (kept) {
            QString problem;
            if (kept->general && vocabulary.isEmpty()) {
                // Asked to learn the catalogue's own: the general vocabulary's words are not kept.
            } else if (words->setVocabularyBytes(kept->quantiser, &problem)) {
                general = kept->general;
                vocabularyStored = true;
                result.vocabularyLoaded = true;
            } else {
                words = std::make_shared<CVisualWordIndex>();
                result.messages << QStringLiteral("refused the vocabulary of %1: it %2; computing the words again")
                                       .arg(database.path(), problem);
            }
        }
    }
    if (!words->hasVocabulary() && !vocabulary.isEmpty()) {
        QString problem;
        if (CVocabularyFile::read(vocabulary, words.get(), &problem)) {
            general = true;
        } else {
            words = std::make_shared<CVisualWordIndex>();
            result.messages << QStringLiteral("cannot use the general vocabulary %1: it %2; learning the catalogue's own")
                                   .arg(vocabulary, problem);
        }
    }
    // The stored pictures' words, by name, with the hash of the bytes they were taken from.
    QHash<QString, std::pair<quint64, std::vector<quint32>>> storedWords;
    if (vocabularyStored) {
        // Checked before a search reads through them: words beyond the vocabulary are a writer's
        // fault that no checksum shows.
        const quint32 wordCount = quint32(words->wordCount());
        int beyond = 0;
        for (CCatalogueDatabase::Picture &picture : storedPictures) {
            if (!picture.words)
                continue;
            if (std::all_of(picture.words->begin(), picture.words->end(), [wordCount](quint32 word) { return word < wordCount; }))
                storedWords.insert(picture.name, {picture.hash, std::move(*picture.words)});
            else
                ++beyond;
            picture.words.reset();
        }
        if (beyond > 0)
            result.messages << QStringLiteral("refused the words of %1 pictures in %2: they name words the vocabulary "
                                              "does not have; computing them again")
                                   .arg(beyond)
                                   .arg(database.path());
    }
    // The words of the pictures decoded for their signatures, by file name, with their bytes' hash.
    QHash<QString, std::pair<quint64, std::vector<quint32>>> decodedWords;
    QMutex decodedWordsLock;

    std::vector<char> used(size_t(stored.rows.size()), 0); // stored rows taken
    int usedCount = 0;
    QStringList missing; // rows with a stored signature whose picture is not there
    CStampCatalogue::LoadOptions options;
    options.buildIndex = false;
    // A row naming a picture already taken gets its signature computed.
    options.storedSignature = [&stored, &used, &usedCount](CStampCatalogue::Entry &entry) {
        const int row = stored.find(entry.fileName);
        if (row < 0 || used[size_t(row)])
            return false;
        const StoredSignature &found = stored.rows.at(row);
        if (found.size != entry.pictureSize || found.modified != entry.pictureModified)
            return false;
        // Another file given the same size and modification time (cp -p, rsync -t) has another
        // status change time or inode: its bytes decide. A copied catalogue has only new ones,
        // and is read once, not decoded again.
        if (found.changed != entry.pictureChanged || found.inode != entry.pictureInode) {
            entry.pictureHash = entry.hashPicture();
            if (entry.pictureHash == 0 || entry.pictureHash != found.hash)
                return false;
        } else {
            entry.pictureHash = found.hash;
        }
        entry.signature = CStampSignature::fromBytes(found.bytes, CStampSignature::byteCount);
        used[size_t(row)] = 1;
        ++usedCount;
        return true;
    };
    if (words->hasVocabulary())
        options.pictureDecoded = [&words, &decodedWords, &decodedWordsLock](const CStampCatalogue::Entry &entry,
                                                                           const QImage &picture) {
            std::vector<quint32> found = words->quantise(CVisualWordIndex::describe(picture).descriptors);
            const QMutexLocker lock(&decodedWordsLock);
            decodedWords.insert(entry.fileName, {entry.pictureHash, std::move(found)});
        };
    options.pictureMissing = [&stored, &missing](const QString &name) {
        if (stored.find(name) >= 0)
            missing << name;
    };
    if (progress)
        options.progress = [&progress](int done, int total) {
            progress(QStringLiteral("signatures"), done, total);
        };
    if (!catalogue.load(folder, options, error, warnings))
        return false;
    result.stored = catalogue.storedSignatureCount();
    result.computed = catalogue.computedSignatureCount();
    result.removed = int(stored.rows.size()) - usedCount;

    // Pictures gone in large part are more likely unmounted or moved than removed: the stored rows
    // stay for their return, and the catalogue is served from memory without them.
    if (!missing.isEmpty()) {
        bool folderGone = false;
        for (const QString &name : std::as_const(missing))
            folderGone = folderGone || !QFileInfo(QFileInfo(QDir(folder).filePath(name)).path()).isDir();
        if (folderGone || missing.size() * 10 > stored.rows.size()) {
            result.messages << QStringLiteral("%1 of %2 pictures with a stored signature are missing "
                                              "(the first: %3); keeping the stored index as it is and "
                                              "serving the others from memory")
                                   .arg(missing.size()).arg(stored.rows.size())
                                   .arg(QDir(folder).filePath(missing.first()));
            writable = false;
            result.upToDate = false;
        }
    }

    const auto write = [&result](CIndexFile &file, const CIndexFile::Values &values, const QByteArray &body,
                                 const QString &what) {
        QString problem;
        if (file.write(values, body, &problem)) {
            result.messages << QStringLiteral("wrote %1 to %2").arg(what, file.path());
            return true;
        }
        result.messages << QStringLiteral("cannot write %1: %2").arg(file.path(), problem);
        result.upToDate = false;
        return false;
    };

    // What the database is to take: the rows whose picture's state it does not hold as it is now
    // (computed, refreshed, added), and the pictures no row names any more.
    const QList<CStampCatalogue::Entry> &entries = catalogue.entries();
    std::vector<char> stateChanged(size_t(entries.size()), 1);
    QStringList removedPictures;
    {
        QHash<QString, int> storedRow;
        storedRow.reserve(stored.names.size());
        for (int n = 0; n < stored.names.size(); ++n)
            storedRow.insert(stored.names.at(n), n);
        char signature[CStampSignature::byteCount];
        QSet<QString> named;
        named.reserve(entries.size());
        for (int n = 0; n < entries.size(); ++n) {
            const CStampCatalogue::Entry &entry = entries.at(n);
            named.insert(entry.fileName);
            const int row = storedRow.value(entry.fileName, -1);
            if (row < 0)
                continue;
            const StoredSignature &kept = stored.rows.at(row);
            entry.signature.toBytes(signature);
            stateChanged[size_t(n)] = kept.size != entry.pictureSize || kept.modified != entry.pictureModified
                || kept.changed != entry.pictureChanged || kept.inode != entry.pictureInode || kept.hash != entry.pictureHash
                || std::memcmp(kept.bytes, signature, sizeof signature) != 0;
        }
        for (const QString &name : std::as_const(stored.names))
            if (!named.contains(name))
                removedPictures << name;
    }
    stored.clear();
    storedPictures.clear();
    used = {};
    const quint64 digest = signaturesDigest(catalogue, catalogue.size());
    const auto indexProgress = [&progress](int done, int total) {
        if (progress)
            progress(QStringLiteral("index"), done, total);
    };

    // Each of the stored index's vectors is known by its row's key (picture name and signature),
    // so that the rows it holds can be found in the catalogue as it is now, wherever they moved.
    const std::vector<quint64> keys = rowKeys(catalogue);
    std::vector<quint64> vectorKeys; // of the index as served, removed rows' vectors included
    bool rewrite = true;
    QString problem;
    switch (writable ? faissFile.read(&problem) : CIndexFile::Status::Missing) {
    case CIndexFile::Status::Read: {
        const quint64 held = faissFile.values()[Rows];
        QByteArray body = faissFile.body();
        std::vector<quint64> stored;
        bool haveKeys = true;
        if (faissFile.values()[KeyCount] == held && held > 0 && quint64(body.size()) > held * sizeof(quint64)) {
            stored.resize(size_t(held));
            const qsizetype keyBytes = qsizetype(held * sizeof(quint64));
            std::memcpy(stored.data(), body.constData() + body.size() - keyBytes, size_t(keyBytes));
            body.chop(keyBytes);
        } else if (faissFile.values()[KeyCount] == 0 && held <= quint64(catalogue.size())
                   && faissFile.values()[SourceChecksum] == signaturesDigest(catalogue, qsizetype(held))) {
            // Written before the keys were kept: its vectors are the first rows, as they still are.
            stored.assign(keys.begin(), keys.begin() + qsizetype(held));
        } else {
            haveKeys = false;
        }
        // The rows it holds, found by their keys; rows added or given another picture since are
        // added to it, and the vectors of rows gone are passed over. A dealer's daily changes so
        // cost no rebuild of the graph, which takes minutes for a large catalogue. It is rebuilt
        // when it would no longer be of the kind the catalogue's size calls for, when it holds
        // less than half the rows (its graph's components were learnt from its own rows), or
        // when too many of its vectors would be passed over.
        std::vector<int> vectorRows(stored.size(), -1);
        std::vector<int> added;
        QHash<quint64, int> vectorOf;
        vectorOf.reserve(qsizetype(stored.size()));
        for (size_t n = 0; n < stored.size(); ++n)
            vectorOf.insert(stored[n], int(n));
        for (int row = 0; row < catalogue.size(); ++row) {
            const auto found = vectorOf.constFind(keys[size_t(row)]);
            if (found != vectorOf.cend() && vectorRows[size_t(*found)] < 0)
                vectorRows[size_t(*found)] = row;
            else
                added.push_back(row);
        }
        const qsizetype removed = std::count(vectorRows.begin(), vectorRows.end(), -1);
        const qsizetype vectors = qsizetype(stored.size() + added.size());
        const bool reuse = haveKeys
            && faissFile.values()[SignatureBytesOrKind] == quint64(CSignatureIndex::kindFor(catalogue.size()))
            && qsizetype(stored.size()) - removed >= catalogue.size() / 2 && removed <= vectors * maxRemovedShare;
        auto index = std::make_unique<CSignatureIndex>();
        if (!reuse) {
            result.messages << QStringLiteral("%1 was built from other signatures; building it again").arg(faissFile.path());
        } else if (!index->fromBytes(body, int(CStampSignature::valueCount), int(held), &problem)) {
            result.messages << QStringLiteral("refused %1: %2; building the index again").arg(faissFile.path(), problem);
        } else {
            vectorKeys = stored;
            for (size_t n = 0; n < vectorRows.size(); ++n)
                if (vectorRows[n] >= 0)
                    vectorKeys[n] = keys[size_t(vectorRows[n])];
            for (int row : added)
                vectorKeys.push_back(keys[size_t(row)]);
            rewrite = !added.empty() || faissFile.values()[KeyCount] != held;
            index->setRows(std::move(vectorRows));
            catalogue.extendSignatureIndex(std::move(index), added, indexProgress);
            result.indexLoaded = true;
            result.indexExtended = int(added.size());
            result.indexRemoved = int(removed);
        }
        faissFile.clear();
        break;
    }
    case CIndexFile::Status::Refused:
        result.messages << QStringLiteral("refused %1: it %2; building the index again").arg(faissFile.path(), problem);
        break;
    case CIndexFile::Status::Newer:
        leaveAlone(faissFile.path(), problem);
        writable = false;
        break;
    case CIndexFile::Status::Missing:
        break;
    }
    if (!result.indexLoaded) {
        catalogue.buildSignatureIndex(CSignatureIndex::kindFor(catalogue.size()), indexProgress);
        vectorKeys = keys;
    }
    if (writable && rewrite) {
        const CSignatureIndex *index = catalogue.signatureIndex();
        QByteArray body = index->toBytes();
        body.append(reinterpret_cast<const char *>(vectorKeys.data()), qsizetype(vectorKeys.size() * sizeof(quint64)));
        write(faissFile,
              {CStampSignature::valueCount, quint64(index->vectorCount()), quint64(index->kind()), digest,
               quint64(vectorKeys.size()), 0},
              body,
              QStringLiteral("the first filter's index (%1)")
                  .arg(index->kind() == CSignatureIndex::Kind::Exact ? QStringLiteral("exact") : QStringLiteral("graph")));
    }

    // A picture's words are taken from storage, or from its decoding for the signature, while its
    // bytes are those they were taken from; the rest are quantised now.
    std::vector<std::optional<std::vector<quint32>>> known(size_t(entries.size()));
    std::vector<char> wordsComputed(size_t(entries.size()), 1);
    int decodedUsed = 0;
    for (int n = 0; n < entries.size(); ++n) {
        const CStampCatalogue::Entry &entry = entries.at(n);
        if (entry.pictureHash == 0)
            continue;
        if (const auto found = storedWords.find(entry.fileName); found != storedWords.end() && found->first == entry.pictureHash) {
            known[size_t(n)] = std::move(found->second);
            wordsComputed[size_t(n)] = 0;
        } else if (const auto decoded = decodedWords.find(entry.fileName);
                   decoded != decodedWords.end() && decoded->first == entry.pictureHash) {
            known[size_t(n)] = std::move(decoded->second);
            ++decodedUsed;
        }
    }
    storedWords.clear();
    decodedWords.clear();
    result.vocabularyGeneral = general;
    result.wordsComputed = catalogue.buildWordIndex(words, known, progress) + decodedUsed;
    result.wordsStored = catalogue.size() - result.wordsComputed;
    known.clear();

    // One transaction: what changed, or nothing; the rows as catalogue.tsv had them.
    if (writable && haveDatabase) {
        CCatalogueDatabase::Change change;
        const CVisualWordIndex *wordIndex = catalogue.wordIndex();
        if (wordIndex && !vocabularyStored)
            change.vocabulary = CCatalogueDatabase::Vocabulary{wordIndex->vocabularyBytes(), general};
        const std::vector<std::vector<quint32>> rowWords = wordIndex ? wordIndex->rows() : std::vector<std::vector<quint32>>();
        char signature[CStampSignature::byteCount];
        for (int n = 0; n < entries.size(); ++n) {
            const bool wordsNew = wordIndex && (wordsComputed[size_t(n)] || change.vocabulary);
            if (!stateChanged[size_t(n)] && !wordsNew)
                continue;
            const CStampCatalogue::Entry &entry = entries.at(n);
            entry.signature.toBytes(signature);
            CCatalogueDatabase::Picture picture{entry.fileName, entry.pictureSize, entry.pictureModified,
                                                entry.pictureChanged, entry.pictureInode, entry.pictureHash,
                                                QByteArray(signature, qsizetype(sizeof signature)), std::nullopt};
            if (wordIndex && size_t(n) < rowWords.size())
                picture.words = rowWords[size_t(n)];
            change.put << picture;
        }
        change.removed = removedPictures;
        QFile table(QDir(folder).filePath(QString::fromLatin1(CStampCatalogue::indexFileName)));
        if (table.open(QIODevice::ReadOnly)) {
            QStringList rows = QString::fromUtf8(table.readAll()).split(QLatin1Char('\n'));
            if (!rows.isEmpty() && rows.constLast().isEmpty())
                rows.removeLast();
            if (rows != database.rows())
                change.rows = rows;
        }
        if (!change.put.isEmpty() || !change.removed.isEmpty() || change.vocabulary || change.rows) {
            QString problem;
            if (database.write(change, &problem)) {
                result.messages << QStringLiteral("wrote the state of %1 pictures (%2 removed)%3 to %4")
                                       .arg(change.put.size())
                                       .arg(change.removed.size())
                                       .arg(change.rows ? QStringLiteral(" and the table's rows") : QString(), database.path());
            } else {
                result.messages << problem;
                result.upToDate = false;
            }
        }
    }
    // The stored index of the format before the database, whose state it now keeps.
    for (const char *name : {"catalogue.signatures", "catalogue.words"}) {
        const QString old = QDir(indexPath).filePath(QString::fromLatin1(name));
        if (writable && result.upToDate && QFileInfo(old).isFile() && !QFileInfo(old).isSymLink() && QFile::remove(old))
            result.messages << QStringLiteral("removed %1, of an earlier format").arg(old);
    }
    const CVisualWordIndex *index = catalogue.wordIndex();
    result.vocabularySize = index ? index->wordCount() : 0;
    result.withoutWords = index ? index->unindexedCount() : catalogue.size();
    return true;
}
