// quillet-tool recognise CATALOGUE PICTURE: what the recognition server would answer for an
// upload, with the first filter's ranking, a sister design it resembles when nothing matched, and
// the work it took, for tuning a catalogue.
#include "server/stampcatalogue.h"
#include "server/stamprecognizer.h"
#include "toolcommand.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QImageReader>
#include <QTextStream>

static ToolCommand cmd("recognise", "recognise CATALOGUE_DIR PICTURE [SHORTLIST]", [](const QStringList &args) -> int {
    QTextStream out(stdout);
    QTextStream err(stderr);
    // SHORTLIST is optional, and any arguments after it are ignored.
    if (args.size() < 2) {
        err << "usage: quillet-tool recognise CATALOGUE_DIR PICTURE [SHORTLIST]\n";
        return 2;
    }
    CStampCatalogue catalogue;
    QString error;
    QStringList warnings;
    // Warnings do not stop the run; they are printed, and only a failed load ends it with status
    // 1.
    if (!catalogue.load(args.at(0), &error, &warnings)) {
        err << error << "\n";
        return 1;
    }
    for (const QString &warning : warnings)
        err << "catalogue " << warning << "\n";
    // The word index is built with a new CVisualWordIndex made by its default constructor.
    catalogue.buildWordIndex(std::make_shared<CVisualWordIndex>());
    QImageReader reader(args.at(1));
    reader.setAutoTransform(true);
    const QImage picture = reader.read();
    if (picture.isNull()) {
        err << "cannot read " << args.at(1) << ": " << reader.errorString() << "\n";
        return 1;
    }
    CStampRecognizer recognizer(catalogue);
    // Text that is not a number is passed on as 0.
    if (args.size() > 2)
        recognizer.setShortlistSize(args.at(2).toInt());
    // The upload's own signature is used only for the similarity column of the ranking below.
    const CStampSignature signature = CStampSignature::fromImage(picture);
    out << "first filter:\n";
    // Up to ten entries from the first filter are listed, separately from recognise() below.
    const QList<int> ranked = recognizer.shortlist(picture, 10);
    for (int index : ranked) {
        const CStampCatalogue::Entry &entry = catalogue.entries().at(index);
        // The similarity takes six characters with three decimals, so 0.8 prints as " 0.800".
        out << QStringLiteral("  %1  %2  %3\n")
                   .arg(signature.similarity(entry.signature), 6, 'f', 3)
                   .arg(QFileInfo(entry.picturePath()).fileName(), entry.keywordItem());
    }
    // Only recognise() is timed, not the load, the index build or the shortlist above.
    QElapsedTimer timer;
    timer.start();
    CStampRecognizer::Report report;
    const QList<CStampRecognizer::Match> matches = recognizer.recognise(picture, nullptr, &report);
    out << "matches (" << timer.elapsed() << " ms):\n";
    for (const CStampRecognizer::Match &match : matches)
        out << "  " << match.score << "  " << catalogue.entries().at(match.index).keywordItem() << "\n";
    if (matches.isEmpty())
        out << "  none\n";
    // A negative sister means none was reported; any stage other than Colour is printed as
    // "picture".
    if (report.sister >= 0)
        out << "a sister design, other " << (report.difference == CStampMatcher::Stage::Colour ? "colour" : "picture")
            << ": " << catalogue.entries().at(report.sister).keywordItem() << "\n";
    // The work counts come from the report that recognise() filled in.
    out << "work: " << report.prepared << " pictures prepared, " << report.compared << " comparisons ("
        << report.fineCompared << " fine) in " << report.rounds << " rounds\n";
    return 0;
});
