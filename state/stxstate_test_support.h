// What the state file tests share: the model information of a fresh state and
// a fixture with a scratch folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "frame/test_support.h"

namespace vgf::stxstate {

inline constexpr const char* kDefaultInfo =
    "{'model_cap': '', 'energy_thresholds': '', 'leaf_labels': '', 'default_label': '', "
    "'list_of_cols_to_normalize': [], 'pcatrue': False, 'whiten': '', 'start_label': '', "
    "'n_boosters': '', 'w_h': [], 'b_h': [], 'w_o': [], 'b_o': [], 'pca_mean': [], "
    "'pca_components': [], 'explained_variance': [], 'column_mappings': '', "
    "'n_output_logits': '', 'split_vals_dict': '', 'split_feats_dict': '', "
    "'yes_children_dict': '', 'logits_dict': '', 'lr_coef': None, 'lr_intercept': None, "
    "'svm_coef': None, 'svm_intercept': None, 'svm_ranking': None, 'errors': []}";

class StateTest : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    testing_support::ScratchDir scratch_;
    const std::filesystem::path& dir_ = scratch_.path();
};

}  // namespace vgf::stxstate
