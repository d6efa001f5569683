// The comparison between a photo of a stamp and the stamps of its series: the stamp itself must
// pass, its sisters (the same frame and lettering round another picture, another value, another
// colour) must not. Prints, for the stamp itself and for the sisters, how many passed and how many
// were turned down at each stage, and what the centre and colour stages measured of the pictures
// that got that far.
//
// Generated series (CStampGenerator::seriesStamp): --series N series of four stamps, each with
// another picture and value, and two colour varieties of the first; every stamp photographed
// mild and hard (CStampPhotographer), each photo compared with the clean pictures of its series.
//
//     bench_sisters [--series 40] [--first 1000]
//
// Real pictures: each photo that `quillet-tool photo-queries CATALOGUE OUT` wrote compared with
// every picture of the catalogue (queries.tsv says which one is the photo's own).
//
//     bench_sisters --folder CATALOGUE_DIR --photos QUERIES_DIR [--verbose]
#include "matching/normalisation.h"
#include "matching/stampgenerator.h"
#include "matching/stampmatcher.h"
#include "matching/stampphotographer.h"
#include "matching/surf.h"
#include "server/stampcatalogue.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QMap>
#include <QTextStream>

#include <algorithm>

namespace {

using G = CStampGenerator;
using Stage = CStampMatcher::Stage;

struct Tally
{
    QMap<QString, int> stages;
    std::vector<double> shown, colour, correlation;
    std::vector<int> centreInliers;
    int compared = 0;

    void add(const CStampMatcher &matcher, bool accepted)
    {
        ++compared;
        ++stages[QString::fromLatin1(CStampMatcher::stageName(accepted ? Stage::Accepted : matcher.lastStage()))];
        const CStampMatcher::Likeness &l = matcher.likeness();
        if (accepted || matcher.lastWasSister()) {
            shown.push_back(l.centreShown);
            colour.push_back(l.colourDifference);
            correlation.push_back(l.centreCorrelation);
            centreInliers.push_back(l.centreInliers);
        }
    }
};

template <typename T>
QString spread(std::vector<T> values)
{
    if (values.empty())
        return QStringLiteral("-");
    std::sort(values.begin(), values.end());
    const auto at = [&values](double q) { return double(values[size_t(q * (values.size() - 1))]); };
    return QStringLiteral("min %1  10%% %2  median %3  90%% %4  max %5")
        .arg(at(0), 0, 'f', 2).arg(at(0.1), 0, 'f', 2).arg(at(0.5), 0, 'f', 2).arg(at(0.9), 0, 'f', 2)
        .arg(at(1), 0, 'f', 2);
}

void report(const QString &label, const Tally &tally, QTextStream &out)
{
    out << label << ": " << tally.compared << " compared;";
    for (auto it = tally.stages.begin(); it != tally.stages.end(); ++it)
        out << " " << it.key() << " " << it.value();
    out << "\n  centre shown      " << spread(tally.shown) << "\n  centre inliers    " << spread(tally.centreInliers)
        << "\n  colour difference " << spread(tally.colour) 
        << "\n  centre correlation " << spread(tally.correlation) << "\n";
}

int generated(int series, int first, QTextStream &out)
{
    // Four stamps of other pictures and values, and two colour varieties of the first.
    struct Member
    {
        int picture, value, colour;
    };
    const std::vector<Member> members = {{0, 0, 0}, {1, 1, 0}, {2, 2, 0}, {3, 3, 0}, {0, 0, 1}, {0, 0, 2}};
    Tally own[2], sisters[2], varieties[2];
    CSurf surf;
    for (int s = first; s < first + series; ++s) {
        std::vector<CStampMatcher::Candidate> pictures;
        for (const Member &m : members)
            pictures.push_back(CStampMatcher::prepareCandidate(G::seriesStamp(s, m.picture, m.value, m.colour), surf));
        for (int hard = 0; hard < 2; ++hard) {
            CStampPhotographer::Options options;
            options.hard = hard;
            for (size_t photographed = 0; photographed < members.size(); ++photographed) {
                const Member &m = members[photographed];
                // Drawn at another size a stamp gets another motif: the photographed one is the
                // catalogue's picture enlarged.
                const cv::Mat stamp = G::scaled(G::seriesStamp(s, m.picture, m.value, m.colour), 2.0);
                const CStampPhotographer::Photo photo =
                    CStampPhotographer::photograph(stamp, s * 31 + int(photographed), options);
                CStampMatcher matcher;
                matcher.setReference(G::toImage(photo.picture));
                for (size_t k = 0; k < members.size(); ++k) {
                    const bool accepted = matcher.compareCandidate(pictures[k]);
                    const bool variety = members[k].picture == m.picture && members[k].value == m.value;
                    Tally &tally = k == photographed ? own[hard] : variety ? varieties[hard] : sisters[hard];
                    tally.add(matcher, accepted);
                }
            }
        }
    }
    for (int hard = 0; hard < 2; ++hard) {
        const QString kind = hard ? QStringLiteral("hard") : QStringLiteral("mild");
        report(QStringLiteral("%1 photos, the stamp itself").arg(kind), own[hard], out);
        report(QStringLiteral("%1 photos, sisters of another picture and value").arg(kind), sisters[hard], out);
        report(QStringLiteral("%1 photos, colour varieties").arg(kind), varieties[hard], out);
    }
    return 0;
}

int real(const QString &folder, const QString &photos, bool verbose, QTextStream &out)
{
    CStampCatalogue catalogue;
    QString error;
    CStampCatalogue::LoadOptions options;
    options.buildIndex = false;
    if (!catalogue.load(folder, options, &error)) {
        out << error << "\n";
        return 1;
    }
    QFile list(QDir(photos).filePath(QStringLiteral("queries.tsv")));
    if (!list.open(QIODevice::ReadOnly)) {
        out << "cannot read " << list.fileName() << "\n";
        return 1;
    }
    CSurf surf;
    std::vector<CStampMatcher::Candidate> pictures;
    for (const CStampCatalogue::Entry &entry : catalogue.entries())
        pictures.push_back(CStampMatcher::prepareCandidate(toColorImage(entry.loadPicture()), surf));
    Tally own, others;
    while (!list.atEnd()) {
        const QStringList fields = QString::fromUtf8(list.readLine()).trimmed().split(QLatin1Char('\t'));
        if (fields.size() < 3 || fields.at(2) != QLatin1String("0"))
            continue; // turned photos are the recognition's business, not the comparison's
        QImageReader reader(QDir(photos).filePath(fields.at(0)));
        reader.setAutoTransform(false);
        const QImage photo = reader.read();
        CStampMatcher matcher;
        matcher.setReference(photo.convertToFormat(QImage::Format_RGB32));
        for (int k = 0; k < catalogue.size(); ++k) {
            const bool accepted = matcher.compareCandidate(pictures[size_t(k)]);
            const bool itself = catalogue.entries().at(k).fileName == fields.at(1);
            (itself ? own : others).add(matcher, accepted);
            if (verbose && (itself || accepted || matcher.lastWasSister())) {
                const CStampMatcher::Likeness &l = matcher.likeness();
                out << fields.at(0) << " " << fields.at(1) << " vs " << catalogue.entries().at(k).fileName
                    << (itself ? " (itself)" : "") << ": "
                    << CStampMatcher::stageName(accepted ? Stage::Accepted : matcher.lastStage()) << " shown "
                    << QString::number(l.centreShown, 'f', 2) << " inliers " << l.centreInliers << " colour "
                    << QString::number(l.colourDifference, 'f', 1)
                    << " corr " << QString::number(l.centreCorrelation, 'f', 2) << "\n";
            }
        }
    }
    report(QStringLiteral("photos against their own picture"), own, out);
    report(QStringLiteral("photos against the other pictures"), others, out);
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOptions({{"series", "Generated series to compare.", "N", "40"},
                       {"first", "The first generated series.", "N", "1000"},
                       {"folder", "A catalogue folder of real pictures.", "DIR"},
                       {"photos", "With --folder: photos that photo-queries wrote of it.", "DIR"},
                       {"verbose", "With --folder: every pair that passed the grid."}});
    parser.process(app);
    QTextStream out(stdout);
    if (parser.isSet("folder"))
        return real(parser.value("folder"), parser.value("photos"), parser.isSet("verbose"), out);
    return generated(parser.value("series").toInt(), parser.value("first").toInt(), out);
}
