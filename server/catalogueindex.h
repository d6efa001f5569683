#pragma once

#include "vocabularyfile.h"

#include <QString>
#include <QStringList>

#include <functional>

class CStampCatalogue;

// The catalogue's stored index: every picture's state (its file's facts, signature and visual
// words) and the words' vocabulary in a database ("catalogue.db", CCatalogueDatabase), and the
// first filter's FAISS index ("catalogue.faiss"), kept beside catalogue.tsv or in a folder of their
// own, so that a restart reads them instead of decoding every picture again. A row whose picture
// changed (size or modification time; or, when only its status change time or inode moved, its
// bytes) gets its signature and words computed again; what a load changed is written to the
// database in one transaction. The FAISS index, which knows its vectors' rows by picture name and
// signature, takes rows added, removed or changed in place, and is rebuilt when too many of its
// vectors are of rows gone. A changed or added picture is quantised against the stored
// vocabulary; a catalogue without one takes the general vocabulary, or learns its own.
//
// The FAISS index is a CIndexFile (checked header and checksum, no link followed, written by
// rename). A missing, damaged, foreign or out-of-date file or database is not used: the reason is
// reported, the part is rebuilt and written again. A file or database of a newer format version,
// or a link or a special file in their place, is left alone and nothing is written: the catalogue
// is served from memory. So is a catalogue whose pictures are missing in large part (an unmounted
// or moved folder): the stored state keeps the missing rows for when they are back.
class CCatalogueIndex
{
public:
    static constexpr const char *faissFileName = "catalogue.faiss";
    // The FAISS file's. 2: 8-bit signatures, the graph over PCA-reduced vectors; 3: the checked
    // header of CIndexFile; 4: written beside the visual words.
    static constexpr quint32 formatVersion = 4;

    struct Report
    {
        int stored = 0;   // signatures read from storage
        int computed = 0; // signatures computed from pictures
        int removed = 0;  // stored signatures of rows gone or changed
        bool indexLoaded = false; // the FAISS index was read, not built
        int indexExtended = 0;    // rows added to the FAISS index read
        int indexRemoved = 0;     // its vectors passed over: rows removed or changed since it was built
        int wordsStored = 0;      // pictures whose visual words were read from storage
        int wordsComputed = 0;    // pictures quantised
        bool vocabularyLoaded = false; // the vocabulary was read with the stored words
        bool vocabularyGeneral = false; // the vocabulary is the general one, not the catalogue's own
        int vocabularySize = 0;
        int withoutWords = 0;     // pictures with too few keypoints, found by their signature alone
        // False when the stored index could not be brought up to date (a file not written, a
        // newer version's file, pictures missing in large part): --build-index fails then.
        bool upToDate = true;
        QStringList messages; // what was refused and why, what was written
    };

    // stage is "signatures", "index", "vocabulary" or "words"; done counts up to total.
    using Progress = std::function<void(const QString &stage, int done, int total)>;

    // Loads the catalogue in folder with the stored index in indexFolder (folder itself when
    // empty) and brings the stored index up to date. False with a reason only when the catalogue
    // itself does not load; trouble with the stored index is reported and repaired.
    // Without stored words, the pictures are quantised against the vocabulary file given (the
    // general one by default); with none given the catalogue's own vocabulary is learnt, which
    // takes a minute or more, and stored words of the general vocabulary are computed again.
    static bool open(CStampCatalogue &catalogue, const QString &folder, const QString &indexFolder,
                     const Progress &progress, Report *report, QString *error,
                     QStringList *warnings, const QString &vocabulary = CVocabularyFile::generalPath());
};
