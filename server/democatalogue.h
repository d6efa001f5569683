#pragma once

#include <QString>

// Writes a catalogue of generated stamps (pictures and catalogue.tsv), so that the recognition
// server runs out of the box and tests and benchmarks have catalogues of any size. Stamp n (from 1)
// is the generator's stamp number n, "stamp<nnnn>.png", with the keywords
// "Demoland", "<n>", "Generated stamp", "Seed <n>", "0001" and its face value. With series, each
// of them adds four stamps of one frame with other pictures and values (CStampGenerator's series
// from seriesBase on), "series<sss>-<k>.png", and two colour varieties of the first,
// "series<sss>-0-c<v>.png": the sisters that a photo of one of them must not be named as.
class CDemoCatalogue
{
public:
    static constexpr int seriesBase = 100000;
    static constexpr int seriesStamps = 4;
    static constexpr int seriesColours = 2;

    static bool write(const QString &folder, int count, QString *error = nullptr, int series = 0);
    // The file name and the keyword item the server answers for stamp n.
    static QString fileName(int n);
    static QString keywordItem(int n);
    // The folder holds a catalogue written here (its first line says so), not a user's own.
    static bool isDemo(const QString &folder);
};
