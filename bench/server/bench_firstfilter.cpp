// Where photo queries are lost: for each photo of a catalogue picture (a folder written by
// quillet-tool photo-queries, its queries.tsv naming each photo's picture), the true stamp's place
// in the signature's shortlist and in the visual words' one, whether the full comparison accepts
// it when asked directly (a turned photo turned back by the turns queries.tsv gives), and what
// the recogniser answers. Places count from 0. The words' place is given past their shortlist too
// (up to wordRanksShown, -1 beyond), to show how far a stamp the shortlist misses fell; only a
// place within the shortlist counts as found by the words.
//
//   bench_firstfilter CATALOGUE_DIR INDEX_DIR QUERY_DIR [--heldout] [--as-sent] [--verbose]
//
// With --heldout the photos show stamps outside the catalogue: every answer is a false one. With
// --as-sent each photo is what Quillet sends for it (reduced to 512 pixels, JPEG), as the server
// gets it, instead of the photo itself.
// The recogniser's cost is given as the process's CPU time per answer (all its threads) and the
// work it counted: pictures prepared and comparisons made.
#include "imaging/selectioncutout.h"
#include "matching/stampmatcher.h"
#include "server/catalogueindex.h"
#include "server/stampcatalogue.h"
#include "server/stamprecognizer.h"
#include "server/visualwordindex.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImageReader>
#include <QTextStream>
#include <QTransform>

#include <algorithm>
#include <ctime>

static constexpr int wordRanksShown = 200;

namespace {

double processCpuMs()
{
    timespec time{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &time);
    return double(time.tv_sec) * 1e3 + double(time.tv_nsec) / 1e6;
}

template <typename T>
QString medianAndMost(QList<T> values)
{
    if (values.isEmpty())
        return QStringLiteral("-");
    std::sort(values.begin(), values.end());
    return QStringLiteral("median %1, most %2").arg(double(values.at(values.size() / 2)), 0, 'f', 0).arg(double(values.last()), 0, 'f', 0);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    const bool heldOut = args.removeAll(QStringLiteral("--heldout")) > 0;
    const bool verbose = args.removeAll(QStringLiteral("--verbose")) > 0;
    const bool asSent = args.removeAll(QStringLiteral("--as-sent")) > 0;
    QTextStream out(stdout);
    if (args.size() != 3) {
        out << "usage: bench_firstfilter CATALOGUE_DIR INDEX_DIR QUERY_DIR [--heldout] [--as-sent] [--verbose]\n";
        return 2;
    }
    CStampCatalogue catalogue;
    QString error;
    if (!CCatalogueIndex::open(catalogue, args.at(0), args.at(1), {}, nullptr, &error, nullptr)) {
        out << error << "\n";
        return 1;
    }
    QHash<QString, int> rowOf;
    for (int n = 0; n < catalogue.size(); ++n)
        rowOf.insert(catalogue.entries().at(n).fileName, n);
    QFile list(QDir(args.at(2)).filePath(QStringLiteral("queries.tsv")));
    if (!list.open(QIODevice::ReadOnly)) {
        out << "cannot read " << list.fileName() << "\n";
        return 1;
    }
    const CStampRecognizer recognizer(catalogue);
    const CVisualWordIndex *words = catalogue.wordIndex();
    int queries = 0, first = 0, wrong = 0, unanswered = 0, bySignature = 0, byWords = 0, accepted = 0;
    QList<qint64> times;
    QList<double> cpuTimes;
    QList<int> preparedCounts, comparedCounts;
    int sisters = 0, overBudget = 0;
    for (const QByteArray &line : list.readAll().split('\n')) {
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const QList<QByteArray> fields = line.split('\t');
        const QString photo = QDir(args.at(2)).filePath(QString::fromUtf8(fields.at(0)));
        const int truth = rowOf.value(QString::fromUtf8(fields.value(1)), -1);
        QImageReader reader(photo);
        reader.setAutoTransform(true);
        QImage upload = reader.read().convertToFormat(QImage::Format_RGB32);
        if (asSent && !upload.isNull())
            upload = QImage::fromData(CSelectionCutout::encode(CSelectionCutout::cut(upload, upload.size(), upload.size(), upload.rect())))
                         .convertToFormat(QImage::Format_RGB32);
        if (upload.isNull() || (!heldOut && truth < 0))
            continue;
        ++queries;
        const QList<int> signatureList = recognizer.shortlist(upload, CStampRecognizer::defaultShortlistSize);
        std::vector<CVisualWordIndex::Candidate> wordList;
        if (words)
            wordList = words->search(words->quantise(CVisualWordIndex::describe(upload).descriptors),
                                     wordRanksShown, 0.0f);
        int wordRank = -1;
        float wordScore = 0, bestOther = 0;
        for (size_t r = 0; r < wordList.size(); ++r) {
            if (wordList[r].row == truth) {
                wordRank = int(r);
                wordScore = wordList[r].score;
            } else {
                bestOther = std::max(bestOther, wordList[r].score);
            }
        }
        const int signatureRank = int(signatureList.indexOf(truth));
        bool accepts = false;
        if (!heldOut) {
            const int turns = fields.value(2).trimmed().toInt();
            const QImage upright = turns == 0 ? upload : upload.transformed(QTransform().rotate(-90.0 * turns));
            CStampMatcher matcher;
            matcher.setReference(upright);
            accepts = matcher.compareImage(catalogue.entries().at(truth).loadPicture());
        }
        QElapsedTimer timer;
        timer.start();
        const double cpuBefore = processCpuMs();
        CStampRecognizer::Report report;
        const QList<CStampRecognizer::Match> matches = recognizer.recognise(upload, nullptr, &report);
        times << timer.elapsed();
        cpuTimes << processCpuMs() - cpuBefore;
        preparedCounts << report.prepared;
        comparedCounts << report.compared;
        sisters += report.sister >= 0;
        overBudget += report.overBudget;
        const QString answer = matches.isEmpty() ? QStringLiteral("none")
                                                 : catalogue.entries().at(matches.first().index).fileName;
        bySignature += signatureRank >= 0;
        byWords += wordRank >= 0 && wordRank < CStampRecognizer::wordShortlistSize
            && wordScore >= CStampRecognizer::minimumWordScore;
        accepted += accepts;
        if (matches.isEmpty())
            ++unanswered;
        else if (!heldOut && matches.first().index == truth)
            ++first;
        else
            ++wrong;
        if (verbose || (!heldOut && (matches.isEmpty() || matches.first().index != truth)) || (heldOut && !matches.isEmpty()))
            out << fields.at(0) << "  " << fields.value(1) << "  signature " << signatureRank << "  words "
                << wordRank << " (" << wordScore << ", best other " << bestOther << ")  accepted "
                << accepts << "  answer " << answer
                << (report.sister >= 0 ? "  sister " + catalogue.entries().at(report.sister).fileName : QString())
                << "  cpu " << QString::number(cpuTimes.last(), 'f', 0) << " ms, prepared " << report.prepared
                << ", compared " << report.compared << ", round " << report.namedInRound << " of " << report.rounds
                << ", first inliers " << report.firstRoundInliers << ", words " << report.wordsBest << "\n";
    }
    std::sort(times.begin(), times.end());
    out << queries << " queries: named first " << first << ", wrong " << wrong << ", unanswered "
        << unanswered << "; true stamp in the signature's shortlist " << bySignature
        << ", in the words' " << byWords << ", accepted when asked directly " << accepted
        << "; answer median " << (times.isEmpty() ? 0 : times.at(times.size() / 2)) << " ms\n"
        << "  CPU per answer (ms) " << medianAndMost(cpuTimes) << "; pictures prepared " << medianAndMost(preparedCounts)
        << "; comparisons " << medianAndMost(comparedCounts) << "; a sister said for " << sisters
        << "; the budget of " << CStampRecognizer::maximumPrepared << " pictures reached by " << overBudget << "\n";
    return 0;
}
