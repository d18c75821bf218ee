// Room in a JSON object for members to come, without copying the ones it holds.
#pragma once

#include <cstddef>

#include <nlohmann/json.hpp>

namespace vgf {

// Gives the object room for `extra` more members. The members of an ordered
// object are copied, not moved, when their vector grows (their keys are
// const), which for large values (a system meter document's confusion
// matrices grow with the square of the class count) costs as much again as
// the object. Here each value is moved into a vector of the new size. Does
// nothing to a value that is no object or already has the room.
void reserve_members(nlohmann::ordered_json& object, std::size_t extra);

}  // namespace vgf
