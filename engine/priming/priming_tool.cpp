/*
 * Trains a built network from freshly drawn weights and stores the outcome in the model's state
 * file. The command-line entry parses the options and calls prime(), which rounds the inputs to
 * float32, shuffles both tables, measures the training data and derives optimiser settings,
 * patience and epoch limit from the result. Each attempt then redraws the weights and goes through
 * train_model(), which draws batches, steps the trainer and keeps the best parameters aside; an
 * attempt that learns too little asks for another. Shuffles and batches share one seeded
 * generator, so results depend on the order of the draws.
 */
#include "engine/priming/priming_tool.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include "engine/capacity/capacity_core.h"
#include "engine/network_record.h"
#include "engine/builders/network_sizer.h"
#include "engine/split/clean_file.h"
#include "engine/tool_state.h"
#include "frame/errors.h"
#include "frame/logme.h"
#include "pycompat/argparse.h"
#include "pycompat/logging.h"
#include "pycompat/nprandom.h"
#include "pycompat/pyformat.h"
#include "pycompat/pyrepr.h"
#include "state/stxstate.h"

namespace vgf::priming {

namespace {

std::string int_list(const std::vector<int64_t>& v) { return list_repr(v); }

std::string list_of_lists(const std::vector<std::vector<int64_t>>& v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + int_list(v[i]);
    return s + "]";
}

// The distinct labels, ascending, of the dataset's rows at each array's positions.
std::vector<std::vector<int64_t>> classes_present(const Table& dataset,
                                                  const std::vector<std::vector<int64_t>>& arrays) {
    std::vector<std::vector<int64_t>> out;
    const Eigen::Index last = dataset.cols() - 1;
    for (const auto& a : arrays) {
        std::set<int64_t> s;
        // Truncation toward zero is also how make_batch() and prime() turn a stored label into a
        // class, so the three agree; the set drops repeats and sorts.
        for (int64_t r : a) s.insert(static_cast<int64_t>(std::trunc(dataset(r, last))));
        out.emplace_back(s.begin(), s.end());
    }
    return out;
}

// The picks are positions within `entry`, and the loop swaps each for the row number stored there:
// with entry {4, 9, 12}, picks {2, 0} become rows {12, 4}.
std::vector<int64_t> draw_from(const std::vector<int64_t>& entry, int64_t n) {
    std::vector<int64_t> picks = np_random().choice(static_cast<int64_t>(entry.size()), n);
    for (int64_t& p : picks) p = entry[static_cast<size_t>(p)];
    return picks;
}

}  // namespace

// The first call only sets the mark to beat. Afterwards a value must exceed best_score by more
// than delta to reset the counter; anything else counts toward patience. With patience 2 and delta
// 0, the values 90, 90, 89 raise early_stop on the third call. A later improvement clears the
// counter but not the flag.
void EarlyStopping::step(double val_acc) {
    if (!best_score) {
        best_score = val_acc;
    } else if (val_acc <= *best_score + delta) {
        ++counter;
        if (counter >= patience) early_stop = true;
    } else {
        best_score = val_acc;
        counter = 0;
    }
}

// Draws the row numbers of one mini-batch, then reads their labels from the last column. Plain
// mode samples the whole table; the other two take a fixed share per class and fill the remainder
// from the whole table. `balance` wins when a favoured class is given as well, and both of these
// modes need class_indices. `first_batch` changes only what is logged.
Batch make_batch(int64_t batch_size, const Table& dataset, bool balance, const ClassIndices* class_indices,
                 int64_t favor_class, bool first_batch) {
    auto& log = logging::root();
    const int64_t R = dataset.rows();
    Batch batch;
    if (!balance && favor_class == -1) {
        batch.rows = np_random().randint(0, R, static_cast<size_t>(batch_size));
        if (first_batch) log.info("Using Regular Randomly Sampled Mini-Batches");
    } else {
        if (!class_indices) throw TypeError("object of type 'NoneType' has no len()");
        const int64_t n = static_cast<int64_t>(class_indices->size());
        std::vector<std::vector<int64_t>> per_class, favored, leftover;
        int64_t leftovers = 0;
        if (balance) {
            if (first_batch) log.info("Using Balanced Mini-Batches");
            // The share is cut to a whole number: 64 rows over 3 classes give 21 each, and the
            // remaining 1 comes from the whole table.
            const auto share = static_cast<int64_t>(static_cast<double>(batch_size) / static_cast<double>(n));
            for (int64_t i = 0; i < n; ++i) per_class.push_back(draw_from((*class_indices)[i], share));
            leftovers = batch_size % n;
        } else {
            if (first_batch) log.info("Using Mini-Batches that favor class " + std::to_string(favor_class));
            if (favor_class < 0 || favor_class >= n)
                throw IndexError("index " + std::to_string(favor_class) + " is out of bounds for axis 0 with size " +
                                 std::to_string(n));
            // The favoured class counts twice, so the batch is divided into n + 1 parts. For 64
            // rows, 3 classes give it 32 and the others 16 each with none left over; 2 classes
            // give 42 and 21 with 1 left over.
            const double favored_perc = 2.0 / static_cast<double>(n + 1);
            const double unfavored_perc = 1.0 / static_cast<double>(n + 1);
            const auto for_favored = static_cast<int64_t>(static_cast<double>(batch_size) * favored_perc);
            const auto share = static_cast<int64_t>(static_cast<double>(batch_size) * unfavored_perc);
            // The favoured class draws first although its rows go last in the batch. Reordering
            // the draws would give other rows for the same seed.
            favored.push_back(draw_from((*class_indices)[favor_class], for_favored));
            for (int64_t i = 0; i < n; ++i)
                if (i != favor_class) per_class.push_back(draw_from((*class_indices)[i], share));
            leftovers = batch_size % (n + 1);
        }
        if (leftovers > 0) leftover.push_back(np_random().randint(0, R, static_cast<size_t>(leftovers)));
        for (const auto& a : per_class) batch.rows.insert(batch.rows.end(), a.begin(), a.end());
        for (const auto& a : leftover) batch.rows.insert(batch.rows.end(), a.begin(), a.end());
        for (const auto& a : favored) batch.rows.insert(batch.rows.end(), a.begin(), a.end());
        if (first_batch) {
            log.info("First Batches Indices:");
            if (balance) {
                log.info("Randomly sampled indices per class:" + list_of_lists(per_class));
                log.info("Classes present:" + list_of_lists(classes_present(dataset, per_class)));
            } else {
                log.info("Randomly sampled indices per nonfavored class:" + list_of_lists(per_class));
                log.info("Classes present:" + list_of_lists(classes_present(dataset, per_class)));
                log.info("Randomly sampled indices for favored class:" + list_of_lists(favored));
                log.info("Classes present:" + list_of_lists(classes_present(dataset, favored)));
            }
            log.info("Leftover random indices:" + list_of_lists(leftover));
        }
    }
    const Eigen::Index last = dataset.cols() - 1;
    batch.labels.reserve(batch.rows.size());
    for (int64_t r : batch.rows) batch.labels.push_back(static_cast<int64_t>(std::trunc(dataset(r, last))));
    return batch;
}

// Joins batches of one size into a single list so that the trainer may take them together;
// train_steps() cuts it again every `size` rows, so 3 batches of 64 become 192 rows and 3 steps.
// Batches of mixed sizes or without rows go one at a time, because train_steps() needs a positive
// size and a whole number of batches. No batches give empty results.
network::NetworkTrainer::Steps train_batches(network::NetworkTrainer& model, const std::vector<Batch>& batches,
                                             bool count_correct) {
    const size_t size = batches.empty() ? 0 : batches.front().rows.size();
    const bool even = size > 0 && std::all_of(batches.begin(), batches.end(),
                                              [size](const Batch& b) { return b.rows.size() == size; });
    if (even) {
        std::vector<int64_t> rows;
        rows.reserve(size * batches.size());
        for (const Batch& b : batches) rows.insert(rows.end(), b.rows.begin(), b.rows.end());
        return model.train_steps(rows, static_cast<int64_t>(size), count_correct);
    }
    network::NetworkTrainer::Steps out;
    for (const Batch& b : batches) {
        out.losses.push_back(model.train_step(b.rows));
        // The count belongs to the latest step alone, so it has to be read before the next
        // train_step().
        if (count_correct) out.correct.push_back(model.last_step_correct());
    }
    return out;
}

// Maps a risk in percent to trainer settings, with floors of 0.001 for the rate, 0.1 for the
// factor and 2 for the patience. A risk of 50 gives Adam, rate 0.05, factor 0.45 and patience 5; a
// risk of 100 gives rate 0.001, factor 0.9 and patience 10. From 101 upward SGD is chosen and the
// rate rests on its floor.
network::TrainerSettings schedule_for(double nn_risk) {
    network::TrainerSettings s;
    s.sgd = !(nn_risk < 101.0);
    s.lr = std::max((1.0 - nn_risk / 100.0) * 0.1, 0.001);
    s.plateau_factor = std::max(nn_risk / 100.0 * 0.9, 0.1);
    s.plateau_patience = std::max(static_cast<int64_t>(nn_risk / 10.0), int64_t{2});
    return s;
}

int64_t early_stopping_patience(double H, int64_t n_classes) {
    if (n_classes < 2)
        throw ValueError("priming needs at least two classes in the training data, found " +
                         std::to_string(n_classes));
    const double bits = std::log(static_cast<double>(n_classes)) / std::log(2.0);
    return std::max(static_cast<int64_t>(20.0 * H / bits), 5 * n_classes);
}

// Uses the natural logarithm, unlike the base 2 of the patience, and cuts the product to a whole
// number: 50 epochs give 69 for 2 classes and 164 for 3. One class would give 0.
int64_t epoch_limit(int64_t max_epochs, int64_t n_classes) {
    return static_cast<int64_t>(static_cast<double>(max_epochs * n_classes) *
                                std::log(static_cast<double>(n_classes)));
}

// Entropy in bits: shares {0.5, 0.5} give 1 and {0.25, 0.75} about 0.81. Shares must be above 0,
// since 0 times the logarithm of 0 is NaN.
double label_entropy(const std::vector<double>& classbalance) {
    double sum = 0.0;
    for (double p : classbalance) sum += p * (std::log(p) / std::log(2.0));
    return -1.0 * sum;
}

// Scales the number of correct training rows by the relative drop from training rate t to
// validation rate v, rounding up. With t = 1.0, v = 0.5 and 101 rows, true_generalization is 2 and
// 101 / 2 = 50.5 becomes 51. When validation is at least as good as training the answer is 1,
// which also keeps t = 0 out of the division.
int64_t capacity_in_use(double v, double t, int64_t train_rows) {
    const auto train_n_correct = static_cast<double>(static_cast<int64_t>(t * static_cast<double>(train_rows)));
    double true_MEC = 1.0;
    if (!(v >= t)) {
        const double true_generalization = 1.0 / (1.0 - v / t);
        true_MEC = train_n_correct / true_generalization;
    }
    return static_cast<int64_t>(std::ceil(true_MEC));
}

// Compares a count of values, not bytes, with the bound. 1,000,000 rows of 11 columns and a first
// layer of width 100 give 11,000,000 + 72,600, which passes; 2,000,000 such rows do not.
bool tables_fit_on_device(int64_t rows, int64_t cols, int64_t width) {
    return rows * cols + cols * width * 66 < 20000000;
}

// Prints the shortest form of the rounded number, so 0.5 reads 50.0 here but 50.00 from pct2().
std::string percent_text(double fraction) { return py_repr(py_round(100.0 * fraction, 2)); }

// Splits seconds by repeated remainders: 93784 reads 1d 2h 3m 4s. Days, hours and minutes are
// floored first, because the format itself rounds; the seconds are left to that rounding.
std::string time_line(double t) {
    return cformat("Priming completed in %.0fd %.0fh %.0fm %.0fs", std::floor(t / 86400),
                   std::floor(std::fmod(t, 86400) / 3600), std::floor(std::fmod(std::fmod(t, 86400), 3600) / 60),
                   std::fmod(t, 60));
}

// Progress is measured against the last epoch number, as epochs count from 0: epoch 17 of 69 is
// 1700 / 68 = 25.0, and epoch 68 is 100.0.
std::string progress_json(int64_t epoch, int64_t max_epochs, double train_acc, double val_acc) {
    // One epoch allowed leaves no span to divide; it is then all done.
    const double progress =
        max_epochs > 1 ? py_round(static_cast<double>(100 * epoch) / static_cast<double>(max_epochs - 1), 2) : 100.0;
    return "{\"Epoch\":" + std::to_string(epoch) + ", \"Train_acc\":" + percent_text(train_acc) +
           ", \"Val_acc\":" + percent_text(val_acc) + ", \"Progress_percent\":" + py_repr(progress) + "}";
}

namespace {

// The figure that decides which epoch's parameters are kept: accuracy over all validation rows, or
// the rate of correct predictions within one class.
enum class Focus { Accuracy, Favored, Minority };

// Fixed two decimals of the rounded percent of a fraction.
std::string pct2(double fraction) { return py_fixed(py_round(100.0 * fraction, 2), 2); }
// The same for a float32 rate: the product is taken in float32.
std::string pct2(float rate) { return py_fixed(py_round(static_cast<double>(rate * 100.0f), 2), 2); }

std::string lr_text(double lr) { return cformat("lr: %.2e", lr); }

// The baseline line passes -1 as its epoch, so with 69 epochs allowed it reads "Epoch -1/68".
std::string head(Focus f, int64_t epoch, int64_t max_epochs) {
    return "Epoch " + std::to_string(epoch) + "/" + std::to_string(max_epochs - 1) +
           (f == Focus::Accuracy ? "          " : "    ");
}

// Labels of a tensor as stored (reals).
std::vector<double> label_column(const Table& t) {
    std::vector<double> v(static_cast<size_t>(t.rows()));
    for (Eigen::Index r = 0; r < t.rows(); ++r) v[static_cast<size_t>(r)] = t(r, t.cols() - 1);
    return v;
}

double accuracy(const std::vector<int64_t>& preds, const std::vector<double>& labels) {
    int64_t correct = 0;
    for (size_t i = 0; i < preds.size(); ++i)
        if (static_cast<float>(preds[i]) == static_cast<float>(labels[i])) ++correct;
    if (labels.empty()) throw ZeroDivisionError("division by zero");
    return static_cast<double>(correct) / static_cast<double>(labels.size());
}

// Share of the rows of class c predicted as c, in float32 (0/0 is NaN).
float class_rate(const std::vector<int64_t>& preds, const std::vector<double>& labels, int64_t c) {
    int64_t rows = 0, correct = 0;
    for (size_t i = 0; i < labels.size(); ++i) {
        // Rows of other classes count neither for nor against, so this is the recall of class c,
        // not its precision.
        if (labels[i] != static_cast<double>(c)) continue;
        ++rows;
        if (static_cast<float>(preds[i]) == static_cast<float>(labels[i])) ++correct;
    }
    return static_cast<float>(correct) / static_cast<float>(rows);
}

std::string shape_text(int64_t rows, int64_t cols) {
    return "[" + std::to_string(rows) + ", " + std::to_string(cols) + "]";
}

}  // namespace

// Runs one attempt on `model` and leaves it holding its best parameters, unless it returns with
// restart set. A pass trains on fresh batches, scores both tables, decides whether to keep the
// parameters, and then tests the reasons to stop. `early_stopping` carries its counts between
// calls, so each attempt needs a new one.
LoopResult train_model(network::NetworkTrainer& model, const Table& train_tensor, const Table& val_tensor,
                       int64_t max_epochs, double min_train_acc, double /*epsilon*/, EarlyStopping& early_stopping,
                       const LoopOptions& o, std::ostream& out) {
    auto& log = logging::root();
    const auto clock = o.clock ? o.clock : [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    int64_t favor_class = o.favor_class;
    // With balanced batches a value below -1 means no favoured class; without them it is refused.
    if (favor_class < -1) {
        if (!o.balance) throw ValueError("favor_class must be -1 or a class index, got " + std::to_string(favor_class));
        favor_class = -1;
    }
    const bool balance = o.balance;
    // A favoured class sets the focus even when the batches are balanced; balancing alone puts it
    // on the minority class.
    const Focus focus = favor_class == -1 && !balance ? Focus::Accuracy
                        : favor_class >= 0           ? Focus::Favored
                                                     : Focus::Minority;

    const double since = clock();
    // A tenth of the way from the majority guess to perfect: a best_guess of 0.6 gives 0.04, so an
    // attempt must reach 0.64 to escape a restart.
    const double min_improvement_no_restart = 0.1 * (1.0 - o.best_guess);
    int64_t beat_max_for = 0;
    // Saves the untrained parameters first, so restore_best() has a copy to load even if no epoch
    // beats the baseline.
    model.keep_best();

    // Baseline.
    int64_t epoch = 0;
    const std::vector<double> train_labels = label_column(train_tensor);
    const std::vector<double> val_labels = label_column(val_tensor);
    std::vector<int64_t> valpreds = model.predict(true);
    double val_acc = accuracy(valpreds, val_labels);
    double best_acc = val_acc;
    double best_acc_to_report = val_acc;
    const std::vector<int64_t> trainpreds = model.predict(false);
    double best_train_acc = accuracy(trainpreds, train_labels);
    // With one output the predictions are logged as a column, [rows, 1], otherwise as a flat
    // [rows].
    const int64_t k = model.layout().out_features();
    const std::string pred_shape_tail = k == 1 ? ", 1]" : "]";
    log.info("Val Tensor Shape: " + shape_text(val_tensor.rows(), val_tensor.cols()));
    log.info("Train Tensor Shape: " + shape_text(train_tensor.rows(), train_tensor.cols()));
    log.info("Train Predictions Tensor Shape: [" + std::to_string(train_tensor.rows()) + pred_shape_tail);
    log.info("Val Predictions Tensor Shape: [" + std::to_string(val_tensor.rows()) + pred_shape_tail);
    float val_TPR_fav = 0, val_TPR_min = 0;
    double best_val_TPR_fav = 0, best_val_TPR_min = 0;
    // The baseline rate of the class goes only into the start line. The best rate begins at 0, so
    // the first epoch with a rate above 0 is kept whatever the baseline had.
    if (favor_class >= 0) {
        val_TPR_fav = class_rate(valpreds, val_labels, favor_class);
        best_acc_to_report = 0.0;
    }
    if (balance) {
        val_TPR_min = class_rate(valpreds, val_labels, o.minority_class);
        best_acc_to_report = 0.0;
    }
    bool first_batchy = true;

    // Start line.
    {
        std::string line = head(focus, -1, max_epochs) + lr_text(model.lr()) + ", val_acc: " + pct2(val_acc) + "%";
        if (focus == Focus::Favored) line += ", val_favored_class_TPR: " + pct2(val_TPR_fav) + "%";
        if (focus == Focus::Minority) line += ", val_minority_class_TPR: " + pct2(val_TPR_min) + "%";
        log.info(line);
    }

    float e_loss = 0.0f;
    double epoch_acc = 0.0, train_TPR = 0.0;
    for (;;) {
        // Phase "train".
        if (epoch > 1) model.scheduler_step(static_cast<double>(e_loss));
        // Must come after the schedule's step, which reads the previous epoch's value. The
        // schedule first steps at epoch 2, with the loss of epoch 1. The value is the sum of the
        // batch losses, not their mean, so it grows with b_per_e.
        e_loss = 0.0f;
        // The whole epoch's batches are drawn before any training, which lets train_batches() hand
        // them over in one call. The draws depend on the table and the generator, not on the
        // network.
        std::vector<Batch> batches;
        batches.reserve(static_cast<size_t>(std::max<int64_t>(o.b_per_e, 0)));
        for (int64_t i = 0; i < o.b_per_e; ++i) {
            batches.push_back(
                make_batch(o.batch_size, train_tensor, balance, o.class_indices, favor_class, first_batchy));
            first_batchy = false;
        }
        for (float loss : train_batches(model, batches, false).losses) e_loss += loss;
        // Scores the full training table after the epoch's last step, rather than averaging over
        // batches taken while the weights were still changing.
        const std::vector<int64_t> preds = model.predict(false);
        epoch_acc = accuracy(preds, train_labels);
        if (favor_class >= 0) train_TPR = class_rate(preds, train_labels, favor_class);
        if (balance) train_TPR = class_rate(preds, train_labels, o.minority_class);
        // Tested once, in the fifth epoch, and only while restarts remain. The return skips the
        // validation phase and restore_best(), and the scores of -1 are placeholders: the caller
        // drops this model and starts another.
        if (o.num_restarts > 0 && epoch == 4 && epoch_acc < o.best_guess + min_improvement_no_restart)
            return LoopResult{true, -1, -1, epoch};

        // Phase "test".
        valpreds = model.predict(true);
        val_acc = accuracy(valpreds, val_labels);
        if (favor_class >= 0) val_TPR_fav = class_rate(valpreds, val_labels, favor_class);
        if (balance) val_TPR_min = class_rate(valpreds, val_labels, o.minority_class);

        // Keeping decision.
        if (focus == Focus::Accuracy) {
            // Strictly greater, so among equal epochs the earliest is kept.
            if (val_acc > best_acc) {
                best_acc = val_acc;
                best_train_acc = epoch_acc;
                best_acc_to_report = val_acc;
                model.keep_best();
            }
        } else {
            const bool fav = focus == Focus::Favored;
            log.info(fav ? "Checking wether favored class TPR improved..."
                         : "Checking wether minority class TPR improved...");
            const double rate = fav ? val_TPR_fav : val_TPR_min;
            double& best_rate = fav ? best_val_TPR_fav : best_val_TPR_min;
            // Overall validation accuracy breaks ties between equal class rates. A NaN rate, from
            // a validation table without rows of the class, fails both comparisons, so such an
            // epoch is not kept.
            if (rate > best_rate || (rate == best_rate && val_acc > best_acc)) {
                best_rate = rate;
                model.keep_best();
                best_acc = val_acc;
                best_acc_to_report = rate;
                // With a class in focus the training figure returned is that class's rate too, so
                // both returned figures measure the same thing.
                best_train_acc = train_TPR;
            }
        }

        // Progress lines.
        if (o.json) out << progress_json(epoch, max_epochs, epoch_acc, val_acc) << "\n";
        std::string line = head(focus, epoch, max_epochs) + lr_text(model.lr()) + ", train_acc: " + pct2(epoch_acc) +
                           "%, train_loss: " + py_fixed(static_cast<double>(e_loss), 3) + ", val_acc: " +
                           pct2(val_acc) + "%";
        if (focus == Focus::Favored)
            line += ", train_TPR_for_favored_class: " + pct2(train_TPR) + "%, val_TPR: " + pct2(val_TPR_fav) + "%";
        if (focus == Focus::Minority)
            line += ", train_TPR_for_minority_class: " + pct2(train_TPR) + "%, val_TPR: " + pct2(val_TPR_min) + "%";
        log.info(line);
        const double early_stopping_value = val_acc;

        // Patience follows overall validation accuracy in every focus. It is passed as a percent
        // with two decimals, so delta is in percentage points and smaller gains are rounded away.
        early_stopping.step(py_round(100.0 * early_stopping_value, 2));
        // Raised before the stop tests, so the result carries the number of epochs run. At least
        // one epoch runs whatever max_epochs is.
        ++epoch;
        if (epoch >= max_epochs || early_stopping.early_stop) break;
        // Counts all epochs above the threshold, not only consecutive ones, as it is not reset;
        // the sixth ends the attempt.
        if ((focus == Focus::Accuracy ? epoch_acc : train_TPR) > min_train_acc) ++beat_max_for;
        if (beat_max_for > 5) break;
    }

    // Summary.
    const double time_elapsed = clock() - since;
    const std::string when = time_line(time_elapsed);
    log.info(when);
    const char* best_label = focus == Focus::Accuracy  ? "Best Acc: "
                             : focus == Focus::Favored ? "Best TPR for Favored Class: "
                                                       : "Best TPR for Minority Class: ";
    log.info(best_label + percent_text(best_acc_to_report) + "%");
    out << when << "\n";
    out << "Best Acc: " << percent_text(best_acc_to_report) << "%\n";
    log.info("best train acc: " + py_repr(best_train_acc));
    log.info("best val acc: " + py_repr(best_acc));
    // Needed before returning: prime() reads the layout from the trainer, which would otherwise
    // hold the last epoch's parameters rather than the best.
    model.restore_best();
    return LoopResult{false, best_acc_to_report, best_train_acc, epoch};
}

// Binds the services to the network library and the capacity measure. Each lambda calls library()
// when it is used, so building the services does not open the library.
PrimingServices library_services() {
    PrimingServices s;
    s.manual_seed = [](uint64_t seed) { network::library().manual_seed(seed); };
    s.xavier = [](int64_t rows, int64_t cols) { return network::library().xavier_uniform(rows, cols); };
    s.capacity = [](Table& arr, int64_t n) {
        // Measures a copy, so the caller's table keeps its values and row order.
        Table measured = arr;
        return capacity::multiclasscapreq_np_fast(measured, n);
    };
    s.load_network = [](const std::string& path) { return network::library().load_network(path); };
    s.trainer = [](const NetworkLayout& layout, const network::TrainerSettings& settings, network::TrainerTable train,
                   network::TrainerTable val) {
        return network::library().trainer(layout, settings, std::move(train), std::move(val));
    };
    // The compute device is the CPU: the tables are already there.
    s.to_device = [](const std::string&) {};
    return s;
}

// The table still stores doubles, but each value is rounded to what float32 can hold: 0.1 becomes
// about 0.1000000015. The capacity measure, the batch labels and the trainer thus work from the
// same numbers.
Table as_float32(Table t) {
    for (Eigen::Index r = 0; r < t.rows(); ++r)
        for (Eigen::Index c = 0; c < t.cols(); ++c) t(r, c) = static_cast<double>(static_cast<float>(t(r, c)));
    return t;
}

network::TrainerTable trainer_table(const Table& t) {
    network::TrainerTable out;
    out.rows = t.rows();
    out.cols = t.cols();
    out.values.reserve(static_cast<size_t>(t.size()));
    // Rows outside, columns inside, to give the row-major order the trainer expects with the class
    // in the last place, whatever order the matrix uses in memory.
    for (Eigen::Index r = 0; r < t.rows(); ++r)
        for (Eigen::Index c = 0; c < t.cols(); ++c) out.values.push_back(static_cast<float>(t(r, c)));
    return out;
}

namespace {

// Row i of the result is row order[i] of `t`. `order` has to name as many rows as `t` has, or some
// rows of the result stay unset.
Table rows_in_order(const Table& t, const std::vector<int64_t>& order) {
    Table out(t.rows(), t.cols());
    for (size_t i = 0; i < order.size(); ++i) out.row(static_cast<Eigen::Index>(i)) = t.row(order[i]);
    return out;
}

// Clears the type each layer may carry, so that the layout's Float32 is the only one, and rounds
// the values to match it.
NetworkLayout float32_layout(NetworkLayout layout) {
    layout.dtype = NetworkDType::Float32;
    for (NetworkLayer& l : layout.layers) {
        l.dtype.reset();
        for (double& w : l.weight) w = static_cast<double>(static_cast<float>(w));
        for (double& b : l.bias) b = static_cast<double>(static_cast<float>(b));
    }
    return layout;
}

// Asks for out_features rows of in_features values, the same row-major order in which the weights
// are stored. The bias keeps its loaded values.
void redraw(NetworkLayer& layer, const autosizing::XavierFn& xavier) {
    const std::vector<float> w = xavier(layer.out_features, layer.in_features);
    layer.weight.assign(w.begin(), w.end());
}

}  // namespace

// Does the whole job for parsed options. The state file is written only at the end, so an error
// during loading or training leaves it as it was.
PrimeResult prime(const Options& o, const PrimingServices& s, ToolIO& io) {
    auto& log = logging::root();
    // Both generators are seeded before any draw: this one drives the shuffles and batches, the
    // other the new weights. With the same inputs and options the draws repeat.
    np_random().seed(0);
    s.manual_seed(0);
    log.info("\n");
    engine::log_banner(log, "Starting NN Training.");
    log.info("Starting " + program_name() + " on " + o.TRAININGFILE);

    NetworkLayout ogmodel = float32_layout(s.load_network(o.MODELFILE));
    const Table trainarr = as_float32(split_trainval::read_table(o.TRAININGFILE));
    const Table valarr = as_float32(split_trainval::read_table(o.VALFILE));
    // The training table is shuffled before the validation table, both from the generator that
    // later draws the batches; swapping the two changes all of these.
    const Table train_tensor = rows_in_order(trainarr, np_random().permutation(trainarr.rows()));
    const Table val_tensor = rows_in_order(valarr, np_random().permutation(valarr.rows()));

    std::set<int64_t> labels;
    for (Eigen::Index r = 0; r < trainarr.rows(); ++r)
        labels.insert(static_cast<int64_t>(std::trunc(trainarr(r, trainarr.cols() - 1))));
    PrimeResult result;
    result.n_classes = static_cast<int64_t>(labels.size());
    const int64_t n_classes = result.n_classes;
    // The patience formula divides by log2 of the class count.
    if (n_classes < 2)
        throw ValueError("priming needs at least two classes in the training data, found " +
                         std::to_string(n_classes));
    log.info("Reinitializing the built neural network with Xavier prior to priming(SGD)");

    // The capacity service takes a table it may change, so it gets a copy; `trainarr` is read
    // again below.
    Table measured = trainarr;
    const capacity::CapacityResult results = s.capacity(measured, n_classes);
    const double NN_risk = results.number(capacity::pos::risk_NN);
    const std::vector<double> classbalance = results.reals(capacity::pos::classbalance);
    // The position of the smallest share is used as the class index, so the shares must be in
    // class order. {0.5, 0.2, 0.3} gives 1; a tie takes the lower class.
    const auto minority_class =
        static_cast<int64_t>(std::min_element(classbalance.begin(), classbalance.end()) - classbalance.begin());
    const double H = label_entropy(classbalance);
    result.nn_risk = NN_risk;
    result.minority_class = minority_class;

    // A failed transfer is only logged, and priming goes on. The flag is set after both calls, so
    // it is true only when both tables went over.
    if (tables_fit_on_device(trainarr.rows(), trainarr.cols(), ogmodel.layers.front().out_features)) {
        try {
            s.to_device("train");
            s.to_device("val");
            result.tables_on_device = true;
        } catch (const RuntimeError&) {
            log.info(
                "Warning: Dataset doesnt fit on GPU all at once. Minibatches will be transferred from CPU -> GPU RAM "
                "one by one, causing a slow down.");
        }
    }

    // Built only when batches are drawn by class. Row numbers refer to the shuffled table, because
    // that is the one make_batch() samples.
    std::optional<ClassIndices> mapping;
    if (o.balance_batches || o.O != -1) {
        mapping.emplace(static_cast<size_t>(n_classes));
        const Eigen::Index last = train_tensor.cols() - 1;
        // A row joins a set only if its label is exactly a whole number from 0 to n_classes - 1;
        // other rows join none.
        for (Eigen::Index r = 0; r < train_tensor.rows(); ++r)
            for (int64_t i = 0; i < n_classes; ++i)
                if (train_tensor(r, last) == static_cast<double>(i)) (*mapping)[static_cast<size_t>(i)].push_back(r);
        log.info("Data Indices Broken into sets by labels:" + list_of_lists(classes_present(train_tensor, *mapping)));
    }

    const int64_t max_epochs = epoch_limit(o.max_epochs, n_classes);
    LoopOptions lo;
    // A batch is at most as large as the training table: 64 requested on 40 rows becomes 40.
    lo.batch_size = std::min<int64_t>(o.b, train_tensor.rows());
    lo.b_per_e = o.b_per_e;
    lo.verbose = o.verbose;
    lo.json = o.json;
    lo.balance = o.balance_batches;
    // Points into `mapping`, which must therefore stay alive and unchanged while the attempts run.
    lo.class_indices = mapping ? &*mapping : nullptr;
    lo.favor_class = o.O;
    lo.minority_class = minority_class;
    // The share of the largest class, which is the accuracy of always guessing it; train_model()
    // measures restarts against it.
    lo.best_guess = *std::max_element(classbalance.begin(), classbalance.end());
    lo.clock = s.clock;
    // Converted once and kept const, so every attempt starts from the same data.
    const network::TrainerTable train_table = trainer_table(train_tensor);
    const network::TrainerTable val_table = trainer_table(val_tensor);

    // Four restarts allow five attempts at most: the fifth runs with 0 left, which turns the
    // restart test off, so the loop ends.
    int64_t num_restarts = 4;
    LoopResult got;
    NetworkLayout best_model;
    for (;;) {
        // The generator is not seeded again between attempts, so each one starts from other
        // weights. Only layers 0 and 2 are redrawn, the ones that carry weights.
        redraw(ogmodel.layers[0], s.xavier);
        if (ogmodel.layers.size() == 3) redraw(ogmodel.layers[2], s.xavier);
        const network::TrainerSettings settings = schedule_for(NN_risk);
        log.info(settings.sgd ? "Using the SGD optimizer..." : "Using the ADAM optimizer...");
        const std::unique_ptr<network::NetworkTrainer> model = s.trainer(ogmodel, settings, train_table, val_table);
        EarlyStopping early_stopping(early_stopping_patience(H, n_classes));
        lo.num_restarts = num_restarts;
        ++result.attempts;
        result.settings.push_back(settings);
        got = train_model(*model, train_tensor, val_tensor, max_epochs, o.min_train_acc, o.epsilon, early_stopping,
                          lo, io.out);
        if (!got.restart) {
            // The layout is taken here because the trainer is destroyed at the end of this pass.
            best_model = model->layout();
            break;
        }
        --num_restarts;
    }
    result.accuracy = got.best_train_acc;
    result.val_accuracy = got.best_acc_to_report;
    result.model = best_model;

    // Loads the existing state first, so that entries not set below survive the save.
    stxstate::STXModel stx(stxstate::state_file_for(o.MODELFILE));
    stx.load();
    engine::set_network_record(stx, best_model);
    stx.set("n_classes", n_classes);
    stx.set("target_acc", o.stopat);
    stx.set("accuracy", got.best_train_acc);
    const int64_t MEC = sizer::sizer(best_model).capacity;
    // When test_perc is exactly 1.0 no validation figure is written, and the network's full
    // capacity stands in for the measured use.
    if (stx["test_perc"].to_double() != 1.0) {
        stx.set("val_accuracy", got.best_acc_to_report);
        stx.set("capacity_utilized", capacity_in_use(got.best_acc_to_report, got.best_train_acc, trainarr.rows()));
    } else {
        stx.set("capacity_utilized", MEC);
    }
    log.info("w_o: " + repr(stx["w_o"]));
    stx.save();
    log.info("Ending " + program_name());
    engine::log_banner(log, "Ending NN Training.");
    return result;
}

void run(const std::vector<std::string>& args, ToolIO& io) { run(args, io, library_services()); }

// Parses the arguments into Options and runs prime() with the given services, so the caller
// decides what trains and measures.
void run(const std::vector<std::string>& args, ToolIO& io, const PrimingServices& services) {
    auto& log = logging::root();
    argparse::ArgumentParser parser(
        {.prog = program_base_name(), .description = "Train PyTorch model generated by Syntaria(tm)"});
    parser.add_argument({.flags = {"MODELFILE"}, .help = "Filename of model (produced by Syntaria(tm))"});
    engine::add_data_file_arguments(parser);
    parser.add_argument({.flags = {"-max_epochs"},
                         .default_value = int64_t{50},
                         .type = argparse::Type::Int,
                         .help = "max number of epochs to stop after"});
    const std::string stop_help = "Stop when train_acc>min_train_acc and |val_acc-train_acc|<epsilon";
    parser.add_argument(
        {.flags = {"-min_train_acc"}, .default_value = 0.999, .type = argparse::Type::Float, .help = stop_help});
    parser.add_argument(
        {.flags = {"-epsilon"}, .default_value = 0.05, .type = argparse::Type::Float, .help = stop_help});
    parser.add_argument(
        {.flags = {"-lr"}, .default_value = 0.001, .type = argparse::Type::Float, .help = "learning rate"});
    parser.add_argument({.flags = {"-b"},
                         .default_value = int64_t{64},
                         .type = argparse::Type::Int,
                         .help = "batch size(increase from 10000 if you have a GPU to speed up training)"});
    parser.add_argument({.flags = {"-b_per_e"},
                         .default_value = int64_t{1000},
                         .type = argparse::Type::Int,
                         .help = "minibatches per epoch"});
    parser.add_argument(
        {.flags = {"--verbose"}, .action = argparse::Action::StoreTrue, .help = "Output Intermediate Prints"});
    parser.add_argument({.flags = {"-stopat"},
                         .default_value = 1.0,
                         .type = argparse::Type::Float,
                         .help = "Max Accuracy Threshold 0-1.0"});
    parser.add_argument(
        {.flags = {"-json"}, .action = argparse::Action::StoreTrue, .help = "report measurements as json"});
    parser.add_argument(
        {.flags = {"-balance_batches"}, .action = argparse::Action::StoreTrue, .help = "Force batches to be balanced"});
    parser.add_argument({.flags = {"-O"},
                         .default_value = int64_t{-1},
                         .type = argparse::Type::Int,
                         .help = "Force batches to be balanced in all classes except puts twice the probability on "
                                 "favored class"});
    // Parsing is inside the block too, so its ordinary errors are reported like those of the
    // priming itself.
    try {
        np_random().seed(0);
        services.manual_seed(0);
        const argparse::Namespace a = parser.parse_args(args, io.out, io.err);
        Options o;
        o.MODELFILE = a.get_str("MODELFILE");
        o.TRAININGFILE = a.get_str("TRAININGFILE");
        o.VALFILE = a.get_str("VALFILE");
        o.max_epochs = a.get_int("max_epochs");
        o.min_train_acc = a.get_double("min_train_acc");
        o.epsilon = a.get_double("epsilon");
        o.lr = a.get_double("lr");
        o.b = a.get_int("b");
        o.b_per_e = a.get_int("b_per_e");
        o.verbose = a.get_bool("verbose");
        o.stopat = a.get_double("stopat");
        o.json = a.get_bool("json");
        o.balance_batches = a.get_bool("balance_batches");
        o.O = a.get_int("O");
        // These checks need no data. Whether the favoured class exists depends on the class count,
        // which is known only once the training table is read.
        if (o.max_epochs < 1) parser.error("argument -max_epochs: must be 1 or more", io.err);
        if (o.O < -1) parser.error("argument -O: must be -1 or a class index", io.err);
        prime(o, services, io);
    } catch (const ControlException&) {
        // Passed on untouched; otherwise the handler below would report it as a failure.
        throw;
    } catch (const std::exception& e) {
        logme::end_with_failure(e, io, log);
    }
}

}  // namespace vgf::priming
