// STAND-IN until attribute selection lands: the ranking keeps every column.
#include "driver/dataset.h"

namespace vgf::driver {

RankResult run_attribute_rank(bool, int64_t, int64_t, bool, const std::vector<int64_t>&,
                              const std::vector<int64_t>&, const std::vector<std::string>& igncol,
                              const std::string&, const Header& processed_header) {
    RankResult r;
    r.attribute_rank = nlohmann::ordered_json::object();
    r.ignore_columns_list = igncol;
    for (const auto& h : processed_header) r.important_columns_list.push_back(str(h));
    return r;
}

}  // namespace vgf::driver
