// quor_lumbrel.spark.metrics.recommender.metrics: the recommender family on
// Spark frames. Predictions and labels are matched by (user, item) in Spark
// joins; rankings are window functions per user; one aggregate row (one
// per time window for the drift metrics) comes back to the driver.
#include "quor_lumbrel/spark/spark_handlers.h"
#include "ql/checked.h"
#include "ql/module.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref Column{"Column", "pyspark.sql", "Column"};
    // Held as a module rather than a class, since both PCA and VectorAssembler are taken from it,
    // at module set-up and again in the reconstruction loss.
    ql::Ref feature{"feature", "pyspark.ml.feature"};
    // Source of proxy_recommender_metric, the object that every handler below is registered on.
    ql::Ref metrics{"metrics", "quor_lumbrel.core.metrics.recommender.metrics"};
    ql::Ref Window{"Window", "pyspark.sql.window", "Window"};
};
ql::ModuleState<State> S("quor_lumbrel.spark.metrics.recommender.metrics");
}  // namespace

namespace {
namespace nb = nanobind;
using namespace quor::spark_h;
using quor::metrics::p;
using quor::metrics::p_def;
using quor::metrics::p_rest;

constexpr const char *kMod = "quor_lumbrel.spark.metrics.recommender.metrics";

nb::object s(const std::string &x) { return nb::str(x.c_str()); }

// ---- inputs ---------------------------------------------------------------------------

void require_columns(nb::handle frame, nb::handle user_col, nb::handle item_col, const char *where) {
    nb::list cols = column_names(frame);
    if (!ql::contains(cols, user_col))
        throw nb::value_error(("Unable to find user column \"" + ql::text(user_col) + "\" in " + where).c_str());
    if (!ql::contains(cols, item_col))
        throw nb::value_error(("Unable to find item column \"" + ql::text(item_col) + "\" in " + where).c_str());
}

// The predictions are checked first, so when both frames lack a column the error names the
// predictions.
void check_inputs(nb::handle pred, nb::handle label, nb::handle user_col, nb::handle item_col) {
    require_columns(pred, user_col, item_col, "predictions.");
    require_columns(label, user_col, item_col, "labels/ground truth.");
}

// The first column that is neither the user nor the item column.
nb::object value_column(nb::handle frame, nb::handle user_col, nb::handle item_col) {
    // The choice goes by column order: with user_id, item_id, rating, clicks the value is rating,
    // and clicks is ignored. Reordering a caller's columns can therefore change the metric.
    nb::list rest;
    for (nb::handle c : frame.attr("columns"))
        if (!c.equal(user_col) && !c.equal(item_col)) rest.append(c);
    return nb::handle(rest)[nb::int_(0)];  // IndexError, as Python indexing, when none is left
}

// The same, taken by removing one occurrence of each (ValueError when the
// user and item columns are one name).
nb::object value_column_removing(nb::handle frame, nb::handle user_col, nb::handle item_col) {
    return nb::handle(columns_without(frame, {user_col, item_col}))[nb::int_(0)];
}

// Zero is refused along with negatives, because ranks start at 1 and a cut at 0 would keep no
// rows. The callers run this before they build any Spark plan.
void check_k(nb::handle k) {
    if (ql::truth(le(k, nb::int_(0)))) throw nb::value_error("k must be a positive number.");
}

// The bound is inclusive: a value of 3.5 is relevant at threshold 3.5. A null value gives a null
// condition, which flag() turns into 0.
nb::object relevant(nb::handle name, nb::handle threshold) { return ge(column(name), lit(threshold)); }

// Gives 1 or 0 so that conditions can be summed as counts. A null condition is not true and takes
// the otherwise branch, so the flag itself is never null.
nb::object flag(nb::object condition) { return F().attr("when")(condition, 1).attr("otherwise")(0); }

// Builds the Python list passed as a join's `on`. Joining by name, not by a column expression,
// leaves one copy of each key in the result, so later selects can name the user and item columns
// without an alias.
nb::list names(std::initializer_list<nb::handle> xs) {
    nb::list out;
    for (nb::handle x : xs) out.append(x);
    return out;
}

// ---- relevance ------------------------------------------------------------------------

struct Relevance {
    // Sums of flags over the matched pairs: engaged enough, scored enough, and both at once. Each
    // is None when there was nothing to sum, so test with positive() before dividing.
    nb::object label_pos, pred_pos, correct;
};

// Shared by precision, recall and F1, which differ only in the division they do afterwards.
// `removing` picks the value column lookup, and with it which exception a frame without a usable
// value column raises.
Relevance relevance_counts(nb::handle pred, nb::handle label, nb::handle threshold, nb::handle user_col,
                           nb::handle item_col, bool removing) {
    check_inputs(pred, label, user_col, item_col);
    nb::object score = removing ? value_column_removing(pred, user_col, item_col) : value_column(pred, user_col, item_col);
    nb::object eng = removing ? value_column_removing(label, user_col, item_col) : value_column(label, user_col, item_col);
    // The suffixes differ so that two value columns of the same name stay apart after the join:
    // rating gives rating_relevance for the scores and rating_erelevance for the engagement.
    nb::object sflag = s(ql::text(score) + "_relevance"), eflag = s(ql::text(eng) + "_erelevance");
    // Each side is cut down to its keys and its flag before the join, so the original value
    // columns cannot clash in the joined frame.
    nb::object scores = pred.attr("select")(column(user_col), column(item_col), flag(relevant(score, threshold)).attr("alias")(sflag));
    nb::object engaged = label.attr("select")(column(user_col), column(item_col), flag(relevant(eng, threshold)).attr("alias")(eflag));
    // Inner join: a pair found in only one frame adds to none of the three sums, so an item that
    // was scored but has no label does not lower the precision. A pair repeated in one frame is
    // counted once per matching row.
    nb::object joined = engaged.attr("join")(scores, nb::arg("on") = names({user_col, item_col}), nb::arg("how") = "inner")
                            .attr("select")(column(sflag), column(eflag));
    nb::object f = F();
    // Equal flags with the score flag at 1 means that both are 1. For three pairs with engaged
    // flags 1, 1, 0 and score flags 1, 0, 1 the sums are 2, 2 and 1, so precision and recall are
    // both 1/2.
    nb::object hit = flag(eq(column(eflag), column(sflag)) & eq(column(sflag), lit(nb::int_(1))));
    nb::object row = joined.attr("agg")(f.attr("sum")(column(eflag)), f.attr("sum")(column(sflag)), f.attr("sum")(hit)).attr("first")();
    // An aggregate without grouping returns one row even for an empty join, with null sums. Those
    // reach the caller as None through the normal return below.
    if (row.is_none()) return {nb::none(), nb::none(), nb::none()};
    return {row[nb::int_(0)], row[nb::int_(1)], row[nb::int_(2)]};
}

// The None test has to come first, since a null sum has no integer value to convert.
bool positive(nb::handle count) { return !count.is_none() && ql::as_integer<long long>(count) > 0; }

// Divides as floating point, so counts of 1 and 2 give 0.5. It has no guard of its own: callers
// first check the divisor with positive().
double ratio(nb::handle a, nb::handle b) { return ql::to_double(nb::float_(a)) / ql::to_double(nb::float_(b)); }

nb::object spark_precision(nb::handle pred, nb::handle label, nb::handle relevance_threshold, nb::handle user_col,
                           nb::handle item_col, nb::kwargs) {
    Relevance r = relevance_counts(pred, label, relevance_threshold, user_col, item_col, false);
    // The divisor is the number of matched pairs scored at or above the threshold; with none of
    // them the precision is undefined and NaN is returned.
    return positive(r.pred_pos) ? nb::float_(ratio(r.correct, r.pred_pos)) : nan();
}

nb::object spark_recall_score(nb::handle pred, nb::handle label, nb::handle relevance_threshold, nb::handle user_col,
                              nb::handle item_col, nb::kwargs) {
    Relevance r = relevance_counts(pred, label, relevance_threshold, user_col, item_col, true);
    // Same numerator as precision, but divided by the matched pairs that were engaged at or above
    // the threshold.
    return positive(r.label_pos) ? nb::float_(ratio(r.correct, r.label_pos)) : nan();
}

nb::object spark_f1_score(nb::handle pred, nb::handle label, nb::handle relevance_threshold, nb::handle user_col,
                          nb::handle item_col, nb::kwargs) {
    Relevance r = relevance_counts(pred, label, relevance_threshold, user_col, item_col, true);
    if (!positive(r.label_pos) || !positive(r.pred_pos)) return nan();
    const double precision = ratio(r.correct, r.pred_pos), recall = ratio(r.correct, r.label_pos);
    // Both counts can be positive while no pair is relevant on both sides. Precision and recall
    // are then 0 and the harmonic mean would divide by zero.
    if (precision + recall == 0) return nan();
    // With 1 correct pair, 2 scored and 4 engaged, precision is 0.5 and recall 0.25, which gives 2
    // * 0.125 / 0.75, about 0.333.
    return nb::float_(2.0 * (precision * recall) / (precision + recall));
}

// ---- coverage -------------------------------------------------------------------------

nb::object spark_coverage(nb::handle pred, nb::handle relevance_threshold, nb::handle user_col, nb::handle item_col,
                          nb::kwargs) {
    require_columns(pred, user_col, item_col, "predictions.");
    // Each count() starts a Spark job of its own, so this metric reads the predictions twice. The
    // distinct comes before the count because many users can be scored for the same item.
    const long long items = ql::as_integer<long long>(pred.attr("select")(column(item_col)).attr("distinct")().attr("count")());
    nb::object score = value_column(pred, user_col, item_col);
    // An item is covered as soon as one user's score for it reaches the threshold. The covered
    // items are a subset of those counted above, so the share stays within 0 and 1: 3 of 4 items
    // give 0.75.
    const long long covered = ql::as_integer<long long>(pred.attr("filter")(relevant(score, relevance_threshold))
                                                      .attr("select")(column(item_col)).attr("distinct")().attr("count")());
    if (items == 0) return nan();
    return nb::float_(double(covered) / double(items));
}

// ---- ranking --------------------------------------------------------------------------

// Each user's rows numbered by descending score (nulls last) into
// score_rank, cut after rank k.
nb::object top_k(nb::handle frame, nb::handle user_col, nb::handle score, nb::handle k, const char *rank = "score_rank") {
    // Used for scores and, in the ideal ranking of NDCG, for engagement. The rank column's name is
    // a parameter, and the caller must refer to the same name afterwards.
    nb::object f = F();
    // With nulls last, an unscored row takes a place among the k only when the user has fewer than
    // k scored rows.
    nb::object w = S.Window().attr("partitionBy")(column(user_col)).attr("orderBy")(column(score).attr("desc_nulls_last")());
    // row_number gives tied rows different ranks, so a user keeps at most k rows, but which of
    // several tied rows survives the cut is not fixed. The rank must be a column before the
    // filter, as Spark does not accept a window function inside a filter condition.
    return frame.attr("withColumn")(rank, f.attr("row_number")().attr("over")(w))
        .attr("filter")(le(f.attr("col")(rank), lit(k)));
}

// Computes both MAP and MAR: rank, flag, running count of hits, one term per relevant row, mean
// per user, then mean over users. `recall` changes only the divisor of the term and the column
// names.
nb::object average_at_k(nb::handle pred, nb::handle label, nb::handle k, nb::handle threshold, nb::handle user_col,
                        nb::handle item_col, bool recall) {
    check_k(k);
    check_inputs(pred, label, user_col, item_col);
    nb::object score = value_column_removing(pred, user_col, item_col);
    nb::object eng = value_column_removing(label, user_col, item_col);
    nb::object f = F(), w = S.Window.get();
    nb::object eflag = s(ql::text(eng) + "_erelevance");
    // Because the join is inner and comes before the ranking, ranks count only items that have a
    // label. A high-scored item without one takes no place among the k.
    nb::object joined = pred.attr("join")(label, nb::arg("on") = names({user_col, item_col}), nb::arg("how") = "inner")
                            .attr("select")(column(user_col), column(item_col), column(score), column(eng));
    // The rows are cut to the k best before the flags are added, so everything computed from here
    // on sees only those rows. A correct row must pass the threshold on score and engagement
    // alike.
    nb::object ranked = top_k(joined, user_col, score, k)
                            .attr("withColumn")(eflag, flag(relevant(eng, threshold)))
                            .attr("withColumn")("correct_relevance", flag(relevant(score, threshold) & relevant(eng, threshold)));
    // The frame runs from the user's first rank to the current row, which turns the sum into a
    // running count. Ranks are unique within a user, so the order is fully determined.
    nb::object running = w.attr("partitionBy")(column(user_col)).attr("orderBy")("score_rank")
                             .attr("rowsBetween")(w.attr("unboundedPreceding"), w.attr("currentRow"));
    // For correct flags 1, 0, 1 in rank order this column holds 1, 1, 2.
    ranked = ranked.attr("withColumn")("cumulative_correct_relevance", f.attr("sum")("correct_relevance").attr("over")(running));
    const char *term = recall ? "ar_at_k" : "ap_at_k";
    const char *per_user = recall ? "ark" : "apk";
    nb::object denominator = f.attr("col")("score_rank");
    if (recall) {
        // This window has no ordering, so it spans the user's whole partition and puts the same
        // total on every row. Since top_k has already cut the frame, the total counts engaged
        // items among the k best only.
        ranked = ranked.attr("withColumn")("total_relevant_items",
                                           f.attr("sum")(column(eflag)).attr("over")(w.attr("partitionBy")(column(user_col))));
        denominator = f.attr("col")("total_relevant_items");
    }
    // Only relevant rows carry a term (and for them the recall denominator is
    // at least 1); a user without one would otherwise divide by zero.
    ranked = ranked.attr("withColumn")(term, f.attr("when")(eq(column(eflag), lit(nb::int_(1))),
                                                            f.attr("col")("cumulative_correct_relevance") / denominator * column(eflag)));
    // If all three scores pass and the engaged flags are 1, 0, 1, the MAP terms are 1/1 and 2/3, a
    // mean of about 0.833; the MAR terms are 1/2 and 2/2, a mean of 0.75. A user with no relevant
    // row disappears here and does not enter the final mean as a zero.
    nb::object users = ranked.attr("filter")(eq(column(eflag), lit(nb::int_(1))))
                           .attr("groupBy")(column(user_col))
                           .attr("agg")(f.attr("avg")(term).attr("alias")(per_user));
    // The mean of the per-user means gives each remaining user the same weight, however many
    // relevant rows they have.
    return first_float(users.attr("agg")(f.attr("avg")(per_user)));
}

nb::object spark_map_at_k(nb::handle pred, nb::handle label, nb::handle k, nb::handle relevance_threshold,
                          nb::handle user_col, nb::handle item_col, nb::kwargs) {
    return average_at_k(pred, label, k, relevance_threshold, user_col, item_col, false);
}

nb::object spark_mar_at_k(nb::handle pred, nb::handle label, nb::handle k, nb::handle relevance_threshold,
                          nb::handle user_col, nb::handle item_col, nb::kwargs) {
    return average_at_k(pred, label, k, relevance_threshold, user_col, item_col, true);
}

// Divides each user's discounted gain in predicted order by the gain of the best order of their
// labels, then averages over users. Engagement is used as it stands, so no relevance threshold is
// involved.
nb::object spark_ndcg(nb::handle pred, nb::handle label, nb::handle k, nb::handle user_col, nb::handle item_col,
                      nb::kwargs) {
    check_k(k);
    check_inputs(pred, label, user_col, item_col);
    nb::object score = value_column_removing(pred, user_col, item_col);
    nb::object eng = value_column_removing(label, user_col, item_col);
    nb::object f = F();
    // The discount is log2(rank + 1): rank 1 divides by 1 and rank 3 by 2. Adding 1 keeps the
    // divisor from being 0 at the first rank. The rank column's name is passed in because the two
    // rankings use different ones.
    auto gain = [&](const char *rank) { return column(eng) / f.attr("log2")(f.attr("col")(rank) + lit(nb::int_(1))); };
    // Left join, unlike the average metrics: a predicted item without a label stays and takes up a
    // rank. Its gain is null, which the sum skips, so it pushes labelled items down without adding
    // anything.
    nb::object joined = pred.attr("join")(label, nb::arg("on") = names({user_col, item_col}), nb::arg("how") = "left")
                            .attr("select")(column(user_col), column(item_col), column(score), column(eng));
    nb::object dcg = top_k(joined, user_col, score, k)
                         .attr("withColumn")("dcg", gain("score_rank"))
                         .attr("groupBy")(column(user_col))
                         .attr("agg")(f.attr("sum")("dcg").attr("alias")("dcg"));
    // The ideal ranking comes from the whole label frame, not from the joined pairs, so a
    // well-liked item that was never predicted still raises the ideal gain and lowers the result.
    nb::object idcg = top_k(label, user_col, eng, k, "engagement_rank")
                          .attr("withColumn")("idcg", gain("engagement_rank"))
                          .attr("groupBy")(column(user_col))
                          .attr("agg")(f.attr("sum")("idcg").attr("alias")("idcg"));
    // Only a name at this point; Spark resolves it when the expression is applied to the joined
    // per-user frame, where the column exists.
    nb::object idcg_col = f.attr("col")("idcg");
    // A zero ideal gain leaves the user unscored (null), not a division error.
    nb::object ndcg = f.attr("when")(ne(idcg_col, lit(nb::int_(0))), f.attr("col")("dcg") / idcg_col);
    // Left join from the predictions: a user without labels has a null ideal gain and so a null
    // score, which avg skips. For k = 2, engagement 1 at rank 1 and 3 at rank 2 give 1 + 3/1.585 =
    // 2.893 against an ideal of 3 + 1/1.585 = 3.631, so about 0.797.
    nb::object users = dcg.attr("join")(idcg, nb::arg("on") = names({user_col}), nb::arg("how") = "left")
                           .attr("withColumn")("ndcg", ndcg);
    return first_float(users.attr("agg")(f.attr("avg")("ndcg").attr("alias")("mean_ndcg")));
}

// ---- rating errors --------------------------------------------------------------------

nb::object rating_error(nb::handle pred, nb::handle label, nb::handle user_col, nb::handle item_col, bool squared) {
    // MAE and RMSE share this path. `squared` decides the error of each row and whether a root is
    // taken at the end, and the two must go together.
    check_inputs(pred, label, user_col, item_col);
    nb::object score = value_column(pred, user_col, item_col), eng = value_column(label, user_col, item_col);
    nb::object f = F();
    const char *name = squared ? "rmse" : "mae";
    nb::object diff = column(eng) - column(score);
    // Either form removes the sign, so over- and under-prediction do not cancel out. Differences
    // of 1 and -3 give an MAE of 2 and an RMSE of sqrt(10 / 2), about 2.236.
    nb::object err = squared ? f.attr("pow")(diff, lit(nb::float_(2.0))) : f.attr("abs")(diff);
    nb::object joined = label.attr("join")(pred, nb::arg("on") = names({user_col, item_col}), nb::arg("how") = "inner")
                            .attr("select")(column(score), column(eng))
                            .attr("withColumn")(name, err);
    nb::object mean = first_value(joined.attr("agg")(f.attr("mean")(name)));
    // The mean is null when no pair matched, and also when every matched pair lacks one of its two
    // values, since a null difference is skipped by the mean.
    if (mean.is_none()) return nan();
    const double v = ql::to_double(nb::float_(mean));
    // The root is taken here, of the finished mean. A root on each row would only give back the
    // absolute difference.
    return nb::float_(squared ? std::sqrt(v) : v);
}

nb::object spark_mae(nb::handle pred, nb::handle label, nb::handle user_col, nb::handle item_col, nb::kwargs) {
    return rating_error(pred, label, user_col, item_col, false);
}

nb::object spark_rmse(nb::handle pred, nb::handle label, nb::handle user_col, nb::handle item_col, nb::kwargs) {
    return rating_error(pred, label, user_col, item_col, true);
}

// ---- similarity -----------------------------------------------------------------------

nb::object fold_sum(nb::handle terms) {
    // A fold without a starting value has no answer for an empty list, so it raises the error that
    // Python's reduce does.
    if (nb::len(terms) == 0) throw nb::type_error("reduce() of empty iterable with no initial value");
    nb::object total = terms[0];
    // The terms are Spark columns, so each + extends an expression and computes nothing yet. The
    // result is one sum evaluated per row, and a null in any term makes that row's sum null.
    for (size_t i = 1; i < nb::len(terms); ++i) total = total + terms[i];
    return total;
}

// Euclidean length across the given columns of one row, not down a column: values 3 and 4 give 5.
nb::object mynorm(nb::handle cols) {
    nb::list squares;
    for (nb::handle c : cols) squares.append(F().attr("pow")(c, 2));
    return F().attr("sqrt")(fold_sum(squares));
}

nb::object mydot(nb::handle a_cols, nb::handle b_cols) {
    nb::list products;
    // Pairs are formed by position and stop at the shorter list, as Python's zip does. Both lists
    // must therefore name the features in the same order, which sides() ensures by walking one
    // list for both.
    const size_t n = std::min(nb::len(a_cols), nb::len(b_cols));
    for (size_t i = 0; i < n; ++i) products.append(a_cols[i] * b_cols[i]);
    return fold_sum(products);
}

// A zero norm has no direction: the similarity is null (left out of every
// mean) rather than a division error.
nb::object cos_sim_ps(nb::handle a_cols, nb::handle b_cols) {
    nb::object norms = mynorm(a_cols) * mynorm(b_cols);
    // There is no otherwise branch, so a zero norm yields null, and so does a null one. For (1, 0)
    // and (1, 1) the result is 1 / 1.414, about 0.707.
    return F().attr("when")(ne(norms, lit(nb::int_(0))), mydot(a_cols, b_cols) / norms);
}

// What both similarity metrics start from: the name of the score column, the metadata column names
// without the item column, and each user's k best rows as a frame not yet evaluated.
struct Diversity {
    nb::object score, features, top;
};

// Checks the arguments and ranks the predictions. `need_features` only decides which exception is
// raised when the metadata has nothing but the item column.
Diversity diversity_inputs(nb::handle pred, nb::handle item_metadata, nb::handle k, nb::handle user_col,
                           nb::handle item_col, bool need_features) {
    nb::object score = value_column(pred, user_col, item_col);
    if (!nb::isinstance(item_metadata, sql_frame())) throw nb::value_error("metadata is not a dataframe.");
    nb::list features = column_names(item_metadata);
    if (!ql::contains(features, item_col))
        throw nb::value_error(("Item metadata does not contain the index column " + ql::text(item_col) + ".").c_str());
    // The item column is the join key and must not count as a feature. The check above has to come
    // first, since list.remove raises its own, less telling error for a missing name.
    features.attr("remove")(item_col);
    if (nb::len(features) == 0) {
        const std::string message = "Item metadata does not contain any columns other than " + ql::text(item_col) + ".";
        if (need_features) throw nb::value_error(message.c_str());
        // Personalisation has no similarity to build from no features: a type
        // error, raised before Spark is asked for an empty aggregate.
        throw nb::type_error(message.c_str());
    }
    // Selecting three columns first drops any others in the predictions, which could otherwise
    // share a name with a feature once the metadata is joined on.
    nb::object top = top_k(pred.attr("select")(column(user_col), column(item_col), column(score)), user_col, score, k);
    return {score, features, top};
}

// After a self-join every feature occurs twice, so a bare name would be ambiguous; the alias says
// which side is meant.
nb::list sides(const char *alias, nb::handle features) {
    nb::list out;
    for (nb::handle c : features) out.append(qualified(alias, c));
    return out;
}

// Builds one profile per user from the features of their k best items, compares every pair of
// users, and subtracts the mean similarity from 1. The self-join grows with the square of the
// number of users.
nb::object spark_personalisation(nb::handle pred, nb::handle item_metadata, nb::handle k, nb::handle user_col,
                                 nb::handle item_col, nb::kwargs) {
    Diversity d = diversity_inputs(pred, item_metadata, k, user_col, item_col, false);
    nb::object f = F();
    nb::object sum_weights = f.attr("col")("sum_weights");
    // The window runs over rows already cut to k, so a user's weights add up to 1 over those rows:
    // scores 3 and 1 become 0.75 and 0.25. If the scores sum to 0 the weights are null, the
    // profile is null, and the user's pairs fall out of the mean.
    nb::object weighted = d.top.attr("withColumn")("sum_weights",
                                                   f.attr("sum")(column(d.score)).attr("over")(S.Window().attr("partitionBy")(column(user_col))))
                              .attr("withColumn")("weighted_predicted_score",
                                                  f.attr("when")(ne(sum_weights, lit(nb::int_(0))), column(d.score) / sum_weights));
    // Left join: a recommended item without metadata keeps its row with null features. The sums
    // skip it, but its score has already taken its share of the weights.
    nb::object joined = weighted.attr("join")(item_metadata, nb::arg("on") = names({item_col}), nb::arg("how") = "left");
    nb::dict scaled;
    nb::list sums;
    for (nb::handle c : d.features) {
        // The weighted value replaces the feature under its own name. The sum built on the next
        // line is resolved after that replacement, so it adds weighted values, not raw ones.
        scaled[c] = column(c) * f.attr("col")("weighted_predicted_score");
        sums.append(f.attr("sum")(column(c)).attr("alias")(c));
    }
    // Items (1, 0) and (0, 1) with weights 0.75 and 0.25 give the profile (0.75, 0.25).
    nb::object profiles = joined.attr("withColumns")(scaled).attr("groupBy")(column(user_col)).attr("agg")(*sums);
    // The strict less-than on the user column keeps each pair once and drops the pairing of a user
    // with themselves, whose similarity of 1 would distort the mean. Three users give three pairs.
    nb::object pairs = profiles.attr("alias")("a").attr("join")(
        profiles.attr("alias")("b"), lt(qualified("a", user_col), qualified("b", user_col)), "inner");
    pairs = pairs.attr("withColumn")("cosine_similarity", cos_sim_ps(sides("a", d.features), sides("b", d.features)));
    nb::object mean = first_value(pairs.attr("agg")(f.attr("avg")("cosine_similarity").attr("alias")("avg_cosine_similarity")));
    // Null means that no pair had a similarity: fewer than two users, or no pair in which both
    // profiles have a usable length.
    if (mean.is_none()) return nan();
    // Users with identical profiles have similarity 1 and give 0; users whose profiles share no
    // direction give 1.
    return nb::float_(1.0 - ql::to_double(nb::float_(mean)));
}

nb::object spark_intra_list_similarity(nb::handle pred, nb::handle item_metadata, nb::handle k, nb::handle user_col,
                                       nb::handle item_col, nb::kwargs) {
    Diversity d = diversity_inputs(pred, item_metadata, k, user_col, item_col, true);
    nb::object f = F();
    // An item without metadata keeps its row but has null features, so the similarity of each pair
    // it takes part in is null and avg leaves it out.
    nb::object rows = d.top.attr("join")(item_metadata, nb::arg("on") = names({item_col}), nb::arg("how") = "left");
    // Pairs stay within one user, and the less-than on the item keeps each pair once: three items
    // give three pairs. A user with a single item forms no pair and is absent from the final mean.
    nb::object pairs = rows.attr("alias")("a").attr("join")(
        rows.attr("alias")("b"),
        eq(qualified("a", user_col), qualified("b", user_col)) & lt(qualified("a", item_col), qualified("b", item_col)),
        "inner");
    pairs = pairs.attr("withColumn")("cosine_similarity", cos_sim_ps(sides("a", d.features), sides("b", d.features)));
    // Both sides carry the user column, hence the alias. Averaging per user first keeps a user
    // with many pairs from outweighing one with few; the last line then averages over users.
    nb::object users = pairs.attr("groupBy")(qualified("a", user_col))
                           .attr("agg")(f.attr("avg")("cosine_similarity").attr("alias")("avg_similarity"));
    return first_float(users.attr("agg")(f.attr("avg")("avg_similarity").attr("alias")("overall_similarity")));
}

// ---- drift over time windows -----------------------------------------------------------

// Windows without a value (no complete row) have nothing to compare and are
// left out of the differences.
nb::object spark_concept_drift(nb::handle pred, nb::handle label, nb::handle data, nb::handle timestamp_col, nb::kwargs) {
    nb::object f = F();
    nb::object err = f.attr("col")("error");
    // Here `pred` and `label` are column names within `data`. A row missing either has a null
    // error, which avg skips. The windows are sorted after grouping, as grouping keeps no order
    // and the differences below depend on time order.
    nb::object rows = data.attr("withColumn")("error", f.attr("abs")(column(pred) - column(label)))
                          .attr("groupBy")(column(timestamp_col))
                          .attr("agg")(f.attr("sqrt")(f.attr("avg")(err * err)).attr("alias")("rmse"))
                          .attr("orderBy")(column(timestamp_col))
                          .attr("collect")();
    std::vector<double> rmse;
    for (nb::handle r : rows) {
        nb::object v = r["rmse"];
        // Dropping a window without a value makes the windows on either side of it neighbours, so
        // they are compared with each other directly.
        if (!v.is_none()) rmse.push_back(ql::to_double(nb::float_(v)));
    }
    // With one window or none there is no change to measure, and the division by size - 1 below
    // would be by zero for a single window.
    if (rmse.size() < 2) return nb::float_(0.0);
    double total = 0;
    for (size_t i = 1; i < rmse.size(); ++i) total += std::fabs(rmse[i] - rmse[i - 1]);
    // Errors of 1.0, 1.5 and 1.2 change by 0.5 and 0.3, so the result is 0.8 / 2 = 0.4.
    return round2(nb::float_(total / double(rmse.size() - 1)));
}

// Unlike the concept drift, which drops windows without a value, the prediction drift keeps them
// and counts a null mean or deviation as 0.
double zero_if_missing(nb::handle v) {
    if (v.is_none()) return 0.0;
    const double x = ql::to_double(nb::float_(v));
    // A negative zero compares equal to 0.0 and is returned as plain 0.0; NaN compares unequal and
    // passes through unchanged.
    return x == 0.0 ? 0.0 : x;
}

nb::object spark_prediction_drift(nb::handle pred, nb::handle data, nb::handle timestamp_col, nb::kwargs) {
    nb::object f = F();
    nb::object rows = data.attr("groupBy")(column(timestamp_col))
                          .attr("agg")(f.attr("avg")(column(pred)).attr("alias")("mean"),
                                       f.attr("stddev")(column(pred)).attr("alias")("std"))
                          .attr("orderBy")(column(timestamp_col))
                          .attr("collect")();
    // Mean first, standard deviation second, one pair per window in time order.
    std::vector<std::pair<double, double>> w;
    for (nb::handle r : rows) w.emplace_back(zero_if_missing(r["mean"]), zero_if_missing(r["std"]));
    if (w.size() < 2) return nb::float_(0.0);
    auto change = [](double now, double before) {
        // Keeps the divisor away from zero when the earlier window's value is 0. The change then
        // becomes very large: going from 0 to 1 counts as 1e10.
        const double floor = 1e-10;
        return std::fabs(now - before) / (before < floor ? floor : before);
    };
    double total = 0;
    // Mean and deviation weigh the same in each step. A mean going from 10 to 12 changes by 0.2
    // and a deviation going from 2 to 1 by 0.5, so that step adds 0.35.
    for (size_t i = 1; i < w.size(); ++i)
        total += (change(w[i].first, w[i - 1].first) + change(w[i].second, w[i - 1].second)) / 2;
    return round2(nb::float_(total / double(w.size() - 1)));
}

nb::object spark_reconstruction_loss(nb::handle pred, nb::handle label, nb::handle data, nb::kwargs) {
    nb::object feature = S.feature.get();
    nb::object assembled = feature.attr("VectorAssembler")(nb::arg("inputCols") = names({pred, label}),
                                                           nb::arg("outputCol") = "features")
                               .attr("transform")(data);
    nb::object pca = feature.attr("PCA")(nb::arg("k") = 1, nb::arg("inputCol") = "features",
                                         nb::arg("outputCol") = "pcaFeatures");
    nb::object projected = pca.attr("fit")(assembled).attr("transform")(assembled);
    nb::object f = F();
    // The loss is read from the two input columns, which the transforms keep beside the columns
    // they add. Differences of 1 and 3 give (1 + 9) / 2 = 5.
    nb::object loss = projected.attr("agg")(f.attr("avg")(f.attr("pow")(column(pred) - column(label), 2)).attr("alias")("loss"))
                          .attr("collect")()[0]["loss"];
    return round2(loss);
}

// What each handler computes. The frames `pred` (recommendation scores) and
// `label` (engagement) hold user, item and one value column; the drift
// handlers read columns of one frame `data` instead.
struct MetricDoc {
    // `metric` is the registered name without the spark_ prefix; `doc` is the sentence that
    // follows the common opening added in define.
    const char *metric, *doc;
};
// Searched by name when a handler is defined. A metric without an entry here would still be
// registered, only without this text, so a new handler needs a row of its own.
constexpr MetricDoc kMetricDocs[] = {
    {"precision", "Of the (user, item) pairs in both frames scored at least `relevance_threshold`, the share also "
                  "engaged at least that much (NaN when none is scored so)."},
    {"recall_score", "Of the (user, item) pairs in both frames engaged at least `relevance_threshold`, the share "
                     "also scored at least that much (NaN when none is engaged so)."},
    {"f1_score", "The harmonic mean of the precision and the recall at `relevance_threshold` (NaN when either is "
                 "undefined or both are 0)."},
    {"map_at_k", "The mean over users of the average precision of their `k` best-scored items, relevance meaning a "
                 "value of at least `relevance_threshold`; `k` must be positive."},
    {"mar_at_k", "The mean over users of the average recall of their `k` best-scored items, relevance meaning a "
                 "value of at least `relevance_threshold`; `k` must be positive."},
    {"ndcg", "The mean over users of the normalised discounted cumulative gain of their `k` best-scored items, the "
             "engagement as the gain; users with no ideal gain are left out; `k` must be positive."},
    {"mae", "The mean absolute difference between engagement and score over the (user, item) pairs in both frames "
            "(NaN without such pairs)."},
    {"rmse", "The root mean squared difference between engagement and score over the (user, item) pairs in both "
             "frames (NaN without such pairs)."},
    {"coverage", "The share of the distinct items of `pred` that some user is scored at least "
                 "`relevance_threshold` for (NaN without items)."},
    {"personalisation", "1 minus the mean cosine similarity between users' profiles, each the score-weighted sum "
                        "of the `item_metadata` rows of the user's `k` best-scored items (NaN without two users)."},
    {"intra_list_similarity", "The mean over users of the mean cosine similarity between the `item_metadata` rows "
                              "of each pair of the user's `k` best-scored items."},
    {"concept_drift", "The mean absolute change, from one `timestamp_col` window to the next, of the root mean "
                      "squared error between the columns `pred` and `label` of `data`, rounded to 2 places (0 with "
                      "fewer than two windows)."},
    {"prediction_drift", "The mean relative change, from one `timestamp_col` window to the next, of the mean and "
                         "standard deviation of the column `pred` of `data`, rounded to 2 places (0 with fewer than "
                         "two windows)."},
    {"reconstruction_loss", "The mean squared difference between the columns `pred` and `label` of `data`, "
                            "rounded to 2 places."}};

}  // namespace

QL_MODULE("quor_lumbrel.spark.metrics.recommender.metrics", m) {
    // Has to run first: it sets the SparkDataframe attribute that the next line reads for the type
    // hints.
    bind_frames(m, "SparkDataframe", "SparkClassicDataframe");
    nb::object frame_t = m.attr("SparkDataframe");
    // Hints are looked up by parameter name and shared by many handlers, so a name can have only
    // one meaning per table. `pred` and `label` are frames here but column names for the drift
    // handlers, which is why those have a second table.
    const Hints H{{"pred", frame_t}, {"label", frame_t}, {"item_metadata", frame_t}, {"relevance_threshold", py_float()},
                  {"k", py_int()}, {"user_col", py_str()}, {"item_col", py_str()}, {"_", rest_t()}};
    // The drift handlers read columns of one frame, `data`.
    const Hints HD{{"pred", py_str()}, {"label", py_str()}, {"data", frame_t}, {"timestamp_col", py_str()},
                   {"_", rest_t()}, {"kwargs", rest_t()}};
    const nb::object R = py_float();
    m.attr("Column") = S.Column.get();
    m.attr("Window") = S.Window.get();
    m.attr("psf") = F();
    nb::object feature = S.feature.get();
    m.attr("PCA") = feature.attr("PCA");
    m.attr("VectorAssembler") = feature.attr("VectorAssembler");
    // Fetched once and captured by define, so every handler in this module is registered on the
    // same proxy object.
    nb::object proxy = S.metrics().attr("proxy_recommender_metric");
    m.attr("proxy_recommender_metric") = proxy;

    ql::def(m, "_mynorm", &mynorm, nb::arg("cols"));
    ql::def(m, "_mydot", &mydot, nb::arg("a_cols"), nb::arg("b_cols"));
    ql::def(m, "_cos_sim_ps", &cos_sim_ps, nb::arg("a_cols"), nb::arg("b_cols"));

    // Each default is one shared object, used both in the parameter list and in the binding below,
    // so the two cannot drift apart.
    nb::object u = nb::str("user_id"), i = nb::str("item_id"), ts = nb::str("timestamp");
    nb::object half = nb::float_(0.5), k3 = nb::int_(3);
    // Attaches the documentation, registers the handler for its metric, and stores what
    // register_both returns as spark_ plus the metric name. The attribute is that returned object,
    // not the bare function.
    auto define = [&](const char *metric, nb::object fn) {
        std::string handler = std::string("spark_") + metric;
        for (const MetricDoc &d : kMetricDocs)
            if (std::string(d.metric) == metric) {
                const std::string doc = std::string("The `") + metric + "` metric on Spark frames. " + d.doc;
                fn = documented(fn, doc.c_str());
            }
        m.attr(handler.c_str()) = register_both(proxy, metric, fn);
    };
    // The parameters are listed twice, as p() entries and as nb::arg entries. Both must follow the
    // order of the C++ function's own parameters, so adding one means changing all three places.
    // none() lets a Python None through to the function.
    auto rel = [&](const char *metric, auto fn) {
        define(metric, handler(kMod, ("spark_" + std::string(metric)).c_str(),
                                       {p("pred"), p("label"), p_def("relevance_threshold", half), p_def("user_col", u), p_def("item_col", i), p_rest()}, H, R,
                                       fn, nb::arg("pred").none(), nb::arg("label").none(), nb::arg("relevance_threshold").none() = half,
                                       nb::arg("user_col").none() = u, nb::arg("item_col").none() = i, nb::arg("_")));
    };
    rel("precision", &spark_precision);
    rel("recall_score", &spark_recall_score);
    rel("f1_score", &spark_f1_score);
    // The ranking metrics default to a threshold of 3.5, while precision, recall, F1 and coverage
    // default to 0.5.
    nb::object t35 = nb::float_(3.5);
    auto at_k = [&](const char *metric, auto fn) {
        define(metric, handler(kMod, ("spark_" + std::string(metric)).c_str(),
                                       {p("pred"), p("label"), p_def("k", k3), p_def("relevance_threshold", t35), p_def("user_col", u), p_def("item_col", i), p_rest()}, H, R,
                                       fn, nb::arg("pred").none(), nb::arg("label").none(), nb::arg("k").none() = k3,
                                       nb::arg("relevance_threshold").none() = t35, nb::arg("user_col").none() = u,
                                       nb::arg("item_col").none() = i, nb::arg("_")));
    };
    at_k("map_at_k", &spark_map_at_k);
    at_k("mar_at_k", &spark_mar_at_k);
    // Bound on its own because it takes k but no relevance threshold, which fits neither helper
    // above.
    define("ndcg", handler(kMod, "spark_ndcg", {p("pred"), p("label"), p_def("k", k3), p_def("user_col", u), p_def("item_col", i), p_rest()}, H, R,
                                   &spark_ndcg, nb::arg("pred").none(), nb::arg("label").none(), nb::arg("k").none() = k3,
                                   nb::arg("user_col").none() = u, nb::arg("item_col").none() = i, nb::arg("_")));
    // For the error metrics, which compare values directly and so take neither k nor a threshold.
    auto err = [&](const char *metric, auto fn) {
        define(metric, handler(kMod, ("spark_" + std::string(metric)).c_str(),
                                       {p("pred"), p("label"), p_def("user_col", u), p_def("item_col", i), p_rest()}, H, R,
                                       fn, nb::arg("pred").none(), nb::arg("label").none(), nb::arg("user_col").none() = u,
                                       nb::arg("item_col").none() = i, nb::arg("_")));
    };
    err("mae", &spark_mae);
    err("rmse", &spark_rmse);
    // Takes no label frame: coverage is judged from the predictions alone.
    define("coverage", handler(kMod, "spark_coverage", {p("pred"), p_def("relevance_threshold", half), p_def("user_col", u), p_def("item_col", i), p_rest()}, H, R,
                                       &spark_coverage, nb::arg("pred").none(), nb::arg("relevance_threshold").none() = half,
                                       nb::arg("user_col").none() = u, nb::arg("item_col").none() = i, nb::arg("_")));
    // The second frame here is the item metadata, not labels; it supplies the feature columns for
    // the similarities.
    auto div = [&](const char *metric, auto fn) {
        define(metric, handler(kMod, ("spark_" + std::string(metric)).c_str(),
                                       {p("pred"), p("item_metadata"), p_def("k", k3), p_def("user_col", u), p_def("item_col", i), p_rest()}, H, R,
                                       fn, nb::arg("pred").none(), nb::arg("item_metadata").none(), nb::arg("k").none() = k3,
                                       nb::arg("user_col").none() = u, nb::arg("item_col").none() = i, nb::arg("_")));
    };
    div("personalisation", &spark_personalisation);
    div("intra_list_similarity", &spark_intra_list_similarity);
    // Uses the hints in HD, since its first two arguments name columns of `data`. The frame
    // therefore comes third, after the names.
    define("concept_drift", handler(kMod, "spark_concept_drift", {p("pred"), p("label"), p("data"), p_def("timestamp_col", ts), p_rest()}, HD, R,
                                            &spark_concept_drift, nb::arg("pred").none(), nb::arg("label").none(),
                                            nb::arg("data").none(), nb::arg("timestamp_col").none() = ts, nb::arg("_")));
    define("prediction_drift", handler(kMod, "spark_prediction_drift", {p("pred"), p("data"), p_def("timestamp_col", ts), p_rest()}, HD, R,
                                               &spark_prediction_drift, nb::arg("pred").none(), nb::arg("data").none(),
                                               nb::arg("timestamp_col").none() = ts, nb::arg("_")));
    // The catch-all parameter is called kwargs here, not _, so the p_rest and nb::arg names both
    // change, and HD carries a hint under each name.
    define("reconstruction_loss", handler(kMod, "spark_reconstruction_loss", {p("pred"), p("label"), p("data"), p_rest("kwargs")}, HD, R,
                                                  &spark_reconstruction_loss, nb::arg("pred").none(), nb::arg("label").none(),
                                                  nb::arg("data").none(), nb::arg("kwargs")));
}
