// quillet-tool find-stamps PICTURE [--model FILE | --classical]: the stamps found in a picture, best
// first, one box a line: x y width height, in the pixels of the picture turned upright as its EXIF
// orientation says. --model uses another detector's model, --classical the classical analysis alone.
#include "toolcommand.h"

#include "imaging/stampdetector.h"
#include "imaging/stampfinder.h"

#include <QImageReader>
#include <QTextStream>

#include <cmath>
#include <cstdio>
#include <memory>

static ToolCommand cmd("find-stamps", "find-stamps PICTURE [--model FILE | --classical]", [](const QStringList &args) -> int {
    QTextStream err(stderr);
    QStringList rest = args;
    const bool classical = rest.removeAll(QStringLiteral("--classical")) > 0;
    QString model;
    if (const int m = rest.indexOf(QStringLiteral("--model")); m >= 0 && m + 1 < rest.size()) {
        model = rest.at(m + 1);
        rest.remove(m, 2);
    }
    if (rest.size() != 1 || rest.first().startsWith(QLatin1String("--")) || (classical && !model.isEmpty())) {
        err << "usage: quillet-tool find-stamps PICTURE [--model FILE | --classical]\n";
        return 2;
    }
    QImageReader reader(rest.first());
    reader.setAutoTransform(true);
    // The finder looks at copies of at most 1 536 pixels a side: a large photo is decoded straight at
    // half or a quarter of its size (JPEG can), which costs a fraction of the whole.
    const QSize full = reader.size();
    double reduction = 1;
    while (full.isValid() && std::max(full.width(), full.height()) / (reduction * 2) >= 1536)
        reduction *= 2;
    if (reduction > 1)
        reader.setScaledSize(QSize(int(std::ceil(full.width() / reduction)), int(std::ceil(full.height() / reduction))));
    const QImage picture = reader.read();
    if (picture.isNull()) {
        err << "find-stamps: cannot read \"" << rest.first() << "\": " << reader.errorString() << "\n";
        return 1;
    }
    QList<QRect> found;
    if (classical) {
        found = CStampFinder::findStampsClassically(picture);
    } else if (!model.isEmpty()) {
        const CStampDetector detector(model);
        if (!detector.isReady())
            err << "find-stamps: " << detector.errorString() << "; using the classical finder\n";
        found = CStampFinder::findStamps(picture, detector);
    } else {
        found = CStampFinder::findStamps(picture);
    }
    // Back in the pixels of the upright picture at its own size (a quarter turn swaps the sides).
    const bool turned = reader.transformation() & QImageIOHandler::TransformationRotate90;
    const QSize upright = reduction > 1 ? (turned ? full.transposed() : full) : picture.size();
    const double sx = double(upright.width()) / picture.width(), sy = double(upright.height()) / picture.height();
    for (const QRect &box : found)
        std::printf("%d %d %d %d\n", int(std::floor(box.x() * sx)), int(std::floor(box.y() * sy)),
                    int(std::ceil(box.width() * sx)), int(std::ceil(box.height() * sy)));
    return std::fflush(stdout) == 0 ? 0 : 1;
});
