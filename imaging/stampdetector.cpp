#include "stampdetector.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QMutexLocker>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

// The net's output, as scripts/train_finder.py trains it: at a quarter of the input's resolution,
// channel 0 the chance that a stamp's centre is in the cell, channels 1 to 4 the log distances from
// the cell's centre to the stamp's left, top, right and bottom sides in units of 16 input pixels.
// The constants below and the training script's must stay the same.
namespace {

constexpr int stride = 4;
constexpr float unit = 16.0f;
constexpr double mean = 127.5, scale = 1.0 / 64.0;
// How sure the net must be of a stamp; of one that covers the picture's centre, what the user
// framed, less: a stamp that fills a loose frame is seen less surely than the small stamps of a page.
constexpr float threshold = 0.45f;
constexpr float centreThreshold = 0.3f;
constexpr double overlapLimit = 0.45;
// The looks: the longer side of the reduced copy, and the sizes of box (longer side, in the copy's
// pixels) taken from that look. Training showed the net stamps from 300 to 1000 pixels on the
// longer side, each as large as 20 to 600 pixels: a stamp that fills the picture is seen best
// small, where the whole of it is within the net's view, and the many small stamps of a page large.
struct Look
{
    int side;
    double smallest, largest;
};
constexpr Look looks[] = {{256, 100, 1000}, {384, 40, 240}, {768, 20, 240}};
// The copy the second look sees the stamps in: as sharp as its views need for all but the smallest
// stamps of a photo.
constexpr int sharpSide = 1536;
// A box mostly inside a more certain, larger one is a part of that stamp (its inner picture, a
// frame line) seen as a stamp.
constexpr double insideLimit = 0.8;
// No picture yields more candidates than this, however busy.
constexpr int mostPeaks = 400;

struct Box
{
    cv::Rect2d r;
    float score;
};

double iou(const cv::Rect2d &a, const cv::Rect2d &b)
{
    const double common = (a & b).area();
    return common <= 0 ? 0 : common / (a.area() + b.area() - common);
}

} // namespace

CStampDetector::CStampDetector(const QString &modelPath, const QString &sidesPath)
    : m_sides(sidesPath)
{
    const QString path = modelPath.isEmpty() ? defaultModelPath() : modelPath;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        m_error = QStringLiteral("cannot read the stamp detector's model %1: %2").arg(path, file.errorString());
        return;
    }
    const QByteArray bytes = file.readAll();
    try {
        m_net = cv::dnn::readNetFromONNX(bytes.constData(), size_t(bytes.size()));
        m_net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        // A model that loads but does not give the output the decoding expects is as good as none.
        m_net.setInput(cv::Mat(std::vector<int>{1, 3, 64, 64}, CV_32F, cv::Scalar(0)));
        const cv::Mat out = m_net.forward();
        if (out.dims != 4 || out.size[1] != 5 || out.size[2] != 64 / stride || out.size[3] != 64 / stride) {
            m_error = QStringLiteral("the stamp detector's model %1 does not give stamps' boxes").arg(path);
            return;
        }
    } catch (const cv::Exception &e) {
        m_error = QStringLiteral("the stamp detector's model %1 is damaged: %2").arg(path, QString::fromStdString(e.msg).trimmed());
        return;
    }
    m_ready = true;
}

QString CStampDetector::defaultModelPath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/resources/models/stampfinder.onnx");
}

const CStampDetector &CStampDetector::shared()
{
    static const CStampDetector detector;
    static const bool warned = [] {
        if (!detector.isReady())
            qWarning().noquote() << "stamp finder:" << detector.errorString() << "- using the classical finder";
        else if (!detector.sides().isReady())
            qWarning().noquote() << "stamp finder:" << detector.sides().errorString() << "- stamps' sides placed less exactly";
        return true;
    }();
    Q_UNUSED(warned);
    return detector;
}

QList<CStampDetector::Detection> CStampDetector::detect(const QImage &picture) const
{
    if (!m_ready || picture.isNull() || picture.width() < 8 || picture.height() < 8)
        return {};
    QImage source = picture;
    if (source.format() != QImage::Format_RGB32 && source.format() != QImage::Format_ARGB32)
        source = source.convertToFormat(QImage::Format_RGB32);
    const cv::Mat bgra(source.height(), source.width(), CV_8UC4, const_cast<uchar *>(source.constBits()), source.bytesPerLine());
    const int longer = std::max(source.width(), source.height());

    // A copy of twice the largest look's size first, which the second look cuts its views from;
    // each look's copy is reduced from the one before, which costs far less than reducing the whole
    // picture each time.
    const double sharpScale = std::min(1.0, double(sharpSide) / longer);
    cv::Mat sharp = bgra;
    if (sharpScale < 1)
        cv::resize(bgra, sharp, cv::Size(), sharpScale, sharpScale, cv::INTER_AREA);
    std::vector<cv::Mat> copies;
    for (auto look = std::rbegin(looks); look != std::rend(looks); ++look) {
        const double f = double(look->side) / longer;
        const cv::Mat &from = copies.empty() ? sharp : copies.back();
        const double g = double(look->side) / std::max(from.cols, from.rows);
        cv::Mat copy;
        cv::resize(from, copy, cv::Size(std::max(1, int(std::lround(source.width() * f))), std::max(1, int(std::lround(source.height() * f)))),
                   0, 0, g < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
        copies.push_back(copy);
    }
    std::reverse(copies.begin(), copies.end());

    std::vector<Box> found;
    for (size_t n = 0; n < std::size(looks); ++n) {
        const Look &look = looks[n];
        cv::Mat bgr;
        cv::cvtColor(copies[n], bgr, cv::COLOR_BGRA2BGR);
        const double f = double(bgr.cols) / source.width();
        // The net halves the picture six times: pad it to a multiple of 64 with its own edge.
        cv::copyMakeBorder(bgr, bgr, 0, (64 - bgr.rows % 64) % 64, 0, (64 - bgr.cols % 64) % 64, cv::BORDER_REPLICATE);
        const cv::Mat blob = cv::dnn::blobFromImage(bgr, scale, cv::Size(), cv::Scalar::all(mean), false, false, CV_32F);
        cv::Mat out;
        {
            QMutexLocker lock(&m_lock);
            m_net.setInput(blob);
            out = m_net.forward().clone();
        }
        const int rows = out.size[2], cols = out.size[3];
        const cv::Mat heat(rows, cols, CV_32F, out.ptr<float>(0, 0));
        // The box the cell (i, j) sees, in the copy's pixels.
        auto boxAt = [&](int i, int j) {
            float d[4];
            for (int k = 0; k < 4; ++k)
                d[k] = std::exp(std::min(out.ptr<float>(0, k + 1)[i * cols + j], 6.0f)) * unit;
            const double cx = (j + 0.5) * stride, cy = (i + 0.5) * stride;
            return cv::Vec4d(cx - d[0], cy - d[1], cx + d[2], cy + d[3]);
        };
        cv::Mat peak;
        cv::dilate(heat, peak, cv::Mat::ones(3, 3, CV_8U));
        std::vector<Box> here;
        for (int i = 0; i < rows; ++i)
            for (int j = 0; j < cols; ++j) {
                const float s = heat.at<float>(i, j);
                if (s <= centreThreshold || s < peak.at<float>(i, j))
                    continue;
                // The cells around a centre each see the whole stamp too: their boxes, weighted by
                // how sure each cell is, place its sides more steadily than the one cell alone.
                cv::Vec4d sum(0, 0, 0, 0);
                double weight = 0;
                for (int y = std::max(0, i - 1); y <= std::min(rows - 1, i + 1); ++y)
                    for (int x = std::max(0, j - 1); x <= std::min(cols - 1, j + 1); ++x) {
                        const double w = heat.at<float>(y, x);
                        sum += boxAt(y, x) * w;
                        weight += w;
                    }
                const cv::Vec4d b = sum / weight;
                const cv::Rect2d r(b[0], b[1], b[2] - b[0], b[3] - b[1]);
                const double longest = std::max(r.width, r.height);
                if (longest < look.smallest || longest > look.largest)
                    continue;
                here.push_back({cv::Rect2d(r.x / f, r.y / f, r.width / f, r.height / f), s});
            }
        std::sort(here.begin(), here.end(), [](const Box &a, const Box &b) { return a.score > b.score; });
        if (here.size() > size_t(mostPeaks))
            here.resize(size_t(mostPeaks));
        found.insert(found.end(), here.begin(), here.end());
    }
    std::stable_sort(found.begin(), found.end(), [](const Box &a, const Box &b) { return a.score > b.score; });
    QList<Detection> kept;
    std::vector<cv::Rect2d> keptBoxes;
    const cv::Rect2d whole(0, 0, source.width(), source.height());
    for (const Box &b : found) {
        if (std::any_of(keptBoxes.begin(), keptBoxes.end(), [&](const cv::Rect2d &k) {
                return iou(b.r, k) >= overlapLimit || (k.area() > b.r.area() && (k & b.r).area() >= insideLimit * b.r.area());
            }))
            continue;
        const cv::Rect2d r = b.r & whole;
        if (r.width < 4 || r.height < 4)
            continue;
        keptBoxes.push_back(b.r);
        const QRect box(int(std::floor(r.x)), int(std::floor(r.y)), int(std::ceil(r.br().x) - std::floor(r.x)),
                        int(std::ceil(r.br().y) - std::floor(r.y)));
        kept.append({box.intersected(picture.rect()), b.score});
    }
    // Boxes inside a larger one: the only one inside, or one of an eighth of its size or less, is a
    // part of that stamp (its inner picture, the value, a letter of the country's name) that the
    // net took for a small stamp; several of a good size are the stamps of a block or a sheet.
    auto areaOf = [](const QRect &r) { return qint64(r.width()) * r.height(); };
    QList<bool> drop(kept.size(), false);
    for (int k = 0; k < kept.size(); ++k) {
        QList<int> inside;
        const QRect &outer = kept[k].box;
        for (int m = 0; m < kept.size(); ++m) {
            const QRect &inner = kept[m].box;
            const QRect common = outer.intersected(inner);
            if (m != k && areaOf(inner) < areaOf(outer) && areaOf(common) >= insideLimit * areaOf(inner))
                inside.append(m);
        }
        for (int m : inside)
            if (inside.size() == 1 || areaOf(kept[m].box) * 8 <= areaOf(outer))
                drop[m] = true;
    }
    for (int k = int(kept.size()) - 1; k >= 0; --k)
        if (drop[k])
            kept.removeAt(k);
    const QPoint centre = picture.rect().center();
    kept.erase(std::remove_if(kept.begin(), kept.end(), [&](const Detection &d) { return d.score < threshold && !d.box.contains(centre); }), kept.end());

    // The second look places each stamp's sides; two boxes it brings onto one stamp are one.
    std::vector<cv::Rect2d> boxes;
    for (const Detection &d : std::as_const(kept))
        boxes.emplace_back(d.box.x(), d.box.y(), d.box.width(), d.box.height());
    boxes = m_sides.place(sharp, boxes, sharpScale);
    QList<Detection> placed;
    std::vector<cv::Rect2d> placedBoxes;
    for (qsizetype k = 0; k < kept.size(); ++k) {
        const cv::Rect2d r = boxes[size_t(k)] & whole;
        auto sameStamp = [&](const cv::Rect2d &p) { return iou(p, r) >= overlapLimit; };
        if (r.width < 4 || r.height < 4 || std::any_of(placedBoxes.begin(), placedBoxes.end(), sameStamp))
            continue;
        placedBoxes.push_back(r);
        const QRect box(int(std::lround(r.x)), int(std::lround(r.y)), int(std::lround(r.br().x) - std::lround(r.x)),
                        int(std::lround(r.br().y) - std::lround(r.y)));
        placed.append({box.intersected(picture.rect()), kept[k].score});
    }
    return placed;
}
