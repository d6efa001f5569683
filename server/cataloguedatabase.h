#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

// The catalogue's stored state in one SQLite file, "catalogue.db", beside catalogue.tsv or in the
// index's folder: the rows of catalogue.tsv as the index last read them, each picture's facts
// (size, times, inode, content hash), signature and visual words, and the vocabulary those words
// belong to. What a load changed is written in one transaction (a write-ahead journal, synced), so
// that a kill or a power cut at any moment leaves the state before the load or the state after
// it, never a mix of the two.
//
// It is taken with the stored index's care: a link or a special file in its place is left as it
// is and not written through; a file that is not SQLite, another program's, or damaged (SQLite's
// own check, and a checksum on every row, which SQLite does not keep) is refused and made anew;
// one of a newer format version is left alone.
class CCatalogueDatabase
{
public:
    static constexpr const char *fileName = "catalogue.db";
    static constexpr int formatVersion = 1;

    struct Picture
    {
        QString name; // as catalogue.tsv names it
        qint64 size = 0;
        qint64 modified = 0; // ms since the epoch
        qint64 changed = 0;  // status change time, ns since the epoch
        quint64 inode = 0;
        quint64 hash = 0; // of the file's bytes
        QByteArray signature;
        // Its visual words, quantised against the stored vocabulary; none when not quantised.
        std::optional<std::vector<quint32>> words;
    };

    struct Vocabulary
    {
        QByteArray quantiser; // CVisualWordIndex::vocabularyBytes()
        bool general = false; // the general vocabulary, not learnt from this catalogue
    };

    enum class Status {
        Opened,  // read and writable (made when missing)
        Refused, // not SQLite, another program's or damaged: remove() it and open again
        Newer,   // of a newer format version: leave it alone, write nothing
        Unsafe,  // a link or a special file: leave it alone, write nothing
    };

    explicit CCatalogueDatabase(const QString &folder);
    ~CCatalogueDatabase();
    CCatalogueDatabase(const CCatalogueDatabase &) = delete;
    CCatalogueDatabase &operator=(const CCatalogueDatabase &) = delete;

    QString path() const;

    // problem, when not Opened: why, as "is a symbolic link", to follow the path.
    Status open(QString *problem);
    // Deletes the file and its journal (never through a link); false with the reason.
    bool remove(QString *problem);

    // The stored pictures; those whose row does not match its checksum are left out and counted
    // in *damaged.
    QList<Picture> pictures(int *damaged) const;
    // The vocabulary, when one is stored and intact; *damaged says whether one was refused.
    std::optional<Vocabulary> vocabulary(bool *damaged) const;
    // The rows of catalogue.tsv as last read.
    QStringList rows() const;

    struct Change
    {
        QList<Picture> put;     // added, or replacing the stored picture of that name
        QStringList removed;    // pictures no row names any more
        std::optional<Vocabulary> vocabulary; // replaces the stored one when set
        std::optional<QStringList> rows;      // replace the stored rows when set
    };
    // All of it or none of it; false with the reason.
    bool write(const Change &change, QString *problem);

private:
    QString m_folder;
    QString m_connection;
};
