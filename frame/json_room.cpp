/*
 * Swaps an ordered object's member vector for a roomier one when needed, so references and
 * iterators taken to its members before the call may dangle.
 */
#include "frame/json_room.h"

#include <utility>

namespace vgf {

void reserve_members(nlohmann::ordered_json& object, std::size_t extra) {
    if (!object.is_object()) return;
    auto& members = object.get_ref<nlohmann::ordered_json::object_t&>();
    if (members.capacity() >= members.size() + extra) return;
    nlohmann::ordered_json::object_t roomy;
    roomy.reserve(members.size() + extra);
    for (auto& [key, value] : members) roomy.emplace_back(key, std::move(value));
    members.swap(roomy);
}

}  // namespace vgf
