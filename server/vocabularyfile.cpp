/*
 * Reads and writes a visual-word vocabulary as a CIndexFile. Its header values are the descriptor
 * dimension, the word count and the body's length, and its body is the FAISS serialisation from
 * CVisualWordIndex::vocabularyBytes. read checks, in order, the file's status, the dimension, the
 * body's length, FAISS's reading of the body and finally the resulting word count against the
 * header. Any failure returns false with a reason. The index may already hold the new quantiser
 * when only the last check fails.
 */
#include "vocabularyfile.h"

#include "indexfile.h"
#include "visualwordindex.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace {

const QByteArray magic("QLTVOCB\n");

// Positions of the header values, in the order write passes them.
enum Value { Dimension, Words, Bytes };

CIndexFile fileAt(const QString &path)
{
    const QFileInfo info(path);
    return CIndexFile(info.path(), info.fileName(), magic, CVocabularyFile::formatVersion);
}

} // namespace

QString CVocabularyFile::generalPath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/resources/vocabulary/")
           + QString::fromLatin1(generalFileName);
}

bool CVocabularyFile::read(const QString &path, CVisualWordIndex *words, QString *problem)
{
    CIndexFile file = fileAt(path);
    QString reason;
    switch (file.read(&reason)) {
    case CIndexFile::Status::Read:
        break;
    case CIndexFile::Status::Missing:
        *problem = QStringLiteral("is missing");
        return false;
    case CIndexFile::Status::Refused:
    case CIndexFile::Status::Newer:
        *problem = reason;
        return false;
    }
    const CIndexFile::Values &values = file.values();
    // Checked before the body is handed to FAISS, so a vocabulary for other descriptors is refused
    // without being parsed.
    if (values[Dimension] != quint64(CVisualWordIndex::dimension)) {
        *problem = QStringLiteral("holds descriptors of another shape");
        return false;
    }
    if (values[Bytes] != quint64(file.body().size())) {
        *problem = QStringLiteral("is corrupt (its body does not match its header)");
        return false;
    }
    if (!words->setVocabularyBytes(file.body(), problem))
        return false;
    // The word count is known only once FAISS has read the index, so it is compared with the
    // header last.
    if (quint64(words->wordCount()) != values[Words]) {
        *problem = QStringLiteral("is corrupt (its vocabulary does not match its header)");
        return false;
    }
    return true;
}

bool CVocabularyFile::write(const QString &path, const CVisualWordIndex &words, QString *problem)
{
    const QByteArray body = words.vocabularyBytes();
    CIndexFile file = fileAt(path);
    // Only the first three values carry meaning; the remaining three are written as zero.
    return file.write({quint64(CVisualWordIndex::dimension), quint64(words.wordCount()), quint64(body.size()), 0, 0, 0},
                      body, problem);
}
