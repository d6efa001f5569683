// The user's collection asked about framed stamps, in the program: how long from the question to
// the answer for a collection of N stamps, how many kept stamps are found again and how many
// others are taken for kept ones, and how long the collection takes to load (the first time, when
// every picture is described, and again, from its stored index). A timing tool (not Google
// Benchmark).
//
//     build/bin/bench_collection [--stamps N] [--folder DIR] [--asks K]
//
// The collection (N generated stamps, as photographed cut-outs, in the collection's own rows) is
// made in DIR when it holds none yet, so that a second run measures a program start that finds
// its stored index; without DIR it is made in a temporary folder. Half the K questions are other
// photos of kept stamps, half of stamps not kept.
//
//     build/bin/bench_collection --pictures DIR
//
// The same with real stamps: a photo of each of the first half of DIR's pictures (by name) is
// kept, and another photo of every picture is asked about; the second half (sister stamps of the
// same issues among them) must not be found.
#include "collection/collection.h"
#include "collection/collectionlookup.h"
#include "matching/stampgenerator.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextStream>

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <functional>

using G = CStampGenerator;

namespace {

constexpr int firstSeed = 300000;

// A stamp as a phone frames it: turned a little, relit, compressed.
cv::Mat photo(const cv::Mat &stamp, int variant)
{
    const double degrees = variant == 0 ? 2.0 : -3.5;
    return G::jpeg(G::lit(G::rotated(stamp, degrees), variant == 0 ? 1.05 : 0.9, variant == 0 ? 6 : -8), 80);
}

cv::Mat photo(int seed, int variant)
{
    return photo(G::stamp(seed), variant);
}

bool makeCollection(const QString &folder, int stamps, const std::function<cv::Mat(int)> &picture)
{
    QDir().mkpath(folder);
    QFile table(QDir(folder).filePath("catalogue.tsv"));
    if (!table.open(QIODevice::WriteOnly))
        return false;
    for (int n = 0; n < stamps; ++n) {
        const QString name = QStringLiteral("stamp-%1.jpg").arg(n + 1, 5, 10, QLatin1Char('0'));
        if (!cv::imwrite(QDir(folder).filePath(name).toStdString(), photo(picture(n), 0)))
            return false;
        table.write(QStringLiteral("%1\tDemoland\t%2\tKept stamp\tSeed %3\t0001\t-\t-\t-\t2026-12-13\n")
                        .arg(name)
                        .arg(n + 1)
                        .arg(firstSeed + n)
                        .toUtf8());
    }
    return true;
}

qint64 percentile(QList<qint64> values, double share)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    return values.at(std::min<qsizetype>(values.size() - 1, qsizetype(share * double(values.size()))));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption stampsOption("stamps", "stamps in the collection", "N", "5000");
    const QCommandLineOption folderOption("folder", "the collection folder, made when empty", "DIR");
    const QCommandLineOption asksOption("asks", "questions asked", "K", "40");
    const QCommandLineOption picturesOption("pictures", "real stamps' pictures instead of generated ones", "DIR");
    parser.addOptions({stampsOption, folderOption, asksOption, picturesOption});
    parser.process(app);
    int stamps = std::max(1, parser.value(stampsOption).toInt());
    int asks = std::max(2, parser.value(asksOption).toInt());
    QTextStream out(stdout);

    // The stamp of row n, and the stamp of question n (kept ones at even n).
    std::function<cv::Mat(int)> kept = [](int n) { return G::stamp(firstSeed + n); };
    std::function<cv::Mat(int)> asked = [&stamps, &asks](int n) {
        const int seed = n % 2 == 0 ? firstSeed + (n / 2) * (stamps / (asks / 2 + 1)) : firstSeed + stamps + 1000 + n;
        return G::stamp(seed);
    };
    QList<cv::Mat> real;
    if (parser.isSet(picturesOption)) {
        const QDir dir(parser.value(picturesOption));
        for (const QString &name : dir.entryList({"*.jpg", "*.jpeg", "*.png"}, QDir::Files, QDir::Name)) {
            const cv::Mat picture = cv::imread(dir.filePath(name).toStdString(), cv::IMREAD_COLOR);
            if (!picture.empty())
                real << picture;
        }
        if (real.size() < 2) {
            out << "too few pictures in " << dir.path() << "\n";
            return 1;
        }
        stamps = int(real.size()) / 2;
        asks = int(real.size()) - int(real.size()) % 2;
        kept = [&real](int n) { return real.at(n); };
        // Even questions the kept pictures, odd ones the others.
        asked = [&real, &stamps](int n) { return n % 2 == 0 ? real.at(n / 2) : real.at(stamps + n / 2); };
    }

    QTemporaryDir temporary;
    const QString folder = parser.isSet(folderOption) ? parser.value(folderOption) : temporary.filePath("collection");
    if (!QFile::exists(QDir(folder).filePath("catalogue.tsv"))) {
        QElapsedTimer made;
        made.start();
        if (!makeCollection(folder, stamps, kept)) {
            out << "cannot make the collection in " << folder << "\n";
            return 1;
        }
        out << "made a collection of " << stamps << " stamps in " << made.elapsed() / 1000.0 << " s\n";
    }

    CCollectionLookup lookup(folder);
    QSignalSpy loaded(&lookup, &CCollectionLookup::signalLoaded);
    QElapsedTimer loading;
    loading.start();
    lookup.start();
    if (!loaded.wait(3600 * 1000)) {
        out << "the collection did not load\n";
        return 1;
    }
    out << "loaded " << lookup.size() << " stamps in " << loading.elapsed() / 1000.0 << " s\n";
    out.flush();

    QList<qint64> latencies, keptLatencies, otherLatencies;
    int keptFound = 0, othersFound = 0;
    for (int n = 0; n < asks; ++n) {
        const bool isKept = n % 2 == 0;
        const QImage cutout = G::toImage(photo(asked(n), 1));
        QSignalSpy answered(&lookup, &CCollectionLookup::signalAnswered);
        QElapsedTimer clock;
        clock.start();
        lookup.ask(cutout);
        if (!answered.wait(60000)) {
            out << "no answer\n";
            return 1;
        }
        latencies << clock.elapsed();
        (isKept ? keptLatencies : otherLatencies) << clock.elapsed();
        const bool found = answered.first().at(1).toBool();
        keptFound += isKept && found;
        othersFound += !isKept && found;
    }
    out << "questions: " << asks << ", answer after median " << percentile(latencies, 0.5) << " ms, 90th percentile "
        << percentile(latencies, 0.9) << " ms, longest " << percentile(latencies, 1.0) << " ms\n";
    out << "kept stamps: median " << percentile(keptLatencies, 0.5) << " ms, longest " << percentile(keptLatencies, 1.0)
        << " ms; others: median " << percentile(otherLatencies, 0.5) << " ms, longest " << percentile(otherLatencies, 1.0) << " ms\n";
    out << "kept stamps found: " << keptFound << " of " << asks / 2 << "; others taken for kept ones: " << othersFound
        << " of " << asks - asks / 2 << "\n";
    return 0;
}
