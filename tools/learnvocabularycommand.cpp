// quillet-tool learn-vocabulary OUT [--stamps N] [--crops N] [PICTURE...]: the general vocabulary of
// visual words that a new catalogue takes instead of learning its own (scripts/make-vocabulary.sh
// makes the one shipped). Learnt from N generated stamps and their series' sisters, and from N
// crops of each picture given, cut at random (seed fixed) the size and shape of stamps, so that
// the words know photographed detail as well as drawn frames and lettering.
#include "toolcommand.h"

#include "matching/stampgenerator.h"
#include "server/visualwordindex.h"
#include "server/vocabularyfile.h"

#include <QImageReader>
#include <QRandomGenerator>
#include <QTextStream>

#include <opencv2/core.hpp>

static ToolCommand cmd(
    "learn-vocabulary", "learn-vocabulary OUT [--stamps N] [--crops N] [PICTURE...]", [](const QStringList &given) -> int {
        QTextStream err(stderr);
        QStringList args = given;
        bool ok = true;
        const auto count = [&args, &ok](const QString &option, int fallback) {
            const qsizetype at = args.indexOf(option);
            if (at < 0)
                return fallback;
            bool valid = false;
            const int value = args.value(at + 1).toInt(&valid);
            ok = ok && valid && value >= 0 && value <= 100000;
            args.remove(at, std::min<qsizetype>(2, args.size() - at));
            return value;
        };
        const int stamps = count(QStringLiteral("--stamps"), 1500);
        const int crops = count(QStringLiteral("--crops"), 40);
        if (!ok || args.isEmpty() || args.first().startsWith(QLatin1String("--"))) {
            err << "usage: quillet-tool learn-vocabulary OUT [--stamps N] [--crops N] [PICTURE...]\n";
            return 2;
        }
        const QString out = args.takeFirst();

        std::vector<float> samples;
        int pictures = 0;
        const auto add = [&samples, &pictures](const QImage &picture) {
            const cv::Mat descriptors = CVisualWordIndex::describe(picture).descriptors;
            if (descriptors.empty())
                return;
            samples.insert(samples.end(), descriptors.ptr<float>(), descriptors.ptr<float>() + descriptors.total());
            ++pictures;
        };
        // Seeds far from the demo catalogue's, so that no catalogue a test or a benchmark makes
        // holds a stamp the words were learnt from.
        constexpr int firstSeed = 700000;
        for (int n = 0; n < stamps; ++n) {
            const cv::Mat stamp = n % 3 == 2 ? CStampGenerator::seriesStamp(firstSeed + n / 3, n % 4, n % 5, n % 2)
                                             : CStampGenerator::stamp(firstSeed + n);
            add(CStampGenerator::toImage(stamp));
            if ((n + 1) % 250 == 0)
                err << "learn-vocabulary: " << n + 1 << " generated stamps described\n";
        }
        QRandomGenerator random(7);
        for (const QString &path : std::as_const(args)) {
            QImageReader reader(path);
            reader.setAutoTransform(true);
            const QImage picture = reader.read();
            if (picture.isNull()) {
                err << "learn-vocabulary: cannot read " << path << ": " << reader.errorString() << "\n";
                return 1;
            }
            const int shorter = std::min(picture.width(), picture.height());
            for (int c = 0; c < crops; ++c) {
                const double side = shorter * (0.12 + 0.4 * random.generateDouble());
                const double aspect = 0.7 + 0.7 * random.generateDouble();
                const int width = std::min(picture.width(), std::max(16, int(side * aspect)));
                const int height = std::min(picture.height(), std::max(16, int(side)));
                const int x = int(random.bounded(picture.width() - width + 1));
                const int y = int(random.bounded(picture.height() - height + 1));
                add(picture.copy(x, y, width, height));
            }
        }
        err << "learn-vocabulary: learning " << CVisualWordIndex::mostWords << " words from " << samples.size() / CVisualWordIndex::dimension
            << " descriptors of " << pictures << " pictures\n";
        CVisualWordIndex words;
        QString problem;
        if (!words.train(samples, CVisualWordIndex::mostWords)) {
            err << "learn-vocabulary: nothing to learn from\n";
            return 1;
        }
        if (!CVocabularyFile::write(out, words, &problem)) {
            err << "learn-vocabulary: cannot write " << out << ": " << problem << "\n";
            return 1;
        }
        QTextStream(stdout) << "wrote a vocabulary of " << words.wordCount() << " words to " << out << "\n";
        return 0;
    });
