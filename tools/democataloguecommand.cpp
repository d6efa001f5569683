// quillet-tool demo-catalogue DIR [COUNT] [--series N]: a catalogue of generated stamps for
// quillet-server, with N series of sister stamps besides.
#include "server/democatalogue.h"
#include "toolcommand.h"

#include <QTextStream>

static ToolCommand cmd("demo-catalogue", "demo-catalogue DIR [COUNT] [--series N]", [](const QStringList &given) -> int {
    QTextStream err(stderr);
    QStringList args = given;
    bool ok = true;
    int series = 0;
    // --series and its value are taken out first, so only DIR and an optional COUNT remain. A
    // trailing "--series" with no value gives an empty string, which fails toInt and leads to the
    // usage text.
    if (const qsizetype at = args.indexOf(QStringLiteral("--series")); at >= 0) {
        series = args.value(at + 1).toInt(&ok);
        args.remove(at, std::min<qsizetype>(2, args.size() - at));
    }
    bool countOk = true;
    // COUNT defaults to 100; text that is not a number makes countOk false.
    const int count = args.size() > 1 ? args.at(1).toInt(&countOk) : 100;
    // For example "dir 0" or "dir 5 --series 1000" is refused with status 2.
    if (args.isEmpty() || args.size() > 2 || !ok || !countOk || count < 1 || count > 100000 || series < 0 || series > 999) {
        err << "usage: quillet-tool demo-catalogue DIR [COUNT] [--series N]   (COUNT 1..100000, default 100; N 0..999)\n";
        return 2;
    }
    QString error;
    if (!CDemoCatalogue::write(args.at(0), count, &error, series)) {
        err << "quillet-tool demo-catalogue: " << error << "\n";
        return 1;
    }
    // "and N series" is printed only when N is not zero.
    QTextStream(stdout) << "wrote " << count << " stamps"
                        << (series ? QStringLiteral(" and %1 series").arg(series) : QString()) << " to " << args.at(0) << "\n";
    return 0;
});
