#pragma once

#include <QMutex>
#include <QString>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <vector>

// The stamp detector's second look (trained by scripts/train-finder.sh beside the detector, shipped
// as resources/models/stampsides.onnx). The detector knows well where a stamp is and less well where
// its sides run: a stamp that fills the picture is seen small, and the edge of a stock strip beside
// a stamp looks much like the stamp's own. This net sees only what one box holds, with a margin,
// at a fixed size, and places the stamp's four sides there.
class CStampSides
{
public:
    // Loads the model at `modelPath`; the model shipped beside the program when empty.
    explicit CStampSides(const QString &modelPath = QString());

    // False when the model could not be loaded; errorString() then says why.
    bool isReady() const { return m_ready; }
    QString errorString() const { return m_error; }

    // Each box of `boxes` with its sides placed anew. `picture` (3 or 4 channels) is the picture the
    // boxes are in, or a copy of it reduced by `scale`: a copy of some 1 500 pixels shows the stamps
    // of a photo as sharp as the view needs and costs far less to cut from. The first 150 boxes are
    // placed, the others and all when the model is not ready are returned unchanged. Safe to call
    // from several threads.
    std::vector<cv::Rect2d> place(const cv::Mat &picture, const std::vector<cv::Rect2d> &boxes, double scale = 1.0) const;

    // resources/models/stampsides.onnx beside the executable.
    static QString defaultModelPath();

private:
    mutable QMutex m_lock;   // one forward pass at a time through the one net
    mutable cv::dnn::Net m_net;
    bool m_ready = false;
    QString m_error;
};
