#include "stampsides.h"

#include <QCoreApplication>
#include <QFile>
#include <QMutexLocker>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>

// The view, as scripts/train_sides.py trains the net on it: the box and a quarter of its width and
// height on every side (the picture's edge repeated beyond it), in whole pixels, reduced to 128 x 128
// and given as (value - 127.5) / 64; the net answers the stamp's left, top, right and bottom as
// fractions of the view. The constants and the making of the view must stay as the script's.
namespace {

constexpr int side = 128;
constexpr double margin = 0.25;
constexpr double mean = 127.5, unit = 1.0 / 64.0;
// A placement of which and the detector's box the smaller lies less than this much in the other is
// another stamp the view showed, not this one's sides: the box stays as it was. (The smaller: a box
// that held half of a tall stamp may grow to twice its size.)
constexpr double leastOverlap = 0.7;
// A box whose sides moved far was far off: the view around it missed part of the stamp, or showed it
// small. It is looked at again from where its sides are now, once; one that moved little is done.
constexpr int looks = 2;
constexpr double settled = 0.05;
// However busy the picture, no more boxes than this are placed (a page rarely holds a hundred
// stamps); the rest keep their sides.
constexpr int mostPlaced = 150;

// The share of the smaller box that lies in the other.
double nested(const cv::Rect2d &a, const cv::Rect2d &b)
{
    const double common = (a & b).area();
    return common <= 0 ? 0 : common / std::min(a.area(), b.area());
}

// The region the view of `box` shows, in the picture's pixels.
cv::Rect viewOf(const cv::Rect2d &box)
{
    const double mx = box.width * margin, my = box.height * margin;
    const int left = int(std::floor(box.x - mx)), top = int(std::floor(box.y - my));
    const int right = std::max(left + 2, int(std::ceil(box.br().x + mx)));
    const int bottom = std::max(top + 2, int(std::ceil(box.br().y + my)));
    return cv::Rect(left, top, right - left, bottom - top);
}

} // namespace

CStampSides::CStampSides(const QString &modelPath)
{
    const QString path = modelPath.isEmpty() ? defaultModelPath() : modelPath;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        m_error = QStringLiteral("cannot read the stamp sides' model %1: %2").arg(path, file.errorString());
        return;
    }
    const QByteArray bytes = file.readAll();
    try {
        m_net = cv::dnn::readNetFromONNX(bytes.constData(), size_t(bytes.size()));
        m_net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        m_net.setInput(cv::Mat(std::vector<int>{2, 3, side, side}, CV_32F, cv::Scalar(0)));
        const cv::Mat out = m_net.forward();
        if (out.dims != 2 || out.size[0] != 2 || out.size[1] != 4) {
            m_error = QStringLiteral("the stamp sides' model %1 does not place a stamp's sides").arg(path);
            return;
        }
    } catch (const cv::Exception &e) {
        m_error = QStringLiteral("the stamp sides' model %1 is damaged: %2").arg(path, QString::fromStdString(e.msg).trimmed());
        return;
    }
    m_ready = true;
}

QString CStampSides::defaultModelPath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/resources/models/stampsides.onnx");
}

std::vector<cv::Rect2d> CStampSides::place(const cv::Mat &picture, const std::vector<cv::Rect2d> &boxes, double scale) const
{
    std::vector<cv::Rect2d> placed = boxes;
    if (!m_ready || boxes.empty() || picture.empty() || !(scale > 0))
        return placed;
    const cv::Rect all(0, 0, picture.cols, picture.rows);
    std::vector<size_t> pending(std::min(boxes.size(), size_t(mostPlaced)));
    std::iota(pending.begin(), pending.end(), size_t(0));
    for (int look = 0; look < looks && !pending.empty(); ++look) {
        std::vector<cv::Mat> views;
        std::vector<cv::Rect> regions;
        std::vector<size_t> which;
        for (size_t k : pending) {
            const cv::Rect2d &b = placed[k];
            const cv::Rect region = viewOf(cv::Rect2d(b.x * scale, b.y * scale, b.width * scale, b.height * scale));
            const cv::Rect inside = region & all;
            if (inside.empty())
                continue;
            cv::Mat part;
            cv::copyMakeBorder(picture(inside), part, inside.y - region.y, region.br().y - inside.br().y, inside.x - region.x,
                               region.br().x - inside.br().x, cv::BORDER_REPLICATE);
            const bool shrink = part.cols > side || part.rows > side;
            cv::Mat view;
            cv::resize(part, view, cv::Size(side, side), 0, 0, shrink ? cv::INTER_AREA : cv::INTER_LINEAR);
            if (view.channels() == 4)
                cv::cvtColor(view, view, cv::COLOR_BGRA2BGR);
            views.push_back(view);
            regions.push_back(region);
            which.push_back(k);
        }
        if (views.empty())
            break;
        const cv::Mat blob = cv::dnn::blobFromImages(views, unit, cv::Size(), cv::Scalar::all(mean), false, false, CV_32F);
        cv::Mat out;
        {
            QMutexLocker lock(&m_lock);
            m_net.setInput(blob);
            out = m_net.forward().clone();
        }
        pending.clear();
        for (size_t n = 0; n < which.size(); ++n) {
            const float *p = out.ptr<float>(int(n));
            const cv::Rect &r = regions[n];
            const cv::Rect2d sides((r.x + p[0] * r.width) / scale, (r.y + p[1] * r.height) / scale, (p[2] - p[0]) * r.width / scale,
                                   (p[3] - p[1]) * r.height / scale);
            const size_t k = which[n];
            if (!(sides.width > 1 && sides.height > 1 && nested(sides, boxes[k]) >= leastOverlap))
                continue;
            const cv::Rect2d was = placed[k];
            placed[k] = sides;
            const double moved = std::max({std::abs(sides.x - was.x), std::abs(sides.br().x - was.br().x)}) / sides.width +
                                 std::max({std::abs(sides.y - was.y), std::abs(sides.br().y - was.br().y)}) / sides.height;
            if (moved > settled)
                pending.push_back(k);
        }
    }
    return placed;
}
