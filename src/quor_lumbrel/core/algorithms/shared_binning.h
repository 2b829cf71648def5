// Drift trees grown one after another on a thread, sharing what they bin
// alike. A node's psi and Jensen-Shannon scores are two sums over the same
// histograms (each side's values binned on its own range): while one of
// these lives and a tree still to grow in it may read them (`later(true)`),
// every node the growing tree searches is scored for the other measure too,
// and a later tree takes those scores where its node is the same one (the
// same rows of both frames, the same score values, columns and cuts)
// instead of binning it again. Made and dropped on the growing thread; it
// keeps nothing of the interpreter.
#pragma once

namespace quor::trees {

struct SharedBinning {
    SharedBinning();
    ~SharedBinning();
    SharedBinning(const SharedBinning &) = delete;
    SharedBinning &operator=(const SharedBinning &) = delete;
    // Whether a tree still to grow in this scope may read the scores of the
    // one growing now.
    void later(bool any);
};

}  // namespace quor::trees
