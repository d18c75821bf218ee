// The attribute ranking stage: ranks the clean file's columns through the
// facade and translates the answer into the input table's column numbering.
#include <optional>
#include <utility>

#include "backend/meter.h"
#include "driver/dataset.h"
#include "driver/spinner.h"
#include "driver/tempfiles.h"
#include "frame/errors.h"
#include "frame/log.h"
#include "pycompat/logging.h"
#include "pycompat/pyjson.h"
#include "pycompat/pyrepr.h"
#include "pycompat/pytext.h"

namespace vgf::driver {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kRankTool = "attribute_select";

logging::Logger& logger() { return logging::get_logger("veltrane"); }

// The input-table position of clean-file column `position`.
int64_t original_position(const std::vector<int64_t>& column_index_map, int64_t position) {
    if (position < 0 || position >= static_cast<int64_t>(column_index_map.size()))
        throw IndexError("list index out of range");
    return column_index_map[static_cast<std::size_t>(position)];
}

// A headerless column name (a clean-file position as text) as the input-table
// position's text.
std::string original_name(const std::vector<int64_t>& column_index_map, const std::string& name) {
    return std::to_string(original_position(column_index_map, py_int(name)));
}

// Why the ranking tool that just ran failed, or nothing when it did not.
std::optional<std::string> rank_tool_failure() {
    const auto service = Meter::service();
    const auto backend = Meter::backend();
    if (!service || !backend) return std::nullopt;
    const rpcserver::LastRun last = service->lastResult(backend->getToken());
    if (!last.present || last.tool != kRankTool || !last.failed()) return std::nullopt;
    std::string why = "engine tool " + last.tool;
    if (!last.finished)
        why += " did not finish";
    else if (last.result.end == ToolResult::End::Exited)
        why += " ended with exit status " + std::to_string(last.result.status);
    else
        why += " ended with an error";
    return why;
}

struct Failure {
    Exit code;
    std::string message;
};

Failure rank_failure(const std::string& why) {
    return {Exit::RankFailed, "Error: Attribute ranking failed: " + why + "."};
}

}  // namespace

RankResult run_attribute_rank(bool args_measureonly, int64_t args_attributerank,
                              int64_t args_optimize, bool args_headerless,
                              const std::vector<int64_t>& col_idxs_to_keep,
                              const std::vector<int64_t>& column_index_map,
                              const std::vector<std::string>& igncol, const std::string& inputfile,
                              const Header& processed_header) {
    logger().info("to_keep : " + list_repr(col_idxs_to_keep));

    std::vector<std::string> header;
    for (const auto& name : processed_header) header.push_back(str(name));

    RankResult out;
    out.attribute_rank = Json::object();
    out.ignore_columns_list = igncol;
    std::optional<Failure> failure;
    {
        Spinner step("Ranking attributes...");
        AttributeRankResult ranked;
        try {
            ranked = Meter::attributerank(header, inputfile, true, args_measureonly,
                                          args_attributerank, args_optimize, col_idxs_to_keep);
        } catch (const SystemExit& e) {
            // The facade's check of the clean file's width against the header.
            failure = Failure{e.code ? static_cast<Exit>(*e.code) : Exit::RankFailed,
                              "Error: Attribute ranking failed: the clean file does not have the " +
                                  std::to_string(header.size()) + " columns of its header."};
        } catch (const VeltraneError&) {
            throw;
        } catch (const PyError&) {
            // A tool that failed before printing its document leaves nothing to read.
            const auto why = rank_tool_failure();
            if (!why) throw;
            failure = rank_failure(*why);
        }
        // A document printed before a failed write of the selected data or the
        // state is no ranking: the files the later stages read would be stale.
        if (!failure) {
            if (const auto why = rank_tool_failure()) failure = rank_failure(*why);
        }
        // The ranking keeps every column that varies: a table without one has
        // nothing to learn from.
        if (!failure && ranked.use_columns.empty())
            failure = Failure{Exit::NoColumnRanked,
                              "Error: Attribute ranking kept no column: every feature column holds a single "
                              "value, so none can tell the classes apart."};
        if (!failure && ranked.text.rfind('{', 0) != 0) {
            logger().error(
                "attribute_select failed to return json. Neither attribute_rank nor "
                "ignore_columns will be defined.");
            failure = rank_failure(std::string(kRankTool) + " returned no rank document");
        }

        if (!failure) {
            std::vector<std::string> ign_cols = ranked.ignore_columns;
            if (!ign_cols.empty()) {
                if (args_headerless)
                    for (auto& name : ign_cols) name = original_name(column_index_map, name);
                out.ignore_columns_list = igncol;
                out.ignore_columns_list.insert(out.ignore_columns_list.end(), ign_cols.begin(),
                                               ign_cols.end());
            }
            for (const auto& name : ranked.use_columns)
                out.important_columns_list.push_back(
                    args_headerless ? original_name(column_index_map, name) : name);

            Json doc = pyjson::loads(ranked.text);
            // The kept columns are in the model from the start: they head the
            // selected ones, so the report names every column the predictor reads.
            Json selected = Json(col_idxs_to_keep);
            for (const auto& position : doc.at("columns_selected_idx")) selected.push_back(position);
            doc["columns_selected_idx"] = std::move(selected);
            for (const char* key :
                 {"columns_selected_idx", "columns_ignored_idx", "columns_noncontributing_idx"}) {
                Json translated = Json::array();
                for (const auto& position : doc.at(key))
                    translated.push_back(
                        original_position(column_index_map, position.get<int64_t>()));
                doc[key] = std::move(translated);
            }
            Json progression = Json::array();
            for (const auto& entry : doc.at("test_accuracy_progression"))
                progression.push_back(Json::array(
                    {original_position(column_index_map, entry.at(0).get<int64_t>()),
                     entry.at(1)}));
            doc["test_accuracy_progression"] = std::move(progression);

            log::session("attribute_rank", doc);
            log::session("ignore_columns", Json(out.ignore_columns_list));
            out.attribute_rank = std::move(doc);
        }
    }
    if (failure) {
        end_if_run_folder_removed();
        log::critical(failure->code, failure->message);
    }

    logger().info("attribute_rank: " + repr(from_json(out.attribute_rank)));
    logger().info("imp col: " + list_repr(out.important_columns_list));
    return out;
}

}  // namespace vgf::driver
