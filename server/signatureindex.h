#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

#include <memory>
#include <vector>

namespace faiss {
struct Index;
}

// The first filter's nearest-neighbour index over the catalogue's signature embeddings (FAISS).
// An exact inner-product scan while the catalogue is small; beyond graphThreshold stamps, where
// the exact scan's time and the graph's recall were measured (bench_recognition, README), a graph
// (HNSW) over the embeddings reduced by PCA to reducedDimension values: the embeddings have unit
// length, so the nearest by distance are the nearest by inner product, and the reduced vectors
// take a sixth of the memory and of each distance's time. Searching is safe from several threads
// at once.
class CSignatureIndex
{
public:
    enum class Kind { Exact, Graph };

    // Stamps from which the graph is used: at 1000 its search took 0.4 ms to the exact scan's 1 ms,
    // with the same shortlists (README).
    static constexpr int graphThreshold = 1000;
    // The graph's links per node and search breadth, chosen for recall over speed.
    static constexpr int graphLinks = 32;
    static constexpr int graphBuildBreadth = 80;
    static constexpr int graphSearchBreadth = 256;
    // The graph's vectors: the embeddings' first principal components (kept the true stamp in the
    // shortlist as the whole embeddings did; README), learnt from at most trainingRows rows, each
    // value kept in 8 bits (a quarter of the memory; as fast and the same shortlists as floats).
    static constexpr int reducedDimension = 128;
    static constexpr bool graphEightBit = true;
    static constexpr int trainingRows = 20000;

    CSignatureIndex();
    ~CSignatureIndex();
    CSignatureIndex(const CSignatureIndex &) = delete;
    CSignatureIndex &operator=(const CSignatureIndex &) = delete;

    static Kind kindFor(int count) { return count < graphThreshold ? Kind::Exact : Kind::Graph; }

    // rows(first, count, out) writes rows first to first + count - 1 (dimension values each, row n
    // for catalogue entry n) to out; the index asks for a slice at a time, so that no copy of
    // every row is made. progress, when set, is called with the rows added so far.
    using Rows = std::function<void(int first, int count, float *out)>;
    void build(int total, int dimension, Kind kind, const Rows &rows,
               const std::function<void(int done, int total)> &progress = {});
    // vectors: the rows one after the other.
    void build(const std::vector<float> &vectors, int dimension, Kind kind,
               const std::function<void(int done, int total)> &progress = {});

    // Appends rows first to total - 1 to an index holding the first `first` rows (read from
    // storage, or built), as build() adds them.
    void add(int first, int total, const Rows &rows, const std::function<void(int done, int total)> &progress = {});
    // Appends the rows given, in that order, to an index read from storage whose vectors were
    // given their rows by setRows().
    void add(const std::vector<int> &added, const Rows &rows, const std::function<void(int done, int total)> &progress = {});
    // Which catalogue row each of the index's vectors now stands for, by the vectors' order, -1
    // for one whose row was removed or got another picture since it was added: a graph cannot
    // take a vector out, so it stays and search() passes over it. Without it vector n is row n.
    void setRows(std::vector<int> rows);
    // The count nearest rows to query (most similar first), fewer when the index holds fewer.
    std::vector<int> search(const std::vector<float> &query, int count) const;

    // The graph's search breadth (graphSearchBreadth unless set); nothing for the exact index.
    void setSearchBreadth(int breadth);

    // The shape of the graph the next build() makes (for measuring others than the default):
    // the reduced vectors' values, the links per node, and its vectors kept in 8 bits a value.
    struct GraphShape
    {
        int reducedDimension = CSignatureIndex::reducedDimension;
        int links = graphLinks;
        bool eightBit = graphEightBit;
    };
    void setGraphShape(const GraphShape &shape) { m_shape = shape; }

    // The rows the index answers with: its vectors but those passed over.
    int size() const;
    // Every vector it holds, and those passed over among them.
    int vectorCount() const;
    int removedCount() const { return m_removed; }
    int dimension() const;
    Kind kind() const { return m_kind; }

    // FAISS's own serialisation; fromBytes() refuses (false, with a reason) what FAISS cannot read
    // or what does not hold count rows of dimension values.
    QByteArray toBytes() const;
    bool fromBytes(const QByteArray &bytes, int dimension, int count, QString *problem);

private:
    // Forgets a map of rows that is the identity.
    void dropIdentity();

    std::unique_ptr<faiss::Index> m_index;
    std::vector<int> m_rows; // by vector; empty for vector n being row n
    int m_removed = 0;
    Kind m_kind = Kind::Exact;
    GraphShape m_shape;
};
