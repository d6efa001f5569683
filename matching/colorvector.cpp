/*
 * Turns an 8-bit picture into a coarse grid of brightness gradients and decides whether two such
 * grids point the same way. buildGradientGrid greys, halves and blurs the picture, then samples
 * one cell per 5 by 5 block inside a small margin. agreeingCells compares cell directions, and
 * compareGradientGrids asks 70 percent of them to agree. Cells are stored column by column, the
 * order that cell() and assign() also use.
 */
#include "colorvector.h"

#include <QDebug>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>

bool CColorVector::buildGradientGrid(const cv::Mat &image)
{
    if (image.empty() || image.depth() != CV_8U || (image.channels() != 1 && image.channels() != 3))
        return false;
    // Cells left from an earlier build are freed first; release() fails only on an empty grid,
    // which isEmpty() has ruled out here.
    if (!isEmpty() && !release()) {
        qDebug() << "CColorVector: memory not cleared";
        return false;
    }
    cv::Mat grey = image;
    if (image.channels() == 3)
        cv::cvtColor(image, grey, cv::COLOR_RGB2GRAY);
    const int sw = grey.cols / 2, sh = grey.rows / 2;
    if (sw < 1 || sh < 1)
        return false;
    cv::Mat half, smooth;
    cv::resize(grey, half, cv::Size(sw, sh), 0, 0, cv::INTER_LINEAR);
    // The old C interface smoothed with a replicated border; the C++ default would reflect.
    cv::GaussianBlur(half, smooth, cv::Size(5, 5), 0, 0, cv::BORDER_REPLICATE);

    // The margin is 1 percent of each half-size side: a 200 by 240 picture gives sw 100, sh 120,
    // margins 1 and (100 - 2) / 5 = 19 by (120 - 2) / 5 = 23 cells.
    const int mx = sw / 100, my = sh / 100;
    const int columns = (sw - 2 * mx) / 5, rows = (sh - 2 * my) / 5;
    // Too small for one block: success with an empty grid, any earlier cells already released.
    if (columns <= 0 || rows <= 0)
        return true;
    m_cells.assign(size_t(columns) * size_t(rows), Cell());
    m_columns = columns;
    m_rows = rows;

    // The region starts at (mx + 1, my + 1). With a margin of 0 its last column or row would sit one
    // pixel past the picture; read the last pixel there instead.
    auto at = [&](int x, int y) -> int {
        const int px = std::min(mx + 1 + x, sw - 1);
        const int py = std::min(my + 1 + y, sh - 1);
        return smooth.at<uchar>(py, px);
    };
    for (int c = 0; c < columns; ++c) {
        for (int r = 0; r < rows; ++r) {
            // The centre sits two pixels into its block, so samples at -2 to +2 stay within the
            // block's five pixels.
            const int bx = 5 * c + 2, by = 5 * r + 2;
            Cell &cell = m_cells[size_t(c) * size_t(rows) + size_t(r)];
            // Mean of the two pixels after the centre minus mean of the two before, each
            // truncated: 100, 100 before and 120, 130 after give 125 - 100 = 25.
            cell.gx = (at(bx + 1, by) + at(bx + 2, by)) / 2 - (at(bx - 2, by) + at(bx - 1, by)) / 2;
            cell.gy = (at(bx, by + 1) + at(bx, by + 2)) / 2 - (at(bx, by - 2) + at(bx, by - 1)) / 2;
            cell.x = bx;
            cell.y = by;
        }
    }
    return true;
}

namespace {

int direction(int gx, int gy)
{
    // Only rises count: falling components are taken as flat.
    gx = std::max(gx, 0);
    gy = std::max(gy, 0);
    // Flat gives 0, a rise only to the right 180, any downward rise -90 to -180; equal rises give
    // -135.
    return int(std::atan2(double(0 - gy), double(0 - gx)) * 180.0 / 3.141592653589793);
}

} // namespace

std::vector<bool> CColorVector::agreeingCells(const CColorVector &reference, const CColorVector &candidate)
{
    if (reference.m_columns != candidate.m_columns || reference.m_rows != candidate.m_rows)
        return {};
    std::vector<bool> agree(reference.m_cells.size());
    for (size_t i = 0; i < reference.m_cells.size(); ++i) {
        const Cell &a = reference.m_cells[i];
        const Cell &b = candidate.m_cells[i];
        int d = std::abs(direction(a.gx, a.gy) - direction(b.gx, b.gy));
        // Wraps round the circle: 180 against -179 differs by 359, taken as 1.
        if (d > 180)
            d = 360 - d;
        agree[i] = d < 108;
    }
    return agree;
}

bool CColorVector::compareGradientGrids(const CColorVector &reference, const CColorVector &candidate, int *agreeing)
{
    if (reference.isEmpty())
        return false;
    if (reference.m_columns != candidate.m_columns || reference.m_rows != candidate.m_rows)
        return false;
    const std::vector<bool> agree = agreeingCells(reference, candidate);
    const int n = int(std::count(agree.begin(), agree.end(), true));
    const int total = reference.cellCount();
    // The threshold truncates: 437 cells need int(305.9) = 305 agreeing cells.
    if (n < int(total / 100.0 * 70))
        return false;
    if (agreeing)
        *agreeing = n;
    return true;
}

bool CColorVector::release()
{
    // An empty grid still has its shape reset to 0 by 0.
    if (m_cells.empty()) {
        m_columns = m_rows = 0;
        return false;
    }
    std::vector<Cell>().swap(m_cells);
    m_columns = m_rows = 0;
    return true;
}

bool CColorVector::assign(int columns, int rows, const std::vector<Cell> &cells)
{
    if (columns < 0 || rows < 0 || size_t(columns) * size_t(rows) != cells.size())
        return false;
    m_cells = cells;
    // No cells means no shape: 0 columns by 7 rows is stored as 0 by 0.
    m_columns = cells.empty() ? 0 : columns;
    m_rows = cells.empty() ? 0 : rows;
    return true;
}
