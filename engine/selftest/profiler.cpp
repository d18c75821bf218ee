/*
 * Measures how long attribute ranking takes and how much memory the process holds on random tables
 * of growing size, for 2, 5 and 10 classes. Each combination builds a table, runs the ranking
 * while a second thread samples resident memory, and puts the time and the mean of the samples
 * into two text grids per class count. The grids are written to CSV after each column size and
 * printed at the end. A combination that fails is reported and keeps its starting cell of 0.0.
 */
#include "engine/selftest/profiler.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "engine/builders/autosizing_network.h"
#include "engine/selftest/random_tables.h"
#include "engine/split/attribute_rank.h"
#include "pycompat/nprandom.h"
#include "pycompat/pyerrors.h"
#include "pycompat/pyformat.h"

namespace fs = std::filesystem;

namespace vgf::unit_tests {
namespace {

// Reads the first two fields of Linux's statm, total and resident pages, and converts the second:
// 25600 pages of 4096 bytes are 100 MB. If the file cannot be read the counts stay 0 and so does
// the result.
double resident_megabytes() {
    std::ifstream statm("/proc/self/statm");
    long pages_total = 0;
    long pages_resident = 0;
    statm >> pages_total >> pages_resident;
    return static_cast<double>(pages_resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

using TextTable = std::vector<std::vector<std::string>>;

// Row 0 and column 0 hold the headings, so the result for rows[i] and cols[j] belongs in cell [i +
// 1][j + 1]. The corner keeps the filler 0.0.
TextTable profile_table(const std::vector<int64_t>& rows, const std::vector<int64_t>& cols) {
    TextTable t(rows.size() + 1, std::vector<std::string>(cols.size() + 1, "0.0"));
    for (std::size_t j = 0; j < cols.size(); ++j) t[0][j + 1] = std::to_string(cols[j]) + "_cols";
    for (std::size_t i = 0; i < rows.size(); ++i) t[i + 1][0] = std::to_string(rows[i]) + "_rows";
    return t;
}

void write_table(const fs::path& path, const TextTable& t) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw_os_error(errno, path.string());
    for (const auto& row : t) {
        for (std::size_t j = 0; j < row.size(); ++j) f << (j ? "," : "") << row[j];
        f << "\n";
    }
    // Output is buffered, so a full disk may show up only here; without the flush the error would
    // be lost in the destructor.
    if (!f.flush()) throw_os_error(errno, path.string());
}

// Prints nested brackets with quoted cells and no commas, one row per line: the first row opens
// with two brackets and the last closes with two. An empty table prints nothing.
void print_table(std::ostream& out, const TextTable& t) {
    for (std::size_t i = 0; i < t.size(); ++i) {
        out << (i ? " [" : "[[");
        for (std::size_t j = 0; j < t[i].size(); ++j) out << (j ? " '" : "'") << t[i][j] << "'";
        out << (i + 1 < t.size() ? "]\n" : "]]\n");
    }
}

}  // namespace

std::vector<double> memory_usage(const std::function<void()>& op) {
    // One sample is taken before the work and one after it, so the result has at least two values
    // even if op ends within the first 10 ms.
    std::vector<double> samples{resident_megabytes()};
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread sampler([&] {
        std::unique_lock lock(m);
        // The wait gives up the lock while it sleeps. A timeout with done still false takes
        // another sample; a true result ends the loop.
        while (!cv.wait_for(lock, std::chrono::milliseconds(10), [&] { return done; }))
            samples.push_back(resident_megabytes());
    });
    // The flag is set under the mutex so that the sampler cannot miss it between its test and its
    // wait. After the join this thread alone uses samples, so the last push needs no lock.
    auto stop = [&] {
        {
            std::lock_guard lock(m);
            done = true;
        }
        cv.notify_all();
        sampler.join();
    };
    try {
        op();
    } catch (...) {
        // The sampler has to be joined before the exception leaves, because destroying a
        // std::thread that is still joinable ends the program.
        stop();
        throw;
    }
    stop();
    samples.push_back(resident_megabytes());
    return samples;
}

void rank_mem_and_time_profiler(std::ostream& out, const ProfileOptions& options) {
    const std::vector<int64_t> rows = options.small
        ? std::vector<int64_t>{100, 200, 300}
        : std::vector<int64_t>{100, 500, 1000, 5000, 10000, 20000, 50000, 100000, 250000};
    const std::vector<int64_t> cols = options.small
        ? std::vector<int64_t>{10, 100, 500}
        : std::vector<int64_t>{10, 100, 1000, 10000, 20000, 30000, 40000, 50000, 80000, 100000, 1000000, 2000000};
    const std::vector<int64_t> classes{2, 5, 10};
    std::map<int64_t, TextTable> times;
    std::map<int64_t, TextTable> mems;
    for (int64_t n : classes) {
        times[n] = profile_table(rows, cols);
        mems[n] = profile_table(rows, cols);
    }
    // A ranking function given in the options replaces the default one, so the same measurements
    // can be run on other work.
    auto rank = options.rank;
    if (!rank)
        rank = [](Table& data_arr, int64_t n_classes, const std::vector<int64_t>& column_names) {
            attribute_select::RankOptions ro;
            ro.optimize_test_accuracy = true;
            ro.optimize_class = -1;
            attribute_select::Attribute_rank(data_arr, n_classes, false, 0, column_names, ro);
        };

    out << "Beginning Profiling...\n" << std::flush;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const int64_t r = rows[i];
        out << "Trying all datasets with " << r << " rows...\n" << std::flush;
        for (std::size_t j = 0; j < cols.size(); ++j) {
            const int64_t c = cols[j];
            for (int64_t n : classes) {
                try {
                    // Estimates the table with its label column before allocating it: 100 rows by
                    // 10 columns is 100 x 11 x 8 = 8800 bytes. A guard of 0 turns the check off.
                    // The throw lands in the handler below, so an oversized table is reported like
                    // a crash.
                    const double bytes = static_cast<double>(r) * static_cast<double>(c + 1) * sizeof(double);
                    if (options.memory_guard_bytes && bytes > static_cast<double>(options.memory_guard_bytes))
                        throw MemoryError("table above the memory guard");
                    Table data_arr = join(uniform_features(r, c), labels(static_cast<std::size_t>(r), n));
                    // The clock starts after the table is made, so generating the data is not
                    // timed. Listing the columns and the memory sampling are.
                    const double start = autosizing::wall_clock();
                    std::vector<int64_t> column_names;
                    // The last column holds the labels and is left out of the names.
                    for (int64_t k = 0; k + 1 < data_arr.cols(); ++k) column_names.push_back(k);
                    const std::vector<double> samples = memory_usage([&] { rank(data_arr, n, column_names); });
                    double mean = 0.0;
                    for (double s : samples) mean += s;
                    mean /= static_cast<double>(samples.size());
                    times[n][i + 1][j + 1] = py_repr(py_round(autosizing::wall_clock() - start, 6));
                    mems[n][i + 1][j + 1] = py_repr(py_round(mean, 2));
                } catch (...) {
                    out << "Ranking crashed with " << n << " classes, and (rows, columns) of (" << r << ", " << c
                        << ")\n"
                        << std::flush;
                }
            }
            // Rewriting the files after each column size keeps the finished results if the process
            // is stopped later. These calls are outside the handler, so a file that cannot be
            // written ends the profiling.
            for (int64_t n : classes) {
                write_table(options.folder / ("time_profile_" + std::to_string(n) + "_classes.csv"), times[n]);
                write_table(options.folder / ("mem_profile_" + std::to_string(n) + "_classes.csv"), mems[n]);
            }
        }
        out << "Done with all datasets with " << r << " rows!!!\n" << std::flush;
    }
    out << "Profiling Done!!!\n"
        << "Note:The x axis is number of columns and y axis is number of rows.\n";
    for (int64_t n : classes) {
        out << "N_classes: " << n << "\nTimes(seconds):\n";
        print_table(out, times[n]);
        out << "Memory Use(Mb):\n";
        print_table(out, mems[n]);
        out << "-------------------------\n";
    }
    out.flush();
}

}  // namespace vgf::unit_tests
