// The linear SVM builder tool `buildSVM`: fits a linear support vector
// classifier with balanced class weights on the training table, scores it on
// both tables and keeps the coefficients as the SVM record of the state.
#pragma once

#include <string>
#include <vector>

#include "frame/table.h"
#include "frame/tool.h"
#include "state/stxstate.h"

namespace vgf::build_svm {

// A fitted linear classifier in the record's form. Two classes: one row, a
// positive score means classes[1]. More: one row per class in `classes`
// (ascending), the highest score wins, the lowest class on ties.
struct LinearModel {
    std::vector<double> classes;  // distinct training labels, ascending
    Table coef;                   // one weight per attribute column per row
    Vector intercept;             // one per row

    std::vector<double> predict(const Table& X) const;
    // Fraction of rows whose prediction equals the label in `y`.
    double score(const Table& X, const Vector& y) const;
};

// Fits the L2-regularised squared-hinge dual solver with bias 1.0 and class
// weights rows / (classes * rows of the class). ValueError for a table without
// attribute columns or rows, non-finite values, labels that are not whole
// numbers, a single class or C that is not above 0.
LinearModel fit_linear_svc(const Table& X, const Vector& y, double C);

// What a successful build records.
struct Record {
    double accuracy = 0.0;
    double val_accuracy = 0.0;
    int64_t MEC = 0;
    LinearModel model;
};

// Splits both tables into attributes and the last column, fits on the training
// part and scores both. Throws on any refusal (a validation table whose
// attribute count differs included); only kernel "linear" has coefficient rows.
Record train(const Table& arr_train, const Table& arr_val, double C = 0.001,
             const std::string& kernel = "linear");

// Trains, then stores the record in the state of MODELFILE's folder. Returns 0
// when the record was stored, 1 when anything failed (nothing saved then);
// never lets an error out.
int build_svm(const Table& arr_train, const Table& arr_val, const std::string& MODELFILE,
              double C = 0.001, const std::string& kernel = "linear");

// The engine tool `buildSVM` (register under that name): MODELFILE TRAININGFILE
// VALFILE [-C C]. A failed build appends "training_error" to the state's errors;
// an unreadable table also prints the tool error line and ends with status -1.
void run(const std::vector<std::string>& args, ToolIO& io);

}  // namespace vgf::build_svm
