// quillet-tool scene-pages OUT FIRST COUNT [--held-out | --all] [--photographs DIR] [--side N]: the
// generated scenes the stamp detector learns from (or is measured on), numbered FIRST to
// FIRST + COUNT - 1. Each is OUT/NUMBER.jpg, its longer side N pixels (960), with OUT/NUMBER.txt
// beside it: one box a line in the YOLO form "class centre-x centre-y width height" as fractions of
// the picture, class 0 a stamp, 1 a stamp cut by the edge or hidden in good part, 2 a label, sticker
// or hinge. Prints "NUMBER.jpg<TAB>kind" a line. The kinds take turns; the training kinds unless
// --held-out (the kinds kept from training) or --all. Photographs in DIR (PNG, JPEG, WebP) are
// printed as some stamps' pictures.
#include "matching/stampscenegenerator.h"
#include "toolcommand.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTextStream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace {

std::vector<cv::Mat> loadPhotographs(const QString &dir)
{
    std::vector<cv::Mat> photos;
    QDirIterator it(dir, {"*.png", "*.jpg", "*.jpeg", "*.webp"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        cv::Mat photo = cv::imread(it.next().toStdString(), cv::IMREAD_COLOR);
        if (photo.empty() || photo.cols < 32 || photo.rows < 32)
            continue;
        const double f = std::min(1.0, 800.0 / std::max(photo.cols, photo.rows));
        if (f < 1)
            cv::resize(photo, photo, cv::Size(), f, f, cv::INTER_AREA);
        photos.push_back(photo);
    }
    return photos;
}

} // namespace

static ToolCommand cmd(
    "scene-pages", "scene-pages OUT FIRST COUNT [--held-out | --all] [--photographs DIR] [--side N]",
    [](const QStringList &args) -> int {
        QTextStream out(stdout);
        QTextStream err(stderr);
        QStringList positional;
        QString photoDir;
        int side = 960;
        enum { Training, HeldOut, All } which = Training;
        bool ok = true;
        for (int n = 0; n < args.size(); ++n) {
            if (args.at(n) == QLatin1String("--held-out"))
                which = HeldOut;
            else if (args.at(n) == QLatin1String("--all"))
                which = All;
            else if (args.at(n) == QLatin1String("--photographs") && n + 1 < args.size())
                photoDir = args.at(++n);
            else if (args.at(n) == QLatin1String("--side") && n + 1 < args.size())
                side = args.at(++n).toInt(&ok);
            else if (args.at(n).startsWith(QLatin1String("--")))
                ok = false;
            else
                positional << args.at(n);
        }
        bool firstOk = false, countOk = false;
        const int first = positional.value(1).toInt(&firstOk);
        const int count = positional.value(2).toInt(&countOk);
        if (positional.size() != 3 || !ok || !firstOk || !countOk || count < 0 || side < 64) {
            err << "usage: quillet-tool scene-pages OUT FIRST COUNT [--held-out | --all] [--photographs DIR] [--side N]\n";
            return 2;
        }
        const QDir dir(positional.at(0));
        if (!QDir().mkpath(dir.path())) {
            err << "quillet-tool scene-pages: cannot make " << dir.path() << "\n";
            return 1;
        }
        std::vector<CStampSceneGenerator::Kind> kinds;
        for (const CStampSceneGenerator::Kind &kind : CStampSceneGenerator::kinds())
            if (which == All || kind.heldOut == (which == HeldOut))
                kinds.push_back(kind);
        CStampSceneGenerator::Options options;
        if (!photoDir.isEmpty())
            options.photographs = loadPhotographs(photoDir);

        // Drawn a little larger than written, so that JPEG and reduction blur them as a photo's are.
        static const cv::Size sizes[] = {{1120, 840}, {840, 1120}, {1050, 1050}, {1260, 840}, {840, 1260}};
        for (int number = first; number < first + count; ++number) {
            const CStampSceneGenerator::Kind &kind = kinds[size_t(number) % kinds.size()];
            options.seed = number;
            options.ground = kind.ground;
            options.layout = kind.layout;
            options.size = sizes[(number / int(kinds.size())) % 5];
            const CStampSceneGenerator::Scene scene = CStampSceneGenerator::scene(options);
            cv::Mat picture = scene.picture;
            const double f = double(side) / std::max(picture.cols, picture.rows);
            cv::resize(picture, picture, cv::Size(), f, f, f < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
            const QString name = QStringLiteral("%1").arg(number, 6, 10, QLatin1Char('0'));
            if (!cv::imwrite(dir.filePath(name + ".jpg").toStdString(), picture, {cv::IMWRITE_JPEG_QUALITY, 92})) {
                err << "quillet-tool scene-pages: cannot write " << dir.filePath(name + ".jpg") << "\n";
                return 1;
            }
            QFile boxes(dir.filePath(name + ".txt"));
            if (!boxes.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
                err << "quillet-tool scene-pages: cannot write " << boxes.fileName() << "\n";
                return 1;
            }
            QTextStream lines(&boxes);
            const double w = scene.picture.cols, h = scene.picture.rows;
            auto write = [&](int cls, const std::vector<cv::Rect> &list) {
                for (const cv::Rect &r : list)
                    lines << cls << ' ' << (r.x + r.width / 2.0) / w << ' ' << (r.y + r.height / 2.0) / h << ' '
                          << r.width / w << ' ' << r.height / h << '\n';
            };
            write(0, scene.stamps);
            write(1, scene.partial);
            write(2, scene.distractors);
            out << name << ".jpg\t" << QString::fromStdString(kind.name) << "\n";
        }
        return 0;
    });
