// Memos that the trees of one search share, let go when the search ends.
//
// A memo of answers to the queries a search's trees ask of the same rows
// only pays while that search runs; kept past it, its last answers (a
// categorical score's tables hold every value per bucket, millions of
// interpreter objects) would stay on the driver until a later search
// replaced them. A memo registers its forgetting once, at load:
//
//     const bool forgotten = ql::forget_at_search_end([] { shared_tables.forget(); });
//
// and a search calls ql::search_ended() at its end, with the interpreter
// lock held. Another search running meanwhile only asks its next queries
// again: an answer it holds stays alive through its own reference.
#pragma once
#include <vector>

namespace ql {

using Forget = void (*)();

inline std::vector<Forget> &search_memos() {
    static std::vector<Forget> all;
    return all;
}

inline bool forget_at_search_end(Forget forget) {
    search_memos().push_back(forget);
    return true;
}

inline void search_ended() {
    for (Forget forget : search_memos()) forget();
}

}  // namespace ql
