#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

// Draws photographs of stamps as collectors take them, in the many ways the world arranges them, and
// says where every stamp truly is: the pages the stamp detector learns from and is measured on.
// Black, grey and white stock sheets with their strips, album pages, tables, scanner beds; stamps
// apart, touching, overlapping like roof tiles, turned, on their side, in joined pairs and blocks;
// triangles, diamonds, round designs and miniature sheets; labels, price stickers, hinges and
// mounts that are not stamps; then the phone's view: glare, shadow, perspective, blur, colour cast,
// noise and JPEG. The stamps are CStampGenerator's, some printed with a photograph as their picture.
// The same options always give the same pixels.
//
//     CStampSceneGenerator::Options o;
//     o.seed = 4;
//     o.ground = CStampSceneGenerator::BlackStockSheet;
//     o.layout = CStampSceneGenerator::TiledStrips;
//     const CStampSceneGenerator::Scene scene = CStampSceneGenerator::scene(o);
//     // scene.picture is BGR, scene.stamps the boxes of the stamps in its pixels
class CStampSceneGenerator
{
public:
    enum Ground {
        BlackStockSheet,  // black card with clear strips
        GreyStockSheet,   // mid-grey card with clear strips
        WhiteStockSheet,  // white card with clear strips
        AlbumPage,        // cream paper with a faint printed grid
        WoodTable,        // wood grain
        ScannerBed,       // the white lid of a scanner, its dark edge where the lid stands off
        BlueCard,         // dark blue card with strips
        GreenFelt,        // a green cloth
    };

    enum Layout {
        RowsApart,        // rows in strips, gaps between the stamps
        RowsTouching,     // rows in strips, neighbours touching
        TiledStrips,      // strips of a set overlapping like roof tiles, some stamps on their side
        CloseRows,        // portrait stamps in close rows that touch at the corners
        Scattered,        // lying anywhere, turned any way
        BlocksAndPairs,   // joined pairs, strips of three and blocks of four among single stamps
        Shapes,           // triangles up and down side by side, diamonds, round designs, a miniature sheet
        LooseSingle,      // one stamp framed loosely, its neighbours cut by the picture's edge
        NoStamp,          // the ground with labels and stickers only
        TrianglePairs,    // rows of triangle pairs, one pointing up and one down, side by side
        BlockOfFour,      // one block of four joined stamps
    };

    struct Options
    {
        int seed = 1;
        Ground ground = BlackStockSheet;
        Layout layout = RowsApart;
        cv::Size size = cv::Size(1600, 1200);
        bool distractors = true;   // paper labels with handwriting, price stickers, hinges
        bool camera = true;        // glare, shadow, perspective, blur, colour cast, noise, JPEG
        // Photographs (BGR) that some stamps print as their picture; empty: drawn pictures only.
        std::vector<cv::Mat> photographs;
    };

    struct Scene
    {
        cv::Mat picture;                     // 8-bit BGR
        std::vector<cv::Rect> stamps;        // every stamp shown whole (or nearly), upright boxes
        std::vector<cv::Rect> partial;       // stamps cut by the picture's edge or hidden in good part
        std::vector<cv::Rect> distractors;   // labels, stickers and hinges: not stamps
    };

    // A named kind of scene: what the detector is trained on, or held out from training and only
    // measured on (held out grounds and arrangements it never saw).
    struct Kind
    {
        std::string name;
        Ground ground;
        Layout layout;
        bool heldOut;
    };
    static const std::vector<Kind> &kinds();

    static Scene scene(const Options &options);
};
