#include "democatalogue.h"

#include "matching/stampgenerator.h"

#include <QDir>
#include <QFile>

#include <opencv2/imgcodecs.hpp>

QString CDemoCatalogue::fileName(int n)
{
    return QStringLiteral("stamp%1.png").arg(n, 4, 10, QLatin1Char('0'));
}

QString CDemoCatalogue::keywordItem(int n)
{
    return QStringLiteral("Demoland[c]%1[inf]Generated_stamp[i]Seed_%1[i]0001").arg(n);
}

namespace {
const char firstLine[] = "# Demo catalogue of generated stamps.";
}

bool CDemoCatalogue::isDemo(const QString &folder)
{
    QFile index(QDir(folder).filePath(QStringLiteral("catalogue.tsv")));
    return index.open(QIODevice::ReadOnly) && index.readLine(256).trimmed() == firstLine;
}

bool CDemoCatalogue::write(const QString &folder, int count, QString *error, int series)
{
    const auto fail = [error](const QString &text) {
        if (error)
            *error = text;
        return false;
    };
    if (!QDir().mkpath(folder))
        return fail(QStringLiteral("cannot create %1").arg(folder));
    const QDir dir(folder);
    QFile index(dir.filePath(QStringLiteral("catalogue.tsv")));
    if (!index.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return fail(QStringLiteral("cannot write %1: %2").arg(index.fileName(), index.errorString()));
    index.write(firstLine);
    index.write("\n# picture\tcountry or issue\tcatalogue number\tdescription 1\tdescription 2\t"
                "description 3 (0001 for none)\n");
    for (int n = 1; n <= count; ++n) {
        const QString file = fileName(n);
        if (!cv::imwrite(dir.filePath(file).toStdString(), CStampGenerator::stamp(n)))
            return fail(QStringLiteral("cannot write %1").arg(dir.filePath(file)));
        index.write(QStringLiteral("%1\tDemoland\t%2\tGenerated stamp\tSeed %2\t0001\n").arg(file).arg(n).toUtf8());
    }
    for (int s = 1; s <= series; ++s) {
        for (int k = 0; k < seriesStamps; ++k) {
            for (int colour = 0; colour <= (k == 0 ? seriesColours : 0); ++colour) {
                const QString file = colour ? QStringLiteral("series%1-%2-c%3.png").arg(s, 3, 10, QLatin1Char('0')).arg(k).arg(colour)
                                            : QStringLiteral("series%1-%2.png").arg(s, 3, 10, QLatin1Char('0')).arg(k);
                if (!cv::imwrite(dir.filePath(file).toStdString(),
                                 CStampGenerator::seriesStamp(seriesBase + s, k, k, colour)))
                    return fail(QStringLiteral("cannot write %1").arg(dir.filePath(file)));
                index.write(QStringLiteral("%1\tDemoland\tS%2/%3%4\tSeries stamp\tSeries %2\t0001\t%5\n")
                                .arg(file).arg(s).arg(k)
                                .arg(colour ? QStringLiteral("c%1").arg(colour) : QString())
                                .arg(QString::fromStdString(CStampGenerator::seriesValue(seriesBase + s, k)))
                                .toUtf8());
            }
        }
    }
    if (!index.flush())
        return fail(QStringLiteral("cannot write %1").arg(index.fileName()));
    return true;
}
