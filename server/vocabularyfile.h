#pragma once

#include <QString>

class CVisualWordIndex;

// A vocabulary of visual words kept on its own: the general one shipped with the server, learnt
// once from many stamps, lets a new catalogue compute only its pictures' words instead of waiting
// minutes for k-means over its own. A CIndexFile (checked header and checksum) whose body is the
// vocabulary's quantiser in FAISS's serialisation; its values: the descriptors' dimension, the
// words, the body's length.
class CVocabularyFile
{
public:
    static constexpr const char *generalFileName = "stamps.vocabulary";
    static constexpr quint32 formatVersion = 1;

    // Where the server finds the general vocabulary: beside the binaries, in resources/vocabulary/.
    static QString generalPath();

    // The vocabulary at path into words; false with the reason ("is missing", "is truncated
    // (...)") otherwise, and words not to be used.
    static bool read(const QString &path, CVisualWordIndex *words, QString *problem);
    static bool write(const QString &path, const CVisualWordIndex &words, QString *problem);
};
